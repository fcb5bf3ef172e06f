// What the services ask of the supervisor: the owner's commands on an
// app's instances (resize, start, stop, restart, upgrade, removal of the
// app), to notice the ones that ended, and where the running ones listen.
// The supervisor is the only writer of instance rows: each command is
// applied in one store transaction of its own, and the services only read
// the rows. An interface, so that the services are wired to the supervisor
// by main and a test can stand in for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "local/state/store.h"

namespace vorn::local {

class InstanceControl {
 public:
  virtual ~InstanceControl() = default;

  /// Makes indexes 1..n the instances of `app` (Store::ResizeInstances):
  /// the new ones run `version` in `flavor` and are started, the ones above
  /// `n` are stopped and forgotten. Returns once the new ones have started
  /// (or a moment has passed), so that the rows read next say how it went.
  virtual vorn::Result<ResizeOutcome> Resize(const std::string& app, int64_t n,
                                             int64_t version,
                                             const std::string& flavor) = 0;
  /// Starts the instances `idxs` of `app` as their rows describe them
  /// (version, flavor) and the app's variables are now; ones that run or
  /// start already are left alone. Their rows then say Running with the
  /// real start time, or Restarting or Failed with the reason. Returns once
  /// they have started, failed, or a moment has passed.
  virtual void Start(const std::string& app,
                     const std::vector<int64_t>& idxs) = 0;
  /// Stops the instances first (SIGTERM, the grace period, SIGKILL; a
  /// start in progress is cut short), then starts them as Start does.
  virtual void Restart(const std::string& app,
                       const std::vector<int64_t>& idxs) = 0;
  /// Stops the instances all at once, a start in progress included, and
  /// marks their rows Stopped. Returns once every one has ended, within the
  /// grace period and a moment.
  virtual void Stop(const std::string& app,
                    const std::vector<int64_t>& idxs) = 0;
  /// Sets the version of the instances of `app` in [first, last] in one
  /// transaction, and restarts on it the ones that are not Stopped (a
  /// start in progress included); Stopped ones run it at their next start.
  virtual vorn::Error Upgrade(const std::string& app, int64_t first,
                              int64_t last, int64_t version) = 0;
  /// Stops and forgets every instance of `app` and removes the app from the
  /// store (Store::UnregisterApp), with no start of its instances in
  /// between; gives the archives' upload keys for the caller to delete.
  virtual vorn::Result<std::vector<std::string>> RemoveApp(
      const std::string& app) = 0;
  /// Notices, before it returns, instances of `app` that have ended, so
  /// that rows read next are up to date.
  virtual void Refresh(const std::string& app) = 0;
  /// The loopback ports of the instances of `app` that run now, in index
  /// order.
  virtual std::vector<int> Ports(const std::string& app) = 0;
};

}  // namespace vorn::local
