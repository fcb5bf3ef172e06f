// Black-box checks of `vornadm login`: where the user name and password come
// from, which credential is stored and how, and how a failed login ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal_signal.h"
#include "settings/settings.h"
#include "tests/harness.h"
#include "tests/hosts_file.h"

namespace {

using vorn::harness::AllServices;
using vorn::harness::RunResult;
using vorn::harness::StrictServer;

constexpr char kClientId[] = "0123456789abcdef0123456789abcdef01234567";
constexpr char kClientSecret[] = "fedcba9876543210fedcba9876543210fedcba98";
constexpr char kTokenReply[] =
    R"({"access_token":"AT","refresh_token":"RT","expires_in":3600,)"
    R"("uid":7,"ssid":"S"})";
constexpr char kKeys[] = R"({"access_key":"OLD","secret_key":"OLDSK"})";
constexpr char kOldToken[] = R"({"access_token":"OLD"})";

const std::string kIntro =
    "Login with your email(or access key) and password(or secret key) to "
    "proceed with vorn.\nIf you don't have the required credentials, navigate "
    "to " +
    vorn::settings::WebConsole() + " to create one.\n";
constexpr char kUserPrompt[] = "Email or access key: ";
constexpr char kPasswordPrompt[] = "Password or secret key: ";

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// One login run: a fresh HOME, a fake account service and a hosts file that
// points at it.
class LoginRun {
 public:
  LoginRun() : hosts_(vorn::harness::WriteHostsFile(server_, home_)) {}

  RunResult Run(std::vector<std::string> args, std::string stdin_text = "") {
    vorn::harness::Invocation invocation;
    invocation.args = std::move(args);
    invocation.args.push_back("--config");
    invocation.args.push_back(hosts_);
    invocation.stdin_text = std::move(stdin_text);
    invocation.home = home_.path();
    invocation.env = {{"VORNADM_CLIENT_ID", kClientId},
                      {"VORNADM_CLIENT_SECRET", kClientSecret}};
    return vorn::harness::Run(invocation);
  }

  std::string Dir() const { return home_.path() + "/.xvorn"; }
  std::string Read(const std::string& name) const {
    return home_.ReadFile(".xvorn/" + name);
  }
  bool Exists(const std::string& name) const {
    return home_.Exists(".xvorn/" + name);
  }

