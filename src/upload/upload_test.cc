/*
 * Runs the upload through a real curl transport against a local recording server and compares what
 * arrived byte for byte. The UploadTest fixture supplies a temporary file, options that point at
 * the server, and helpers that read the random boundary from a request and build the expected
 * field text from it. Other tests cover the progress counts, the error texts by status and the
 * checksum helper on a bare descriptor. The user agent is state of the whole process, so the test
 * that changes it puts it back.
 */
#include "upload/upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/temp_dir.h"
#include "codec/codec.h"
#include "http/testing/strict_server.h"
#include "log/xlog.h"
#include "rpc/rpc_v1.h"
#include "upload/conf.h"

namespace vorn::upload {
namespace {

TEST(UserAgentTest, StartsWithAnEmptyUserAndRejectsOddUsers) {
  const std::string empty = "BrenvikUpload/6.0.6 (linux; amd64; ) gcc-";
  EXPECT_EQ(rpc::v1::UserAgent().substr(0, empty.size()), empty);
  EXPECT_EQ(rpc::v1::UserAgent(), formatUserAgent(""));

  struct Case {
    const char* user;
    // The last user has a character outside ASCII. Each rejected user comes after an accepted one
    // or another rejected one, so a partial change would show against `before`.
    bool ok;
  } cases[] = {{"tool_1.2-b", true}, {"", true},     {"a b", false},
               {"a;b", false},       {"a)b", false}, {"ü", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    // A refused user must leave the previous agent in place, so the value is kept for comparison.
    const std::string before = rpc::v1::UserAgent();
    vorn::Error err = SetUser(c.user);
    if (c.ok) {
      EXPECT_TRUE(err.ok());
      EXPECT_EQ(rpc::v1::UserAgent(), formatUserAgent(c.user));
      EXPECT_NE(rpc::v1::UserAgent().find(std::string("; amd64; ") + c.user +
                                          ") gcc-"),
                std::string::npos);
    } else {
      EXPECT_EQ(err.Text(), "invalid user format");
      EXPECT_EQ(rpc::v1::UserAgent(), before);
    }
  }
  // Restores the empty user, because SendsTheFieldsInOrderAndTheFileWithAnExactLength expects
  // formatUserAgent("") in its request.
  ASSERT_TRUE(SetUser("").ok());
}

// A file in a fresh folder, removed afterwards.
class UploadTest : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the path is returned. A second call in one test overwrites the first file.
  std::string WriteFile(const std::string& content) {
    std::string path = dir_ + "/data.tar";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Options that post to the test's server.
  PutExtra ToServer() const {
    PutExtra extra;
    extra.Host = server_.Url();
    return extra;
  }
  // Boundary of the request's Content-Type.
  static std::string BoundaryOf(const http::testing::Recorded& r) {
    const std::string prefix = "multipart/form-data; boundary=";
    std::string ct = r.Header("Content-Type");
    EXPECT_EQ(ct.substr(0, prefix.size()), prefix);
    return ct.substr(prefix.size());
  }
  // Builds a field just as WriteField does: the first one in a body has no line break before its
  // delimiter. The name is not escaped here, so pass plain names.
  static std::string Field(const std::string& b, const std::string& name,
                           const std::string& value, bool first = false) {
    return std::string(first ? "" : "\r\n") + "--" + b +
           "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value;
  }

  // Declared before dir_, which is initialised from it.
  vorn::testing::TempDir tmp_{"upload_test"};
  std::string dir_ = tmp_.path();
  http::testing::StrictServer server_;
  rpc::v1::Client client_{
      std::make_shared<http::Client>(http::NewCurlTransport())};
};

TEST_F(UploadTest, SendsTheFieldsInOrderAndTheFileWithAnExactLength) {
  // Several of the transport's read chunks, and bytes of every value.
  std::string content;
  // Makes 3145745 bytes. As 7 is odd, i * 7 runs through all 256 byte values before it repeats.
  for (int i = 0; i < (3 << 20) + 17; ++i) content += static_cast<char>(i * 7);
  const std::string path = WriteFile(content);
  log::xlog::Logger xl = log::xlog::NewDummy();
  PutExtra extra = ToServer();
  // Listed out of order on purpose: the map sends "a" before "x:desc". The empty value checks that
  // such a field is still sent.
  extra.Params = {{"x:desc", ""}, {"a", "1"}};

  server_.Reply("POST", "/", 200, "{}");
  // The quote and backslash in the key show the two treatments: raw in the "key" field, escaped in
  // the file name.
  ASSERT_TRUE(PutFile(client_, &xl, rpc::v1::Ret(), "tok:en:x", "dir/k\"e\\y",
                      path, &extra)
                  .ok());

  // Finished, so that bytes sent past the announced length are in.
  auto requests = server_.Finish();
  ASSERT_EQ(requests.size(), 1u);
  const http::testing::Recorded& r = requests[0];
  EXPECT_EQ(r.RequestLine(), "POST / HTTP/1.1");
  EXPECT_EQ(r.Header("X-Reqid"), xl.ReqId());
  EXPECT_EQ(r.Header("User-Agent"), formatUserAgent(""));
  // The token travels in the form alone, and the announced length rules out chunked encoding.
  EXPECT_EQ(r.Header("Authorization"), "");
  EXPECT_EQ(r.Header("Transfer-Encoding"), "");
  // Recorded at all, the request's body reached its announced length.
  EXPECT_EQ(r.extra, "");
  const std::string b = BoundaryOf(r);
  // 30 random bytes as two hex digits each.
  EXPECT_EQ(b.size(), 60u);
  const std::string want = Field(b, "token", "tok:en:x", true) +
                           Field(b, "key", "dir/k\"e\\y") + Field(b, "a", "1") +
                           Field(b, "x:desc", "") + "\r\n--" + b +
                           "\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"dir/k\\\"e\\\\y\"\r\n\r\n" +
                           content + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(want.size()));
  // Compared as a bool, so that a failure does not print megabytes of body.
  EXPECT_TRUE(r.body == want) << "body differs from the expected layout";
  // With CheckCrc at 0 the caller's field is left alone.
  EXPECT_EQ(extra.Crc32, 0u);
}

// What a progress display is told: growing counts of the body taken, the
// last one the whole body, against the length the request announced.
TEST_F(UploadTest, ReportsTheBodyTakenSoFar) {
  const std::string path = WriteFile(std::string((1 << 20) + 5, 'x'));
  log::xlog::Logger xl = log::xlog::NewDummy();
  PutExtra extra = ToServer();
  std::vector<std::pair<int64_t, int64_t>> reports;
  extra.OnProgress = [&reports](int64_t sent, int64_t total) {
    reports.emplace_back(sent, total);
  };
  server_.Reply("POST", "/", 200, "{}");
  ASSERT_TRUE(
      PutFile(client_, &xl, rpc::v1::Ret(), "t:o:k", "k", path, &extra).ok());

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const int64_t length = std::stoll(requests[0].Header("Content-Length"));
  // Head, file and closing line are never joined in one read, so at least three reports must come.
  ASSERT_GT(reports.size(), 2u) << "one report per piece of the body";
  for (size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].second, length);
    // Strictly greater, since empty reads are not reported.
    EXPECT_GT(reports[i].first, i == 0 ? 0 : reports[i - 1].first);
  }
  EXPECT_EQ(reports.back().first, length);
}

