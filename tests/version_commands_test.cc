// Black-box checks of the version commands: `version` in its three modes,
// the older `versions`, `chver` and `rmversion`, and `buildlog`. Each runs
// the real binary against a fake hub and checks the requests sent, standard
// output byte for byte, and the error text with its request id.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness.h"
#include "tests/hosts_file.h"
#include "tests/hub_fixture.h"

namespace {

using vorn::harness::Recorded;
using vorn::harness::RunResult;

// Holds no line end: the text is completed by UsageHint, which starts with one, so the pair gives
// the whole error text that ExpectLocalFailure compares.
constexpr char kMissingName[] =
    "Missing vorn app name, run `vornadm list` to find one.";
// The short help texts are compared as part of the whole error output, so a change of wording in
// the binary has to be repeated here, spacing included.
constexpr char kVersionShort[] =
    "Print version(s), switch version or delete any version for the vorn app "
    "been specified.";
constexpr char kChverShort[] =
    "[DEPRECATED] Switch a vorn app to a specified version. Please use "
    "`vornadm version <app> -c -v <version>` instead.";
// The long run of blanks inside the sentence is part of the expected output; closing it up would
// fail the comparison.
constexpr char kBuildlogShort[] =
    "[DEPRECATED] Print build log of vorn apps.             Please use "
    "`vornadm log <app> -b -v <version>` instead.";
// The version command gives this text both when -v is left out and when it is 0, so zero counts as
// "not given". A negative number gets a different message.
constexpr char kMissingVersion[] =
    "Invalid version provided, please provide a version number with "
    "-v/--version.";
// What the fake hub answers, not what the user reads. The binary turns it into a sentence that
// depends on the command: kNotFoundText for a listing, another wording for a failed log download.
constexpr char kNotFound[] = "vapp not found";
constexpr char kNotFoundText[] =
    "Vorn app not found, to list all of your vorn apps, run `vornadm list`.";

// The usage hint that follows every code -3 message.
std::string UsageHint(const std::string& name, const std::string& use,
                      const std::string& short_help) {
  // The hint begins with a line end to close the message before it, and supplies the last one
  // itself. For "chver" and "chver <app>" it gives a blank-line separated block: "See 'vornadm
  // chver --help'.", then "Usage:  vornadm chver <app>", then the short help.
  return "\nSee 'vornadm " + name + " --help'.\n\nUsage:  vornadm " + use +
         "\n\n" + short_help + "\n";
}

// The text goes into the JSON without escaping, so it must not hold a double quote or a backslash.
// An apostrophe, as in "doesn't", is fine.
std::string HubErrorBody(const std::string& text) {
  return R"({"error":")" + text + R"("})";
}

// Versions 1 to 3 of "alpha", oldest first as the hub sends them.
constexpr char kAlphaImages[] = R"({"images":[
  {"state":2,"version":1,"create_at":1500000000000000000,"desc":"first"},
  {"state":1,"version":2,"create_at":1500000060500000000,"desc":""},
  {"state":7,"version":3,"create_at":1500000120123456789,"desc":"third one"}
]})";
// Newest first, as the commands print them.
constexpr char kAlphaListing[] =
    "*********alpha*********\n"
    "version: 3\n"
    "state: unknown\n"
    "description: third one\n"
    "createAt: 2017-07-14 02:42:00.123456789 +0000 UTC\n"
    "\n"
    "version: 2\n"
    "state: build failed\n"
    "description: \n"
    "createAt: 2017-07-14 02:41:00.5 +0000 UTC\n"
    "\n"
    "version: 1\n"
    "state: build success\n"
    "description: first\n"
    "createAt: 2017-07-14 02:40:00 +0000 UTC\n"
    "\n";
// The creation time is a whole second, 1500000120 s after the epoch, so the listing shows 02:42:00
// with no fraction. kAlphaImages covers the fractions .5 and .123456789.
constexpr char kVersion3Only[] = R"({"images":[
  {"state":0,"version":3,"create_at":1500000120000000000,"desc":"d"}]})";
