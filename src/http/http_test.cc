/*
 * Exercises the libcurl transport, the redirecting client and the small body and header helpers,
 * mostly against servers running inside the test process. The fixture gives each test a fresh
 * transport and a server; handlers usually echo what they received, so one string comparison
 * checks a whole request. For redirects a recording round tripper sits between client and
 * transport, which shows each hop as the client built it, not just where the chain ended. Handlers
 * that must block wait on latches owned by the fixture, and teardown opens these and drops the
 * transport before the servers go. The tests without the fixture talk to raw sockets or to no peer
 * at all.
 */
#include "http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/testing/temp_dir.h"
#include "http/testing/strict_server.h"

namespace vorn::http {
namespace {

// The peers of these tests are all on this machine; a proxy named in the
// environment must not stand between.
const bool kNoProxy = [] {
  // Runs during static initialisation, ahead of the test bodies and of the threads they start,
  // since changing the environment while another thread reads it is a data race. Capitalised
  // HTTP_PROXY is absent from the list; libcurl itself ignores that spelling.
  for (const char* name :
       {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
    unsetenv(name);
  }
  // The value carries no meaning; a namespace-scope constant needs an initialiser, and that is
  // what makes the loop run.
  return true;
}();

// A one-way latch between the test thread and a server handler. Waits give
// up after a long while so that a faulty transport fails a test instead of
// hanging it; no test asserts on time.
class Gate {
 public:
  // The flag changes under the mutex, so a waiter cannot test it, miss the notification and then
  // sleep. Opening twice does no harm, which lets TearDown open gates a test has already opened.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns at once when the gate is already open. The predicate absorbs spurious wake-ups, so
  // false means that the full 20 seconds passed with the gate still shut.
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_. Nothing sets it back to false, so one gate can mark only one event per test.
  bool open_ = false;
};

using testing::StrictServer;

// Generates `size` bytes of a fixed pattern without holding them, so a large
// upload is really streamed.
class PatternBody : public Body {
 public:
  // `closes`, when given, counts the calls of Close; it outlives the body.
  explicit PatternBody(size_t size, int* closes = nullptr)
      : size_(size), closes_(closes) {}
  // Once pos_ reaches size_, k is 0, which is the Reader's sign for the end. Bytes depend on the
  // absolute position, so the stream is the same however the transport slices its reads.
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, size_ - pos_);
    for (size_t i = 0; i < k; ++i) buf[i] = Byte(pos_ + i);
    pos_ += k;
    return k;
  }
  // There is no destructor that closes, so the counter sees explicit calls alone: a transport that
  // merely destroyed the body would leave it at 0.
  Error Close() override {
    if (closes_ != nullptr) ++*closes_;
    return Error();
  }
  // Within a run of 977 bytes the pattern repeats every 251; the i / 977 term then shifts it by
  // one, so a block that is lost, doubled or moved is likely to show. For example Byte(1) is 31,
  // and Byte(977) is (30287 + 1) % 251 = 168 where the unshifted pattern would give 167.
  static char Byte(size_t i) {
    return static_cast<char>((i * 31 + i / 977) % 251);
  }
  // The same bytes held in memory, used as the expected value and as the content of a BytesBody or
  // a large reply.
  static std::string Make(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = Byte(i);
    return s;
  }

 private:
  size_t size_;
  int* closes_;
  size_t pos_ = 0;
};

// Records every request a client hands down, then sends it on.
class Recorder : public RoundTripper {
 public:
  // Copies of the fields the redirect tests check; an absent header is recorded as "".
  struct Hop {
    std::string method, url, authorization, cookie;
    bool foreign = false;
  };
  explicit Recorder(RoundTripperPtr inner) : inner_(std::move(inner)) {}
  Result<Response> RoundTrip(Request req) override {
    // The copy has to come before the forwarding call, because req is moved away there. A hop is
    // therefore recorded even when sending it fails.
    hops.push_back({req.method, req.url, req.header.Get("Authorization"),
                    req.header.Get("Cookie"), req.foreign_redirect});
    return inner_->RoundTrip(std::move(req));
  }
  // Grows over all calls of the test, so a test that counts the hops of a later Do clears it
  // first.
  std::vector<Hop> hops;

 private:
  RoundTripperPtr inner_;
};

// Method, body and length stay at the Request defaults: a GET without body. Tests that need
// another method overwrite the field afterwards.
Request Get(std::string url) {
  Request req;
  req.url = std::move(url);
  return req;
}

// Members are destroyed in reverse order: the server first, then the transport pointer, then the
// gates. A new fixture object per test also means that connections kept by one transport cannot
// leak into the next test.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { transport_ = NewCurlTransport(); }

