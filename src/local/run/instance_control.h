// What the services ask of the supervisor: the owner's commands on an
// app's instances (resize, start, stop, restart, upgrade, removal of the
// app), to notice the ones that ended, and where the running ones listen.
// The supervisor is the only writer of instance rows: each command is
// applied in one store transaction of its own, and the services only read
// the rows. An interface, so that the services are wired to the supervisor
// by main and a test can stand in for it.
#pragma once

#include <cstdint>
#include <map>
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
  /// `n` are stopped and forgotten. Returns once the ones above `n` have
  /// ended and the new ones' rows say Starting, without waiting for them.
  virtual vorn::Result<ResizeOutcome> Resize(const std::string& app, int64_t n,
                                             int64_t version,
                                             const std::string& flavor) = 0;
  /// Starts the instances `idxs` of `app` as their rows describe them
  /// (version, flavor) and the app's variables are now; ones that run or
  /// start already are left alone. Their rows say Starting until the
  /// instance listens on its port, then Running with the real start time,
  /// or Restarting or Failed with the reason. Returns once the rows say
  /// Starting, without waiting for the starts.
  virtual void Start(const std::string& app,
                     const std::vector<int64_t>& idxs) = 0;
  /// Stops the instances first (SIGTERM, the grace period, SIGKILL; a
  /// start in progress is cut short), then starts them as Start does (on
  /// the version their rows name now).
  virtual void Restart(const std::string& app,
                       const std::vector<int64_t>& idxs) = 0;
  /// Stops the instances all at once, a start in progress included, and
  /// marks their rows Stopped. Returns once every one has ended, within the
  /// grace period and a moment.
  virtual void Stop(const std::string& app,
                    const std::vector<int64_t>& idxs) = 0;
  /// Sets the version of the instances of `app` in [first, last] in one
  /// transaction and restarts nothing: each runs it from its next start
  /// (Restart, Start, or a start after it ended).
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
  /// The version each instance of `app` that runs (or starts) now runs, by
  /// index: the row's version is the one of the next start, which an
  /// upgrade may have changed meanwhile.
  virtual std::map<int64_t, int64_t> RunningVersions(
      const std::string& app) = 0;
  /// The loopback ports of the instances of `app` that run now, in index
  /// order.
  virtual std::vector<int> Ports(const std::string& app) = 0;
};

/// The version instance `row` shows: the one it runs, from `running`
/// (InstanceControl::RunningVersions), else the one it will start with.
inline int64_t ShownVersion(const InstanceRow& row,
                            const std::map<int64_t, int64_t>& running) {
  const auto it = running.find(row.idx);
  return it != running.end() ? it->second : row.version;
}

}  // namespace vorn::local