constexpr char kVersion3Listing[] =
    "*********alpha*********\n"
    "version: 3\n"
    "state: building\n"
    "description: d\n"
    "createAt: 2017-07-14 02:42:00 +0000 UTC\n"
    "\n";
// Goes to standard output with exit code 0: an app without versions is a normal answer, not a
// failure. The "<app>" in it is literal and is not replaced by the name.
constexpr char kNoVersionOfBeta[] =
    "No version found for vorn app 'beta', run `vornadm build <app>` to "
    "create a new version.\n";

// The cases of one test share the fake hub; each run looks only at the
// requests that arrived during it.
class VersionCommandsTest : public vorn::harness::HubTest {
 protected:
  // Runs the binary with `args` followed by --config and the fixture's hosts file, which leads it
  // to the fake hub. Use this rather than harness::Run in these tests, since RunRequests depends
  // on the mark taken here.
  RunResult Run(std::vector<std::string> args,
                std::map<std::string, std::string> env = {}) {
    // Must come before the run: what the hub has recorded so far belongs to earlier cases. If two
    // cases sent one request each, seen_ is 2 and the next run's first request has index 2.
    seen_ = server_.Requests().size();
    vorn::harness::Invocation invocation;
    invocation.args = std::move(args);
    invocation.args.push_back("--config");
    invocation.args.push_back(hosts_file_);
    invocation.home = home_.path();
    invocation.env = std::move(env);
    return vorn::harness::Run(invocation);
  }

  // The requests of the last run, each checked for token and request id.
  std::vector<Recorded> RunRequests() const {
    // The offset is only right while CheckedRequests returns the same requests in the same order
    // as server_.Requests(), from which seen_ was counted.
    std::vector<Recorded> all = CheckedRequests();
    return std::vector<Recorded>(all.begin() + seen_, all.end());
  }

  // A run that failed before any hub request, with `want` as its whole
  // error text (line end included).
  void ExpectLocalFailure(const RunResult& r, const std::string& want) {
    // Call it right after the run in question, because the last check looks at the requests since
    // the latest Run. The empty standard output also shows that nothing was printed before the
    // error was found.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ErrorText(r), want);
    EXPECT_TRUE(RunRequests().empty());
  }

  // A run that failed on its last hub request: `message`, then the id
  // that every request of the run carried.
  void ExpectHubFailure(const RunResult& r, const std::string& message) {
    // Standard output is left to the caller, as a listing may have printed some apps before the
    // one that failed.
    EXPECT_EQ(r.exit_code, 1);
    std::vector<Recorded> reqs = RunRequests();
    // Guards front() below, which is undefined on an empty vector. A failed ASSERT returns from
    // this helper only; the calling test goes on with its next statement.
    ASSERT_FALSE(reqs.empty());
    // The expected id is read from the traffic instead of being fixed in the test, then required
    // of every request in the run and of the error text.
    const std::string id = reqs.front().Header("X-Reqid");
    for (const Recorded& req : reqs) EXPECT_EQ(req.Header("X-Reqid"), id);
    EXPECT_EQ(ErrorText(r), message + "\nRequest ID: " + id + "\n");
  }

  // Index of the first request of the latest Run in the hub's record. Before any Run it is 0, so
  // RunRequests would return everything recorded.
  size_t seen_ = 0;
};

