/*
 * Turns a command body into a run function and opens the service session it may need. Each run
 * goes through the check, the table lookup, the session and then the body, and the first error
 * ends it. Services and session live on the run function's stack, so a body must not keep pointers
 * to them.
 */
#include "commands/session.h"

#include <optional>

#include "commands/subcommands.h"
#include "commands/utils.h"

namespace vorn::commands {

void BindBody(cli::Command& cmd, const GlobalFlags& globals, CommandBody check,
              CommandBody body) {
  // A pointer rather than a copy, so the run sees flag values parsed after binding.
  const GlobalFlags* g = &globals;
  cmd.run = [g, check = std::move(check), body = std::move(body)](
                cli::Command& self, cli::RunContext& ctx,
                const std::vector<std::string>& args) {
    // A tree executed without the entry point (a unit test of the tree)
    // gets services of the body's own for the call.
    std::optional<http::RunServices> own;
    if (ctx.services == nullptr) own.emplace(ctx.env, ctx.err);
    CommandEnv env{*g, ctx, own ? *own : *ctx.services};
    if (check) {
      if (vorn::Error err = check(env, args)) return err;
    }
    // A command without a row runs its body with a null session.
    const Subcommand* row = FindSubcommand(self.Name());
    if (row == nullptr || row->needs != Needs::kHubSession) {
      return body(env, args);
    }
    vorn::Result<Session> opened = OpenSession(env);
    if (!opened.ok()) return opened.err;
    env.session = &opened.value;
    return body(env, args);
  };
}

vorn::Result<Session> OpenSession(const CommandEnv& env,
                                  const SessionService& service) {
  vorn::Result<Session> opened;
  // Refers into the result, so filling it fills what is returned.
  Session& session = opened.value;
  vorn::Result<env::Env> services =
      GetVornEnv("xvorn", env.globals, env.services, env.ctx.folder);
  if (!services.ok()) return services.err;
  session.env = std::move(services.value);
  session.table = HostTableOf(env.globals, env.ctx.env);
  session.conn =
      ConnectService(session.env, service.key, service.missing, service.check);
  if (session.conn.err) return session.conn.err;
  session.hub = HubClient(session.conn);
  return opened;
}

}  // namespace vorn::commands
