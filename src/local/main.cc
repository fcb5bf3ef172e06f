// vorn-local: the Brenvik services that `vornadm --local` talks to, on the
// loopback address, with their state in a SQLite database.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/os.h"
#include "codec/codec.h"
#include "local/api/account.h"
#include "local/api/apps_address.h"
#include "local/api/auth.h"
#include "local/api/console.h"
#include "local/api/hub_routes.h"
#include "local/api/logs.h"
#include "local/api/password_gate.h"
#include "local/api/upload.h"
#include "local/build/build_steps.h"
#include "local/build/builder.h"
#include "local/net/router.h"
#include "local/net/server.h"
#include "local/net/server_setup.h"
#include "local/run/container_runtime.h"
#include "local/run/instance_records.h"
#include "local/run/process_runtime.h"
#include "local/run/run_log.h"
#include "local/run/supervisor.h"
#include "local/state/context.h"
#include "local/state/host_ids.h"
#include "local/state/store.h"
#include "local/state/text.h"

namespace {

// The host-table key of the apps address: written beside the services'
// keys for scripts and tests; vornadm does not read it.
constexpr char kAppsKey[] = "apps";
// The serving vorn-local's lock of its data folder, which holds its pid.
constexpr char kLockFile[] = "lock";
// Where the processes of running instances are recorded.
constexpr char kRecordsFolder[] = "running";

// The ports of the services and of the apps address.
struct Ports {
  vorn::settings::LocalPorts services;
  int apps = 12600;
};

struct Flags {
  std::string data;
  bool reset = false;
  std::string demo_password;
  std::string demo_password_file;
  std::string hosts_file;
  std::string add_account;
  bool admin = false;  // of the account --add-account adds
  bool list_accounts = false;
  Ports ports;
  vorn::local::ServerLimits limits;
  uint64_t max_body = vorn::local::kDefaultMaxRelease;
  std::chrono::milliseconds proxy_idle{std::chrono::seconds(300)};
  vorn::local::Config config;
  std::string docker_host;
  std::string python;
  std::chrono::milliseconds grace{5000};
  std::chrono::milliseconds restart_delay{1000};
  std::chrono::milliseconds start_timeout{30000};
  std::chrono::milliseconds build_delay{0};
  std::chrono::milliseconds build_timeout{10 * 60 * 1000};
};

bool ParseSeconds(const std::string& text, int64_t* out) {
  return vorn::local::ParseInt(text, out) && *out >= 0;
}

// A span in seconds with an optional fraction ("5", "0.2"), to the
// millisecond.
bool ParseSpan(const std::string& text, std::chrono::milliseconds* out) {
  if (text.empty() || text.size() > 12 ||
      text.find_first_not_of("0123456789.") != std::string::npos ||
      std::count(text.begin(), text.end(), '.') > 1 || text == ".") {
    return false;
  }
  *out = std::chrono::milliseconds(
      static_cast<int64_t>(std::stod(text) * 1000 + 0.5));
  return true;
}

bool ParsePort(const std::string& text, int* out) {
  int64_t port = 0;
  if (!vorn::local::ParseInt(text, &port) || port < 0 || port > 65535) {
    return false;
  }
  *out = static_cast<int>(port);
  return true;
}

// A text value that may not be empty.
bool TakeText(const std::string& text, std::string* out) {
  *out = text;
  return !text.empty();
}

enum class FlagGroup { kServe, kAccounts };

// One flag of vorn-local. The parser and --help both read the table below,
// so a flag cannot be taken without being listed, or listed without being
// taken.
struct FlagSpec {
  const char* name;
  // What --help calls the value ("DIR"); null for a switch, which takes none.
  const char* value;
  const char* help;
  // Takes the value ("" for a switch) into the flags; false when it is bad.
  bool (*set)(Flags& f, const std::string& value);
  FlagGroup group = FlagGroup::kServe;
};

const std::vector<FlagSpec>& FlagTable() {
  static const std::vector<FlagSpec> table{
      {"--data", "DIR",
       "data folder (default $XDG_DATA_HOME/vorn-local or "
       "~/.local/share/vorn-local)",
       [](Flags& f, const std::string& v) { return TakeText(v, &f.data); }},
      {"--reset", nullptr, "remove all stored state first",
       [](Flags& f, const std::string&) { return f.reset = true; }},
      {"--token-lifetime", "SECONDS",
       "lifetime of access tokens (default 3600)",
       [](Flags& f, const std::string& v) {
         return ParseSeconds(v, &f.config.token_lifetime);
       }},
      {"--refresh-token-lifetime", "SECONDS",
       "lifetime of refresh tokens from their login, not renewed by use "
       "(default 2592000, 30 days; 0: they never end)",
       [](Flags& f, const std::string& v) {
         return ParseSeconds(v, &f.config.refresh_token_lifetime);
       }},
      {"--registry", "HOST:PORT",
       "image registry named in push replies (default 127.0.0.1:5000)",
       [](Flags& f, const std::string& v) {
         return TakeText(v, &f.config.registry);
       }},
      {"--registry-token", "TEXT", "registry password handed out with pushes",
       [](Flags& f, const std::string& v) {
         f.config.registry_token = v;
         return true;
       }},
      {"--docker-host", "ADDRESS",
       "the Docker Engine that runs pushed images (default $DOCKER_HOST, "
       "else unix:///var/run/docker.sock)",
       [](Flags& f, const std::string& v) {
         return TakeText(v, &f.docker_host);
       }},
      {"--python", "PATH",
       "the python3 of python3 apps (default /usr/bin/python3 when it is "
       "there, else python3 on PATH)",
       [](Flags& f, const std::string& v) {
         return TakeText(v, &f.python) && v[0] == '/';
       }},
      {"--grace-seconds", "SECONDS",
       "time a stopped instance has between SIGTERM and SIGKILL (default 5)",
       [](Flags& f, const std::string& v) { return ParseSpan(v, &f.grace); }},
      {"--restart-delay", "SECONDS",
       "pause before an ended instance starts again; it doubles with every "
       "end in a row (default 1)",
       [](Flags& f, const std::string& v) {
         return ParseSpan(v, &f.restart_delay) && f.restart_delay.count() > 0;
       }},
      {"--start-timeout", "SECONDS",
       "time a started instance has to listen on its port ($PORT) before "
       "it is Failed (default 30)",
       [](Flags& f, const std::string& v) {
         return ParseSpan(v, &f.start_timeout) && f.start_timeout.count() > 0;
       }},
      {"--build-delay", "SECONDS",
       "pause before each build's first step, to watch builds run (tests; "
       "default 0)",
       [](Flags& f, const std::string& v) {
         return ParseSpan(v, &f.build_delay);
       }},
      {"--build-timeout", "SECONDS",
       "time a build may take before it fails (default 600)",
       [](Flags& f, const std::string& v) {
         return ParseSpan(v, &f.build_timeout) && f.build_timeout.count() > 0;
       }},
      {"--demo-password", "TEXT",
       "password of the demo account when it is created (hidden from ps "
       "at once; prefer --demo-password-file or $VORN_LOCAL_DEMO_PASSWORD)",
       [](Flags& f, const std::string& v) {
         f.demo_password = v;
         return true;
       }},
      {"--demo-password-file", "PATH",
       "read that password from the first line of PATH",
       [](Flags& f, const std::string& v) {
         return TakeText(v, &f.demo_password_file);
       }},
      {"--account-port", "PORT", "listen there instead (0: any free port)",
       [](Flags& f, const std::string& v) {
         return ParsePort(v, &f.ports.services.acc);
       }},
      {"--hub-port", "PORT", "listen there instead (0: any free port)",
       [](Flags& f, const std::string& v) {
         return ParsePort(v, &f.ports.services.hub);
       }},
      {"--log-port", "PORT", "listen there instead (0: any free port)",
       [](Flags& f, const std::string& v) {
         return ParsePort(v, &f.ports.services.log);
       }},
      {"--upload-port", "PORT", "listen there instead (0: any free port)",
       [](Flags& f, const std::string& v) {
         return ParsePort(v, &f.ports.services.up);
       }},
      {"--apps-port", "PORT", "listen there instead (0: any free port)",
       [](Flags& f, const std::string& v) {
         return ParsePort(v, &f.ports.apps);
       }},
      {"--console-port", "PORT", "listen there instead (0: any free port)",
       [](Flags& f, const std::string& v) {
         return ParsePort(v, &f.ports.services.console);
       }},
      {"--hosts-file", "PATH",
       "write the served host table there, for `vornadm --config PATH`",
       [](Flags& f, const std::string& v) {
         return TakeText(v, &f.hosts_file);
       }},
      {"--head-timeout", "SECONDS",
       "time a client has to send a request's head (default 10)",
       [](Flags& f, const std::string& v) {
         int64_t seconds = 0;
         if (!ParseSeconds(v, &seconds) || seconds <= 0) return false;
         f.limits.head_time = std::chrono::seconds(seconds);
         return true;
       }},
      {"--proxy-idle-seconds", "SECONDS",
       "how long an exchange at the apps address may pass no byte either "
       "way before it ends (default 300)",
       [](Flags& f, const std::string& v) {
         int64_t seconds = 0;
         if (!ParseSeconds(v, &seconds) || seconds <= 0) return false;
         f.proxy_idle = std::chrono::seconds(seconds);
         return true;
       }},
      {"--max-connections", "N",
       "connections each address holds open at once; more are answered 503 "
       "(default 1024)",
       [](Flags& f, const std::string& v) {
         int64_t n = 0;
         if (!vorn::local::ParseInt(v, &n) || n <= 0) return false;
         f.limits.max_connections = static_cast<size_t>(n);
         return true;
       }},
      {"--max-body", "BYTES",
       "the largest release an upload takes (its form may add 64 MiB) and "
       "the largest body the apps address passes on (default 1073741824)",
       [](Flags& f, const std::string& v) {
         int64_t n = 0;
         if (!vorn::local::ParseInt(v, &n) || n <= 0) return false;
         f.max_body = static_cast<uint64_t>(n);
         return true;
       }},
      {"--clock-control", nullptr,
       "take POST /vorn-local/clock with the form field advance=SECONDS on "
       "the account port (tests)",
       [](Flags& f, const std::string&) {
         return f.config.clock_control = true;
       }},
      {"--add-account", "EMAIL",
       "add an account; its password is asked for, or read from a pipe",
       [](Flags& f, const std::string& v) {
         return TakeText(v, &f.add_account);
       },
       FlagGroup::kAccounts},
      {"--admin", nullptr,
       "with --add-account: the account is an admin (may make apps public)",
       [](Flags& f, const std::string&) { return f.admin = true; },
       FlagGroup::kAccounts},
      {"--list-accounts", nullptr, "list the accounts",
       [](Flags& f, const std::string&) { return f.list_accounts = true; },
       FlagGroup::kAccounts},
  };
  return table;
}

std::string FlagLines(FlagGroup group) {
  constexpr size_t kColumn = 24;
  std::string out;
  for (const FlagSpec& flag : FlagTable()) {
    if (flag.group != group) continue;
    std::string left = flag.name;
    if (flag.value != nullptr) left += std::string(" ") + flag.value;
    if (left.size() < kColumn) left.resize(kColumn, ' ');
    out += "  " + left + " " + flag.help + "\n";
  }
  return out;
}

std::string Usage(const Ports& ports) {
  return std::string(
             "Usage: vorn-local [flags]\n"
             "Serves the local Brenvik services for `vornadm --local` on ") +
         vorn::settings::kLoopbackHost + ":\naccount " +
         std::to_string(ports.services.acc) + ", hub " +
         std::to_string(ports.services.hub) + " (" +
         vorn::settings::kLocalHubPath + "), run logs " +
         std::to_string(ports.services.log) + " (" +
         vorn::settings::kLocalLogPath + "), upload " +
         std::to_string(ports.services.up) + ", apps " +
         std::to_string(ports.apps) +
         " (/<app>/..., or the host <app>.localhost), console " +
         std::to_string(ports.services.console) + " (a web page).\n\n" +
         "Flags:\n" + FlagLines(FlagGroup::kServe) +
         "\nAccounts (then exit):\n" + FlagLines(FlagGroup::kAccounts);
}

// Overwrites the value of every --demo-password in argv, so that what
// /proc/PID/cmdline shows to every user of the machine no longer holds it.
// ParseFlags has taken copies by then.
void BlankPasswordArguments(int argc, char** argv) {
  constexpr std::string_view kFlag = "--demo-password";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == kFlag && i + 1 < argc) {
      ++i;
      std::memset(argv[i], 0, std::strlen(argv[i]));
    } else if (arg.size() > kFlag.size() &&
               arg.substr(0, kFlag.size()) == kFlag &&
               arg[kFlag.size()] == '=') {
      std::memset(argv[i] + kFlag.size() + 1, 0, arg.size() - kFlag.size() - 1);
    }
  }
}

