// What the services ask of the builder: the one call that hands it an
// uploaded version. An interface, so that the services are wired to the
// builder by main and a test can stand in for it.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::local {

class BuildQueue {
 public:
  virtual ~BuildQueue() = default;
  /// Queues version `version` of `app`, whose archive is stored. Thread
  /// safe.
  virtual void Enqueue(const std::string& app, int64_t version) = 0;
};

}  // namespace vorn::local
