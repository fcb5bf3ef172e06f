/*
 * Packs scratch folders with WriteTarTree and reads the archives back by independent means. `Pack`
 * writes an archive to a file, `ReadWithLibarchive` turns it into a list of `Entry`, and the text
 * from `Listing` must equal what the installed tar prints once `Output` has captured it and
 * `Normalised` has evened its columns. Other tests check error texts, progress reports and skipped
 * entries. The last test compares whole archives with those of `ReferenceArchive`, which calls
 * writeTarContent itself in a given order; both sides share that function, so the comparison
 * covers block layout and walk order rather than header contents. Cases that depend on the user id
 * print a line and are skipped when it does not suit.
 */
#include "upload/pack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/scratch_tree.h"

namespace vorn::upload {
namespace {

using Tree = vorn::testing::ScratchTree;

// What one archive entry must hold.
struct Entry {
  std::string name;
  char type;  // '-' file, 'l' link, 'p' FIFO
  int mode;
  std::string content;  // files
  std::string target;   // links
};

// The archive of `folder` in a file of its own; "" when packing failed.
struct Packed {
  // Set to the requested output path whether or not packing succeeded, so `err` has to be checked
  // before the file is used.
  std::string path;
  vorn::Error err;
};
Packed Pack(const std::string& folder, const std::string& out,
            const SkipNote& skipped = {}) {
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // WriteTarTree leaves the descriptor to its caller, so it is closed here after success and
  // failure alike, before a test reads the file.
  Packed p{out, WriteTarTree(fd, folder, nullptr, skipped)};
  ::close(fd);
  return p;
}

// Reads headers until libarchive returns something other than OK or a warning. An archive that
// breaks off early therefore shows up as too few entries, which callers notice when they compare
// with what they want.
std::vector<Entry> ReadWithLibarchive(const std::string& path) {
  std::vector<Entry> got;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK);
  archive_entry* e;
  // A warning is a name the C locale cannot show; the bytes are still there.
  for (int rc; (rc = archive_read_next_header(a, &e)) == ARCHIVE_OK ||
               rc == ARCHIVE_WARN;) {
    // The reader owns `e` and reuses it for the next header, so whatever a test needs is copied
    // into `x` now.
    Entry x;
    const char* name = archive_entry_pathname(e);
    if (name == nullptr) name = archive_entry_pathname_utf8(e);
    x.name = name != nullptr ? name : "";
    mode_t type = archive_entry_filetype(e);
    // No expected entry has the type '?', so a stored folder or other unforeseen type fails the
    // comparison instead of passing as a file.
    x.type = type == AE_IFREG   ? '-'
             : type == AE_IFLNK ? 'l'
             : type == AE_IFIFO ? 'p'
                                : '?';
    x.mode = archive_entry_perm(e);
    // The target is null for an entry that is not a symbolic link, and a std::string must not be
    // assigned from null.
    if (archive_entry_symlink(e) != nullptr)
      x.target = archive_entry_symlink(e);
    EXPECT_EQ(archive_entry_mtime(e), Tree::kMtime) << x.name;
    EXPECT_EQ(archive_entry_uid(e), ::getuid()) << x.name;
    char buf[4096];
    la_ssize_t n;
    // Zero marks the end of this entry's data and a negative value an error. Either ends the loop,
    // and the size check below then exposes content shorter than the header announced.
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) {
      x.content.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(archive_entry_size(e), static_cast<la_int64_t>(x.content.size()));
    got.push_back(x);
  }
  archive_read_free(a);
  return got;
}

// Builds the mode column of a tar listing, the type character first. The mask starts at the
// owner's read bit and moves right once per letter: a file with mode 0644 gives "-rw-r--r--", and
// a FIFO with 0640 gives "prw-r-----".
std::string ModeText(const Entry& e) {
  std::string s(1, e.type);
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (e.mode & (0400 >> i)) ? rwx[i] : '-';
  return s;
}

// Returns the standard output of a shell command. Its exit status is not looked at, so callers add
// 2>&1 to have warnings and errors appear in the text they compare.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The listing a tar program gives of `want`, one line per entry.
std::string Listing(const std::vector<Entry>& want) {
  std::string out;
  for (const Entry& e : want) {
    // The date is a literal that has to match Tree::kMtime in UTC. With user and group 1000,
    // "print(1)\n" in src/app.py gives "-rw-r--r-- 1000/1000 9 2020-09-13 12:26:40 src/app.py".
    // Links and FIFOs have no content here and so show size 0.
    out += ModeText(e) + " " + std::to_string(::getuid()) + "/" +
           std::to_string(::getgid()) + " " + std::to_string(e.content.size()) +
           " 2020-09-13 12:26:40 " + e.name +
           (e.type == 'l' ? " -> " + e.target : "") + "\n";
  }
  return out;
}

// The program's listing with the columns separated by one blank.
std::string Normalised(const std::string& listing) {
  std::istringstream in(listing);
  std::string line, out;
  while (std::getline(in, line)) {
    // Splitting at whitespace removes the padding tar uses to align its columns. It would also
    // merge repeated blanks inside a name, so names in the listed cases must not contain any.
    std::istringstream words(line);
    std::string w, joined;
    while (words >> w) joined += (joined.empty() ? "" : " ") + w;
    out += joined + "\n";
  }
  return out;
}

TEST(WriteTarTreeTest, StoresEveryEntryButFoldersInWalkOrder) {
  const std::string long_dir(90, 'd');
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything and must build
    // their data from literals.
    void (*make)(Tree&);
    std::vector<Entry> want;
  } cases[] = {
      {"descriptor and one source",
       [](Tree& t) {
         t.File("vorn.yaml", "image: py\n");
         t.File("src/app.py", "print(1)\n");
       },
       {{"src/app.py", '-', 0644, "print(1)\n", ""},
        {"vorn.yaml", '-', 0644, "image: py\n", ""}}},
      {"byte order per folder and hidden files",
       [](Tree& t) {
         // Sorting happens within each folder, not over whole paths. The name "a" comes before
         // "a-", so "a/x" is stored first, although as whole paths "a-" would precede "a/x"
         // because '-' is a lower byte than '/'.
         t.File("ab", "1");
         t.File("a-", "2");
         t.File("a/x", "3");
         t.File("Z", "4");
         t.File("\xc3\xa9", "5");
         t.File(".git/config", "6", 0600);
       },
       {{".git/config", '-', 0600, "6", ""},
        {"Z", '-', 0644, "4", ""},
        {"a/x", '-', 0644, "3", ""},
        {"a-", '-', 0644, "2", ""},
        {"ab", '-', 0644, "1", ""},
        {"\xc3\xa9", '-', 0644, "5", ""}}},
      {"links, a FIFO, an empty folder and nesting",
       [](Tree& t) {
         t.File("sub/deep/er/f.txt", "deep");
         t.File("target.txt", "t");
         t.File("run.sh", "#!/bin/sh\n", 0755);
         t.Link("link", "target.txt");
         // A link to a folder is stored as a link and not walked into, so the file below "sub"
         // appears once, under its real path.
         t.Link("dirlink", "sub");
         t.Fifo("pipe");
         t.Dir("empty");
       },
       {{"dirlink", 'l', 0777, "", "sub"},
        {"link", 'l', 0777, "", "target.txt"},
        {"pipe", 'p', 0640, "", ""},
        {"run.sh", '-', 0755, "#!/bin/sh\n", ""},
        {"sub/deep/er/f.txt", '-', 0644, "deep", ""},
        {"target.txt", '-', 0644, "t", ""}}},
      {"a name beyond the plain header's 100 bytes",
       [](Tree& t) {
         // The path is 90 + 1 + 60 = 151 bytes long. The lambda repeats the 90 letters because
         // capturing `long_dir` would stop it from converting to `make`.
         t.File(std::string(90, 'd') + "/" + std::string(60, 'f'), "x");
       },
       {{long_dir + "/" + std::string(60, 'f'), '-', 0644, "x", ""}}},
      {"only an empty folder", [](Tree& t) { t.Dir("empty"); }, {}},
  };
  const bool has_bsdtar = std::system("command -v bsdtar >/dev/null") == 0;
  if (!has_bsdtar)
    std::puts("bsdtar not installed: its listing is not checked");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    c.make(tree);
    // The archive goes into a second tree; inside the packed folder it would itself be found by
    // the walk.
    Tree out;
    Packed p = Pack(tree.root(), out.Path("a.tar"));
    ASSERT_TRUE(p.err.ok()) << p.err.Text();

