// Black-box checks of VORNADM_OUTPUT=json: every command that prints
// records writes exactly one JSON document on standard output, whose
// members have the types the README's table gives; failures are one JSON
// object on standard error with the exit status of the text mode.
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/hosts_file.h"
#include "tests/hub_fixture.h"
#include "tests/in_process.h"

namespace {

using nlohmann::json;
using vorn::harness::Invocation;
using vorn::harness::RunResult;

// A shape: for an object, each member's shape (and no other member); for
// an array, the shape every element has; a string names the JSON type(s) a
// value may have ("string", "number" for an integer, "bool", "null",
// joined with "|"). Returns "" or what does not match, with its path.
std::string Mismatch(const json& value, const json& shape,
                     const std::string& path = "") {
  // A string is a leaf of the shape, an array or object recurses with a longer path. The first
  // mismatch found ends the walk, so the result names one place even when several differ.
  if (shape.is_string()) {
    const std::string want = shape.get<std::string>();
    // An integer, signed or unsigned, is a "number" here. A fraction such as 1.5 falls through to
    // "other" and so fails a "number" shape, which keeps counts and Unix times whole.
    std::string have = value.is_string()           ? "string"
                       : value.is_number_integer() ? "number"
                       : value.is_boolean()        ? "bool"
                       : value.is_null()           ? "null"
                       : value.is_object()         ? "object"
                       : value.is_array()          ? "array"
                                                   : "other";
    // Tries the alternatives between bars from left to right. For want "string|null" and have
    // "null", the first bar is at 6 and "string" differs; start becomes 7, no further bar is
    // found, and substr takes the rest, "null", which matches.
    for (size_t start = 0;;) {
      const size_t bar = want.find('|', start);
      if (want.substr(start, bar - start) == have) return "";
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    return path + ": " + have + ", want " + want;
  }
  if (shape.is_array()) {
    if (!value.is_array()) return path + ": not an array";
    // The shape's first element applies to every element of the value. An empty array therefore
    // passes without its element shape being tried, so cases that expect entries also name values
    // inside them.
    for (size_t i = 0; i < value.size(); ++i) {
      std::string m =
          Mismatch(value[i], shape[0], path + "/" + std::to_string(i));
      if (!m.empty()) return m;
    }
    return "";
  }
  if (!value.is_object()) return path + ": not an object";
  for (const auto& [key, member] : shape.items()) {
    // Has to come before value[key]: value is const, and operator[] on a const object requires the
    // key to exist.
    if (!value.contains(key)) return path + "/" + key + ": missing";
    std::string m = Mismatch(value[key], member, path + "/" + key);
    if (!m.empty()) return m;
  }
  // The loop above finds members that are missing or of the wrong type; this one finds extra ones.
  // Together they make an object shape exact, so a new output member fails the test until the
  // shape lists it. A leaf "object", as used for envs, leaves the members open.
  for (const auto& [key, member] : value.items()) {
    if (!shape.contains(key)) return path + "/" + key + ": not in the table";
  }
  return "";
}

// One application without the enclosing "apps" array, which the record test adds before parsing.
// The two creation times may be null, but they must be present even then, since a nullable type
// does not make a member optional.
constexpr char kApp[] = R"({
  "vorn": "string", "owner": "number", "version": "number",
  "acl_mode": "number", "acl_mode_name": "string",
  "method": "number", "method_name": "string",
  "url": "string", "desc": "string",
  "create_time": "string|null", "create_time_unix": "number|null",
  "duplication": "number", "quota": {"max_duplication": "number"},
  "flavor": {"name": "string", "resource": {"cpu": "number", "mem": "number",
             "net": "number", "disk": "number", "iops": "number"}},
  "envs": "object", "acl_list": ["number"]})";

// Null stands for what an instance does not have. Instance 2 of kStates has started_at 0, so its
// start and uptime are expected as null, while the empty error of instance 1 becomes null rather
// than "".
constexpr char kInstances[] = R"({"app": "string", "instances": [{
  "index": "number", "version": "number", "flavor": "string",
  "state": "string", "error": "string|null",
  "started_at": "string|null", "started_at_unix": "number|null",
  "uptime_seconds": "number|null"}]})";

