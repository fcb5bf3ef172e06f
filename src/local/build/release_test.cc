/*
 * Unpacks archives written with libarchive into a scratch folder and compares the result, or the
 * exact error, with what UnpackRelease promises; RemoveTree is run on folder trees made by hand. A
 * test describes an archive as a list of TarEntry values, WriteArchive turns the list into a tar
 * file, and UnpackRelease reads that file back. Listing, Slurp and ModeOf then inspect the disk
 * without relying on the unpacker's own statistics. The refusal tests also look at the
 * surroundings of the release folder, since a write outside it would not show in the returned
 * error.
 */
#include "local/build/release.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/scratch_tree.h"
#include "upload/pack.h"

namespace vorn::local {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One entry of an archive a test writes.
struct TarEntry {
  // Chooses the header that WriteArchive writes. A hard link is a kind here although libarchive
  // has no file type for it, only a separate target field.
  enum Kind { kFile, kDir, kSymlink, kHardlink, kFifo, kCharDevice };
  Kind kind;
  std::string name;
  std::string content;  // kFile
  // Permission bits only, set-user-id included; the type bits come from `kind`.
  int mode = 0644;
  std::string target;  // kSymlink, kHardlink
  // kFile: a sparse entry of this size, its content at offset 0 the only
  // data; 0: a plain file.
  int64_t sparse_size = 0;
};

// This and the helpers below fill TarEntry by position, so the order of its fields matters. Fields
// left out at the end keep their defaults, here a sparse_size of 0.
TarEntry File(std::string name, std::string content, int mode = 0644) {
  return {TarEntry::kFile, std::move(name), std::move(content), mode, ""};
}
// `size` is what the unpacked file measures, not what the archive stores: Sparse("a", "x", 1 <<
// 29) describes a 512 MiB file with one byte of data.
TarEntry Sparse(std::string name, std::string content, int64_t size) {
  return {TarEntry::kFile, std::move(name), std::move(content), 0644, "", size};
}
TarEntry Dir(std::string name) {
  return {TarEntry::kDir, std::move(name), "", 0755, ""};
}
TarEntry Symlink(std::string name, std::string target) {
  return {TarEntry::kSymlink, std::move(name), "", 0777, std::move(target)};
}
// The content stays empty, so WriteArchive writes a header without data, and what the link weighs
// must come from its target.
TarEntry Hardlink(std::string name, std::string target) {
  return {TarEntry::kHardlink, std::move(name), "", 0644, std::move(target)};
}

// Writes the entries as a pax tar archive to the file `path`, or to the
// descriptor `fd` when it is not negative.
void WriteArchive(const std::string& path, const std::vector<TarEntry>& entries,
                  int fd = -1) {
  // Returns void because the ASSERT macros leave a function by a plain return.
  archive* w = archive_write_new();
  // The pax format can carry the map of a sparse entry, which plain ustar headers have no place
  // for.
  ASSERT_EQ(archive_write_set_format_pax_restricted(w), ARCHIVE_OK);
  ASSERT_EQ(fd >= 0 ? archive_write_open_fd(w, fd)
                    : archive_write_open_filename(w, path.c_str()),
            ARCHIVE_OK);
  for (const TarEntry& t : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.name.c_str());
    archive_entry_set_perm(e, static_cast<mode_t>(t.mode));
    // A fixed time keeps the archive's bytes independent of the clock.
    archive_entry_set_mtime(e, 1600000000, 0);
    switch (t.kind) {
      case TarEntry::kFile:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(t.content.size()));
        if (t.sparse_size > 0) {
          // Replaces the size set just above by the full one, then declares the content as the
          // only region with data. What follows it is a hole, which keeps the archive tiny.
          archive_entry_set_size(e, t.sparse_size);
          archive_entry_sparse_add_entry(
              e, 0, static_cast<la_int64_t>(t.content.size()));
        }
        break;
      case TarEntry::kDir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case TarEntry::kSymlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, t.target.c_str());
        break;
      case TarEntry::kHardlink:
        // Tar marks a hard link by its target, so the type says regular file. Unpacker::Entry
        // therefore has to look at the target before it looks at the type.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, t.target.c_str());
        break;
      case TarEntry::kFifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
      case TarEntry::kCharDevice:
        // The numbers only complete the header: the unpacker refuses the entry by its type.
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdevmajor(e, 1);
        archive_entry_set_rdevminor(e, 3);
        break;
    }
    ASSERT_EQ(archive_write_header(w, e), ARCHIVE_OK) << t.name;
    // Folders, links and devices have no content and end with their header. For a sparse entry
    // only the stored bytes are handed over, not its full size.
    if (!t.content.empty()) {
      ASSERT_EQ(archive_write_data(w, t.content.data(), t.content.size()),
                static_cast<la_ssize_t>(t.content.size()));
    }
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and what is still buffered, so a failure here would
  // leave a truncated file and is checked like the writes.
  ASSERT_EQ(archive_write_close(w), ARCHIVE_OK);
  archive_write_free(w);
}

