/*
 * Checks the engine client at two levels. Tables of inputs drive the host, version and reference
 * parsers and the progress display, the latter fed from in-memory readers. The fixture tests run a
 * real Client over the curl transport against a scripted HTTP server, then compare the recorded
 * requests, in order, with what the calls should have sent. Server handlers run on other threads
 * than the test body, so the two sides share atomics and a mutex-guarded gate that can hold a
 * reply back until teardown. The client and the cancellation test share one cancel flag through
 * the fixture's run control.
 */
#include "docker/docker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/testing/strict_server.h"

namespace vorn::docker {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

TEST(ParseHostTest, AcceptsUnixAndTcpOnly) {
  struct Case {
    const char* host;
    bool ok;
    const char* base_url;
    const char* socket;
  } cases[] = {
      {"unix:///var/run/docker.sock", true, "http://localhost",
       "/var/run/docker.sock"},
      {"tcp://127.0.0.1:2375", true, "http://127.0.0.1:2375", ""},
      {"tcp://docker.local:23750/", true, "http://docker.local:23750", ""},
      {"unix://", false, "", ""},
      {"unix://relative.sock", false, "", ""},
      {"tcp://127.0.0.1", false, "", ""},
      {"tcp://:2375", false, "", ""},
      {"tcp://host:12ab", false, "", ""},
      {"tcp://user@host:1/x", false, "", ""},
      {"http://127.0.0.1:2375", false, "", ""},
      {"/var/run/docker.sock", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Result<Endpoint> ep = ParseHost(c.host);
    ASSERT_EQ(ep.ok(), c.ok) << ep.err.Text();
    // A refused host has no endpoint to compare; the error must quote the input so that the user
    // can see which value was wrong.
    if (!c.ok) {
      EXPECT_THAT(ep.err.Text(), HasSubstr(c.host));
      continue;
    }
    EXPECT_EQ(ep.value.base_url, c.base_url);
    EXPECT_EQ(ep.value.unix_socket, c.socket);
  }
}

TEST(ChooseApiVersionTest, PrefersOneTwentyWhenAccepted) {
  struct Case {
    const char* min;
    const char* want;
  } cases[] =
      {
          {"1.12", "1.20"},    {"1.20", "1.20"},
          {"1.9", "1.20"},  // numeric, not text
          {"1.24", "1.24"},    {"1.100", "1.100"},
          {"2.0", "2.0"},      {"", "1.20"},
          {"garbage", "1.20"},
      };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min);
    EXPECT_EQ(ChooseApiVersion(c.min), c.want);
  }
}

