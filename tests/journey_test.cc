// A new user's whole road through the tool, run once after a password login
// and once after an access-key login: from logged out through registering,
// configuring, scaling and operating one application to deleting it again.
// The fake hub remembers what each step did, so every step's output depends
// on the steps before it; every output and every request is checked.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "settings/settings.h"
#include "tests/harness.h"
#include "tests/hosts_file.h"

namespace {

using nlohmann::json;
using vorn::harness::Recorded;
using vorn::harness::RunResult;

// Handed to the tool through its environment and expected back in the token request. Journey
// spells both client values out in its expected body, so a change here has to be made there too.
constexpr char kClientId[] = "journey-client";
constexpr char kClientSecret[] = "journey-secret";
constexpr char kToken[] = "journey-token";
constexpr char kAccessKey[] = "AK";
constexpr char kSecretKey[] = "SK";
constexpr char kFormType[] = "application/x-www-form-urlencoded";

constexpr char kApp[] = "/v1/vorn/vorns/app";
constexpr char kAction[] = "/v1/vorn/vorns/app/action";

enum class LoginKind { kPassword, kKey };

// One instance as the fake hub keeps it; instance i is at position i - 1.
struct Instance {
  std::string state;
  int64_t started_at = 0;
};

// What the fake hub knows of the user's one application.
struct HubState {
  // Guards the fields below, which handlers on the server's threads read and change.
  std::mutex mu;
  bool exists = false;
  // 2 shows as PRIVATE and 0 as PUBLIC in the journey's info output.
  int acl_mode = 0;
  std::string desc;
  std::map<std::string, std::string> envs;
  // Its size is the application's duplication; there is no separate count to keep in step.
  std::vector<Instance> instances;
};

json InstanceJson(size_t index, const Instance& in) {
  return {{"index", index}, {"state", in.state},
          {"error", ""},    {"flavor", "M0C1"},
          {"version", 0},   {"started_at", in.started_at}};
}

int64_t Param(const httplib::Request& req, const char* key) {
  return std::strtoll(req.get_param_value(key).c_str(), nullptr, 10);
}

// The hub's side of each endpoint the journey uses. Each handler returns
// the JSON reply; replies to a missing application are the hub's 404.
void ServeHub(vorn::harness::StrictServer& server, HubState& hub) {
  using Body = std::function<json(const httplib::Request&)>;
  // Wraps a handler body with what these endpoints share: the lock, the 404 for a missing
  // application and the JSON reply. needs_app and body are copied into the handler, as the
  // parameters are gone when a request arrives.
  auto on = [&server, &hub](const std::string& method, const std::string& path,
                            bool needs_app, Body body) {
    server.Handle(method, path,
                  [&hub, needs_app, body](const httplib::Request& req,
                                          httplib::Response& res) {
                    // Held while body runs, so a body must not lock hub.mu itself: the mutex is
                    // not recursive.
                    std::lock_guard<std::mutex> lock(hub.mu);
                    if (needs_app && !hub.exists) {
                      res.status = 404;
                      res.set_content(R"({"error":"no such vorn found"})",
                                      "application/json");
                      return;
                    }
                    json reply = body(req);
                    // A null value stands for an empty reply; dumping it would send the word null.
                    res.set_content(reply.is_null() ? "" : reply.dump(),
                                    "application/json");
                  });
  };
  // Open to a missing application, as this creates it. Instances and variables are left alone
  // here, so a fresh start relies on DELETE having cleared them.
  on("POST", "/v1/vorn/vorns", false, [&hub](const httplib::Request& req) {
    hub.exists = true;
    hub.acl_mode = static_cast<int>(Param(req, "acl_mode"));
    hub.desc = req.get_param_value("desc");
    return json();
  });
  on("GET", "/v1/vorn/vorns", false, [&hub](const httplib::Request&) {
    return hub.exists ? json::array({"app"}) : json::array();
  });
  on("GET", kApp, true, [&hub](const httplib::Request&) {
    // create_time is in nanoseconds: 1500000000 seconds is 2017-07-14 02:40:00 UTC, the time
    // InfoOut expects, and the fraction is not shown. The mode, description, duplication and
    // variables come from earlier steps; the rest is fixed.
    return json{{"vorn", "app"},
                {"owner", 7},
                {"acl_mode", hub.acl_mode},
                {"acl_list", {1001, 1002}},
                {"create_time", 1500000000123456789},
                {"method", 0},
                {"url", ""},
                {"desc", hub.desc},
                {"duplication", hub.instances.size()},
                {"quota", {{"max_duplication", 5}}},
                {"version", 0},
                {"flavor", {{"name", "M0C1"}}},
                {"envs", hub.envs}};
  });
  on("DELETE", kApp, true, [&hub](const httplib::Request&) {
    hub.exists = false;
    hub.acl_mode = 0;
    hub.desc.clear();
    hub.envs.clear();
    hub.instances.clear();
    return json();
  });
  on("POST", std::string(kApp) + "/env", true,
     [&hub](const httplib::Request& req) {
       const std::string key = req.get_param_value("key");
       if (req.get_param_value("op") == "set") {
         hub.envs[key] = req.get_param_value("value");
       } else {
         // Any op other than set deletes, and erasing an unknown key does nothing.
         hub.envs.erase(key);
       }
       return json();
     });
  on("POST", std::string(kApp) + "/aclmode", true,
     [&hub](const httplib::Request& req) {
       hub.acl_mode = static_cast<int>(Param(req, "acl_mode"));
       return json();
     });
  on("POST", std::string(kApp) + "/desc", true,
     [&hub](const httplib::Request& req) {
       hub.desc = req.get_param_value("desc");
       return json();
     });
  on("POST", std::string(kApp) + "/resize", true,
     [&hub](const httplib::Request& req) {
       // Resizing keeps the instances already there with their start times, and adds running ones
       // started now or drops some from the end. From 0 to 2 gives two running instances.
       hub.instances.resize(static_cast<size_t>(Param(req, "duplication")),
                            Instance{"Running", std::time(nullptr)});
       json list = json::array();
       for (size_t i = 0; i < hub.instances.size(); ++i) {
         list.push_back(InstanceJson(i + 1, hub.instances[i]));
       }
       return list;
     });
  // state and upgrade change nothing the tool shows; stop and start do.
  on("POST", kAction, true, [&hub](const httplib::Request& req) {
    const std::string command = req.get_param_value("command");
    const int64_t last = Param(req, "index_end");
    json list = json::array();
    // Both ends are included, and indexes with no instance are skipped: 0 to 3 over two instances
    // answers for 1 and 2.
    for (int64_t i = Param(req, "index_start"); i <= last; ++i) {
      if (i < 1 || i > static_cast<int64_t>(hub.instances.size())) continue;
      Instance& in = hub.instances[static_cast<size_t>(i - 1)];
      if (command == "stop") in = {"Stopped", 0};
      if (command == "start") in = {"Running", std::time(nullptr)};
      list.push_back(InstanceJson(static_cast<size_t>(i), in));
    }
    return list;
  });
  // Registered directly, so it needs neither the lock nor the application. The text has no final
  // newline, yet the log step expects one: the tool has to end the last line.
  server.Reply("GET", "/vorn/log/v1/log", 200,
               "14:11 app started\n14:12 served /hello", "text/plain");
}

// The signature a request signed with kSecretKey must carry.
std::string Signature(const Recorded& r) {
  // Rebuilds the signed text from the recorded request: decoded path, raw query after a question
  // mark, a newline, then the form body. A stop of instance 2 signs /v1/vorn/vorns/app/action, a
  // newline and command=stop&index_end=2&index_start=2. The false keeps a plus in the path from
  // turning into a space.
  std::string data = httplib::detail::decode_url(r.path, false);
  if (!r.query.empty()) data += "?" + r.query;
  // Present even without a body, so listing signs /v1/vorn/vorns and a newline.
  data += "\n";
  if (r.Header("Content-Type") == kFormType) data += r.body;
  vorn::Result<std::string> mac = vorn::codec::HmacSha1Sum(kSecretKey, data);
  EXPECT_TRUE(mac.ok());
  return vorn::codec::Base64Encode(mac.value, vorn::codec::kBase64Url);
}

// Uptimes follow the clock: they are checked for their form, then masked.
std::string MaskUptimes(const std::string& out) {
  // Only the plain hours, minutes and seconds form is masked; any other uptime stays in the text
  // and fails the comparison. Static, so the pattern is compiled once.
  static const std::regex uptime(R"(\t\[uptime\] \d\d:\d\d:\d\d\n)");
  return std::regex_replace(out, uptime, "\t[uptime] UP\n");
}

// A request that a step expects. Query and body are both compared whatever the method, so the one
// that does not apply has to be empty.
struct Request {
  std::string method;
  std::string path;
  std::string query;  // raw, for GET
  std::string body;   // for POST
};

Request Get(const std::string& path, const std::string& query = "") {
  return {"GET", path, query, ""};
}
Request Post(const std::string& path, const std::string& body) {
  return {"POST", path, "", body};
}
// Bodies are compared as whole strings, so the order of the fields matters: end before start.
Request Action(const std::string& command, int first, int last) {
  return Post(kAction, "command=" + command +
                           "&index_end=" + std::to_string(last) +
                           "&index_start=" + std::to_string(first));
}

struct Step {
  std::vector<std::string> args;
  std::string out;  // uptimes masked
  int exit_code = 0;
  std::string err;  // after the date and time; "<id>" is the run's request id
  std::vector<Request> requests;
};

std::string Running(int index) {
  return "instance " + std::to_string(index) +
         "\tv0\tM0C1\t[state] Running\t[uptime] UP\n";
}
std::string Stopped(int index) {
  return "instance " + std::to_string(index) + "\tv0\tM0C1\t[state] Stopped\n";
}

// The arguments are what the journey changes; the rest follows from the fixed part of ServeHub's
// info reply. No variable is listed under Environments, so this fits only info steps taken while
// none is set: before greeting is added or after it is deleted.
std::string InfoOut(const std::string& mode, const std::string& desc,
                    int instances) {
  return "*********app *********\n"
         "Vorn name:\t app\n"
         "Owner:\t\t 7\n"
         "Version:\t 0\n"
         "Access mode:\t " +
         mode +
         "\n"
         "Access method:\t vapp\n"
         "Access url:\t \n"
         "Description:\t " +
         desc +
         "\n"
         "Create time:\t 2017-07-14 02:40:00 +0000 UTC\n"
         "Instance num:\t " +
         std::to_string(instances) +
         "\n"
         "Max instanceNum: 5\n"
         "Flavor:\t M0C1\n"
         "Environments:\n"
         "Access list:\t 1001\t1002\t\n"
         "\n";
}

// The script, in order. Steps build on the hub state left by earlier ones, so moving or adding one
// can change the expected output of those after it. home appears in the first step's message,
// which names the credential file it could not open.
std::vector<Step> Journey(LoginKind kind, const std::string& home) {
  const std::string intro =
      "Login with your email(or access key) and password(or secret key) to "
      "proceed with vorn.\nIf you don't have the required credentials, "
      "navigate to " +
      vorn::settings::WebConsole() + " to create one.\n";
  // An access-key login sends nothing; whether the keys were kept correctly shows in the signature
  // of the next step's request.
  Step login = {
      {"login", "-u", kAccessKey, "-p", kSecretKey}, intro, 0, "", {}};
  // The password login trades the credentials for a token. The body is form-encoded with its
  // fields in alphabetical order: the space in the password becomes + and @ becomes %40.
  if (kind == LoginKind::kPassword) {
    login.args = {"login", "-u", "new@user.io", "-p", "pass word"};
    login.requests = {Post("/oauth2/token",
                           "client_id=journey-client&client_secret=journey-"
                           "secret&grant_type=password&password=pass+word&"
                           "scope=Scope&username=new%40user.io")};
  }
  const std::string env = std::string(kApp) + "/env";
  // The first list runs before login: it exits with 255, prints its error on standard output and
  // sends nothing. Setting greeting=hello world=1 splits at the first equals sign, leaving hello
  // world=1 as the value. State without -i asks info for the count, 2, and then sends the range 1
  // to 2. A log start of 14:11 with 10m gives an end of 14:21. The last info prints its heading
  // although the request fails, so it has output as well as an error.
  return {
      {{"list"},
       "Error:  ==> open " + home +
           "/.xvorn/.digestauth: no such file or directory ~ Load digestauth "
           "failed.\nPlease login first to execute this command!\n",
       255,
       "",
       {}},
      login,
      {{"reg", "app", "-d", "first app"},
       "Registering vorn app...\n"
       "Vorn name:\t app\n"
       "Access mode:\t PRIVATE\n"
       "Description:\t first app\n"
       "\n"
       "To run an vorn app, you should:\n"
       "1. Deploy it via\n"
       "\t`vornadm build <app> -f <dir>` \n"
       "2. Set production version via\n"
       "\t`vornadm version <app> -c -v <version index>`\n"
       "3. Create one or more instances and run it via\n"
       "\t`vornadm resize <app> -n <number of instances>`.\n",
       0,
       "",
       {Post("/v1/vorn/vorns", "acl_mode=2&desc=first+app&vorn=app")}},
      {{"list"}, "app\n", 0, "", {Get("/v1/vorn/vorns")}},
      {{"info", "app"}, InfoOut("PRIVATE", "first app", 0), 0, "", {Get(kApp)}},
      {{"env", "app", "-s", "-v", "greeting=hello world=1"},
       "Succeed.\n",
       0,
       "",
       {Post(env, "key=greeting&op=set&value=hello+world%3D1")}},
      {{"env", "app", "-l"},
       "Environment variables of 'app'\n\t greeting = hello world=1\n\n",
       0,
       "",
       {Get(kApp)}},
      {{"env", "app", "-d", "-v", "greeting"},
       "Succeed.\n",
       0,
       "",
       {Post(env, "key=greeting&op=del&value=")}},
      {{"env", "app"},
       "",
       1,
       "No environment variables found for 'app'\n",
       {Get(kApp)}},
      {{"chmode", "app", "-m", "0"},
       "Succeed.\n",
       0,
       "",
       {Post(std::string(kApp) + "/aclmode", "acl_mode=0")}},
      {{"chdesc", "app", "-d", "a journey app"},
       "Succeed.\n",
       0,
       "",
       {Post(std::string(kApp) + "/desc", "desc=a+journey+app")}},
      {{"resize", "app", "-n", "2"},
       "Succeed.\n" + Running(1) + Running(2),
       0,
       "",
       {Post(std::string(kApp) + "/resize", "duplication=2"),
        Action("state", 1, 2)}},
      {{"info", "app"},
       InfoOut("PUBLIC", "a journey app", 2),
       0,
       "",
       {Get(kApp)}},
      {{"stop", "app", "-i", "2"}, Stopped(2), 0, "", {Action("stop", 2, 2)}},
      {{"state", "app"},
       Running(1) + Stopped(2),
       0,
       "",
       {Get(kApp), Action("state", 1, 2)}},
      {{"start", "app", "-i", "2"}, Running(2), 0, "", {Action("start", 2, 2)}},
      {{"restart", "app", "-r", "1:2"},
       Running(1) + Running(2),
       0,
       "",
       {Action("stop", 1, 2), Action("start", 1, 2)}},
      {{"upgrade", "app", "-i", "1"},
       Running(1) +
           "Please restart your instance(s) to enable the upgraded version.\n",
       0,
       "",
       {Post(kAction,
             "command=upgrade&index_end=1&index_start=1&upgrade_version=0")}},
      {{"log", "app", "-s", "201410261411", "-d", "10m"},
       "14:11 app started\n14:12 served /hello\n",
       0,
       "",
       {Get("/vorn/log/v1/log",
            "fop=app&from=201410261411P0000&to=201410261421P0000&type=app")}},
      {{"reg", "app", "-u"},
       "Unregistering vorn app...\nUnregister vorn app app succeed.\n",
       0,
       "",
       {{"DELETE", kApp, "", ""}}},
      {{"info", "app"},
       "*********app *********\n",
       1,
       "Failed to get detailed info of app: Vorn app not found, to list all "
       "of your vorn apps, run `vornadm list`.\nRequest ID: <id>\n",
       {Get(kApp)}},
  };
}

class JourneyTest : public ::testing::TestWithParam<LoginKind> {
 protected:
  void SetUp() override {
    hosts_ = vorn::harness::WriteHostsFile(server_, home_);
    ServeHub(server_, hub_);
    // Scripted for the password login alone: the key login asks for no token, and the test ends by
    // checking that no scripted reply is unused.
    if (GetParam() == LoginKind::kPassword) {
      server_.Reply("POST", "/oauth2/token", 200,
                    std::string(R"({"access_token":")") + kToken +
                        R"(","refresh_token":"r","expires_in":0,"uid":7})");
    }
  }

