// Black-box checks of the application commands: list, info, reg, unreg,
// apply and unapply against a fake hub.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/hosts_file.h"
#include "tests/hub_fixture.h"

namespace {

using vorn::harness::Recorded;
using vorn::harness::RunResult;

// The reply behind kAlphaBlock. The names differ between the two: "duplication" is shown as the
// instance number, "max_duplication" as its maximum, and acl_mode 2 and method 0 as PRIVATE and
// vapp. create_time counts nanoseconds since 1970.
constexpr char kAlphaJson[] = R"({
  "vorn": "alpha", "owner": 7, "acl_mode": 2, "acl_list": [11, 12],
  "create_time": 1500000000123456789, "method": 0, "url": "",
  "desc": "first", "duplication": 2, "quota": {"max_duplication": 5},
  "version": 3, "flavor": {"name": "small", "resource": {"cpu": 1}},
  "envs": {"K": "v"}})";

// What info prints for kAlphaJson. 1500000000123456789 ns is 1500000000 s, which is 02:40:00 UTC
// on that day; the fraction is dropped. Each entry of the access list is followed by a tab, the
// last one too.
constexpr char kAlphaBlock[] =
    "*********alpha *********\n"
    "Vorn name:\t alpha\n"
    "Owner:\t\t 7\n"
    "Version:\t 3\n"
    "Access mode:\t PRIVATE\n"
    "Access method:\t vapp\n"
    "Access url:\t \n"
    "Description:\t first\n"
    "Create time:\t 2017-07-14 02:40:00 +0000 UTC\n"
    "Instance num:\t 2\n"
    "Max instanceNum: 5\n"
    "Flavor:\t small\n"
    "Environments:\n"
    "\t K = v\n"
    "Access list:\t 11\t12\t\n"
    "\n";

// Printed once after the last name has been registered; a run that fails midway ends without it.
constexpr char kGuide[] =
    "To run an vorn app, you should:\n"
    "1. Deploy it via\n"
    "\t`vornadm build <app> -f <dir>` \n"
    "2. Set production version via\n"
    "\t`vornadm version <app> -c -v <version index>`\n"
    "3. Create one or more instances and run it via\n"
    "\t`vornadm resize <app> -n <number of instances>`.\n";

std::string HubErrorBody(const std::string& text) {
  return R"({"error":")" + text + R"("})";
}

// Adds to HubTest a check for failed runs and a way to run with another hosts file or environment.
// The server's record of requests grows over the runs of one test, so tests with several runs have
// to pick out their own.
class AppCommandsTest : public vorn::harness::HubTest {
 protected:
  // Every request of the run carried one id, and the failure names it.
  void ExpectRequestError(const RunResult& r, const std::string& message) {
    // Made for tests with a single run: it looks at the requests recorded in the whole test, and a
    // second run would bring a second id.
    EXPECT_EQ(r.exit_code, 1);
    std::vector<Recorded> requests = CheckedRequests();
    // Stops here when nothing was recorded, since front() needs an element.
    ASSERT_FALSE(requests.empty());
    const std::string id = requests.front().Header("X-Reqid");
    for (const Recorded& req : requests) EXPECT_EQ(req.Header("X-Reqid"), id);
    EXPECT_EQ(ErrorText(r), message + "\nRequest ID: " + id + "\n");
  }

  // Runs with the hosts file `hosts` and extra environment `env`.
  RunResult RunWith(std::vector<std::string> args, const std::string& hosts,
                    std::map<std::string, std::string> env = {}) {
    vorn::harness::Invocation invocation;
    invocation.args = std::move(args);
    // Appended after the test's own arguments, so the option also has to be understood behind
    // names and flags such as -u.
    invocation.args.push_back("--config");
    invocation.args.push_back(hosts);
    invocation.home = home_.path();
    invocation.env = std::move(env);
    return vorn::harness::Run(invocation);
  }
};

