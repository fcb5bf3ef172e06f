// vorn-local: the Brenvik services that `vornadm --local` talks to, on the
// loopback address, with their state in a SQLite database.
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "local/account.h"
#include "local/apps_address.h"
#include "local/build_steps.h"
#include "local/builder.h"
#include "local/connections.h"
#include "local/console.h"
#include "local/container_runtime.h"
#include "local/hub_apps.h"
#include "local/hub_builds.h"
#include "local/hub_instances.h"
#include "local/logs.h"
#include "local/process_runtime.h"
#include "local/router.h"
#include "local/run_log.h"
#include "local/service.h"
#include "local/store.h"
#include "local/supervisor.h"
#include "local/upload.h"

namespace {

// The host-table key of the apps address: written beside the services'
// keys for scripts and tests; vornadm does not read it.
constexpr char kAppsKey[] = "apps";
// What one instance's lines may add up to in the run log.
constexpr int64_t kRunLogBytesPerInstance = 4 << 20;

// The ports of the services and of the apps address.
struct Ports {
  vorn::settings::LocalPorts services;
  int apps = 12600;
};

constexpr char kFlagsHelp[] =
    "Flags:\n"
    "  --data DIR               data folder (default "
    "$XDG_DATA_HOME/vorn-local or ~/.local/share/vorn-local)\n"
    "  --reset                  remove all stored state first\n"
    "  --token-lifetime SECONDS lifetime of access tokens (default 3600)\n"
    "  --registry HOST:PORT     image registry named in push replies "
    "(default 127.0.0.1:5000)\n"
    "  --registry-token TEXT    registry password handed out with pushes\n"
    "  --docker-host ADDRESS    the Docker Engine that runs pushed images "
    "(default $DOCKER_HOST, else unix:///var/run/docker.sock)\n"
    "  --python PATH            the python3 of python3 apps (default python3 "
    "on PATH)\n"
    "  --instance-user NAME     when run as root, the account instances run "
    "as (default nobody)\n"
    "  --grace-seconds SECONDS  time a stopped instance has between SIGTERM "
    "and SIGKILL (default 5)\n"
    "  --restart-delay SECONDS  pause before an ended instance starts again; "
    "it doubles with every end in a row (default 1)\n"
    "  --build-delay SECONDS    pause before each build's first step, to "
    "watch builds run (tests; default 0)\n"
    "  --demo-password TEXT     password of the demo account when it is "
    "created\n"
    "  --account-port, --hub-port, --log-port, --upload-port, --apps-port, "
    "--console-port PORT\n"
    "                           listen there instead (0: any free port)\n"
    "  --hosts-file PATH        write the served host table there, for "
    "`vornadm --config PATH`\n"
    "  --head-timeout SECONDS   time a client has to send a request's head "
    "(default 10)\n"
    "  --clock-control          take POST /vorn-local/clock with the form "
    "field advance=SECONDS on the account port (tests)\n"
    "\n"
    "Accounts (then exit):\n"
    "  --add-account EMAIL      add an account; its password is asked for, "
    "or read from a pipe\n"
    "  --list-accounts          list the accounts\n";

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
         std::to_string(ports.apps) + " (/<app>/...), console " +
         std::to_string(ports.services.console) + " (a web page).\n\n" +
         kFlagsHelp;
}

