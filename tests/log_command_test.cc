// Black-box checks of `vornadm log`: run-log windows sent to a fake log
// service, the follow loop, and build logs fetched from a download address
// that the fake hub hands out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/hosts_file.h"
#include "tests/hub_fixture.h"
#include "tests/in_process.h"

namespace {

using vorn::harness::Recorded;
using vorn::harness::RunResult;

// Runs the log command in process against two fake servers and compares exit code, output, error
// text and the recorded requests. Run-log tests register a reply at kLogPath on the hub's server_;
// build-log tests register an address at kBuildlogPath that leads to download_, a second server.
// Replies must be registered before the run that needs them, and server_ keeps its record for the
// whole test, so looping tests look at the last request or start from a remembered index.
// NowMinute readings around a run bound the time windows it may send.
constexpr char kLogPath[] = "/vorn/log/v1/log";
constexpr char kBuildlogPath[] = "/vorns/alpha/buildlog";

// The text is pasted into the JSON without escaping, so callers must pass words free of quotes,
// backslashes and control characters.
std::string HubErrorBody(const std::string& text) {
  return R"({"error":")" + text + R"("})";
}

// The minute of a 12-digit window text, read as UTC.
std::chrono::sys_seconds MinuteOf(const std::string& text) {
  // Reads one fixed-width field. std::stoi throws on an empty or non-numeric field, so callers
  // check the text's length before they come here.
  auto num = [&text](size_t pos, size_t len) {
    return std::stoi(text.substr(pos, len));
  };
  // For "201410261411P0800" this gives the day 2014-10-26, and the return adds 14 hours and 11
  // minutes. The zone suffix is ignored, so the result is a true instant only for windows that end
  // in P0000.
  std::chrono::sys_days day = std::chrono::year{num(0, 4)} /
                              static_cast<unsigned>(num(4, 2)) /
                              static_cast<unsigned>(num(6, 2));
  return day + std::chrono::hours(num(8, 2)) + std::chrono::minutes(num(10, 2));
}

// Seconds are dropped because windows carry whole minutes: a window end of 12:03 must not count as
// earlier than a reading taken at 12:03:40.
std::chrono::sys_seconds NowMinute() {
  return std::chrono::floor<std::chrono::minutes>(
      std::chrono::system_clock::now());
}

// A large text of many distinct lines, to see it pass through unchanged.
std::string BigText() {
  std::string s;
  // The running number makes each line different, so a lost, doubled or swapped block changes the
  // text and fails the comparison.
  for (int i = 0; s.size() < 3 * 1024 * 1024; ++i) {
    s += "line " + std::to_string(i) + " of a long log\n";
  }
  // Without a final line break the text shows both output rules: a run log gains exactly one break
  // at its end, a build log gains none.
  s.pop_back();
  return s;
}

class LogCommandTest : public vorn::harness::HubTest {
 protected:
  // Used where a test needs its own environment, hosts file or clock. The --config pair goes after
  // the caller's arguments, and an empty `hosts` selects the fixture's hosts file.
  RunResult RunWith(std::vector<std::string> args,
                    std::map<std::string, std::string> env = {},
                    const std::string& hosts = "",
                    vorn::FakeClock* clock = nullptr) {
    vorn::harness::Invocation run;
    run.args = std::move(args);
    run.args.push_back("--config");
    run.args.push_back(hosts.empty() ? hosts_file_ : hosts);
    run.home = home_.path();
    run.env = std::move(env);
    return vorn::harness::RunInProcess(run, clock);
  }

  // The failure carries the request id that every request of the run sent;
  // the run's requests start at index `first` of the hub's record.
  void ExpectRequestError(const RunResult& r, const std::string& message,
                          size_t first = 0) {
    // Looping callers take `first` from the size of the record before the run, so requests of
    // earlier cases are left out. The error text is compared whole: message, line break, then the
    // id line. A failed ASSERT leaves only this helper, and the calling test goes on.
    EXPECT_EQ(r.exit_code, 1);
    std::vector<Recorded> requests = CheckedRequests();
    ASSERT_GT(requests.size(), first);
    const std::string id = requests[first].Header("X-Reqid");
    for (size_t i = first; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].Header("X-Reqid"), id);
    }
    EXPECT_EQ(ErrorText(r), message + "\nRequest ID: " + id + "\n");
  }

  // Serves the build-log address of version 3 and returns its URL.
  std::string ServeBuildlogAt(const std::string& url) {
    // The URL goes into the JSON unescaped. One registration serves any number of runs, which the
    // build-log test relies on for its four cases.
    server_.Reply("GET", Hub(kBuildlogPath), 200,
                  R"({"log_url":")" + url + R"("})");
    return url;
  }

  // The download site: another host than the hub's.
  vorn::harness::StrictServer download_;
};