// Carries the state both as words and as the hub's number: the cases pair 0 with "building", 1
// with "build failed" and 2 with "build success".
constexpr char kVersions[] = R"({"apps": [{"app": "string", "versions": [{
  "version": "number", "state": "string", "state_code": "number",
  "desc": "string", "create_at": "string|null",
  "create_at_unix": "number|null"}]}]})";

constexpr char kRemovals[] =
    R"({"app": "string", "removed": [{"version": "number", "message": "string"}]})";

// Shared by build and pushimage. An upload answered with version 3 gives that number and the state
// looked up for it; an upload answered with plain "stored" gives null for version, state and
// state_code together.
constexpr char kMade[] = R"({"app": "string", "version": "number|null",
  "state": "string|null", "state_code": "number|null"})";

// create_time is in nanoseconds. 1500000000123456789 splits into 1500000000 seconds, expected as
// create_time_unix, and 123456789 nanoseconds, expected as the fraction of the text form
// "2017-07-14T02:40:00.123456789Z".
constexpr char kInfoReply[] =
    R"({"vorn":"a","owner":7,"acl_mode":1,"acl_list":[3,4],)"
    R"("create_time":1500000000123456789,"method":0,"url":"","desc":"d",)"
    R"("duplication":2,"quota":{"max_duplication":8},"version":3,)"
    R"("flavor":{"name":"M1C2","resource":{"cpu":2,"mem":1024,"net":1,)"
    R"("disk":10,"iops":100}},"envs":{"K":"V"}})";

// Instance 1 runs since a known time, 2 has failed.
constexpr char kStates[] =
    R"([{"index":1,"state":"Running","error":"","flavor":"M1C2","version":3,)"
    R"("started_at":1500000000},{"index":2,"state":"Stopped","error":"boom",)"
    R"("flavor":"M1C2","version":3,"started_at":0}])";

constexpr char kImages[] =
    R"({"images":[{"state":2,"version":1,"create_at":1500000000000000000,)"
    R"("desc":"one"},{"state":0,"version":2,"create_at":1500000001500000000,)"
    R"("desc":"two"}]})";

// The path is relative to the hub: the tests pass it through Hub(), which turns "/vorns/a" into
// "/v1/vorn/vorns/a". Replies of other services, such as the upload at "/up", cannot be written in
// this form and are registered by the Script methods.
struct Reply {
  const char* method;
  const char* path;
  int status;
  const char* body;
};

class JsonOutputTest : public vorn::harness::HubTest {
 protected:
  // Uses the fixture's home_, which holds the stored token, so commands get past the credential
  // check. A test that needs a run without a token has to build its own Invocation.
  RunResult Json(std::vector<std::string> args) {
    Invocation invocation;
    invocation.args = std::move(args);
    invocation.args.push_back("--config");
    invocation.args.push_back(hosts_file_);
    invocation.home = home_.path();
    invocation.env["VORNADM_OUTPUT"] = "json";
    // The test's server is the Docker Engine of pushimage as well.
    invocation.env["DOCKER_HOST"] =
        "tcp://127.0.0.1:" + std::to_string(server_.port());
    return vorn::harness::RunInProcess(invocation);
  }

  // A build of application "a" whose upload answers `upload_reply`.
  void ScriptBuild(const std::string& upload_reply) {
    ScriptBuildOfA();
    server_.Reply("POST", "/up", 200, upload_reply);
  }

