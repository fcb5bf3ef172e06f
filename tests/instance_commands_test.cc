// Black-box checks of the instance commands: start, stop, restart, state,
// upgrade and resize against a fake hub.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/hosts_file.h"
#include "tests/hub_fixture.h"

namespace {

using vorn::harness::Recorded;
using vorn::harness::RunResult;

// Instance 1 started far ahead of any clock (it reads as just started),
// instance 2 failed: both lines are the same on every run.
constexpr char kStates[] =
    R"([{"index": 1, "state": "Running", "error": "", "flavor": "C1M1",)"
    R"( "version": 3, "started_at": 32503680000},)"
    R"( {"index": 2, "state": "Running", "error": "no memory", "flavor": "",)"
    R"( "version": 3, "started_at": 1}])";
// What the tool prints for kStates, columns parted by tabs. Instance 2 says Running in the reply,
// but its non-empty error takes the place of both state and uptime, and its empty flavor leaves
// two tabs in a row.
constexpr char kStatesOut[] =
    "instance 1\tv3\tC1M1\t[state] Running\t[uptime] 00:00:00\n"
    "instance 2\tv3\t\t[error] no memory\n";

constexpr char kNoInstances[] =
    "You do not have any instance for the vorn app, create one or more "
    "instances via `vornadm resize` command\n";

// No newline at the end: ExpectRequestError adds the line break and the request id after it.
constexpr char kAppNotFound[] =
    "Vorn app not found, to list all of your vorn apps, run `vornadm list`.";

// The text goes into the JSON as it is, so it must hold no quote, backslash or line break.
std::string HubErrorBody(const std::string& text) {
  return R"({"error":")" + text + R"("})";
}

// The form body of an action request. Tests compare bodies as whole strings, so field order
// counts: the end comes before the start although the parameters run the other way.
// ActionBody("state", "1", "4") gives command=state&index_end=4&index_start=1.
std::string ActionBody(const std::string& command, const std::string& first,
                       const std::string& last) {
  return "command=" + command + "&index_end=" + last + "&index_start=" + first;
}

// Adds to HubTest a way to tell runs apart: the server's log grows through a test, and seen_ marks
// how much of it earlier runs account for. A test with several runs has to fetch the requests
// after each one, or the next slice mixes two runs and the check for one shared id fails.
class InstanceCommandsTest : public vorn::harness::HubTest {
 protected:
  std::string ActionPath() const { return Hub("/vorns/app/action"); }

  // Answers the action requests by their command word: `status` and `body`
  // for `command`, the state list for every other one.
  void ReplyToAction(const std::string& command, int status,
                     const std::string& body) {
    // The handler outlives this call, so it captures its values by copy. ActionFailures calls this
    // once per case on the same path and relies on the newest handler answering.
    server_.Handle("POST", ActionPath(),
                   [command, status, body](const httplib::Request& req,
                                           httplib::Response& res) {
                     if (req.get_param_value("command") == command) {
                       res.status = status;
                       res.set_content(body, "application/json");
                     } else {
                       res.set_content(kStates, "application/json");
                     }
                   });
  }

  // The requests since the previous call, all with one request id: the
  // requests of the latest run.
  std::vector<Recorded> RunRequests() {
    // CheckedRequests returns the full log, so the slice starts at seen_. After runs of two
    // requests and one, the first call gives entries 0 and 1 and sets seen_ to 2, and the second
    // gives entry 2.
    std::vector<Recorded> all = CheckedRequests();
    std::vector<Recorded> run(all.begin() + seen_, all.end());
    seen_ = all.size();
    for (const Recorded& r : run) {
      EXPECT_EQ(r.Header("X-Reqid"), run.front().Header("X-Reqid"));
    }
    return run;
  }

  // A failed request: exit 1, nothing more on standard output than `out`,
  // and the message ending in the id every request of the run carried.
  // Returns the run's requests.
  std::vector<Recorded> ExpectRequestError(const RunResult& r,
                                           const std::string& message,
                                           const std::string& out = "") {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, out);
    std::vector<Recorded> run = RunRequests();
    EXPECT_FALSE(run.empty());
    // EXPECT_FALSE does not stop the function, and front() on an empty vector is undefined.
    if (run.empty()) return run;
    EXPECT_EQ(ErrorText(r), message + "\nRequest ID: " +
                                run.front().Header("X-Reqid") + "\n");
    return run;
  }

  // Number of requests already handed out by RunRequests.
  size_t seen_ = 0;
};