// One canned answer serves the four command lines, so the same bytes must come out of `version`
// and the older `versions`. The hub sends versions 1, 2, 3 and the output has 3, 2, 1, which shows
// that the binary does the reordering.
TEST_F(VersionCommandsTest, ListingPrintsLastVersionFirst) {
  server_.Reply("GET", Hub("/vorns/alpha/imageinfo"), 200, kAlphaImages);
  const std::vector<std::vector<std::string>> cases = {
      {"version", "alpha"},
      {"version", "alpha", "-l"},
      // -l wins over -c and -r.
      {"version", "alpha", "--list", "-c", "-r"},
      {"versions", "alpha"},
  };
  for (const auto& args : cases) {
    // The plain listings have only two words, so the third is read only when it is there.
    SCOPED_TRACE(args[0] + " " + (args.size() > 2 ? args[2] : ""));
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kAlphaListing);
    EXPECT_EQ(r.err, "");
    std::vector<Recorded> reqs = RunRequests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    // Without -v the query must be empty, not "version=0": the hub then answers with the full
    // list.
    EXPECT_EQ(reqs[0].query, "");
  }
}

TEST_F(VersionCommandsTest, ListingOfOneVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string query;
  };
  // The five cases get the same canned answer, so even -2 prints version 3. What tells them apart
  // is the query, which shows that the number is passed on unchanged and without a local range
  // check, unlike in change mode.
  const Case cases[] = {
      {{"version", "alpha", "-v", "3"}, "version=3"},
      {{"version", "alpha", "-l", "-c", "-v", "3"}, "version=3"},
      {{"versions", "alpha", "--version", "3"}, "version=3"},
      // The hub judges a negative version.
      {{"version", "alpha", "-v", "-2"}, "version=-2"},
      {{"versions", "alpha", "-v", "-2"}, "version=-2"},
  };
  server_.Reply("GET", Hub("/vorns/alpha/imageinfo"), 200, kVersion3Only);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.query);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kVersion3Listing);
    std::vector<Recorded> reqs = RunRequests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query, c.query);
  }
}

TEST_F(VersionCommandsTest, SeveralNamesAreListedInOrder) {
  // beta is named twice around alpha on purpose: three requests and three blocks of output show
  // that names are neither merged nor sorted, and that an empty result does not stop the run.
  server_.Reply("GET", Hub("/vorns/alpha/imageinfo"), 200, kVersion3Only);
  server_.Reply("GET", Hub("/vorns/beta/imageinfo"), 200, R"({"images":[]})");
  for (const char* cmd : {"version", "versions"}) {
    SCOPED_TRACE(cmd);
    RunResult r = Run({cmd, "beta", "alpha", "beta"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kNoVersionOfBeta) + kVersion3Listing +
                         kNoVersionOfBeta);
    std::vector<Recorded> reqs = RunRequests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].path, Hub("/vorns/beta/imageinfo"));
    EXPECT_EQ(reqs[1].path, Hub("/vorns/alpha/imageinfo"));
    EXPECT_EQ(reqs[2].path, Hub("/vorns/beta/imageinfo"));
  }
}

// The names before the failing one are already printed; those after it are
// never asked for.
TEST_F(VersionCommandsTest, ListingStopsAtTheFirstRefusedName) {
  // Only alpha and gone have an answer prepared. The count of two requests at the end proves that
  // beta, the third name, was not asked for.
  server_.Reply("GET", Hub("/vorns/alpha/imageinfo"), 200, kVersion3Only);
  server_.Reply("GET", Hub("/vorns/gone/imageinfo"), 404,
                HubErrorBody(kNotFound));
  for (const char* cmd : {"version", "versions"}) {
    SCOPED_TRACE(cmd);
    RunResult r = Run({cmd, "alpha", "gone", "beta"});
    // The output of alpha must survive the failure of the next name, although the run as a whole
    // ends with exit code 1.
    EXPECT_EQ(r.out, kVersion3Listing);
    ExpectHubFailure(r, std::string("Failed to fetch version for the app: "
                                    "'gone', ") +
                            kNotFoundText);
    EXPECT_EQ(RunRequests().size(), 2u);
  }
}

