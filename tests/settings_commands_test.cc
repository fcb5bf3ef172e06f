// Black-box checks of the commands that change one setting of an
// application: `chdesc`, `chmode`, `chflavor` and `env`. Each runs the real
// binary against a fake hub and checks the requests sent, standard output
// byte for byte, and the error text with its request id.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness.h"
#include "tests/hosts_file.h"
#include "tests/hub_fixture.h"

namespace {

using vorn::harness::Recorded;
using vorn::harness::RunResult;

// The text stops after "index: " without a line break, so whatever the tool prints next follows on
// the same line. Output is compared byte for byte, which makes the padding and blank lines part of
// the check. The row numbers are the answers the chflavor cases type: row 2 stands for M2C4.
constexpr char kMenu[] =
    "\n"
    "0. M0C1   CPU*1   Mem:512M\n"
    "1. M1C2   CPU*2   Mem:1G\n"
    "2. M2C4   CPU*4   Mem:2G\n"
    "3. M4C8   CPU*8   Mem:4G\n"
    "4. M8C12  CPU*12  Mem:8G\n"
    "\n"
    "Please choose a flavor index: ";
constexpr char kRetry[] = "Please enter a integer between 0 and 4.\n";
// Has no line end of its own because the usage hint joined to it starts with one.
constexpr char kMissingName[] =
    "Missing vorn app name, run `vornadm list` to find one.";

// Gives an empty string when n is 0, which the chflavor tests rely on: one prompt means no
// rejected answers, so nothing is repeated.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The usage hint that follows every code -3 message.
std::string UsageHint(const std::string& name, const std::string& use,
                      const std::string& short_help) {
  // The leading line break ends the message before it, so callers pass messages without one. A
  // message that does end in a line break, like the chmode mode list, gets a blank line before
  // "See".
  return "\nSee 'vornadm " + name + " --help'.\n\nUsage:  vornadm " + use +
         "\n\n" + short_help + "\n";
}

// The text is pasted in without JSON escaping, so it must not hold quotes, backslashes or line
// breaks.
std::string HubErrorBody(const std::string& text) {
  return R"({"error":")" + text + R"("})";
}

// The cases of one test share the fake hub; each run looks only at the
// requests that arrived during it.
class SettingsCommandsTest : public vorn::harness::HubTest {
 protected:
  // Cases must start the tool through this method rather than through Vornadm directly. Otherwise
  // seen_ stays at an older count and RunRequests also returns requests of earlier runs.
  RunResult Run(std::vector<std::string> args, std::string stdin_text = "") {
    // The count has to be taken before the tool starts. Taken afterwards, it would include the
    // run's own requests and RunRequests would come back empty.
    seen_ = server_.Requests().size();
    return Vornadm(std::move(args), std::move(stdin_text));
  }

  // The requests of the last run, each checked for token and request id.
  std::vector<Recorded> RunRequests() const {
    // The list covers the whole test, so the first seen_ entries are skipped. In the third case of
    // a loop that sends one request per run, seen_ is 2 and only the entry at index 2 is returned.
    std::vector<Recorded> all = CheckedRequests();
    return std::vector<Recorded>(all.begin() + seen_, all.end());
  }

  // A run that failed before any request, with `want` as its whole error
  // text (line end included).
  void ExpectLocalFailure(const RunResult& r, const std::string& want) {
    // The text is compared whole, so an added request id or a second message would fail here too.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(ErrorText(r), want);
    EXPECT_TRUE(RunRequests().empty());
  }

  // A run that failed on the one hub request it sent: `message`, then the
  // id that the request carried.
  void ExpectHubFailure(const RunResult& r, const std::string& message) {
    EXPECT_EQ(r.exit_code, 1);
    std::vector<Recorded> reqs = RunRequests();
    // A fatal check, because reqs[0] is read next. It leaves only this helper, and the calling
    // test carries on.
    ASSERT_EQ(reqs.size(), 1u);
    // The id is read back from the recorded request, so the test needs no fixed value and proves
    // that the id shown to the user is the one the hub received.
    EXPECT_EQ(ErrorText(r),
              message + "\nRequest ID: " + reqs[0].Header("X-Reqid") + "\n");
  }

