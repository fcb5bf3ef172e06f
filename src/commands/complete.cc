// `vornadm __complete -- WORDS...`: the candidates of shell completion for
// the last of WORDS, one per line as the word, a tab and a description. The
// scripts of share/completion call it; it is hidden, so no help text,
// manual page or completion lists it.
#include "commands/complete.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "commands/session.h"
#include "commands/subcommands.h"
#include "commands/utils.h"
#include "log/xlog.h"

namespace vorn::commands {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kHubPatience{2000};

std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// Every flag `cmd` accepts: its own (with -h/--help) and its ancestors'
// persistent ones.
std::vector<const cli::Flag*> AcceptedFlags(const cli::Command& cmd) {
  std::vector<const cli::Flag*> flags = cmd.OwnFlags();
  for (const cli::Flag* f : cmd.InheritedFlags()) flags.push_back(f);
  return flags;
}

const cli::Flag* FlagNamed(const cli::Command& cmd, std::string_view name) {
  for (const cli::Flag* f : AcceptedFlags(cmd)) {
    if (f->name == name) return f;
  }
  return nullptr;
}

const cli::Flag* FlagWithShorthand(const cli::Command& cmd, char c) {
  for (const cli::Flag* f : AcceptedFlags(cmd)) {
    if (f->shorthand == c) return f;
  }
  return nullptr;
}

// The placeholders of a use line's positional words in order, "..." marking
// that the one before repeats: "apply <app1> [<app2> ...]" gives <app1>,
// <app2>, "...". A flag written into the use line ("[-v <version>]") is
// dropped with its value.
std::vector<std::string> PositionalSlots(const std::string& use) {
  std::vector<std::string> slots;
  std::size_t pos = use.find(' ');
  bool after_flag = false;
  while (pos != std::string::npos) {
    const std::size_t begin = use.find_first_not_of(' ', pos);
    if (begin == std::string::npos) break;
    pos = use.find(' ', begin);
    std::string token = use.substr(
        begin, pos == std::string::npos ? std::string::npos : pos - begin);
    std::erase_if(token, [](char c) { return c == '[' || c == ']'; });
    if (token.empty()) continue;
    if (token[0] == '-') {
      after_flag = true;
      continue;
    }
    if (after_flag) {
      after_flag = false;
      continue;
    }
    slots.push_back(token);
  }
  return slots;
}

bool TakesAppAt(const cli::Command& cmd, std::size_t index) {
  const std::vector<std::string> slots = PositionalSlots(cmd.use);
  std::string slot;
  if (index < slots.size() && slots[index] != "...") {
    slot = slots[index];
  } else if (slots.size() >= 2 && slots.back() == "...") {
    slot = slots[slots.size() - 2];
  }
  return slot.starts_with("<app");
}

// What the words before the cursor say.
struct LineState {
  const cli::Command* cmd = nullptr;    // the command named, or the root
  std::vector<std::string> positional;  // its positional words so far
  bool awaits_value = false;  // the last word is a flag that takes a value
  bool after_dashes = false;  // "--" was given: no more flags
  GlobalFlags globals;        // --local and --config as given on the line
};

class LineReader {
 public:
  explicit LineReader(const cli::Command& root) : root_(root) {
    state_.cmd = &root;
  }

  LineState Read(const std::vector<std::string>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string& w = words[i];
      const std::string* next = i + 1 < words.size() ? &words[i + 1] : nullptr;
      if (state_.after_dashes || w.size() < 2 || w[0] != '-') {
        Positional(w);
      } else if (w == "--") {
        state_.after_dashes = true;
      } else if (w.starts_with("--")) {
        if (LongFlag(w.substr(2), next)) ++i;
      } else if (Shorthands(w.substr(1), next)) {
        ++i;
      }
    }
    return state_;
  }

 private:
  void Positional(const std::string& w) {
    if (state_.cmd == &root_ && state_.positional.empty()) {
      for (const cli::Command* sub : root_.Commands()) {
        if (sub->Name() == w) {
          state_.cmd = sub;
          return;
        }
      }
    }
    state_.positional.push_back(w);
  }

  // The value of a flag: kept when it is one of the two that choose the
  // hosts, so that app names come from where the command would go.
  void Value(const cli::Flag* f, const std::string& value) {
    if (f == FlagNamed(root_, "config")) {
      state_.globals.hosts_config_file = value;
    } else if (f == FlagNamed(root_, "local")) {
      state_.globals.local = value == "true" || value == "1" || value == "t" ||
                             value == "T" || value == "TRUE" || value == "True";
    }
  }

  // Returns whether the flag took `next` as its value.
  bool LongFlag(const std::string& body, const std::string* next) {
    const std::size_t eq = body.find('=');
    const cli::Flag* f = FlagNamed(*state_.cmd, body.substr(0, eq));
    if (f == nullptr) return false;
    if (eq != std::string::npos) {
      Value(f, body.substr(eq + 1));
      return false;
    }
    return TakeValue(f, next);
  }

  bool Shorthands(const std::string& letters, const std::string* next) {
    for (std::size_t j = 0; j < letters.size(); ++j) {
      const cli::Flag* f = FlagWithShorthand(*state_.cmd, letters[j]);
      if (f == nullptr) return false;
      if (j + 1 < letters.size() && letters[j + 1] == '=') {
        Value(f, letters.substr(j + 2));
        return false;
      }
      if (f->type == cli::FlagType::kBool) {
        Value(f, "true");
        continue;
      }
      if (j + 1 < letters.size()) {
        Value(f, letters.substr(j + 1));
        return false;
      }
      return TakeValue(f, next);
    }
    return false;
  }

