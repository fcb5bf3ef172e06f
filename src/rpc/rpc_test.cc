/*
 * Checks the RPC client end to end against a loopback server. In the fixture tests a request
 * passes from the client through a recording transport to curl and on to the server, so a test can
 * compare what the client handed over with what arrived. The server's prepared answer then comes
 * back as a decoded value or an error. The tables run one request per row and check the outcome,
 * the target value and the recorded headers. Two tests need no server: the error record's text and
 * the size limit of the JSON decoder.
 */
#include "rpc/rpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/shown_text.h"
#include "http/testing/strict_server.h"
#include "rpc/rpc_internal.h"
#include "rpc/testing/recording_transport.h"

namespace vorn::rpc {
namespace {

using http::testing::Answer;
using http::testing::Recorded;
using http::testing::StrictServer;
using ::testing::ElementsAre;
using testing::RecordingTransport;

// Spelled out here rather than shared with the client, so that a changed header value there fails
// the form tests.
constexpr char kFormType[] = "application/x-www-form-urlencoded";

// GoogleTest builds a new fixture for each test, so recorded requests, prepared answers and log
// entries do not carry over from one test to the next.
class RpcTest : public ::testing::Test {
 protected:
  // The recorder wraps a real curl transport, so requests still reach the server. The client's
  // initializer reads recorder_, and members are initialised in declaration order, so recorder_
  // has to stay declared above client_.
  RpcTest()
      : recorder_(
            std::make_shared<RecordingTransport>(http::NewCurlTransport())),
        client_(std::make_shared<http::Client>(recorder_)),
        log_(log::xlog::NewDummy()) {}

  Logger* log() { return &log_; }

  // Sends a Do-form request and closes the reply's body.
  void Send(vorn::Result<http::Response> sent) {
    // ASSERT_TRUE leaves only this helper, not the calling test. It keeps the next line from
    // touching the body of a reply that never came.
    ASSERT_TRUE(sent.ok()) << sent.err.Text();
    EXPECT_TRUE(sent.value.body->Close().ok());
  }

