// The disk of an instance where no overlay stands in: a copy of the
// release that the next start throws away, the release left as it was.
#include "local/run/instance_disk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"

namespace vorn::local {
namespace {

namespace fs = std::filesystem;

TEST(InstanceDiskTest, ACopyIsWritableAndThrownAwayAtTheNextStart) {
  vorn::testing::TempDir dir{"instance-disk-test"};
  const std::string release = dir.path() + "/release";
  fs::create_directories(release + "/static");
  std::ofstream(release + "/app.py") << "print(1)\n";
  fs::create_symlink("app.py", release + "/main.py");
  const std::string own = dir.path() + "/disks/app/1";

  Result<InstanceDisk> first =
      PrepareInstanceDisk(release, own, false, false, 0, 0);
  ASSERT_TRUE(first.ok()) << first.err.Text();
  EXPECT_EQ(first.value.dir, own + "/copy");
  EXPECT_TRUE(first.value.writable);
  EXPECT_TRUE(first.value.overlay.empty());
  EXPECT_TRUE(fs::exists(own + "/copy/app.py"));
  EXPECT_TRUE(fs::is_symlink(own + "/copy/main.py"));
  EXPECT_TRUE(fs::is_directory(own + "/copy/static"));
  std::ofstream(own + "/copy/db.sqlite3") << "data";

  Result<InstanceDisk> next =
      PrepareInstanceDisk(release, own, false, false, 0, 0);
  ASSERT_TRUE(next.ok()) << next.err.Text();
  EXPECT_FALSE(fs::exists(own + "/copy/db.sqlite3"));
  EXPECT_FALSE(fs::exists(release + "/db.sqlite3"));

  // An overlay's folders replace the copy, empty; no disk folder: the
  // release as it is.
  Result<InstanceDisk> overlay =
      PrepareInstanceDisk(release, own, true, false, 0, 0);
  ASSERT_TRUE(overlay.ok()) << overlay.err.Text();
  EXPECT_EQ(overlay.value.dir, release);
  EXPECT_EQ(overlay.value.overlay, "lowerdir=" + release + ",upperdir=" + own +
                                       "/upper,workdir=" + own + "/work");
  EXPECT_FALSE(fs::exists(own + "/copy"));
  EXPECT_TRUE(fs::is_empty(own + "/upper"));
  Result<InstanceDisk> none =
      PrepareInstanceDisk(release, "", true, false, 0, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value.dir, release);
  EXPECT_TRUE(none.value.overlay.empty());
}

}  // namespace
}  // namespace vorn::local