  // Each step is a run of its own over the same home_, so the login reaches later steps through
  // what the tool stored there.
  RunResult Vornadm(std::vector<std::string> args) {
    vorn::harness::Invocation invocation;
    invocation.args = std::move(args);
    invocation.args.push_back("--config");
    invocation.args.push_back(hosts_);
    invocation.home = home_.path();
    invocation.env = {{"VORNADM_CLIENT_ID", kClientId},
                      {"VORNADM_CLIENT_SECRET", kClientSecret}};
    return vorn::harness::Run(invocation);
  }

  // The credential a hub request must carry after this run's login.
  std::string Authorization(const Recorded& r) const {
    // The bearer token is the same on each request; a key signature depends on path, query and
    // body, so it is worked out from the recorded request.
    if (GetParam() == LoginKind::kPassword) {
      return std::string("Bearer ") + kToken;
    }
    return std::string("Mivo ") + kAccessKey + ":" + Signature(r);
  }

  vorn::harness::TempDir home_;
  vorn::harness::StrictServer server_;
  HubState hub_;
  std::string hosts_;
};

TEST_P(JourneyTest, NewUserManagesOneAppFromLoginToRemoval) {
  size_t seen = 0;
  for (const Step& step : Journey(GetParam(), home_.path())) {
    std::string command_line;
    for (const std::string& arg : step.args) command_line += " " + arg;
    SCOPED_TRACE("vornadm" + command_line);
    const RunResult r = Vornadm(step.args);
    EXPECT_EQ(r.exit_code, step.exit_code) << r.err;
    EXPECT_EQ(MaskUptimes(r.out), step.out);

    const std::vector<Recorded> all = server_.Requests();
    const std::vector<Recorded> run(all.begin() + static_cast<long>(seen),
                                    all.end());
    seen = all.size();
    // Ends the whole test on a mismatch: the loop below indexes step.requests, and later steps
    // rest on the state this one should have left.
    ASSERT_EQ(run.size(), step.requests.size());
    // The login's own request must carry no credential, and its request id is not checked.
    const bool hub_run = step.args[0] != "login";
    const std::string id = run.empty() ? "" : run[0].Header("X-Reqid");
    for (size_t i = 0; i < run.size(); ++i) {
      const Recorded& got = run[i];
      const Request& want = step.requests[i];
      SCOPED_TRACE(want.method + " " + want.path);
      EXPECT_EQ(got.method, want.method);
      EXPECT_EQ(got.path, want.path);
      EXPECT_EQ(got.query, want.query);
      EXPECT_EQ(got.body, want.body);
      // This includes DELETE, which has an empty body but still the form type.
      if (want.method != "GET") {
        EXPECT_EQ(got.Header("Content-Type"), kFormType);
      }
      if (hub_run) {
        EXPECT_EQ(got.Header("Authorization"), Authorization(got));
        EXPECT_EQ(got.Header("X-Reqid"), id);
      } else {
        EXPECT_EQ(got.Header("Authorization"), "");
      }
    }
    if (hub_run && !run.empty()) {
      EXPECT_EQ(id.size(), 16u);
    }

    std::string err = step.err;
    // The id is known only after the run, so it replaces the four characters of the placeholder
    // here.
    if (size_t at = err.find("<id>"); at != std::string::npos) {
      err.replace(at, 4, id);
    }
    if (err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(vorn::harness::HasDateTimePrefix(r.err)) << r.err;
      // Drops the 20-character date and time; substr would throw on a shorter text.
      EXPECT_EQ(r.err.size() >= 20 ? r.err.substr(20) : r.err, err);
    }
  }
  EXPECT_TRUE(server_.Unexpected().empty());
  EXPECT_TRUE(server_.Unused().empty());
}

INSTANTIATE_TEST_SUITE_P(Logins, JourneyTest,
                         ::testing::Values(LoginKind::kPassword,
                                           LoginKind::kKey),
                         [](const ::testing::TestParamInfo<LoginKind>& p) {
                           return p.param == LoginKind::kPassword ? "Password"
                                                                  : "AccessKey";
                         });

}  // namespace