    std::vector<Entry> got = ReadWithLibarchive(p.path);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(c.want[i].name);
      EXPECT_EQ(got[i].name, c.want[i].name);
      EXPECT_EQ(got[i].type, c.want[i].type);
      EXPECT_EQ(got[i].mode, c.want[i].mode);
      EXPECT_EQ(got[i].content, c.want[i].content);
      EXPECT_EQ(got[i].target, c.want[i].target);
    }
    // TZ=UTC fixes the printed time, numeric owners avoid a lookup of account names, and literal
    // quoting keeps the non-ASCII name as raw bytes instead of an escaped form. A warning from tar
    // joins the output and fails the comparison.
    EXPECT_EQ(Normalised(Output("TZ=UTC tar --numeric-owner --full-time "
                                "--quoting-style=literal -tvf '" +
                                p.path + "' 2>&1")),
              Listing(c.want));
    if (has_bsdtar) {
      std::string names;
      for (const Entry& e : c.want) names += e.name + "\n";
      EXPECT_EQ(Output("bsdtar -tf '" + p.path + "' 2>&1"), names);
    }
  }
}

TEST(WriteTarTreeTest, StopsAtAnEntryThatCannotBeOpened) {
  struct Case {
    const char* name;
    void (*make)(Tree&);
    const char* bad;
    const char* reason;
    bool needs_non_root;
  } cases[] = {
      {"dangling link",
       [](Tree& t) {
         t.File("a", "1");
         // Looking through the link fails before its header is written, and the error names the
         // link rather than the missing target.
         t.Link("b/gone", "../missing");
       },
       "b/gone", "no such file or directory", false},
      {"unreadable file", [](Tree& t) { t.File("secret", "s", 0); }, "secret",
       "permission denied", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Root may read a file whose mode is 0, so opening it would succeed and there would be no
    // error to check.
    if (c.needs_non_root && ::geteuid() == 0) {
      std::printf("running as root: the case \"%s\" is skipped\n", c.name);
      continue;
    }
    Tree tree;
    c.make(tree);
    Tree out;
    Packed p = Pack(tree.root(), out.Path("a.tar"));
    EXPECT_EQ(p.err.Text(),
              "open " + tree.Path(c.bad) + ": " + std::string(c.reason));
  }
}

// A disk that fills up while the archive is written: the message says what
// failed and why, not just "Write error".
TEST(WriteTarTreeTest, AFullDiskIsNamed) {
  Tree tree;
  // Content of 256 KiB fills several of the writer's 64 KiB blocks, so a write to the device
  // already fails during the copy and not only when the archive is ended.
  tree.File("big", std::string(size_t{256} << 10, 'x'));
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "/dev/full cannot be opened";
  vorn::Error err = WriteTarTree(fd, tree.root());
  ::close(fd);
  EXPECT_EQ(err.Text(), "Write error: no space left on device");
}

// The counts a progress display shows: content bytes grow inside a large
// file, each entry (links and FIFOs too) counts once it is stored, and the
// last report is the whole tree.
TEST(WriteTarTreeTest, ReportsFilesAndBytesAsItGoes) {
  Tree tree;
  const std::string big(200 * 1024 + 3, 'b');  // several copy chunks
  tree.File("a.txt", "12345");
  tree.File("big.bin", big);
  tree.File("empty", "");
  tree.Link("link", "a.txt");
  tree.Fifo("pipe");
  tree.Dir("folder");
  std::vector<PackProgress> reports;
  Tree out;
  int fd = ::open(out.Path("a.tar").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  vorn::Error err =
      WriteTarTree(fd, tree.root(),
                   [&reports](const PackProgress& p) { reports.push_back(p); });
  ::close(fd);
  ASSERT_TRUE(err.ok()) << err.Text();

  ASSERT_FALSE(reports.empty());
  const int64_t total = 5 + static_cast<int64_t>(big.size());
  EXPECT_EQ(reports.back().files, 5);
  EXPECT_EQ(reports.back().bytes, total);
  bool inside_big = false;
  for (size_t i = 1; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(reports[i].files, reports[i - 1].files);
    EXPECT_GE(reports[i].bytes, reports[i - 1].bytes);
    // True only for a report between the first file and the end of the second. The large file has
    // 204803 bytes, so full 64 KiB chunks after the first 5 bytes report 65541, 131077 and 196613,
    // all below the total of 204808.
    if (reports[i].files == 1 && reports[i].bytes > 5 &&
        reports[i].bytes < total) {
      inside_big = true;
    }
  }
  EXPECT_TRUE(inside_big) << "no report while the large file was copied";
  // Entries without content are counted too.
  std::vector<int64_t> files;
  for (const PackProgress& p : reports) {
    // Runs of equal counts are collapsed, since each piece of content is reported with the file
    // count unchanged. The leading 0 comes from the content of a.txt, reported before that entry
    // is complete.
    if (files.empty() || files.back() != p.files) files.push_back(p.files);
  }
  EXPECT_EQ(files, (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
}

// Sockets and devices are left out, each reported once, and never opened:
// opening a socket fails and opening a device may act on it. Links to them
// are links like any other.
TEST(WriteTarTreeTest, LeavesOutSocketsAndDevicesAndSaysSo) {
  struct Case {
    const char* name;
    void (*make)(Tree&);
    std::vector<std::string> want;   // "name type" of each entry
    std::vector<std::string> notes;  // "name: what" of each left out
    bool needs_root;
  } cases[] = {
      {"a socket among files",
       [](Tree& t) {
         t.File("a", "1");
         t.Dir("sub");
         t.Socket("sub/sock");
         t.File("z", "2");
       },
       {"a -", "z -"},
       {"sub/sock: socket"},
       false},
      {"a link to a socket",
       [](Tree& t) {
         t.Socket("sock");
         // The link's target is looked at but not opened, because it is neither a file nor a
         // folder; the link is still stored, and only the socket itself is noted.
         t.Link("to-sock", "sock");
       },
       {"to-sock l"},
       {"sock: socket"},
       false},
      {"a link to a device",
       [](Tree& t) { t.Link("zero", "/dev/zero"); },
       {"zero l"},
       {},
       false},
      {"a character device",
       [](Tree& t) {
         t.File("a", "1");
         ::mknod(t.Path("null").c_str(), S_IFCHR | 0644, makedev(1, 3));
       },
       {"a -"},
       {"null: character device"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Creating a device node needs privileges that an ordinary user lacks.
    if (c.needs_root && ::geteuid() != 0) {
      std::printf("not root: the case \"%s\" is skipped\n", c.name);
      continue;
    }
    Tree tree;
    c.make(tree);
    Tree out;
    std::vector<std::string> notes;
    Packed p = Pack(tree.root(), out.Path("a.tar"),
                    [&notes](const std::string& name, const char* what) {
                      notes.push_back(name + ": " + what);
                    });
    ASSERT_TRUE(p.err.ok()) << p.err.Text();
    std::vector<std::string> got;
    for (const Entry& e : ReadWithLibarchive(p.path)) {
      got.push_back(e.name + " " + e.type);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(notes, c.notes);
  }

  // Asked for one such entry directly, the writer refuses it unopened.
  Tree tree;
  tree.Socket("sock");
  // No output is opened for this writer. None is needed, because writeTarContent refuses the
  // socket before it first uses `w`.
  std::unique_ptr<archive, int (*)(archive*)> w(archive_write_new(),
                                                archive_write_free);
  ASSERT_EQ(archive_write_set_format_pax_restricted(w.get()), ARCHIVE_OK);
  EXPECT_EQ(writeTarContent(w.get(), tree.Path("sock"), "sock").Text(),
            tree.Path("sock") + ": socket ignored");
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `n` bytes that repeat no short pattern, so that a block written twice or
// left out shows.
std::string Noise(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    // Unsigned arithmetic wraps at 32 bits, giving a repeatable sequence for each seed. The top
    // byte is used because the low bits of such a generator repeat quickly; the lowest one merely
    // alternates.
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// The archive as libarchive writes it with its own block settings (10 KiB
// blocks, the last one as the output asks), entry by entry in `names`'
// order, to the regular file `out`.
std::string ReferenceArchive(const Tree& tree,
                             const std::vector<std::string>& names,
                             const std::string& out) {
  std::unique_ptr<archive, int (*)(archive*)> w(archive_write_new(),
                                                archive_write_free);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(archive_write_set_format_pax_restricted(w.get()), ARCHIVE_OK);
  EXPECT_EQ(archive_write_add_filter_none(w.get()), ARCHIVE_OK);
  // No block size is set before this call, so libarchive's defaults apply. They leave the last
  // block unpadded for a regular file but pad it for a pipe, which is why `out` has to be a
  // regular file.
  EXPECT_EQ(archive_write_open_fd(w.get(), fd), ARCHIVE_OK);
  for (const std::string& name : names) {
    // WriteTarTree makes this call under a UTF-8 character type and this helper does not. The
    // names in the compared cases are plain ASCII, so the headers agree all the same.
    vorn::Error err = writeTarContent(w.get(), tree.Path(name), name);
    EXPECT_TRUE(err.ok()) << name << ": " << err.Text();
  }
  // Writes the end-of-archive blocks and whatever is still buffered, so it must come before the
  // descriptor is closed and the file read back.
  EXPECT_EQ(archive_write_close(w.get()), ARCHIVE_OK);
  ::close(fd);
  return ReadAll(out);
}

// What WriteTarTree writes into a pipe, read on another thread.
std::string PackThroughPipe(const std::string& folder, vorn::Error* err) {
  int fds[2];
  if (::pipe(fds) != 0) return std::string();
  std::string got;
  // The reader has to run before packing starts: a pipe holds only a limited amount, and with
  // nobody draining it the writer would block for good on a larger archive.
  std::thread reader([&got, fd = fds[0]] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  });
  *err = WriteTarTree(fds[1], folder);
  ::close(fds[1]);
  // Joining must follow the closing of the write end, which is what gives the reader its end of
  // file; the other way round both would wait forever. After the join `got` can be read without a
  // lock.
  reader.join();
  return got;
}

// The archive is written in large blocks, yet holds exactly the bytes that
// libarchive's default small blocks give a regular file: nothing moves and
// nothing pads its end, into a file or a pipe alike.
TEST(WriteTarTreeTest, LargeBlocksLeaveTheArchiveByteForByteAsBefore) {
  struct Case {
    const char* name;
    void (*make)(Tree&);
    std::vector<std::string> order;  // the walk's order
  } cases[] = {
      {"small files in folders",
       [](Tree& t) {
         t.File("vorn.yaml", "image: python\n");
         // Sizes grow in steps of 37 from 1 to 1444 bytes, so the padding up to tar's 512-byte
         // records varies from file to file. For example, i = 37 makes src/m3/f37.py with 1370
         // bytes.
         for (int i = 0; i < 40; ++i) {
           t.File("src/m" + std::to_string(i / 10) + "/f" + std::to_string(i) +
                      ".py",
                  Noise(static_cast<size_t>(37 * i + 1), i));
         }
       },
       {}},
      {"big files across many blocks",
       [](Tree& t) {
         // The sizes sit around block limits: one ends partway through a 64 KiB chunk, one is
         // exactly seven chunks, one is a byte short of five 10 KiB blocks, and one is empty.
         t.File("a.bin", Noise((size_t{3} << 20) + 12345, 1));
         t.File("b.bin", Noise(size_t{65536} * 7, 2));
         t.File("c.bin", Noise(10240 * 5 - 1, 3), 0600);
         t.File("empty.bin", "");
       },
       {"a.bin", "b.bin", "c.bin", "empty.bin"}},
      {"links, a FIFO and empty folders",
       [](Tree& t) {
         t.File("target.txt", "t");
         t.Link("link", "target.txt");
         t.Link("dirlink", "sub");
         t.File("sub/x", Noise(100000, 4));
         t.Fifo("pipe");
         t.Dir("empty");
         t.Dir("sub/empty/deeper");
       },
       {"dirlink", "link", "pipe", "sub/x", "target.txt"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    c.make(tree);
    // An empty order stands for the generated files. Sorting whole paths matches the walk here
    // because the folders m0 to m3 have names of equal length, and vorn.yaml follows everything
    // under src.
    if (c.order.empty()) {
      for (int i = 0; i < 40; ++i) {
        c.order.push_back("src/m" + std::to_string(i / 10) + "/f" +
                          std::to_string(i) + ".py");
      }
      std::sort(c.order.begin(), c.order.end());
      c.order.push_back("vorn.yaml");
    }
    Tree out;
    const std::string want =
        ReferenceArchive(tree, c.order, out.Path("reference.tar"));
    // Without this check, two files that could not be read would both be empty and compare equal.
    ASSERT_FALSE(want.empty());
    Packed p = Pack(tree.root(), out.Path("a.tar"));
    ASSERT_TRUE(p.err.ok()) << p.err.Text();
    const std::string got = ReadAll(p.path);
    EXPECT_EQ(got.size(), want.size());
    // Compared as a condition so that a mismatch prints one short line; EXPECT_EQ would print both
    // archives, which run to megabytes.
    EXPECT_TRUE(got == want) << "the archives differ";
    vorn::Error err;
    const std::string piped = PackThroughPipe(tree.root(), &err);
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(piped.size(), want.size());
    EXPECT_TRUE(piped == want) << "the archive written into a pipe differs";
  }
}

}  // namespace
}  // namespace vorn::upload