  vorn::harness::TempDir home_;
  StrictServer server_;
  std::string hosts_;
};

// Every way of giving an account login: what is sent and what is shown.
TEST(LoginTest, PasswordLoginSources) {
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    std::string user;  // as it must reach the token endpoint
    std::string password;
    std::string prompts;  // shown after the intro line
    bool intro;
  } cases[] = {
      {{"login", "-u", " a@b.c ", "-p", " pw "}, "", "a@b.c", "pw", "", true},
      {{"login", "--username=mivotest", "--password=x"},
       "",
       "mivotest",
       "x",
       "",
       true},
      // Positional words are used exactly as given.
      {{"login", " a@b.c ", " pw "}, "", " a@b.c ", " pw ", "", false},
      {{"login", "-u", "root"},
       " se cret \n",
       "root",
       "se cret",
       kPasswordPrompt,
       true},
      {{"login", "-p", " pw "}, "  x@y \n", "x@y", "pw", kUserPrompt, true},
      {{"login"},
       " u@v \n p w \n",
       "u@v",
       "p w",
       std::string(kUserPrompt) + kPasswordPrompt,
       true},
      // One positional word is no pair: both are prompted for.
      {{"login", "ignored"},
       "u@v\npw\n",
       "u@v",
       "pw",
       std::string(kUserPrompt) + kPasswordPrompt,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "login");
    LoginRun run;
    run.home_.WriteFile(".xvorn/.digestauth", kKeys, 0600);
    run.server_.Reply("POST", "/oauth2/token", 200, kTokenReply);

    const int64_t before = Now();
    RunResult r = run.Run(c.args, c.stdin_text);
    const int64_t after = Now();

    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string want_out = c.prompts;
    if (c.intro) {
      want_out = kIntro + want_out;
    }
    EXPECT_EQ(r.out, want_out);

    auto reqs = run.server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const vorn::harness::Recorded& req = reqs[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/oauth2/token");
    EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(req.Header("Authorization"), "");
    EXPECT_EQ(req.Param("grant_type"), "password");
    EXPECT_EQ(req.Param("username"), c.user);
    EXPECT_EQ(req.Param("password"), c.password);
    EXPECT_EQ(req.Param("scope"), "Scope");
    EXPECT_EQ(req.Param("client_id"), kClientId);
    EXPECT_EQ(req.Param("client_secret"), kClientSecret);

    // The lifetime is stored as the absolute expiry.
    std::string stored = run.Read(".otoken");
    nlohmann::json doc = nlohmann::json::parse(stored, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << stored;
    int64_t expiry = doc.value("expires_in", int64_t{0});
    EXPECT_GE(expiry, before + 3600);
    EXPECT_LE(expiry, after + 3600);
    EXPECT_EQ(stored, R"({"access_token":"AT","refresh_token":"RT",)"
                      R"("expires_in":)" +
                          std::to_string(expiry) + R"(,"uid":7,"ssid":"S"})");
    EXPECT_EQ(ModeOf(run.Dir() + "/.otoken"), 0600);
    EXPECT_EQ(ModeOf(run.Dir()), 0700);
    EXPECT_FALSE(run.Exists(".digestauth"));
  }
}

TEST(LoginTest, KeyLoginStoresKeysWithoutARequest) {
  struct Case {
    std::vector<std::string> args;
    std::string keys;
    bool intro;
  } cases[] = {
      {{"login", "-u", " AK ", "-p", " SK "},
       R"({"access_key":"AK","secret_key":"SK"})",
       true},
      {{"login", "AK ", " SK"},
       R"({"access_key":"AK ","secret_key":" SK"})",
       false},
      {{"login", "--local", "Root", "s"},
       R"({"access_key":"Root","secret_key":"s"})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    LoginRun run;
    run.home_.WriteFile(".xvorn/.otoken", kOldToken, 0644);
    RunResult r = run.Run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.empty(), !c.intro);
    EXPECT_TRUE(run.server_.Requests().empty());
    EXPECT_EQ(run.Read(".digestauth"), c.keys);
    EXPECT_EQ(ModeOf(run.Dir() + "/.digestauth"), 0600);
    EXPECT_EQ(ModeOf(run.Dir()), 0700);
    EXPECT_FALSE(run.Exists(".otoken"));
  }
}

// A refused or unreachable token endpoint ends the run with 255 and leaves
// the store as it was. The endpoint's words reach the terminal with their
// controls made visible and cut after 4 KiB; a refusal is one whatever the
// body says.
TEST(LoginTest, FailedPasswordLogin) {
  const std::string long_text(20000, 'e');
  const std::string long_line =
      "LoginByPassword failed: 401 -  ==> " + long_text;
  struct Case {
    const char* name;
    int status;  // 0: no account service in the hosts file
    std::string reply;
    std::map<std::string, std::string> hosts;
    std::string want_line_prefix;
  } cases[] = {
      {"401", 401, R"({"error":"invalid username or password"})", AllServices(),
       "LoginByPassword failed: 401 -  ==> invalid username or password\n"},
      {"error_code", 400, R"({"error":"locked","error_code":4031})",
       AllServices(), "LoginByPassword failed: 4031 -  ==> locked\n"},
      {"controls", 401, R"({"error":"no\u001b[2J\r\u0007\u009b"})",
       AllServices(),
       "LoginByPassword failed: 401 -  ==> no\\x1b[2J\\x0d\\x07\\u009b\n"},
      {"long", 401, R"({"error":")" + long_text + R"("})", AllServices(),
       long_line.substr(0, 4096) + " [... cut after 4 KiB]\n"},
      {"refusal whose body claims success", 401,
       R"({"error":"refused","error_code":200,"access_token":"AT"})",
       AllServices(), "LoginByPassword failed: 401 -  ==> refused\n"},
      {"success without an access token", 200,
       R"({"access_token":"","refresh_token":"RT"})", AllServices(),
       "LoginByPassword failed: 9998 -  ==> the token reply carries no access "
       "token\n"},
      {"no acc",
       0,
       "",
       {{"vornhub", "/v1/vorn"}},
       "LoginByPassword failed: 0 -  ==> "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginRun run;
    run.hosts_ = vorn::harness::WriteHostsFile(run.server_, run.home_, "h.json",
                                               c.hosts);
    run.home_.WriteFile(".xvorn/.digestauth", kKeys, 0600);
    if (c.status != 0) {
      run.server_.Reply("POST", "/oauth2/token", c.status, c.reply);
    }
    RunResult r = run.Run({"login", "a@b.c", "pw"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(c.want_line_prefix, 0), 0u) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line only";
    EXPECT_EQ(run.Read(".digestauth"), kKeys);
    EXPECT_FALSE(run.Exists(".otoken"));
    EXPECT_TRUE(run.server_.Unexpected().empty());
  }
}

TEST(LoginTest, UnreachableTokenEndpointIsCodeZero) {
  LoginRun run;
  {
    // A port that was just free and is closed again.
    StrictServer gone;
    run.hosts_ = vorn::harness::WriteHostsFile(gone, run.home_, "gone.json");
  }
  RunResult r = run.Run({"login", "a@b.c", "pw"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.out.rfind("LoginByPassword failed: 0 -  ==> ", 0), 0u) << r.out;
  EXPECT_FALSE(run.Exists(".otoken"));
}

TEST(LoginTest, PromptsThatHitTheEndOfInput) {
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    std::string prompts;
    std::string message;
  } cases[] = {
      {{"login"}, "", kUserPrompt, "Failed to read email from command-line."},
      // A user name must end with a line break.
      {{"login"},
       "a@b.c",
       kUserPrompt,
       "Failed to read email from command-line."},
      {{"login", "-u", "a@b.c"},
       "",
       kPasswordPrompt,
       "Failed to read password from command-line."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + c.stdin_text);
    LoginRun run;
    RunResult r = run.Run(c.args, c.stdin_text);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, kIntro + c.prompts);
    EXPECT_TRUE(vorn::harness::HasDateTimePrefix(r.err)) << r.err;
    ASSERT_GE(r.err.size(), 20u);
    EXPECT_EQ(r.err.substr(20), c.message + "\n");
    EXPECT_TRUE(run.server_.Requests().empty());
    EXPECT_FALSE(run.Exists(".otoken"));
    EXPECT_FALSE(run.Exists(".digestauth"));
  }
}

// Special files among them: they fail at once, neither hanging the run (a
// FIFO without a writer) nor filling the memory (a device without an end).
TEST(LoginTest, UnusableHostsFileIsFatalBeforeAnyRequest) {
  const std::string big((size_t{1} << 20) + 1, ' ');
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file at all
    std::string want;
    std::string special;  // "fifo", or a device to point at
  } cases[] = {
      {"missing", nullptr, "no such file or directory", ""},
      {"not json", "acc = http://127.0.0.1",
       "bad.json: not valid JSON at line 1, column 1: ", ""},
      {"not strings", R"({"acc":1})", "acc", ""},
      {"FIFO", nullptr, "bad.json: not a regular file", "fifo"},
      {"/dev/zero", nullptr, "open /dev/zero: not a regular file", "/dev/zero"},
      {"/dev/urandom", nullptr, "open /dev/urandom: not a regular file",
       "/dev/urandom"},
      {"past 1 MiB", big.c_str(), "bad.json: larger than 1 MiB", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginRun run;
    run.hosts_ = run.home_.path() + "/bad.json";
    if (c.content != nullptr) run.home_.WriteFile("bad.json", c.content);
    if (c.special == "fifo") {
      ASSERT_EQ(mkfifo(run.hosts_.c_str(), 0600), 0);
    } else if (!c.special.empty()) {
      run.hosts_ = c.special;
    }
    RunResult r = run.Run({"login", "a@b.c", "pw"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("[FATAL]"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_TRUE(run.server_.Requests().empty());
    EXPECT_FALSE(run.Exists(".otoken"));
  }
}

TEST(LoginTest, ConfigWinsOverLocal) {
  LoginRun run;
  run.server_.Reply("POST", "/oauth2/token", 200, kTokenReply);
  RunResult r = run.Run({"--local", "login", "a@b.c", "pw"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(run.server_.Requests().size(), 1u);
  EXPECT_TRUE(run.server_.Unused().empty());
  EXPECT_TRUE(run.Exists(".otoken"));
}

// A terminal of the test's own, in packet mode, so that the test learns
// from its master side when the tool flushes the terminal's input, which it
// does when it turns echo off for the password.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      return;
    }
    int on = 1;
    if (ioctl(master_, TIOCPKT, &on) != 0) return;
    slave_ = ::open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~PseudoTerminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  int slave() const { return slave_; }
  bool Echo() const {
    termios t{};
    return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  // Waits (up to `limit`) until echo is off: a flush notice arrives on the
  // master side as the tool applies its settings, and echo goes off right
  // after it.
  bool WaitForEchoOff(std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!Echo()) return true;
      pollfd p{master_, POLLIN | POLLPRI, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
        char packet[256];
        (void)!::read(master_, packet, sizeof packet);
        // The settings follow the notice within the same system call.
        for (int spin = 0; spin < 1000000 && Echo(); ++spin) sched_yield();
      }
    }
    return !Echo();
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// Any signal that ends the process at the password prompt (SIGQUIT and a
// supervisor's SIGUSR1 or SIGALRM as much as an interrupt) leaves the
// terminal as it found it, echo on, and the process ends by that signal.
TEST(LoginTest, ASignalAtThePasswordPromptRestoresEcho) {
  for (int sig : vorn::kEndingSignals) {
    SCOPED_TRACE(strsignal(sig));
    PseudoTerminal pty;
    ASSERT_GE(pty.slave(), 0) << "no pseudo-terminal";
    ASSERT_TRUE(pty.Echo());
    LoginRun login;
    vorn::harness::Invocation invocation;
    invocation.args = {"login", "-u", "me@example.org", "--config",
                       login.hosts_};
    invocation.home = login.home_.path();
    invocation.stdin_fd = pty.slave();
    std::thread signaller;
    bool echo_was_off = false;
    RunResult r = vorn::harness::RunStarted(invocation, [&](int pid) {
      signaller = std::thread([&pty, pid, sig, &echo_was_off] {
        echo_was_off = pty.WaitForEchoOff(std::chrono::seconds(20));
        kill(pid, sig);
      });
    });
    signaller.join();
    EXPECT_TRUE(echo_was_off);
    EXPECT_EQ(r.term_signal, sig) << r.err;
    EXPECT_TRUE(r.out.size() >= std::strlen(kPasswordPrompt) &&
                r.out.compare(r.out.size() - std::strlen(kPasswordPrompt),
                              std::string::npos, kPasswordPrompt) == 0)
        << r.out;
    EXPECT_TRUE(pty.Echo());
  }
}

}  // namespace
