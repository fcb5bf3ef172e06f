#include "commands/build_progress.h"

#include <algorithm>
#include <cstdio>

#include "base/duration.h"

namespace vorn::commands {

bool WantsProgress(const cli::RunContext& ctx) {
  return ctx.err_is_terminal && ctx.env.GetOrEmpty("TERM") != "dumb";
}

std::string FormatBytes(int64_t n) {
  if (n < 1024) return std::to_string(std::max<int64_t>(n, 0)) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(n) / 1024;
  size_t unit = 0;
  // 1023.95 and more would print as "1024.0" of the smaller unit.
  while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

BuildProgress::BuildProgress(std::ostream& err, vorn::Clock& clock,
                             bool enabled)
    : err_(err), clock_(clock), enabled_(enabled) {}

BuildProgress::~BuildProgress() { EndLine(); }

bool BuildProgress::Due(bool force) {
  if (!enabled_) return false;
  const vorn::Clock::time_point now = clock_.Now();
  if (!force && last_draw_ && now - *last_draw_ < kRedrawInterval) {
    return false;
  }
  last_draw_ = now;
  return true;
}

void BuildProgress::Draw(const std::string& line) {
  if (line_open_ && line == drawn_) return;
  std::string text = "\r" + line;
  // Blanks over the tail of a longer line drawn before.
  if (line_open_ && drawn_.size() > line.size()) {
    text.append(drawn_.size() - line.size(), ' ');
  }
  err_ << text;
  err_.flush();
  drawn_ = line;
  line_open_ = true;
}

void BuildProgress::EndLine() {
  if (!line_open_) return;
  err_ << '\n';
  err_.flush();
  line_open_ = false;
  drawn_.clear();
}

void BuildProgress::Packing(const upload::PackProgress& progress) {
  packed_ = progress;
  if (!Due(false)) return;
  Draw("Packing: " + std::to_string(packed_.files) + " files, " +
       FormatBytes(packed_.bytes));
}

void BuildProgress::EndPacking() {
  if (!Due(true)) return;
  Draw("Packing: " + std::to_string(packed_.files) + " files, " +
       FormatBytes(packed_.bytes));
  EndLine();
}

void BuildProgress::StartUpload() {
  if (!enabled_) return;
  upload_start_ = clock_.Now();
  // The first upload line is drawn at once, whenever packing last drew.
  last_draw_.reset();
}

std::string BuildProgress::UploadLine(vorn::Clock::time_point now) const {
  const int64_t sent = std::min(sent_, total_);
  std::string line =
      "Uploading: " + FormatBytes(sent) + " of " + FormatBytes(total_) + " (" +
      std::to_string(total_ > 0 ? sent * 100 / total_ : 100) + "%), ";
  const double elapsed =
      std::chrono::duration<double>(now - upload_start_).count();
  // The form's head goes at once; a rate from the first moments would
  // promise far more than the link gives.
  const bool measured =
      elapsed > 0 && sent > 0 &&
      (sent == total_ || now - upload_start_ >= kRedrawInterval);
  if (!measured) return line + "-- /s, --:-- left";
  const double rate = static_cast<double>(sent) / elapsed;
  // Rounded to the second, and held to what the count of nanoseconds can
  // take (some 292 years).
  const double left_s = static_cast<double>(total_ - sent) / rate + 0.5;
  constexpr double kMostSeconds = 9.2e9;
  const auto left = std::chrono::seconds(
      static_cast<long long>(left_s < kMostSeconds ? left_s : kMostSeconds));
  return line + FormatBytes(static_cast<int64_t>(rate)) + "/s, " +
         vorn::FormatDuration(left, vorn::DurationStyle::kClockFace) + " left";
}

void BuildProgress::Uploading(int64_t sent, int64_t total) {
  sent_ = sent;
  total_ = total;
  if (!Due(false)) return;
  Draw(UploadLine(*last_draw_));
}

void BuildProgress::EndUpload() {
  if (total_ < 0 || !Due(true)) return;
  Draw(UploadLine(*last_draw_));
  EndLine();
}

}  // namespace vorn::commands
