// Cutting what an instance prints into the lines of a LineSink: the process
// runtime feeds it the bytes of a pipe, the container runtime the payloads
// of the engine's log frames.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::local {

/// One output stream's pending bytes. Not thread safe: one per stream, fed
/// by one thread.
class LineSplitter {
 public:
  /// The longest line handed on whole; longer ones go in pieces this long.
  static constexpr size_t kMaxLine = 16 * 1024;

  /// Takes `data` and calls `emit(std::string_view line)` for every line it
  /// completes (without its line break) and for every kMaxLine piece of a
  /// line that has no break within that length.
  template <class Emit>
  void Feed(std::string_view data, Emit&& emit) {
    buf_.append(data);
    size_t start = 0;
    for (;;) {
      const std::string_view rest(buf_.data() + start, buf_.size() - start);
      // A break right after kMaxLine bytes still ends that line: the piece
      // is then the whole line, and no empty line follows it.
      const size_t nl = rest.substr(0, kMaxLine + 1).find('\n');
      if (nl != std::string_view::npos) {
        emit(rest.substr(0, nl));
        start += nl + 1;
      } else if (rest.size() > kMaxLine) {
        emit(rest.substr(0, kMaxLine));
        start += kMaxLine;
      } else {
        break;
      }
    }
    buf_.erase(0, start);
  }

  /// The stream ended: hands on a last line that had no break.
  template <class Emit>
  void Finish(Emit&& emit) {
    if (!buf_.empty()) emit(std::string_view(buf_));
    buf_.clear();
  }

 private:
  std::string buf_;
};

}  // namespace vorn::local