TEST_F(LogCommandTest, DefaultWindowIsFiveMinutesUpToNow) {
  struct Case {
    std::string body;
    std::string want;
  };
  // A body without a final line break gets one, an empty body becomes a notice on standard output
  // with exit code 0, and a body of over 3 MiB must arrive whole.
  const Case cases[] = {
      {"first\nsecond", "first\nsecond\n"},
      {"", "No log in this duration.\n"},
      {BigText(), BigText() + "\n"},
  };
  for (const Case& c : cases) {
    // The trace is cut to 20 characters since one expected text is megabytes long. The output
    // check below uses EXPECT_TRUE for the same reason: EXPECT_EQ would print both texts on
    // failure.
    SCOPED_TRACE(c.want.substr(0, 20));
    server_.Reply("GET", kLogPath, 200, c.body, "text/plain");
    // The run may cross a minute boundary, so the window end is accepted anywhere between the two
    // readings. With before at 12:03 and after at 12:04, either minute passes, and the start must
    // then be 11:58 or 11:59 to match.
    const std::chrono::sys_seconds before = NowMinute();
    RunResult r = Vornadm({"log", "alpha"});
    const std::chrono::sys_seconds after = NowMinute();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out == c.want) << r.out.substr(0, 200);
    EXPECT_EQ(r.err, "");

    std::vector<Recorded> requests = CheckedRequests();
    ASSERT_FALSE(requests.empty());
    // The record also holds the requests of earlier cases, so the last entry is the one this run
    // sent.
    const Recorded& req = requests.back();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.body, "");
    const std::string from = req.Param("from");
    const std::string to = req.Param("to");
    // Rebuilding the query from its own from and to values pins the parameter order and rules out
    // extra parameters; the values themselves are checked below.
    EXPECT_EQ(req.query, "fop=alpha&from=" + from + "&to=" + to + "&type=app");
    // Twelve digits plus a five-character zone suffix. This must stop the test on a mismatch,
    // because substr(12) throws on a text shorter than 12 characters.
    ASSERT_EQ(from.size(), 17u);
    ASSERT_EQ(to.size(), 17u);
    EXPECT_EQ(from.substr(12), "P0000");
    EXPECT_EQ(to.substr(12), "P0000");
    EXPECT_GE(MinuteOf(to), before);
    EXPECT_LE(MinuteOf(to), after);
    EXPECT_EQ(MinuteOf(to) - MinuteOf(from), std::chrono::minutes(5));
  }
}

