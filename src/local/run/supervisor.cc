#include "local/run/supervisor.h"

#include <algorithm>
#include <atomic>
#include <tuple>

#include "hub/flavors.h"
#include "local/state/descriptor.h"
#include "local/state/layout.h"

namespace vorn::local {
namespace {

using Steady = std::chrono::steady_clock;

// How often ended instances and due restarts are looked for.
constexpr auto kMonitorEvery = std::chrono::milliseconds(100);
// The lines of its own output that a failed instance shows as its error.
constexpr size_t kLastLines = 3;
constexpr size_t kLastLineChars = 200;
// What a killed instance still gets to be reaped.
constexpr auto kAfterKill = std::chrono::milliseconds(2000);
// Pushed images carry this prefix in their version's source.
constexpr std::string_view kImageSource = "image:";

std::string Instance(int64_t idx) { return "instance " + std::to_string(idx); }

std::string StatusText(int status) {
  return status > 128 ? "was killed by signal " + std::to_string(status - 128)
                      : "exited with status " + std::to_string(status);
}

}  // namespace

struct Supervisor::Slot {
  Slot(std::string a, int64_t i) : app(std::move(a)), idx(i) {}
  // The instance goes first: until its threads are joined they may still
  // hand lines to the sink, which writes the members below.
  ~Slot() { running.reset(); }
  const std::string app;
  const int64_t idx;

  // Held by whoever acts on the instance; the monitor only tries it.
  std::mutex op;
  enum class Phase { kIdle, kUp, kBackoff, kGivenUp } phase = Phase::kIdle;
  std::unique_ptr<RunningInstance> running;
  int port = 0;
  // The port while the instance runs, 0 otherwise: the router reads it
  // without waiting for whoever holds `op`.
  std::atomic<int> live_port{0};
  int64_t version = 0;
  std::string flavor;
  int64_t started_at = 0;  // the services' clock, seconds
  SteadyTime started{};
  SteadyTime next_start{};
  int failures = 0;
  bool removed = false;

  // Written by the runtime's threads through the sink.
  std::mutex lines_mu;
  std::deque<std::string> last_lines;

  std::string LastLines() {
    std::lock_guard<std::mutex> lock(lines_mu);
    std::string text;
    for (const std::string& l : last_lines) {
      if (!text.empty()) text += " | ";
      text += l;
    }
    return text;
  }
};

Supervisor::Supervisor(Context& ctx, RunLogWriter& log, Runtime& processes,
                       Runtime& containers, SupervisorOptions options)
    : ctx_(ctx),
      log_(log),
      processes_(processes),
      containers_(containers),
      options_(std::move(options)),
      monitor_([this] { Monitor(); }) {}

Supervisor::~Supervisor() { StopAll(); }

std::shared_ptr<Supervisor::Slot> Supervisor::SlotOf(const std::string& app,
                                                     int64_t idx) {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Slot>& slot = slots_[{app, idx}];
  if (!slot) slot = std::make_shared<Slot>(app, idx);
  return slot;
}

std::vector<std::shared_ptr<Supervisor::Slot>> Supervisor::SlotsOf(
    const std::string& app) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::shared_ptr<Slot>> out;
  for (auto it = slots_.lower_bound({app, INT64_MIN});
       it != slots_.end() && it->first.first == app; ++it) {
    out.push_back(it->second);
  }
  return out;
}

std::vector<std::shared_ptr<Supervisor::Slot>> Supervisor::AllSlots() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::shared_ptr<Slot>> out;
  for (auto& [key, slot] : slots_) out.push_back(slot);
  return out;
}

void Supervisor::Log(const Slot& slot, const std::string& line) {
  log_.Append(slot.app, slot.idx, Instance(slot.idx) + " " + line);
}

void Supervisor::WriteRow(const Slot& slot, const std::string& state,
                          const std::string& error, int64_t started_at) {
  if (slot.removed) return;
  vorn::Result<std::vector<InstanceRow>> rows =
      ctx_.store->Instances(slot.app, slot.idx, slot.idx);
  if (!rows.ok()) LogStoreError(rows.err);
  if (rows.value.empty()) return;
  InstanceRow row = rows.value[0];
  row.state = state;
  row.error = error;
  row.started_at = started_at;
  row.version = slot.version;
  if (!slot.flavor.empty()) row.flavor = slot.flavor;
  if (vorn::Error err = ctx_.store->UpdateInstance(row)) LogStoreError(err);
}

void Supervisor::Start(const std::string& app, int64_t idx, bool restart) {
  {
    // A request that comes in while vorn-local stops starts nothing that
    // would outlive it.
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
  }
  std::shared_ptr<Slot> slot = SlotOf(app, idx);
  std::unique_lock<std::mutex> op(slot->op);
  slot->removed = false;
  if (slot->phase == Slot::Phase::kUp) {
    Check(*slot);
    if (slot->phase == Slot::Phase::kUp && !restart) return;
  }
  if (slot->phase == Slot::Phase::kUp) {
    op.unlock();
    StopSlots({slot}, "stopped for a restart", false);
    op.lock();
  }
  // A start asked for by the owner begins the count of failures afresh.
  slot->failures = 0;
  Launch(*slot, false);
}

