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

vorn::Result<Session> OpenSession(const CommandEnv& env,
                                  const SessionService& service) {
  vorn::Result<Session> opened;
  Session& session = opened.value;
  vorn::Result<env::Env> services =
      GetVornEnv("xvorn", env.globals, env.ctx.env);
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
