/*
 * Checks how the build command reads an upload token, cleans a path, and packs and uploads a
 * source folder. The first two are plain tables of inputs and results. The upload tests share a
 * fixture that points TMPDIR at one scratch folder, packs another, and names a local test server
 * as the upload host. A test may change that state before it calls Run, which reads it afresh, and
 * then looks at the error, the requests the server got and what is left in the temporary folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/scratch_tree.h"
#include "cli/testing/execute.h"
#include "codec/codec.h"
#include "commands/build_upload.h"
#include "commands/errdef.h"
#include "commands/session.h"
#include "http/testing/strict_server.h"

namespace vorn::commands {
namespace {

namespace fs = std::filesystem;

// Makes a token whose last part is `json` in URL-safe Base64. `parts` counts that part too: 2
// gives "ak:<json>", 3 gives "ak:sign:<json>" and 4 gives "ak:sign:more:<json>". getKey takes
// three parts only, so 2 and 4 serve the rejected cases.
std::string TokenWith(const std::string& json, int parts = 3) {
  std::string t = "ak:sign";
  if (parts == 2) t = "ak";
  if (parts == 4) t = "ak:sign:more";
  return t + ":" + codec::Base64Encode(json, codec::kBase64Url);
}

// A scope must split at its colons into exactly two parts, and the second is the key:
// "bucket:src/app.tar" gives "src/app.tar", while "bucket" and "b:k:x" are refused. "Scope" is
// found because names also match ignoring case.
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
    // An empty key is a valid result ("bucket:" gives one), so rejection is marked by a null
    // pointer and not by an empty string.
    if (c.key != nullptr) {
      ASSERT_TRUE(key.ok()) << key.err.Text();
      EXPECT_EQ(key.value, c.key);
    } else {
      EXPECT_EQ(key.err.Text(), "invalid token");
    }
  }
}

// In "a/../.." the first ".." removes "a"; the second has nothing to remove and is kept, as the
// path is relative. In "/../a" it is dropped, since nothing lies above the root.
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
    EXPECT_EQ(CleanPath(c.in), c.out);
  }
}

using Tree = vorn::testing::ScratchTree;

// The whole packing and upload, with the temporary folder pointed at a
// folder of the test's own.
class CreateAndUploadTest : public ::testing::Test {
 protected:
  // The table kind matters as much as the "up" entry: UploadHost passes over that entry for the
  // production table, and the archive would not go to the test server.
  void SetUp() override {
    tmpdir_ = tmp_.root();
    session_.table = HostTable::kHostsFile;
    session_.env.Vars = {{"up", server_.Url()}};
    tree_.File("vorn.yaml", "v");
    tree_.File("src/app.py", "print(1)\n");
  }
  // The archive is all that a run puts in this folder, so an empty folder means it was removed.
  bool TmpEmpty() const { return fs::is_empty(tmp_.root()); }

  // Replaces xl_ first, so that a test can compare xl_.ReqId() with the ID this run sent or
  // reported. `out` is filled on failure too; the version the upload may have made is dropped.
  vorn::Error Run(const GlobalFlags& globals, std::string* out) {
    xl_ = log::xlog::NewDummy();
    cli::testing::World world({{"TMPDIR", tmpdir_}});
    cli::RunContext ctx = world.Context();
    http::RunServices services(world.env, world.err);
    // The token is passed on without being parsed here, so it need not decode. The quote in the
    // key makes the form's escaping show.
    vorn::Result<std::optional<int64_t>> made =
        createTarInTempAndUpload(tree_.root(), "a:b:c", "k\"ey", xl_, "",
                                 session_, CommandEnv{globals, ctx, services});
    *out = world.out.str();
    return made.err;
  }

  // Two trees, so that the archive is not written into the folder being packed and the check for
  // leftovers sees no source files.
  Tree tmp_;
  Tree tree_;
  http::testing::StrictServer server_;
  Session session_;  // its host table names the test's server as "up"
  log::xlog::Logger xl_ = log::xlog::NewDummy();
  std::string tmpdir_;  // TMPDIR of the run's environment
};

TEST_F(CreateAndUploadTest, UploadsTheArchiveAndRemovesIt) {
  server_.Reply("POST", "/", 200, "{}");
  std::string out;
  vorn::Error err = Run(GlobalFlags{}, &out);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(out, "Tar file been created, now uploading...\n");
  EXPECT_TRUE(TmpEmpty());
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& body = requests[0].body;
  EXPECT_EQ(requests[0].Header("X-Reqid"), xl_.ReqId());
  // Run passes an empty description: the blank line that ends the part's headers is followed at
  // once by the line break and dashes of the next boundary.
  EXPECT_NE(body.find("name=\"x:desc\"\r\n\r\n\r\n--"), std::string::npos);
  // A tar header begins with the entry's name, so this also shows that src/app.py is the first
  // entry, ahead of vorn.yaml and with no entry for "src" before it.
  EXPECT_NE(body.find("name=\"file\"; filename=\"k\\\"ey\"\r\n\r\nsrc/app.py"),
            std::string::npos);
  EXPECT_LT(body.find("name=\"key\""), body.find("name=\"x:desc\""));
}

// The packing case has to stay last: its dangling link remains in tree_ and would make every later
// case fail before the upload.
TEST_F(CreateAndUploadTest, FailuresLeaveNoArchiveBehind) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool dangling;  // packing fails: nothing is uploaded
    int code;
    const char* message;
  } cases[] = {
      {"201", 201, "{}", false, kErrCodeRequest,
       "Failed to upload tar file with error: Created"},
      {"translated", 401, R"({"error":"bad token"})", false, kErrCodeRequest,
       "Failed to upload tar file with error: Please login with "
       "username/password or access key/secret key first."},
      {"packing", 0, "", true, kErrCodeLocal, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.dangling) server_.Reply("POST", "/", c.status, c.body);
    if (c.dangling) tree_.Link("zz", "missing");
    std::string out;
    vorn::Error err = Run(GlobalFlags{}, &out);
    const VornCliError* e = err.As<VornCliError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ErrCode, c.code);
    if (c.message != nullptr) {
      EXPECT_EQ(e->Message, c.message);
      // Only an error of the upload carries the request's ID; a local one leaves it empty.
      EXPECT_EQ(e->ReqId, xl_.ReqId());
    } else {
      EXPECT_EQ(e->Message, "Failed to create tar file with error: open " +
                                tree_.Path("zz") +
                                ": no such file or directory");
      EXPECT_EQ(e->ReqId, "");
      // Packing failed before the line that announces the archive was printed.
      EXPECT_EQ(out, "");
    }
    EXPECT_TRUE(TmpEmpty());
  }
}

// A table the user chose sends the sources to its own "up" entry, with or
// without --local; --local refuses a table without one before anything is
// sent. (The production table's "up" is never used: tests/ checks that the
// built-in endpoint stands in for it.)
TEST_F(CreateAndUploadTest, TheChosenTablesUploadEntryIsUsed) {
  // A table without "up" appears only together with --local, because without that flag UploadHost
  // falls back to the built-in endpoint, which is not the test's server.
  struct Case {
    const char* name;
    HostTable table;
    bool local;
    bool names_up;
    const char* error;  // nullptr: the upload reaches /up
  } cases[] = {
      {"hosts file", HostTable::kHostsFile, false, true, nullptr},
      {"hosts file with --local", HostTable::kHostsFile, true, true, nullptr},
      {"loopback table", HostTable::kLocal, true, true, nullptr},
      {"hosts file without one, --local", HostTable::kHostsFile, true, false,
       "upload service not found!"},
      {"loopback table without one", HostTable::kLocal, true, false,
       "upload service not found!"},
  };
  server_.Reply("POST", "/up", 200, "{}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps the requests of earlier cases, so each case counts from here.
    const size_t before = server_.Requests().size();
    session_.table = c.table;
    // Replaces the whole table, which also drops the "up" entry made by SetUp.
    session_.env.Vars = {{"vornhub", "http://127.0.0.1:1"}};
    if (c.names_up) session_.env.Vars["up"] = server_.Url("/up");
    GlobalFlags globals;
    globals.local = c.local;
    std::string out;
    vorn::Error err = Run(globals, &out);
    if (c.error != nullptr) {
      EXPECT_EQ(err.Text(), c.error);
      // The host is looked up after packing, so this refusal comes with an archive already on
      // disk; the check for an empty folder below covers its removal.
      EXPECT_EQ(server_.Requests().size(), before);
    } else {
      ASSERT_TRUE(err.ok()) << err.Text();
      ASSERT_EQ(server_.Requests().size(), before + 1);
      EXPECT_EQ(server_.Requests().back().RequestLine(), "POST /up HTTP/1.1");
    }
    EXPECT_TRUE(TmpEmpty());
  }
}

TEST_F(CreateAndUploadTest, AnUnusableTemporaryFolderIsReported) {
  // A regular file in place of the folder makes the open fail with ENOTDIR. Only a name already
  // taken is tried again, so the first failure is the one reported.
  tmpdir_ = tree_.Path("vorn.yaml");
  std::string out;
  vorn::Error err = Run(GlobalFlags{}, &out);
  const std::string head =
      "Failed to create tmp file, please check your permissions.open " +
      tree_.Path("vorn.yaml") + "/vornadm-";
  const std::string tail = ": not a directory";
  const std::string text = err.Text();
  // Being strictly longer means at least one character stands between head and tail, and keeps the
  // lengths computed below from wrapping around.
  ASSERT_GT(text.size(), head.size() + tail.size()) << text;
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  const std::string number =
      text.substr(head.size(), text.size() - head.size() - tail.size());
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << text;
}

// While it is uploaded, the archive is the one file of the temporary
// folder, named "vornadm-" and a random number; two runs draw two numbers.
TEST_F(CreateAndUploadTest, TheArchiveIsNamedWithARandomNumber) {
  std::vector<std::string> seen;
  server_.Handle("POST", "/",
                 [&](const httplib::Request&, httplib::Response& res) {
                   // The folder is listed while the request is being answered, the one time a test
                   // can see the archive, as it is gone once Run returns.
                   for (const auto& e : fs::directory_iterator(tmp_.root())) {
                     seen.push_back(e.path().filename());
                   }
                   res.status = 200;
                   res.set_content("{}", "application/json");
                 });
  for (int run = 0; run < 2; ++run) {
    std::string out;
    vorn::Error err = Run(GlobalFlags{}, &out);
    ASSERT_TRUE(err.ok()) << err.Text();
  }
  // Two names from two runs mean one file at each upload; an archive left by the first run would
  // be listed again in the second and make three.
  ASSERT_EQ(seen.size(), 2u);
  for (const std::string& name : seen) {
    SCOPED_TRACE(name);
    // The prefix is 8 characters long, so a longer name has at least one digit to check.
    ASSERT_GT(name.size(), 8u);
    EXPECT_EQ(name.substr(0, 8), "vornadm-");
    EXPECT_EQ(name.find_first_not_of("0123456789", 8), std::string::npos);
  }
  // Each run seeds its own generator, so equal numbers would point to a fixed seed far more than
  // to chance.
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_TRUE(TmpEmpty());
}

}  // namespace
}  // namespace vorn::commands