TEST_F(VersionCommandsTest, CreationTimeFollowsTheLocalZone) {
  server_.Reply("GET", Hub("/vorns/alpha/imageinfo"), 200, kVersion3Only);
  struct Case {
    std::string tz;
    std::string want;
  };
  // POSIX TZ strings count westward, so "IST-5:30" lies 5:30 ahead of UTC: 02:42 becomes 08:12.
  // "PST8PDT" is 8 hours behind, but its rule puts July in daylight time, 7 hours behind: 02:42 on
  // the 14th becomes 19:42 on the 13th.
  const Case cases[] = {
      {"IST-5:30", "createAt: 2017-07-14 08:12:00 +0530 IST\n"},
      {"PST8PDT,M3.2.0,M11.1.0", "createAt: 2017-07-13 19:42:00 -0700 PDT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    RunResult r = Run({"version", "alpha"}, {{"TZ", c.tz}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The leading line end ties the match to the start of a line; the rest of the listing does not
    // matter here.
    EXPECT_NE(r.out.find("\n" + c.want), std::string::npos) << r.out;
  }
}

TEST_F(VersionCommandsTest, SwitchingVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Both commands send the same POST and differ only in what they print. In `version` -c is a mere
  // switch and the number comes from -v, while in `chver` -c takes the number itself.
  const Case cases[] = {
      {{"version", "alpha", "-c", "-v", "3"},
       "Set production version for alpha succeed.\n"},
      // -c wins over -r.
      {{"version", "alpha", "-r", "--change", "--version", "3"},
       "Set production version for alpha succeed.\n"},
      {{"chver", "alpha", "-c", "3"}, "Succeed.\n"},
      {{"chver", "alpha", "--change", "3"}, "Succeed.\n"},
  };
  // An empty body with status 200 is enough for success; the binary must not insist on JSON here.
  server_.Reply("POST", Hub("/vorns/alpha"), 200, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    std::vector<Recorded> reqs = RunRequests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].query, "version=3");
  }
}

TEST_F(VersionCommandsTest, RemovingVersions) {
  struct Case {
    std::vector<std::string> args;
    std::string reply;
    std::string query;
    std::string out;
  };
  // The printed lines come from the hub's reply, not from the arguments: "[]" prints nothing even
  // though version 3 was asked for. The exit code stays 0 when the hub declines a single version,
  // as with version 4. `rmversion` also passes words that are no numbers on as they are, one
  // "versions" parameter for each.
  const Case cases[] = {
      {{"version", "alpha", "-r", "-v", "3"},
       R"([{"version":3,"message":"Remove Successfully"}])",
       "versions=3",
       "Remove version 3: Succeed.\n"},
      {{"version", "alpha", "--remove", "-v", "3"}, "[]", "versions=3", ""},
      // Several versions in one request, the outcomes in the hub's order,
      // a message without translation as it came.
      {{"rmversion", "alpha", "4", "3", "x"},
       R"([{"version":4,"message":"Cannot remove current version"},
           {"version":3,"message":"Remove Successfully"},
           {"version":0,"message":"bad version x"}])",
       "versions=4&versions=3&versions=x",
       "Remove version 4: Failed to remove the version, it is currently set "
       "as production version.\n"
       "Remove version 3: Succeed.\n"
       "Remove version 0: bad version x\n"},
      // No version words: the request names none.
      {{"rmversion", "alpha"}, "[]", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.query);
    // Set anew for each case, since the reply differs while method and path stay the same.
    server_.Reply("DELETE", Hub("/vorns/alpha/version"), 200, c.reply);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    std::vector<Recorded> reqs = RunRequests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "DELETE");
    EXPECT_EQ(reqs[0].query, c.query);
  }
}

