/*
 * Builds the command layer's errors and rewords them for the user. Hub texts are swapped for
 * advice where a table has a matching row, and wrapError acts last, around a command's run
 * function, adding a usage hint to command-line mistakes.
 */
#include "commands/errdef.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/error_tables.h"

namespace vorn::commands {

VornCliError::VornCliError(std::string req_id, int code, std::string message)
    : ReqId(std::move(req_id)), ErrCode(code), Message(std::move(message)) {}

std::string VornCliError::Text() const {
  if (ErrCode == kErrCodeRequest) return Message + "\nRequest ID: " + ReqId;
  return Message;
}

vorn::Error NewVornCliError(std::string req_id, int code, std::string message) {
  return vorn::Error::Make<VornCliError>(std::move(req_id), code,
                                         std::move(message));
}

std::string readableErrorMsg(const std::string& text, VornCMD kind) {
  // An absent result means no row matched, which differs from a row whose sentence is empty; only
  // the former falls back to the hub's own text.
  std::optional<std::string_view> shown =
      TranslateHubError(static_cast<std::int32_t>(kind), text);
  return shown ? std::string(*shown) : text;
}

cli::RunFunc wrapError(cli::RunFunc run) {
  // An empty function marks a command that cannot run; keep it that way.
  if (!run) return run;
  return [run = std::move(run)](
             cli::Command& cmd, cli::RunContext& ctx,
             const std::vector<std::string>& args) -> vorn::Error {
    vorn::Error err = run(cmd, ctx, args);
    const VornCliError* cli_err = err.As<VornCliError>();
    if (cli_err == nullptr || cli_err->ErrCode != kErrCodeUsage) return err;
    // The new error is no longer a VornCliError, so wrapping a function twice adds the hint only
    // once.
    return vorn::Error::Make<cli::UsageError>(
        cli_err->Message + "\nSee '" + cmd.CommandPath() +
        " --help'.\n\nUsage:  " + cmd.UseLine() + "\n\n" + cmd.short_help);
  };
}

}  // namespace vorn::commands
