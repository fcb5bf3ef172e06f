#include "local/run/supervisor.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "hub/flavors.h"
#include "local/state/descriptor.h"
#include "local/state/layout.h"

namespace vorn::local {
namespace {

using Steady = std::chrono::steady_clock;

// How often ended instances and due restarts are looked for.
constexpr auto kMonitorEvery = std::chrono::milliseconds(100);
// The lines of each of its streams that a failed instance shows as its
// error: the last ones that say something.
constexpr size_t kLastLines = 3;
constexpr size_t kLastLineChars = 200;
// What a killed instance still gets to be reaped.
constexpr auto kAfterKill = std::chrono::milliseconds(2000);
// Pushed images carry this prefix in their version's source.
constexpr std::string_view kImageSource = "image:";

std::string Instance(int64_t idx) { return "instance " + std::to_string(idx); }

// How often a start looks whether its instance listens yet.
constexpr auto kListenPoll = std::chrono::milliseconds(50);

std::string StatusText(int status) {
  return status > 128 ? "was killed by signal " + std::to_string(status - 128)
                      : "exited with status " + std::to_string(status);
}

// Why an instance that ended did: what ended it, in its own words when the
// runtime knows them (a limit), else its status.
std::string EndText(const RunningInstance& instance, int status) {
  std::string cause = instance.EndCause();
  return cause.empty() ? StatusText(status) : cause;
}

// A line that says nothing: no letter or digit ("", "#", "  |").
bool SaysNothing(std::string_view line) {
  return std::none_of(line.begin(), line.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
  });
}

enum class Listening { kYes, kEnded, kNever, kCut };

// Waits until the instance's port accepts a connection, the instance ended
// (its status in `status`), `timeout` passed, or the start was cut short.
Listening AwaitListening(RunningInstance& instance, int port,
                         const StartAbort& abort,
                         std::chrono::milliseconds timeout,
                         std::optional<int>* status) {
  const auto deadline = Steady::now() + timeout;
  for (;;) {
    if (abort.fired()) return Listening::kCut;
    if (AcceptsConnections(port)) return Listening::kYes;
    // Doubles as the pause between looks; an end cuts it short.
    *status = instance.Wait(kListenPoll);
    if (*status) return Listening::kEnded;
    if (Steady::now() >= deadline) return Listening::kNever;
  }
}

}  // namespace

// What one start of an instance prints: the sink writes it, the slot
// reads the last lines when the instance fails. Shared by the sink, which
// the runtime's threads call, and the slot, so that neither outlives what
// it writes.
struct Supervisor::Output {
  // Set when the instance is being stopped: its lines no longer wait for
  // room in the run log, so that its reader (and with it the end of the
  // instance) is never held up by the store.
  std::atomic<bool> ending{false};
  std::mutex mu;                     // guards the two below
  std::deque<std::string> last_err;  // the last lines that say something
  std::deque<std::string> last_out;

  void Keep(bool err, std::string_view line) {
    if (SaysNothing(line)) return;
    std::lock_guard<std::mutex> lock(mu);
    std::deque<std::string>& last = err ? last_err : last_out;
    last.emplace_back(line.substr(0, kLastLineChars));
    if (last.size() > kLastLines) last.pop_front();
  }

  // Standard error first: that is where an app says why it ended.
  std::string LastLines() {
    std::lock_guard<std::mutex> lock(mu);
    std::string text;
    for (const auto* last : {&last_err, &last_out}) {
      for (const std::string& l : *last) {
        if (!text.empty()) text += " | ";
        text += l;
      }
    }
    return text;
  }
};

// One start in progress, from BeginStart until its worker has handed the
// instance over (or dropped it).
struct Supervisor::StartTicket {
  StartAbort abort;
  std::shared_ptr<Output> output = std::make_shared<Output>();
  bool done = false;  // guarded by the slot's mu
  // The version it starts, once read from the row; 0 before.
  std::atomic<int64_t> version{0};
};

struct Supervisor::Slot {
  Slot(std::string a, int64_t i) : app(std::move(a)), idx(i) {}
  const std::string app;
  const int64_t idx;