  // The one request of a successful run.
  Recorded OnlyRequest(const RunResult& r) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Standard error must be empty, so a run that succeeds but prints a notice cannot be checked
    // with this helper.
    EXPECT_EQ(r.err, "");
    std::vector<Recorded> reqs = RunRequests();
    // A fatal gtest assertion cannot be used in a function that returns a value. The count is
    // therefore checked softly, and an empty list yields a default Recorded instead of an
    // out-of-range read.
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? Recorded() : reqs[0];
  }

  size_t seen_ = 0;
};

// --- chdesc ---------------------------------------------------------------

TEST_F(SettingsCommandsTest, ChdescSendsToAppOrVersion) {
  // A positive version goes into the path, as in /version/3/desc. Versions 0 and -1 address the
  // app as a whole, just like leaving the flag out.
  struct Case {
    std::vector<std::string> args;
    std::string path;
  } cases[] = {
      {{"chdesc", "a", "-d", "new text"}, "/vorns/a/desc"},
      {{"chdesc", "a", "-d", "new text", "-v", "3"}, "/vorns/a/version/3/desc"},
      {{"chdesc", "a", "--description=new text", "--version=0"},
       "/vorns/a/desc"},
      {{"chdesc", "a", "-d", "new text", "-v", "-1"}, "/vorns/a/desc"},
      // Only the first name counts.
      {{"chdesc", "a", "b", "-d", "new text"}, "/vorns/a/desc"},
  };
  for (const Case& c : cases) {
    // Several cases share one path, so the last argument is added to tell them apart in a failure
    // message.
    SCOPED_TRACE(c.path + " " + c.args.back());
    server_.Reply("POST", Hub(c.path), 200, "");
    RunResult r = Run(c.args);
    EXPECT_EQ(r.out, "Succeed.\n");
    Recorded req = OnlyRequest(r);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.Param("desc"), "new text");
  }
}

// The first run has a description but no name, the second a name but no description, so each
// message is reached by its own omission.
TEST_F(SettingsCommandsTest, ChdescUsageErrors) {
  const std::string hint =
      UsageHint("chdesc", "chdesc <app>", "Update vorn app's description.");
  ExpectLocalFailure(Run({"chdesc", "-d", "x"}), kMissingName + hint);
  ExpectLocalFailure(Run({"chdesc", "a"}),
                     "Missing description to update, please provide it with "
                     "-d/--description flag." +
                         hint);
}

// The part up to "failed: " names the operation. The rest replaces the hub's own wording, which
// must not appear in the output.
TEST_F(SettingsCommandsTest, ChdescRefusedIsTranslated) {
  server_.Reply("POST", Hub("/vorns/a/desc"), 400,
                HubErrorBody("vorn desc too long"));
  RunResult r = Run({"chdesc", "a", "-d", "x"});
  EXPECT_EQ(r.out, "");
  ExpectHubFailure(r,
                   "Update vorn description failed: Vorn app description must "
                   "not longer than 500 characters.");
}

// --- chmode ---------------------------------------------------------------

