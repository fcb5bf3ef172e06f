// The supervisor of vorn-local's instances, in the manner of the small
// process supervisors: each instance row of the store that should run is
// kept running by a runtime (a process group or a container), its output
// goes to the run log, an instance that ends is started again after a
// growing pause, and one that keeps ending is given up as failed with the
// last lines it printed. The rows always say what is true: the supervisor
// is their only writer, and writes the state it sees into them.
//
// Each start runs on a worker thread of its own, so that a slow one (an
// image pull) holds no other instance and no stop: a stop cuts it short
// (StartAbort) and drops whatever it still brings up. A start lasts until
// the instance listens on its port: its row says Starting until then, and
// Running from then on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "local/run/instance_control.h"
#include "local/run/instance_records.h"
#include "local/run/run_log.h"
#include "local/run/runtime.h"
#include "local/state/context.h"

namespace vorn::local {

struct SupervisorOptions {
  /// How long a stopped instance has between SIGTERM and SIGKILL.
  std::chrono::milliseconds grace{5000};
  /// The pause before the first restart; it doubles with every further
  /// failure in a row, up to max_restart_delay.
  std::chrono::milliseconds restart_delay{1000};
  std::chrono::milliseconds max_restart_delay{30000};
  /// Ends in a row after which an instance is given up as failed; an
  /// instance that ran for healthy_after before it ended starts the count
  /// afresh.
  int failures_to_give_up = 5;
  std::chrono::milliseconds healthy_after{10000};
  /// The python3 interpreter of source versions of that runtime.
  std::string interpreter;
  /// The PATH instances of source versions get, unless the app sets one.
  std::string instance_path = "/usr/local/bin:/usr/bin:/bin";
  /// The registry account that pulls pushed images; its password is the
  /// registry token of the services' configuration.
  std::string registry_user = "__VORNADM__";
  /// How long a started instance has to listen on its port (PORT); one
  /// that does not is given up as failed.
  std::chrono::milliseconds start_timeout{30000};
};

class Supervisor : public InstanceControl {
 public:
  /// `processes` runs source versions, `containers` pushed images; both,
  /// `log` and `ctx` must outlive the supervisor. `records` (may be null)
  /// keeps the processes that run, for the next vorn-local after a crash.
  Supervisor(Context& ctx, RunLogWriter& log, Runtime& processes,
             Runtime& containers, SupervisorOptions options,
             InstanceRecords* records = nullptr);
  /// Stops every instance (StopAll), waits for the starts still under way
  /// and writes the last rows.
  ~Supervisor() override;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // InstanceControl.
  vorn::Result<ResizeOutcome> Resize(const std::string& app, int64_t n,
                                     int64_t version,
                                     const std::string& flavor) override;
  void Start(const std::string& app, const std::vector<int64_t>& idxs) override;
  void Restart(const std::string& app,
               const std::vector<int64_t>& idxs) override;
  void Stop(const std::string& app, const std::vector<int64_t>& idxs) override;
  vorn::Error Upgrade(const std::string& app, int64_t first, int64_t last,
                      int64_t version) override;
  vorn::Result<std::vector<std::string>> RemoveApp(
      const std::string& app) override;
  void Refresh(const std::string& app) override;
  std::map<int64_t, int64_t> RunningVersions(const std::string& app) override;
  std::vector<int> Ports(const std::string& app) override;
  /// Starts every instance whose row does not say Stopped: what ran when
  /// vorn-local last stopped runs again. Does not wait for the starts.
  void Resume();
  /// Stops every instance at once, starts in progress included, within the
  /// grace period and a moment, leaving the rows as they are so that Resume
  /// brings them back. Nothing starts after it.
  void StopAll();

 private:
  struct Slot;
  struct Output;
  struct StartTicket;
  struct Halting;
  enum class HaltKind { kOwnerStop, kRemove, kShutdown, kRestart };
  using Key = std::pair<std::string, int64_t>;
  using SlotList = std::vector<std::shared_ptr<Slot>>;

  std::shared_ptr<Slot> SlotOf(const std::string& app, int64_t idx);
  SlotList SlotsOf(const std::string& app);
  SlotList AllSlots();
  // Take out of the map the slots of `app` with an index in [first, last].
  SlotList TakeSlots(const std::string& app, int64_t first, int64_t last);

  // Each of these runs with the slot's lock held and neither waits nor
  // does I/O: what must wait is handed back to the caller.
  std::shared_ptr<StartTicket> BeginStart(const std::shared_ptr<Slot>& slot,
                                          bool is_restart);
  std::unique_ptr<RunningInstance> Check(const std::shared_ptr<Slot>& slot);
  void Failure(Slot& slot, const std::string& why);
  void QueueStatus(const Slot& slot, const char* state,
                   const std::string& error, int64_t started_at);
  void Log(const Slot& slot, const std::string& line);

  // A start's worker: reads what to run, starts it, waits until it listens,
  // and hands the instance to the slot unless the start was cut short
  // meanwhile.
  void RunStart(std::shared_ptr<Slot> slot, std::shared_ptr<StartTicket> ticket,
                bool is_restart);

  // Owner's starts of `slots`, under commands_mu_.
  void StartSlots(const SlotList& slots);
  // Stops `slots` at once: first what changes under each slot's lock (the
  // first half, under commands_mu_ for the owner's commands), then the
  // waits (the second half, under no lock of the supervisor's).
  std::vector<Halting> HaltBegin(const SlotList& slots, HaltKind kind);
  // A restart's halt then starts them again, without waiting for them.
  void HaltFinish(std::vector<Halting> halting, HaltKind kind);
  void EndInstance(std::unique_ptr<RunningInstance> instance);

  // The writer of instance rows: every change of a row goes through its
  // queue, in the order it was made, and is written by its one thread.
  void WriterLoop();
  uint64_t Enqueue(std::function<void()> command, InstanceStatus status);
  void AwaitWritten(uint64_t seq);
  void AwaitWrites();
  // Runs `command` on the writer's thread, in order with the statuses
  // queued before it, and returns once it ran.
  void Write(std::function<void()> command);

  void Monitor();

  Context& ctx_;
  RunLogWriter& log_;
  Runtime& processes_;
  Runtime& containers_;
  const SupervisorOptions options_;
  InstanceRecords* const records_;

  // Orders the owner's commands: held over a command's store transaction
  // and its slot changes, never over a wait for an instance or a start.
  std::mutex commands_mu_;

  std::mutex mu_;  // guards the five below; held for no I/O, no wait
  std::map<Key, std::shared_ptr<Slot>> slots_;
  std::condition_variable wake_;        // the monitor's, on stopping_
  std::condition_variable workers_cv_;  // on workers_
  int workers_ = 0;                     // start workers that still run
  bool stopping_ = false;

  std::mutex writes_mu_;  // guards the five below; held for no I/O
  std::condition_variable writes_cv_;
  struct RowWrite {
    std::function<void()> command;  // or, when empty, `status`
    InstanceStatus status;
  };
  std::deque<RowWrite> writes_;
  uint64_t queued_ = 0;   // writes queued so far
  uint64_t written_ = 0;  // writes done so far
  bool writer_done_ = false;
  std::thread writer_;

  std::thread monitor_;
};

}  // namespace vorn::local
