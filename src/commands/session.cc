#include "commands/session.h"

#include "commands/utils.h"

namespace vorn::commands {

void BindBody(cli::Command& cmd, const GlobalFlags& globals, CommandBody body) {
  const GlobalFlags* g = &globals;
  cmd.run = [g, body = std::move(body)](cli::Command&, cli::RunContext& ctx,
                                        const std::vector<std::string>& args) {
    return body(CommandEnv{*g, ctx}, args);
  };
}

HubSession OpenHubSession(const CommandEnv& env) {
  HubSession session;
  session.conn = obtainReqClient(env.globals, env.ctx.env);
  session.err = session.conn.err;
  if (!session.err) session.hub = HubClient(session.conn);
  return session;
}

}  // namespace vorn::commands