TEST_F(SettingsCommandsTest, ChmodeSendsMode) {
  // The mode is kept as text because it is compared with the request parameter as sent. The last
  // case also shows that a second name is ignored.
  struct Case {
    std::vector<std::string> args;
    std::string mode;
  } cases[] = {
      {{"chmode", "a"}, "1"},  // protected unless told otherwise
      {{"chmode", "a", "-m", "0"}, "0"},
      {{"chmode", "a", "b", "--mode=2"}, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    server_.Reply("POST", Hub("/vorns/a/aclmode"), 200, "");
    RunResult r = Run(c.args);
    EXPECT_EQ(r.out, "Succeed.\n");
    EXPECT_EQ(OnlyRequest(r).Param("acl_mode"), c.mode);
  }
}

// The values 3 and -1 lie just outside the accepted range 0 to 2 on either side. The -1 case also
// shows that a value with a leading dash is read as the value of -m, not as another flag.
TEST_F(SettingsCommandsTest, ChmodeUsageErrors) {
  const std::string hint =
      UsageHint("chmode", "chmode <app>", "Change ACL mode of vorn.");
  const std::string bad_mode =
      "Please provide the ACL mode index, only 0, 1, or 2 can be accepted.\n"
      "0: public\n1: protected\n2: private\n" +
      hint;
  ExpectLocalFailure(Run({"chmode"}), kMissingName + hint);
  ExpectLocalFailure(Run({"chmode", "a", "-m", "3"}), bad_mode);
  ExpectLocalFailure(Run({"chmode", "a", "-m", "-1"}), bad_mode);
}

TEST_F(SettingsCommandsTest, ChmodeRefusedIsTranslated) {
  server_.Reply("POST", Hub("/vorns/a/aclmode"), 403,
                HubErrorBody("user not permitted"));
  // The run is an argument, so it has finished before the helper's body starts and RunRequests
  // already sees its request.
  ExpectHubFailure(Run({"chmode", "a", "-m", "0"}),
                   "Change vorn mode failed: you can only change this vorn app "
                   "as PROTECTED, only admin can change ACL mode as PUBLIC.");
}

// --- chflavor -------------------------------------------------------------

TEST_F(SettingsCommandsTest, ChflavorAsksUntilValidIndex) {
  // Each rejected line costs one more prompt. In the fifth case 7, -1, abc, the empty line and 1x
  // are refused and 1 is accepted, which makes six. The last case refuses a number too large for
  // an integer and then takes +1 as 1. Spaces and a carriage return around the digit do no harm.
  struct Case {
    std::string stdin_text;
    int prompts;  // how often the menu was shown
    std::string flavor;
  } cases[] = {
      {"4\n", 1, "M8C12"},
      {"0\n", 1, "M0C1"},
      {" 2 \r\n", 1, "M2C4"},
      // A last answer without a line break still counts.
      {"3", 1, "M4C8"},
      {"7\n-1\nabc\n\n1x\n1\n", 6, "M1C2"},
      {"99999999999999999999999\n+1\n", 2, "M1C2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stdin_text);
    server_.Reply("POST", Hub("/vorns/a"), 200, "");
    RunResult r = Run({"chflavor", "a", "ignored"}, c.stdin_text);
    // Each refused answer leaves a menu plus the retry line, and the accepted one leaves a menu
    // followed directly by "Succeed." With two prompts that is menu, retry, menu, "Succeed."
    EXPECT_EQ(r.out, Repeat(std::string(kMenu) + kRetry, c.prompts - 1) +
                         kMenu + "Succeed.\n");
    Recorded req = OnlyRequest(r);
    EXPECT_EQ(req.method, "POST");
    // Compares the whole query string, so an extra parameter would fail as well.
    EXPECT_EQ(req.query, "flavor=" + c.flavor);
  }
}

// When input ends before a valid index, the question is not repeated and
// nothing is sent.
TEST_F(SettingsCommandsTest, ChflavorStopsWhenInputEnds) {
  // The line break decides the count. "abc" without one ends the input, so no retry line follows
  // and the menu shows once. "abc\n" is a complete wrong answer, so the retry line and a second
  // menu appear before the input runs out.
  struct Case {
    std::string stdin_text;
    int prompts;
  } cases[] = {
      {"", 1},
      {"abc", 1},
      {"abc\n", 2},
      {"5\nx\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stdin_text);
    RunResult r = Run({"chflavor", "a"}, c.stdin_text);
    EXPECT_EQ(r.out,
              Repeat(std::string(kMenu) + kRetry, c.prompts - 1) + kMenu);
    ExpectLocalFailure(r, "Failed to read flavor index from command-line.\n");
  }
}

// A valid answer waits on standard input, yet nothing may be printed: the name is checked before
// the menu is shown.
TEST_F(SettingsCommandsTest, ChflavorWithoutNameAsksNothing) {
  RunResult r = Run({"chflavor"}, "1\n");
  EXPECT_EQ(r.out, "");
  ExpectLocalFailure(
      r, kMissingName +
             UsageHint("chflavor", "chflavor <app>",
                       "Change hardware configuration in which the vorn app "
                       "is running."));
}

TEST_F(SettingsCommandsTest, ChflavorRefusedIsTranslated) {
  server_.Reply("POST", Hub("/vorns/a"), 400, HubErrorBody("invalid flavour"));
  RunResult r = Run({"chflavor", "a"}, "1\n");
  // The menu was printed before the hub refused, so it stays in the output, with no "Succeed."
  // after it.
  EXPECT_EQ(r.out, kMenu);
  ExpectHubFailure(r,
                   "Swtich vorn flavor failed: The flavor you want to change "
                   "is not exist yet, please contact us for help");
}

// --- env ------------------------------------------------------------------

// Which operation the flags pick, and how the variable text is split.
TEST_F(SettingsCommandsTest, EnvFlagsChooseOperation) {
  // Listing wins over setting, and setting wins over deleting, whatever else is given. The pair is
  // split at the first equals sign, so a=b=c gives key a and value b=c. In -v=a1=A1 the first sign
  // belongs to the flag, while a separate =v means an empty key. A delete drops the value: k=v
  // sends key k alone.
  struct Case {
    std::vector<std::string> flags;  // after "env a"
    std::string op;                  // "" for a listing
    std::string key;
    std::string value;
  } cases[] = {
      {{}, "", "", ""},
      {{"-l", "-d", "-v", "k"}, "", "", ""},
      {{"-l", "-s", "-v", "k=v"}, "", "", ""},
      {{"-d", "-s", "-v", "k=v"}, "set", "k", "v"},
      {{"-s", "-v", "a=b=c"}, "set", "a", "b=c"},
      {{"-s", "-v", "k="}, "set", "k", ""},
      {{"-s", "-v", "=v"}, "set", "", "v"},
      {{"-s", "-va1=A1"}, "set", "a1", "A1"},
      {{"-s", "-v=a1=A1"}, "set", "a1", "A1"},
      {{"--set", "--variable=a1=A1"}, "set", "a1", "A1"},
      {{"-d", "-v", "k=v"}, "del", "k", ""},
      {{"--delete", "-v=var1"}, "del", "var1", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"env", "a"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SCOPED_TRACE(vorn::harness::CommandLine(args));
    // The expected operation also picks the route to prepare: a listing reads the app itself,
    // while set and delete post to its env path.
    if (c.op.empty()) {
      server_.Reply("GET", Hub("/vorns/a"), 200,
                    R"({"vorn":"a","envs":{"k":"v"}})");
    } else {
      server_.Reply("POST", Hub("/vorns/a/env"), 200, "");
    }
    RunResult r = Run(args);
    Recorded req = OnlyRequest(r);
    if (c.op.empty()) {
      EXPECT_EQ(req.method, "GET");
      EXPECT_EQ(r.out, "Environment variables of 'a'\n\t k = v\n\n");
      continue;
    }
    EXPECT_EQ(r.out, "Succeed.\n");
    EXPECT_EQ(req.method, "POST");
    // The counts show that all three parameters are present exactly once, even when the value is
    // empty, as for a delete. Comparing with an empty string alone might not tell empty from
    // absent.
    EXPECT_EQ(req.params.count("op"), 1u);
    EXPECT_EQ(req.params.count("key"), 1u);
    EXPECT_EQ(req.params.count("value"), 1u);
    EXPECT_EQ(req.Param("op"), c.op);
    EXPECT_EQ(req.Param("key"), c.key);
    EXPECT_EQ(req.Param("value"), c.value);
  }
}

// -v holds one pair: given again, the earlier ones are dropped, and the
// run says which (by key, as values may be secrets) on standard error while
// standard output stays as it is.
TEST_F(SettingsCommandsTest, EnvNamesTheVariablesItDropped) {
  // Dropped keys are listed in the order given: a, b and c become "(c) is set, dropped: a, b". The
  // verb follows the operation, set or deleted.
  struct Case {
    std::vector<std::string> flags;  // after "env a"
    std::string op;
    std::string key;     // what is sent
    std::string notice;  // the line on standard error; "" for none
  } cases[] = {
      {{"-s", "-v", "k=v"}, "set", "k", ""},
      {{"-s", "-v", "a=1", "-v", "b=2"},
       "set",
       "b",
       "-v/--variable was given 2 times; only the last one (b) is set, "
       "dropped: a\n"},
      {{"-s", "-va=secret", "--variable=b=2", "-v", "c=3"},
       "set",
       "c",
       "-v/--variable was given 3 times; only the last one (c) is set, "
       "dropped: a, b\n"},
      {{"-d", "-v", "x", "-v", "y"},
       "del",
       "y",
       "-v/--variable was given 2 times; only the last one (y) is deleted, "
       "dropped: x\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"env", "a"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    SCOPED_TRACE(vorn::harness::CommandLine(args));
    server_.Reply("POST", Hub("/vorns/a/env"), 200, "");
    RunResult r = Run(args);
    // The request is fetched here instead of through OnlyRequest, which insists on an empty
    // standard error and would fail on the notice.
    std::vector<Recorded> reqs = RunRequests();
    ASSERT_EQ(reqs.size(), 1u);
    const Recorded& req = reqs[0];
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Succeed.\n");
    EXPECT_EQ(req.Param("op"), c.op);
    EXPECT_EQ(req.Param("key"), c.key);
    if (c.notice.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(ErrorText(r), c.notice);
      // One case passes "secret" as a dropped value, so this catches a notice that prints values
      // along with keys.
      EXPECT_EQ(r.err.find("secret"), std::string::npos);
    }
  }
}

// The values cover two edge cases: one holding an equals sign is printed unchanged, and an empty
// one still leaves "e = " with its trailing space.
TEST_F(SettingsCommandsTest, EnvListsEveryVariable) {
  server_.Reply("GET", Hub("/vorns/a"), 200,
                R"({"vorn":"a","envs":{"a1":"A1","B":"x = y","e":""}})");
  RunResult r = Run({"env", "a", "-l"});
  OnlyRequest(r);
  // The variables come in no fixed order.
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Five lines are the heading, three variables and the blank line that closes the listing. The
  // check is fatal because the code below reads the first and last entries.
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines.front(), "Environment variables of 'a'");
  EXPECT_EQ(lines.back(), "");
  EXPECT_EQ(r.out.back(), '\n');
  std::vector<std::string> vars(lines.begin() + 1, lines.end() - 1);
  // Sorting makes the comparison independent of order. It goes by byte value, so capital B comes
  // before a1 and e.
  std::sort(vars.begin(), vars.end());
  EXPECT_EQ(vars, (std::vector<std::string>{"\t B = x = y", "\t a1 = A1",
                                            "\t e = "}));
}

// A reply without envs and one with an empty envs object must give the same error. The hub was
// asked and answered 200, so neither failure helper fits: one expects no request, the other a
// request id in the text.
TEST_F(SettingsCommandsTest, EnvWithoutVariablesFails) {
  for (const char* body : {R"({"vorn":"a"})", R"({"vorn":"a","envs":{}})"}) {
    SCOPED_TRACE(body);
    server_.Reply("GET", Hub("/vorns/a"), 200, body);
    RunResult r = Run({"env", "a"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ErrorText(r), "No environment variables found for 'a'\n");
    EXPECT_EQ(RunRequests().size(), 1u);
  }
}

TEST_F(SettingsCommandsTest, EnvLocalErrorsSendNothing) {
  const std::string hint =
      UsageHint("env", "env <app>",
                "Print, set, or delete the vorn app environment variables.");
  const std::string no_pair =
      "No variable pair found, please supply it with -v/--variable flag.\n";
  // Naming mistakes end with the usage hint, while mistakes in the pair give a plain line. Unlike
  // chdesc and chmode, env refuses a second name. Setting needs an equals sign, so a bare k is
  // invalid here although a delete accepts it.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"env"}, kMissingName + hint},
      {{"env", "a", "b"},
       "More than one vorn apps provided, only one at a time." + hint},
      {{"env", "a", "-s", "-v", "k"},
       "The environment variable is invalid, please run `vornadm help env` "
       "for help.\n"},
      {{"env", "a", "-s"}, no_pair},
      {{"env", "a", "-d"}, no_pair},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = Run(c.args);
    EXPECT_EQ(r.out, "");
    ExpectLocalFailure(r, c.want);
  }
}

TEST_F(SettingsCommandsTest, EnvRefusedIsTranslated) {
  // The first two hub texts are replaced by friendlier ones, while "key not there" is passed
  // through as it came. The =v case passes the local check with its empty key, so it is the hub
  // that refuses it.
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string path;
    std::string hub_text;
    std::string want;
  } cases[] = {
      {{"env", "a"},
       "GET",
       "/vorns/a",
       "no such vorn found",
       "Failed to get environment variables of a: Vorn app not found, to list "
       "all of your vorn apps, run `vornadm list`."},
      {{"env", "a", "-s", "-v", "=v"},
       "POST",
       "/vorns/a/env",
       "invalid arguments",
       "Failed to set environment variables of a: The environment variable "
       "key is empty or invalid."},
      {{"env", "a", "-d", "-v", "k"},
       "POST",
       "/vorns/a/env",
       "key not there",
       "Failed to delete environment a: key not there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hub_text);
    // The status is 400 in each case, so the different messages can only come from the hub's text
    // and the operation.
    server_.Reply(c.method, Hub(c.path), 400, HubErrorBody(c.hub_text));
    RunResult r = Run(c.args);
    EXPECT_EQ(r.out, "");
    ExpectHubFailure(r, c.want);
  }
}

}  // namespace