  // The hub's push target for application "a", and an engine that holds
  // the image "img" and pushes it; the completion report names version 4.
  void ScriptPush() {
    // A local array, so the handler below captures it by copy: the handler runs during the
    // command, after ScriptPush has returned and this array is gone.
    constexpr char kTarget[] = "reg.test:5000/vorn/a:t1";
    server_.Reply("POST", Hub("/vorns/a/dockerimage"), 200,
                  std::string(R"({"token":"t","image_name":")") + kTarget +
                      R"(","update_state":true,)"
                      R"("registry_address":"reg.test:5000"})");
    server_.Reply("POST", Hub("/vorns/dockerimage/state"), 200,
                  R"({"version":4})");
    server_.Reply("GET", "/version", 200, R"({"ApiVersion":"1.41"})");
    server_.Handle(
        "GET", "/v1.20/images/json",
        [kTarget](const httplib::Request& req, httplib::Response& res) {
          // Both kinds of lookup arrive at this one path and differ in the filter. A lookup of the
          // target name gets an empty list, any other gets image abc123, so the engine appears to
          // hold "img" but not yet the name it is to be pushed under.
          const bool target = req.get_param_value("filter") == kTarget;
          res.set_content(target ? "[]"
                                 : R"([{"Id":"abc123",)"
                                   R"("RepoTags":["img:latest"]}])",
                          "application/json");
        });
    server_.Reply("POST", "/v1.20/images/abc123/tag", 201, "");
    // The push path carries the repository without its tag, while the DELETE below names the full
    // target including ":t1". Both have to follow kTarget if it changes.
    server_.Reply("POST", "/v1.20/images/reg.test:5000/vorn/a/push", 200,
                  "{\"status\":\"Pushed\"}\r\n");
    server_.Reply("DELETE", std::string("/v1.20/images/") + kTarget, 200, "[]");
  }
};

