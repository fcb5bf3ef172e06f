// vorn-local: the Brenvik services that `vornadm --local` talks to, on the
// loopback address, with their state in a SQLite database.
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "local/account.h"
#include "local/connections.h"
#include "local/hub_apps.h"
#include "local/hub_builds.h"
#include "local/hub_instances.h"
#include "local/logs.h"
#include "local/service.h"
#include "local/store.h"
#include "local/upload.h"

namespace {

constexpr char kFlagsHelp[] =
    "Flags:\n"
    "  --data DIR               data folder (default "
    "$XDG_DATA_HOME/vorn-local or ~/.local/share/vorn-local)\n"
    "  --reset                  remove all stored state first\n"
    "  --token-lifetime SECONDS lifetime of access tokens (default 3600)\n"
    "  --registry HOST:PORT     image registry named in push replies "
    "(default 127.0.0.1:5000)\n"
    "  --registry-token TEXT    registry password handed out with pushes\n"
    "  --demo-password TEXT     password of the demo account when it is "
    "created\n"
    "  --build-seconds SECONDS  how long a build takes (default 1)\n"
    "  --heartbeat-seconds SECONDS  period of instance heartbeats (default "
    "30)\n"
    "  --account-port, --hub-port, --log-port, --upload-port PORT\n"
    "                           listen there instead (0: any free port)\n"
    "  --hosts-file PATH        write the served host table there, for "
    "`vornadm --config PATH`\n"
    "  --head-timeout SECONDS   time a client has to send a request's head "
    "(default 10)\n"
    "  --clock-control          take POST /vorn-local/clock?advance=SECONDS "
    "on the account port (tests)\n";

std::string Usage() {
  const vorn::settings::LocalPorts ports;
  return std::string(
             "Usage: vorn-local [flags]\n"
             "Serves the local Brenvik services for `vornadm --local` on ") +
         vorn::settings::kLoopbackHost + ":\naccount " +
         std::to_string(ports.acc) + ", hub " + std::to_string(ports.hub) +
         " (" + vorn::settings::kLocalHubPath + "), run logs " +
         std::to_string(ports.log) + " (" + vorn::settings::kLocalLogPath +
         "), upload " + std::to_string(ports.up) + ".\n\n" + kFlagsHelp;
}

struct Flags {
  std::string data;
  bool reset = false;
  std::string demo_password;
  std::string hosts_file;
  vorn::settings::LocalPorts ports;
  vorn::local::ConnectionLimits limits;
  vorn::local::Config config;
};

bool ParseSeconds(const std::string& text, int64_t* out) {
  return vorn::local::ParseInt(text, out) && *out >= 0;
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
      std::cout << Usage();
      std::exit(0);
    } else if (arg == "--reset" && !has_value) {
      f->reset = true;
    } else if (arg == "--clock-control" && !has_value) {
      f->config.clock_control = true;
    } else if (arg == "--account-port") {
      ok = take(&text) && ParsePort(text, &f->ports.acc);
    } else if (arg == "--hub-port") {
      ok = take(&text) && ParsePort(text, &f->ports.hub);
    } else if (arg == "--log-port") {
      ok = take(&text) && ParsePort(text, &f->ports.log);
    } else if (arg == "--upload-port") {
      ok = take(&text) && ParsePort(text, &f->ports.up);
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
    } else if (arg == "--demo-password") {
      ok = take(&f->demo_password);
    } else if (arg == "--build-seconds") {
      ok = take(&text) && ParseSeconds(text, &f->config.build_seconds);
    } else if (arg == "--heartbeat-seconds") {
      ok = take(&text) && ParseSeconds(text, &f->config.heartbeat_seconds) &&
           f->config.heartbeat_seconds > 0;
    } else {
      std::cerr << "vorn-local: unknown flag " << argv[i] << "\n" << Usage();
      return false;
    }
    if (!ok) {
      std::cerr << "vorn-local: bad or missing value for " << arg << "\n"
                << Usage();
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
// or not at all: a reader that sees it never sees half a table.
bool WriteHostsFile(const std::string& path,
                    const std::map<std::string, std::string>& hosts) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << nlohmann::json(hosts).dump(2) << "\n";
    out.close();
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) std::filesystem::remove(temp, ec);
  return !ec;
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
  // inherits the blocked set.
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
  auto demo = EnsureDemoAccount(*store.value, flags.demo_password);
  if (!demo.ok()) {
    std::cerr << "vorn-local: " << demo.err.Text() << "\n";
    return 1;
  }
  if (flags.config.registry_token.empty()) {
    // One token for the life of the data folder, so that a registry set up
    // with it keeps working across restarts.
    flags.config.registry_token = store.value->Meta("registry_token");
    if (flags.config.registry_token.empty()) {
      flags.config.registry_token = RandomAlnum(24);
      (void)store.value->SetMeta("registry_token", flags.config.registry_token);
    }
  }

  Context ctx;
  ctx.store = store.value.get();
  ctx.config = flags.config;
  Builder builder(ctx);
  ctx.builder = &builder;
  Heartbeat heartbeat(ctx);

  struct Service {
    const char* name;
    int* port;  // 0 until bound: the kernel picks one
    void (*add)(httplib::Server&, Context&);
    Admission admission;
  };
  // The hub's routes and the run-log queries all need an account; build-log
  // downloads (their id is the capability), tokens and uploads carry their
  // credential in the body.
  const auto under = [](std::string prefix) {
    return [prefix = std::move(prefix)](const std::string& path) {
      return path.rfind(prefix, 0) == 0;
    };
  };
  vorn::settings::LocalPorts& ports = ctx.ports;
  ports = flags.ports;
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
  };
  std::vector<std::unique_ptr<GuardedServer>> servers;
  for (const Service& s : services) {
    auto server = std::make_unique<GuardedServer>(flags.limits);
    PrepareServer(*server, ctx, s.admission);
    s.add(*server, ctx);
    const bool bound = *s.port == 0
                           ? (*s.port = server->bind_to_any_port(kLoopback)) > 0
                           : server->bind_to_port(kLoopback, *s.port);
    if (!bound) {
      std::cerr << "vorn-local: cannot listen on " << kLoopback << ":"
                << *s.port << " for the " << s.name
                << " service (is another vorn-local running?)\n";
      return 1;
    }
    servers.push_back(std::move(server));
  }
  const std::map<std::string, std::string> hosts =
      vorn::settings::LocalHosts(ports);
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
              << "  secret key: " << a.secret_key << "\n";
  }
  builder.Resume();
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
            << hosts.at(vorn::settings::kUpKey) << "\n"
            << "vorn-local: ready" << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::cout << "vorn-local: stopping" << std::endl;
  for (auto& server : servers) server->stop();
  for (std::thread& t : threads) t.join();
  heartbeat.Stop();
  builder.Stop();
  return 0;
}
