// `vornadm env`: lists, sets or deletes the environment variables that the
// cloud hands to an application's instances.
#include <memory>
#include <string>
#include <vector>

#include "base/shown_text.h"
#include "cli/command.h"
#include "commands/errdef.h"
#include "commands/hub_conn.h"
#include "commands/output.h"
#include "commands/session.h"
#include "commands/subcommands.h"
#include "commands/utils.h"
#include "hub/vornhub.h"
#include "log/xlog.h"

namespace vorn::commands {
namespace {

// The flag set writes into this record while parsing and the body reads it afterwards. The three
// switches don't exclude each other here; runEnvCmd ranks them. All defaults together mean a plain
// listing.
struct EnvOptions {
  bool list = false;
  bool set = false;
  bool del = false;
  std::string variable;  // "key=value" to set, or the key to delete
  // The -v flag itself, for the values it was given; owned by the command.
  const cli::Flag* variable_flag = nullptr;
};

// The value stays empty when the pair was parsed for a deletion.
struct KeyValue {
  std::string key;
  std::string value;
};

// The key is everything before the first "=", the value (when setting)
// everything after it, so values may themselves hold "=".
vorn::Result<KeyValue> processKeyValuePair(const EnvOptions& opts) {
  // The flag defaults to an empty string, so leaving out -v and passing an empty one both end
  // here, for setting and deleting alike.
  if (opts.variable.empty()) {
    return NewVornCliError(
        "", kErrCodeLocal,
        "No variable pair found, please supply it with -v/--variable flag.");
  }
  const size_t eq = opts.variable.find('=');
  KeyValue kv;
  // Without "=" the position is npos and substr takes the whole text, so "var1" and "var1=x" both
  // give the key "var1". For "a=b=c" the key is "a" and the value below is "b=c".
  kv.key = opts.variable.substr(0, eq);
  // A deletion needs only the key, so it returns before a missing "=" can count as an error.
  if (!opts.set) return kv;
  if (eq == std::string::npos) {
    return NewVornCliError("", kErrCodeLocal,
                           "The environment variable is invalid, please run "
                           "`vornadm help env` for help.");
  }
  // With "A1=" the start equals the length, which substr allows, so the value is an empty string
  // rather than an exception.
  kv.value = opts.variable.substr(eq + 1);
  return kv;
}

// The pair is parsed before the hub is called, so a malformed one costs no request and changes
// nothing. "Succeed." is printed only once the hub call has returned without an error.
vorn::Error SetEnv(std::ostream& out, const hub::Client& hub,
                   log::xlog::Logger& xl, const EnvOptions& opts,
                   const std::string& name) {
  vorn::Result<KeyValue> kv = processKeyValuePair(opts);
  if (!kv.ok()) return kv.err;
  vorn::Error err =
      hub.ChangeEnv(&xl, name, "set", kv.value.key, kv.value.value);
  if (err) {
    return HubError(xl,
                    "Failed to set environment variables of " +
                        vorn::ShownName(name) + ": ",
                    err, VornCMD::kEnv);
  }
  out << "Succeed.\n";
  return vorn::Error();
}

// Relies on opts.set being false, which runEnvCmd ensures by testing it first; otherwise
// processKeyValuePair would demand a "=" even for a deletion.
vorn::Error DeleteEnv(std::ostream& out, const hub::Client& hub,
                      log::xlog::Logger& xl, const EnvOptions& opts,
                      const std::string& name) {
  vorn::Result<KeyValue> kv = processKeyValuePair(opts);
  if (!kv.ok()) return kv.err;
  vorn::Error err = hub.ChangeEnv(&xl, name, "del", kv.value.key, "");
  if (err) {
    return HubError(
        xl, "Failed to delete environment " + vorn::ShownName(name) + ": ", err,
        VornCMD::kEnv);
  }
  out << "Succeed.\n";
  return vorn::Error();
}

// Takes the whole CommandEnv rather than just a stream, because the run context decides between
// the JSON document and the text listing.
vorn::Error ListEnv(const CommandEnv& env, const hub::Client& hub,
                    log::xlog::Logger& xl, const std::string& name) {
  std::ostream& out = env.out();
  vorn::Result<hub::VornInfo> info = hub.Info(&xl, name);
  if (!info.ok()) {
    return HubError(xl,
                    "Failed to get environment variables of " +
                        vorn::ShownName(name) + ": ",
                    info.err, VornCMD::kEnv);
  }
  const auto& envs = info.value.Envs;
  // Having no variables is an error, not an empty listing. The test comes before the JSON branch,
  // so a JSON run fails here too instead of writing a document with an empty "envs" object.
  if (envs.empty()) {
    return NewVornCliError(
        "", kErrCodeLocal,
        "No environment variables found for '" + vorn::ShownName(name) + "'");
  }
  if (WantsJson(env.ctx)) {
    Json vars = Json::object();
    // Names and values go into the document as received; only the text listing below passes them
    // through VisibleText.
    for (const auto& [key, value] : envs) vars[key] = value;
    WriteDocument(out, Json{{"app", name}, {"envs", std::move(vars)}});
    return vorn::Error();
  }
  out << "Environment variables of '" << vorn::ShownName(name) << "'\n";
  for (const auto& [key, value] : envs) {
    out << "\t " << vorn::VisibleText(key) << " = " << vorn::VisibleText(value)
        << "\n";
  }
  out << "\n";
  return vorn::Error();
}

// -v takes one pair; given more than once, only the last one counts, which
// a user who meant to set several at once would not see from "Succeed.".
// The keys name what was dropped: values may be secrets.
void WarnDroppedVariables(const EnvOptions& opts, const CommandEnv& env,
                          const char* verb) {
  // A single -v drops nothing. A null flag pointer merely silences the notice.
  if (opts.variable_flag == nullptr || opts.variable_flag->given.size() < 2) {
    return;
  }
  const std::vector<std::string>& given = opts.variable_flag->given;
  // Cuts at the first "=" just as processKeyValuePair does, so the key named here is the one the
  // operation uses.
  auto key_of = [](const std::string& pair) {
    return vorn::VisibleText(pair.substr(0, pair.find('=')));
  };
  std::string dropped;
  // The loop stops short of the last entry, which is the one kept. For a=1, b=2, c=3 it collects
  // "a, b", and the notice names c as the one set or deleted.
  for (size_t i = 0; i + 1 < given.size(); ++i) {
    if (i > 0) dropped += ", ";
    dropped += key_of(given[i]);
  }
  Notice(env.ctx, std::string("-v/--variable was given ") +
                      std::to_string(given.size()) +
                      " times; only the last one (" + key_of(given.back()) +
                      ") is " + verb + ", dropped: " + dropped);
}

// args[0] is read without a size test, so this depends on CheckOneApp, bound along with it in
// NewEnvCmd, having run first. The session pointer must be set as well.
vorn::Error runEnvCmd(const EnvOptions& opts, const CommandEnv& env,
                      const std::vector<std::string>& args) {
  const std::string& name = args[0];
  Session& session = *env.session;
  log::xlog::Logger& xl = session.xl;
  const hub::Client& hub = session.hub;

  // -l wins over -s, and -s over -d; no flag at all lists.
  if (opts.list) return ListEnv(env, hub, xl, name);
  // The warning belongs to the branches that use -v; a listing ignores the flag, so nothing is
  // dropped there.
  if (opts.set) {
    WarnDroppedVariables(opts, env, "set");
    return SetEnv(env.out(), hub, xl, opts, name);
  }
  if (opts.del) {
    WarnDroppedVariables(opts, env, "deleted");
    return DeleteEnv(env.out(), hub, xl, opts, name);
  }
  return ListEnv(env, hub, xl, name);
}

}  // namespace

std::unique_ptr<cli::Command> NewEnvCmd(GlobalFlags& globals) {
  auto envCmd = std::make_unique<cli::Command>(
      "env <app>", "Print, set, or delete the vorn app environment variables.",
      "Print, set, or delete the vorn app environment variables.\n"
      "    * List existing environment variables:\n"
      "        vornadm env <app>\n"
      "\n"
      "    * Create or update a environment variable:\n"
      "        vornadm env <app> -s -va1=A1\n"
      "    or\n"
      "        vornadm env <app> -s -v=a1=A1\n"
      "    or\n"
      "        vornadm env <app> -s --variable=a1=A1\n"
      "\n"
      "    * Delete a environment variable\n"
      "        vornadm env <app> -d -v=var1\n"
      "    ");
  // The flags hold raw pointers into this object and are parsed after this function has returned.
  // Sharing ownership with the bound body keeps the object alive until then.
  auto opts = std::make_shared<EnvOptions>();
  cli::FlagSet& flags = envCmd->LocalFlags();
  flags.Bool(&opts->list, "list", 'l', false,
             "List environment variables of this vorn app.");
  flags.Bool(&opts->set, "set", 's', false,
             "Create or update an environment variables of this vorn app. If "
             "-l/--list flag specified, this flag would be ignored.");
  flags.Bool(&opts->del, "delete", 'd', false,
             "Delete an environment variable of this vorn app.  If -l/--list "
             "or -s/--set flags specified, this flag would be ignored.");
  flags.String(&opts->variable, "variable", 'v', "",
               "key/value pair of environment variable to set, for delete "
               "operation, the value part will be ignored.");
  // Has to follow the registration of "variable" above, or there would be no such flag to find.
  opts->variable_flag = flags.Lookup("variable");
  BindBody(*envCmd, globals, opts, CheckOneApp, runEnvCmd);
  return envCmd;
}

}  // namespace vorn::commands
