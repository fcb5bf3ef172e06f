// The supervisor of vorn-local's instances, in the manner of the small
// process supervisors: each instance row of the store that should run is
// kept running by a runtime (a process group or a container), its output
// goes to the run log, an instance that ends is started again after a
// growing pause, and one that keeps ending is given up as failed with the
// last lines it printed. The rows always say what is true: the supervisor
// writes the state it sees into them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "local/run/instance_control.h"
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
};

class Supervisor : public InstanceControl {
 public:
  /// `processes` runs source versions, `containers` pushed images; both,
  /// `log` and `ctx` must outlive the supervisor.
  Supervisor(Context& ctx, RunLogWriter& log, Runtime& processes,
             Runtime& containers, SupervisorOptions options);
  /// Stops every instance (StopAll).
  ~Supervisor() override;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // InstanceControl.
  void Start(const std::string& app, int64_t idx, bool restart) override;
  void Stop(const std::string& app, const std::vector<int64_t>& idxs) override;
  void Remove(const std::string& app,
              const std::vector<int64_t>& idxs) override;
  void RemoveApp(const std::string& app) override;
  void Refresh(const std::string& app) override;
  std::vector<int> Ports(const std::string& app) override;
  /// Starts every instance whose row does not say Stopped: what ran when
  /// vorn-local last stopped runs again.
  void Resume();
  /// Stops every instance at once, within the grace period and a moment,
  /// leaving the rows as they are so that Resume brings them back.
  void StopAll();

 private:
  struct Slot;
  using Key = std::pair<std::string, int64_t>;
  using SteadyTime = std::chrono::steady_clock::time_point;

  std::shared_ptr<Slot> SlotOf(const std::string& app, int64_t idx);
  std::vector<std::shared_ptr<Slot>> SlotsOf(const std::string& app);
  std::vector<std::shared_ptr<Slot>> AllSlots();
  // These run with the slot's op lock held.
  void Launch(Slot& slot, bool is_restart);
  void Check(Slot& slot);
  void Failure(Slot& slot, const std::string& why);
  void StopSlots(std::vector<std::shared_ptr<Slot>> slots, const char* why,
                 bool mark_stopped);
  void Monitor();
  void Log(const Slot& slot, const std::string& line);
  void WriteRow(const Slot& slot, const std::string& state,
                const std::string& error, int64_t started_at);

  Context& ctx_;
  RunLogWriter& log_;
  Runtime& processes_;
  Runtime& containers_;
  const SupervisorOptions options_;

  std::mutex mu_;
  std::map<Key, std::shared_ptr<Slot>> slots_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread monitor_;
};

}  // namespace vorn::local
