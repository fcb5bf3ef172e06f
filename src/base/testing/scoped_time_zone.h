// For unit tests: sets TZ for the lifetime of the object and puts the old
// value back afterwards, so that local-time formatting can be checked under
// chosen zone rules ("UTC0", "IST-5:30", ...) without a zone database.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace vorn::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace vorn::testing