// The demo password: --demo-password, else the first line of
// --demo-password-file, else $VORN_LOCAL_DEMO_PASSWORD (which no child of
// vorn-local inherits); "" for a random one.
vorn::Result<std::string> DemoPassword(const Flags& flags) {
  if (!flags.demo_password.empty()) return flags.demo_password;
  if (!flags.demo_password_file.empty()) {
    vorn::Result<std::string> text =
        vorn::ReadWholeFile(flags.demo_password_file);
    if (!text.ok()) return text.err;
    std::string line = text.value.substr(0, text.value.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      return vorn::Error::Msg("no password in " + flags.demo_password_file);
    }
    return line;
  }
  const char* env = std::getenv("VORN_LOCAL_DEMO_PASSWORD");
  std::string value = env != nullptr ? env : "";
  unsetenv("VORN_LOCAL_DEMO_PASSWORD");
  return value;
}

// Parses argv; on a bad command line prints why and the usage and returns
// false.
bool ParseFlags(int argc, char** argv, Flags* f) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << Usage(Ports());
      std::exit(0);
    }
    std::optional<std::string> value;
    if (const size_t eq = arg.find('=');
        arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const std::vector<FlagSpec>& table = FlagTable();
    const auto flag =
        std::find_if(table.begin(), table.end(),
                     [&](const FlagSpec& s) { return arg == s.name; });
    // A switch given a value ("--reset=1") is no flag of ours either.
    if (flag == table.end() || (flag->value == nullptr && value)) {
      std::cerr << "vorn-local: unknown flag " << argv[i] << "\n"
                << Usage(Ports());
      return false;
    }
    bool ok = true;
    if (flag->value != nullptr && !value) {
      ok = i + 1 < argc;
      if (ok) value = argv[++i];
    }
    if (!ok || !flag->set(*f, value.value_or(""))) {
      std::cerr << "vorn-local: bad or missing value for " << arg << "\n"
                << Usage(Ports());
      return false;
    }
  }
  return true;
}