// Every path under `root`, links not followed, relative to it.
std::set<std::string> Listing(const std::string& root) {
  // With an error code instead of exceptions, a root that is missing or unreadable yields the end
  // iterator and so an empty set.
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out.insert(it->path().lexically_relative(root).string());
  }
  return out;
}

// Follows links, which lets a test read a file through one. A file that cannot be opened reads as
// "".
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t ModeOf(const std::string& path) {
  // lstat reports on a link itself, not its target. The mask keeps the set-user-id bit, so a mode
  // of 04700 would not pass for 0700.
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A scratch folder holding the archive, the release made from it, a
// sentinel folder "outside" that hostile entries aim at, and a file
// "victim" beside it.
class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Dir("outside");
    tree_.File("victim", "keep me");
  }
  std::string Archive() const { return tree_.Path("app.tar"); }
  // Only a path: SetUp does not make the folder, because UnpackRelease refuses a destination that
  // exists.
  std::string Dest() const { return tree_.Path("release"); }
  std::string Outside() const { return tree_.Path("outside"); }

  // What the scratch folder held before any unpacking, and must hold after
  // a refused one.
  std::set<std::string> Untouched() const {
    // Includes the archive, so a test must have written it before comparing. A file that escaped
    // would add a name such as "outside/x".
    return {"app.tar", "outside", "victim"};
  }

  vorn::testing::ScratchTree tree_;
};