  // Serves `method` /echo: the request's method, credentials and body.
  void ServeEcho(const std::string& method) {
    // The two echo formats differ: GET reports "GET auth|cookie|x-other|body", other methods only
    // "POST auth|body". A bare GET thus reads "GET |||", and a POST of "data" without credentials
    // reads "POST |data".
    if (method == "GET") {
      server_.Handle("GET", "/echo",
                     [](const httplib::Request& req, httplib::Response& res) {
                       res.set_content(
                           req.method + " " +
                               req.get_header_value("Authorization") + "|" +
                               req.get_header_value("Cookie") + "|" +
                               req.get_header_value("X-Other") + "|" + req.body,
                           "text/plain");
                     });
    } else {
      server_.Handle(method, "/echo",
                     [](const httplib::Request& req, httplib::Response& res) {
                       res.set_content(
                           req.method + " " +
                               req.get_header_value("Authorization") + "|" +
                               req.body,
                           "text/plain");
                     });
    }
  }

  // Sends through the bare transport, so no redirect is followed here. A failure is recorded
  // without ending the test, because only functions returning void can use ASSERT.
  Response Send(Request req) {
    auto r = transport_->RoundTrip(std::move(req));
    EXPECT_TRUE(r.ok()) << r.err.Text();
    if (!r.ok()) r.value.body = std::make_unique<BytesBody>("");
    return std::move(r.value);
  }
  // Reads the reply to its end and closes it, so it can be called once per response. Reading to
  // the end also leaves the connection fit for reuse. Inside the fixtures this name hides the
  // class Body.
  std::string Body(Response& resp) {
    auto all = ReadAll(*resp.body);
    // A non-fatal check, so the body is still closed after a read error.
    EXPECT_TRUE(all.ok()) << all.err.Text();
    EXPECT_TRUE(resp.body->Close().ok());
    return all.value;
  }

  void TearDown() override {
    // A test that stopped at a failed ASSERT may have left a handler waiting; opening both gates
    // frees it now instead of after its 20 seconds.
    entered_.Open();
    release_.Open();
    // Closes the idle connections, which the server would otherwise keep
    // waiting on until its keep-alive time runs out.
    transport_.reset();
  }

  // Latches that handlers wait on; declared before the server, so that the
  // server's threads have ended before they go.
  Gate entered_, release_;
  RoundTripperPtr transport_;
  // Connections are kept, as the transport keeps them.
  StrictServer server_{StrictServer::Options{100}};
};

