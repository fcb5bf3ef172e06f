/*
 * Sends requests through the v1 client over a curl transport to a StrictServer and checks both
 * ends: what the server recorded, and what error or value came back to the caller. A test first
 * sets the reply for a method and path, then sends, then compares, because the server answers from
 * what was set beforehand. The tests cover the request forms, the error record built from a
 * failing reply, and the user-agent text shared by the whole process.
 */
#include "rpc/rpc_v1.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/shown_text.h"
#include "http/testing/strict_server.h"

namespace vorn::rpc::v1 {
namespace {

using http::testing::Answer;
using http::testing::Recorded;
using http::testing::StrictServer;

constexpr char kFormType[] = "application/x-www-form-urlencoded";

// GoogleTest builds a new fixture for each test, so the list of recorded requests starts empty and
// a test may index it from 0. The server is declared before the client and is therefore destroyed
// after it.
class RpcV1Test : public ::testing::Test {
 protected:
  Logger* log() { return &log_; }

  StrictServer server_;
  Client client_{std::make_shared<http::Client>(http::NewCurlTransport())};
  log::xlog::Logger log_ = log::xlog::NewDummy();
};

// The request forms are fixed by method; a form goes in the body except for
// GetCallWithForm.
TEST_F(RpcV1Test, RequestForms) {
  const http::Form form = {{"k", {"a", "b"}}};
  // Folds both outcomes into one Error, so that methods returning a Response fit the same table as
  // the calls. The reply arrives with its body open, and closing it here is the caller's duty.
  auto done = [](vorn::Result<http::Response> r) {
    if (!r.ok()) return r.err;
    return r.value.body->Close();
  };
  // One request form: how to send it and what the server must have seen. An empty `type` means
  // that looking up Content-Type gives an empty string.
  struct Case {
    const char* name;
    std::function<vorn::Error(Client&, Logger*, const std::string&)> send;
    const char* method;
    const char* target;
    const char* body;
    const char* type;
  };
  const Case cases[] = {
      {"Get",
       [&](Client& c, Logger* l, const std::string& u) {
         return done(c.Get(l, u));
       },
       "GET", "/p", "", ""},
      {"Head",
       [&](Client& c, Logger* l, const std::string& u) {
         return done(c.Head(l, u));
       },
       "HEAD", "/p", "", ""},
      {"Delete",
       [&](Client& c, Logger* l, const std::string& u) {
         return done(c.Delete(l, u));
       },
       "DELETE", "/p", "", ""},
      {"PostEx",
       [&](Client& c, Logger* l, const std::string& u) {
         return done(c.PostEx(l, u));
       },
       "POST", "/p", "", ""},
      {"PostWithForm",
       [&](Client& c, Logger* l, const std::string& u) {
         return done(c.PostWithForm(l, u, form));
       },
       "POST", "/p", "k=a&k=b", kFormType},
      {"PostWith64",
       [&](Client& c, Logger* l, const std::string& u) {
         return done(c.PostWith64(l, u, "text/plain",
                                  std::make_unique<http::BytesBody>("abc"), 3));
       },
       "POST", "/p", "abc", "text/plain"},
      {"PostWithJson",
       [&](Client& c, Logger* l, const std::string& u) {
         // The braces become a JSON array through nlohmann's initializer-list constructor, hence
         // the compact body "[1,2]".
         return done(c.PostWithJson(l, u, {1, 2}));
       },
       "POST", "/p", "[1,2]", "application/json"},
      {"Call",
       [&](Client& c, Logger* l, const std::string& u) {
         return c.Call(l, nullptr, u);
       },
       "POST", "/p", "", kFormType},
      {"CallWithForm",
       [&](Client& c, Logger* l, const std::string& u) {
         return c.CallWithForm(l, nullptr, u, form);
       },
       "POST", "/p", "k=a&k=b", kFormType},
      {"GetCall",
       [&](Client& c, Logger* l, const std::string& u) {
         return c.GetCall(l, nullptr, u);
       },
       "GET", "/p", "", ""},
      {"GetCallWithForm",
       [&](Client& c, Logger* l, const std::string& u) {
         // The URL has no "?" yet, so the form follows one; the key's two values give "k=a&k=b" in
         // order, and the body stays empty.
         return c.GetCallWithForm(l, nullptr, u, form);
       },
       "GET", "/p?k=a&k=b", "", ""},
      {"DeleteCall",
       [&](Client& c, Logger* l, const std::string& u) {
         return c.DeleteCall(l, nullptr, u);
       },
       "DELETE", "/p", "", ""},
  };
  // Each method used in the table needs its own reply on "/p"; status 200 lets the calls finish
  // without an error.
  for (const char* method : {"GET", "HEAD", "DELETE", "POST"}) {
    server_.Reply(method, "/p", 200, "{}");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record grows across the cases, so each one is measured against the count before it:
    // exactly one more request, with no silent retry or extra send.
    size_t before = server_.Requests().size();
    vorn::Error err = c.send(client_, log(), server_.Url("/p"));
    EXPECT_TRUE(err.ok()) << err.Text();
    std::vector<Recorded> seen = server_.Requests();
    // Stops the test here on a mismatch, since back() on an empty vector is undefined.
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, c.method);
    EXPECT_EQ(seen.back().target, c.target);
    EXPECT_EQ(seen.back().body, c.body);
    EXPECT_EQ(seen.back().Header("Content-Type"), c.type);
    EXPECT_EQ(seen.back().Header("X-Reqid"), log_.ReqId());
  }
}

// The error record takes only a string "error" member, never the raw body.
TEST_F(RpcV1Test, ErrorRecord) {
  struct Case {
    int status;
    const char* type;
    const char* body;
    const char* text;
  };
  // The first three rows fall back to the reason phrase: no "error" member, one that is a number,
  // and a body that is not JSON. A charset parameter does not stop the body from being read, but
  // text/plain does. Status 201 is an error for the call too, yet its "error" member is ignored
  // and "Created" shows.
  const Case cases[] = {
      {400, "application/json", R"({"msg":"x"})", "Bad Request"},
      {400, "application/json", R"({"error":5})", "Bad Request"},
      {400, "application/json", "oops", "Bad Request"},
      {404, "application/json; charset=utf-8", R"({"error":"no such entry"})",
       "no such entry"},
      {500, "text/plain", R"({"error":"hidden"})", "Internal Server Error"},
      {201, "application/json", R"({"error":"ignored"})", "Created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Every row sets the reply for the same path anew, so the latest one must answer.
    server_.Handle("POST", "/u",
                   Answer(c.status, c.type, c.body, {{"X-Reqid", "v1-id"}}));
    vorn::Error err = client_.CallWith(
        log(), nullptr, server_.Url("/u"), "application/octet-stream",
        std::make_unique<http::BytesBody>("data"), 4);
    const ErrorInfo* info = err.As<ErrorInfo>();
    // Ends the test when the error is of another kind, before the pointer is used below.
    ASSERT_NE(info, nullptr) << err.Text();
    EXPECT_EQ(info->Error(), c.text);
    EXPECT_EQ(info->Code, c.status);
    EXPECT_EQ(info->Reqid, "v1-id");
  }
}

// A long error member travels up whole; the entry point cuts what it shows.
TEST_F(RpcV1Test, ErrorRecordKeepsTheWholeText) {
  const std::string long_text(2 * vorn::kMaxShownError, 'e');
  // The letter 'e' needs no JSON escaping, so the text can be pasted between the quotes as it is.
  server_.Reply("POST", "/u", 400, R"({"error":")" + long_text + "\"}");
  vorn::Error err = client_.CallWith(log(), nullptr, server_.Url("/u"),
                                     "application/octet-stream", nullptr, 0);
  ASSERT_NE(err.As<ErrorInfo>(), nullptr) << err.Text().substr(0, 200);
  EXPECT_EQ(err.Text(), long_text);
}

TEST_F(RpcV1Test, ReplyRuleAndUserAgent) {
  server_.Reply("GET", "/r", 200, R"({"hash":"h"})");
  nlohmann::json ret;
  EXPECT_TRUE(client_.GetCall(log(), &ret, server_.Url("/r")).ok());
  EXPECT_EQ(ret["hash"], "h");

  // The text outlives this test, so a copy is kept and put back before the first ASSERT, which
  // could otherwise return early and leave "uploader/1" for later tests.
  const std::string saved = UserAgent();
  UserAgent() = "uploader/1";
  EXPECT_TRUE(client_.GetCall(nullptr, &ret, server_.Url("/r")).ok());
  UserAgent() = saved;
  ASSERT_EQ(server_.Requests().size(), 2u);
  // Holds only where nothing has replaced the v1 text beforehand, as upload/conf.cc does at
  // start-up when linked in.
  EXPECT_EQ(server_.Requests()[0].Header("User-Agent"), rpc::UserAgent());
  EXPECT_EQ(server_.Requests()[1].Header("User-Agent"), "uploader/1");
  // The second request was sent with a null logger, so there is no request id to pass on.
  EXPECT_EQ(server_.Requests()[1].Count("X-Reqid"), 0u);
}

}  // namespace
}  // namespace vorn::rpc::v1