  // Guards every member below but live_port; held for no I/O and no wait
  // (the instance's Wait(0) only looks).
  std::mutex mu;
  // A start of this slot ended (its ticket is done).
  std::condition_variable start_ended;
  enum class Phase { kIdle, kLaunching, kUp, kBackoff, kGivenUp };
  Phase phase = Phase::kIdle;
  // Whether the owner wants it to run: false once stopped, until started.
  bool wanted = false;
  // Forgotten: its row is gone, nothing of it is written or started again.
  bool removed = false;
  std::shared_ptr<StartTicket> start;        // while kLaunching
  std::unique_ptr<RunningInstance> running;  // while kUp
  std::shared_ptr<Output> output;            // of `running`
  // The port while the instance runs, 0 otherwise: the router reads it
  // without the lock.
  std::atomic<int> live_port{0};
  int64_t version = 0;
  std::string flavor;
  Steady::time_point started{};
  Steady::time_point next_start{};
  int failures = 0;
};

// An instance being stopped, and the start that was cut short for it.
struct Supervisor::Halting {
  std::shared_ptr<Slot> slot;
  std::unique_ptr<RunningInstance> instance;
  std::shared_ptr<StartTicket> start;
};

Supervisor::Supervisor(Context& ctx, RunLogWriter& log, Runtime& processes,
                       Runtime& containers, SupervisorOptions options,
                       InstanceRecords* records)
    : ctx_(ctx),
      log_(log),
      processes_(processes),
      containers_(containers),
      options_(std::move(options)),
      records_(records),
      writer_([this] { WriterLoop(); }),
      monitor_([this] { Monitor(); }) {}

Supervisor::~Supervisor() {
  StopAll();
  {
    // A start that ignores its abort still uses the runtime and the store.
    std::unique_lock<std::mutex> lock(mu_);
    workers_cv_.wait(lock, [this] { return workers_ == 0; });
  }
  {
    std::lock_guard<std::mutex> lock(writes_mu_);
    writer_done_ = true;
  }
  writes_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

std::shared_ptr<Supervisor::Slot> Supervisor::SlotOf(const std::string& app,
                                                     int64_t idx) {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Slot>& slot = slots_[{app, idx}];
  if (!slot) slot = std::make_shared<Slot>(app, idx);
  return slot;
}

Supervisor::SlotList Supervisor::SlotsOf(const std::string& app) {
  std::lock_guard<std::mutex> lock(mu_);
  SlotList out;
  for (auto it = slots_.lower_bound({app, INT64_MIN});
       it != slots_.end() && it->first.first == app; ++it) {
    out.push_back(it->second);
  }
  return out;
}

Supervisor::SlotList Supervisor::AllSlots() {
  std::lock_guard<std::mutex> lock(mu_);
  SlotList out;
  for (auto& [key, slot] : slots_) out.push_back(slot);
  return out;
}

Supervisor::SlotList Supervisor::TakeSlots(const std::string& app,
                                           int64_t first, int64_t last) {
  std::lock_guard<std::mutex> lock(mu_);
  SlotList out;
  auto it = slots_.lower_bound({app, first});
  while (it != slots_.end() && it->first.first == app &&
         it->first.second <= last) {
    out.push_back(it->second);
    it = slots_.erase(it);
  }
  return out;
}

// vorn-local's own lines never wait for the store (RunLogWriter::Append).
void Supervisor::Log(const Slot& slot, const std::string& line) {
  log_.Append(slot.app, slot.idx, Instance(slot.idx) + " " + line);
}

// The row writer.

uint64_t Supervisor::Enqueue(std::function<void()> command,
                             InstanceStatus status) {
  uint64_t seq = 0;
  {
    std::lock_guard<std::mutex> lock(writes_mu_);
    writes_.push_back({std::move(command), std::move(status)});
    seq = ++queued_;
  }
  writes_cv_.notify_all();
  return seq;
}

void Supervisor::QueueStatus(const Slot& slot, const char* state,
                             const std::string& error, int64_t started_at) {
  if (slot.removed) return;
  Enqueue(nullptr, {slot.app, slot.idx, state, error, started_at, slot.flavor});
}

void Supervisor::AwaitWritten(uint64_t seq) {
  std::unique_lock<std::mutex> lock(writes_mu_);
  writes_cv_.wait(lock, [&] { return written_ >= seq || writer_done_; });
}

void Supervisor::AwaitWrites() {
  uint64_t seq = 0;
  {
    std::lock_guard<std::mutex> lock(writes_mu_);
    seq = queued_;
  }
  AwaitWritten(seq);
}

void Supervisor::Write(std::function<void()> command) {
  AwaitWritten(Enqueue(std::move(command), {}));
}

void Supervisor::WriterLoop() {
  std::unique_lock<std::mutex> lock(writes_mu_);
  for (;;) {
    writes_cv_.wait(lock, [this] { return !writes_.empty() || writer_done_; });
    if (writes_.empty()) return;
    std::deque<RowWrite> batch;
    batch.swap(writes_);
    const uint64_t upto = queued_;
    lock.unlock();
    // Statuses in a row go in one transaction; a command runs where it
    // was queued, so that nothing queued after it is written before it.
    std::vector<InstanceStatus> statuses;
    auto flush = [&] {
      if (vorn::Error err = ctx_.store->SetInstanceStatuses(statuses)) {
        LogStoreError(err);
      }
      statuses.clear();
    };
    for (RowWrite& w : batch) {
      if (!w.command) {
        statuses.push_back(std::move(w.status));
        continue;
      }
      flush();
      w.command();
    }
    flush();
    lock.lock();
    written_ = upto;
    writes_cv_.notify_all();
  }
}

// Starts.

std::shared_ptr<Supervisor::StartTicket> Supervisor::BeginStart(
    const std::shared_ptr<Slot>& slot, bool is_restart) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return nullptr;
    ++workers_;
  }
  auto ticket = std::make_shared<StartTicket>();
  slot->phase = Slot::Phase::kLaunching;
  slot->start = ticket;
  // Running is said once it listens (RunStart).
  QueueStatus(*slot, kStarting, "", 0);
  try {
    std::thread([this, slot, ticket, is_restart] {
      RunStart(slot, ticket, is_restart);
      std::lock_guard<std::mutex> lock(mu_);
      --workers_;
      workers_cv_.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      --workers_;
    }
    slot->start = nullptr;
    ticket->done = true;
    Failure(*slot, std::string("could not start: no thread: ") + e.what());
    return nullptr;
  }
  return ticket;
}