TEST(SplitRepoTagTest, TagIsAfterTheLastColonOfTheLastPart) {
  struct Case {
    const char* ref;
    const char* repo;
    const char* tag;
  } cases[] = {
      {"ubuntu:14.04", "ubuntu", "14.04"},
      {"127.0.0.1:5055/a/b:v3", "127.0.0.1:5055/a/b", "v3"},
      {"127.0.0.1:5055/a/b", "127.0.0.1:5055/a/b", ""},
      {"plain", "plain", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    RepoTag rt = SplitRepoTag(c.ref);
    EXPECT_EQ(rt.repository, c.repo);
    EXPECT_EQ(rt.tag, c.tag);
  }
}

// Hands out its bytes one at a time, so that every message arrives split.
class TrickleReader : public http::Reader {
 public:
  explicit TrickleReader(std::string bytes) : bytes_(std::move(bytes)) {}
  // A count of zero marks the end of the stream. One byte per call, however large the buffer, also
  // splits escape sequences and line ends, so the display must keep its parsing state between
  // reads.
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == bytes_.size() || n == 0) return size_t{0};
    buf[0] = bytes_[pos_++];
    return size_t{1};
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

// Output and error are checked together, because lines shown before an error must stay shown. A
// message cut off by the end of the stream is an error, but a stream with no bytes at all is a
// success.
TEST(DisplayTest, OneLinePerMessageUntilAnError) {
  struct Case {
    const char* name;
    std::string stream;
    std::string out;
    std::string err;  // "" for success
  } cases[] = {
      {"push",
       "{\"status\":\"The push refers to repository [r/x]\"}\r\n"
       "{\"status\":\"Preparing\",\"progressDetail\":{},\"id\":\"e95\"}\r\n"
       "{\"status\":\"Pushing\",\"progressDetail\":{\"current\":1},"
       "\"progress\":\"[\\u003e  ] 1B/2B\",\"id\":\"e95\"}\r\n"
       "{\"status\":\"Pushed\",\"id\":\"e95\"}\r\n"
       "{\"progressDetail\":{},\"aux\":{\"Tag\":\"1\",\"Digest\":\"d\"}}\r\n",
       "The push refers to repository [r/x]\n"
       "e95: Preparing\n"
       "e95: Pushing [>  ] 1B/2B\n"
       "e95: Pushed\n",
       ""},
      {"objects back to back, braces in texts",
       "{\"status\":\"a {\\\"b\\\"}\"}{\"stream\":\"built\\n\"}",
       "a {\"b\"}\nbuilt\n", ""},
      {"error ends the display",
       "{\"status\":\"Preparing\",\"id\":\"1\"}\n"
       "{\"errorDetail\":{\"message\":\"unauthorized: authentication "
       "required\"},\"error\":\"unauthorized: authentication required\"}\n"
       "{\"status\":\"never shown\"}\n",
       "1: Preparing\n", "unauthorized: authentication required"},
      {"controls in id, status and progress",
       R"({"status":"Pushing\u001b[2J","id":"e\r9","progress":"\u0007[>]"})",
       "e\\x0d9: Pushing\\x1b[2J \\x07[>]\n", ""},
      {"error without detail", "{\"error\":\"boom\"}", "", "boom"},
      {"empty stream", "", "", ""},
      {"cut off message", "{\"status\":\"Pre", "", "unexpected EOF"},
      {"error member nested as deep as allowed",
       "{\"error\":" + std::string(9999, '[') + std::string(9999, ']') + "}",
       "", std::string(9999, '[') + std::string(9999, ']')},
  };
  // The deepest accepted case has 9999 arrays inside one object, exactly 10000 levels. Its error
  // member is not a string, so the error's text is that member written out again as JSON.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrickleReader in(c.stream);
    std::ostringstream out;
    Error err = DisplayJSONMessagesStream(in, out);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.Text(), c.err);
  }
}