// Runs uploads of known, unknown and zero length through one handler whose reply sums up what
// arrived: framing, content type, Expect header and whether the bytes match.
TEST_F(HttpTest, RequestBodiesArriveIntact) {
  server_.Handle(
      "PUT", "/upload",
      [](const httplib::Request& req, httplib::Response& res) {
        // Content-Length wins when present; otherwise the framing is the Transfer-Encoding value,
        // which is "chunked" for an upload of undeclared length.
        std::string framing =
            req.has_header("Content-Length")
                ? "length " + req.get_header_value("Content-Length")
                : req.get_header_value("Transfer-Encoding");
        // The third field must come back empty: libcurl by itself adds "Expect: 100-continue" to
        // large uploads, and the transport has to suppress that. The body is compared with a
        // pattern generated for the size received.
        res.set_content(
            framing + "|" + req.get_header_value("Content-Type") + "|" +
                req.get_header_value("Expect") + "|" +
                (req.body == PatternBody::Make(req.body.size()) ? "intact"
                                                                : "bad"),
            "text/plain");
      });
  // 5 << 20 is 5,242,880 bytes, enough for the upload to need many reads of the body.
  constexpr size_t kBig = 5 << 20;
  // `declared` goes into content_length, with -1 asking for chunked framing, and `bytes` picks a
  // BytesBody over the generated stream.
  struct Case {
    const char* name;
    size_t size;
    int64_t declared;
    bool bytes;
    std::string want;
  } cases[] = {
      {"known length", kBig, int64_t{kBig}, false,
       "length " + std::to_string(kBig) + "|application/x-tar||intact"},
      {"unknown length", kBig, -1, false, "chunked|application/x-tar||intact"},
      {"bytes", 1000, 1000, true, "length 1000|application/x-tar||intact"},
      {"empty", 0, 0, false, "length 0|application/x-tar||intact"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = "PUT";
    req.url = server_.Url("/upload");
    req.header.Set("content-type", "application/x-tar");
    int closes = 0;
    if (c.bytes) {
      req.body = std::make_unique<BytesBody>(PatternBody::Make(c.size));
    } else {
      req.body = std::make_unique<PatternBody>(c.size, &closes);
    }
    req.content_length = c.declared;
    Response resp = Send(std::move(req));
    EXPECT_EQ(resp.status_code, 200);
    EXPECT_EQ(Body(resp), c.want);
    if (!c.bytes) {
      // Exactly one close per upload: 0 would mean the transport only destroyed the body, 2 that
      // two of its exit paths both closed it. BytesBody has no counter, so that case is left out.
      EXPECT_EQ(closes, 1);
    }
  }
}

// A POST with a null body and length 0 must still arrive as a POST, with its Authorization value
// passed on verbatim and nothing after the bar.
TEST_F(HttpTest, PostWithoutBodyIsAnEmptyFormlessPost) {
  Request req;
  req.method = "POST";
  req.url = server_.Url("/echo");
  ServeEcho("POST");
  req.header.Set("Authorization", "Mivo k:s");
  // This request goes over a transport of its own, which TearDown does not reset; the header asks
  // for the connection to end with the reply.
  req.header.Set("Connection", "close");
  // Client and transport are temporaries, gone at the end of this statement. Reading the body
  // afterwards also checks that a reply stays usable once its caller holds no transport.
  auto r = Client(NewCurlTransport()).Do(std::move(req));
  ASSERT_TRUE(r.ok()) << r.err.Text();
  EXPECT_EQ(Body(r.value), "POST Mivo k:s|");
}

// Checks how status, repeated fields and the announced length come through for a plain reply, a
// HEAD and a status that allows no body.
TEST_F(HttpTest, ReplyHead) {
  auto multi = [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    // Three fields in two spellings have to end up under one canonical name, in the order sent.
    res.set_header("X-Log", "one");
    res.set_header("x-log", "two");
    res.set_header("X-Log", "three");
    res.set_content("hello", "text/plain");
  };
  server_.Handle("GET", "/multi", multi);
  server_.Handle("HEAD", "/multi", multi);
  server_.Handle("GET", "/none",
                 [](const httplib::Request&, httplib::Response& res) {
                   res.status = 204;
                 });

  Response resp = Send(Get(server_.Url("/multi")));
  EXPECT_EQ(resp.Status(), "201 Created");
  EXPECT_EQ(resp.header.Values("x-log"),
            (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(resp.header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(resp.content_length, 5);
  EXPECT_EQ(Body(resp), "hello");

  // A HEAD keeps the length its header announces, 5, although the body reads as empty at once; the
  // two must not be confused.
  Request head = Get(server_.Url("/multi"));
  head.method = "HEAD";
  resp = Send(std::move(head));
  EXPECT_EQ(resp.status_code, 201);
  EXPECT_EQ(resp.content_length, 5);
  EXPECT_EQ(Body(resp), "");

  resp = Send(Get(server_.Url("/none")));
  EXPECT_EQ(resp.Status(), "204 No Content");
  // 0 and not -1: a 204 cannot have a body, so its length is known even though nothing announced
  // it.
  EXPECT_EQ(resp.content_length, 0);
  EXPECT_EQ(Body(resp), "");
}

// The server holds back the second half until the test has read the first. A transport that waited
// for the whole reply would stall until the gate gives up and then deliver the wrong text.
TEST_F(HttpTest, ReplyStreamsBeforeTheServerFinishes) {
  // An alias of the fixture's gate, so TearDown opens it should an assertion end the test early.
  Gate& first_read = release_;
  server_.Handle(
      "GET", "/stream", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "text/plain", [&](size_t offset, httplib::DataSink& sink) {
              if (offset == 0) {
                sink.write("first", 5);
              } else {
                // Both outcomes send 6 bytes: "second" in full, or "server" cut from the longer
                // text, which still fails the comparison below.
                sink.write(first_read.Wait() ? "second" : "server gave up", 6);
                sink.done();
              }
              return true;
            });
      });
  Response resp = Send(Get(server_.Url("/stream")));
  EXPECT_EQ(resp.status_code, 200);
  EXPECT_EQ(resp.content_length, -1);
  std::string got;
  char buf[64];
  // Read may return fewer bytes than were sent, so the loop collects until all 5 are there; the
  // check for 0 keeps an early end from looping forever.
  while (got.size() < 5) {
    auto n = resp.body->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.err.Text();
    ASSERT_NE(n.value, 0u);
    got.append(buf, n.value);
  }
  EXPECT_EQ(got, "first");
  first_read.Open();
  EXPECT_EQ(Body(resp), "second");
}

// The 6 MiB reply is well above the roughly 1 MiB the transport holds ahead, so it has to pause
// and resume the transfer as the 1000-byte reads drain its buffer.
TEST_F(HttpTest, LargeReplyReadInSmallPieces) {
  constexpr size_t kSize = 6 << 20;
  const std::string want = PatternBody::Make(kSize);
  server_.Handle("GET", "/big",
                 [&](const httplib::Request&, httplib::Response& res) {
                   res.set_content(want, "application/octet-stream");
                 });
  Response resp = Send(Get(server_.Url("/big")));
  EXPECT_EQ(resp.content_length, int64_t{kSize});
  std::string got;
  char buf[1000];
  for (;;) {
    auto n = resp.body->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.err.Text();
    if (n.value == 0) break;
    got.append(buf, n.value);
  }
  // Compared as a boolean so that a mismatch prints a byte count instead of two 6 MiB strings.
  EXPECT_TRUE(got == want) << "got " << got.size() << " bytes";
}

// The server answers with the client's port as it sees it; the same port twice means the same
// connection. The first reply must be read to its end and closed before the second request, or its
// connection would still be busy.
TEST_F(HttpTest, ConnectionIsReused) {
  server_.Handle(
      "GET", "/port", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::to_string(req.remote_port), "text/plain");
      });
  Response first = Send(Get(server_.Url("/port")));
  std::string port = Body(first);
  Response second = Send(Get(server_.Url("/port")));
  EXPECT_EQ(Body(second), port);

  // A reply closed half-read costs its connection, not the transport.
  server_.Handle("GET", "/long",
                 [](const httplib::Request&, httplib::Response& res) {
                   // 3 MiB exceeds what the transport reads ahead, so the transfer is still
                   // unfinished when the body is closed after at most 10 bytes.
                   res.set_content(std::string(3 << 20, 'x'), "text/plain");
                 });
  Response abandoned = Send(Get(server_.Url("/long")));
  char buf[10];
  ASSERT_TRUE(abandoned.body->Read(buf, sizeof buf).ok());
  EXPECT_TRUE(abandoned.body->Close().ok());
  Response after = Send(Get(server_.Url("/port")));
  EXPECT_EQ(after.status_code, 200);
  EXPECT_FALSE(Body(after).empty());
}

