// What the fuzzers share: taking one input apart into the values a parser
// is called with, and stopping the run when a property does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vorn::fuzz {

/// A fuzzer's input read front to back. Fields end at a NUL byte, so a seed
/// file reads as its texts with NULs between them (`printf 'a\0b'`); the
/// last field is the rest of the input, NULs included. Past the end every
/// read gives 0 or "".
class Input {
 public:
  Input(const uint8_t* data, size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  uint8_t Byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  std::string_view Field() {
    size_t end = rest_.find('\0');
    std::string_view field = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return field;
  }

  bool empty() const { return rest_.empty(); }

  std::string_view Rest() {
    std::string_view all = rest_;
    rest_ = {};
    return all;
  }

 private:
  std::string_view rest_;
};

/// Ends the run as a finding when a property of the parser does not hold;
/// libFuzzer keeps the input that did it.
inline void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace vorn::fuzz