TEST_F(AppCommandsTest, ListPrintsNamesInHubOrder) {
  struct Case {
    std::vector<std::string> args;
    const char* reply;
    const char* want;
  };
  // Names keep the order of the reply, unsorted. Surplus words are ignored, and an empty array and
  // null both print nothing and still succeed.
  const Case cases[] = {
      {{"list"}, R"(["zeta","alpha","mid"])", "zeta\nalpha\nmid\n"},
      {{"list", "extra", "words"}, R"(["one"])", "one\n"},
      {{"list"}, "[]", ""},
      {{"list"}, "null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // A new reply for the same path takes the place of the last case's.
    server_.Reply("GET", Hub("/vorns"), 200, c.reply);
    RunResult r = Vornadm(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.err, "");
  }
  std::vector<Recorded> requests = CheckedRequests();
  // One request per case. The empty queries show that "extra words" was not sent to the hub.
  ASSERT_EQ(requests.size(), 4u);
  for (const Recorded& req : requests) EXPECT_EQ(req.query, "");
}

TEST_F(AppCommandsTest, ListFailureIsTranslated) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string want;
  };
  // The cut in the last case counts the whole message. "Failed to list vorn apps: " has 26 bytes
  // and {"error": has 9, together 35, so 4096 - 35 = 4061 brackets remain before the mark. That
  // body is not valid JSON and is therefore shown as raw text. "no such vorn found" stays as it is
  // for list, while info has its own wording for it in InfoStopsAtFirstFailingName.
  const Case cases[] = {
      {401, HubErrorBody("bad token"), "application/json",
       "Please login with username/password or access key/secret key first."},
      // Without a JSON body the reason phrase is the text; this table has no
      // full stop at its end.
      {504, "", "text/plain",
       "Your request was timeout, please check your network and try again"},
      {500, HubErrorBody("no such vorn found"), "application/json",
       "no such vorn found"},
      // A status without a standard phrase still says what came back.
      {999, "", "text/plain", "status 999 with no error text"},
      // A success reply nested far too deep is refused at its limit, not
      // built into a tree of gigabytes.
      {200, std::string(size_t{32} << 20, '['), "application/json",
       "invalid JSON: nested deeper than 10000 levels"},
      {500, R"({"error":)" + std::string(size_t{32} << 20, '['),
       "application/json",
       R"({"error":)" + std::string(4096 - 35, '[') + " [... cut after 4 KiB]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    server_.Reply("GET", Hub("/vorns"), c.status, c.body, c.content_type);
    RunResult r = Vornadm({"list"});
    EXPECT_EQ(r.out, "");
    // Each run has an id of its own; check the last one.
    std::vector<Recorded> requests = CheckedRequests();
    // Guards back() below against an empty record.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(r.exit_code, 1);
    // Compares the text in full, so the id line must follow the reason directly and nothing may
    // come after it.
    EXPECT_EQ(ErrorText(r),
              "Failed to list vorn apps: " + c.want +
                  "\nRequest ID: " + requests.back().Header("X-Reqid") + "\n");
  }
}