// Command-line and local errors: found before any hub request, in the
// order each command checks them.
TEST_F(VersionCommandsTest, BadCommandLinesSendNothing) {
  // The hints are built once because many cases share them; those of `versions` and `rmversion`
  // are used once and stand in the table.
  const std::string version_hint =
      UsageHint("version", "version <app>", kVersionShort);
  const std::string chver_hint = UsageHint("chver", "chver <app>", kChverShort);
  const std::string buildlog_hint =
      UsageHint("buildlog", "buildlog <app>", kBuildlogShort);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // An expected text either ends in a hint, which brings its own line end, or has no hint and ends
  // in a line end itself. Cases with two mistakes at once fix the order of the checks: with two
  // apps and version 0, change mode complains about the version and remove mode about the number
  // of apps.
  const Case cases[] = {
      {{"version"}, kMissingName + version_hint},
      {{"version", "-c", "-v", "3"}, kMissingName + version_hint},
      {{"version", "alpha", "-c"}, kMissingVersion + version_hint},
      {{"version", "alpha", "-c", "-v", "-2"},
       "Please provide a valid version number to switch to, version number "
       "must be larger than 0.\n"},
      {{"version", "alpha", "beta", "-c", "-v", "3"},
       "You can only change one vorn app version at a time.\n"},
      // Change mode judges the version before the number of names...
      {{"version", "alpha", "beta", "-c", "-v", "0"},
       kMissingVersion + version_hint},
      // ...and remove mode the other way round.
      {{"version", "alpha", "beta", "-r", "-v", "0"},
       "Please provide one vorn app in order to change its version.\n"},
      {{"version", "alpha", "-r"}, kMissingVersion + version_hint},
      {{"version", "alpha", "-r", "-v", "-1"},
       "Please provide a valid version number, version must be larger than "
       "0.\n"},
      {{"chver"}, kMissingName + chver_hint},
      {{"chver", "alpha"},
       "Please provide a version number to switch to by -c/--change." +
           chver_hint},
      {{"chver", "alpha", "-c", "-1"},
       "Please provide a valid version number to switch to, version number "
       "must larger than 0." +
           chver_hint},
      {{"chver", "alpha", "beta", "-c", "2"},
       "Please provide one vorn app in order to change its version." +
           chver_hint},
      {{"versions"},
       kMissingName +
           UsageHint("versions", "versions <app> [-v <version>]",
                     "[DEPRECATED] Print version information of a vorn app.  "
                     "Please use `vornadm version <app> -l [-v <version>]` "
                     "instead.")},
      {{"rmversion"},
       kMissingName +
           UsageHint("rmversion", "rmversion <app>",
                     "[DEPRECATED] Delete a specified vorn app version.      "
                     "Please use `vornadm version <app> -r -v <version>` "
                     "instead.")},
      {{"buildlog", "-v", "3"}, kMissingName + buildlog_hint},
      {{"buildlog", "alpha", "beta", "-v", "3"},
       "More than one vorn apps provided, only one at a time." + buildlog_hint},
      {{"buildlog", "alpha"},
       "You did not provide a version number or the version number is "
       "invalid." +
           buildlog_hint},
      {{"buildlog", "alpha", "-v", "-2"},
       "Invalid version number. Version number should be larger than 0." +
           buildlog_hint},
  };
  for (const Case& c : cases) {
    // The joined command line labels the case, as several cases expect the same error text and
    // could not be told apart by it.
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    RunResult r = Run(c.args);
    ExpectLocalFailure(r, c.want);
  }
}

