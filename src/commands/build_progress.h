// The progress that `build` draws while it works: the packing of the source
// folder, then the upload, each as one line of standard error redrawn in
// place. Only the drawing lives here; the packing and the upload report
// their counts through callbacks (upload/pack.h, upload/upload.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "base/clock.h"
#include "cli/run_context.h"
#include "upload/pack.h"

namespace vorn::commands {

/// Whether progress may be drawn on the run's standard error: it is a
/// terminal, and TERM is not "dumb" (a terminal that cannot be trusted to
/// go back to the start of a line).
bool WantsProgress(const cli::RunContext& ctx);

/// One line of progress on `err`, redrawn in place with a carriage return
/// (and blanks over what a longer line left), at most once per
/// kRedrawInterval of `clock`. The last state of a phase is always drawn and
/// ended with a line break; a line still open when the display goes (a
/// failed phase) is ended too, so that an error starts on a line of its own.
/// A display made disabled writes nothing at all. `err` and `clock` are
/// borrowed for its life; it is used from one thread.
class BuildProgress {
 public:
  static constexpr std::chrono::milliseconds kRedrawInterval{100};

  BuildProgress(std::ostream& err, vorn::Clock& clock, bool enabled);
  ~BuildProgress();
  BuildProgress(const BuildProgress&) = delete;
  BuildProgress& operator=(const BuildProgress&) = delete;

  bool enabled() const { return enabled_; }

  /// "Packing: <files> files, <bytes>".
  void Packing(const upload::PackProgress& progress);
  /// Draws the packing's last state and ends its line.
  void EndPacking();

  /// Starts the upload phase; its rate is measured from now.
  void StartUpload();
  /// "Uploading: <sent> of <total> (<percent>%), <rate>/s, <time> left".
  void Uploading(int64_t sent, int64_t total);
  /// Draws the upload's last state and ends its line; nothing when no byte
  /// was reported.
  void EndUpload();

 private:
  // Whether a redraw is allowed now (which it then records in last_draw_);
  // `force` for a phase's last state.
  bool Due(bool force);
  void Draw(const std::string& line);
  void EndLine();
  std::string UploadLine(vorn::Clock::time_point now) const;

  std::ostream& err_;
  vorn::Clock& clock_;
  const bool enabled_;
  std::optional<vorn::Clock::time_point> last_draw_;
  std::string drawn_;       // the text of the open line
  bool line_open_ = false;  // drawn and not yet ended
  upload::PackProgress packed_;
  vorn::Clock::time_point upload_start_{};
  int64_t sent_ = 0;
  int64_t total_ = -1;  // -1: nothing reported yet
};

/// "<n> B" below 1 KiB, else one decimal and KiB, MiB, GiB or TiB.
std::string FormatBytes(int64_t n);

}  // namespace vorn::commands