struct Flags {
  std::string data;
  bool reset = false;
  std::string demo_password;
  std::string hosts_file;
  std::string add_account;
  bool list_accounts = false;
  Ports ports;
  vorn::local::ConnectionLimits limits;
  vorn::local::Config config;
  std::string docker_host;
  std::string python;
  std::string instance_user = "nobody";
  std::chrono::milliseconds grace{5000};
  std::chrono::milliseconds restart_delay{1000};
  std::chrono::milliseconds build_delay{0};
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

// Parses argv; on a bad command line prints why and the usage and returns
// false.
bool ParseFlags(int argc, char** argv, Flags* f) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    if (const size_t eq = arg.find('=');
        arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    auto take = [&](std::string* out) {
      if (!has_value) {
        if (i + 1 >= argc) return false;
        value = argv[++i];
      }
      *out = value;
      return true;
    };
    bool ok = true;
    std::string text;
    if (arg == "--help" || arg == "-h") {
      std::cout << Usage(Ports());
      std::exit(0);
    } else if (arg == "--reset" && !has_value) {
      f->reset = true;
    } else if (arg == "--clock-control" && !has_value) {
      f->config.clock_control = true;
    } else if (arg == "--list-accounts" && !has_value) {
      f->list_accounts = true;
    } else if (arg == "--add-account") {
      ok = take(&f->add_account) && !f->add_account.empty();
    } else if (arg == "--account-port") {
      ok = take(&text) && ParsePort(text, &f->ports.services.acc);
    } else if (arg == "--hub-port") {
      ok = take(&text) && ParsePort(text, &f->ports.services.hub);
    } else if (arg == "--log-port") {
      ok = take(&text) && ParsePort(text, &f->ports.services.log);
    } else if (arg == "--upload-port") {
      ok = take(&text) && ParsePort(text, &f->ports.services.up);
    } else if (arg == "--apps-port") {
      ok = take(&text) && ParsePort(text, &f->ports.apps);
    } else if (arg == "--console-port") {
      ok = take(&text) && ParsePort(text, &f->ports.services.console);
    } else if (arg == "--head-timeout") {
      int64_t seconds = 0;
      ok = take(&text) && ParseSeconds(text, &seconds) && seconds > 0;
      f->limits.head_time = std::chrono::seconds(seconds);
    } else if (arg == "--hosts-file") {
      ok = take(&f->hosts_file) && !f->hosts_file.empty();
    } else if (arg == "--data") {
      ok = take(&f->data) && !f->data.empty();
    } else if (arg == "--token-lifetime") {
      ok = take(&text) && ParseSeconds(text, &f->config.token_lifetime);
    } else if (arg == "--registry") {
      ok = take(&f->config.registry) && !f->config.registry.empty();
    } else if (arg == "--registry-token") {
      ok = take(&f->config.registry_token);
    } else if (arg == "--docker-host") {
      ok = take(&f->docker_host) && !f->docker_host.empty();
    } else if (arg == "--python") {
      ok = take(&f->python) && !f->python.empty() && f->python[0] == '/';
    } else if (arg == "--instance-user") {
      ok = take(&f->instance_user) && !f->instance_user.empty();
    } else if (arg == "--grace-seconds") {
      ok = take(&text) && ParseSpan(text, &f->grace);
    } else if (arg == "--restart-delay") {
      ok = take(&text) && ParseSpan(text, &f->restart_delay) &&
           f->restart_delay.count() > 0;
    } else if (arg == "--build-delay") {
      ok = take(&text) && ParseSpan(text, &f->build_delay);
    } else if (arg == "--demo-password") {
      ok = take(&f->demo_password);
    } else {
      std::cerr << "vorn-local: unknown flag " << argv[i] << "\n"
                << Usage(Ports());
      return false;
    }
    if (!ok) {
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

int AddAccountAndExit(vorn::local::Store& store, const std::string& email) {
  std::optional<std::string> password = ReadPassword(email);
  if (!password) {
    std::cerr << "vorn-local: no password given for " << email << "\n";
    return 1;
  }
  vorn::Result<vorn::local::NewAccountKeys> added =
      vorn::local::CreateAccount(store, email, *password);
  if (!added.ok()) {
    std::cerr << "vorn-local: " << added.err.Text() << "\n";
    return 1;
  }
  std::cout << "vorn-local: added the account " << email << " (uid "
            << added.value.uid << "); its key, shown only this once:\n"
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

}  // namespace

int main(int argc, char** argv) {
  using namespace vorn::local;
  Flags flags;
  if (!ParseFlags(argc, argv, &flags)) return 2;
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

  vorn::Result<std::unique_ptr<Store>> store =
      Store::Open(flags.data, flags.reset);
  if (!store.ok()) {
    std::cerr << "vorn-local: " << store.err.Text() << "\n";
    return 1;
  }
  if (!flags.add_account.empty()) {
    return AddAccountAndExit(*store.value, flags.add_account);
  }
  if (flags.list_accounts) return ListAccountsAndExit(*store.value);
  auto demo = EnsureDemoAccount(*store.value, flags.demo_password);
  if (!demo.ok()) {
    std::cerr << "vorn-local: " << demo.err.Text() << "\n";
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
  BuilderOptions build_options;
  build_options.interpreter = interpreter;
  build_options.delay = flags.build_delay;
  Builder builder(ctx, build_options);
  ctx.builder = &builder;
  RunLogWriter run_log(ctx, kRunLogBytesPerInstance);
  ProcessRuntimeOptions process_options;
  process_options.user = flags.instance_user;
  ProcessRuntime processes(process_options);
  ContainerRuntime containers({DockerHost(flags)});
  SupervisorOptions supervise;
  supervise.grace = flags.grace;
  supervise.restart_delay = flags.restart_delay;
  supervise.interpreter = interpreter;
  Supervisor supervisor(ctx, run_log, processes, containers, supervise);
  ctx.supervisor = &supervisor;
  AppsRouter router(AppsHooks(ctx));
  Console console(ctx);

  struct Service {
    const char* name;
    int* port;  // 0 until bound: the kernel picks one
    std::function<void(httplib::Server&, Context&)> add;
    Admission admission;
  };
  // The hub's routes and the run-log queries all need an account; build-log
  // downloads (their id is the capability), tokens and uploads carry their
  // credential in the body. The apps address decides per app.
  const auto under = [](std::string prefix) {
    return [prefix = std::move(prefix)](const std::string& path) {
      return path.rfind(prefix, 0) == 0;
    };
  };
  vorn::settings::LocalPorts& ports = ctx.ports;
  ports = flags.ports.services;
  int apps_port = flags.ports.apps;
  const std::vector<Service> services{
      {"account", &ports.acc, AddAccountRoutes, {}},
      {"hub",
       &ports.hub,
       [](httplib::Server& s, Context& c) {
         AddHubBuildRoutes(s, c);
         AddHubInstanceRoutes(s, c);
         AddHubAppRoutes(s, c);
       },
       {kMaxBody, under(std::string(kHubBase) + "/")}},
      {"run logs",
       &ports.log,
       AddLogRoutes,
       {kMaxBody, under(std::string(kLogBase) + "/v1/")}},
      {"upload", &ports.up, AddUploadRoutes, {kMaxUploadBody, nullptr}},
      {"apps",
       &apps_port,
       [&router](httplib::Server& s, Context&) { router.AddRoutes(s); },
       {kMaxBody, nullptr}},
      {"console",
       &ports.console,
       [&console](httplib::Server& s, Context&) { console.AddRoutes(s); },
       {kMaxBody, nullptr}},
  };
  std::vector<std::unique_ptr<GuardedServer>> servers;
  for (const Service& s : services) {
    auto server = std::make_unique<GuardedServer>(flags.limits);
    PrepareServer(*server, ctx, s.admission);
    s.add(*server, ctx);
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
  std::vector<std::thread> threads;
  for (auto& server : servers) {
    threads.emplace_back([s = server.get()] { s->listen_after_bind(); });
  }
  // A server ignores stop() until its loop runs; "ready" also promises
  // that a stop signal from now on is obeyed.
  for (auto& server : servers) {
    while (!server->is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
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
  for (auto& server : servers) server->stop();
  for (std::thread& t : threads) t.join();
  stop_builds.join();
  stop_instances.join();
  run_log.Stop();
  return 0;
}