void Supervisor::RunStart(std::shared_ptr<Slot> slot,
                          std::shared_ptr<StartTicket> ticket,
                          bool is_restart) {
  // What to run, read from the store with no lock held.
  Store& store = *ctx_.store;
  std::string failure;
  bool gone = false;
  InstanceLaunch launch;
  Runtime* runtime = &processes_;
  int64_t version = 0;
  std::string flavor;
  [&] {
    vorn::Result<std::vector<InstanceRow>> rows =
        store.Instances(slot->app, slot->idx, slot->idx);
    vorn::Result<std::optional<App>> app = store.LoadApp(slot->app);
    vorn::Result<std::map<std::string, std::string>> envs =
        store.Envs(slot->app);
    for (const vorn::Error* err : {&rows.err, &app.err, &envs.err}) {
      if (!*err) continue;
      // Tried again after the back-off, as any failed start.
      LogStoreError(*err);
      failure = "its settings could not be read";
      return;
    }
    if (rows.value.empty() || !app.value) {
      gone = true;
      return;
    }
    version = rows.value[0].version;
    ticket->version = version;
    // A start picks up the app's flavor, as a reboot does.
    flavor = app.value->flavor;
    vorn::Result<std::optional<VersionRow>> found =
        store.Version(slot->app, version);
    if (!found.ok()) {
      LogStoreError(found.err);
      failure = "its settings could not be read";
      return;
    }
    const std::optional<VersionRow>& row = found.value;
    if (!row) {
      failure = "version " + std::to_string(version) + " is gone";
      return;
    }
    launch.app = slot->app;
    launch.version = version;
    launch.index = slot->idx;
    launch.env = std::move(envs.value);
    if (const hub::Flavor* f = hub::FindFlavor(flavor)) {
      launch.limits.cpus = f->resource.Cpu;
      launch.limits.memory_bytes = f->resource.Mem;
    }
    if (std::string_view(row->source).substr(0, kImageSource.size()) ==
        kImageSource) {
      runtime = &containers_;
      launch.image = row->source.substr(kImageSource.size());
      launch.registry_user = options_.registry_user;
      launch.registry_password = ctx_.config.registry_token;
    } else {
      Result<Descriptor> run = RunPlanFromJson(row->run_plan);
      if (!run.ok()) {
        failure = "version " + std::to_string(version) +
                  " has nothing to run: build it again";
        return;
      }
      launch.release_dir = ReleaseDir(store.dir(), slot->app, version);
      launch.disk_dir = InstanceDiskDir(store.dir(), slot->app, slot->idx);
      launch.argv = InstanceCommand(run.value, options_.interpreter);
      launch.env.emplace("PATH", options_.instance_path);
      launch.env.emplace("LANG", "C.UTF-8");
    }
    launch.port = FreeLoopbackPort();
    if (launch.port == 0) failure = "no free loopback port";
  }();

  Result<std::unique_ptr<RunningInstance>> started = vorn::Error();
  if (!gone && failure.empty()) {
    launch.abort = &ticket->abort;
    std::shared_ptr<Output> output = ticket->output;
    const std::string app = slot->app;
    const int64_t idx = slot->idx;
    const std::string out_prefix = Instance(idx) + ": ";
    const std::string err_prefix = Instance(idx) + " stderr: ";
    // The runtime's reader calls this: it waits for room in the run log
    // (the app is slowed to the store's pace) until the instance is being
    // stopped.
    LineSink sink = [this, output, app, idx, out_prefix, err_prefix](
                        bool err, std::string_view line) {
      log_.AppendPaced(app, idx,
                       (err ? err_prefix : out_prefix) + std::string(line),
                       output->ending);
      output->Keep(err, line);
    };
    started = runtime->Start(launch, std::move(sink));
    if (started.ok() && records_ != nullptr) {
      records_->Add(started.value->pid());
    }
  }
  // Running means listening: the instance is handed over once its port
  // accepts a connection, and given up if it never does.
  Listening listening = Listening::kYes;
  std::optional<int> ended_status;
  if (started.ok()) {
    Log(*slot, std::string(is_restart ? "restarted" : "started") +
                   ", version " + std::to_string(version) + ", " +
                   started.value->Describe() + ", port " +
                   std::to_string(launch.port));
    listening = AwaitListening(*started.value, launch.port, ticket->abort,
                               options_.start_timeout, &ended_status);
  }

  std::unique_ptr<RunningInstance> dropped;  // to be killed and ended
  std::unique_ptr<RunningInstance> ended;    // ended already
  const char* drop_why = "start cut short: stopped while it started";
  {
    std::lock_guard<std::mutex> lock(slot->mu);
    ticket->done = true;
    slot->start_ended.notify_all();
    const bool current =
        slot->start == ticket && !slot->removed && listening != Listening::kCut;
    if (!current) {
      // Stopped while it started: what came up is ended at once.
      if (started.ok()) dropped = std::move(started.value);
    } else {
      slot->start = nullptr;
      slot->version = version;
      if (!flavor.empty()) slot->flavor = flavor;
      if (gone) {
        slot->phase = Slot::Phase::kIdle;
      } else if (!failure.empty()) {
        Failure(*slot, failure);
      } else if (!started.ok()) {
        Failure(*slot, "could not start: " + started.err.Text());
      } else if (listening == Listening::kEnded) {
        ended = std::move(started.value);
        slot->output = ticket->output;
        Failure(*slot, EndText(*ended, *ended_status));
        slot->output = nullptr;
      } else if (listening == Listening::kNever) {
        dropped = std::move(started.value);
        drop_why = "given up: it did not listen within the start timeout";
        slot->phase = Slot::Phase::kGivenUp;
        const std::string why = "did not listen on port " +
                                std::to_string(launch.port) +
                                ": the app must listen on $PORT";
        Log(*slot, "failed: " + why);
        QueueStatus(*slot, kFailed, why, 0);
      } else {
        slot->running = std::move(started.value);
        slot->output = ticket->output;
        slot->live_port = launch.port;
        slot->phase = Slot::Phase::kUp;
        slot->started = Steady::now();
        const int64_t started_at = ctx_.clock.Seconds();
        Log(*slot,
            "listens on port " + std::to_string(launch.port) + ": running");
        QueueStatus(*slot, kRunning, "", started_at);
      }
    }
  }
  if (dropped) {
    Log(*slot, drop_why);
    ticket->output->ending = true;
    log_.WakePaced();
    dropped->Kill();
    (void)dropped->Wait(kAfterKill);
    EndInstance(std::move(dropped));
  }
  EndInstance(std::move(ended));
}

