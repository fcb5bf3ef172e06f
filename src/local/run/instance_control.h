// What the services ask of the supervisor: to start, stop and forget
// instances, to notice the ones that ended, and where the running ones
// listen. An interface, so that the services are wired to the supervisor
// by main and a test can stand in for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::local {

class InstanceControl {
 public:
  virtual ~InstanceControl() = default;

  /// Starts instance `idx` of `app` as its row describes it (version,
  /// flavor) and the app's variables are now. One that runs is left alone,
  /// unless `restart`: then it is stopped first (SIGTERM, the grace period,
  /// SIGKILL). The row then says Running with the real start time, or
  /// Restarting or Failed with the reason it could not start.
  virtual void Start(const std::string& app, int64_t idx, bool restart) = 0;
  /// Stops the instances `idxs` of `app` all at once and marks their rows
  /// Stopped. Returns once every one has ended.
  virtual void Stop(const std::string& app,
                    const std::vector<int64_t>& idxs) = 0;
  /// Stops the instances and forgets them (their rows are gone).
  virtual void Remove(const std::string& app,
                      const std::vector<int64_t>& idxs) = 0;
  /// Remove for every instance of `app`.
  virtual void RemoveApp(const std::string& app) = 0;
  /// Notices, before it returns, instances of `app` that have ended, so
  /// that rows read next are up to date.
  virtual void Refresh(const std::string& app) = 0;
  /// The loopback ports of the instances of `app` that run now, in index
  /// order.
  virtual std::vector<int> Ports(const std::string& app) = 0;
};

}  // namespace vorn::local
