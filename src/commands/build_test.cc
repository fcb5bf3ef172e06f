#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "commands/build_upload.h"
#include "commands/errdef.h"
#include "commands/session.h"
#include "upload/conf.h"
#include "upload/test_server.h"

namespace vornadm {
namespace {

namespace fs = std::filesystem;

std::string TokenWith(const std::string& json, int parts = 3) {
  std::string t = "ak:sign";
  if (parts == 2) t = "ak";
  if (parts == 4) t = "ak:sign:more";
  return t + ":" + codec::Base64Encode(json, codec::kBase64Url);
}

TEST(GetKeyTest, ReadsTheKeyOfTheScopeOrRejectsTheToken) {
  struct Case {
    std::string token;
    const char* key;  // nullptr: "invalid token"
  } cases[] = {
      {TokenWith(R"({"scope":"bucket:src/app.tar","deadline":1})"),
       "src/app.tar"},
      {TokenWith(R"({"Scope":"b:k"})"), "k"},
      {TokenWith(R"({"scope":"bucket:"})"), ""},
      {TokenWith(R"({"scope":"b:k"})", 2), nullptr},
      {TokenWith(R"({"scope":"b:k"})", 4), nullptr},
      {"ak:sign:" +
           codec::Base64Encode(R"({"scope":"b:k"})", codec::kBase64RawUrl) +
           "!",
       nullptr},
      {TokenWith(R"({"deadline":1})"), nullptr},
      {TokenWith(R"({"scope":"bucket"})"), nullptr},
      {TokenWith(R"({"scope":"b:k:x"})"), nullptr},
      {TokenWith(R"({"scope":7})"), nullptr},
      {TokenWith("[1]"), nullptr},
      {TokenWith("{"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    vorn::Result<std::string> key = getKey(c.token);
    if (c.key != nullptr) {
      ASSERT_TRUE(key.ok()) << key.err.Text();
      EXPECT_EQ(key.value, c.key);
    } else {
      EXPECT_EQ(key.err.Text(), "invalid token");
    }
  }
}

TEST(CleanPathTest, RemovesDotsAndSeparators) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/a/b/", "/a/b"},
               {"/a/./b//c", "/a/b/c"},
               {"/a/b/../c", "/a/c"},
               {"/../a", "/a"},
               {"/", "/"},
               {"a/../..", ".."},
               {"", "."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.out);
  }
}

constexpr time_t kMtime = 1600000000;  // 2020-09-13 12:26:40 UTC

// What one archive entry must hold.
struct Entry {
  std::string name;
  char type;  // '-' file, 'l' link, 'p' FIFO
  int mode;
  std::string content;  // files
  std::string target;   // links
};

// A scratch folder for one tree, removed afterwards.
class Tree {
 public:
  Tree() {
    char tmpl[] = "/tmp/build_test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~Tree() { fs::remove_all(root_); }
  const std::string& root() const { return root_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  void File(const std::string& rel, const std::string& content,
            int mode = 0644) {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << content;
    ::chmod(Path(rel).c_str(), mode);
    Touch(rel);
  }
  void Dir(const std::string& rel) { fs::create_directories(Path(rel)); }
  void Link(const std::string& rel, const std::string& target) {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    ::symlink(target.c_str(), Path(rel).c_str());
    Touch(rel);
  }
  void Fifo(const std::string& rel) {
    ::mkfifo(Path(rel).c_str(), 0640);
    ::chmod(Path(rel).c_str(), 0640);
    Touch(rel);
  }
  // A Unix socket: it cannot be opened, whoever runs the test.
  void Socket(const std::string& rel) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", Path(rel).c_str());
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
  }

 private:
  void Touch(const std::string& rel) {
    timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    ::utimensat(AT_FDCWD, Path(rel).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  std::string root_;
};

// The archive of `folder` in a file of its own; "" when packing failed.
struct Packed {
  std::string path;
  vorn::Error err;
};
Packed Pack(const std::string& folder, const std::string& out) {
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Packed p{out, writeTarTree(fd, folder)};
  ::close(fd);
  return p;
}

std::vector<Entry> ReadWithLibarchive(const std::string& path) {
  std::vector<Entry> got;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK);
  archive_entry* e;
  // A warning is a name the C locale cannot show; the bytes are still there.
  for (int rc; (rc = archive_read_next_header(a, &e)) == ARCHIVE_OK ||
               rc == ARCHIVE_WARN;) {
    Entry x;
    const char* name = archive_entry_pathname(e);
    if (name == nullptr) name = archive_entry_pathname_utf8(e);
    x.name = name != nullptr ? name : "";
    mode_t type = archive_entry_filetype(e);
    x.type = type == AE_IFREG   ? '-'
             : type == AE_IFLNK ? 'l'
             : type == AE_IFIFO ? 'p'
                                : '?';
    x.mode = archive_entry_perm(e);
    if (archive_entry_symlink(e) != nullptr)
      x.target = archive_entry_symlink(e);
    EXPECT_EQ(archive_entry_mtime(e), kMtime) << x.name;
    EXPECT_EQ(archive_entry_uid(e), ::getuid()) << x.name;
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) {
      x.content.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(archive_entry_size(e), static_cast<la_int64_t>(x.content.size()));
    got.push_back(x);
  }
  archive_read_free(a);
  return got;
}

std::string ModeText(const Entry& e) {
  std::string s(1, e.type);
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (e.mode & (0400 >> i)) ? rwx[i] : '-';
  return s;
}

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
         t.Link("b/gone", "../missing");
       },
       "b/gone", "no such file or directory", false},
      {"socket", [](Tree& t) { t.Socket("sock"); }, "sock",
       "no such device or address", false},
      {"unreadable file", [](Tree& t) { t.File("secret", "s", 0); }, "secret",
       "permission denied", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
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

// The whole packing and upload, with the temporary folder pointed at a
// folder of the test's own.
class CreateAndUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmpdir_ = tmp_.root();
    upload::UP_HOST() = server_.Url();
    tree_.File("vorn.yaml", "v");
    tree_.File("src/app.py", "print(1)\n");
  }
  bool TmpEmpty() const { return fs::is_empty(tmp_.root()); }

