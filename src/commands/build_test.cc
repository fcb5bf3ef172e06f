#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testing/scratch_tree.h"
#include "codec/codec.h"
#include "commands/build_upload.h"
#include "commands/errdef.h"
#include "commands/session.h"
#include "upload/conf.h"
#include "upload/test_server.h"

namespace vorn::commands {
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
    EXPECT_EQ(CleanPath(c.in), c.out);
  }
}

using Tree = vorn::testing::ScratchTree;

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
    xl_ = log::xlog::NewDummy();
    std::ostringstream out_stream, err_stream;
    std::istringstream in;
    const vorn::Environ environ_vars = vorn::Environ::Of({{"TMPDIR", tmpdir_}});
    vorn::FakeClock clock;
    cli::RunContext ctx{out_stream, err_stream, in, false, environ_vars, clock};
    vorn::Error err = createTarInTempAndUpload(
        tree_.root(), "a:b:c", "k\"ey", xl_, "", CommandEnv{globals, ctx});
    *out = out_stream.str();
    return err;
  }

  Tree tmp_;
  Tree tree_;
  upload::testing::RawServer server_;
  log::xlog::Logger xl_ = log::xlog::NewDummy();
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
}  // namespace vorn::commands