// Counts one more end in a row and either plans the next start or gives
// the instance up.
void Supervisor::Failure(Slot& slot, const std::string& why) {
  slot.live_port = 0;
  ++slot.failures;
  const std::string last = slot.output ? slot.output->LastLines() : "";
  if (slot.failures >= options_.failures_to_give_up) {
    slot.phase = Slot::Phase::kGivenUp;
    Log(slot, "failed: " + why + ", " + std::to_string(slot.failures) +
                  " times in a row; start it again when it is mended");
    QueueStatus(slot, kFailed, last.empty() ? why : why + ": " + last, 0);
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
  QueueStatus(slot, kRestarting, "", 0);
}

// Notices an end of a running instance, and starts a due restart. The
// ended instance goes to the caller, to be destroyed without the lock.
std::unique_ptr<RunningInstance> Supervisor::Check(
    const std::shared_ptr<Slot>& slot) {
  std::unique_ptr<RunningInstance> ended;
  if (slot->phase == Slot::Phase::kUp && slot->running) {
    const std::optional<int> status =
        slot->running->Wait(std::chrono::milliseconds(0));
    if (!status) return ended;
    ended = std::move(slot->running);
    // A long healthy run does not count against the next failure.
    if (Steady::now() - slot->started >= options_.healthy_after) {
      slot->failures = 0;
    }
    Failure(*slot, EndText(*ended, *status));
    slot->output = nullptr;
    return ended;
  }
  if (slot->phase == Slot::Phase::kBackoff && slot->wanted &&
      Steady::now() >= slot->next_start) {
    BeginStart(slot, true);
  }
  return ended;
}

void Supervisor::EndInstance(std::unique_ptr<RunningInstance> instance) {
  if (!instance) return;
  const pid_t pid = instance->pid();
  instance.reset();
  if (records_ != nullptr) records_->Drop(pid);
}

void Supervisor::StartSlots(const SlotList& slots) {
  std::vector<std::unique_ptr<RunningInstance>> ended;
  for (const auto& slot : slots) {
    std::lock_guard<std::mutex> lock(slot->mu);
    if (slot->removed) continue;
    slot->wanted = true;
    ended.push_back(Check(slot));
    switch (slot->phase) {
      case Slot::Phase::kUp:
      case Slot::Phase::kLaunching:
        break;
      case Slot::Phase::kIdle:
      case Slot::Phase::kBackoff:
      case Slot::Phase::kGivenUp:
        // A start asked for by the owner begins the count of failures
        // afresh.
        slot->failures = 0;
        BeginStart(slot, false);
        break;
    }
  }
  for (auto& e : ended) EndInstance(std::move(e));
}

// Stops.

std::vector<Supervisor::Halting> Supervisor::HaltBegin(const SlotList& slots,
                                                       HaltKind kind) {
  std::vector<Halting> halting;
  for (const auto& slot : slots) {
    Halting h{slot, nullptr, nullptr};
    {
      std::lock_guard<std::mutex> lock(slot->mu);
      slot->live_port = 0;
      h.instance = std::move(slot->running);
      h.start = std::exchange(slot->start, nullptr);
      if (slot->output) slot->output->ending = true;
      slot->output = nullptr;
      if (slot->phase != Slot::Phase::kGivenUp || kind != HaltKind::kShutdown) {
        slot->phase = Slot::Phase::kIdle;
      }
      slot->failures = 0;
      if (kind == HaltKind::kOwnerStop || kind == HaltKind::kRemove) {
        slot->wanted = false;
      }
      if (kind == HaltKind::kOwnerStop) QueueStatus(*slot, kStopped, "", 0);
      if (kind == HaltKind::kRemove) slot->removed = true;
    }
    if (h.start) {
      h.start->output->ending = true;
      h.start->abort.Fire();
    }
    halting.push_back(std::move(h));
  }
  log_.WakePaced();
  return halting;
}

void Supervisor::HaltFinish(std::vector<Halting> halting, HaltKind kind) {
  const char* why = kind == HaltKind::kRemove     ? "removed"
                    : kind == HaltKind::kShutdown ? "stopped: vorn-local stops"
                    : kind == HaltKind::kRestart  ? "stopped for a restart"
                                                  : "stopped";
  // Every instance hears SIGTERM first, so that they all use the same
  // grace period instead of one after another.
  for (Halting& h : halting) {
    if (h.instance) h.instance->Terminate();
  }
  const auto deadline = Steady::now() + options_.grace;
  auto left = [&deadline] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - Steady::now()),
                    std::chrono::milliseconds(0));
  };
  for (Halting& h : halting) {
    if (!h.instance) continue;
    std::optional<int> status = h.instance->Wait(left());
    std::string how = why;
    if (!status) {
      h.instance->Kill();
      status = h.instance->Wait(kAfterKill);
      how += " (killed after the grace period)";
    }
    Log(*h.slot, how);
  }
  // A start that was cut short ends within the grace period; one that
  // does not is left to its worker, which ends what it brings up.
  for (Halting& h : halting) {
    if (!h.start) continue;
    {
      std::unique_lock<std::mutex> lock(h.slot->mu);
      h.slot->start_ended.wait_for(lock, left(),
                                   [&h] { return h.start->done; });
    }
    Log(*h.slot, std::string(why) + " while it started");
  }
  for (Halting& h : halting) EndInstance(std::move(h.instance));
  if (kind == HaltKind::kRemove) {
    // A forgotten instance's disk goes with it.
    for (Halting& h : halting) {
      std::error_code ec;
      std::filesystem::remove_all(
          InstanceDiskDir(ctx_.store->dir(), h.slot->app, h.slot->idx), ec);
    }
  }
  if (kind != HaltKind::kRestart) return;
  for (Halting& h : halting) {
    std::lock_guard<std::mutex> lock(h.slot->mu);
    // Unless someone stopped or removed it meanwhile.
    if (h.slot->removed || !h.slot->wanted ||
        h.slot->phase != Slot::Phase::kIdle) {
      continue;
    }
    BeginStart(h.slot, false);
  }
}