// Puts the recorder between client and transport and adds a second server as the foreign host, so
// a test can check both what a hop carried and what arrived.
class RedirectTest : public HttpTest {
 protected:
  // The base must run first: the recorder wraps the transport_ it creates.
  void SetUp() override {
    HttpTest::SetUp();
    recorder_ = std::make_shared<Recorder>(transport_);
    client_ = Client(recorder_);
  }

  // Serves `method` `path` with its redirect, of those below; each test
  // scripts the hops it expects.
  void Serve(const std::string& method, const std::string& path) {
    // The returned handler captures its target by value, as it runs long after this function and
    // its map are gone.
    auto to = [](std::string target, int code) {
      return [target, code](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(target, code);
      };
    };
    // Keys are "METHOD path", so one path can behave differently for POST and GET. The "echo" of
    // /same is a relative Location, while the cross targets name the second server. /other-host
    // and /other-scheme keep this server's port and change only the host name or the scheme.
    const std::map<std::string, StrictServer::Handler> redirects = {
        {"GET /same", to("echo", 302)},
        {"GET /cross", to(other_.Url("/echo"), 301)},
        {"POST /see-other", to("/echo", 303)},
        {"POST /temporary", to("/echo", 307)},
        {"POST /temporary-cross", to(other_.Url("/echo"), 307)},
        {"POST /permanent-cross", to(other_.Url("/echo"), 308)},
        {"POST /other-host",
         to("http://localhost:" + std::to_string(server_.port()) + "/echo",
            307)},
        {"POST /other-scheme",
         to("https://127.0.0.1:" + std::to_string(server_.port()) + "/echo",
            307)},
        {"POST /see-other-cross", to(other_.Url("/echo"), 303)},
        // A 303 turns the request into a GET without a body; a 307 after it
        // keeps that GET as it is.
        {"POST /see-other-then-temporary", to("/temporary", 303)},
        {"GET /temporary", to("/echo", 307)},
    };
    auto it = redirects.find(method + " " + path);
    // A route missing from the table fails the test but returns only from this helper, not from
    // the calling test.
    ASSERT_NE(it, redirects.end()) << method << " " << path;
    server_.Handle(method, path, it->second);
  }
  // Serves /hops/0 to /hops/`last`: each redirects to the one below, and
  // /hops/0 is the end.
  void ServeHops(int last) {
    // Starting at /hops/n takes n redirects and n + 1 requests: /hops/2 leads to /hops/1, then to
    // /hops/0, which answers "arrived".
    for (int n = 0; n <= last; ++n) {
      server_.Handle("GET", "/hops/" + std::to_string(n),
                     [n](const httplib::Request&, httplib::Response& res) {
                       if (n == 0) {
                         return res.set_content("arrived", "text/plain");
                       }
                       res.set_redirect("/hops/" + std::to_string(n - 1));
                     });
    }
  }
  // Serves `method` /echo on the other host: what arrived there.
  void ServeOtherEcho(const std::string& method) {
    // The "other " prefix shows which server answered. Method and body are not echoed.
    other_.Handle(method, "/echo",
                  [](const httplib::Request& req, httplib::Response& res) {
                    res.set_content("other " +
                                        req.get_header_value("Authorization") +
                                        "|" + req.get_header_value("Cookie") +
                                        "|" + req.get_header_value("X-Other"),
                                    "text/plain");
                  });
  }

  // Client and recorder share ownership of the transport. They have to let go first, or the base's
  // reset would not destroy it and its idle connections would stay open while the server shuts
  // down.
  void TearDown() override {
    client_ = Client();
    recorder_.reset();
    HttpTest::TearDown();
  }

  // X-Other is the control: it must survive a hop to another host, which shows that only the
  // credential headers are dropped.
  Request WithCredentials(std::string url) {
    Request req = Get(std::move(url));
    req.header.Set("Authorization", "Bearer secret");
    req.header.Set("Cookie", "session=1");
    req.header.Set("X-Other", "kept");
    return req;
  }
  // Goes through the redirecting client, unlike Send. On an error it records the failure and
  // returns "", so the caller's comparison fails as well.
  std::string DoBody(Request req) {
    auto r = client_.Do(std::move(req));
    EXPECT_TRUE(r.ok()) << r.err.Text();
    if (!r.ok()) return "";
    return Body(r.value);
  }