  // Connections are kept, so that a test sees which requests shared one.
  StrictServer server_{StrictServer::Options{1000}};
  std::shared_ptr<RecordingTransport> recorder_;
  Client client_;
  log::xlog::Logger log_;
};

// Walks the fallback order of Error(): first the standard phrase, then the generic text for a code
// without one, and last a server message, which wins over both.
TEST(ErrorInfoTest, TextAndJson) {
  ErrorInfo info;
  info.Code = 404;
  EXPECT_EQ(info.Error(), "Not Found");
  // The comparison is on text, so it fixes the key order as well as the values. Details that were
  // never set must print as null, not as an empty list.
  EXPECT_EQ(info.ErrorDetail(),
            R"({"error":"","reqid":"","details":null,"code":404})");
  // A code without a standard phrase still says what came back.
  info.Code = 299;
  EXPECT_EQ(info.Error(), "status 299 with no error text");
  info.Err = "no such entry";
  info.Reqid = "r1";
  info.Details = std::vector<std::string>{"a", "b"};
  // Code is still 299 here, so this shows that the message hides the status text while HttpCode()
  // keeps reporting the number.
  EXPECT_EQ(info.Error(), "no such entry");
  EXPECT_EQ(info.HttpCode(), 299);
  EXPECT_EQ(
      info.ErrorDetail(),
      R"({"error":"no such entry","reqid":"r1","details":["a","b"],"code":299})");
}

// How each kind of reply turns into the result of a Call.
TEST_F(RpcTest, ReplyHandling) {
  // With ok and is_info both false a row expects a decoding error, which must not look like a
  // server's refusal.
  struct Case {
    const char* name;
    int status;
    const char* type;
    const char* body;
    bool chunked;
    // Expected: success (error empty), an ErrorInfo with this text, or a
    // decoding error (not an ErrorInfo).
    bool ok;
    bool is_info;
    const char* text;
    const char* ret;  // ret after the call, as JSON text
  };
  // Decoding comes before the status check. "201 json" therefore fills ret with {"a":1} and still
  // fails as "Created", while "201 bad json" returns the parser's error and no record. An empty
  // body counts as absent only when its length is known to be 0: "204 empty" succeeds, but "200
  // chunked empty" has length -1, is parsed, and fails at end of input. "500 text" ignores "boom"
  // because the type is not JSON.
  const Case cases[] = {
      {"404 json with charset", 404, "application/json; charset=utf-8",
       R"({"error":"no such entry"})", false, false, true, "no such entry",
       R"("untouched")"},
      {"500 text", 500, "text/plain", "boom", false, false, true,
       "Internal Server Error", R"("untouched")"},
      {"400 json without error", 400, "application/json", R"({"msg":"x"})",
       false, false, true, R"({"msg":"x"})", R"("untouched")"},
      {"400 json numeric error", 400, " application/json ;x=y",
       R"({"error":5})", false, false, true, R"({"error":5})",
       R"("untouched")"},
      {"400 json not json", 400, "application/json", "oops", false, false, true,
       "oops", R"("untouched")"},
      {"502 json empty", 502, "application/json", "", false, false, true,
       "Bad Gateway", R"("untouched")"},
      {"201 json", 201, "application/json", R"({"a":1})", false, false, true,
       "Created", R"({"a":1})"},
      {"204 empty", 204, "application/json", "", false, true, false, "",
       R"("untouched")"},
      {"200 trailing data", 200, "application/json", R"({"a":1} {"b":2})",
       false, true, false, "", R"({"a":1})"},
      {"200 chunked", 200, "application/json", R"([1,2,3])", true, true, false,
       "", "[1,2,3]"},
      {"200 chunked empty", 200, "application/json", "", true, false, false, "",
       R"("untouched")"},
      {"200 cut short", 200, "application/json", R"({"a":)", false, false,
       false, "", R"("untouched")"},
      {"201 bad json", 201, "application/json", "nope", false, false, false, "",
       R"("untouched")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Handle(
        "POST", "/x",
        Answer(c.status, c.type, c.body, {{"X-Reqid", "srv-id"}}, c.chunked));
    // A value other than null makes each write visible: a target left alone stays "untouched",
    // which a default-constructed null could not show.
    nlohmann::json ret = "untouched";
    vorn::Error err = client_.Call(log(), &ret, "POST", server_.Url("/x"));
    EXPECT_EQ(err.ok(), c.ok) << err.Text();
    const ErrorInfo* info = err.As<ErrorInfo>();
    EXPECT_EQ(info != nullptr, c.is_info) << err.Text();
    if (info != nullptr) {
      EXPECT_EQ(info->Error(), c.text);
      EXPECT_EQ(info->HttpCode(), c.status);
      EXPECT_EQ(info->Reqid, "srv-id");
      // The answers carry no "X-Log" header, and that must give an unset optional rather than an
      // empty vector.
      EXPECT_FALSE(info->Details.has_value());
    } else if (!c.ok) {
      // A failure without a record must still have a text to show.
      EXPECT_NE(err.Text(), "");
    }
    EXPECT_EQ(ret.dump(), c.ret);
  }
}

// The same "X-Log" values must reach two places in header order: the error record's Details and
// the caller's logger.
TEST_F(RpcTest, ErrorRecordCarriesLogLines) {
  server_.Handle("GET", "/x",
                 Answer(403, "application/json", R"({"error":"denied"})",
                        {{"X-Log", "a"}, {"X-Log", "b"}, {"X-Log", "c"}}));
  vorn::Error err = client_.Call(log(), nullptr, "GET", server_.Url("/x"));
  const ErrorInfo* info = err.As<ErrorInfo>();
  ASSERT_NE(info, nullptr) << err.Text();
  EXPECT_EQ(info->Error(), "denied");
  ASSERT_TRUE(info->Details.has_value());
  EXPECT_THAT(*info->Details, ElementsAre("a", "b", "c"));
  EXPECT_THAT(log_.Xget(), ElementsAre("a", "b", "c"));
}

// A caller's own record: its decoding error is the Call's error, and the
// body is still consumed, so the connection serves the next request.
TEST_F(RpcTest, DecodeIntoCallerRecord) {
  // The lambda below holds a reference to this record, so the record has to outlive the calls that
  // use the lambda.
  struct Rec {
    std::string name;
  } rec;
  auto into = [&rec](const nlohmann::json& j) -> vorn::Error {
    // The order of the checks matters: on a const JSON object, operator[] requires the key to
    // exist, so contains() has to come before it.
    if (!j.is_object() || !j.contains("name") || !j["name"].is_string()) {
      return vorn::Error::Msg("bad record");
    }
    rec.name = j["name"];
    return vorn::Error();
  };
  server_.Reply("GET", "/a", 200, R"({"name":"app","extra":1})");
  EXPECT_TRUE(client_.Call(log(), into, "GET", server_.Url("/a")).ok());
  EXPECT_EQ(rec.name, "app");

  // The body is valid JSON and the status is 200, so only the caller's function can refuse it. Its
  // text must come back unchanged.
  server_.Reply("GET", "/a", 200, R"({"name":7})");
  EXPECT_EQ(client_.Call(log(), into, "GET", server_.Url("/a")).Text(),
            "bad record");

  // None of the replies set for "/a" has a "missing" member, so at() throws before Error::Msg
  // runs. The call has to return that as an error and not let the exception out.
  auto throws = [](const nlohmann::json& j) -> vorn::Error {
    return vorn::Error::Msg(j.at("missing").get<std::string>());
  };
  EXPECT_FALSE(client_.Call(log(), throws, "GET", server_.Url("/a")).ok());
}

// A courtesy body never fails a call the status has answered, and an
// error status still does.
TEST_F(RpcTest, IfJsonTakesWhatParsesAndNothingElse) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool chunked;
    bool ok;
    const char* ret;  // ret after the call, as JSON text
  };
  // A 200 whose body does not parse resets ret from "untouched" to null and still succeeds; with a
  // plain target the "chunked empty" reply would fail. The 401 row never decodes into ret, because
  // only 2xx replies do, so the old value stays.
  const Case cases[] = {
      {"json", 200, R"({"version":3})", false, true, R"({"version":3})"},
      {"not json", 200, "stored", false, true, "null"},
      {"cut short", 200, R"({"version":)", false, true, "null"},
      {"chunked empty", 200, "", true, true, "null"},
      {"refused", 401, R"({"error":"bad token"})", false, false,
       R"("untouched")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Handle("POST", "/x",
                   Answer(c.status, "application/json", c.body, {}, c.chunked));
    nlohmann::json ret = "untouched";
    vorn::Error err =
        client_.Call(log(), Ret::IfJson(&ret), "POST", server_.Url("/x"));
    EXPECT_EQ(err.ok(), c.ok) << err.Text();
    EXPECT_EQ(ret.dump(), c.ret);
  }
}

