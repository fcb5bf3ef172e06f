// The command layer's error record, the wrapper that adds a usage hint to
// command-line errors, and the translation of the hub's error texts into
// advice for the user.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "cli/command.h"

namespace vorn::commands {

/// Error codes of VornCliError.
/// A local failure (terminal input, files, hashes, host table, bad values);
/// shown as the message alone.
inline constexpr int kErrCodeLocal = -1;
/// A request refused or failed by the hub or another remote endpoint; shown
/// with the request id of the call on a line of its own.
inline constexpr int kErrCodeRequest = -2;
/// A wrong or incomplete command line; wrapError turns it into a plain error
/// that carries a usage hint.
inline constexpr int kErrCodeUsage = -3;
/// A version that build or pushimage waited for (VORNADM_WAIT) ended
/// without success; shown as the message alone.
inline constexpr int kErrCodeBuild = -4;
/// The wait of VORNADM_WAIT ran out first; shown as the message alone.
inline constexpr int kErrCodeTimeout = -5;

/// The tool's error record. `ReqId` is the request logger's id for code -2
/// and empty otherwise; `Message` is already translated for the user.
class VornCliError : public vorn::ErrorDetail {
 public:
  VornCliError(std::string req_id, int code, std::string message);

  /// Code -2: Message, a line break, "Request ID: " and ReqId.
  /// Any other code: Message alone.
  std::string Text() const override;

  std::string ReqId;
  int ErrCode;
  std::string Message;
};

/// The error value of a VornCliError.
vorn::Error NewVornCliError(std::string req_id, int code, std::string message);

/// Command kinds, one bit each; a kind selects the table that
/// readableErrorMsg translates with. Values outside this list are allowed
/// and select no table.
enum class VornCMD : std::int32_t {
  kRegister = 1,
  kUnregister = 2,
  kApply = 4,
  kUnapply = 8,
  kBuild = 16,
  kChangeDesc = 32,
  kChangeFlavor = 64,
  kChangeAclMode = 128,
  kInfo = 256,
  kList = 512,
  kLog = 1024,
  kLogin = 2048,
  kState = 4096,
  kStart = 8192,
  kStop = 16384,
  kUpgrade = 32768,
  kVersion = 65536,
  kEnv = 131072,
  kResize = 262144,
  kPushImage = 524288,
  kPushImageDone = 1048576,
};

/// The text to show for the hub error `text` of a command of `kind`: the
/// table's sentence when `text` is one of its keys exactly (case, blanks and
/// all), otherwise `text` unchanged. Never fails.
std::string readableErrorMsg(const std::string& text, VornCMD kind);

/// Wraps a command's run function. A VornCliError of code -3 coming out of
/// `run` becomes a plain error whose text adds, after the message, a pointer
/// to the command's --help, its use line and its Short text; every other
/// result, success included, passes through unchanged.
cli::RunFunc wrapError(cli::RunFunc run);

}  // namespace vorn::commands
