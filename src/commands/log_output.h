// Where `log`, `log -b` and `buildlog` write the logs they fetch: bytes that
// apps and builds wrote, which may hold terminal controls of any caller's
// making (an escape sequence logged with a request path).
#pragma once

#include <optional>
#include <ostream>

#include "base/terminal_text.h"
#include "cli/run_context.h"

namespace vorn::commands {

/// Standard output for a fetched log, for the length of one command: on a
/// terminal it shows control bytes and bytes that are not UTF-8 as "\xNN"
/// (TerminalEscaper); anywhere else (a pipe, a file) it is standard output
/// itself, byte for byte. What an unfinished sequence held back goes out
/// when this is destroyed.
class LogOutput {
 public:
  explicit LogOutput(cli::RunContext& ctx) : out_(&ctx.out) {
    if (!ctx.out_is_terminal) return;
    escaping_buf_.emplace(ctx.out);
    escaping_.emplace(&*escaping_buf_);
    out_ = &*escaping_;
  }
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  std::ostream& stream() { return *out_; }

 private:
  // Declared before the stream that writes through it, so destroyed after.
  std::optional<vorn::TerminalEscapingBuf> escaping_buf_;
  std::optional<std::ostream> escaping_;
  std::ostream* out_;
};

}  // namespace vorn::commands