  bool TakeValue(const cli::Flag* f, const std::string* next) {
    if (f->type == cli::FlagType::kBool) {
      Value(f, "true");
      return false;
    }
    if (next == nullptr) {
      state_.awaits_value = true;
      return false;
    }
    Value(f, *next);
    return true;
  }

  const cli::Command& root_;
  LineState state_;
};

void AddIfPrefixed(std::vector<CompletionCandidate>* out, std::string word,
                   std::string description, const std::string& typed) {
  if (word.starts_with(typed)) {
    out->push_back({std::move(word), std::move(description)});
  }
}

std::vector<CompletionCandidate> Subcommands(const cli::Command& root,
                                             const std::string& typed) {
  std::vector<CompletionCandidate> out;
  for (const cli::Command* sub : root.Commands()) {
    if (sub->IsAvailable())
      AddIfPrefixed(&out, sub->Name(), sub->short_help, typed);
  }
  return out;
}

std::vector<CompletionCandidate> Flags(const cli::Command& cmd,
                                       const std::string& typed) {
  std::vector<CompletionCandidate> out;
  std::vector<const cli::Flag*> flags = AcceptedFlags(cmd);
  std::stable_sort(
      flags.begin(), flags.end(),
      [](const cli::Flag* a, const cli::Flag* b) { return a->name < b->name; });
  for (const cli::Flag* f : flags) {
    const std::string description = FirstLine(f->usage);
    AddIfPrefixed(&out, "--" + f->name, description, typed);
    if (f->shorthand != 0) {
      AddIfPrefixed(&out, std::string{'-', f->shorthand}, description, typed);
    }
  }
  return out;
}

bool Printable(const std::string& name) {
  return !name.empty() && std::none_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

vorn::Error runCompleteCmd(cli::Command& cmd, cli::RunContext& ctx,
                           const std::vector<std::string>& words) {
  const cli::Command* root = &cmd;
  while (root->Parent() != nullptr) root = root->Parent();
  const AppNameSource apps = [&ctx](const GlobalFlags& globals) {
    return AppNamesFromHub(globals, ctx, kHubPatience);
  };
  const Completion completion = CompletionCandidates(*root, words, apps);
  std::string text;
  for (const CompletionCandidate& c : completion.candidates) {
    text += c.word + "\t" + c.description + "\n";
  }
  if (completion.candidates.empty() && !completion.files_fit) {
    text += kNoFilesLine;
  }
  std::ostream& out = ctx.out;
  out << text;
  out.flush();
  if (!out) return vorn::Error::Msg("cannot write the completion candidates");
  return vorn::Error();
}

}  // namespace

Completion CompletionCandidates(const cli::Command& root,
                                const std::vector<std::string>& words,
                                const AppNameSource& apps) {
  const std::string typed = words.empty() ? std::string() : words.back();
  const std::vector<std::string> before(
      words.begin(), words.empty() ? words.begin() : words.end() - 1);
  const LineState line = LineReader(root).Read(before);
  if (line.awaits_value) return {};
  if (!line.after_dashes && typed.starts_with("-")) {
    // "--config=..." and the like are values, which the shells complete.
    if (typed.find('=') != std::string::npos) return {};
    return {Flags(*line.cmd, typed)};
  }
  const cli::Command& cmd = *line.cmd;
  if (&cmd == &root || cmd.IsHelpCommand()) {
    if (line.positional.empty()) return {Subcommands(root, typed)};
    return {};
  }
  if (!TakesAppAt(cmd, line.positional.size())) return {};
  Completion out{{}, /*files_fit=*/false};
  if (!apps) return out;
  for (const std::string& name : apps(line.globals)) {
    // A command that takes several apps is offered each only once.
    if (std::find(line.positional.begin(), line.positional.end(), name) !=
        line.positional.end()) {
      continue;
    }
    AddIfPrefixed(&out.candidates, name, "", typed);
  }
  return out;
}

std::vector<std::string> AppNamesFromHub(const GlobalFlags& globals,
                                         cli::RunContext& ctx,
                                         milliseconds patience) {
  std::optional<http::RunServices> own;
  if (ctx.services == nullptr) own.emplace(ctx.env, ctx.err);
  http::RunServices& services = own ? *own : *ctx.services;
  // A shell waits for the candidates: every request of the run, a token
  // renewal included, ends by the deadline, and no error is shown.
  services.control()->SetDeadline(std::chrono::steady_clock::now() + patience);
  vorn::Result<Session> session =
      OpenSession(CommandEnv{globals, ctx, services});
  if (!session.ok()) return {};
  vorn::Result<std::vector<std::string>> listed =
      session.value.hub.List(&session.value.xl);
  if (!listed.ok()) return {};
  std::vector<std::string> names;
  for (std::string& name : listed.value) {
    if (Printable(name)) names.push_back(std::move(name));
  }
  return names;
}

std::unique_ptr<cli::Command> NewCompleteCmd(GlobalFlags&) {
  auto cmd = std::make_unique<cli::Command>(
      "__complete", "Candidates for shell completion.",
      "Candidates for shell completion of the words after \"--\", the last "
      "being the word under the cursor: one per line, the word, a tab and a "
      "description. A line with no word, a tab and \"nofiles\", says that "
      "file names do not fit either.");
  cmd->hidden = true;
  cmd->run = runCompleteCmd;
  return cmd;
}

}  // namespace vorn::commands