  StrictServer other_{StrictServer::Options{100}};
  std::shared_ptr<Recorder> recorder_;
  Client client_;
};

// Follows a redirect on one host and one to another host with the same three headers, and checks
// both the hop handed down and the request that arrived.
TEST_F(RedirectTest, CredentialsStayOnTheirHost) {
  Serve("GET", "/same");
  Serve("GET", "/cross");
  ServeEcho("GET");
  ServeOtherEcho("GET");
  EXPECT_EQ(DoBody(WithCredentials(server_.Url("/same"))),
            "GET Bearer secret|session=1|kept|");
  ASSERT_EQ(recorder_->hops.size(), 2u);
  // The relative Location "echo", resolved against /same, has to give the absolute URL of /echo.
  EXPECT_EQ(recorder_->hops[1].url, server_.Url("/echo"));
  EXPECT_FALSE(recorder_->hops[1].foreign);

  // Without this the indexes below would still address the hops of the first chain.
  recorder_->hops.clear();
  // Authorization and Cookie are empty, giving "other ||", while X-Other still arrives as "kept".
  EXPECT_EQ(DoBody(WithCredentials(server_.Url("/cross"))), "other ||kept");
  ASSERT_EQ(recorder_->hops.size(), 2u);
  EXPECT_FALSE(recorder_->hops[0].foreign);
  EXPECT_TRUE(recorder_->hops[1].foreign);
  EXPECT_EQ(recorder_->hops[1].authorization, "");
  EXPECT_EQ(recorder_->hops[1].cookie, "");
}

// A 303 turns the POST into a GET without body, and a 307 repeats it with its body when that can
// be read again.
TEST_F(RedirectTest, MethodAndBodyPerStatus) {
  Serve("POST", "/see-other");
  Serve("POST", "/temporary");
  Serve("POST", "/see-other-then-temporary");
  Serve("GET", "/temporary");
  ServeEcho("GET");
  ServeEcho("POST");
  // The length is passed beside the body because Body has no size; it has to match what the body
  // yields.
  auto post = [&](const std::string& path, BodyPtr body, int64_t length) {
    Request req;
    req.method = "POST";
    req.url = server_.Url(path);
    req.header.Set("Content-Type", "text/plain");
    req.body = std::move(body);
    req.content_length = length;
    return req;
  };
  EXPECT_EQ(DoBody(post("/see-other", std::make_unique<BytesBody>("data"), 4)),
            "GET |||");
  EXPECT_EQ(DoBody(post("/temporary", std::make_unique<BytesBody>("data"), 4)),
            "POST |data");
  // The rewrite must last: after the 303 the 307 repeats the GET, not the original POST, so
  // neither method nor "data" may reappear.
  EXPECT_EQ(DoBody(post("/see-other-then-temporary",
                        std::make_unique<BytesBody>("data"), 4)),
            "GET |||");

  // A streamed body cannot be sent twice: the redirect itself is the reply.
  auto r =
      client_.Do(post("/temporary", std::make_unique<PatternBody>(10), 10));
  ASSERT_TRUE(r.ok()) << r.err.Text();
  // Not an error: the client hands back the 307 itself, Location included, and the caller decides
  // what to do.
  EXPECT_EQ(r.value.status_code, 307);
  EXPECT_EQ(r.value.header.Get("Location"), "/echo");
  (void)Body(r.value);
}

// A body that holds a credential goes to the origin it was meant for and
// nowhere else, whatever a redirect asks for.
TEST_F(RedirectTest, CredentialBodyStaysWithItsOrigin) {
  // `hops` separates a refusal from a failed attempt: with 1 only the original request went out,
  // with 2 the redirect was followed.
  struct Case {
    const char* path;
    bool carries_credential;
    size_t hops;          // requests that reached a transport
    const char* refused;  // the next URL named in the error; "" when followed
  };
  // The refused rows differ from the first URL in server, host name or scheme. The last row
  // repeats /temporary-cross without the mark, which shows that the mark causes the refusal and
  // not the target.
  const Case cases[] = {
      {"/temporary", true, 2, ""},
      {"/temporary-cross", true, 1, "/echo"},
      {"/permanent-cross", true, 1, "/echo"},
      {"/other-host", true, 1, "/echo"},
      {"/other-scheme", true, 1, "/echo"},
      // Only 307 and 308 send the body again.
      {"/see-other-cross", true, 2, ""},
      {"/temporary-cross", false, 2, ""},
  };
  // /temporary-cross occurs in two cases; the set registers each route once.
  std::set<std::string> paths;
  for (const Case& c : cases) paths.insert(c.path);
  for (const std::string& path : paths) Serve("POST", path);
  // Where the followed ones land: the body goes on with a 307, a 303 turns
  // it into a GET.
  ServeEcho("POST");
  ServeOtherEcho("GET");
  ServeOtherEcho("POST");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.carries_credential ? " marked" : ""));
    recorder_->hops.clear();
    Request req;
    req.method = "POST";
    req.url = server_.Url(c.path);
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.body = std::make_unique<BytesBody>("password=secret");
    // "password=secret" is 8 + 1 + 6 = 15 bytes.
    req.content_length = 15;
    req.body_carries_credential = c.carries_credential;
    auto r = client_.Do(std::move(req));
    // Checked before the outcome is examined, so a refusal also has to show that no second request
    // was handed down.
    EXPECT_EQ(recorder_->hops.size(), c.hops);
    if (*c.refused == '\0') {
      EXPECT_TRUE(r.ok()) << r.err.Text();
      if (r.ok()) (void)Body(r.value);
      continue;
    }
    ASSERT_FALSE(r.ok());
    // rfind with position 0 matches only at the start, so this tests a prefix: the error must name
    // the request first sent.
    EXPECT_EQ(
        r.err.Text().rfind("POST \"" + server_.Url(c.path) +
                               "\": refused to re-send a credential to \"",
                           0),
        0u)
        << r.err.Text();
    // The closing quote ties the match to the end of a quoted URL. The first URL never ends in
    // /echo, so only the redirect target can satisfy it.
    EXPECT_NE(r.err.Text().find(std::string(c.refused) + "\""),
              std::string::npos)
        << r.err.Text();
  }
}