// A hub's texts reach the terminal with its controls made visible: they can
// neither drive the terminal nor fake a line; other texts stay as they are.
TEST_F(AppCommandsTest, HubTextsAreShownWithVisibleControls) {
  struct Case {
    const char* name;
    int status;
    std::string reply;
    std::string out;
    std::string error;  // after the date and time; "" for success
  };
  const Case cases[] = {
      {"names", 200, R"(["a\u001b[2Jb","caf\u00e9","c\u009b31m","x\ry"])",
       "a\\x1b[2Jb\ncaf\xc3\xa9\nc\\u009b31m\nx\\x0dy\n", ""},
      {"error member", 500,
       HubErrorBody(R"(\u001b]52;c;aGk=\u0007\nDone\ttoo)"), "",
       "Failed to list vorn apps: \\x1b]52;c;aGk=\\x07\nDone\ttoo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Reply("GET", Hub("/vorns"), c.status, c.reply);
    RunResult r = Vornadm({"list"});
    // Checked in both cases: a failed list must print nothing on standard output.
    EXPECT_EQ(r.out, c.out);
    if (c.error.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.exit_code, 1);
      // The id differs from run to run, so the text is compared up to its line only.
      const std::string text = ErrorText(r);
      EXPECT_EQ(text.substr(0, text.find("\nRequest ID: ")), c.error);
    }
  }
}

// A peer's long text reaches the user once cut, to the first 4 KiB of the
// message and a mark, whichever way it came: a hub error body without an
// "error" member, the error member of a build-log download, a decoder error
// that quotes a 2xx reply. A request id line still follows the message.
TEST_F(AppCommandsTest, LongPeerTextsAreCut) {
  // Far above the 4096 bytes kept, so each way of reaching the user has to cut.
  const std::string long_text(100000, 'm');
  const std::string mark = " [... cut after 4 KiB]";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string path;  // hub path of the reply
    int status;
    std::string body;
    std::string prefix;  // the message's start
  };
  // Points back at the same test server, so that the download of the log can be answered and
  // recorded here.
  const std::string log_url = server_.Url("/logs/alpha-3.txt");
  // The first body has no "error" member and is quoted whole, hence the prefix that begins with
  // its brace. In the second the member's value is taken out first, so the text starts with the
  // letters themselves.
  const Case cases[] = {
      {"hub error body without error member",
       {"list"},
       Hub("/vorns"),
       500,
       R"({"msg":")" + long_text + R"("})",
       "Failed to list vorn apps: {\"msg\":\"mmm"},
      {"build-log error member",
       {"log", "alpha", "-b", "-v", "3"},
       "/logs/alpha-3.txt",
       404,
       R"({"error":")" + long_text + R"("})",
       "Retrieve build log failed: mmm"},
      {"decoder error quoting a 2xx reply",
       {"info", "alpha"},
       Hub("/vorns/alpha"),
       200,
       // The parser quotes the string it read up to the bad byte.
       R"({"vorn":")" + long_text + "\x01\"}",
       "Failed to get detailed info of alpha: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log command asks the hub for the log's address and then fetches it. The first step must
    // succeed for the long text of the second to be reached.
    if (c.args[0] == "log") {
      server_.Reply("GET", Hub("/vorns/alpha/buildlog"), 200,
                    R"({"log_url":")" + log_url + R"("})");
    }
    server_.Reply("GET", c.path, c.status, c.body);
    RunResult r = Vornadm(c.args);
    EXPECT_EQ(r.exit_code, 1);
    const std::string text = ErrorText(r);
    // Finding this line at all shows that the cut is made on the message before the id is added.
    const size_t id_line = text.find("\nRequest ID: ");
    ASSERT_NE(id_line, std::string::npos) << text.substr(0, 200);
    const std::string message = text.substr(0, id_line);
    // rfind with position 0 tests only the start of the string, so this is a prefix check.
    EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message.substr(0, 200);
    // The mark has 22 bytes, so the message has 4118. The exact size shows that the prefix counts
    // toward the 4 KiB and that the text was cut once, not again at an outer layer.
    EXPECT_EQ(message.size(), 4096 + mark.size()) << message.substr(0, 200);
    EXPECT_EQ(message.substr(message.size() - mark.size()), mark);
  }
}

TEST_F(AppCommandsTest, InfoPrintsEachBlockInOrder) {
  // A sparse reply: the missing url, desc, duplication, quota and envs must print as empty or 0
  // instead of failing. acl_mode 3 and method 2 have no name and become UNKNOWN, and create_time 0
  // is the start of 1970.
  const std::string beta =
      R"({"vorn":"beta","owner":8,"acl_mode":3,"acl_list":[],"method":2,)"
      R"("create_time":0,"version":0,"flavor":{"name":""}})";
  server_.Reply("GET", Hub("/vorns/alpha"), 200, kAlphaJson);
  server_.Reply("GET", Hub("/vorns/beta"), 200, beta);
  // Asked for in the reverse of the order in which the replies were set up, so the output has to
  // follow the command line.
  RunResult r = Vornadm({"info", "beta", "alpha"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("*********beta *********\n"
                               "Vorn name:\t beta\n"
                               "Owner:\t\t 8\n"
                               "Version:\t 0\n"
                               "Access mode:\t UNKNOWN\n"
                               "Access method:\t UNKNOWN\n"
                               "Access url:\t \n"
                               "Description:\t \n"
                               "Create time:\t 1970-01-01 00:00:00 +0000 UTC\n"
                               "Instance num:\t 0\n"
                               "Max instanceNum: 0\n"
                               "Flavor:\t \n"
                               "Environments:\n"
                               "Access list:\t \n"
                               "\n") +
                       kAlphaBlock);
  std::vector<Recorded> requests = CheckedRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, Hub("/vorns/beta"));
  EXPECT_EQ(requests[1].path, Hub("/vorns/alpha"));
  // One id covers a whole run, however many names it asks for.
  EXPECT_EQ(requests[0].Header("X-Reqid"), requests[1].Header("X-Reqid"));
}