// The start digits are local time; the suffix is the zone of the machine.
TEST_F(LogCommandTest, StartAndDurationMakeTheWindow) {
  struct Case {
    std::vector<std::string> args;
    std::string tz;
    std::string from;
    std::string to;
  };
  // A fraction of an hour works (0.5h takes 14:11 to 14:41), a bare number counts as minutes, and
  // the end carries over the year: 23:50 on 31 December plus 20m is 00:10 on 1 January. P marks a
  // zone ahead of UTC and S one behind it; the POSIX name EST5 means five hours behind, hence
  // S0500. The last case is exactly one hour, the longest duration accepted.
  const Case cases[] = {
      {{"log", "alpha", "-s", "201410261411", "-d", "0.5h"},
       "Asia/Shanghai",
       "201410261411P0800",
       "201410261441P0800"},
      {{"log", "alpha", "--start", "201410261411", "--duraton", "30"},
       "EST5",
       "201410261411S0500",
       "201410261441S0500"},
      {{"log", "alpha", "-s", "201412312350", "-d", "20m", "-v", "4"},
       "UTC",
       "201412312350P0000",
       "201501010010P0000"},
      {{"log", "alpha", "-s", "201410261411", "-d", "1h"},
       "UTC",
       "201410261411P0000",
       "201410261511P0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz + " " + c.from);
    server_.Reply("GET", kLogPath, 200, "x", "text/plain");
    RunResult r = RunWith(c.args, {{"TZ", c.tz}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "x\n");
    std::vector<Recorded> requests = CheckedRequests();
    ASSERT_FALSE(requests.empty());
    // No version travels with a window request.
    EXPECT_EQ(requests.back().query,
              "fop=alpha&from=" + c.from + "&to=" + c.to + "&type=app");
  }
}

TEST_F(LogCommandTest, BadWindowFailsBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> flags;
    std::string want;
  };
  // 61 is one minute over the limit. The case with both a ten-digit start and a bad duration
  // expects the duration message, so that complaint comes first. 201402301200 has the right length
  // but names 30 February, and the last start has 13 digits.
  const Case cases[] = {
      {{"-d", "61"}, "Duration shouldn't longer than 1 hour."},
      {{"-d", "2h"}, "Duration shouldn't longer than 1 hour."},
      {{"-d", "10x"}, "Invalid duration format."},
      {{"-s", "2014102614", "-d", "10x"}, "Invalid duration format."},
      {{"-s", "201402301200"}, "Invalid from time format."},
      {{"-s", "2014102614111"}, "Invalid from time format."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<std::string> args = {"log", "alpha"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Vornadm(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ErrorText(r), c.want + "\n");
  }
  // Checked once after the loop: the record covers all the runs above, so a single request from
  // any of them fails here.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(LogCommandTest, CommandLineErrorsShowUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Follows each message directly in the comparison below, so its leading line break is the one
  // that ends the message line.
  const std::string usage =
      "\nSee 'vornadm log --help'.\n\nUsage:  vornadm log <app>\n\n"
      "Print run log or build log of vorn apps.\n";
  // In the last case -2 must be taken as the value of -v and not as another flag; otherwise the
  // number error could not appear.
  const Case cases[] = {
      {{"log"}, "Missing vorn app name, run `vornadm list` to find one."},
      {{"log", "alpha", "beta"},
       "More than one vorn apps provided, only one at a time."},
      {{"log", "alpha", "-b"},
       "Invalid version provided, please provide a version number with "
       "-v/--version."},
      {{"log", "alpha", "-b", "-v", "-2"},
       "Invalid version number. Version number should be larger than 0."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    RunResult r = Vornadm(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ErrorText(r), c.want + usage);
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(LogCommandTest, RefusedRunLogIsTranslated) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string want;
  };
  // Known refusals get their own wording and the service's words are dropped: "bad token" does not
  // show up in the output. "disk full" has no translation and comes through as sent. The 504 has
  // an empty body, so its message cannot come from there.
  const Case cases[] = {
      {401, HubErrorBody("bad token"), "application/json",
       "Please login with username/password or access key/secret key first."},
      {504, "", "text/plain",
       "Your request was timeout, please check your network and try again."},
      {404, HubErrorBody("vapp not found"), "application/json",
       "Vorn app does not exist, run `vornadm list` to list all of vorn apps."},
      {500, HubErrorBody("disk full"), "application/json", "disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    server_.Reply("GET", kLogPath, c.status, c.body, c.content_type);
    // Must be read before the run; taken afterwards, it would leave ExpectRequestError no requests
    // to examine.
    const size_t first = server_.Requests().size();
    RunResult r = Vornadm({"log", "alpha"});
    EXPECT_EQ(r.out, "");
    ExpectRequestError(r, "Retrieve log failed: " + c.want, first);
  }
}

TEST_F(LogCommandTest, MissingLogServiceIsLocalError) {
  // This hosts file has no entry for the log service. The failure therefore comes before any
  // request, and the expected text has neither the "Retrieve log failed" prefix nor a request id.
  const std::string hosts = vorn::harness::WriteHostsFile(
      server_, home_, "nolog.json", {{"acc", ""}, {"vornhub", "/v1/vorn"}});
  RunResult r = RunWith({"log", "alpha"}, {}, hosts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ErrorText(r), "vorn service not found!\n");
  EXPECT_TRUE(server_.Requests().empty());
}

// A reply cut off in the middle of its body: nothing of it is shown, only
// the read error without request id. The part sent before the cut is
// larger than what the transport holds ahead of its reader, so the cut can
// only be seen while the body is read.
TEST_F(LogCommandTest, BrokenRunLogBodyIsLocalError) {
  // Nearly 6 MiB at least. The handler captures this string by reference, so it must stay alive
  // until the run is over.
  const std::string sent = BigText() + BigText();
  server_.Handle("GET", kLogPath,
                 [&sent](const httplib::Request&, httplib::Response& res) {
                   // The declared length is twice what will be sent, so the client is still
                   // waiting for the second half when the connection ends.
                   res.set_content_provider(
                       2 * sent.size(), "text/plain",
                       [&sent](size_t offset, size_t, httplib::DataSink& sink) {
                         // Returning false makes httplib abandon the response. This happens once
                         // all of `sent` is out, halfway through the promised length.
                         if (offset >= sent.size()) return false;
                         const size_t n =
                             std::min<size_t>(64 * 1024, sent.size() - offset);
                         sink.write(sent.data() + offset, n);
                         return true;
                       });
                 });
  RunResult r = Vornadm({"log", "alpha"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  const std::string err = ErrorText(r);
  // Only the start is compared, because the words after the URL come from the transport.
  EXPECT_EQ(err.rfind("Retrieve log failed: GET \"" + server_.Url(kLogPath), 0),
            0u)
      << err;
  EXPECT_EQ(err.find("Request ID"), std::string::npos) << err;
}

// Each cycle asks for the minute from four to three minutes ago; empty
// windows print nothing; the first failure ends the loop. -s and -d are not
// looked at, and no version is sent.
TEST_F(LogCommandTest, FollowPollsUntilAFailure) {
  // The handler keeps its own share of the counter, so the counter lives as long as the handler
  // registered with the fixture's server. It is atomic because the handler runs on a server
  // thread.
  auto calls = std::make_shared<std::atomic<int>>(0);
  server_.Handle("GET", kLogPath,
                 [calls](const httplib::Request&, httplib::Response& res) {
                   // Counts from 1: polls 1 and 3 get an empty body, poll 2 gets text, and poll 4
                   // gets the 404 that ends the loop.
                   const int n = ++*calls;
                   if (n == 1 || n == 3) {
                     res.set_content("", "text/plain");
                   } else if (n == 2) {
                     res.set_content("hello", "text/plain");
                   } else {
                     res.status = 404;
                     res.set_content(HubErrorBody("vapp not found"),
                                     "application/json");
                   }
                 });
  // The pauses between polls pass on the fake clock alone.
  vorn::FakeClock clock;
  const std::chrono::sys_seconds before = NowMinute();
  // The duration 10x would be refused in a plain window request, so reaching the service at all
  // shows that follow mode skips that check.
  RunResult r =
      RunWith({"log", "alpha", "-f", "-v", "3", "-d", "10x"}, {}, "", &clock);
  const std::chrono::sys_seconds after = NowMinute();
  // Four polls have three pauses between them, two minutes each, which makes the six minutes
  // below. There is no pause after the failing poll.
  EXPECT_EQ(clock.Sleeps(), 3);
  EXPECT_EQ(clock.Slept(), std::chrono::minutes(6));
  // The two empty polls must leave no trace here, not even the "No log in this duration." notice
  // of a single window request.
  EXPECT_EQ(r.out, "hello\n");
  ExpectRequestError(r,
                     "Retrieve log failed: Vorn app does not exist, run "
                     "`vornadm list` to list all of vorn apps.");
  std::vector<Recorded> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (size_t i = 0; i < requests.size(); ++i) {
    const Recorded& req = requests[i];
    // Poll i comes after i pauses of two minutes.
    const auto paused = std::chrono::minutes(2 * static_cast<int>(i));
    const std::string from = req.Param("from");
    const std::string to = req.Param("to");
    EXPECT_EQ(req.query, "fop=alpha&from=" + from + "&to=" + to + "&type=app");
    ASSERT_EQ(from.size(), 17u);
    EXPECT_EQ(from.substr(12), "P0000");
    EXPECT_EQ(to.substr(12), "P0000");
    EXPECT_EQ(MinuteOf(to) - MinuteOf(from), std::chrono::minutes(1));
    // The fake clock moves the windows along with the pauses. If the run starts at 12:10, poll 2
    // has four paused minutes behind it and asks for 12:10 to 12:11: 12:10 minus 3 plus 4 gives
    // the end.
    EXPECT_GE(MinuteOf(to), before - std::chrono::minutes(3) + paused);
    EXPECT_LE(MinuteOf(to), after - std::chrono::minutes(3) + paused);
  }
}

TEST_F(LogCommandTest, BuildLogIsCopiedAsItIs) {
  struct Case {
    std::vector<std::string> flags;
    std::string body;
  };
  // Nothing is added to a build log: a missing final line break stays missing, and an empty body
  // prints nothing at all, where a run log would show a notice. The start "x" and duration "10x"
  // would both be unusable in window mode.
  const Case cases[] = {
      {{"-b", "-v", "3"}, "step 1\nstep 2"},
      // Follow and window flags do not count in build-log mode.
      {{"--build", "--version", "3", "-f", "-s", "x", "-d", "10x"}, "once\n"},
      {{"-b", "-v", "3"}, ""},
      {{"-b", "-v", "3"}, BigText()},
  };
  const std::string url = ServeBuildlogAt(download_.Url("/logs/alpha-3.txt"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 20));
    download_.Reply("GET", "/logs/alpha-3.txt", 200, c.body, "text/plain");
    std::vector<std::string> args = {"log", "alpha"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Vornadm(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out == c.body) << r.out.substr(0, 200);
    EXPECT_EQ(r.err, "");
  }
  // One address request and one download for each of the four runs, so -f in the second case does
  // not cause repeated fetching.
  std::vector<Recorded> hub = CheckedRequests();
  ASSERT_EQ(hub.size(), 4u);
  for (const Recorded& req : hub) {
    EXPECT_EQ(req.path, Hub(kBuildlogPath));
    EXPECT_EQ(req.query, "version=3");
  }
  // The download carries neither the credential nor the request id.
  std::vector<Recorded> downloads = download_.Requests();
  ASSERT_EQ(downloads.size(), 4u);
  for (const Recorded& req : downloads) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.Header("Authorization"), "");
    EXPECT_EQ(req.Header("X-Reqid"), "");
  }
  // Shows that the tool asked the download site for nothing but the registered path.
  EXPECT_TRUE(download_.Unexpected().empty());
}

TEST_F(LogCommandTest, RefusedBuildLogAddressIsTranslated) {
  // The same status gets other words here than for a run log: "Vorn app not found" in place of
  // "Vorn app does not exist", under the build-log prefix.
  server_.Reply("GET", Hub(kBuildlogPath), 404,
                HubErrorBody("Document not found"));
  RunResult r = Vornadm({"log", "alpha", "-b", "-v", "3"});
  EXPECT_EQ(r.out, "");
  ExpectRequestError(r,
                     "Retrieve build log failed: Vorn app not found, run "
                     "`vornadm list` to list all of vorn apps.");
}

TEST_F(LogCommandTest, FailedDownloadIsRequestError) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string want;  // after "Retrieve build log failed: "
  };
  // The 403 case shows lenient reading: the key matches in upper case and text after the first
  // JSON value is ignored. An empty error text and a bare null both decode but say nothing, so
  // they give "Unknown error"; the null is read as JSON although it is served as text/plain. An
  // array or a number in place of the text is a decoding failure.
  const Case cases[] = {
      {404, HubErrorBody("vapp not found"), "application/json",
       "Vorn app does not exist, run `vornadm list` to list all of vorn apps."},
      {403, R"({"ERROR":"expired link"} trailing)", "application/json",
       "expired link"},
      {500, R"({"error":""})", "application/json", "Unknown error"},
      {500, "null", "text/plain", "Unknown error"},
      // Not decodable: the decoder's own text.
      {502, R"(["a"])", "application/json",
       "json: cannot unmarshal array into value of type vornadm.BuildLogErr"},
      {502, R"({"error":5})", "application/json",
       "json: cannot unmarshal number 5 into field BuildLogErr.error of type "
       "string"},
  };
  const std::string url = ServeBuildlogAt(download_.Url("/dl"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    download_.Reply("GET", "/dl", c.status, c.body, c.content_type);
    // Counts requests at the hub, not at the download site: the download carries no request id, so
    // the id in the message has to be matched against the address request.
    const size_t first = server_.Requests().size();
    RunResult r = Vornadm({"log", "alpha", "-b", "-v", "3"});
    EXPECT_EQ(r.out, "");
    ExpectRequestError(r, "Retrieve build log failed: " + c.want, first);
  }
}

// Bodies that are no JSON at all, and addresses that cannot be fetched:
// the text comes from the parser or the transport.
TEST_F(LogCommandTest, UnreadableDownloadIsRequestError) {
  std::string closed_url;
  {
    // The server exists only to obtain an address. It is destroyed at the end of this block, so
    // nothing should be listening there when the tool tries to connect.
    vorn::harness::StrictServer gone;
    closed_url = gone.Url("/dl");
  }
  struct Case {
    std::string url;
    std::string want_start;  // after "Retrieve build log failed: "
  };
  // The start is left empty where the wording belongs wholly to the parser or the transport. Those
  // cases rest on the checks for the common prefix, the length, the absence of "Unknown error" and
  // the closing id.
  const Case cases[] = {
      {download_.Url("/html"), ""},
      {closed_url, "GET \"" + closed_url + "\": "},
      {"ftp://127.0.0.1/dl", ""},
  };
  download_.Reply("GET", "/html", 502, "<html>bad gateway</html>", "text/html");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Registers a new address at the same hub path in each round, so this must come before the
    // run.
    ServeBuildlogAt(c.url);
    RunResult r = Vornadm({"log", "alpha", "-b", "-v", "3"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    std::vector<Recorded> requests = CheckedRequests();
    ASSERT_FALSE(requests.empty());
    const std::string id = requests.back().Header("X-Reqid");
    const std::string err = ErrorText(r);
    const std::string prefix = "Retrieve build log failed: " + c.want_start;
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    EXPECT_GT(err.size(), prefix.size() + 20) << err;
    EXPECT_EQ(err.find("Unknown error"), std::string::npos) << err;
    const std::string tail = "\nRequest ID: " + id + "\n";
    // Guards the subtraction below: with a shorter text the unsigned difference would wrap round
    // and substr would throw.
    ASSERT_GE(err.size(), tail.size());
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
  }
}

}  // namespace

// On a terminal, and only there, the bytes of a log that could drive the
// terminal are shown as "\xNN"; text in UTF-8 stays as it is, also where a
// character is split between two pieces of a long download. A pipe gets
// every byte as sent.
TEST_F(LogCommandTest, OnATerminalControlBytesAreShownEscaped) {
  // An OSC title set, a carriage return, a CSI as a C1 control in UTF-8, a
  // byte that is not UTF-8, DEL; tab, line feed and accented letters stay.
  const std::string logged =
      "GET /\x1b]0;owned\x07 200\r\ncaf\xc3\xa9\t\xc2\x9b"
      "2J \xff\x7f end";
  const std::string shown =
      "GET /\\x1b]0;owned\\x07 200\\x0d\ncaf\xc3\xa9\t\\xc2\\x9b"
      "2J \\xff\\x7f end";
  std::string long_text;
  while (long_text.size() < 1024 * 1024) {
    long_text += "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82 ";
  }
  struct Case {
    std::vector<std::string> args;
    std::string body;
    bool terminal;
    std::string want;
  } cases[] = {
      {{"log", "alpha"}, logged, true, shown + "\n"},
      {{"log", "alpha"}, logged, false, logged + "\n"},
      {{"log", "alpha", "-b", "-v", "3"}, logged, true, shown},
      {{"log", "alpha", "-b", "-v", "3"}, logged, false, logged},
      {{"buildlog", "alpha", "-v", "3"}, logged, true, shown},
      {{"buildlog", "alpha", "-v", "3"}, logged, false, logged},
      {{"log", "alpha", "-b", "-v", "3"}, long_text, true, long_text},
      // A sequence cut off by the end of the log is bytes that are not UTF-8.
      {{"buildlog", "alpha", "-v", "3"},
       "end \xf0\x9f\x99",
       true,
       "end \\xf0\\x9f\\x99"},
  };
  const std::string url = download_.Url("/logs/alpha-3.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(vorn::harness::CommandLine(c.args) +
                 (c.terminal ? " on a terminal" : " on a pipe"));
    if (c.args[0] == "buildlog" || c.args.size() > 2) {
      ServeBuildlogAt(url);
      download_.Reply("GET", "/logs/alpha-3.txt", 200, c.body, "text/plain");
    } else {
      server_.Reply("GET", kLogPath, 200, c.body, "text/plain");
    }
    vorn::harness::Invocation invocation;
    invocation.args = c.args;
    invocation.args.insert(invocation.args.end(), {"--config", hosts_file_});
    invocation.home = home_.path();
    if (c.terminal) invocation.terminal_fd = 1;
    RunResult r = vorn::harness::Run(invocation);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out == c.want) << r.out.substr(0, 200);
    EXPECT_EQ(r.err, "");
  }
}