TEST_F(JsonOutputTest, EveryRecordCommandWritesOneTypedDocument) {
  // Each entry is one command line with its peers and expected document. Cases run in order
  // against one server and one HOME, and several script the same path with a different body, so
  // replies are registered right before the run they belong to. A null shape selects the info
  // document, built below from kApp.
  struct Case {
    std::vector<std::string> args;
    std::vector<Reply> replies;
    const char* shape;
    // A few values that show the mapping, as JSON pointer and value.
    std::vector<std::pair<const char*, const char*>> values;
    // Peers beyond the replies, when the command needs them.
    std::function<void()> setup = nullptr;
  } cases[] = {
      {{"list"},
       {{"GET", "/vorns", 200, R"(["a","b"])"}},
       R"({"apps": ["string"]})",
       {{"/apps", R"(["a","b"])"}}},
      {{"info", "a"},
       {{"GET", "/vorns/a", 200, kInfoReply}},
       nullptr,  // kApp inside {"apps": [...]}
       {{"/apps/0/create_time", R"("2017-07-14T02:40:00.123456789Z")"},
        {"/apps/0/create_time_unix", "1500000000"},
        {"/apps/0/acl_mode_name", R"("PROTECTED")"},
        {"/apps/0/envs", R"({"K":"V"})"}}},
      {{"version", "a"},
       {{"GET", "/vorns/a/imageinfo", 200, kImages}},
       kVersions,
       {{"/apps/0/versions/0/version", "2"},
        {"/apps/0/versions/0/state", R"("building")"},
        {"/apps/0/versions/0/create_at", R"("2017-07-14T02:40:01.5Z")"},
        {"/apps/0/versions/1/state_code", "2"}}},
      // One version alone is the same document with one entry. A time the
      // hub does not send (its records read 0 then) is no time at all.
      {{"version", "a", "-v", "1"},
       {{"GET", "/vorns/a/imageinfo", 200,
         R"({"images":[{"state":1,"version":1,"create_at":0,"desc":""}]})"}},
       kVersions,
       {{"/apps/0/versions/0/state", R"("build failed")"},
        {"/apps/0/versions/0/create_at", "null"},
        {"/apps/0/versions/0/create_at_unix", "null"}}},
      {{"version", "a"},
       {{"GET", "/vorns/a/imageinfo", 200,
         R"({"images":[{"state":2,"version":1,"desc":""}]})"}},
       kVersions,
       {{"/apps/0/versions/0/create_at", "null"},
        {"/apps/0/versions/0/create_at_unix", "null"}}},
      {{"info", "a"},
       {{"GET", "/vorns/a", 200, R"({"vorn":"a","owner":7,"version":3})"}},
       nullptr,
       {{"/apps/0/create_time", "null"}, {"/apps/0/create_time_unix", "null"}}},
      {{"versions", "a"},
       {{"GET", "/vorns/a/imageinfo", 200, R"({"images":[]})"}},
       kVersions,
       {{"/apps/0/versions", "[]"}}},
      {{"version", "a", "-c", "-v", "2"},
       {{"POST", "/vorns/a", 200, ""}},
       R"({"app": "string", "version": "number"})",
       {{"/version", "2"}}},
      {{"chver", "a", "-c", "2"},
       {{"POST", "/vorns/a", 200, ""}},
       R"({"app": "string", "version": "number"})",
       {{"/version", "2"}}},
      {{"version", "a", "-r", "-v", "2"},
       {{"DELETE", "/vorns/a/version", 200,
         R"([{"version":2,"message":"ok"}])"}},
       kRemovals,
       {{"/removed/0/version", "2"}}},
      {{"rmversion", "a", "2"},
       {{"DELETE", "/vorns/a/version", 200,
         R"([{"version":2,"message":"ok"}])"}},
       kRemovals,
       {{"/removed/0/message", R"("ok")"}}},
      {{"state", "a", "-r", "1:2"},
       {{"POST", "/vorns/a/action", 200, kStates}},
       kInstances,
       {{"/instances/0/started_at", R"("2017-07-14T02:40:00Z")"},
        {"/instances/0/error", "null"},
        {"/instances/1/error", R"("boom")"},
        {"/instances/1/uptime_seconds", "null"},
        {"/instances/1/started_at", "null"}}},
      {{"start", "a", "-i", "1"},
       {{"POST", "/vorns/a/action", 200, kStates}},
       kInstances,
       {}},
      {{"stop", "a", "-i", "1"},
       {{"POST", "/vorns/a/action", 200, kStates}},
       kInstances,
       {}},
      // One scripted reply answers both the stop and the start.
      {{"restart", "a", "-i", "1"},
       {{"POST", "/vorns/a/action", 200, kStates}},
       kInstances,
       {}},
      {{"upgrade", "a", "-i", "1"},
       {{"POST", "/vorns/a/action", 200, kStates}},
       kInstances,
       {}},
      {{"state", "a"},
       {{"GET", "/vorns/a", 200, R"({"duplication":0})"}},
       kInstances,
       {{"/instances", "[]"}}},
      {{"resize", "a", "-n", "2"},
       {{"POST", "/vorns/a/resize", 200, "[]"},
        {"POST", "/vorns/a/action", 200, kStates}},
       kInstances,
       {{"/instances/0/index", "1"}}},
      {{"resize", "a", "-n", "0"},
       {{"POST", "/vorns/a/resize", 200, "[]"}},
       kInstances,
       {{"/instances", "[]"}}},
      {{"env", "a"},
       {{"GET", "/vorns/a", 200, kInfoReply}},
       R"({"app": "string", "envs": {"K": "string"}})",
       {}},
      {{"reg", "a", "b", "-m", "0", "-d", "x"},
       {{"POST", "/vorns", 200, ""}},
       R"({"apps": [{"vorn": "string", "acl_mode": "number",
                     "acl_mode_name": "string", "desc": "string"}]})",
       {{"/apps/1/vorn", R"("b")"}, {"/apps/0/acl_mode_name", R"("PUBLIC")"}}},
      {{"reg", "a", "-u"},
       {{"DELETE", "/vorns/a", 200, ""}},
       R"({"removed": ["string"]})",
       {{"/removed", R"(["a"])"}}},
      {{"unreg", "a"},
       {{"DELETE", "/vorns/a", 200, ""}},
       R"({"removed": ["string"]})",
       {}},
      {{"login", "-u", "AK", "-p", "SK"},
       {},
       R"({"credential": "string"})",
       {{"/credential", R"("access_key")"}}},
      // The upload names its version, whose state is looked up once.
      {{"build", "a", "-f", home_.path() + "/src"},
       {{"GET", "/vorns/a/imageinfo", 200,
         R"({"images":[{"state":0,"version":3,"create_at":1,"desc":""}]})"}},
       kMade,
       {{"/version", "3"}, {"/state", R"("building")"}, {"/state_code", "0"}},
       [this] { ScriptBuild(R"({"key":"src/a/1.tar","version":3})"); }},
      // An upload that names no version: nothing is known, nothing asked.
      {{"build", "a", "-f", home_.path() + "/src"},
       {},
       kMade,
       {{"/version", "null"}, {"/state", "null"}, {"/state_code", "null"}},
       [this] { ScriptBuild("stored"); }},
      {{"pushimage", "a", "img"},
       {{"GET", "/vorns/a/imageinfo", 200,
         R"({"images":[{"state":2,"version":4,"create_at":1,"desc":""}]})"}},
       kMade,
       {{"/version", "4"}, {"/state", R"("build success")"}},
       [this] { ScriptPush(); }},
  };
  // Built at run time because kApp is a separate constant and cannot be joined to the surrounding
  // literals. It has to outlive the loop, since the cases with a null shape parse it there.
  const std::string app_shape = std::string(R"({"apps": [)") + kApp + "]}";
  for (const Case& c : cases) {
    SCOPED_TRACE(vorn::harness::CommandLine(c.args));
    // The setup supplies what lies outside the hub's reply table: the source folder and upload for
    // build, the engine for pushimage. It must precede the run, as the command contacts these
    // peers while it works.
    if (c.setup) c.setup();
    for (const Reply& r : c.replies) {
      server_.Reply(r.method, Hub(r.path), r.status, r.body);
    }
    RunResult r = Json(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Guards the next check: on empty output find returns npos and size() - 1 wraps round to the
    // same value, so the two would compare equal.
    ASSERT_FALSE(r.out.empty());
    // The first line break must also be the last character. For "{}\n" both sides are 2; a second
    // line or a missing final break makes them differ.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    // With exceptions turned off, bad input yields a discarded value, which the assertion reports
    // with the raw output. Text after the first document is a parse error too, so this also proves
    // that there is just one.
    json doc = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    json shape = json::parse(c.shape != nullptr ? c.shape : app_shape);
    EXPECT_EQ(Mismatch(doc, shape), "") << r.out;
    for (const auto& [pointer, want] : c.values) {
      // Both sides are compared as parsed JSON, so member order and spacing do not matter. The
      // function at throws when the pointer leads nowhere, so an absent member fails the test
      // instead of passing for null.
      EXPECT_EQ(doc.at(json::json_pointer(pointer)), json::parse(want))
          << pointer << " in " << r.out;
    }
  }
}

