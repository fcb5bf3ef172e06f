/*
 * Drives the hub client against a test server and compares both directions of the traffic: the
 * request an operation puts on the wire, and the value or error it makes of a scripted reply. The
 * larger tests are tables whose rows hold a callable that runs one operation. A loop sets the
 * reply on the server first, then runs the callable and checks the outcome. Rows of a table share
 * the fixture's server, client and logger, so recorded requests pile up within a test and a reused
 * path gets its reply set again. Parsing of a named version is also tested alone, without a
 * server.
 */
#include "hub/vornhub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/testing/strict_server.h"
#include "json/mapper.h"

namespace vorn::hub {
namespace {

using http::testing::Answer;
using http::testing::Recorded;
using http::testing::StrictServer;
using ::testing::ElementsAre;
using ::testing::Pair;

// Expected even on requests with an empty body, such as Info and Unregister; rows that expect no
// such header hold nullptr instead.
constexpr char kFormType[] = "application/x-www-form-urlencoded";
// Info 404 spells out a charset parameter instead of using this, which shows that the error body
// is still read with one present.
constexpr char kJsonType[] = "application/json";
// A name that would add a path segment, and more, if it were not escaped.
constexpr char kOdd[] = "a b/c";
// The path form of kOdd, with the space as %20. In a query or form the same text becomes a+b%2Fc,
// so rows write that form out themselves.
constexpr char kOddSeg[] = "a%20b%2Fc";

// GoogleTest builds a new fixture for each TEST_F, so replies and recorded requests do not carry
// over from one test to the next.
class HubTest : public ::testing::Test {
 protected:
  // The body runs after all members are built, so server_ can already give its address here.
  HubTest() : log_(log::xlog::NewDummy()) {
    // Neither Host nor Prefix ends in a slash, since endpoint paths bring their own: "/base" +
    // "/pre" + "/vorns" arrives as "/base/pre/vorns". Both are non-empty so that a request which
    // drops one of them misses its expected target.
    client_.Host = server_.Url("/base");
    client_.Prefix = "/pre";
    // Requests go through the curl transport to the server, so targets and headers are checked as
    // they arrive. Copies of client_ share this one HTTP client.
    client_.Conn =
        rpc::Client(std::make_shared<http::Client>(http::NewCurlTransport()));
  }

  // The logger stays owned by the fixture, which outlives the calls; operations only borrow the
  // pointer.
  rpc::Logger* log() { return &log_; }

