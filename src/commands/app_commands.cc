#include "commands/app_commands.h"

#include "base/shown_text.h"
#include "commands/utils.h"

namespace vorn::commands {

vorn::Error ForEachApp(const CommandEnv& env,
                       const std::vector<std::string>& names,
                       const AppTurn& turn) {
  log::xlog::Logger& xl = env.session->xl;
  for (const std::string& name : names) {
    if (!turn.announce.empty()) {
      env.out() << turn.announce << vorn::ShownText(std::string(name))
                << "...\n";
    }
    vorn::Error err = turn.call ? turn.call(name) : vorn::Error();
    if (turn.after_call) turn.after_call(env.out(), name);
    if (err) {
      const std::string prefix = turn.failure ? turn.failure(name) : "";
      return HubError(xl, prefix, err, turn.kind);
    }
    if (turn.done) turn.done(env.out(), name);
  }
  return vorn::Error();
}

}  // namespace vorn::commands