TEST_F(RpcTest, FormRequests) {
  // One key with two values is sent as two pairs, k=a&k=b.
  const http::Form kab = {{"k", {"a", "b"}}};
  struct Case {
    const char* method;
    const char* path;
    http::Form form;
    const char* target;
    const char* body;
    const char* type;
  };
  // An empty form still adds "?" to a GET, and a URL that already has a query gets "&" instead. In
  // the POST row b is listed first but a is sent first; "1&2" becomes 1%262 because a bare "&"
  // would start a new pair, and the blank becomes "+". PUT with an empty form keeps the form type
  // on an empty body.
  const Case cases[] = {
      {"GET", "/exist", kab, "/exist?k=a&k=b", "", ""},
      {"GET", "/exist", {}, "/exist?", "", ""},
      {"DELETE", "/exist?x=1", kab, "/exist?x=1&k=a&k=b", "", ""},
      {"POST",
       "/exist",
       {{"b", {"x y"}}, {"a", {"1&2"}}},
       "/exist",
       "a=1%262&b=x+y",
       kFormType},
      {"PUT", "/exist", {}, "/exist", "", kFormType},
  };
  for (const char* method : {"GET", "DELETE", "POST", "PUT"}) {
    server_.Reply(method, "/exist", 200, "{}");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // The server's list grows over the whole loop, so each row compares against the count before
    // it and then looks at the last entry.
    size_t before = server_.Requests().size();
    Send(client_.DoRequestWithForm(log(), c.method, server_.Url(c.path),
                                   c.form));
    std::vector<Recorded> seen = server_.Requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, c.method);
    EXPECT_EQ(seen.back().target, c.target);
    EXPECT_EQ(seen.back().body, c.body);
    EXPECT_EQ(seen.back().Header("Content-Type"), c.type);
  }
}

