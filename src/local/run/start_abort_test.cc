// A start cut short from another thread: the container runtime's pull,
// against an engine that takes the request and never answers (as a pull
// of a large image may take many minutes), ends once the abort fires.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/testing/temp_dir.h"
#include "local/run/container_runtime.h"
#include "local/run/runtime.h"

namespace vorn::local {
namespace {

TEST(StartAbortTest, HooksRunOnceAndNeverAfterTheirHandleIsGone) {
  StartAbort abort;
  int ran = 0;
  int dropped = 0;
  {
    StartAbort::Hook gone = abort.OnFire([&dropped] { ++dropped; });
  }
  StartAbort::Hook kept = abort.OnFire([&ran] { ++ran; });
  abort.Fire();
  abort.Fire();
  EXPECT_TRUE(abort.fired());
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 0);
  // A hook hung on a fired abort runs at once.
  StartAbort::Hook late = abort.OnFire([&ran] { ++ran; });
  EXPECT_EQ(ran, 2);
}

TEST(StartAbortTest, AContainerStartWaitingForItsPullEndsOnAbort) {
  vorn::testing::TempDir dir("start-abort");
  const std::string path = dir.path() + "/engine.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
            0);
  ASSERT_EQ(::listen(listener, 4), 0);

  ContainerRuntime runtime({.docker_host = "unix://" + path, .owner = ""});
  StartAbort abort;
  InstanceLaunch launch;
  launch.app = "app";
  launch.version = 1;
  launch.index = 1;
  launch.image = "127.0.0.1:5000/vorn/app:1";
  launch.port = 8080;
  launch.abort = &abort;
  auto started = std::async(std::launch::async,
                            [&] { return runtime.Start(launch, nullptr); });
  // The pull's request arrives and is held, unanswered.
  const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  char buf[4096];
  ASSERT_GT(::read(conn, buf, sizeof buf), 0);
  EXPECT_EQ(started.wait_for(std::chrono::milliseconds(200)),
            std::future_status::timeout);

  abort.Fire();
  Result<std::unique_ptr<RunningInstance>> result = started.get();
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.err.Text().find("aborted"), std::string::npos)
      << result.err.Text();
  ::close(conn);
  ::close(listener);
}

}  // namespace
}  // namespace vorn::local
