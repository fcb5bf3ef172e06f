// The hub's instance endpoints over a simulated set of instances: resize,
// the actions start, stop, upgrade and state, instance and house queries;
// and the heartbeat that writes a run-log line for every running instance.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "local/service.h"

namespace vorn::local {

void AddHubInstanceRoutes(httplib::Server& server, Context& ctx);

/// Writes "instance N heartbeat" into the run log of every running
/// instance once per config.heartbeat_seconds, on its own thread, until
/// Stop() (also run by the destructor).
class Heartbeat {
 public:
  explicit Heartbeat(Context& ctx);
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  void Stop();

 private:
  void Run();

  Context& ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vorn::local