// Each command sends its action over the selection and shows the reply.
TEST_F(InstanceCommandsTest, CommandsActOnSelection) {
  struct Case {
    std::string command;  // on the command line
    std::string body;     // of the action request
    std::string tail;     // printed after the states
  };
  const Case cases[] = {
      {"start", ActionBody("start", "2", "2"), ""},
      {"stop", ActionBody("stop", "2", "2"), ""},
      {"state", ActionBody("state", "2", "2"), ""},
      {"upgrade", ActionBody("upgrade", "2", "2") + "&upgrade_version=0",
       "Please restart your instance(s) to enable the upgraded version.\n"},
  };
  // One scripted reply serves the four runs, so the cases differ in what is sent and in the tail,
  // not in the states shown.
  server_.Reply("POST", ActionPath(), 200, kStates);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    RunResult r = Vornadm({c.command, "app", "-i", "2"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string(kStatesOut) + c.tail);
    std::vector<Recorded> run = RunRequests();
    ASSERT_EQ(run.size(), 1u);
    EXPECT_EQ(run[0].method, "POST");
    EXPECT_EQ(run[0].path, ActionPath());
    EXPECT_EQ(run[0].body, c.body);
  }
}

// How -i and -r reach the hub; without either, Info gives the count.
TEST_F(InstanceCommandsTest, SelectionFlags) {
  struct Case {
    std::vector<std::string> flags;
    std::string first, last;
  };
  // -i 5 becomes the range 5 to 5. -r passes its bounds on without a limit at 1, so 0:3 and -1:2
  // go out as written, while +1 loses its sign. When both flags are given -r wins in either order,
  // and a bad -i is then let through: -1 passes here but is refused alone in UsageErrors. With no
  // flag the range runs from 1 to the count, here 4.
  const Case cases[] = {
      {{"-i", "5"}, "5", "5"},
      {{"-r", "2:2"}, "2", "2"},
      {{"-r", "0:3"}, "0", "3"},
      {{"-r", "-1:2"}, "-1", "2"},
      {{"--range=+1:9"}, "1", "9"},
      {{"-r", "1:2", "-i", "7"}, "1", "2"},
      {{"-i", "-1", "-r", "1:2"}, "1", "2"},
      {{}, "1", "4"},
  };
  server_.Reply("GET", Hub("/vorns/app"), 200, R"({"duplication": 4})");
  server_.Reply("POST", ActionPath(), 200, "[]");
  for (const Case& c : cases) {
    std::vector<std::string> args = {"state", "app"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = Vornadm(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<Recorded> run = RunRequests();
    // Two requests without flags, the count lookup and then the action; one with them.
    ASSERT_EQ(run.size(), c.flags.empty() ? 2u : 1u);
    if (c.flags.empty()) {
      EXPECT_EQ(run[0].method, "GET");
      EXPECT_EQ(run[0].path, Hub("/vorns/app"));
    }
    EXPECT_EQ(run.back().path, ActionPath());
    EXPECT_EQ(run.back().body, ActionBody("state", c.first, c.last));
  }
}

TEST_F(InstanceCommandsTest, RestartShowsOnlyWhatStartReturned) {
  // The stop reply names an instance outside the range 2:4, with a state of its own, so any line
  // printed from it would break the comparison with kStatesOut.
  server_.Handle("POST", ActionPath(),
                 [](const httplib::Request& req, httplib::Response& res) {
                   res.set_content(req.get_param_value("command") == "stop"
                                       ? R"([{"index": 9, "state": "Dead"}])"
                                       : kStates,
                                   "application/json");
                 });
  RunResult r = Vornadm({"restart", "app", "-r", "2:4"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kStatesOut);
  std::vector<Recorded> requests = RunRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, ActionBody("stop", "2", "4"));
  EXPECT_EQ(requests[1].body, ActionBody("start", "2", "4"));
}

// An application without instances: the notice, status 0, no action.
TEST_F(InstanceCommandsTest, NoInstancesEndsWithNotice) {
  // A count of 0 would give the range 1 to 0, so the tool has to stop before sending it. No action
  // reply is scripted, and a POST would also fail the test as an unexpected request.
  server_.Reply("GET", Hub("/vorns/app"), 200, R"({"duplication": 0})");
  for (const char* command : {"start", "stop", "restart", "state", "upgrade"}) {
    SCOPED_TRACE(command);
    RunResult r = Vornadm({command, "app"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kNoInstances);
    EXPECT_EQ(r.err, "");
    std::vector<Recorded> run = RunRequests();
    ASSERT_EQ(run.size(), 1u);
    EXPECT_EQ(run[0].method, "GET");
  }
}

TEST_F(InstanceCommandsTest, InstanceCountLookupFails) {
  // Without -i or -r the count is looked up first. The message therefore speaks of fetching
  // instance info, not of starting, and the single request shows that no start followed.
  server_.Reply("GET", Hub("/vorns/app"), 404,
                HubErrorBody("no such vorn found"));
  RunResult r = Vornadm({"start", "app"});
  EXPECT_EQ(ExpectRequestError(
                r, std::string("Failed to fetch vorn app instances info: ") +
                       kAppNotFound)
                .size(),
            1u);
}

// A refused action: the command's sentence, the translated hub text (or the
// hub's own without a translation) and the run's request id.
TEST_F(InstanceCommandsTest, ActionFailures) {
  struct Case {
    std::string command;
    std::string failing;  // the action word that the hub refuses
    std::string hub_text;
    std::string message;
    size_t requests;
  };
  // The hub texts cover both paths: "something odd" has no translation and comes through
  // unchanged, while the others are replaced by the tool's own sentence.
  const Case cases[] = {
      {"start", "start", "invalid vapp version",
       "Failed to start instance of vorn app 'app', with error: The vorn app "
       "version is not exist",
       1},
      {"stop", "stop", "something odd",
       "Failed to stop instance of vorn app 'app', with error: something odd",
       1},
      {"state", "state", "vapp not found",
       std::string("Failed to inspect instances' state of vorn app 'app', "
                   "with error: ") +
           kAppNotFound,
       1},
      {"upgrade", "upgrade", "user not allowed to access",
       "Failed to upgrade instance of vorn app 'app', with error: You don't "
       "have permission to access this vorn app.",
       1},
      // The stop half fails: no start follows.
      {"restart", "stop", "Gateway Timeout",
       "Failed to stop instance of vorn app 'app', with error: Your request "
       "was timeout, please check your network and try again",
       1},
      {"restart", "start", "bad token",
       "Failed to start instance of vorn app 'app', with error: Please login "
       "with username/password or access key/secret key first.",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " refused at " + c.failing);
    // For restart the failing word decides which half is refused. Refusing stop leaves one
    // request; refusing start lets stop succeed, so there are two, and standard output still has
    // to be empty.
    ReplyToAction(c.failing, 500, HubErrorBody(c.hub_text));
    // An explicit range avoids the count lookup, so the numbers in the table count actions alone.
    RunResult r = Vornadm({c.command, "app", "-r", "1:3"});
    EXPECT_EQ(ExpectRequestError(r, c.message).size(), c.requests);
  }
}

// Command-line mistakes end the run before any request, with the usage hint.
TEST_F(InstanceCommandsTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string missing =
      "Missing vorn app name, run `vornadm list` to find one.";
  const std::string many =
      "More than one vorn apps provided, only one at a time.";
  // -i must be above 0 when it selects alone, though SelectionFlags shows -r taking a negative
  // start. A range is checked for its colon (5), for integers (a:4) and for order (3:1).
  const Case cases[] = {
      {{"start"}, missing},
      {{"stop", "a", "b"}, many},
      {{"resize"}, missing},
      {{"upgrade", "a", "b"}, many},
      {{"state", "app", "-i", "-1"},
       "Index of instance invalid, it should be larger than 0."},
      {{"restart", "app", "-r", "3:1"},
       "Start index cannot be larger than end index, please switch them."},
      {{"upgrade", "app", "-r", "5"},
       "Invalid range format supplied, it should be in format: "
       "-r<start>:<end>"},
      {{"start", "app", "-r", "a:4"}, "Start/end of range should be integer."},
      {{"resize", "app", "-n", "-1"},
       "The number of instances should be larger than or equal to 0, 0 means "
       "to remove all running instances of this vorn app."},
  };
  // Keyed by command. at() below throws for a command without an entry, so a case for a new
  // command needs one here too.
  const std::map<std::string, std::string> shorts = {
      {"start", "Start one or more instances of an vorn app."},
      {"stop", "Stop one or more instances of an vorn app."},
      {"restart", "Restart one or more instances of an vorn app."},
      {"state", "Inspect one or more instances' state of an vorn app."},
      {"upgrade", "Upgrade one or more instances of an vorn app."},
      {"resize", "Resize number of running vorn instances."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const std::string& cmd = c.args[0];
    // Vornadm still appends --config and its file, which must not be taken for an app name in the
    // missing-name cases.
    RunResult r = Vornadm(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ErrorText(r), c.message + "\nSee 'vornadm " + cmd +
                                " --help'.\n\nUsage:  vornadm " + cmd +
                                " <app>\n\n" + shorts.at(cmd) + "\n");
  }
  EXPECT_TRUE(server_.Requests().empty());
}

// A missing name is found before the credential is looked for: without one
// the run would end with status 255.
TEST(InstanceCommandsNoLoginTest, MissingNameBeforeCredential) {
  // HubTest is not used here because its SetUp stores a token.
  RunResult r = vorn::harness::RunArgs({"stop"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Missing vorn app name"), std::string::npos) << r.err;
}

TEST_F(InstanceCommandsTest, ResizeThenShowsRemainingInstances) {
  struct Case {
    std::vector<std::string> flags;
    std::string duplication;
    std::string out;
  };
  // Without -n the size is 1. A size of 0 leaves nothing to show, so the output ends after the
  // first line and no state request follows.
  const Case cases[] = {
      {{}, "1", std::string("Succeed.\n") + kStatesOut},
      {{"-n", "3"}, "3", std::string("Succeed.\n") + kStatesOut},
      {{"--num", "0"}, "0", "Succeed.\n"},
  };
  // An instance in state Gone appears nowhere in the expected output: what is shown must come from
  // the state request, not from this reply.
  server_.Reply("POST", Hub("/vorns/app/resize"), 200,
                R"([{"index": 7, "state": "Gone"}])");
  // Two states come back whatever range was asked for, so the output is the same for sizes 1 and
  // 3.
  server_.Reply("POST", ActionPath(), 200, kStates);
  for (const Case& c : cases) {
    std::vector<std::string> args = {"resize", "app"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = Vornadm(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    std::vector<Recorded> run = RunRequests();
    ASSERT_EQ(run.size(), c.duplication == "0" ? 1u : 2u);
    EXPECT_EQ(run[0].path, Hub("/vorns/app/resize"));
    EXPECT_EQ(run[0].body, "duplication=" + c.duplication);
    if (run.size() == 2) {
      EXPECT_EQ(run[1].body, ActionBody("state", "1", c.duplication));
    }
  }
}

TEST_F(InstanceCommandsTest, ResizeRefused) {
  // ActionFailures expects another sentence for this same hub text, as resize words it
  // differently.
  server_.Reply("POST", Hub("/vorns/app/resize"), 400,
                HubErrorBody("vapp not found"));
  RunResult r = Vornadm({"resize", "app", "-n", "2"});
  // One request and empty output: no success line and no state lookup after a refusal.
  EXPECT_EQ(ExpectRequestError(r,
                               "Failed to resize vorn app: The vorn app does "
                               "not exist, to list all of your vorn apps, run "
                               "`vornadm list`.")
                .size(),
            1u);
}

// The size has changed already; only the display fails.
TEST_F(InstanceCommandsTest, ResizeStateRefused) {
  server_.Reply("POST", Hub("/vorns/app/resize"), 200, "[]");
  server_.Reply("POST", ActionPath(), 500, HubErrorBody("vapp not found"));
  RunResult r = Vornadm({"resize", "app", "-n", "2"});
  EXPECT_EQ(ExpectRequestError(r,
                               std::string("Failed to inspect instances' state "
                                           "of vorn app 'app', with error: ") +
                                   kAppNotFound,
                               "Succeed.\n")
                .size(),
            2u);
}

TEST_F(InstanceCommandsTest, ResizeWithoutHubAddress) {
  // Built by hand because Vornadm would add the full hosts file. This one names acc alone, so the
  // run finds no hub address although HOME holds a token, and its message carries no request id.
  vorn::harness::Invocation invocation;
  invocation.args = {"resize",
                     "app",
                     "-n",
                     "2",
                     "--config",
                     vorn::harness::WriteHostsFile(server_, home_, "nohub.json",
                                                   {{"acc", "/"}})};
  invocation.home = home_.path();
  RunResult r = vorn::harness::Run(invocation);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ErrorText(r), "vornhub service not found!\n");
  EXPECT_TRUE(server_.Requests().empty());
}

// A start time in the past reads as a real uptime.
TEST_F(InstanceCommandsTest, UptimeOfLongRunningInstance) {
  // 1000000000 lies in September 2001, so the uptime has a days part. The reply leaves out the
  // error field, which must read as no error.
  server_.Reply("POST", ActionPath(), 200,
                R"([{"index": 1, "state": "Running", "flavor": "f",)"
                R"( "version": 1, "started_at": 1000000000}])");
  RunResult r = Vornadm({"state", "app", "-i", "1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The uptime grows with the clock, so its form is matched. regex_match spans the whole output,
  // and a second line would fail it.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("instance 1\tv1\tf\t\\[state\\] Running\t\\[uptime\\] "
                        "[0-9]+ days, [0-9]{2}:[0-9]{2}:[0-9]{2}\n")))
      << r.out;
}

}  // namespace