  // Declared first and therefore destroyed last, so client_ goes away while the server still
  // exists.
  StrictServer server_;
  Client client_;
  log::xlog::Logger log_;
};

// Closes a log stream, turning the outcome into the error of the call.
vorn::Error Closed(vorn::Result<http::BodyPtr> r) {
  // On an error there is no stream to read or close.
  if (!r.ok()) return r.err;
  // A success without a stream becomes an ordinary error, so the row fails with a message instead
  // of dereferencing null below.
  if (r.value == nullptr) return vorn::Error::Msg("no stream");
  vorn::Result<std::string> text = http::ReadAll(*r.value);
  // Closes before the read's outcome is looked at, so the body is closed exactly once whether or
  // not reading failed. A read error takes precedence over a close error.
  vorn::Error closed = r.value->Close();
  if (!text.ok()) return text.err;
  return closed;
}

// The request that every endpoint sends.
TEST_F(HubTest, Requests) {
  using Call = std::function<vorn::Error(const Client&, rpc::Logger*)>;
  // One operation and the request it must send. `call` reduces the result to its error, because
  // decoded values are checked in the Replies test.
  struct Case {
    const char* name;
    Call call;
    const char* method;
    // A std::string because many rows build it from `odd` at run time; it includes the query, if
    // there is one.
    std::string target;  // below Host + Prefix
    const char* type;    // expected "Content-Type"; nullptr: none
    const char* body;
  };
  // Gives "/vorns/a%20b%2Fc": the slash inside the name must not start another segment.
  const std::string odd = std::string("/vorns/") + kOddSeg;
  const Case cases[] = {
      // Applications.
      {"Register",
       [](const Client& c, rpc::Logger* l) {
         // Form fields are expected in key order (acl_mode, desc, vorn), not in the order of the
         // arguments.
         return c.Register(l, "alpha", 2, "d");
       },
       "POST", "/vorns", kFormType, "acl_mode=2&desc=d&vorn=alpha"},
      {"Register with empty description",
       [](const Client& c, rpc::Logger* l) {
         // An empty description is still sent, as "desc=", rather than left out.
         return c.Register(l, kOdd, 0, "");
       },
       "POST", "/vorns", kFormType, "acl_mode=0&desc=&vorn=a+b%2Fc"},
      {"Unregister",
       [](const Client& c, rpc::Logger* l) { return c.Unregister(l, kOdd); },
       "DELETE", odd, kFormType, ""},
      {"Apply", [](const Client& c, rpc::Logger* l) { return c.Apply(l, kOdd); },
       "POST", odd + "/apply", kFormType, ""},
      {"Unapply",
       [](const Client& c, rpc::Logger* l) { return c.Unapply(l, kOdd); },
       "POST", odd + "/unapply", kFormType, ""},
      {"Info", [](const Client& c, rpc::Logger* l) { return c.Info(l, kOdd).err; },
       "GET", odd, kFormType, ""},
      {"Info with ? and #",
       [](const Client& c, rpc::Logger* l) { return c.Info(l, "x?y#z").err; },
       "GET", "/vorns/x%3Fy%23z", kFormType, ""},
      {"List", [](const Client& c, rpc::Logger* l) { return c.List(l).err; },
       "GET", "/vorns", kFormType, ""},
      {"ListSelf",
       [](const Client& c, rpc::Logger* l) { return c.ListSelf(l).err; },
       "GET", "/vorns/self", kFormType, ""},
      {"CheckVornExist",
       [](const Client& c, rpc::Logger* l) {
         // The name travels as a query value here, so its space becomes "+" and not %20.
         return c.CheckVornExist(l, kOdd).err;
       },
       "GET", "/vorn/exist?vorn=a+b%2Fc", nullptr, ""},
      {"QueryVorns",
       [](const Client& c, rpc::Logger* l) {
         return c.QueryVorns(l, QueryVornsArgs{42}).err;
       },
       "GET", "/vorns/query?uid=42", nullptr, ""},
      {"ChangeEnv",
       [](const Client& c, rpc::Logger* l) {
         // The arguments run op, key, value, while the form runs key, op, value. The "&" in the
         // value must be escaped, or "x" would become a field of its own.
         return c.ChangeEnv(l, kOdd, "set", "K", "v w&x");
       },
       "POST", odd + "/env", kFormType, "key=K&op=set&value=v+w%26x"},
      {"ChangeAclmode",
       [](const Client& c, rpc::Logger* l) {
         return c.ChangeAclmode(l, kOdd, 1);
       },
       "POST", odd + "/aclmode", kFormType, "acl_mode=1"},
      {"ChangeMethod",
       [](const Client& c, rpc::Logger* l) {
         return c.ChangeMethod(l, kOdd, 1);
       },
       "POST", odd + "/method", kFormType, "method=1"},
      {"ChangeDesc version 0",
       [](const Client& c, rpc::Logger* l) {
         // Below version 1 the description belongs to the application itself, so the path has no
         // version segment.
         return c.ChangeDesc(l, kOdd, 0, "d");
       },
       "POST", odd + "/desc", kFormType, "desc=d"},
      {"ChangeDesc version -1",
       [](const Client& c, rpc::Logger* l) {
         // Takes the same branch as 0; a check for 0 alone would produce "/version/-1/desc".
         return c.ChangeDesc(l, kOdd, -1, "d");
       },
       "POST", odd + "/desc", kFormType, "desc=d"},
      {"ChangeDesc version 3",
       [](const Client& c, rpc::Logger* l) {
         return c.ChangeDesc(l, kOdd, 3, "d");
       },
       "POST", odd + "/version/3/desc", kFormType, "desc=d"},
      {"ChangeUrl",
       [](const Client& c, rpc::Logger* l) {
         return c.ChangeUrl(l, kOdd, "http://x/y");
       },
       "POST", odd + "/url", kFormType, "url=http%3A%2F%2Fx%2Fy"},
      {"Quota",
       [](const Client& c, rpc::Logger* l) { return c.Quota(l, kOdd, 8); },
       "POST", odd + "/quota", kFormType, "max_duplication=8"},
      {"ProviderQuota",
       [](const Client& c, rpc::Logger* l) {
         // The provider is escaped as one path segment, like an application name.
         return c.ProviderQuota(l, "p/q", "10:20");
       },
       "POST", "/provider/p%2Fq/quota", kFormType, "quota=10%3A20"},
      {"Bind",
       [](const Client& c, rpc::Logger* l) { return c.Bind(l, kOdd, "x", "y"); },
       "POST", odd, kFormType, "resource_entry=brenvik%3Ax%3Ay"},
      {"Setbase",
       [](const Client& c, rpc::Logger* l) {
         // Method and path are the same as for Bind; only the form field tells the two requests
         // apart.
         return c.Setbase(l, kOdd, "img");
       },
       "POST", odd, kFormType, "base_image=img"},
      {"Migrate",
       [](const Client& c, rpc::Logger* l) {
         // Distinct values show a mix-up of source and destination: the arguments are instance,
         // src, dest, but the form starts with dest.
         return c.Migrate(l, "i1", "s", "d");
       },
       "POST", "/vorns/migrate", kFormType, "dest=d&instance_id=i1&src=s"},
      // Builds, images and versions.
      {"Build", [](const Client& c, rpc::Logger* l) { return c.Build(l, kOdd).err; },
       "GET", odd + "/new", kFormType, ""},
      {"Buildlog",
       [](const Client& c, rpc::Logger* l) {
         return c.Buildlog(l, kOdd, 2).err;
       },
       "GET", odd + "/buildlog?version=2", kFormType, ""},
      {"Buildlog version 0",
       [](const Client& c, rpc::Logger* l) {
         // Version 0 is sent like any other number here, unlike in ImageInfo, where it removes the
         // query.
         return c.Buildlog(l, kOdd, 0).err;
       },
       "GET", odd + "/buildlog?version=0", kFormType, ""},
      {"Push",
       [](const Client& c, rpc::Logger* l) { return c.Push(l, kOdd, "d e").err; },
       "POST", odd + "/dockerimage", kFormType, "desc=d+e"},
      {"PushDone",
       [](const Client& c, rpc::Logger* l) {
         // The flag is written as the word "false", and the duration as plain seconds.
         return c.PushDone(l, "reg/img:3", false, 12).err;
       },
       "POST", "/vorns/dockerimage/state", kFormType,
       "image_name=reg%2Fimg%3A3&push_duration=12&push_success=false"},
      {"ImageInfo all versions",
       [](const Client& c, rpc::Logger* l) {
         // With version 0 the target must not even keep a bare "?".
         return c.ImageInfo(l, kOdd, 0).err;
       },
       "GET", odd + "/imageinfo", kFormType, ""},
      {"ImageInfo version 4",
       [](const Client& c, rpc::Logger* l) {
         return c.ImageInfo(l, kOdd, 4).err;
       },
       "GET", odd + "/imageinfo?version=4", kFormType, ""},
      {"ImageInfo negative version",
       [](const Client& c, rpc::Logger* l) {
         // Only 0 means all versions; a negative number is passed on for the hub to judge.
         return c.ImageInfo(l, kOdd, -2).err;
       },
       "GET", odd + "/imageinfo?version=-2", kFormType, ""},
      {"SwitchVornVer",
       [](const Client& c, rpc::Logger* l) {
         // The version goes into the query although this is a POST, and the body stays empty.
         return c.SwitchVornVer(l, kOdd, 5);
       },
       "POST", odd + "?version=5", kFormType, ""},
      {"RmVersion",
       [](const Client& c, rpc::Logger* l) {
         // The key is repeated for each version instead of joining the versions into one value.
         return c.RmVersion(l, kOdd, {"1", "3"}).err;
       },
       "DELETE", odd + "/version?versions=1&versions=3", nullptr, ""},
      {"RmVersion empty list",
       [](const Client& c, rpc::Logger* l) {
         // An empty list still leaves the "?" at the end of the target.
         return c.RmVersion(l, kOdd, {}).err;
       },
       "DELETE", odd + "/version?", nullptr, ""},
      {"SwitchVornFlavor",
       [](const Client& c, rpc::Logger* l) {
         // Escaping turns "big one&x" into "big+one%26x", so the flavor cannot add a second
         // parameter.
         return c.SwitchVornFlavor(l, kOdd, "big one&x");
       },
       "POST", odd + "?flavor=big+one%26x", kFormType, ""},
      // Instances and logs.
      {"Resize",
       [](const Client& c, rpc::Logger* l) { return c.Resize(l, kOdd, 3).err; },
       "POST", odd + "/resize", kFormType, "duplication=3"},
      {"Start",
       [](const Client& c, rpc::Logger* l) {
         // Both ends are included: 2 and 5 address instances 2, 3, 4 and 5. The form lists
         // index_end before index_start because of key order.
         return c.Start(l, kOdd, 2, 5).err;
       },
       "POST", odd + "/action", kFormType,
       "command=start&index_end=5&index_start=2"},
      {"Stop",
       [](const Client& c, rpc::Logger* l) { return c.Stop(l, kOdd, 1, 1).err; },
       "POST", odd + "/action", kFormType,
       "command=stop&index_end=1&index_start=1"},
      {"Upgrade",
       [](const Client& c, rpc::Logger* l) {
         return c.Upgrade(l, kOdd, 1, 2, 7).err;
       },
       "POST", odd + "/action", kFormType,
       "command=upgrade&index_end=2&index_start=1&upgrade_version=7"},
      {"State",
       [](const Client& c, rpc::Logger* l) { return c.State(l, kOdd, 1, 3).err; },
       "POST", odd + "/action", kFormType,
       "command=state&index_end=3&index_start=1"},
      {"FindInstances",
       [](const Client& c, rpc::Logger* l) {
         // The name appears twice, escaped as a segment in the path and as a value in the query.
         // Index 0 is sent, not dropped.
         return c.FindInstances(l, FindInstancesArgs{kOdd, 0}).err;
       },
       "GET", odd + "/instances?index=0&vapp=a+b%2Fc", nullptr, ""},
      {"Houses", [](const Client& c, rpc::Logger* l) { return c.Houses(l).err; },
       "GET", "/houses", kFormType, ""},
      {"GetLogs",
       [](const Client& c, rpc::Logger* l) {
         // An empty type is still sent as "type=". Closed is needed because a successful call
         // hands over an open stream.
         return Closed(c.GetLogs(l, kOdd, 2, GetLogsOptions{"", 10, false}));
       },
       "GET", odd + "/logs?index=2&stream=false&tail=10&type=", nullptr, ""},
      {"Log",
       [](const Client& c, rpc::Logger* l) {
         // Without real time the range is sent and version 3 must not show up in the target.
         return Closed(c.Log(l, kOdd, false, 3, "f", "t 1"));
       },
       "GET", "/v1/log?fop=a+b%2Fc&from=f&to=t+1&type=app", nullptr, ""},
      {"Log real time",
       [](const Client& c, rpc::Logger* l) {
         // In real time it is the other way round: the version is sent, and from and to are
         // ignored.
         return Closed(c.Log(l, "alpha", true, 3, "f", "t"));
       },
       "GET", "/v1/realtimelog?fop=alpha&type=app&version=3", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replies are registered by path alone, so the query is cut off; without a "?" find gives npos
    // and substr keeps the whole target. The body "null" decodes without error into the lists and
    // records alike, so one reply serves all rows.
    server_.Reply(c.method,
                  "/base/pre" + c.target.substr(0, c.target.find('?')), 200,
                  "null");
    // Earlier rows have left their requests in the record, so only the growth is compared.
    const size_t before = server_.Requests().size();
    vorn::Error err = c.call(client_, log());
    EXPECT_TRUE(err.ok()) << err.Text();
    const std::vector<Recorded> seen = server_.Requests();
    // Exactly one new request: a retry or a second call would fail here. The assertion also guards
    // back() against an empty list.
    ASSERT_EQ(seen.size(), before + 1);
    const Recorded& s = seen.back();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.target, "/base/pre" + c.target);
    EXPECT_EQ(s.body, c.body);
    // Counting shows that the header is absent, which differs from being present with an empty
    // value.
    if (c.type == nullptr) {
      EXPECT_EQ(s.Count("Content-Type"), 0u);
    } else {
      EXPECT_EQ(s.Header("Content-Type"), c.type);
    }
    // Ties the request to the caller's logger: the id sent must be the one the logger holds.
    EXPECT_EQ(s.Header("X-Reqid"), log_.ReqId());
    EXPECT_FALSE(s.Header("User-Agent").empty());
  }
}

// Replies decoded into the results the commands read.
TEST_F(HubTest, Replies) {
  struct Case {
    const char* name;
    const char* method;  // and path below Host + Prefix: what is asked
    const char* path;
    const char* body;  // a 200 "application/json" reply; "" has length 0
    // Returns void because the ASSERT macros leave the enclosing function with a plain return,
    // which a lambda returning a value could not use.
    std::function<void(const Client&, rpc::Logger*)> check;
  };
  const Case cases[] = {
      {"Info", "GET", "/vorns/alpha",
       R"({"vorn":"alpha","acl_mode":1,"envs":{"K":"V"},"quota":
                  {"max_duplication":4},"flavor":{"name":"s"},"x":[]})",
       [](const Client& c, rpc::Logger* l) {
         // The reply lacks many members and carries an unknown one, "x"; neither is an error, and
         // missing members keep their defaults.
         vorn::Result<VornInfo> r = c.Info(l, "alpha");
         ASSERT_TRUE(r.ok()) << r.err.Text();
         EXPECT_EQ(r.value.Vorn, "alpha");
         EXPECT_EQ(r.value.AclMode, 1);
         EXPECT_EQ(r.value.Quota.MaxDuplication, 4u);
         EXPECT_EQ(r.value.Flavor.Name, "s");
         EXPECT_THAT(r.value.Envs, ElementsAre(Pair("K", "V")));
       }},
      {"List", "GET", "/vorns", R"(["b","a"])",
       [](const Client& c, rpc::Logger* l) {
         vorn::Result<std::vector<std::string>> r = c.List(l);
         ASSERT_TRUE(r.ok()) << r.err.Text();
         // The hub's order is kept; the names are not sorted.
         EXPECT_THAT(r.value, ElementsAre("b", "a"));
       }},
      {"List null", "GET", "/vorns", "null",
       [](const Client& c, rpc::Logger* l) {
         vorn::Result<std::vector<std::string>> r = c.List(l);
         EXPECT_TRUE(r.ok()) << r.err.Text();
         EXPECT_TRUE(r.value.empty());
       }},
      {"CheckVornExist empty reply", "GET", "/vorn/exist", "",
       [](const Client& c, rpc::Logger* l) {
         // A reply of length 0 is no decoding error for this operation; the answer just stays
         // false.
         vorn::Result<bool> r = c.CheckVornExist(l, "alpha");
         EXPECT_TRUE(r.ok()) << r.err.Text();
         EXPECT_FALSE(r.value);
       }},
      {"CheckVornExist true", "GET", "/vorn/exist", "true",
       [](const Client& c, rpc::Logger* l) {
         vorn::Result<bool> r = c.CheckVornExist(l, "alpha");
         EXPECT_TRUE(r.ok()) << r.err.Text();
         EXPECT_TRUE(r.value);
       }},
      {"Build", "GET", "/vorns/alpha/new", R"({"token":"up:tok"})",
       [](const Client& c, rpc::Logger* l) {
         vorn::Result<std::string> r = c.Build(l, "alpha");
         EXPECT_TRUE(r.ok()) << r.err.Text();
         EXPECT_EQ(r.value, "up:tok");
       }},
      {"Buildlog", "GET", "/vorns/alpha/buildlog",
       R"({"log_url":"http://logs/1"})",
       [](const Client& c, rpc::Logger* l) {
         vorn::Result<std::string> r = c.Buildlog(l, "alpha", 1);
         EXPECT_TRUE(r.ok()) << r.err.Text();
         EXPECT_EQ(r.value, "http://logs/1");
       }},
      {"Buildlog decoding error gives no address", "GET",
       "/vorns/alpha/buildlog", R"({"log_url":3})",
       [](const Client& c, rpc::Logger* l) {
         // A number where text is expected is a decoding error, and the caller gets an empty
         // address along with it.
         vorn::Result<std::string> r = c.Buildlog(l, "alpha", 1);
         EXPECT_NE(r.err.As<vorn::json::DecodeError>(), nullptr);
         EXPECT_EQ(r.value, "");
       }},
      {"Push without update_state", "POST", "/vorns/alpha/dockerimage",
       R"({"token":"t","image_name":"i","registry_address":"r"})",
       [](const Client& c, rpc::Logger* l) {
         vorn::Result<PushRet> r = c.Push(l, "alpha", "");
         ASSERT_TRUE(r.ok()) << r.err.Text();
         EXPECT_EQ(r.value.ImageName, "i");
         EXPECT_EQ(r.value.RegistryAddress, "r");
         EXPECT_EQ(r.value.Token, "t");
         // A reply without the flag means false, so it asks for no PushDone report.
         EXPECT_FALSE(r.value.UpdateState);
       }},
      {"Push decoding error gives empty results", "POST",
       "/vorns/alpha/dockerimage", R"({"token":"t","update_state":"yes"})",
       [](const Client& c, rpc::Logger* l) {
         vorn::Result<PushRet> r = c.Push(l, "alpha", "");
         EXPECT_TRUE(r.err);
         // The token is valid by itself, but the bad update_state clears the whole result, so no
         // half-filled record gets out. Build behaves differently and keeps what was decoded.
         EXPECT_EQ(r.value.Token, "");
       }},
      {"ImageInfo", "GET", "/vorns/alpha/imageinfo",
       R"({"images":[{"state":2,"version":3,"desc":"d"},{"state":7}]})",
       [](const Client& c, rpc::Logger* l) {
         vorn::Result<std::vector<ImageInfo>> r = c.ImageInfo(l, "alpha", 0);
         ASSERT_TRUE(r.ok()) << r.err.Text();
         ASSERT_EQ(r.value.size(), 2u);
         // A state number is turned into text: 2 reads "build success", while 7 has no text of its
         // own and reads "unknown" without failing the decoding.
         EXPECT_EQ(r.value[0].State.String(), "build success");
         EXPECT_EQ(r.value[0].Version, 3);
         EXPECT_EQ(r.value[1].State.String(), "unknown");
       }},
      {"RmVersion", "DELETE", "/vorns/alpha/version",
       R"([{"version":1,"message":"ok"},{"version":3}])",
       [](const Client& c, rpc::Logger* l) {
         vorn::Result<std::vector<RmVersionRet>> r =
             c.RmVersion(l, "alpha", {"1", "3"});
         ASSERT_TRUE(r.ok()) << r.err.Text();
         ASSERT_EQ(r.value.size(), 2u);
         EXPECT_EQ(r.value[0].Message, "ok");
         EXPECT_EQ(r.value[1].Version, 3u);
       }},
      {"Resize", "POST", "/vorns/alpha/resize",
       R"([{"index":1,"state":"Running","version":2,"started_at":100}])",
       [](const Client& c, rpc::Logger* l) {
         vorn::Result<std::vector<InstanceState>> r = c.Resize(l, "alpha", 1);
         ASSERT_TRUE(r.ok()) << r.err.Text();
         ASSERT_EQ(r.value.size(), 1u);
         EXPECT_EQ(r.value[0].Index, 1);
         EXPECT_EQ(r.value[0].State, "Running");
         EXPECT_EQ(r.value[0].Version, 2u);
         EXPECT_EQ(r.value[0].StartedAt, 100);
       }},
      {"State reply that is not a list", "POST", "/vorns/alpha/action",
       R"({"index":1})",
       [](const Client& c, rpc::Logger* l) {
         vorn::Result<std::vector<InstanceState>> r = c.State(l, "alpha", 1, 1);
         ASSERT_NE(r.err.As<vorn::json::DecodeError>(), nullptr)
             << r.err.Text();
         // Pins the full message, including the type name in it, which is not spelled like the C++
         // type; renaming the struct must not change this text.
         EXPECT_EQ(r.err.Text(),
                   "json: cannot unmarshal object into value of type "
                   "[]vornhub.InstanceState");
       }},
      {"Houses", "GET", "/houses",
       R"([{"house_name":"h","read_only":true,"last_heartbeat":9}])",
       [](const Client& c, rpc::Logger* l) {
         vorn::Result<std::vector<HouseInfo>> r = c.Houses(l);
         ASSERT_TRUE(r.ok()) << r.err.Text();
         ASSERT_EQ(r.value.size(), 1u);
         EXPECT_TRUE(r.value[0].ReadOnly);
         EXPECT_EQ(r.value[0].LastHeartBeat, 9);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registered without a query, so calls that add one, such as Buildlog with its version, still
    // match.
    server_.Handle(c.method, std::string("/base/pre") + c.path,
                   Answer(200, kJsonType, c.body));
    // A failed ASSERT inside the lambda ends only that row's check; the loop goes on with the next
    // row.
    c.check(client_, log());
  }
}

// A refused request reaches the caller as the RPC error record.
TEST_F(HubTest, ErrorReplies) {
  struct Case {
    const char* name;
    const char* method;  // and path below Host + Prefix: what is asked
    const char* path;
    int status;
    const char* type;
    const char* body;
    // Returns the error for the common checks below, so these lambdas can use EXPECT but not
    // ASSERT.
    std::function<vorn::Error(const Client&, rpc::Logger*)> call;
    const char* text;
  };
  const Case cases[] = {
      {"Info 404", "GET", "/vorns/alpha", 404,
       "application/json; charset=utf-8", R"({"error":"no such entry"})",
       [](const Client& c, rpc::Logger* l) {
         vorn::Result<VornInfo> r = c.Info(l, "alpha");
         // The body of an error reply is not decoded into the record.
         EXPECT_EQ(r.value.Vorn, "");
         return r.err;
       },
       "no such entry"},
      {"Register 201", "POST", "/vorns", 201, kJsonType, "{}",
       [](const Client& c, rpc::Logger* l) {
         // For operations that decode their reply, 201 is not a success although it is a 2xx
         // status. With no "error" member in the body, the message falls back to the status text,
         // "Created".
         return c.Register(l, "alpha", 2, "d");
       },
       "Created"},
      {"Build 201 still gives the decoded token", "GET", "/vorns/alpha/new",
       201, kJsonType, R"({"token":"t"})",
       [](const Client& c, rpc::Logger* l) {
         vorn::Result<std::string> r = c.Build(l, "alpha");
         // The caller sees both the error and the token, so testing the value alone would not
         // reveal the failure.
         EXPECT_EQ(r.value, "t");
         return r.err;
       },
       "Created"},
      {"Resize 400", "POST", "/vorns/alpha/resize", 400, kJsonType,
       R"({"error":"invalid args"})",
       [](const Client& c, rpc::Logger* l) {
         vorn::Result<std::vector<InstanceState>> r = c.Resize(l, "alpha", 3);
         EXPECT_TRUE(r.value.empty());
         return r.err;
       },
       "invalid args"},
      {"Log 404", "GET", "/v1/log", 404, kJsonType,
       R"({"error":"no such app"})",
       [](const Client& c, rpc::Logger* l) {
         // A refused log request yields no stream, so there is nothing for the caller to close.
         vorn::Result<http::BodyPtr> r = c.Log(l, "alpha", false, 0, "f", "t");
         EXPECT_EQ(r.value, nullptr);
         return r.err;
       },
       "no such app"},
      {"GetLogs 500 text", "GET", "/vorns/alpha/logs", 500, "text/plain",
       "boom",
       [](const Client& c, rpc::Logger* l) {
         // The plain text "boom" is not taken as the message; the status text is used in its
         // place.
         vorn::Result<http::BodyPtr> r =
             c.GetLogs(l, "alpha", 1, GetLogsOptions{"t", 0, true});
         EXPECT_EQ(r.value, nullptr);
         return r.err;
       },
       "Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply carries an id of its own, which the error record must report instead of the
    // logger's.
    server_.Handle(c.method, std::string("/base/pre") + c.path,
                   Answer(c.status, c.type, c.body, {{"X-Reqid", "hub-id"}}));
    vorn::Error err = c.call(client_, log());
    const rpc::ErrorInfo* info = err.As<rpc::ErrorInfo>();
    // Stops before the null dereference below when the error is of another kind, such as a
    // transport or decoding error.
    ASSERT_NE(info, nullptr) << err.Text();
    EXPECT_EQ(info->Error(), c.text);
    EXPECT_EQ(info->Code, c.status);
    EXPECT_EQ(info->Reqid, "hub-id");
  }
}

// Any 2xx log reply is the caller's stream, read as sent and not decoded.
TEST_F(HubTest, LogStreamIsTheBody) {
  // 206 counts as success here, in contrast to the 201 replies that other operations turn into
  // errors.
  for (int status : {200, 206}) {
    SCOPED_TRACE(status);
    // The second line looks like an error reply; it must reach the reader as plain log text.
    server_.Handle("GET", "/base/pre/v1/log",
                   Answer(status, "text/plain", "line 1\n{\"error\":\"x\"}\n"));
    vorn::Result<http::BodyPtr> r =
        client_.Log(log(), "alpha", false, 0, "f", "t");
    ASSERT_TRUE(r.ok()) << r.err.Text();
    ASSERT_NE(r.value, nullptr);
    vorn::Result<std::string> text = http::ReadAll(*r.value);
    // Closes before the read result is asserted, since a failed ASSERT would leave the test with
    // the stream still open.
    EXPECT_TRUE(r.value->Close().ok());
    ASSERT_TRUE(text.ok()) << text.err.Text();
    EXPECT_EQ(text.value, "line 1\n{\"error\":\"x\"}\n");
  }
}

TEST_F(HubTest, TransportErrorPassesThrough) {
  // Changes a copy so that the fixture's client keeps pointing at the test server; the copy still
  // shares its HTTP client.
  Client c = client_;
  // Normally nothing listens on port 1, so the connection fails before any reply exists.
  c.Host = "http://127.0.0.1:1";
  vorn::Result<VornInfo> r = c.Info(log(), "alpha");
  ASSERT_TRUE(r.err);
  // An ErrorInfo stands for a reply from the hub, so its absence lets callers tell that none
  // arrived.
  EXPECT_EQ(r.err.As<rpc::ErrorInfo>(), nullptr);
  vorn::Result<http::BodyPtr> s = c.Log(log(), "alpha", false, 0, "f", "t");
  ASSERT_TRUE(s.err);
  EXPECT_EQ(s.value, nullptr);
}

// Only a whole number above 0 is a version a reply names; a reply of
// another shape names none and is no error.
TEST(NamedVersionTest, TakesOnlyAWholePositiveNumber) {
  struct Case {
    const char* reply;
    std::optional<int64_t> version;
  };
  // The limits are tested on both sides: the largest int64_t is accepted, and one more is rejected
  // rather than wrapped to a negative number. Text "7" and the fraction 7.5 are not converted, and
  // an array or null must not make the member lookup throw.
  const Case cases[] = {
      {R"({"key":"src/a.tar","version":7})", 7},
      {R"({"version":9223372036854775807})", INT64_MAX},
      {R"({"version":9223372036854775808})", std::nullopt},
      {R"({"version":0})", std::nullopt},
      {R"({"version":-3})", std::nullopt},
      {R"({"version":"7"})", std::nullopt},
      {R"({"version":7.5})", std::nullopt},
      {R"({"key":"src/a.tar"})", std::nullopt},
      {R"([7])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // The json parser throws on malformed text, so rows here must be valid JSON; replies that are
    // not JSON are covered through PushDone below.
    EXPECT_EQ(NamedVersion(nlohmann::json::parse(c.reply)), c.version);
  }
}

TEST_F(HubTest, PushDoneReturnsTheVersionTheReplyNames) {
  struct Case {
    const char* body;
    std::optional<int64_t> version;
  };
  // The last two bodies are not JSON at all. The report has still been accepted by then, so the
  // call must succeed and simply name no version.
  const Case cases[] = {
      {R"({"version":4})", 4},
      {"{}", std::nullopt},
      {"", std::nullopt},
      {"done", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server_.Reply("POST", "/base/pre/vorns/dockerimage/state", 200, c.body);
    vorn::Result<std::optional<int64_t>> made =
        client_.PushDone(log(), "reg/img:3", true, 1);
    // A failure here ends the whole test, as the assertion stands in the loop itself and not in a
    // lambda.
    ASSERT_TRUE(made.ok()) << made.err.Text();
    EXPECT_EQ(made.value, c.version);
  }
}

}  // namespace
}  // namespace vorn::hub