// The limit of 10 counts requests, the first included. /hops/9 needs exactly 10 and arrives;
// /hops/10 would need 11 and fails.
TEST_F(RedirectTest, Limit) {
  ServeHops(10);
  EXPECT_EQ(DoBody(Get(server_.Url("/hops/9"))), "arrived");
  EXPECT_EQ(recorder_->hops.size(), 10u);

  auto r = client_.Do(Get(server_.Url("/hops/10")));
  ASSERT_FALSE(r.ok());
  // The error names the URL that was not requested any more: /hops/10 down to /hops/1 are the 10
  // requests sent, and /hops/0 would be the next.
  EXPECT_EQ(r.err.Text(), "GET \"" + server_.Url("/hops/0") +
                              "\": stopped after 10 redirects");

  // With 0 the client stops following altogether, so the 302 comes back as an ordinary reply
  // instead of the "stopped after" error.
  client_.set_max_redirects(0);
  r = client_.Do(Get(server_.Url("/hops/1")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.status_code, 302);
  (void)Body(r.value);
}

// Cancels one request in the middle of its body and another before any reply, and expects the same
// error text from Read and from RoundTrip. Both handlers wait on the same gate, so it must stay
// shut until the second half is over; otherwise /hang would answer at once.
TEST_F(HttpTest, CancelAbortsAReply) {
  Gate& entered = entered_;
  Gate& release = release_;
  server_.Handle(
      "GET", "/slow", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "text/plain", [&](size_t offset, httplib::DataSink& sink) {
              if (offset == 0) {
                sink.write("x", 1);
              } else {
                (void)release.Wait();
                sink.done();
              }
              return true;
            });
      });
  server_.Handle("GET", "/hang",
                 [&](const httplib::Request&, httplib::Response& res) {
                   entered.Open();
                   (void)release.Wait();
                   res.set_content("late", "text/plain");
                 });

  // Cancelled while the reply streams.
  Request req = Get(server_.Url("/slow"));
  req.cancel = std::make_shared<std::atomic<bool>>(false);
  // The request is moved into the transport, so the test keeps its own reference to the shared
  // flag.
  CancelFlag cancel = req.cancel;
  Response resp = Send(std::move(req));
  char buf[8];
  auto n = resp.body->Read(buf, sizeof buf);
  // Getting the first byte proves that the reply is streaming. The server sends nothing further
  // while the gate is shut, so the next Read can end only through the flag.
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value, 1u);
  cancel->store(true);
  n = resp.body->Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.err.Text(),
            "GET \"" + server_.Url("/slow") + "\": request cancelled");
  // A cancelled body still has to be closed, and closing it reports no second error.
  EXPECT_TRUE(resp.body->Close().ok());

  // Cancelled from another thread before any reply came.
  req = Get(server_.Url("/hang"));
  req.cancel = std::make_shared<std::atomic<bool>>(false);
  cancel = req.cancel;
  // Waits until the handler has been entered, so the flag is set while the request is truly in
  // flight and not before it was sent.
  std::thread watcher([&] {
    if (entered.Wait()) cancel->store(true);
  });
  auto r = transport_->RoundTrip(std::move(req));
  watcher.join();
  // Only after RoundTrip has returned: opened earlier, the "late" reply could overtake the
  // cancellation.
  release.Open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.Text(),
            "GET \"" + server_.Url("/hang") + "\": request cancelled");
}

// The handler holds its reply far longer than the 200 ms limit, so only the time limit can end the
// exchange.
TEST_F(HttpTest, TimeLimitIsATimeoutError) {
  Gate& release = release_;
  server_.Handle("GET", "/hang",
                 [&](const httplib::Request&, httplib::Response& res) {
                   (void)release.Wait();
                   res.set_content("late", "text/plain");
                 });
  Request req = Get(server_.Url("/hang"));
  req.timeout = std::chrono::milliseconds(200);
  auto r = transport_->RoundTrip(std::move(req));
  release.Open();
  ASSERT_FALSE(r.ok());
  // Callers tell a time-out from other failures by its kind, not its text.
  EXPECT_NE(r.err.As<TimeoutError>(), nullptr) << r.err.Text();
}