// Commands that only report success keep their text on standard output;
// when one of their calls fails, standard output stays empty, as for every
// failure in this mode.
TEST_F(JsonOutputTest, CommandsThatOnlyReportSuccessKeepTheirText) {
  // Here the output is compared byte for byte. In the last case the first application succeeds and
  // the second gets 403: the expected output is empty, so even the lines about the successful one
  // must not appear.
  struct Case {
    std::vector<std::string> args;
    std::vector<Reply> replies;
    int status;
    const char* out;
  } cases[] = {
      {{"apply", "a", "b"},
       {{"POST", "/vorns/a/apply", 200, ""},
        {"POST", "/vorns/b/apply", 200, ""}},
       0,
       "Applying vorn a...\nApply vorn app a succeed.\n"
       "Applying vorn b...\nApply vorn app b succeed.\n"},
      {{"apply", "-u", "a"},
       {{"POST", "/vorns/a/unapply", 200, ""}},
       0,
       "Revoking vorn a...\nRevoke vorn app a succeed.\n"},
      {{"unapply", "a"},
       {{"POST", "/vorns/a/unapply", 200, ""}},
       0,
       "Revoking vorn a...\nRevoke vorn app a succeed.\n"},
      {{"apply", "a", "b"},
       {{"POST", "/vorns/a/apply", 200, ""},
        {"POST", "/vorns/b/apply", 403, R"({"error":"apply not permitted"})"}},
       1,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vorn::harness::CommandLine(c.args));
    // Registered per case because the table scripts POST /vorns/b/apply twice, with 200 in the
    // first case and 403 in the last.
    for (const Reply& r : c.replies) {
      server_.Reply(r.method, Hub(r.path), r.status, r.body);
    }
    RunResult r = Json(c.args);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Standard error is pinned to empty for successes alone; a failure writes its error object
    // there, whose form the next test checks.
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
    }
  }
}

