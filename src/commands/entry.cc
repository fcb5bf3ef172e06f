#include "commands/entry.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <ostream>
#include <string_view>

#include "base/local_time.h"
#include "base/os.h"
#include "base/scope_guard.h"
#include "base/shown_text.h"
#include "commands/build_wait.h"
#include "commands/errdef.h"
#include "commands/hub_conn.h"
#include "commands/output.h"
#include "commands/root.h"
#include "http/run_services.h"
#include "log/log.h"

namespace vorn::commands {
namespace {

// Hands the leveled logger's lines to the run's error stream.
class StreamWriter : public log::vlog::Writer {
 public:
  explicit StreamWriter(std::ostream& out) : out_(out) {}
  vorn::Error Write(std::string_view line) override {
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
    if (!out_) return vorn::Error::Msg("write standard error failed");
    return vorn::Error();
  }

 private:
  std::ostream& out_;
};

// The line of a fatal log call of the standard logger, with the same
// header (date, time, level, source) as log::vlog::Std() writes.
void WriteFatalLine(const vorn::ExitError& exit, const cli::RunContext& ctx) {
  StreamWriter writer(ctx.err);
  log::vlog::Logger logger(&writer, log::vlog::Std().Prefix(),
                           log::vlog::Std().Flags());
  logger.SetZone(&ctx.zone);
  (void)logger.Output({}, log::vlog::kFatal, exit.Where(), exit.Text());
}

// Flushes `out` (standard output) and returns what went wrong with it, if
// anything: a lost line must not pass for success.
vorn::Error FlushFailure(std::ostream& out) {
  if (!out) {
    return vorn::Error::Msg("write standard output: the output was cut short");
  }
  errno = 0;
  out.flush();
  if (out) return vorn::Error();
  if (errno == 0) return vorn::Error::Msg("write standard output failed");
  return vorn::OsError("write", "standard output", errno);
}

// The text of `err` as the user sees it. A request's error is cut in its
// message alone, so that the request id line survives a long hub text.
std::string ShownError(const vorn::Error& err) {
  if (const VornCliError* cli = err.As<VornCliError>();
      cli != nullptr && cli->ErrCode == kErrCodeRequest) {
    return vorn::ShownText(cli->Message) +
           "\nRequest ID: " + vorn::VisibleText(cli->ReqId);
  }
  return vorn::ShownText(err.Text());
}

// With the loopback table of --local, a service that was not listening is
// most likely vorn-local not running, which the transport's words do not
// tell a newcomer: the hint names the address and how to start it.
std::string LocalCloudHint(const GlobalFlags& globals,
                           const cli::RunContext& ctx) {
  if (ctx.services == nullptr ||
      HostTableOf(globals, ctx.env) != HostTable::kLocal) {
    return "";
  }
  const std::optional<std::string> refused = ctx.services->RefusedAddress();
  if (!refused) return "";
  return "vorn-local is not answering at " + *refused +
         ": start it with `vorn-local` (in a source tree, "
         "`build/release/vorn-local`), then try again.";
}

}  // namespace

int FinishRun(const vorn::Error& err, cli::RunContext& ctx,
              const std::string& hint) {
  // What the run wrote goes out before anything is said on standard error.
  vorn::Error out_failure = FlushFailure(ctx.out);
  int status = 0;
  const vorn::ExitError* ending = err.As<vorn::ExitError>();
  if (WantsJson(ctx) && err && !(ending != nullptr && ending->Status() == 0)) {
    // Standard output holds the document alone: every failure, a missing
    // credential and a failed login included, is one object here.
    WriteDocument(ctx.err, ErrorDocument(err, hint));
    status = ending != nullptr ? ending->Status() : 1;
    if (out_failure) {
      WriteDocument(ctx.err, ErrorDocument(out_failure));
      if (status == 0) status = 1;
    }
    ctx.err.flush();
    return status;
  }
  if (const vorn::ExitError* exit = err.As<vorn::ExitError>()) {
    if (exit->form() == vorn::ExitError::Form::kFatalLogLine) {
      WriteFatalLine(*exit, ctx);
    } else {
      // The login failure line quotes the token endpoint's words.
      ctx.out << vorn::ShownText(exit->Text());
      if (!out_failure) out_failure = FlushFailure(ctx.out);
    }
    if (!exit->Note().empty()) {
      ctx.err << vorn::StdLogLine(ctx.zone, vorn::VisibleText(exit->Note()),
                                  ctx.clock.Now());
    }
    status = exit->Status();
  } else if (err) {
    ctx.err << vorn::StdLogLine(ctx.zone, ShownError(err), ctx.clock.Now());
    status = 1;
  }
  if (err && status != 0 && !hint.empty()) {
    ctx.err << vorn::StdLogLine(ctx.zone, hint, ctx.clock.Now());
  }
  if (out_failure) {
    ctx.err << vorn::StdLogLine(ctx.zone, out_failure.Text(), ctx.clock.Now());
    if (status == 0) status = 1;
  }
  ctx.err.flush();
  return status;
}

int RunTool(const std::vector<std::string>& args, cli::RunContext& ctx) {
  // One set of services per run, bound to the run's variables and error
  // stream; a context that already carries some (a caller's own) keeps them.
  std::optional<http::RunServices> services;
  if (ctx.services == nullptr) {
    services.emplace(ctx.env, ctx.err);
    ctx.services = &*services;
  }
  vorn::ScopeGuard unbind([&] {
    if (services) ctx.services = nullptr;
  });
  GlobalFlags globals;
  RootFlags root_flags;
  auto root = BuildCommandTree(globals, root_flags);
  // A misspelt format fails before anything is asked of anyone; its error
  // is text, as the format it asked for is unknown. So does a misspelt
  // wait, whichever command a script's environment reaches first.
  if (vorn::Result<OutputFormat> format = OutputFormatOf(ctx.env);
      !format.ok()) {
    return FinishRun(format.err, ctx);
  }
  if (vorn::Result<std::optional<std::chrono::seconds>> wait = WaitOf(ctx.env);
      !wait.ok()) {
    return FinishRun(wait.err, ctx);
  }
  vorn::Error err = root->Execute(args, ctx);
  return FinishRun(err, ctx, err ? LocalCloudHint(globals, ctx) : "");
}

}  // namespace vorn::commands