TEST_F(VersionCommandsTest, RefusedRequestsCarryTheRequestId) {
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string path;
    std::string hub_text;
    std::string want;
  };
  // Every case answers with status 404, so the differing sentences can only follow from the hub's
  // text and the command. "invalid vapp version" gets the same translation after two different
  // prefixes, and "no such thing", which has none, is shown as it came.
  const Case cases[] = {
      {{"version", "alpha", "-c", "-v", "3"},
       "POST",
       "/vorns/alpha",
       "invalid vapp version",
       "Failed to change vorn app version: 'alpha', Invalid vorn app version "
       "supplied."},
      {{"chver", "alpha", "-c", "3"},
       "POST",
       "/vorns/alpha",
       "invalid vapp version",
       "Failed to change vorn app version: Invalid vorn app version "
       "supplied."},
      {{"version", "alpha", "-r", "-v", "3"},
       "DELETE",
       "/vorns/alpha/version",
       "The version doesn't exist",
       "Failed to remove vorn app version: 'alpha', The vorn app version does "
       "not exist, list all version by `vornadm version <app>`."},
      {{"rmversion", "alpha", "3"},
       "DELETE",
       "/vorns/alpha/version",
       "no such thing",
       "Failed to remove vorn app version: no such thing"},
      {{"buildlog", "alpha", "-v", "3"},
       "GET",
       "/vorns/alpha/buildlog",
       "Document not found",
       "Retrieve build log failed: Vorn app not found, run `vornadm list` to "
       "list all of vorn apps."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    server_.Reply(c.method, Hub(c.path), 404, HubErrorBody(c.hub_text));
    RunResult r = Run(c.args);
    EXPECT_EQ(r.out, "");
    ExpectHubFailure(r, c.want);
    EXPECT_EQ(RunRequests().size(), 1u);
  }
}

// Fetching a log takes two steps: the hub is asked for the log's address, then the log is read
// from that address. Two servers stand for the two hosts, so RunRequests sees only the first step
// and the download is checked through download_.
class BuildlogTest : public VersionCommandsTest {
 protected:
  void ServeAddress() {
    // The address is put together at run time because it has to point at this test's own download
    // server.
    server_.Reply("GET", Hub("/vorns/alpha/buildlog"), 200,
                  R"({"log_url":")" + download_.Url("/logs/3") + R"("})");
  }

  // The download site: another host than the hub's.
  vorn::harness::StrictServer download_;
};

TEST_F(BuildlogTest, LogIsCopiedAsItIs) {
  ServeAddress();
  // The bodies cover a last line without a line end, an empty log and a complete line. In each
  // case the output must equal the body, so nothing may be added or trimmed.
  for (const std::string body : {"step 1\nstep 2", "", "one line\n"}) {
    SCOPED_TRACE(body);
    download_.Reply("GET", "/logs/3", 200, body, "text/plain");
    RunResult r = Run({"buildlog", "alpha", "--version", "3"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, body);
    EXPECT_EQ(r.err, "");
    std::vector<Recorded> reqs = RunRequests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query, "version=3");
  }
  // The download carries neither the credential nor the request id.
  for (const Recorded& req : download_.Requests()) {
    // Looks at the downloads of all three runs together. The credential is meant for the hub, and
    // the log address may belong to another host, so neither header may go along.
    EXPECT_EQ(req.Header("Authorization"), "");
    EXPECT_EQ(req.Header("X-Reqid"), "");
  }
  EXPECT_TRUE(download_.Unexpected().empty());
}

TEST_F(BuildlogTest, FailedDownloadIsRequestError) {
  // The hub's part succeeds in every case, so the failure can only come from the download.
  ServeAddress();
  struct Case {
    int status;
    std::string body;
    std::string want;  // after "Retrieve build log failed: "
  };
  // The download site's error body is read like the hub's: a known text is translated, an unknown
  // one such as "link expired" is kept, and an empty one becomes "Unknown error".
  const Case cases[] = {
      {404, HubErrorBody(kNotFound),
       "Vorn app does not exist, run `vornadm list` to list all of vorn "
       "apps."},
      {500, HubErrorBody(""), "Unknown error"},
      {410, HubErrorBody("link expired"), "link expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    download_.Reply("GET", "/logs/3", c.status, c.body);
    RunResult r = Run({"buildlog", "alpha", "-v", "3"});
    EXPECT_EQ(r.out, "");
    // The id expected in the error is that of the hub request that fetched the address, since the
    // download that failed carries none.
    ExpectHubFailure(r, "Retrieve build log failed: " + c.want);
  }
}

}  // namespace