TEST_F(UploadTest, ChecksumEmptyKeyAndMimeType) {
  const std::string path = WriteFile("hello");
  struct Case {
    const char* name;
    uint32_t check;
    uint32_t given;
    const char* key;
    const char* mime;
    std::string tail;  // from the last field on
  } cases[] = {
      {"computed", 1, 0, "k", "",
       Field("B", "crc32", std::to_string(codec::Crc32("hello"))) +
           "\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; "
           "filename=\"k\"\r\n\r\nhello"},
      {"as given", 2, 42, "k", "",
       Field("B", "crc32", "42") +
           "\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; "
           "filename=\"k\"\r\n\r\nhello"},
      {"empty key, mime type", 0, 0, "", "application/x-tar",
       Field("B", "key", "") +
           "\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; "
           "filename=\"filename\"\r\nContent-Type: application/x-tar\r\n\r\n"
           "hello"},
  };
  server_.Reply("POST", "/", 200, "{}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutExtra extra = ToServer();
    extra.CheckCrc = c.check;
    extra.Crc32 = c.given;
    extra.MimeType = c.mime;
    ASSERT_TRUE(
        PutFile(client_, nullptr, rpc::v1::Ret(), "t", c.key, path, &extra)
            .ok());
    // The server keeps the requests of the earlier cases too, so the newest is the one of this
    // run.
    const http::testing::Recorded r = server_.Requests().back();
    const std::string b = BoundaryOf(r);
    std::string body = r.body;
    // Compare with "B" standing for the boundary.
    for (size_t at; (at = body.find(b)) != std::string::npos;) {
      body.replace(at, b.size(), "B");
    }
    // Only the end of the body is compared; the fields before it are covered by the layout test.
    const std::string want = c.tail + "\r\n--B--\r\n";
    ASSERT_GE(body.size(), want.size());
    EXPECT_EQ(body.substr(body.size() - want.size()), want);
    EXPECT_EQ(std::to_string(r.body.size()), r.Header("Content-Length"));
    // Only mode 1 writes to the caller's options. Mode 2 sends the given 42 without looking at the
    // file.
    const uint32_t stored = c.check == 1 ? codec::Crc32("hello") : c.given;
    EXPECT_EQ(extra.Crc32, stored);
  }
}