void Supervisor::Launch(Slot& slot, bool is_restart) {
  Store& store = *ctx_.store;
  vorn::Result<std::vector<InstanceRow>> rows =
      store.Instances(slot.app, slot.idx, slot.idx);
  vorn::Result<std::optional<App>> app = store.LoadApp(slot.app);
  vorn::Result<std::map<std::string, std::string>> envs = store.Envs(slot.app);
  for (const vorn::Error* err : {&rows.err, &app.err, &envs.err}) {
    if (!*err) continue;
    // Tried again after the back-off, as any failed start.
    LogStoreError(*err);
    Failure(slot, "its settings could not be read");
    return;
  }
  if (rows.value.empty() || !app.value) {
    slot.phase = Slot::Phase::kIdle;
    return;
  }
  slot.version = rows.value[0].version;
  // A start picks up the app's flavor, as a reboot does.
  slot.flavor = app.value->flavor;
  vorn::Result<std::optional<VersionRow>> found =
      store.Version(slot.app, slot.version);
  if (!found.ok()) {
    LogStoreError(found.err);
    Failure(slot, "its settings could not be read");
    return;
  }
  const std::optional<VersionRow>& version = found.value;
  if (!version) {
    Failure(slot, "version " + std::to_string(slot.version) + " is gone");
    return;
  }

  InstanceLaunch launch;
  launch.app = slot.app;
  launch.version = slot.version;
  launch.index = slot.idx;
  launch.env = std::move(envs.value);
  if (const hub::Flavor* f = hub::FindFlavor(slot.flavor)) {
    launch.limits.cpus = f->resource.Cpu;
    launch.limits.memory_bytes = f->resource.Mem;
  }
  Runtime* runtime = &processes_;
  if (std::string_view(version->source).substr(0, kImageSource.size()) ==
      kImageSource) {
    runtime = &containers_;
    launch.image = version->source.substr(kImageSource.size());
    launch.registry_user = options_.registry_user;
    launch.registry_password = ctx_.config.registry_token;
  } else {
    Result<Descriptor> run = RunPlanFromJson(version->run_plan);
    if (!run.ok()) {
      Failure(slot, "version " + std::to_string(slot.version) +
                        " has nothing to run: build it again");
      return;
    }
    launch.release_dir = ReleaseDir(store.dir(), slot.app, slot.version);
    launch.argv = InstanceCommand(run.value, options_.interpreter);
    launch.env.emplace("PATH", options_.instance_path);
    launch.env.emplace("LANG", "C.UTF-8");
  }
  launch.port = FreeLoopbackPort();
  if (launch.port == 0) {
    Failure(slot, "no free loopback port");
    return;
  }

  {
    std::lock_guard<std::mutex> lock(slot.lines_mu);
    slot.last_lines.clear();
  }
  Slot* raw = &slot;
  const std::string out_prefix = Instance(slot.idx) + ": ";
  const std::string err_prefix = Instance(slot.idx) + " stderr: ";
  LineSink sink = [this, raw, out_prefix, err_prefix](bool err,
                                                      std::string_view line) {
    log_.Append(raw->app, raw->idx,
                (err ? err_prefix : out_prefix) + std::string(line));
    std::lock_guard<std::mutex> lock(raw->lines_mu);
    raw->last_lines.emplace_back(line.substr(0, kLastLineChars));
    if (raw->last_lines.size() > kLastLines) raw->last_lines.pop_front();
  };
  Result<std::unique_ptr<RunningInstance>> started =
      runtime->Start(launch, std::move(sink));
  if (!started.ok()) {
    Failure(slot, "could not start: " + started.err.Text());
    return;
  }
  slot.running = std::move(started.value);
  slot.port = launch.port;
  slot.live_port = launch.port;
  slot.phase = Slot::Phase::kUp;
  slot.started = Steady::now();
  slot.started_at = ctx_.clock.Seconds();
  Log(slot, std::string(is_restart ? "restarted" : "started") + ", version " +
                std::to_string(slot.version) + ", " + slot.running->Describe() +
                ", port " + std::to_string(launch.port));
  WriteRow(slot, kRunning, "", slot.started_at);
}

// Counts one more end in a row and either plans the next start or gives
// the instance up.
void Supervisor::Failure(Slot& slot, const std::string& why) {
  slot.live_port = 0;
  slot.running.reset();
  slot.port = 0;
  ++slot.failures;
  std::string last = slot.LastLines();
  if (slot.failures >= options_.failures_to_give_up) {
    slot.phase = Slot::Phase::kGivenUp;
    Log(slot, "failed: " + why + ", " + std::to_string(slot.failures) +
                  " times in a row; start it again when it is mended");
    WriteRow(slot, kFailed, last.empty() ? why : why + ": " + last, 0);
    return;
  }
  auto delay = options_.restart_delay * (int64_t{1} << (slot.failures - 1));
  delay = std::min(delay, options_.max_restart_delay);
  slot.phase = Slot::Phase::kBackoff;
  slot.next_start = Steady::now() + delay;
  Log(slot, why + "; restarting in " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::milliseconds>(delay)
                        .count()) +
                " ms");
  WriteRow(slot, kRestarting, "", 0);
}