  vorn::Error Run(const GlobalFlags& globals, std::string* out) {
    xl_ = xlog::NewDummy();
    std::ostringstream out_stream, err_stream;
    std::istringstream in;
    const vorn::Environ environ_vars =
        vorn::Environ::Of({{"TMPDIR", tmpdir_}});
    vorn::FakeClock clock;
    cli::RunContext ctx{out_stream, err_stream, in, false, environ_vars, clock};
    vorn::Error err = createTarInTempAndUpload(tree_.root(), "a:b:c", "k\"ey",
                                               xl_, "", CommandEnv{globals, ctx});
    *out = out_stream.str();
    return err;
  }

  Tree tmp_;
  Tree tree_;
  upload::testing::RawServer server_;
  xlog::Logger xl_ = xlog::NewDummy();
  std::string tmpdir_;  // TMPDIR of the run's environment
};

TEST_F(CreateAndUploadTest, UploadsTheArchiveAndRemovesIt) {
  std::string out;
  vorn::Error err = Run(GlobalFlags{}, &out);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(out, "Tar file been created, now uploading...\n");
  EXPECT_TRUE(TmpEmpty());
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& body = requests[0].body;
  EXPECT_EQ(requests[0].Header("X-Reqid"), xl_.ReqId());
  EXPECT_NE(body.find("name=\"x:desc\"\r\n\r\n\r\n--"), std::string::npos);
  EXPECT_NE(body.find("name=\"file\"; filename=\"k\\\"ey\"\r\n\r\nsrc/app.py"),
            std::string::npos);
  EXPECT_LT(body.find("name=\"key\""), body.find("name=\"x:desc\""));
}

TEST_F(CreateAndUploadTest, FailuresLeaveNoArchiveBehind) {
  struct Case {
    const char* name;
    int status;
    const char* reason;
    const char* body;
    bool dangling;
    int code;
    const char* message;
  } cases[] = {
      {"201", 201, "Created", "{}", false, kErrCodeRequest,
       "Failed to upload tar file with error: Created"},
      {"translated", 401, "Unauthorized", R"({"error":"bad token"})", false,
       kErrCodeRequest,
       "Failed to upload tar file with error: Please login with "
       "username/password or access key/secret key first."},
      {"packing", 200, "OK", "{}", true, kErrCodeLocal, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetReply(c.status, c.reason, c.body);
    if (c.dangling) tree_.Link("zz", "missing");
    std::string out;
    vorn::Error err = Run(GlobalFlags{}, &out);
    const VornCliError* e = err.As<VornCliError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ErrCode, c.code);
    if (c.message != nullptr) {
      EXPECT_EQ(e->Message, c.message);
      EXPECT_EQ(e->ReqId, xl_.ReqId());
    } else {
      EXPECT_EQ(e->Message, "Failed to create tar file with error: open " +
                                tree_.Path("zz") +
                                ": no such file or directory");
      EXPECT_EQ(e->ReqId, "");
      EXPECT_EQ(out, "");
    }
    EXPECT_TRUE(TmpEmpty());
  }
}

TEST_F(CreateAndUploadTest, LocalModeNeedsAnUploadHost) {
  Tree conf;
  conf.File("hosts.json", R"({"vornhub":"http://127.0.0.1:1"})");
  GlobalFlags globals;
  globals.local = true;
  globals.hosts_config_file = conf.Path("hosts.json");
  std::string out;
  vorn::Error err = Run(globals, &out);
  EXPECT_EQ(err.Text(), "upload service not found!");
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(TmpEmpty());

  conf.File("hosts.json", R"({"up":")" + server_.Url("/up") + R"("})");
  ASSERT_TRUE(Run(globals, &out).ok());
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].RequestLine(), "POST /up HTTP/1.1");
}

TEST_F(CreateAndUploadTest, AnUnusableTemporaryFolderIsReported) {
  tmpdir_ = tree_.Path("vorn.yaml");
  std::string out;
  vorn::Error err = Run(GlobalFlags{}, &out);
  EXPECT_EQ(err.Text(),
            "Failed to create tmp file, please check your permissions.open " +
                tree_.Path("vorn.yaml") + "/vornadm-XXXXXX: not a directory");
}

}  // namespace
}  // namespace vornadm