// Only the exact upper-case methods put the form in the query; the loopback
// server refuses a lower-case method, so the request is checked where the
// client hands it to the transport.
TEST_F(RpcTest, LowerCaseGetSendsFormBody) {
  vorn::Result<http::Response> sent = client_.DoRequestWithForm(
      log(), "get", server_.Url("/exist"), {{"k", {"a"}}});
  // The server's refusal is itself a reply, so sending counts as successful whatever the status.
  ASSERT_TRUE(sent.ok()) << sent.err.Text();
  (void)sent.value.body->Close();
  ASSERT_EQ(recorder_->sent.size(), 1u);
  const RecordingTransport::Sent& s = recorder_->sent[0];
  EXPECT_EQ(s.method, "get");
  // The URL must arrive without an added "?", which shows that the form went into the body alone.
  EXPECT_EQ(s.url, server_.Url("/exist"));
  EXPECT_EQ(s.body, "k=a");
  // "k=a" is 3 bytes. A declared length, rather than -1, means the body is not sent chunked.
  EXPECT_EQ(s.content_length, 3);
  EXPECT_EQ(s.header.Get("Content-Type"), kFormType);
}

// Call names the form type even though it has no body, whereas DoRequest sends no "Content-Type"
// at all.
TEST_F(RpcTest, CallSendsEmptyFormBody) {
  server_.Reply("POST", "/c", 200, "{}");
  EXPECT_TRUE(client_.Call(log(), nullptr, "POST", server_.Url("/c")).ok());
  ASSERT_EQ(server_.Requests().size(), 1u);
  const Recorded s = server_.Requests()[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.Header("Content-Type"), kFormType);
  EXPECT_EQ(s.body, "");
}

TEST_F(RpcTest, JsonRequests) {
  server_.Reply("PUT", "/j", 200, "{}");
  // The nested braces make a JSON object, because each inner list is a pair that starts with a
  // string.
  Send(client_.DoRequestWithJson(log(), "PUT", server_.Url("/j"),
                                 {{"name", "app"}, {"n", 3}}));
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].Header("Content-Type"), "application/json");
  // Parsing both sides keeps key order and spacing out of the comparison.
  EXPECT_EQ(nlohmann::json::parse(server_.Requests()[0].body),
            nlohmann::json({{"name", "app"}, {"n", 3}}));

  // Invalid UTF-8 cannot be written as JSON: nothing is sent.
  vorn::Error err = client_.CallWithJson(log(), nullptr, "POST",
                                         server_.Url("/j"), "\xff\xfe");
  EXPECT_FALSE(err.ok());
  // No reply exists, so the error must not be a reply record; the request count of 1 below is
  // still the earlier PUT.
  EXPECT_EQ(err.As<ErrorInfo>(), nullptr);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// Sends three requests in a fixed order, one with a logger, one without and one with headers