// 201 counts as a failure although it is a 2xx status. Where the body gives no error text, the
// reason phrase is used.
TEST_F(UploadTest, OnlyTwoHundredAndTwoHundredFourSucceed) {
  const std::string path = WriteFile("x");
  struct Case {
    int status;
    const char* body;
    const char* error;  // "" for success
  } cases[] = {
      {200, "{}", ""},
      {204, "", ""},
      {201, "{}", "Created"},
      {400, R"({"error":"bad token"})", "bad token"},
      {500, "not json", "Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server_.Reply("POST", "/", c.status, c.body);
    PutExtra extra = ToServer();
    vorn::Error err =
        PutFile(client_, nullptr, rpc::v1::Ret(), "t", "k", path, &extra);
    EXPECT_EQ(err.Text(), c.error);
    if (!err.ok()) {
      // The status must be readable from the error as a number, not just from its text.
      ASSERT_NE(err.As<rpc::ErrorInfo>(), nullptr);
      EXPECT_EQ(err.As<rpc::ErrorInfo>()->Code, c.status);
    }
  }
}

TEST_F(UploadTest, TooLargeNamesTheHostTheSizeAndTheHostsWords) {
  const std::string path = WriteFile("0123456789");
  struct Case {
    const char* body;
    std::string tail;  // after the fixed part
  };
  // The first body only repeats the reason phrase in lower case and adds nothing; the second says
  // more and is appended. At 10 bytes the text has no MiB note.
  const Case cases[] = {
      {R"({"error":"request entity too large"})", ""},
      {R"({"error":"archives above 1 MiB are refused"})",
       ": archives above 1 MiB are refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server_.Reply("POST", "/", 413, c.body);
    PutExtra extra = ToServer();
    vorn::Error err =
        PutFile(client_, nullptr, rpc::v1::Ret(), "t", "k", path, &extra);
    EXPECT_EQ(err.Text(), "the upload host " + extra.Host +
                              " refused the archive of 10 bytes as too large "
                              "(413 Request Entity Too Large)" +
                              c.tail);
    ASSERT_NE(err.As<rpc::ErrorInfo>(), nullptr);
    // The reworded error still carries its status.
    EXPECT_EQ(err.As<rpc::ErrorInfo>()->Code, 413);
  }
}

TEST_F(UploadTest, MissingFileFailsWithoutARequest) {
  PutExtra extra = ToServer();
  vorn::Error err = PutFile(client_, nullptr, rpc::v1::Ret(), "t", "k",
                            dir_ + "/missing", &extra);
  // The open fails before the form is built, so the text names the step and the path, and the
  // server sees nothing.
  EXPECT_EQ(err.Text(), "open " + dir_ + "/missing: no such file or directory");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(UploadTest, Crc32OfTheRestAndBackToTheStart) {
  const std::string path = WriteFile("abcdef");
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  vorn::Result<uint32_t> crc = getFileCrc32(fd, path);
  ASSERT_TRUE(crc.ok());
  EXPECT_EQ(crc.value, codec::Crc32("abcdef"));
  // Reading 'a' proves that the offset is back at 0, where the upload would begin.
  char c = 0;
  EXPECT_EQ(::read(fd, &c, 1), 1);
  EXPECT_EQ(c, 'a');
  ::close(fd);
  // The descriptor is closed by now, so the read fails and the call returns an error instead of a
  // checksum.
  EXPECT_FALSE(getFileCrc32(fd, path).ok());
}

}  // namespace
}  // namespace vorn::upload