TEST(Transport, ConnectionRefused) {
  // A bound socket that does not listen: connecting to it is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is 0, so the kernel picks a free one, which getsockname then reports.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  int closes = 0;
  Request req = Get(url);
  req.method = "POST";
  // The peer is never reached, yet the transport must close the request body, which the counter
  // confirms at the end.
  req.body = std::make_unique<PatternBody>(3, &closes);
  req.content_length = 3;
  auto r = NewCurlTransport()->RoundTrip(std::move(req));
  // The socket stays bound until the attempt is over, so no other process can take the port and
  // accept the connection.
  close(fd);
  ASSERT_FALSE(r.ok());
  const std::string text = r.err.Text();
  // Only the start and one later phrase are compared, because the text between them is libcurl's
  // own and can vary.
  EXPECT_EQ(
      text.rfind("POST \"" + url + "\": Failed to connect to 127.0.0.1", 0), 0u)
      << text;
  EXPECT_NE(text.find("Couldn't connect to server"), std::string::npos) << text;
  EXPECT_EQ(closes, 1);
}

// Both requests must be turned down by the transport's own checks, whose texts are compared in
// full. Set accepts the value with the line break, so it is RoundTrip that refuses it, and the
// error names the field without repeating the value.
TEST(Transport, BadRequestsFailBeforeSending) {
  struct Case {
    const char* name;
    std::string url, header_value, want;
  } cases[] = {
      {"scheme", "file:///etc/passwd", "v",
       "GET \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"header injection", "http://127.0.0.1:1/", "a\r\nX-Evil: 1",
       "GET \"http://127.0.0.1:1/\": invalid header field value for \"X-A\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = Get(c.url);
    req.header.Set("X-A", c.header_value);
    auto r = NewCurlTransport()->RoundTrip(std::move(req));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.Text(), c.want);
  }
}