// already set; the indexes 0, 1 and 2 below rely on that order.
TEST_F(RpcTest, StampsRequestIdAndUserAgent) {
  for (const char* path : {"/a", "/b", "/c"}) {
    server_.Reply("GET", path, 200, "{}");
  }
  Send(client_.DoRequest(log(), "GET", server_.Url("/a")));
  Send(client_.DoRequest(nullptr, "GET", server_.Url("/b")));
  http::Request req;
  req.method = "GET";
  req.url = server_.Url("/c");
  // The two preset headers are treated differently: the caller's user agent is kept, while "stale"
  // has to give way to the logger's id.
  req.header.Set("User-Agent", "mine/1");
  req.header.Set("X-Reqid", "stale");
  Send(client_.Do(log(), std::move(req)));

  std::vector<Recorded> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Header("X-Reqid"), log_.ReqId());
  // Without this check, an empty id on both sides would satisfy the comparison above.
  EXPECT_FALSE(log_.ReqId().empty());
  EXPECT_EQ(seen[0].Header("User-Agent"), UserAgent());
  EXPECT_EQ(seen[1].Count("X-Reqid"), 0u);
  EXPECT_EQ(seen[1].Header("User-Agent"), UserAgent());
  // A count of 1 shows that the id replaced "stale" and was not added as a second header.
  EXPECT_EQ(seen[2].Count("X-Reqid"), 1u);
  EXPECT_EQ(seen[2].Header("X-Reqid"), log_.ReqId());
  EXPECT_EQ(seen[2].Header("User-Agent"), "mine/1");
  EXPECT_EQ(seen[0].Count("X-Trace"), 0u);
  // The headers are in place before the transport runs.
  EXPECT_EQ(recorder_->sent[0].header.Get("X-Reqid"), log_.ReqId());
}

// Covers the success path; the error path has its own test above.
TEST_F(RpcTest, LogLinesReachLogger) {
  server_.Handle(
      "GET", "/a",
      Answer(200, "application/json", "{}",
             {{"X-Log", "one"}, {"X-Log", "two"}, {"X-Log", "three"}}));
  nlohmann::json ret;
  EXPECT_TRUE(client_.Call(log(), &ret, "GET", server_.Url("/a")).ok());
  EXPECT_THAT(log_.Xget(), ElementsAre("one", "two", "three"));
  // Without a logger the entries go nowhere, and nothing breaks.
  EXPECT_TRUE(client_.Call(nullptr, &ret, "GET", server_.Url("/a")).ok());
}

// Whatever the outcome, a Call reads the body to its end, so the connection
// is kept and serves the next request.
TEST_F(RpcTest, CallConsumesBodyAndKeepsConnection) {
  // Far longer than the short JSON values in the rows below, so decoding alone cannot be what
  // brings the body to its end.
  const std::string big(200000, 'x');
  struct Case {
    const char* name;
    int status;
    const char* type;
    std::string body;
    bool with_ret;
  };
  // The rows leave different amounts unread before the drain: the whole body without a ret, what
  // follows "{}" or "[1]" when one value is decoded, and the whole body for the text/plain error.
  // The 404 body is not valid JSON and is read whole as the error text.
  const Case cases[] = {
      {"200 without ret", 200, "application/json", "\"" + big + "\"", false},
      {"200 value then more", 200, "application/json", "{}" + big, true},
      {"500 text", 500, "text/plain", big, true},
      {"404 json", 404, "application/json", big, true},
      {"201", 201, "application/json", "[1]" + big, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Handle("GET", "/big", Answer(c.status, c.type, c.body));
    // The outcome is dropped on purpose, since some rows succeed and others fail; only the state
    // of the connection counts.
    nlohmann::json ret;
    (void)client_.Call(log(), c.with_ret ? Ret(&ret) : Ret(), "GET",
                       server_.Url("/big"));
    server_.Reply("GET", "/next", 200, "{}");
    EXPECT_TRUE(client_.Call(log(), &ret, "GET", server_.Url("/next")).ok());
    std::vector<Recorded> seen = server_.Requests();
    ASSERT_GE(seen.size(), 2u);
    // The last two requests are "/big" and "/next". Equal client ports mean that both used one
    // connection.
    EXPECT_EQ(seen[seen.size() - 1].remote_port,
              seen[seen.size() - 2].remote_port);
  }
}

// A peer decides how much it sends; the client decides how much it holds.
// Below that limit the error text travels up whole: what reaches the user
// is cut where it is shown, once.
TEST_F(RpcTest, ReplySizesAreBounded) {
  // Three times the display limit, so a cut made anywhere below the display would change the
  // compared text.
  const std::string long_text(3 * vorn::kMaxShownError, 'e');
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool chunked;
    bool is_info;
    std::string text;
  };
  // The first two bodies are one byte over the limit, once with a declared length and once
  // chunked, so the limit cannot rest on the declared length alone. The overflow text lands inside
  // the record, which keeps the status 500.
  const Case cases[] = {
      {"500 past the limit", 500, std::string(http::kMaxReplyBody + 1, 'x'),
       false, true, "the reply body is larger than 64 MiB"},
      {"500 chunked past the limit", 500,
       std::string(http::kMaxReplyBody + 1, 'x'), true, true,
       "the reply body is larger than 64 MiB"},
      {"400 long error member", 400, R"({"error":")" + long_text + "\"}", false,
       true, long_text},
      {"400 long body without error member", 400, long_text, false, true,
       long_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Handle("GET", "/big",
                   Answer(c.status, "application/json", c.body, {}, c.chunked));
    nlohmann::json ret;
    vorn::Error err = client_.Call(log(), &ret, "GET", server_.Url("/big"));
    const ErrorInfo* info = err.As<ErrorInfo>();
    // The text may be very long, so a failure prints only its first 200 bytes.
    ASSERT_EQ(info != nullptr, c.is_info) << err.Text().substr(0, 200);
    EXPECT_EQ(err.Text(), c.text);
    if (info != nullptr) {
      EXPECT_EQ(info->Code, c.status);
    }
  }
}