void Supervisor::Check(Slot& slot) {
  if (slot.phase == Slot::Phase::kUp && slot.running) {
    const std::optional<int> status =
        slot.running->Wait(std::chrono::milliseconds(0));
    if (!status) return;
    // A long healthy run does not count against the next failure.
    if (Steady::now() - slot.started >= options_.healthy_after) {
      slot.failures = 0;
    }
    const std::string cause = slot.running->EndCause();
    Failure(slot, cause.empty() ? StatusText(*status) : cause);
    return;
  }
  if (slot.phase == Slot::Phase::kBackoff && Steady::now() >= slot.next_start) {
    Launch(slot, true);
  }
}

void Supervisor::StopSlots(std::vector<std::shared_ptr<Slot>> slots,
                           const char* why, bool mark_stopped) {
  // One order for every caller, so that two stops of overlapping sets
  // cannot wait on each other.
  std::sort(slots.begin(), slots.end(), [](const auto& a, const auto& b) {
    return std::tie(a->app, a->idx) < std::tie(b->app, b->idx);
  });
  // Every instance hears SIGTERM first, so that they all use the same
  // grace period instead of one after another.
  std::vector<std::unique_lock<std::mutex>> locks;
  for (const auto& slot : slots) {
    slot->live_port = 0;
    locks.emplace_back(slot->op);
    if (slot->running) slot->running->Terminate();
  }
  const auto deadline = Steady::now() + options_.grace;
  for (const auto& slot : slots) {
    if (!slot->running) continue;
    const auto left =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                     deadline - Steady::now()),
                 std::chrono::milliseconds(0));
    std::optional<int> status = slot->running->Wait(left);
    std::string how = why;
    if (!status) {
      slot->running->Kill();
      status = slot->running->Wait(kAfterKill);
      how += " (killed after the grace period)";
    }
    Log(*slot, how);
  }
  for (const auto& slot : slots) {
    slot->running.reset();
    slot->port = 0;
    slot->phase = Slot::Phase::kIdle;
    slot->failures = 0;
    if (mark_stopped) WriteRow(*slot, kStopped, "", 0);
  }
}

void Supervisor::Stop(const std::string& app,
                      const std::vector<int64_t>& idxs) {
  std::vector<std::shared_ptr<Slot>> slots;
  for (int64_t idx : idxs) slots.push_back(SlotOf(app, idx));
  StopSlots(slots, "stopped", true);
}

void Supervisor::Remove(const std::string& app,
                        const std::vector<int64_t>& idxs) {
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int64_t idx : idxs) {
      auto it = slots_.find({app, idx});
      if (it == slots_.end()) continue;
      slots.push_back(it->second);
      slots_.erase(it);
    }
  }
  for (const auto& slot : slots) {
    std::lock_guard<std::mutex> op(slot->op);
    slot->removed = true;
  }
  StopSlots(slots, "removed", false);
}

void Supervisor::RemoveApp(const std::string& app) {
  std::vector<int64_t> idxs;
  for (const auto& slot : SlotsOf(app)) idxs.push_back(slot->idx);
  Remove(app, idxs);
}

void Supervisor::Refresh(const std::string& app) {
  for (const auto& slot : SlotsOf(app)) {
    std::lock_guard<std::mutex> op(slot->op);
    if (slot->phase == Slot::Phase::kUp) Check(*slot);
  }
}

std::vector<int> Supervisor::Ports(const std::string& app) {
  std::vector<int> ports;
  for (const auto& slot : SlotsOf(app)) {
    if (const int port = slot->live_port; port != 0) ports.push_back(port);
  }
  return ports;
}

void Supervisor::Resume() {
  for (const char* state : {kRunning, kRestarting, kFailed}) {
    vorn::Result<std::vector<InstanceRow>> rows =
        ctx_.store->InstancesInState(state);
    if (!rows.ok()) LogStoreError(rows.err);
    for (const InstanceRow& row : rows.value) Start(row.app, row.idx, false);
  }
}

void Supervisor::StopAll() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (monitor_.joinable()) monitor_.join();
  StopSlots(AllSlots(), "stopped: vorn-local stops", false);
  log_.Flush();
}

void Supervisor::Monitor() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!wake_.wait_for(lock, kMonitorEvery, [this] { return stopping_; })) {
    lock.unlock();
    for (const auto& slot : AllSlots()) {
      std::unique_lock<std::mutex> op(slot->op, std::try_to_lock);
      if (op.owns_lock() && !slot->removed) Check(*slot);
    }
    lock.lock();
  }
}

}  // namespace vorn::local