std::string DefaultDataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg == '/') return std::string(xdg) + "/vorn-local";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    return std::string(home) + "/.local/share/vorn-local";
  }
  return std::string();
}

// Writes the host table as a hosts file of the tool. The file appears whole
// or not at all: a reader that sees it never sees half a table. The text
// goes to a fresh file of its own beside the target (never through a name
// someone else may have planted there) that is then renamed into place.
bool WriteHostsFile(const std::string& path,
                    const std::map<std::string, std::string>& hosts) {
  std::string temp = path + ".XXXXXX";
  vorn::UniqueFd fd(mkstemp(temp.data()));
  if (fd.get() < 0) return false;
  const std::string text = nlohmann::json(hosts).dump(2) + "\n";
  bool ok = fchmod(fd.get(), 0644) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = fd.Close() == 0 && ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

// The password of a new account: asked for without echo on a terminal, or
// the first line of a pipe.
std::optional<std::string> ReadPassword(const std::string& email) {
  const bool terminal = isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal) {
    std::cerr << "Password for " << email << ": " << std::flush;
    if (tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!got || line.empty()) return std::nullopt;
  return line;
}

// The lines that let a shell use an account without storing a credential.
std::string ExportLines(const vorn::local::NewAccountKeys& a) {
  return "export VORNADM_ACCESS_KEY=" + a.access_key +
         " VORNADM_SECRET_KEY=" + a.secret_key + "\n";
}

int AddAccountAndExit(vorn::local::Store& store, const std::string& email,
                      bool admin) {
  std::optional<std::string> password = ReadPassword(email);
  if (!password) {
    std::cerr << "vorn-local: no password given for " << email << "\n";
    return 1;
  }
  vorn::Result<vorn::local::NewAccountKeys> added =
      vorn::local::CreateAccount(store, email, *password, admin);
  if (!added.ok()) {
    std::cerr << "vorn-local: " << added.err.Text() << "\n";
    return 1;
  }
  std::cout << "vorn-local: added the " << (admin ? "admin " : "") << "account "
            << email << " (uid " << added.value.uid
            << "); its key, shown only this once:\n"
            << "  access key: " << added.value.access_key << "\n"
            << "  secret key: " << added.value.secret_key << "\n"
            << ExportLines(added.value);
  return 0;
}

int ListAccountsAndExit(vorn::local::Store& store) {
  vorn::Result<std::vector<vorn::local::AccountRow>> accounts =
      store.Accounts();
  if (!accounts.ok()) {
    std::cerr << "vorn-local: " << accounts.err.Text() << "\n";
    return 1;
  }
  for (const vorn::local::AccountRow& a : accounts.value) {
    std::cout << a.uid << "\t" << a.email << "\t" << a.access_key << "\n";
  }
  return 0;
}

// The python3 of python3 apps: the flag's, else the system's, else the
// first on PATH. The system's comes first because instances may run as
// another user, who cannot use an interpreter under the owner's home (a
// version manager's shim, say).
std::string Interpreter(const Flags& flags) {
  if (!flags.python.empty()) return flags.python;
  constexpr char kSystemPython[] = "/usr/bin/python3";
  if (access(kSystemPython, X_OK) == 0) return kSystemPython;
  const char* path = std::getenv("PATH");
  return vorn::local::FindOnPath("python3",
                                 path != nullptr ? path : "/usr/bin:/bin");
}

std::string DockerHost(const Flags& flags) {
  if (!flags.docker_host.empty()) return flags.docker_host;
  const char* env = std::getenv("DOCKER_HOST");
  if (env != nullptr && *env != '\0') return env;
  return "unix:///var/run/docker.sock";
}

// Takes the data folder for this vorn-local alone: an flock on
// <data>/lock, held until the process ends, with its pid in the file. The
// error names the pid of the vorn-local that holds it.
vorn::Result<int> LockDataFolder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string path = dir + "/" + kLockFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return vorn::Error::Msg("cannot open " + path + ": " +
                            std::strerror(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    std::string pid = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) {
      pid.pop_back();
    }
    return vorn::Error::Msg("the data folder " + dir +
                            " is in use by another vorn-local (pid " +
                            (pid.empty() ? std::string("unknown") : pid) + ")");
  }
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) !=
                                     static_cast<ssize_t>(text.size())) {
    ::close(fd);
    return vorn::Error::Msg("cannot write " + path);
  }
  return fd;
}