// cpp-httplib 0.11 cannot listen on a Unix socket, so this peer is a bare
// one: it answers one request with a fixed reply and keeps what it read.
TEST(Transport, UnixSocket) {
  vorn::testing::TempDir dir("vornadm-http");
  const std::string path = dir.Path("docker.sock");
  int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most the size of sun_path and always terminates it; a longer path would be cut.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the peer thread does, so the client can connect even if accept has not
  // been reached yet.
  ASSERT_EQ(listen(lfd, 1), 0);
  std::string received;
  std::thread peer([&] {
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    char buf[4096];
    // The head may arrive in several reads, so the loop goes on until the blank line that ends it.
    while (received.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
    // The status line has no phrase, so "Not Found" below must come from the standard table, and
    // the two spellings of X-A must merge in order.
    const std::string reply =
        "HTTP/1.1 404\r\nContent-Length: 5\r\nX-A: 1\r\nx-a: 2\r\n\r\nnope!";
    (void)!write(fd, reply.data(), reply.size());
    close(fd);
  });

  // "docker" is never resolved: the connection goes to the socket path, and the name appears only
  // in the Host header.
  Request req = Get("http://docker/v1.41/images/json");
  req.unix_socket = path;
  auto r = NewCurlTransport()->RoundTrip(std::move(req));
  std::string body;
  // No fatal assertion may come before the join: returning with the thread still joinable would
  // terminate the whole test program.
  if (r.ok()) {
    auto all = ReadAll(*r.value.body);
    body = all.value;
    (void)r.value.body->Close();
  }
  // The join also orders the peer's writes to `received` before the reads below.
  peer.join();
  close(lfd);

  ASSERT_TRUE(r.ok()) << r.err.Text();
  EXPECT_EQ(r.value.Status(), "404 Not Found");
  EXPECT_EQ(r.value.header.Values("X-A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(body, "nope!");
  EXPECT_EQ(received.rfind("GET /v1.41/images/json HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(received.find("\r\nHost: docker\r\n"), std::string::npos);
  EXPECT_EQ(received.find("Accept:"), std::string::npos) << received;
}

// The first letter and each letter after a dash become capitals, the others small. A name with a
// character not allowed in a field name, such as a space or colon, comes back unchanged.
TEST(Header, CanonicalNames) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"x-reqid", "X-Reqid"},
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"www-authenticate", "Www-Authenticate"},
      {"x--a", "X--A"},
      {"", ""},
      {"bad name", "bad name"},
      {"a:b", "a:b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Header::Canonical(c.in), c.want);
  }
  // Add appends across spellings and Get returns the first value, "a"; Set then replaces both
  // values with one, and Del removes the name in whatever case it is given.
  Header h;
  h.Add("x-log", "a");
  h.Add("X-LOG", "b");
  EXPECT_EQ(h.Get("X-Log"), "a");
  h.Set("x-log", "c");
  EXPECT_EQ(h.Values("x-log"), std::vector<std::string>{"c"});
  h.Del("X-log");
  EXPECT_FALSE(h.Has("x-log"));
  EXPECT_EQ(h.Get("x-log"), "");
}

// 306 and 599 have no phrase and give "". 413, 414 and 416 are pinned to their older, longer
// wordings, so a table taken from a newer list would fail here.
TEST(StatusText, Phrases) {
  struct Case {
    int code;
    const char* want;
  } cases[] = {
      {200, "OK"},
      {201, "Created"},
      {226, "IM Used"},
      {306, ""},
      {308, "Permanent Redirect"},
      {404, "Not Found"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {416, "Requested Range Not Satisfiable"},
      {418, "I'm a teapot"},
      {422, "Unprocessable Entity"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {511, "Network Authentication Required"},
      {599, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(StatusText(c.code), c.want);
  }
}

// ReadAll goes on from the current position and yields only "ef"; after Rewind the same body gives
// all 6 bytes again.
TEST(BytesBody, ReadsAndRewinds) {
  BytesBody body("abcdef");
  char buf[4];
  auto n = body.Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, n.value), "abcd");
  auto rest = ReadAll(body);
  EXPECT_EQ(rest.value, "ef");
  body.Rewind();
  EXPECT_EQ(ReadAll(body).value, "abcdef");
}

// A body that yields `size` bytes in pieces of at most `piece` and then,
// when `fail` is set, a read error instead of its end.
class PiecesBody : public Reader {
 public:
  PiecesBody(size_t size, size_t piece, bool fail)
      : left_(size), piece_(piece), fail_(fail) {}
  // The end or the error comes only after all bytes were handed out, in a call of its own. With
  // size 99 and piece 7 that is 14 reads of 7, one of 1, then the final call.
  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) {
      if (fail_) return Error::Msg("connection reset");
      return size_t{0};
    }
    size_t k = std::min({n, left_, piece_});
    std::memset(buf, 'x', k);
    left_ -= k;
    return k;
  }

 private:
  size_t left_;
  size_t piece_;
  bool fail_;
};

// Checks the edges of the limit: the error and also how many bytes come back beside it.
TEST(ReadAll, StopsAtTheLimit) {
  struct Case {
    const char* name;
    size_t size, piece, limit;
    bool fail;
    const char* error;  // "" for success
    size_t kept;        // bytes that come back, with or without an error
  };
  // A body of exactly 100 bytes passes, as the probe for one more byte finds the end. In "read
  // error at" that same probe meets the read error, so "connection reset" is reported and not the
  // size.
  const Case cases[] = {
      {"under", 99, 7, 100, false, "", 99},
      {"exactly at", 100, 7, 100, false, "", 100},
      {"exactly at, one piece", 100, 100, 100, false, "", 100},
      {"one past", 101, 7, 100, false,
       "the reply body is larger than 100 bytes", 100},
      {"far past", 1 << 20, 4096, 100, false,
       "the reply body is larger than 100 bytes", 100},
      {"MiB limit", (size_t{1} << 20) + 1, 65536, size_t{1} << 20, false,
       "the reply body is larger than 1 MiB", size_t{1} << 20},
      {"read error before", 50, 7, 100, true, "connection reset", 50},
      {"read error at", 100, 7, 100, true, "connection reset", 100},
      {"empty", 0, 7, 100, false, "", 0},
      {"zero limit, empty", 0, 7, 0, false, "", 0},
      {"zero limit, one byte", 1, 7, 0, false,
       "the reply body is larger than 0 bytes", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PiecesBody body(c.size, c.piece, c.fail);
    Result<std::string> all = ReadAll(body, c.limit);
    // For success the error text is "". The limit is worded by size: 100 reads as "100 bytes", 1
    // << 20 as "1 MiB".
    EXPECT_EQ(all.err.Text(), c.error);
    EXPECT_EQ(all.value.size(), c.kept);
  }
}

// Checks the default limit over a real connection: 67,108,864 bytes pass and one more is refused.
TEST_F(HttpTest, ReplyLongerThanTheDefaultLimitIsRefused) {
  server_.Handle(
      "GET", "/huge", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(kMaxReplyBody + 1, 'x'), "text/plain");
      });
  server_.Handle(
      "GET", "/full", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(kMaxReplyBody, 'x'), "text/plain");
      });
  Response full = Send(Get(server_.Url("/full")));
  Result<std::string> all = ReadAll(*full.body);
  EXPECT_TRUE(all.ok()) << all.err.Text();
  EXPECT_EQ(all.value.size(), kMaxReplyBody);
  EXPECT_TRUE(full.body->Close().ok());

  // Sending succeeds, since the head is in order; the limit belongs to ReadAll and shows only when
  // the body is read.
  Response huge = Send(Get(server_.Url("/huge")));
  all = ReadAll(*huge.body);
  EXPECT_EQ(all.err.Text(), "the reply body is larger than 64 MiB");
  (void)huge.body->Close();
}

}  // namespace
}  // namespace vorn::http