TEST_F(AppCommandsTest, InfoCreateTimeFollowsTz) {
  server_.Reply("GET", Hub("/vorns/alpha"), 200, kAlphaJson);
  // In a POSIX TZ value the sign is reversed: IST-5:30 lies 5 hours 30 minutes east of UTC. The
  // 02:40 of kAlphaBlock therefore becomes 08:10, shown with +0530.
  RunResult r = RunWith({"info", "alpha"}, hosts_file_, {{"TZ", "IST-5:30"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\nCreate time:\t 2017-07-14 08:10:00 +0530 IST\n"),
            std::string::npos)
      << r.out;
}

TEST_F(AppCommandsTest, InfoStopsAtFirstFailingName) {
  server_.Reply("GET", Hub("/vorns/alpha"), 200, kAlphaJson);
  server_.Reply("GET", Hub("/vorns/beta"), 404,
                HubErrorBody("no such vorn found"));
  RunResult r = Vornadm({"info", "alpha", "beta", "gamma"});
  // The failing name's header is out before its error; gamma is not asked.
  EXPECT_EQ(r.out, std::string(kAlphaBlock) + "*********beta *********\n");
  ExpectRequestError(r,
                     "Failed to get detailed info of beta: Vorn app not found, "
                     "to list all of your vorn apps, run `vornadm list`.");
  // Two requests, for alpha and beta. What was printed for alpha stays, though the run as a whole
  // fails.
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(AppCommandsTest, MissingNameIsAUsageError) {
  struct Case {
    std::vector<std::string> args;
    const char* usage;
  };
  // Flags do not count as names: in "reg -m 1" the 1 is the value of the mode, and "reg -u" and
  // "apply -u" still show the usage of reg and apply. The long run of blanks in the unreg text is
  // part of the expected output.
  const Case cases[] = {
      {{"info"},
       "See 'vornadm info --help'.\n\nUsage:  vornadm info <app> [<app> "
       "...]\n\nPrint the vorn app details."},
      {{"reg", "-m", "1"},
       "See 'vornadm reg --help'.\n\nUsage:  vornadm reg <app>\n\nCreate an "
       "vorn app within your Brenvik account."},
      {{"reg", "-u"},
       "See 'vornadm reg --help'.\n\nUsage:  vornadm reg <app>\n\nCreate an "
       "vorn app within your Brenvik account."},
      {{"unreg"},
       "See 'vornadm unreg --help'.\n\nUsage:  vornadm unreg <app>\n\n"
       "[DEPRECATED] Delete the vorn app you create.           Please use "
       "`vornadm reg <app> -u` instead."},
      {{"apply"},
       "See 'vornadm apply --help'.\n\nUsage:  vornadm apply <app1> [<app2> "
       "...]\n\nRequest/revoke access permission to the vorn app from others "
       "(or 3rd party vorn service)."},
      {{"apply", "-u"},
       "See 'vornadm apply --help'.\n\nUsage:  vornadm apply <app1> [<app2> "
       "...]\n\nRequest/revoke access permission to the vorn app from others "
       "(or 3rd party vorn service)."},
      {{"unapply"},
       "See 'vornadm unapply --help'.\n\nUsage:  vornadm unapply <app1> "
       "[<app2> ...]\n\n[DEPRECATED] Revoke access permission to the vorn "
       "app. Please use `vornadm apply <app1> [<app2> ...] -u` instead."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    RunResult r = Vornadm(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // The hint comes first, then the command's own usage, closed by a single newline.
    EXPECT_EQ(ErrorText(r),
              std::string("Missing vorn app name, run `vornadm list` to find "
                          "one.\n") +
                  c.usage + "\n");
  }
  // The arguments are checked before the hub is contacted, so none of these runs may leave a
  // request behind.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(AppCommandsTest, NoHubInHostTable) {
  // A hosts table with an entry for "acc" and none for the hub, so the commands have no address to
  // ask.
  const std::string hosts = vorn::harness::WriteHostsFile(
      server_, home_, "nohub.json", {{"acc", "/"}});
  // Both spellings of removal and of revoking are here, as the lookup has to fail alike in the
  // current and the deprecated commands.
  const std::vector<std::vector<std::string>> runs = {
      {"list"},       {"info", "a"},  {"reg", "a"},         {"reg", "a", "-u"},
      {"unreg", "a"}, {"apply", "a"}, {"apply", "-u", "a"}, {"unapply", "a"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args.front() + " " + args.back());
    RunResult r = RunWith(args, hosts);
    EXPECT_EQ(r.exit_code, 1);
    // Not even a "Registering" or "Applying" line may appear, so the hub is looked up before the
    // first name is announced.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ErrorText(r), "vornhub service not found!\n");
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(AppCommandsTest, RegisterEachNameThenGuide) {
  struct Case {
    std::vector<std::string> args;
    const char* acl_mode;
    const char* desc;
    const char* mode_shown;
  };
  // Flags may stand before, between or after the names, in short or long form, with a blank or an
  // equals sign. Without -m the mode is 2. Modes outside 0 to 2 are not refused: 7 and -1 go to
  // the hub as typed and are shown as UNKNOWN. In "-m -1" the second word is a value, not another
  // flag.
  const Case cases[] = {
      {{"reg", "alpha", "beta"}, "2", "", "PRIVATE"},
      {{"reg", "alpha", "beta", "-m", "0", "-d", "a b&c"},
       "0",
       "a b&c",
       "PUBLIC"},
      {{"reg", "--mode=1", "alpha", "--description", "x", "beta"},
       "1",
       "x",
       "PROTECTED"},
      {{"reg", "alpha", "beta", "-m", "7"}, "7", "", "UNKNOWN"},
      {{"reg", "alpha", "beta", "-m", "-1"}, "-1", "", "UNKNOWN"},
  };
  server_.Reply("POST", Hub("/vorns"), 200, "");
  // Requests recorded by earlier cases. Each run adds two, so its own are those from `seen` up to
  // seen + 2.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acl_mode);
    RunResult r = Vornadm(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string want;
    // One block per name in the order typed; the guide follows once, after the last block.
    for (const char* name : {"alpha", "beta"}) {
      want += std::string("Registering vorn ") + name + "...\n" +
              "Vorn name:\t " + name + "\nAccess mode:\t " + c.mode_shown +
              "\nDescription:\t " + c.desc + "\n\n";
    }
    EXPECT_EQ(r.out, want + kGuide);
    std::vector<Recorded> requests = CheckedRequests();
    ASSERT_EQ(requests.size(), seen + 2);
    // Both names carry the same mode and description, so only the expected name depends on the
    // index.
    for (size_t i = seen; i < requests.size(); ++i) {
      const Recorded& req = requests[i];
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.path, Hub("/vorns"));
      EXPECT_EQ(req.Param("vorn"), i == seen ? "alpha" : "beta");
      EXPECT_EQ(req.Param("acl_mode"), c.acl_mode);
      EXPECT_EQ(req.Param("desc"), c.desc);
      // The parameter has to be present exactly once even when the description is empty.
      EXPECT_EQ(req.params.count("desc"), 1u);
    }
    EXPECT_EQ(requests[seen].Header("X-Reqid"),
              requests[seen + 1].Header("X-Reqid"));
    seen = requests.size();
  }
}

// What the user typed is echoed with its controls made visible, and a name
// cut after 256 bytes, while the hub gets it as typed.
TEST_F(AppCommandsTest, RegisterEchoesTypedTextsEscapedAndCut) {
  const std::string long_name(5000, 'n');
  const std::string mark = " [... cut after 256 bytes]";
  struct Case {
    const char* name;
    std::string app;
    std::string desc;
    std::string app_shown;
    std::string desc_shown;
  };
  // In the first case ESC, carriage return and BEL are shown as \x1b, \x0d and \x07, in the name
  // as well as in the description. In the second, 256 of 5000 bytes remain before the mark.
  const Case cases[] = {
      {"controls", "a\x1b[2Jb", "d\r\x07", "a\\x1b[2Jb", "d\\x0d\\x07"},
      {"long name", long_name, "d", long_name.substr(0, 256) + mark, "d"},
  };
  server_.Reply("POST", Hub("/vorns"), 200, "");
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Vornadm({"reg", c.app, "-d", c.desc});
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 300);
    EXPECT_EQ(r.out, "Registering vorn " + c.app_shown + "...\nVorn name:\t " +
                         c.app_shown +
                         "\nAccess mode:\t PRIVATE\nDescription:\t " +
                         c.desc_shown + "\n\n" + kGuide);
    std::vector<Recorded> requests = CheckedRequests();
    ASSERT_EQ(requests.size(), seen + 1);
    // The raw name arrives, all 5000 bytes of the long one included: escaping and cutting touch
    // the display alone. Sending the shown form would register a different app.
    EXPECT_EQ(requests[seen].Param("vorn"), c.app);
    EXPECT_EQ(requests[seen].Param("desc"), c.desc);
    seen = requests.size();
  }
}

// A long name in a failure is cut, so that the reason after it stays in
// sight.
TEST_F(AppCommandsTest, ALongNameLeavesTheReasonInSight) {
  const std::string long_name(5000, 'n');
  // The path carries the full name, so this reply is found only if the request was made with the
  // uncut one.
  server_.Reply("GET", Hub("/vorns/" + long_name), 404,
                HubErrorBody("no such vorn"));
  RunResult r = Vornadm({"info", long_name});
  EXPECT_EQ(r.exit_code, 1);
  const std::string shown =
      long_name.substr(0, 256) + " [... cut after 256 bytes]";
  // The header above the details is cut in the same way as the name in the error.
  EXPECT_EQ(r.out, "*********" + shown + " *********\n");
  const std::string text = ErrorText(r);
  // The reason comes through in its own words: "no such vorn" is not the text that is translated
  // in InfoStopsAtFirstFailingName.
  EXPECT_EQ(text.substr(0, text.find("\nRequest ID: ")),
            "Failed to get detailed info of " + shown + ": no such vorn");
}

TEST_F(AppCommandsTest, RegisterStopsAtFirstFailure) {
  // Every registration posts to the same path, so a fixed reply could not fail just one of them;
  // the handler looks at the name. For other names it leaves the response untouched, which the run
  // takes as success.
  server_.Handle("POST", Hub("/vorns"),
                 [](const httplib::Request& req, httplib::Response& res) {
                   if (req.get_param_value("vorn") == "beta") {
                     res.status = 409;
                     res.set_content(HubErrorBody("vorn name conflicted"),
                                     "application/json");
                   }
                 });
  RunResult r = Vornadm({"reg", "alpha", "beta", "gamma"});
  // "Registering vorn beta..." is printed before the request and the details only after its
  // success, so beta has the first line alone. The guide is missing because the run did not
  // finish.
  EXPECT_EQ(r.out,
            "Registering vorn alpha...\n"
            "Vorn name:\t alpha\nAccess mode:\t PRIVATE\nDescription:\t \n\n"
            "Registering vorn beta...\n");
  ExpectRequestError(r,
                     "Register vorn failed: The vorn app name is exist, please "
                     "choose a different name then try again.");
  // alpha and beta were sent; gamma must not be, as the command gives up at the first failure.
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(AppCommandsTest, UnregisterEachName) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  // With -u the mode and description are accepted but have no effect. The two commands differ in
  // their success line: unreg puts the name in single quotes, reg -u does not.
  const Case cases[] = {
      {{"reg", "alpha", "b%2", "-u", "-m", "0", "-d", "text"},
       "Unregistering vorn alpha...\nUnregister vorn app alpha succeed.\n"
       "Unregistering vorn b%2...\nUnregister vorn app b%2 succeed.\n"},
      {{"unreg", "alpha", "b%2"},
       "Unregistering vorn alpha...\nUnregister vorn app 'alpha' succeed.\n"
       "Unregistering vorn b%2...\nUnregister vorn app 'b%2' succeed.\n"},
  };
  server_.Reply("DELETE", Hub("/vorns/alpha"), 200, "");
  // A percent sign in a name is itself encoded as %25, so "b%2" is asked for as "b%252". Sent as
  // typed, it would be a broken escape in the path. This reply also shows that 204 counts as
  // success.
  server_.Reply("DELETE", Hub("/vorns/b%252"), 204, "");
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    RunResult r = Vornadm(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
    std::vector<Recorded> requests = CheckedRequests();
    ASSERT_EQ(requests.size(), seen + 2);
    EXPECT_EQ(requests[seen].path, Hub("/vorns/alpha"));
    EXPECT_EQ(requests[seen + 1].path, Hub("/vorns/b%252"));
    // The name is in the path, and nothing of -m or -d may end up in the body.
    EXPECT_EQ(requests[seen].body, "");
    seen = requests.size();
  }
}

TEST_F(AppCommandsTest, UnregisterStopsAtFirstFailure) {
  struct Case {
    std::vector<std::string> args;
    const char* first_done;
  };
  const Case cases[] = {
      {{"reg", "-u", "alpha", "beta", "gamma"},
       "Unregister vorn app alpha succeed.\n"},
      {{"unreg", "alpha", "beta", "gamma"},
       "Unregister vorn app 'alpha' succeed.\n"},
  };
  // Set once for both cases, as the two commands send the same requests and differ only in what
  // they print.
  server_.Reply("DELETE", Hub("/vorns/alpha"), 200, "");
  // The key ends in a blank, and only the text with it is translated.
  server_.Reply("DELETE", Hub("/vorns/beta"), 500,
                HubErrorBody("get vorn info failed "));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    RunResult r = Vornadm(c.args);
    EXPECT_EQ(r.out, std::string("Unregistering vorn alpha...\n") +
                         c.first_done + "Unregistering vorn beta...\n");
    // The record holds the first case's requests as well when the second is checked, so the last
    // one is used. ExpectRequestError would not fit here, because the two runs have different ids.
    std::vector<Recorded> requests = CheckedRequests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests.back().path, Hub("/vorns/beta"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(ErrorText(r),
              "Unregister vorn failed: Failed to retrieve vorn app info.\n"
              "Request ID: " +
                  requests.back().Header("X-Reqid") + "\n");
  }
  // Two runs with two requests each; a request for gamma would raise the count.
  EXPECT_EQ(server_.Requests().size(), 4u);
}

TEST_F(AppCommandsTest, ApplyAndRevokeEachName) {
  struct Case {
    std::vector<std::string> args;
    const char* action;  // last path segment
    const char* want;
  };
  // Shared by the three ways to revoke, which must print the same. The cases keep pointers into
  // this string, so it has to live as long as they do.
  const std::string revoked =
      "Revoking vorn alpha...\nRevoke vorn app alpha succeed.\n"
      "Revoking vorn beta...\nRevoke vorn app beta succeed.\n";
  const Case cases[] = {
      {{"apply", "alpha", "beta"},
       "apply",
       "Applying vorn alpha...\nApply vorn app alpha succeed.\n"
       "Applying vorn beta...\nApply vorn app beta succeed.\n"},
      {{"apply", "alpha", "beta", "-u"}, "unapply", revoked.c_str()},
      {{"apply", "--unapply", "alpha", "beta"}, "unapply", revoked.c_str()},
      {{"unapply", "alpha", "beta"}, "unapply", revoked.c_str()},
  };
  // Both actions are answered for both names, so a command that picks the wrong one still succeeds
  // and is caught by the path check below.
  for (const char* name : {"alpha", "beta"}) {
    for (const char* action : {"apply", "unapply"}) {
      server_.Reply("POST", Hub(std::string("/vorns/") + name + "/" + action),
                    200, "");
    }
  }
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    RunResult r = Vornadm(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
    std::vector<Recorded> requests = CheckedRequests();
    ASSERT_EQ(requests.size(), seen + 2);
    // The action is the last segment of the path, so this comparison tells apply from unapply.
    EXPECT_EQ(requests[seen].path,
              Hub(std::string("/vorns/alpha/") + c.action));
    EXPECT_EQ(requests[seen + 1].path,
              Hub(std::string("/vorns/beta/") + c.action));
    for (size_t i = seen; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].method, "POST");
      // Name and action are both in the path, so the POST has nothing to carry in its body.
      EXPECT_EQ(requests[i].body, "");
    }
    seen = requests.size();
  }
}

TEST_F(AppCommandsTest, ApplyStopsAtFirstFailure) {
  struct Case {
    std::vector<std::string> args;
    const char* action;
    const char* out;
    const char* error;
  };
  // Revoking by flag and by the deprecated command gives the same output and error; only the verb
  // differs from apply. The refusal is translated: the hub's "apply not permitted" must not appear
  // as such, even for unapply.
  const Case cases[] = {
      {{"apply", "alpha", "beta", "gamma"},
       "apply",
       "Applying vorn alpha...\nApply vorn app alpha succeed.\n"
       "Applying vorn beta...\n",
       "Apply vorn app failed: You are not allowed to access this vorn app."},
      {{"apply", "-u", "alpha", "beta", "gamma"},
       "unapply",
       "Revoking vorn alpha...\nRevoke vorn app alpha succeed.\n"
       "Revoking vorn beta...\n",
       "Revoke vorn app failed: You are not allowed to access this vorn app."},
      {{"unapply", "alpha", "beta", "gamma"},
       "unapply",
       "Revoking vorn alpha...\nRevoke vorn app alpha succeed.\n"
       "Revoking vorn beta...\n",
       "Revoke vorn app failed: You are not allowed to access this vorn app."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args[1]);
    // Set again in each case. The second and third use the same paths, so their replies simply
    // repeat.
    server_.Reply("POST", Hub(std::string("/vorns/alpha/") + c.action), 200,
                  "");
    server_.Reply("POST", Hub(std::string("/vorns/beta/") + c.action), 403,
                  HubErrorBody("apply not permitted"));
    // Taken before the run, since the server still holds the requests of earlier cases.
    const size_t before = server_.Requests().size();
    RunResult r = Vornadm(c.args);
    EXPECT_EQ(r.out, c.out);
    std::vector<Recorded> requests = CheckedRequests();
    // gamma is never tried.
    ASSERT_EQ(requests.size(), before + 2);
    // The last request is the refused one, and its id is the one the error has to name.
    EXPECT_EQ(requests.back().path,
              Hub(std::string("/vorns/beta/") + c.action));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(ErrorText(r), std::string(c.error) + "\nRequest ID: " +
                                requests.back().Header("X-Reqid") + "\n");
  }
}

TEST_F(AppCommandsTest, HelpTexts) {
  struct Case {
    const char* command;
    std::vector<std::string> parts;
  };
  // Only fragments are looked for, so other help text may change freely, but the wording, line
  // breaks and column spacing inside them must match. The default mode of 2 given here is the
  // value that reg sends without -m.
  const Case cases[] = {
      {"reg",
       {"After creating an vorn app with this command, you can build an vorn "
        "app, and provide service via this app.\n\nUsage:\n  vornadm reg "
        "<app> [flags]\n",
        "  -d, --description string   Description of this app.\n",
        "  -m, --mode int             vorn app mode. 0:  public, 1: "
        "protected, 2: private(default). (default 2)\n",
        "  -u, --unregister           Unregister this vorn app.\n"}},
      {"apply",
       {"Request/revoke access permission to the vorn app from others (or 3rd "
        "party vorn service). The vorn app you ask access for should be in "
        "'PROTECTED' ACL mode.\n\nUsage:\n",
        "  -u, --unapply   Revoke access permission to another vorn app.\n"}},
      {"info", {"Print the vorn app details. Example:\n        Vorn name:"}},
      {"list", {"Print all of vorn apps user has been created.\n\nUsage:\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    RunResult r = Vornadm({c.command, "--help"});
    EXPECT_EQ(r.exit_code, 0);
    for (const std::string& part : c.parts) {
      // Prints the whole help text on failure, as the missing fragment alone would not show what
      // changed.
      EXPECT_NE(r.out.find(part), std::string::npos) << r.out;
    }
  }
  // Help must work without the hub, so no request may have been made.
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