// The decoder of every JSON reply: it holds no more than its limit of a
// reply, however the value inside is shaped.
TEST(DecodeFirstTest, StopsAtTheLimit) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // "" for success
  };
  // With a limit of 21, the 17 letters a to q plus two quotes and two brackets fit exactly, and
  // adding r makes 22. In the third row the value ends at byte 21, so the " 1" after it does no
  // harm. Leading blanks count too: 100 of them use up the limit before the value starts.
  const Case cases[] = {
      {"under", R"(["abc"])", ""},
      {"exactly at", R"(["abcdefghijklmnopq"])", ""},
      {"value ends at the limit, more follows", R"(["abcdefghijklmnopq"] 1)",
       ""},
      {"string past the limit", R"(["abcdefghijklmnopqr"])",
       "the reply body is larger than 21 bytes"},
      {"blanks past the limit", std::string(100, ' ') + "1",
       "the reply body is larger than 21 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::BytesBody body(c.body);
    vorn::Result<nlohmann::json> v = internal::DecodeFirst(body, 21);
    EXPECT_EQ(v.err.Text(), c.error);
  }
}

// A method with a space and a string that is no URL must both fail before the transport runs,
// hence the check on the recorder as well as on the server. A default client has no HTTP client
// and fails even with a good URL.
TEST_F(RpcTest, RequestErrorsSendNothing) {
  EXPECT_FALSE(client_.Call(log(), nullptr, "GE T", server_.Url("/a")).ok());
  EXPECT_FALSE(client_.Call(log(), nullptr, "GET", "not a url").ok());
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(recorder_->sent.empty());
  EXPECT_FALSE(Client().Call(log(), nullptr, "GET", server_.Url("/a")).ok());
}

TEST_F(RpcTest, TransportFailurePassesThrough) {
  std::string url;
  {
    // The server lives only in this block; its URL outlives it, so the call below finds nobody to
    // answer.
    StrictServer closed;
    url = closed.Url("/a");
  }
  nlohmann::json ret = "untouched";
  vorn::Error err = client_.Call(log(), &ret, "GET", url);
  EXPECT_FALSE(err.ok());
  // A record stands for a reply, and here none arrived; for the same reason the logger stays
  // empty.
  EXPECT_EQ(err.As<ErrorInfo>(), nullptr);
  EXPECT_TRUE(log_.Xget().empty());
}

// DoRequest leaves the body open and CallRet takes the reply over by move and closes it, so the
// test has no Close of its own.
TEST_F(RpcTest, CallRetAfterDoRequest) {
  server_.Reply("GET", "/s", 409, R"({"error":"busy"})");
  vorn::Result<http::Response> sent =
      client_.DoRequest(log(), "GET", server_.Url("/s"));
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(CallRet(log(), nullptr, std::move(sent.value)).Text(), "busy");
}

}  // namespace
}  // namespace vorn::rpc