// A failure keeps its status and writes one object on standard error;
// standard output stays empty.
TEST_F(JsonOutputTest, FailuresAreOneObjectOnStandardError) {
  // Scripted once, outside the loop, because the first case alone reaches the hub. The others fail
  // on their arguments, which is why they expect no request id.
  server_.Reply("GET", Hub("/vorns/a"), 404,
                R"({"error":"no such vorn found"})");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* kind;
    bool has_request_id;
    const char* error_start;
  } cases[] = {
      {{"info", "a"}, 1, "request", true, "Failed to get detailed info of a: "},
      {{"info"}, 1, "usage", false, "Missing vorn app name"},
      {{"nosuch"}, 1, "usage", false, "unknown command"},
      {{"list", "--nosuch"}, 1, "usage", false, "unknown flag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vorn::harness::CommandLine(c.args));
    RunResult r = Json(c.args);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.out, "");
    json doc = json::parse(r.err, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.err;
    // The shape demands request_id in every error object, as a string or null. The check on
    // has_request_id then settles which of the two a case must have.
    EXPECT_EQ(Mismatch(doc, json::parse(R"({"error": "string",
        "request_id": "string|null", "kind": "string"})")),
              "")
        << r.err;
    EXPECT_EQ(doc["kind"], c.kind);
    EXPECT_EQ(doc["request_id"].is_string(), c.has_request_id);
    // Searching backwards from position 0 can match nowhere but at the start, so a result of 0
    // means "begins with" and anything else gives npos. The case fixes the beginning, leaving the
    // rest of the message free.
    EXPECT_EQ(doc["error"].get<std::string>().rfind(c.error_start, 0), 0u)
        << doc["error"];
  }
}

// Without a credential the message that text mode writes on standard
// output comes as the error object, with status 255.
TEST_F(JsonOutputTest, MissingCredentialIsAnErrorObject) {
  // Built by hand instead of through Json(), which would supply the HOME with the stored token. No
  // reply is scripted either, as the command is expected to stop before it asks the hub for
  // anything.
  Invocation invocation;
  invocation.args = {"list", "--config", hosts_file_};
  invocation.env["VORNADM_OUTPUT"] = "json";
  RunResult r = vorn::harness::RunInProcess(invocation);  // a fresh HOME
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.out, "");
  json doc = json::parse(r.err, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.err;
  EXPECT_EQ(doc["kind"], "local");
  // Looks for the phrase anywhere in the message, so wording around it may change.
  EXPECT_NE(doc["error"].get<std::string>().find("Please login first"),
            std::string::npos);
}

// Text stays the default, and a value that is neither format is refused
// before any request.
TEST_F(JsonOutputTest, TheVariableTakesJsonOrText) {
  // A variable that is set but empty must behave like "text". Both rounds expect the plain
  // listing, one name and a line break, with no JSON around it.
  for (const char* value : {"", "text"}) {
    SCOPED_TRACE(value);
    server_.Reply("GET", Hub("/vorns"), 200, R"(["a"])");
    Invocation invocation;
    invocation.args = {"list", "--config", hosts_file_};
    invocation.home = home_.path();
    invocation.env["VORNADM_OUTPUT"] = value;
    RunResult r = vorn::harness::RunInProcess(invocation);
    EXPECT_EQ(r.out, "a\n");
  }
  Invocation invocation;
  invocation.args = {"list", "--config", hosts_file_};
  invocation.home = home_.path();
  // No reply is scripted for this run, in line with the refusal coming before any request.
  invocation.env["VORNADM_OUTPUT"] = "yaml";
  RunResult r = vorn::harness::RunInProcess(invocation);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // ErrorText requires the date-and-time prefix and strips it, so this also shows that the refusal
  // is reported as text: with no valid format chosen, the JSON error object is not used.
  EXPECT_EQ(ErrorText(r),
            "VORNADM_OUTPUT=yaml is not an output format: use json or text.\n");
}

}  // namespace