TEST_F(UnpackTest, MakesTheTreeWithMasksAndLinksInside) {
  WriteArchive(Archive(), {
                              Dir("./"),
                              File("./vorn.yaml", "runtime: python3\n"),
                              File("./src/app.py", "print('hi')\n", 0600),
                              File("./bin/run", "#!/bin/sh\n", 04777),
                              File("./bin/tool", "x", 0744),
                              Dir("./docs/"),
                              Dir("./src/"),
                              Symlink("./app", "src/app.py"),
                              Symlink("./src/run", "../bin/run"),
                              Symlink("./deep/er/up", "../../bin"),
                              Hardlink("./copy.py", "./src/app.py"),
                          });
  // The archive's modes decide, not whoever runs vorn-local.
  const mode_t old_umask = ::umask(077);
  vorn::Result<UnpackStats> got =
      UnpackRelease(Archive(), Dest(), UnpackLimits{}, nullptr);
  ::umask(old_umask);
  // The umask belongs to the whole process and is put back before this assertion, which would
  // leave the test at once on failure.
  ASSERT_TRUE(got.ok()) << got.err.Text();

  // vorn.yaml, app.py, run and tool; the hard link copy.py counts among the links, with app,
  // src/run and deep/er/up.
  EXPECT_EQ(got.value.files, 4u);
  EXPECT_EQ(got.value.dirs, 5u);  // src bin docs deep deep/er; "./" is dest
  EXPECT_EQ(got.value.links, 4u);
  // copy.py counts as the second copy of app.py it is to a reader.
  EXPECT_EQ(got.value.bytes, 17u + 12u + 10u + 1u + 12u);

  const std::string d = Dest();
  EXPECT_EQ(Slurp(d + "/src/app.py"), "print('hi')\n");
  EXPECT_EQ(Slurp(d + "/vorn.yaml"), "runtime: python3\n");
  // Its owner's alone: nothing for other users, no set-user-id.
  EXPECT_EQ(ModeOf(d), 0700u);
  EXPECT_EQ(ModeOf(d + "/src/app.py"), 0600u);
  // 04777 and 0744 both hold the owner's execute bit and both become 0700; the set-user-id bit and
  // the rights of others are dropped.
  EXPECT_EQ(ModeOf(d + "/bin/run"), 0700u);
  EXPECT_EQ(ModeOf(d + "/bin/tool"), 0700u);
  EXPECT_EQ(ModeOf(d + "/src"), 0700u);
  EXPECT_EQ(ModeOf(d + "/deep/er"), 0700u);
  EXPECT_EQ(fs::read_symlink(d + "/app"), "src/app.py");
  EXPECT_EQ(fs::read_symlink(d + "/src/run"), "../bin/run");
  EXPECT_EQ(Slurp(d + "/src/run"), "#!/bin/sh\n");
  // The target "../../bin" climbs two folders from a link that lies two folders deep, the most
  // that is allowed, and lands on the release's own bin. is_directory follows the link to prove
  // it.
  EXPECT_TRUE(fs::is_directory(d + "/deep/er/up"));
  struct stat a, b;
  ASSERT_EQ(::stat((d + "/copy.py").c_str(), &a), 0);
  ASSERT_EQ(::stat((d + "/src/app.py").c_str(), &b), 0);
  // One inode under both names shows a true hard link, where equal contents could also come from a
  // copy.
  EXPECT_EQ(a.st_ino, b.st_ino);
  // 4 files, 5 folders and 4 links, so nothing was made beyond what the statistics count.
  EXPECT_EQ(Listing(d).size(), 13u);
}