// The name of the instances' cgroups of a vorn-local on the data folder
// `data_path`: the same at every start on it, and distinct from those of
// the vorn-locals of other folders.
std::string CgroupScope(const std::string& data_path) {
  vorn::Result<std::string> digest = vorn::codec::Sha1Sum(data_path);
  if (!digest.ok()) return "";  // the runtime's own per-process name
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "vorn-local-";
  for (size_t i = 0; i < 6; ++i) {
    const auto byte = static_cast<unsigned char>(digest.value[i]);
    name += kHex[byte >> 4];
    name += kHex[byte & 0xf];
  }
  return name;
}

// Every connection is a descriptor: the soft limit (often 1024) would be
// reached long before the connections the addresses may hold together.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorn::local;
  Flags flags;
  if (!ParseFlags(argc, argv, &flags)) return 2;
  BlankPasswordArguments(argc, argv);
  if (flags.admin && flags.add_account.empty()) {
    std::cerr << "vorn-local: --admin goes with --add-account\n";
    return 2;
  }
  if (flags.data.empty()) flags.data = DefaultDataDir();
  if (flags.data.empty()) {
    std::cerr << "vorn-local: no data folder: set HOME or pass --data\n";
    return 1;
  }

  // Signals are taken by sigwait below; every thread started from here on
  // inherits the blocked set (instances get theirs back before they run).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();

  // Accounts may be added and listed beside a serving vorn-local; serving
  // takes the folder, before --reset removes anything.
  const bool serving = flags.add_account.empty() && !flags.list_accounts;
  if (serving) {
    vorn::Result<int> lock = LockDataFolder(flags.data);
    if (!lock.ok()) {
      std::cerr << "vorn-local: " << lock.err.Text() << "\n";
      return 1;
    }
    // Held, not closed, until the process ends.
  }
  vorn::Result<std::unique_ptr<Store>> store =
      Store::Open(flags.data, flags.reset);
  if (!store.ok()) {
    std::cerr << "vorn-local: " << store.err.Text() << "\n";
    return 1;
  }
  if (!flags.add_account.empty()) {
    return AddAccountAndExit(*store.value, flags.add_account, flags.admin);
  }
  if (flags.list_accounts) return ListAccountsAndExit(*store.value);
  vorn::Result<std::string> demo_password = DemoPassword(flags);
  if (!demo_password.ok()) {
    std::cerr << "vorn-local: " << demo_password.err.Text() << "\n";
    return 1;
  }
  if (flags.config.registry_token.empty()) {
    // One token for the life of the data folder, so that a registry set up
    // with it keeps working across restarts.
    vorn::Result<std::string> kept = store.value->Meta("registry_token");
    if (!kept.ok()) {
      std::cerr << "vorn-local: " << kept.err.Text() << "\n";
      return 1;
    }
    flags.config.registry_token = kept.value;
    if (flags.config.registry_token.empty()) {
      flags.config.registry_token = RandomAlnum(24);
      (void)store.value->SetMeta("registry_token", flags.config.registry_token);
    }
  }

  Context ctx;
  ctx.store = store.value.get();
  ctx.config = flags.config;
  const std::string interpreter = Interpreter(flags);
  // The instances' cgroups are named from the data folder, so that the
  // next vorn-local on it finds what a killed one left in them.
  std::error_code canonical_err;
  const std::string data_path =
      std::filesystem::canonical(flags.data, canonical_err).string();
  ProcessRuntimeOptions process_options;
  process_options.cgroup_scope = CgroupScope(data_path);
  process_options.host_id_of = [&ctx](const std::string& app) {
    return ctx.store->HostId(app, HostIdKnown);
  };
  ProcessRuntime processes(process_options);
  if (const int ended = processes.EndLeftoverGroups(); ended > 0) {
    std::cout << "vorn-local: ended the processes of " << ended
              << " instance group(s) a previous vorn-local left behind"
              << std::endl;
  }
  BuilderOptions build_options;
  build_options.interpreter = interpreter;
  build_options.delay = flags.build_delay;
  build_options.timeout = flags.build_timeout;
  build_options.checks = &processes;
  Builder builder(ctx, build_options);
  // The instances the vorn-local before this one left running (it was
  // killed) end before any starts.
  InstanceRecords records(flags.data + "/" + kRecordsFolder);
  if (const std::vector<pid_t> ended = records.EndLeftovers(); !ended.empty()) {
    std::cout << "vorn-local: ended " << ended.size()
              << " instance process(es) a previous vorn-local left running"
              << std::endl;
  }
  RunLogWriter run_log(ctx, RunLogLimits{});
  // Containers carry the data folder's name, so that the next vorn-local on
  // it finds those that a killed one left running.
  ContainerRuntime containers({DockerHost(flags), data_path});
  if (vorn::Result<int> removed = containers.RemoveLeftovers(); !removed.ok()) {
    std::cerr << "vorn-local: containers of a previous vorn-local: "
              << removed.err.Text() << "\n";
  } else if (removed.value > 0) {
    std::cout << "vorn-local: removed " << removed.value
              << " container(s) a previous vorn-local left running"
              << std::endl;
  }
  SupervisorOptions supervise;
  supervise.grace = flags.grace;
  supervise.start_timeout = flags.start_timeout;
  supervise.restart_delay = flags.restart_delay;
  supervise.interpreter = interpreter;
  Supervisor supervisor(ctx, run_log, processes, containers, supervise,
                        &records);
  RouterOptions relay;
  relay.idle = flags.proxy_idle;
  relay.keep_alive_idle = flags.limits.idle_time;
  relay.head_time = flags.limits.head_time;
  relay.head_bytes = flags.limits.head_bytes;
  relay.max_body = flags.max_body;
  // Declared before the password gate: the attempts still waiting there
  // when it goes are answered on their servers' connections.
  std::vector<std::unique_ptr<Server>> servers;
  PasswordGate passwords(
      [&ctx](std::string_view email, std::string_view password) {
        return CheckPassword(*ctx.store, email, password);
      },
      DefaultPasswordGateLimits());
  Console console(ctx, supervisor, passwords);
  RouterHooks apps_hooks = AppsHooks(ctx, supervisor);
  apps_hooks.console_cookie = [&console] { return console.CookieName(); };
  // Browsers enter private apps with the console's tickets and sessions.
  apps_hooks.redeem_ticket = [&console](const std::string& ticket,
                                        const std::string& app) {
    return console.RedeemTicket(ticket, app);
  };
  apps_hooks.app_session = [&console](const std::string& id,
                                      const std::string& app) {
    return console.AppSessionAccount(id, app);
  };
  AppsRouter router(std::move(apps_hooks), relay);

  struct Service {
    const char* name;
    int* port;  // 0 until bound: the kernel picks one
    std::function<void(Server&)> add;
    Admission admission;
    bool app_hosts = false;
  };
  // The hub's routes and the run-log queries all need an account; build-log
  // downloads (their id is the capability), tokens and uploads carry their
  // credential in the body. The apps address decides per app.
  vorn::settings::LocalPorts& ports = ctx.ports;
  ports = flags.ports.services;
  int apps_port = flags.ports.apps;
  const std::vector<Service> services{
      {"account",
       &ports.acc,
       [&](Server& s) { AddAccountRoutes(s, ctx, passwords); },
       {}},
      {"hub",
       &ports.hub,
       [&](Server& s) { AddHubRoutes(s, ctx, supervisor); },
       {kMaxBody, AccountCheck(ctx, std::string(kHubBase) + "/")}},
      {"run logs",
       &ports.log,
       [&ctx](Server& s) { AddLogRoutes(s, ctx); },
       {kMaxBody, AccountCheck(ctx, std::string(kLogBase) + "/v1/")}},
      {"upload",
       &ports.up,
       [&](Server& s) { AddUploadRoutes(s, ctx, builder); },
       {flags.max_body + kUploadOverhead, nullptr}},
      {"apps",
       &apps_port,
       [&router](Server& s) { router.AddRoutes(s); },
       {flags.max_body, nullptr},
       true},
      {"console",
       &ports.console,
       [&console](Server& s) { console.AddRoutes(s); },
       {kMaxBody, nullptr}},
  };
  for (const Service& s : services) {
    ServerLimits limits = flags.limits;
    limits.app_hosts = s.app_hosts;
    // A request under way when vorn-local stops may be the hub's stop of
    // an instance, which waits as long as an instance's grace.
    limits.grace = flags.grace + std::chrono::seconds(1);
    auto server = std::make_unique<Server>(limits);
    PrepareServer(*server, s.admission);
    s.add(*server);
    const int bound = server->Bind(kLoopback, *s.port);
    if (bound <= 0) {
      std::cerr << "vorn-local: cannot listen on " << kLoopback << ":"
                << *s.port << " for the " << s.name
                << " service (is another vorn-local running?)\n";
      return 1;
    }
    *s.port = bound;
    servers.push_back(std::move(server));
  }
  // Made only once every address listens: a start that fails before (its
  // ports taken) would otherwise leave a demo account whose password,
  // printed only when it is made, no one saw.
  auto demo = EnsureDemoAccount(*store.value, demo_password.value);
  if (!demo.ok()) {
    std::cerr << "vorn-local: " << demo.err.Text() << "\n";
    return 1;
  }
  ctx.apps_port = apps_port;
  // The ports are this vorn-local's now, and nothing of another's is
  // still arriving in the data folder.
  RemoveUnfinishedUploads(*store.value);
  std::map<std::string, std::string> hosts = vorn::settings::LocalHosts(ports);
  const std::string apps_address =
      std::string("http://") + kLoopback + ":" + std::to_string(apps_port);
  // vornadm reads the four service keys and the console's, and passes over
  // this one.
  hosts[kAppsKey] = apps_address;
  if (!flags.hosts_file.empty() && !WriteHostsFile(flags.hosts_file, hosts)) {
    std::cerr << "vorn-local: cannot write the hosts file " << flags.hosts_file
              << "\n";
    return 1;
  }

  if (demo.value) {
    const DemoAccount& a = *demo.value;
    std::cout << "vorn-local: created the demo account (shown only this "
                 "once):\n"
              << "  email:      " << a.email << "\n"
              << "  password:   " << a.password << "\n"
              << "  access key: " << a.access_key << "\n"
              << "  secret key: " << a.secret_key << "\n"
              << "vorn-local: to use it without storing a credential:\n"
              << ExportLines({a.uid, a.access_key, a.secret_key});
  }
  builder.Resume();
  supervisor.Resume();
  for (auto& server : servers) server->Start();
  std::cout << "vorn-local: data in " << flags.data << "\n"
            << "vorn-local: account " << hosts.at(vorn::settings::kAccKey)
            << ", hub " << hosts.at(vorn::settings::kHubKey) << ", run logs "
            << hosts.at(vorn::settings::kLogKey) << ", upload "
            << hosts.at(vorn::settings::kUpKey) << ", apps " << apps_address
            << ", console " << hosts.at(vorn::settings::kConsoleKey) << "\n"
            << "vorn-local: ready" << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::cout << "vorn-local: stopping" << std::endl;
  // Builds are cut short and instances hear SIGTERM while the servers
  // finish the requests they hold.
  std::thread stop_builds([&] { builder.Stop(); });
  std::thread stop_instances([&] { supervisor.StopAll(); });
  // Sign-ins still in their delay are not worth the wait.
  passwords.Stop();
  std::vector<std::thread> stopping;
  for (auto& server : servers) {
    stopping.emplace_back([s = server.get()] { s->Stop(); });
  }
  for (std::thread& t : stopping) t.join();
  stop_builds.join();
  stop_instances.join();
  run_log.Stop();
  return 0;
}
