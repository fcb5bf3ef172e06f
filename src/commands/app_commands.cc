#include "commands/app_commands.h"

#include <sstream>

#include "base/shown_text.h"
#include "commands/output.h"
#include "commands/utils.h"

namespace vorn::commands {

const char* AccessMethodName(unsigned method) {
  switch (method) {
    case 0:
      return "vapp";
    case 1:
      return "url";
    default:
      return "UNKNOWN";
  }
}

AppTurn HubCallTurn(Session& session,
                    vorn::Error (hub::Client::*op)(rpc::Logger*,
                                                   std::string_view) const,
                    std::string_view announce, std::string_view failure,
                    VornCMD kind, std::string_view done_head,
                    std::string_view done_tail) {
  AppTurn turn;
  turn.announce = announce;
  // Holds the session by reference, so the session must outlive the turn. The texts are views too,
  // and their storage must last as long.
  turn.call = [&session, op](const std::string& name) {
    return (session.hub.*op)(&session.xl, name);
  };
  turn.failure = failure;
  turn.kind = kind;
  turn.done_head = done_head;
  turn.done_tail = done_tail;
  return turn;
}

vorn::Error ForEachApp(const CommandEnv& env,
                       const std::vector<std::string>& names,
                       const AppTurn& turn, std::ostream& out) {
  log::xlog::Logger& xl = env.session->xl;
  for (const std::string& name : names) {
    if (!turn.announce.empty()) {
      out << turn.announce << vorn::ShownName(name) << "...\n";
    }
    vorn::Error err = turn.call ? turn.call(name) : vorn::Error();
    if (turn.after_call) turn.after_call(out, name);
    if (err) {
      std::string prefix(turn.failure);
      if (turn.failure_names_app) prefix += vorn::ShownName(name) + ": ";
      return HubError(xl, prefix, err, turn.kind);
    }
    if (!turn.done_head.empty()) {
      out << turn.done_head << vorn::ShownName(name) << turn.done_tail << "\n";
    }
    if (turn.done) turn.done(out, name);
  }
  return vorn::Error();
}

vorn::Error ForEachAppReporting(const CommandEnv& env,
                                const std::vector<std::string>& names,
                                const AppTurn& turn) {
  // A person sees each line as it happens; a script gets all or nothing.
  if (!WantsJson(env.ctx)) return ForEachApp(env, names, turn, env.out());
  std::ostringstream lines;
  if (vorn::Error err = ForEachApp(env, names, turn, lines)) return err;
  env.out() << lines.str();
  return vorn::Error();
}

}  // namespace vorn::commands