// The owner's commands.

vorn::Result<ResizeOutcome> Supervisor::Resize(const std::string& app,
                                               int64_t n, int64_t version,
                                               const std::string& flavor) {
  std::vector<Halting> halting;
  vorn::Result<ResizeOutcome> outcome;
  {
    std::lock_guard<std::mutex> commands(commands_mu_);
    Write([&] {
      outcome = ctx_.store->ResizeInstances(app, n, version, flavor,
                                            ctx_.clock.Seconds());
    });
    if (!outcome.ok()) return outcome;
    halting = HaltBegin(TakeSlots(app, n + 1, INT64_MAX), HaltKind::kRemove);
    SlotList created;
    for (int64_t idx : outcome.value.created)
      created.push_back(SlotOf(app, idx));
    StartSlots(created);
  }
  HaltFinish(std::move(halting), HaltKind::kRemove);
  AwaitWrites();
  return outcome;
}

void Supervisor::Start(const std::string& app,
                       const std::vector<int64_t>& idxs) {
  {
    std::lock_guard<std::mutex> commands(commands_mu_);
    SlotList slots;
    for (int64_t idx : idxs) slots.push_back(SlotOf(app, idx));
    StartSlots(slots);
  }
  AwaitWrites();
}

void Supervisor::Restart(const std::string& app,
                         const std::vector<int64_t>& idxs) {
  std::vector<Halting> halting;
  {
    std::lock_guard<std::mutex> commands(commands_mu_);
    SlotList slots;
    for (int64_t idx : idxs) {
      std::shared_ptr<Slot> slot = SlotOf(app, idx);
      {
        std::lock_guard<std::mutex> lock(slot->mu);
        slot->wanted = true;
      }
      slots.push_back(slot);
    }
    halting = HaltBegin(slots, HaltKind::kRestart);
  }
  HaltFinish(std::move(halting), HaltKind::kRestart);
  AwaitWrites();
}

