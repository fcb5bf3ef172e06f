/*
 * Gives commands one form for argument checks, hub clients, notices and errors. Usage errors are
 * made before a request and so carry an empty request id, while HubError takes the id from the
 * logger.
 */
#include "commands/utils.h"

#include "base/local_time.h"

namespace vorn::commands {

vorn::Error RequireAppName(const std::vector<std::string>& args) {
  if (!args.empty()) return vorn::Error();
  return NewVornCliError(
      "", kErrCodeUsage,
      "Missing vorn app name, run `vornadm list` to find one.");
}

vorn::Error RequireOneApp(const std::vector<std::string>& args) {
  // The empty list is ruled out first, so below this line the size is at least 1 and only two or
  // more names reach the second error.
  if (vorn::Error err = RequireAppName(args)) return err;
  if (args.size() == 1) return vorn::Error();
  return NewVornCliError(
      "", kErrCodeUsage,
      "More than one vorn apps provided, only one at a time.");
}

vorn::Error CheckAppName(const CommandEnv&,
                         const std::vector<std::string>& args) {
  return RequireAppName(args);
}

vorn::Error CheckOneApp(const CommandEnv&,
                        const std::vector<std::string>& args) {
  return RequireOneApp(args);
}

hub::Client HubClient(const HubConn& conn) {
  hub::Client client;
  client.Host = conn.host;
  client.Prefix = conn.prefix;
  client.Conn = rpc::Client(conn.client);
  return client;
}

void Notice(const cli::RunContext& ctx, std::string_view text) {
  ctx.err << vorn::StdLogLine(ctx.zone, text, ctx.clock.Now());
  ctx.err.flush();
}

vorn::Error HubError(const log::xlog::Logger& xl, const std::string& prefix,
                     const vorn::Error& err, VornCMD kind) {
  // Only the hub's text is translated; the prefix goes in unchanged, so callers must make names in
  // it showable themselves.
  return NewVornCliError(xl.ReqId(), kErrCodeRequest,
                         prefix + readableErrorMsg(err.Text(), kind));
}

}  // namespace vorn::commands