// The limits are probed from both sides together with the table above: 10001 nested arrays are one
// level too many, and 3 MiB of unended string passes the 1048576 byte limit long before the input
// runs out.
TEST(DisplayTest, UndecodableMessageIsAnError) {
  struct Case {
    const char* name;
    std::string stream;
    std::string err;
  } cases[] = {
      {"not JSON", "{\"status\": nope}", "cannot decode a progress message"},
      // The message itself is not echoed back.
      {"not an object", "[\"\\u001b[2J\"]",
       "cannot decode a progress message: a JSON array, not an object"},
      // An engine that opens a message and never ends it is refused once the
      // message outgrows any real one, before it fills the memory.
      {"endless message", "{\"status\":\"" + std::string(size_t{3} << 20, 'a'),
       "cannot decode a progress message: longer than 1048576 bytes"},
      // Well within the length limit, but deep enough that writing the
      // error member out again would exhaust the stack.
      {"nested too deep",
       "{\"error\":" + std::string(200000, '[') + std::string(200000, ']') +
           "}",
       "cannot decode a progress message: nested deeper than 10000 levels"},
      {"one level too deep", std::string(10001, '[') + std::string(10001, ']'),
       "cannot decode a progress message: nested deeper than 10000 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::BytesBody in(c.stream);
    std::ostringstream out;
    // Only a part of the text is matched, since the decoder may add details of its own. Nothing
    // may have been written to the output in these cases.
    EXPECT_THAT(DisplayJSONMessagesStream(in, out).Text(), HasSubstr(c.err));
    EXPECT_EQ(out.str(), "");
  }
}

// An engine on loopback tcp that records every request and answers only
// those a test scripts; every test starts with the version check.
class FakeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads min_version_ when the request comes, not when it is registered, so a test
    // can still change it after SetUp as long as it does so before the client's first request.
    server_.Handle("GET", "/version",
                   [this](const httplib::Request&, httplib::Response& res) {
                     if (hold_version_) Hold();
                     res.set_content(
                         R"({"ApiVersion":"1.41","MinAPIVersion":")" +
                             min_version_ + "\"}",
                         "application/json");
                   });
  }
  // Lets go of a handler still waiting in Hold before the server member is destroyed. The deadline
  // and cancel tests never call Release themselves, so without this their handlers would stay
  // blocked.
  void TearDown() override { Release(); }

  // Blocks a handler until Release.
  void Hold() {
    std::unique_lock<std::mutex> lock(hold_mu_);
    // The predicate covers spurious wake-ups and also a Release that came first: released_ stays
    // true, so a later Hold returns at once.
    hold_cv_.wait(lock, [this] { return released_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(hold_mu_);
    released_ = true;
    hold_cv_.notify_all();
  }

  // Every client made here shares run_, so setting cancel_ reaches its requests. The check is an
  // EXPECT because the ASSERT macros return without a value and cannot be used in a function that
  // returns one.
  Client NewClient() {
    Result<Client> c =
        Client::New("tcp://127.0.0.1:" + std::to_string(server_.port()),
                    http::NewCurlTransport(), run_);
    EXPECT_TRUE(c.ok()) << c.err.Text();
    return std::move(c.value);
  }

  // "METHOD path?k=v&..." of each request, the parameters decoded.
  std::vector<std::string> Seen() const {
    std::vector<std::string> seen;
    for (const http::testing::Recorded& r : server_.Requests()) {
      std::string target = r.method + " " + r.path;
      std::string q;
      for (const auto& [k, v] : r.params) {
        // The first parameter finds q empty and gets "?", the later ones get "&"; a request
        // without parameters adds nothing to its target.
        q += (q.empty() ? "?" : "&") + k + "=" + v;
      }
      seen.push_back(target + q);
    }
    return seen;
  }
  // The X-Registry-Auth of each request, "<none>" where there was none.
  std::vector<std::string> Auths() const {
    // Walks the same records as Seen, so equal indexes in the two lists mean the same request.
    // Index 0 is the version query, which carries no credentials.
    std::vector<std::string> auths;
    for (const http::testing::Recorded& r : server_.Requests()) {
      auths.push_back(r.Count("X-Registry-Auth") == 0
                          ? "<none>"
                          : r.Header("X-Registry-Auth"));
    }
    return auths;
  }

  std::string min_version_ = "1.12";
  // Atomic because the test thread sets it while the handler reads it on a server thread.
  std::atomic<bool> hold_version_{false};
  http::RunControlPtr run_ = std::make_shared<http::RunControl>();
  // Bound to the flag inside run_, so it must be declared after run_: members are initialized in
  // declaration order.
  const http::CancelFlag& cancel_ = run_->cancel();
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  // Guarded by hold_mu_. It is never reset, which is enough because gtest builds a new fixture
  // object for each test.
  bool released_ = false;
  // Last: its handlers use the members above until it stops.
  http::testing::StrictServer server_;
};

TEST_F(FakeEngineTest, ListAsksForTheVersionOnceAndFiltersByName) {
  server_.Handle(
      "GET", "/v1.20/images/json",
      [](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            R"([{"Id":"sha256:aa","RepoTags":["x:1","y:2"]},{"Id":"sha256:bb","RepoTags":null}])",
            "application/json");
      });
  Client c = NewClient();
  auto first = c.ListImages("x:1", std::chrono::seconds(5));
  ASSERT_TRUE(first.ok()) << first.err.Text();
  ASSERT_EQ(first.value.size(), 2u);
  EXPECT_EQ(first.value[0].Id, "sha256:aa");
  EXPECT_EQ(first.value[0].RepoTags, (std::vector<std::string>{"x:1", "y:2"}));
  EXPECT_EQ(first.value[1].Id, "sha256:bb");
  // A null RepoTags in the reply must become an empty list, not a decoding error.
  EXPECT_TRUE(first.value[1].RepoTags.empty());
  ASSERT_TRUE(c.ListImages("x:1", std::chrono::seconds(5)).ok());
  // Two listings make three requests, not four: the version found by the first call is kept in the
  // client and reused.
  EXPECT_EQ(Seen(), (std::vector<std::string>{
                        "GET /version", "GET /v1.20/images/json?filter=x:1",
                        "GET /v1.20/images/json?filter=x:1"}));
}

