// `vornadm login`: takes a user name and password (or an access key and
// secret key) from flags, two positional words or prompts, and stores the
// resulting credential for the commands that follow.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/errdef.h"
#include "commands/hub_conn.h"
#include "commands/output.h"
#include "commands/prompt.h"
#include "commands/session.h"
#include "commands/subcommands.h"
#include "env/env.h"
#include "log/log.h"

namespace vorn::commands {
namespace {

struct LoginOptions {
  std::string username;
  std::string password;
};

vorn::Result<std::string> usrFromCommandline(const cli::RunContext& ctx) {
  std::ostream& prompt = PromptOut(ctx);
  prompt << "Email or access key: ";
  prompt.flush();
  vorn::Result<std::string> line = ReadInputLine(ctx.in);
  if (!line.ok()) {
    return NewVornCliError("", kErrCodeLocal,
                           "Failed to read email from command-line.");
  }
  return TrimSpace(line.value);
}

vorn::Result<std::string> pwdFromCommandline(const cli::RunContext& ctx) {
  std::ostream& prompt = PromptOut(ctx);
  prompt << "Password or secret key: ";
  prompt.flush();
  vorn::Result<std::string> line = ReadPassword(ctx);
  if (!line.ok()) {
    return NewVornCliError("", kErrCodeLocal,
                           "Failed to read password from command-line.");
  }
  return TrimSpace(line.value);
}

vorn::Error runLoginCmd(const LoginOptions& opts, const CommandEnv& env,
                        const std::vector<std::string>& words) {
  // Debug lines of the token exchange would mix with the prompts.
  log::vlog::SetOutputLevel(log::vlog::kInfo);
  // Login never signs with the variables, so a half pair is no reason to
  // refuse it; but every later command will refuse to run, which the user
  // should hear before any prompt.
  vorn::Result<std::optional<auth::digest::Mac>> keys =
      KeysFromEnvironment(env.ctx.env);
  if (!keys.ok()) {
    const VornCliError* half = keys.err.As<VornCliError>();
    env.ctx.err << "Note: "
                << (half != nullptr ? half->Message : keys.err.Text()) << "\n";
    env.ctx.err.flush();
  }
  if (words.size() != 2) {
    PromptOut(env.ctx)
        << "Login with your email(or access key) and password(or secret "
           "key) to proceed with vorn.\nIf you don't have the required "
           "credentials, navigate to "
        << ConsoleAddress(env.globals, env.ctx.env, env.ctx.folder)
        << " to create one.\n";
  }

  std::string user;
  std::string password;
  if (!opts.username.empty() && !opts.password.empty()) {
    user = TrimSpace(opts.username);
    password = TrimSpace(opts.password);
  } else if (!opts.username.empty()) {
    user = TrimSpace(opts.username);
    vorn::Result<std::string> p = pwdFromCommandline(env.ctx);
    if (!p.ok()) return p.err;
    password = p.value;
  } else if (!opts.password.empty()) {
    vorn::Result<std::string> u = usrFromCommandline(env.ctx);
    if (!u.ok()) return u.err;
    user = u.value;
    password = TrimSpace(opts.password);
  } else if (words.size() == 2) {
    // Positional words are taken exactly as the shell passed them.
    user = words[0];
    password = words[1];
  } else {
    vorn::Result<std::string> u = usrFromCommandline(env.ctx);
    if (!u.ok()) return u.err;
    vorn::Result<std::string> p = pwdFromCommandline(env.ctx);
    if (!p.ok()) return p.err;
    user = u.value;
    password = p.value;
  }

  vorn::Result<env::Env> services =
      EnvOfFlags("xvorn", env.globals, env.services, env.ctx.folder);
  if (!services.ok()) return services.err;
  if (keys.ok()) services.value.Keys = keys.value;
  // The login still stores what it is told, for the runs without the
  // variables; but the user should know this run's shell will not use it.
  if (vorn::Error err = env::Login({"login", user, password}, services.value)) {
    return err;
  }
  if (WantsJson(env.ctx)) {
    WriteDocument(env.out(),
                  Json{{"credential", env::loginType(user) == env::kBearAuth
                                          ? "token"
                                          : "access_key"}});
  }
  if (services.value.Keys) {
    env.ctx.err << "Note: " << kAccessKeyVar << " and " << kSecretKeyVar
                << " are set; while they are, commands sign with that key "
                   "pair instead of the credential stored now.\n";
    env.ctx.err.flush();
  }
  return vorn::Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewLoginCmd(GlobalFlags& globals) {
  auto loginCmd = std::make_unique<cli::Command>(
      "login",
      "Login with your Brenvik account credenitials, you MUST login before "
      "running other commands.",
      "You can login with user and password with:\n"
      "    vornadm login -u <email> -p <password>\n"
      "also, you can login with Access Key and Secret Key:\n"
      "    vornadm login -u <access key> -p <secret key>\n"
      "If you don't provide necessory credentials, a command-line prompt will "
      "show for you to enter your username(access key) and password(secret "
      "key).\n"
      "    ");
  auto opts = std::make_shared<LoginOptions>();
  loginCmd->LocalFlags().String(&opts->username, "username", 'u', "",
                                "Your username or access key");
  loginCmd->LocalFlags().String(&opts->password, "password", 'p', "",
                                "Your password or secret key.");
  BindBody(*loginCmd, globals, opts, runLoginCmd);
  return loginCmd;
}

}  // namespace vorn::commands
