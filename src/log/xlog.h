// The request logger: holds the request id that travels with every hub
// request of one command, collects the "X-Log" entries of the replies, and
// writes leveled lines through vlog::Std() with the id in brackets.
//
// A Logger belongs to one command's sequence of requests and has no lock.
// It cannot fail. Its level operations follow vlog's rules (see log.h):
// the fatal family ends the process with status 1, the panic family throws
// vlog::PanicError after writing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "log/log.h"

namespace vorn::log::xlog {

/// Header names in canonical spelling, each with its list of values.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

/// The inert trace recorder: every operation does nothing, and every
/// derived recorder is the recorder itself.
class DummyRecorder {
 public:
  /// The process-wide inert recorder; never destroyed.
  static DummyRecorder* Instance();

  DummyRecorder* Shadow() { return this; }
  void Tag(std::string_view /*key*/, std::string_view /*value*/) {}
  void LogKV(std::string_view /*key*/, std::string_view /*value*/) {}
  void LogTiming(std::string_view /*name*/,
                 std::chrono::nanoseconds /*elapsed*/) {}
};

/// The process id, read once at start. Not for use by other static
/// initialisers.
extern const uint32_t pid;

/// The request id for `pid` and a time in nanoseconds since the Unix epoch:
/// the 12 bytes of both (little-endian u32, then i64) in URL-safe base64
/// without padding, 16 characters.
std::string GenReqId(uint32_t pid, int64_t unix_nanos);

/// GenReqId with the process id and the current time.
std::string defaultGenReqId();

/// The request-id generator; replace it only before the first logger is
/// made.
inline std::string (*genReqId)() = defaultGenReqId;

/// The level operations (Debug, Infof, Fatalln, ...) come from
/// vlog::LevelFamilies and write through vlog::Std() with this id.
class Logger : public vlog::LevelFamilies<Logger> {
 public:
  /// A logger with `id`, `h` as its header map and the recorder `rec`,
  /// which it does not own.
  Logger(HeaderMap h, std::string reqId, DummyRecorder* rec);

  const std::string& ReqId() const { return reqId; }
  /// Appends `logs`, in order, to the "X-Log" list of the header map.
  void Xput(const std::vector<std::string>& logs);
  DummyRecorder* T() const { return rec; }
  HeaderMap& Header() { return h; }
  /// The "X-Log" list; empty when there is none.
  std::vector<std::string> Xget() const;

  /// A logger with the same id, a header map holding only "X-Reqid", and a
  /// shadow of the recorder.
  Logger Spawn() const;

  /// Appends one entry: the values with a blank between every two.
  template <class... R>
  void Xlog(vlog::FirstValue first, const R&... rest) {
    std::string s = vlog::Sprintln(first, rest...);
    s.pop_back();
    AddLog(std::move(s));
  }
  /// Appends one formatted entry.
  template <class... A>
  void Xlogf(vlog::Format<A...> format, const A&... args) {
    AddLog(vlog::Sprintf<A...>(format, args...));
  }

  /// Appends the timing entry `name`, ":" and the whole milliseconds since
  /// `start` when above 0, then "/" and the first 32 bytes of the error's
  /// text when there is an error.
  void Xprof(std::string_view name, std::chrono::system_clock::time_point start,
             const vorn::Error& err);
  /// Xprof with an optional error.
  void Xtrack(std::string_view name,
              std::chrono::system_clock::time_point start,
              const vorn::Error& err = {});
  /// Xprof with the elapsed time given.
  void Xprof2(std::string_view name, std::chrono::nanoseconds elapsed,
              const vorn::Error& err);

 private:
  friend class vlog::LevelFamilies<Logger>;
  bool LevelEnabled(int level) const { return vlog::Std().Enabled(level); }
  void EmitLevel(int level, const std::source_location& loc, std::string text) {
    vlog::Std().Emit(reqId, level, loc, std::move(text));
  }

  void AddLog(std::string entry);

  HeaderMap h;
  std::string reqId;
  DummyRecorder* rec;
};

/// A logger with a fresh id from genReqId, "X-Reqid" holding it, and the
/// inert recorder.
Logger NewDummy();

/// Sets the output level of vlog::Std().
inline void SetOutputLevel(int level) { vlog::SetOutputLevel(level); }

}  // namespace vorn::log::xlog