TEST_F(FakeEngineTest, NewerMinimumVersionIsUsedWithTheReferenceFilter) {
  min_version_ = "1.24";
  server_.Handle("GET", "/v1.24/images/json",
                 [](const httplib::Request&, httplib::Response& res) {
                   res.set_content("[]", "application/json");
                 });
  Client c = NewClient();
  auto r = c.ListImages("x:1", std::chrono::seconds(5));
  ASSERT_TRUE(r.ok()) << r.err.Text();
  EXPECT_TRUE(r.value.empty());
  EXPECT_EQ(c.api_version(), "1.24");
  // At this version the reference is sent twice, as filter and inside the JSON of filters; at 1.20
  // the same call sends filter alone, as the test above shows.
  EXPECT_EQ(
      Seen().back(),
      R"(GET /v1.24/images/json?filter=x:1&filters={"reference":["x:1"]})");
}

// The version query is the request that hangs, and no list handler is registered, so the 300 ms
// must cover that first query and not just the listing.
TEST_F(FakeEngineTest, SilentEngineRunsIntoTheDeadline) {
  hold_version_ = true;
  Client c = NewClient();
  auto r = c.ListImages("x:1", std::chrono::milliseconds(300));
  EXPECT_THAT(r.err.Text(), EndsWith(kDeadlineExceeded));
}

TEST_F(FakeEngineTest, EngineRefusalsCarryTheEngineMessage) {
  server_.Handle("POST", "/v1.20/images/nosuch/tag",
                 [](const httplib::Request&, httplib::Response& res) {
                   res.status = 404;
                   res.set_content("No such image: nosuch:latest\n",
                                   "text/plain");
                 });
  server_.Handle("DELETE", "/v1.20/images/reg:5000/a/b:v1",
                 [](const httplib::Request&, httplib::Response& res) {
                   res.status = 409;
                   res.set_content(R"({"message":"image is in use"})",
                                   "application/json");
                 });
  Client c = NewClient();
  // A body that is not JSON is used as the message itself, with its trailing newline removed.
  EXPECT_EQ(c.TagImage("nosuch", "reg:5000/a/b", "v1").Text(),
            "Error response from daemon: No such image: nosuch:latest");
  EXPECT_EQ(c.RemoveImage("reg:5000/a/b:v1", false, false).Text(),
            "Error response from daemon: image is in use");
  std::vector<std::string> seen = Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], "POST /v1.20/images/nosuch/tag?repo=reg:5000/a/b&tag=v1");
  // The API's flag is the inverse of the parameter: prune_children false is sent as noprune=1.
  EXPECT_EQ(seen[2], "DELETE /v1.20/images/reg:5000/a/b:v1?force=0&noprune=1");
}