void Supervisor::Stop(const std::string& app,
                      const std::vector<int64_t>& idxs) {
  std::vector<Halting> halting;
  {
    std::lock_guard<std::mutex> commands(commands_mu_);
    SlotList slots;
    for (int64_t idx : idxs) slots.push_back(SlotOf(app, idx));
    halting = HaltBegin(slots, HaltKind::kOwnerStop);
  }
  HaltFinish(std::move(halting), HaltKind::kOwnerStop);
  AwaitWrites();
}

vorn::Error Supervisor::Upgrade(const std::string& app, int64_t first,
                                int64_t last, int64_t version) {
  // Only the rows change: what runs goes on, and each instance runs the
  // new version from its next start.
  std::lock_guard<std::mutex> commands(commands_mu_);
  vorn::Error err;
  Write(
      [&] { err = ctx_.store->SetInstanceVersion(app, first, last, version); });
  return err;
}

vorn::Result<std::vector<std::string>> Supervisor::RemoveApp(
    const std::string& app) {
  std::vector<Halting> halting;
  vorn::Result<std::vector<std::string>> archives;
  {
    std::lock_guard<std::mutex> commands(commands_mu_);
    halting =
        HaltBegin(TakeSlots(app, INT64_MIN, INT64_MAX), HaltKind::kRemove);
    Write([&] { archives = ctx_.store->UnregisterApp(app); });
  }
  HaltFinish(std::move(halting), HaltKind::kRemove);
  std::error_code ec;
  std::filesystem::remove_all(
      std::filesystem::path(InstanceDiskDir(ctx_.store->dir(), app, 1))
          .parent_path(),
      ec);
  return archives;
}