TEST_F(UnpackTest, EverythingBelongsToTheOwnerGiven) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give files away";
  WriteArchive(Archive(), {File("a.py", "x"), File("src/b", "y"),
                           Symlink("s", "a.py"), Hardlink("h", "a.py")});
  const ReleaseOwner owner{2100000005, 2100000005};
  ASSERT_TRUE(
      UnpackRelease(Archive(), Dest(), UnpackLimits{}, nullptr, owner).ok());
  // "" is the release folder itself. "/src" is named by no entry and made only on the way to
  // src/b, "/s" is checked as a link, and "/h" shares the inode of a.py, so it has its owner
  // without a chown of its own.
  for (const char* rel : {"", "/a.py", "/src", "/src/b", "/s", "/h"}) {
    SCOPED_TRACE(rel);
    struct stat st {};
    ASSERT_EQ(::lstat((Dest() + rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner.uid);
    EXPECT_EQ(st.st_gid, owner.gid);
  }
}

// What the tool uploads unpacks to the folder that was packed.
TEST_F(UnpackTest, UnpacksWhatTheUploadPacks) {
  vorn::testing::ScratchTree src;
  src.File("vorn.yaml", "name: x\n");
  // Larger than the 64 KiB the archive reader takes at a time, so the file arrives in several
  // blocks that must land at their right offsets.
  src.File("src/app.py", std::string(200000, 'p'));
  src.File("bin/serve", "#!/bin/sh\n", 0755);
  src.Link("current", "src");
  const int fd = ::open(Archive().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // An Error is true when it holds a failure, so false means that the packing succeeded.
  ASSERT_FALSE(vorn::upload::WriteTarTree(fd, src.root()));
  ::close(fd);

  vorn::Result<UnpackStats> got =
      UnpackRelease(Archive(), Dest(), UnpackLimits{}, nullptr);
  ASSERT_TRUE(got.ok()) << got.err.Text();
  // Equal sets show both that nothing was lost and that nothing was added; the link "current" is
  // one path in each.
  EXPECT_EQ(Listing(Dest()), Listing(src.root()));
  EXPECT_EQ(Slurp(Dest() + "/src/app.py"), std::string(200000, 'p'));
  EXPECT_EQ(ModeOf(Dest() + "/bin/serve"), 0700u);
  EXPECT_EQ(fs::read_symlink(Dest() + "/current"), "src");
  EXPECT_EQ(got.value.files, 3u);
  EXPECT_EQ(got.value.links, 1u);
}

TEST_F(UnpackTest, RefusesHostileArchivesAndLeavesNothing) {
  const std::string out = Outside();
  struct Case {
    std::string what;
    std::vector<TarEntry> entries;
    // The whole text, not a part of it: the entry named in it also shows at which entry the
    // unpacking stopped.
    std::string error;
    // A case sets just the limit it is about; the others keep their defaults.
    UnpackLimits limits = {};
  };
  // The numbers sit right at the limits. Two sparse entries of 536870912 bytes fill the default
  // 1073741824 exactly and pass, so the third is refused. With max_bytes = 10, a file of 6 bytes
  // leaves 4, too few for another 6. With max_entries = 3, a, d and d/b pass and c is the fourth.
  // The link a/b/l lies two folders deep, so its third ".." is one too many. Several cases begin
  // with a good entry, so that the clean-up has something to remove.
  const std::vector<Case> cases = {
      {"climbing name",
       {File("ok", "1"), File("../outside/x", "2")},
       "entry \"../outside/x\": leads outside the release"},
      {"absolute name",
       {File(out + "/x", "2")},
       "entry \"" + out + "/x\": absolute name"},
      {"climbing after a folder",
       {File("a/../../outside/x", "2")},
       "entry \"a/../../outside/x\": leads outside the release"},
      {"link that climbs out, then a file through it",
       {Symlink("l", "../outside"), File("l/x", "2")},
       "entry \"l\": link leads outside the release (\"../outside\")"},
      {"link deep inside that climbs out",
       {Symlink("a/b/l", "../../../outside"), File("a/b/l/x", "2")},
       "entry \"a/b/l\": link leads outside the release "
       "(\"../../../outside\")"},
      {"file written through a link inside",
       {Dir("sub"), Symlink("l", "sub"), File("l/x", "2")},
       "entry \"l/x\": goes through the link \"l\""},
      {"link to an absolute path",
       {Symlink("abs", out), File("abs/x", "2")},
       "entry \"abs\": link to an absolute path (\"" + out + "\")"},
      {"link that climbs out of another link",
       {Symlink("s", "."), Symlink("x", "s/../outside"), File("x/y", "2")},
       "entry \"x\": link with \"..\" after a name in its target "
       "(\"s/../outside\")"},
      {"hard link to outside",
       {Hardlink("h", "../victim")},
       "entry \"h\": hard link to \"../victim\": leads outside the release"},
      {"hard link to an absolute path",
       {Hardlink("h", tree_.Path("victim"))},
       "entry \"h\": hard link to \"" + tree_.Path("victim") +
           "\": absolute name"},
      {"hard link to a file not unpacked",
       {Hardlink("h", "later"), File("later", "1")},
       "entry \"h\": hard link to \"later\", which is no file unpacked "
       "before it"},
      {"hard link to a link",
       {Symlink("l", "."), Hardlink("h", "l")},
       "entry \"h\": hard link to \"l\", which is no file unpacked before it"},
      {"FIFO",
       {{TarEntry::kFifo, "pipe", "", 0644, ""}},
       "entry \"pipe\": FIFOs are not unpacked"},
      {"device",
       {{TarEntry::kCharDevice, "null", "", 0666, ""}},
       "entry \"null\": character devices are not unpacked"},
      {"too many entries",
       {File("a", "1"), Dir("d"), File("d/b", "2"), File("c", "3")},
       "entry \"c\": more than 3 entries",
       {.max_entries = 3}},
      {"too many bytes in all",
       {File("a", "123456"), File("b", "123456")},
       "entry \"b\": more than 10 bytes of files in all",
       {.max_bytes = 10}},
      // A few bytes of archive that would unpack to 1.5 GiB of files.
      {"sparse entries count at their full size",
       {Sparse("a", "x", 1 << 29), Sparse("b", "x", 1 << 29),
        Sparse("c", "x", 1 << 29)},
       "entry \"c\": more than 1073741824 bytes of files in all"},
      {"hard links count at their target's size",
       {File("a", "123456"), Hardlink("b", "a")},
       "entry \"b\": more than 10 bytes of files in all",
       {.max_bytes = 10}},
      {"too large a file",
       {File("a", "1234"), File("big", "12345")},
       "entry \"big\": larger than 4 bytes",
       {.max_entry_bytes = 4}},
      {"name given twice",
       {File("a", "1"), File("./a", "2")},
       "entry \"./a\": given twice"},
      {"link over a file",
       {File("a", "1"), Symlink("a", "b")},
       "entry \"a\": given twice"},
      {"file below a file",
       {File("f", "1"), File("f/x", "2")},
       "entry \"f/x\": \"f\" is not a folder"},
      {"empty name", {File("./", "1")}, "entry \"\": empty name"},
      {"control bytes in a name are shown escaped",
       {File("../a\nb\"", "1")},
       "entry \"../a\\x0ab\\\"\": leads outside the release"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteArchive(Archive(), c.entries);
    vorn::Result<UnpackStats> got =
        UnpackRelease(Archive(), Dest(), c.limits, nullptr);
    EXPECT_EQ(got.err.Text(), c.error);
    // symlink_status does not follow links, so even a dangling link left at this path would count
    // as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Dest())));
    // Lists the whole scratch folder, not only the release, to catch a file written beside it.
    EXPECT_EQ(Listing(tree_.root()), Untouched());
    // The listing sees only names; the content shows whether the file was overwritten.
    EXPECT_EQ(Slurp(tree_.Path("victim")), "keep me");
    // A failed expectation does not end the loop, and a folder left behind would make the
    // following cases fail with "file exists".
    fs::remove_all(Dest());
  }
}

TEST_F(UnpackTest, RefusesWhatIsNoTarArchive) {
  struct Case {
    std::string what;
    std::string bytes;
  };
  // A good archive cut in the middle of its file's data.
  WriteArchive(Archive(), {File("a", std::string(5000, 'a'))});
  // Keeps the header of "a" but not all of its 5000 bytes, so the failure comes while the data is
  // read, after the file was created.
  const std::string cut = Slurp(Archive()).substr(0, 2048);
  const std::vector<Case> cases = {
      {"text", "this is not an archive, only some text long enough\n"},
      {"cut short", cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // UnpackRelease opens the file.
    std::ofstream(Archive(), std::ios::binary | std::ios::trunc) << c.bytes;
    vorn::Result<UnpackStats> got =
        UnpackRelease(Archive(), Dest(), UnpackLimits{}, nullptr);
    EXPECT_FALSE(got.ok());
    // The text fails at the first header, in Unpacker::Run, and the cut archive inside the entry,
    // in Unpacker::File, which puts the entry's name first. The rest of the message is
    // libarchive's and is left open.
    EXPECT_THAT(got.err.Text(), ::testing::AnyOf(StartsWith("read archive"),
                                                 StartsWith("entry \"a\": ")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Dest())));
  }
}

TEST_F(UnpackTest, NeverTouchesAFolderThatExists) {
  // Hostile on purpose: were the entries read at all, the error would speak of this name instead
  // of the folder that exists.
  WriteArchive(Archive(), {File("../outside/x", "1")});
  fs::create_directory(Dest());
  std::ofstream(Dest() + "/mine") << "mine";
  vorn::Result<UnpackStats> got =
      UnpackRelease(Archive(), Dest(), UnpackLimits{}, nullptr);
  EXPECT_THAT(got.err.Text(), HasSubstr("file exists"));
  // The clean-up on errors begins only once the destination was made by the call itself, so the
  // user's file must survive.
  EXPECT_EQ(Slurp(Dest() + "/mine"), "mine");
}

TEST_F(UnpackTest, StopsWhenCancelled) {
  std::vector<TarEntry> entries;
  // 200 files of 4096 bytes make 819200 bytes of content, so half of the archive is far more than
  // a pipe usually buffers and the writer below has to wait for the reader.
  for (int i = 0; i < 200; ++i) {
    entries.push_back(File("f" + std::to_string(i), std::string(4096, 'x')));
  }
  {
    SCOPED_TRACE("cancelled before it starts");
    WriteArchive(Archive(), entries);
    // The release folder is made before the flag is first polled, so this case too has something
    // to clean up.
    const std::atomic<bool> cancel{true};
    vorn::Result<UnpackStats> got =
        UnpackRelease(Archive(), Dest(), UnpackLimits{}, &cancel);
    EXPECT_EQ(got.err.Text(), "cancelled");
    EXPECT_FALSE(fs::exists(fs::symlink_status(Dest())));
  }
  {
    SCOPED_TRACE("cancelled while it runs");
    // The archive comes through a FIFO: the first half, then, once the
    // first file is there and the flag is set, the rest.
    fs::remove(Archive());
    ASSERT_EQ(::mkfifo(Archive().c_str(), 0600), 0);
    // Shared by both threads: the writer sets it while the unpacking polls it.
    std::atomic<bool> cancel{false};
    std::thread writer([&] {
      // Once the unpacking has ended, writing the rest fails with EPIPE
      // instead of ending the test with SIGPIPE.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      // Blocks the signal for this thread alone, which is enough because SIGPIPE goes to the
      // thread whose write failed.
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      vorn::testing::ScratchTree staging;
      // Built as an ordinary file first, since the halves can be cut only once the whole length is
      // known.
      WriteArchive(staging.Path("a.tar"), entries);
      const std::string bytes = Slurp(staging.Path("a.tar"));
      // Opening a FIFO waits for the other end, so this thread and UnpackRelease meet here.
      const int fd = ::open(Archive().c_str(), O_WRONLY);
      if (fd < 0) return;
      const size_t half = bytes.size() / 2;
      (void)!::write(fd, bytes.data(), half);
      // Waits at most 2000 times 5 ms, about 10 seconds, so that an unpacking that never makes f0
      // fails the test instead of hanging it.
      for (int i = 0; i < 2000 && !fs::exists(Dest() + "/f0"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Set before the second half is sent: the unpacker cannot have reached the end of the
      // archive yet, so it must meet the flag and cannot finish first.
      cancel = true;
      (void)!::write(fd, bytes.data() + half, bytes.size() - half);
      ::close(fd);
    });
    vorn::Result<UnpackStats> got =
        UnpackRelease(Archive(), Dest(), UnpackLimits{}, &cancel);
    // The thread uses `entries` and `cancel` by reference, so it must end before they go out of
    // scope.
    writer.join();
    EXPECT_EQ(got.err.Text(), "cancelled");
    // f0 was on disk when the flag was set, so this shows that finished files are removed too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Dest())));
  }
}

// Many entries, each in a folder of its own: the look-up of folders must
// not grow with what was unpacked before.
TEST_F(UnpackTest, UnpacksManyEntriesInManyFolders) {
  std::vector<TarEntry> entries;
  for (int i = 0; i < 3000; ++i) {
    // Neighbouring entries differ in i % 50, so none finds its folder in the unpacker's one-folder
    // cache and each walks down from the root. As 50 and 7 share no factor, the 3000 entries reach
    // all 350 pairs.
    const std::string dir =
        "d" + std::to_string(i % 50) + "/e" + std::to_string(i % 7) + "/";
    entries.push_back(File(dir + "f" + std::to_string(i), "x"));
  }
  WriteArchive(Archive(), entries);
  vorn::Result<UnpackStats> got =
      UnpackRelease(Archive(), Dest(), UnpackLimits{}, nullptr);
  ASSERT_TRUE(got.ok()) << got.err.Text();
  EXPECT_EQ(got.value.files, 3000u);
  // 50 outer folders and 7 in each of them make 400, each counted once however often it is
  // entered.
  EXPECT_EQ(got.value.dirs, 50u + 50u * 7u);
  EXPECT_EQ(Listing(Dest()).size(), 3000u + 50u + 350u);
}

class RemoveTreeTest : public ::testing::Test {
 protected:
  vorn::testing::ScratchTree tree_;
};

TEST_F(RemoveTreeTest, RemovesLinksNotWhatTheyLeadTo) {
  tree_.File("keep/file", "keep");
  tree_.File("gone/a/b", "x");
  // One link to a folder and one to a file, at different depths; a removal that followed either
  // would damage "keep".
  tree_.Link("gone/to-folder", tree_.Path("keep"));
  tree_.Link("gone/a/to-file", tree_.Path("keep/file"));
  // Must be unlinked without being opened, as opening a FIFO to read would wait for a writer.
  tree_.Fifo("gone/pipe");
  ASSERT_FALSE(RemoveTree(tree_.Path("gone")));
  // The exact set shows both halves: "gone" has vanished whole, and "keep" still has its file.
  EXPECT_EQ(Listing(tree_.root()),
            (std::set<std::string>{"keep", "keep/file"}));

  // The path itself a link: only the link goes.
  tree_.Link("link", tree_.Path("keep"));
  ASSERT_FALSE(RemoveTree(tree_.Path("link")));
  EXPECT_EQ(Listing(tree_.root()),
            (std::set<std::string>{"keep", "keep/file"}));
  // A path that is not there counts as removed, so a caller need not check first.
  EXPECT_FALSE(RemoveTree(tree_.Path("missing")));
}

// Deeper than the descriptors the process may hold: a removal that kept
// one open per level would fail.
TEST_F(RemoveTreeTest, RemovesATreeDeeperThanTheDescriptorLimit) {
  // The tree is built relative to the current folder's descriptor, which is closed as soon as the
  // next one is open, so the building does not pile up descriptors either.
  int fd = ::open(tree_.root().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::mkdirat(fd, "top", 0755), 0);
  int cur = ::openat(fd, "top", O_RDONLY | O_DIRECTORY);
  ::close(fd);
  // Each of the 300 rounds leaves a file beside the next folder, so the removal has to clear files
  // and come back up through ".." at every level.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(::mkdirat(cur, "d", 0755), 0);
    const int f = ::openat(cur, "file", O_WRONLY | O_CREAT, 0644);
    ::close(f);
    const int next = ::openat(cur, "d", O_RDONLY | O_DIRECTORY);
    ::close(cur);
    cur = next;
  }
  ::close(cur);
  rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // 64 descriptors against 301 nested folders. Only the soft limit is lowered, so that it can be
  // raised again without privileges.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  vorn::Error err = RemoveTree(tree_.Path("top"));
  ::setrlimit(RLIMIT_NOFILE, &old);
  // The limit holds for the whole process and was restored first, so that reporting and later
  // tests have their descriptors back.
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(fs::exists(tree_.Path("top")));
}

}  // namespace
}  // namespace vorn::local