TEST_F(FakeEngineTest, UnauthorizedPushIsTriedOnceMoreWithTheHookCredentials) {
  std::atomic<int> pushes{0};
  server_.Handle("POST", "/v1.20/images/reg:5000/a/b/push",
                 [&pushes](const httplib::Request&, httplib::Response& res) {
                   // The counter spans both pushes of the test. The first call uses up the values
                   // 0 and 1, its first try and its retry, both refused; the second call sees 2
                   // and is accepted at its first try.
                   if (pushes++ < 2) {
                     res.status = 401;
                     res.set_content(R"({"message":"login first"})",
                                     "application/json");
                     return;
                   }
                   res.set_content("{\"status\":\"ok\"}\n", "application/json");
                 });
  Client c = NewClient();
  int asked = 0;
  auto hook = [&asked]() -> Result<std::string> {
    ++asked;
    return std::string("bmV3");
  };
  // The retry is answered 401 again: no third try.
  auto r = c.PushImage("reg:5000/a/b", "v1", "c2VjcmV0", hook);
  EXPECT_EQ(r.err.Text(), "Error response from daemon: login first");
  EXPECT_EQ(asked, 1);
  // Three requests so far: the version query without the header, the push with the caller's value,
  // and the retry with the hook's value.
  EXPECT_EQ(Auths(), (std::vector<std::string>{"<none>", "c2VjcmV0", "bmV3"}));
  EXPECT_EQ(Seen()[1], "POST /v1.20/images/reg:5000/a/b/push?tag=v1");

  auto ok = c.PushImage("reg:5000/a/b", "v1", "c2VjcmV0", hook);
  ASSERT_TRUE(ok.ok()) << ok.err.Text();
  std::ostringstream out;
  EXPECT_TRUE(DisplayJSONMessagesStream(*ok.value, out).ok());
  EXPECT_EQ(out.str(), "ok\n");
  EXPECT_TRUE(ok.value->Close().ok());
}

TEST_F(FakeEngineTest, CancelAbortsAStreamingPush) {
  server_.Handle(
      "POST", "/v1.20/images/reg:5000/a/b/push",
      [this](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/json",
            [this, sent = false](size_t, httplib::DataSink& sink) mutable {
              // The provider is called repeatedly, and sent lives in the mutable closure between
              // calls: the first call writes one message, the next blocks in Hold. The stream
              // therefore cannot end by itself while the display is reading.
              if (!sent) {
                sent = true;
                std::string m = "{\"status\":\"Preparing\",\"id\":\"l1\"}\r\n";
                return sink.write(m.data(), m.size());
              }
              Hold();
              sink.done();
              return true;
            });
      });
  Client c = NewClient();
  auto r = c.PushImage("reg:5000/a/b", "v1", "x", nullptr);
  ASSERT_TRUE(r.ok()) << r.err.Text();
  // The first message is shown while the engine still holds the rest back.
  class CancelAfterFirstLine : public std::stringbuf {
   public:
    explicit CancelAfterFirstLine(http::CancelFlag f) : f_(std::move(f)) {}
    // Runs when the stream is flushed, so the test depends on the display flushing after a line.
    // Setting the flag here cancels at a known point, after the first message and before the next
    // read. The buffer is left untouched, so buf.str() still holds the line afterwards.
    int sync() override {
      f_->store(true);
      return 0;
    }

   private:
    http::CancelFlag f_;
  } buf(cancel_);
  std::ostream out(&buf);
  Error err = DisplayJSONMessagesStream(*r.value, out);
  EXPECT_EQ(buf.str(), "l1: Preparing\n");
  // The read blocked on the held reply must fail through the flag; ending as if the stream were
  // complete would make a cancelled push look finished.
  EXPECT_THAT(err.Text(), EndsWith("request cancelled"));
  (void)r.value->Close();
  // Later requests of the same client fail at once.
  EXPECT_THAT(c.RemoveImage("reg:5000/a/b:v1", false, false).Text(),
              EndsWith("request cancelled"));
}

}  // namespace
}  // namespace vorn::docker