void Supervisor::Refresh(const std::string& app) {
  for (const auto& slot : SlotsOf(app)) {
    std::unique_ptr<RunningInstance> ended;
    {
      std::lock_guard<std::mutex> lock(slot->mu);
      if (slot->phase == Slot::Phase::kUp) ended = Check(slot);
    }
    EndInstance(std::move(ended));
  }
  AwaitWrites();
}

std::map<int64_t, int64_t> Supervisor::RunningVersions(const std::string& app) {
  std::map<int64_t, int64_t> out;
  for (const auto& slot : SlotsOf(app)) {
    std::lock_guard<std::mutex> lock(slot->mu);
    if (slot->removed) continue;
    if (slot->phase == Slot::Phase::kUp) {
      out[slot->idx] = slot->version;
    } else if (slot->phase == Slot::Phase::kLaunching && slot->start &&
               slot->start->version != 0) {
      out[slot->idx] = slot->start->version;
    }
  }
  return out;
}

std::vector<int> Supervisor::Ports(const std::string& app) {
  std::vector<int> ports;
  for (const auto& slot : SlotsOf(app)) {
    if (const int port = slot->live_port; port != 0) ports.push_back(port);
  }
  return ports;
}

void Supervisor::Resume() {
  std::lock_guard<std::mutex> commands(commands_mu_);
  for (const char* state : {kRunning, kStarting, kRestarting, kFailed}) {
    vorn::Result<std::vector<InstanceRow>> rows =
        ctx_.store->InstancesInState(state);
    if (!rows.ok()) LogStoreError(rows.err);
    SlotList slots;
    for (const InstanceRow& row : rows.value) {
      slots.push_back(SlotOf(row.app, row.idx));
    }
    StartSlots(slots);
  }
}

void Supervisor::StopAll() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (monitor_.joinable()) monitor_.join();
  HaltFinish(HaltBegin(AllSlots(), HaltKind::kShutdown), HaltKind::kShutdown);
  AwaitWrites();
  log_.Flush();
}

void Supervisor::Monitor() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!wake_.wait_for(lock, kMonitorEvery, [this] { return stopping_; })) {
    lock.unlock();
    for (const auto& slot : AllSlots()) {
      std::unique_ptr<RunningInstance> ended;
      {
        std::lock_guard<std::mutex> op(slot->mu);
        if (!slot->removed) ended = Check(slot);
      }
      EndInstance(std::move(ended));
    }
    lock.lock();
  }
}

}  // namespace vorn::local
