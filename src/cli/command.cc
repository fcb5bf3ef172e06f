/*
 * Resolves a command line against a tree of commands, then parses the chosen command's flags and
 * runs it or writes its help text. Execute on the root drives this: Find walks the words down the
 * tree, asking ConsumesNext which words are flag values, and ParseFlags then reads what Find left
 * over. Both look flags up through FindFlag and FindShorthand, so their reading of a flag word has
 * to stay in step. Children may exist as just a name and a builder until Built creates them, so a
 * listing builds commands that a plain lookup leaves alone. The help and usage renderers read the
 * same tree and flag sets.
 */
#include "cli/command.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <iostream>
#include <utility>

#include "base/ascii.h"
#include "base/quote.h"
#include "base/scope_guard.h"

namespace vorn::cli {
namespace {

// Lower limit for the name column in subcommand listings. A shorter name such as "list" is padded
// to 11 characters, so its help text starts after 2 + 11 + 1 = 14 characters.
constexpr std::size_t kMinNameWidth = 11;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

std::string TrimRight(const std::string& s) {
  std::size_t end = s.size();
  while (end > 0 && IsSpace(s[end - 1])) --end;
  return s.substr(0, end);
}

// Blank-only input yields an empty string: begin stops at s.size(), where substr is still valid.
std::string Trim(const std::string& s) {
  std::size_t begin = 0;
  while (begin < s.size() && IsSpace(s[begin])) ++begin;
  return TrimRight(s.substr(begin));
}

// Counts the fewest insertions, deletions and substitutions that turn a into b, keeping a single
// row of the usual table. After pass i, row[j] is the distance between the first i characters of a
// and the first j of b. "lst" against "list" gives 1, for the inserted "i".
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before row[j] is overwritten, because the next column needs this previous-row value
      // as its diagonal.
      const std::size_t above = row[j];
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The name shown in errors about a flag: "-n, --num" or "--num".
std::string FlagTitle(const Flag& f) {
  if (f.shorthand != 0) {
    return std::string("-") + f.shorthand + ", --" + f.name;
  }
  return "--" + f.name;
}

vorn::Error InvalidValue(const Flag& f, const std::string& text,
                         const vorn::Error& why) {
  return vorn::Error::Msg("invalid argument " +
                          vorn::Quote(text, vorn::QuoteStyle::kCommandWord) +
                          " for \"" + FlagTitle(f) + "\" flag: " + why.Text());
}

vorn::Error WriteText(std::ostream& out, const std::string& text) {
  out << text;
  // Output may still sit in the stream's buffer, so flushing before the test lets a failed write
  // show up in the stream state.
  out.flush();
  if (!out) return vorn::Error::Msg("cannot write the help text");
  return {};
}

// Takes the vector by value so that callers can move a temporary in. The pointers still refer to
// flags owned elsewhere, which must outlive the result.
std::vector<const Flag*> SortedByName(std::vector<const Flag*> flags) {
  std::stable_sort(
      flags.begin(), flags.end(),
      [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return flags;
}

// Walks up to the nearest command that has groups, so a subcommand without its own uses its
// ancestor's sections. When none has any, the result is the root's empty list. The reference
// points into the tree and lasts as long as that command's groups are unchanged.
const std::vector<CommandGroup>& EffectiveGroups(const Command& cmd) {
  const Command* c = &cmd;
  while (c->Groups().empty() && c->Parent() != nullptr) c = c->Parent();
  return c->Groups();
}

}  // namespace

// ---------------------------------------------------------------------------
// Flag

vorn::Error Flag::Set(const std::string& text) {
  // Each case stores into the variable only after the text has been accepted, and its error
  // returns skip the bookkeeping below the switch. A rejected text therefore leaves the variable,
  // `changed` and `given` untouched.
  switch (type) {
    case FlagType::kBool: {
      if (bool_var == nullptr) return vorn::Error::Msg("no variable bound");
      static constexpr const char* kTrue[] = {"1",    "t",    "T",
                                              "true", "TRUE", "True"};
      static constexpr const char* kFalse[] = {"0",     "f",     "F",
                                               "false", "FALSE", "False"};
      if (std::find(std::begin(kTrue), std::end(kTrue), text) !=
          std::end(kTrue)) {
        *bool_var = true;
      } else if (std::find(std::begin(kFalse), std::end(kFalse), text) !=
                 std::end(kFalse)) {
        *bool_var = false;
      } else {
        return vorn::Error::Msg("not a boolean");
      }
      break;
    }
    case FlagType::kString:
      if (string_var == nullptr) return vorn::Error::Msg("no variable bound");
      *string_var = text;
      break;
    case FlagType::kInt: {
      if (int_var == nullptr) return vorn::Error::Msg("no variable bound");
      std::size_t i = 0;
      bool negative = false;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
      }
      // Catches both an empty text and a lone sign, which would otherwise pass the digit loop and
      // parse as 0.
      if (i == text.size()) return vorn::Error::Msg("not a decimal integer");
      // Accumulated as a negative number, whose range includes INT_MIN.
      long long value = 0;
      for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
          return vorn::Error::Msg("not a decimal integer");
        }
        value = value * 10 - (text[i] - '0');
        // Testing after each digit keeps value within int range before the next multiplication, so
        // long long cannot overflow however long the text is.
        if (value < INT_MIN) return vorn::Error::Msg("value out of range");
      }
      if (!negative) {
        // "2147483648" accumulates to -2147483648, which passes the check in the loop. Negated it
        // exceeds INT_MAX and is refused here, while "-2147483648" skips this branch and is
        // stored.
        value = -value;
        if (value > INT_MAX) return vorn::Error::Msg("value out of range");
      }
      *int_var = static_cast<int>(value);
      break;
    }
  }
  changed = true;
  given.push_back(text);
  return {};
}

std::string Flag::TypeWord() const {
  switch (type) {
    case FlagType::kString:
      return "string";
    case FlagType::kInt:
      return "int";
    case FlagType::kBool:
      break;
  }
  return "";
}

// Compares texts, so it relies on default_value being written exactly as FlagSet writes it:
// "false" for a boolean and std::to_string for an integer.
bool Flag::HasNonZeroDefault() const {
  switch (type) {
    case FlagType::kBool:
      return default_value != "false";
    case FlagType::kString:
      return !default_value.empty();
    case FlagType::kInt:
      return default_value != "0";
  }
  return false;
}

// ---------------------------------------------------------------------------
// FlagSet

namespace {

// Gatekeeper for the three definers: false means the definition is dropped and the caller must
// leave the variable alone. A clash over the shorthand clears it through the pointer instead of
// refusing the flag. Just this one set is searched, so a local and a persistent flag of a command
// can share a name.
bool Admit(FlagSet& set, const std::string& name, char* shorthand,
           const void* var) {
  if (var == nullptr || name.empty() || set.Lookup(name) != nullptr) {
    return false;
  }
  if (*shorthand != 0 && set.LookupShorthand(*shorthand) != nullptr) {
    *shorthand = 0;
  }
  return true;
}

}  // namespace

void FlagSet::Bool(bool* var, std::string name, char shorthand, bool def,
                   std::string usage) {
  if (!Admit(*this, name, &shorthand, var)) return;
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = shorthand;
  f->type = FlagType::kBool;
  f->usage = std::move(usage);
  f->default_value = def ? "true" : "false";
  f->bool_var = var;
  *var = def;
  flags_.push_back(std::move(f));
}

void FlagSet::String(std::string* var, std::string name, char shorthand,
                     std::string def, std::string usage) {
  if (!Admit(*this, name, &shorthand, var)) return;
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = shorthand;
  f->type = FlagType::kString;
  f->usage = std::move(usage);
  // Copied here because def is moved into the bound variable below; the listing and the variable
  // each need the text.
  f->default_value = def;
  f->string_var = var;
  *var = std::move(def);
  flags_.push_back(std::move(f));
}

void FlagSet::Int(int* var, std::string name, char shorthand, int def,
                  std::string usage) {
  if (!Admit(*this, name, &shorthand, var)) return;
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = shorthand;
  f->type = FlagType::kInt;
  f->usage = std::move(usage);
  f->default_value = std::to_string(def);
  f->int_var = var;
  *var = def;
  flags_.push_back(std::move(f));
}

// The returned pointer stays valid when more flags are added, since the set holds each Flag in its
// own allocation.
Flag* FlagSet::Lookup(const std::string& name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

const Flag* FlagSet::Lookup(const std::string& name) const {
  return const_cast<FlagSet*>(this)->Lookup(name);
}

Flag* FlagSet::LookupShorthand(char c) {
  // 0 marks a flag without a short form, so searching for it would return the first such flag
  // instead of nothing.
  if (c == 0) return nullptr;
  for (auto& f : flags_) {
    if (f->shorthand == c) return f.get();
  }
  return nullptr;
}

const Flag* FlagSet::LookupShorthand(char c) const {
  return const_cast<FlagSet*>(this)->LookupShorthand(c);
}

std::vector<const Flag*> FlagSet::Sorted() const {
  std::vector<const Flag*> out;
  out.reserve(flags_.size());
  for (const auto& f : flags_) out.push_back(f.get());
  return SortedByName(std::move(out));
}

std::string FlagSet::Usages() const { return FormatFlagUsages(Sorted()); }

// Works in two passes: the first builds the left column and finds its widest entry, the second
// pads to that width and appends the help text. The order of `flags` is kept.
std::string FormatFlagUsages(const std::vector<const Flag*>& flags) {
  std::vector<std::string> lefts;
  std::size_t width = 0;
  for (const Flag* f : flags) {
    // Both prefixes are 8 characters long, so long names line up whether or not a flag has a
    // shorthand. "  -n, --num int" comes to 8 + 3 + 4 = 15.
    std::string left = f->shorthand != 0
                           ? std::string("  -") + f->shorthand + ", --"
                           : std::string("      --");
    left += f->name;
    if (const std::string word = f->TypeWord(); !word.empty()) {
      left += " " + word;
    }
    width = std::max(width, left.size());
    lefts.push_back(std::move(left));
  }
  std::string out;
  // Continuation lines of a multi-line help text start under its first line: with a width of 15
  // and the three separating blanks, that is 18 blanks.
  const std::string indent(width + 3, ' ');
  for (std::size_t i = 0; i < flags.size(); ++i) {
    const Flag& f = *flags[i];
    std::string line = lefts[i];
    line.resize(width, ' ');
    line += "   ";
    for (char c : f.usage) {
      line += c;
      if (c == '\n') line += indent;
    }
    if (f.HasNonZeroDefault()) {
      if (f.type == FlagType::kInt) {
        line += " (default " + f.default_value + ")";
      } else if (f.type == FlagType::kString) {
        line += " (default " +
                vorn::Quote(f.default_value, vorn::QuoteStyle::kCommandWord) +
                ")";
      }
    }
    out += line + "\n";
  }
  return out;
}

// ---------------------------------------------------------------------------
// Command: structure and texts

Command::Command(std::string use_text, std::string short_text,
                 std::string long_text)
    : use(std::move(use_text)),
      short_help(std::move(short_text)),
      long_help(std::move(long_text)) {
  // The automatic help flag lives outside both flag sets and writes to help_flag_, which Execute
  // tests. Its shorthand and help text are missing here because HelpFlag computes them on demand.
  help_entry_.name = "help";
  help_entry_.type = FlagType::kBool;
  help_entry_.default_value = "false";
  help_entry_.bool_var = &help_flag_;
}

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  if (child == nullptr) return nullptr;
  child->parent_ = this;
  // Read before the child is moved into the list. The pointer returned below survives later growth
  // of children_, because the vector moves the owning pointer and not the command.
  std::string name = child->Name();
  children_.push_back({std::move(name), nullptr, std::move(child)});
  return children_.back().cmd.get();
}

// `name` must equal the first word of the `use` that `make` will set: FindChild matches this text
// before the child is built and the child's own Name() afterwards. An empty `make` adds nothing.
void Command::AddCommand(std::string name,
                         std::function<std::unique_ptr<Command>()> make) {
  if (!make) return;
  children_.push_back({std::move(name), std::move(make), nullptr});
}

// Returns nullptr when the builder produced nothing; the builder is dropped all the same, so it is
// not tried again. Callers hold a reference into children_ during this call, so a builder must not
// add children to this same command.
Command* Command::Built(Child& child) const {
  if (child.cmd == nullptr && child.make) {
    child.cmd = child.make();
    child.make = nullptr;
    if (child.cmd != nullptr) child.cmd->parent_ = const_cast<Command*>(this);
  }
  return child.cmd.get();
}

// Without a blank the whole of `use` is the name. "info <app>" gives "info".
std::string Command::Name() const {
  const std::size_t blank = use.find(' ');
  return blank == std::string::npos ? use : use.substr(0, blank);
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

// Combines the parent's path with the full `use`: under a root named "vornadm", "info <app>"
// becomes "vornadm info <app>". The root shows its `use` unchanged.
std::string Command::UseLine() const {
  if (parent_ == nullptr) return use;
  return parent_->CommandPath() + " " + use;
}

// Builds every child still pending, because sorting and listing need the finished command.
// Children whose builder returned nothing are left out.
std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  out.reserve(children_.size());
  for (Child& c : children_) {
    if (Command* built = Built(c)) out.push_back(built);
  }
  std::stable_sort(
      out.begin(), out.end(),
      [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

bool Command::IsAvailable() const {
  return Runnable() && !hidden && !is_help_command_;
}

// Stops at the first available child, so children after it may stay unbuilt.
bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(), [this](Child& c) {
    const Command* built = Built(c);
    return built != nullptr && built->IsAvailable();
  });
}

// Refreshes the shared help_entry_ on each call and returns its address, so the record must be
// read after this call and not before. Having it refreshed here keeps it right when `use` or the
// flags change after construction.
const Flag* Command::HelpFlag() const {
  if (local_flags_.Lookup("help") != nullptr ||
      persistent_flags_.Lookup("help") != nullptr) {
    return nullptr;
  }
  help_entry_.usage = "help for " + Name();
  bool h_taken = local_flags_.LookupShorthand('h') != nullptr ||
                 persistent_flags_.LookupShorthand('h') != nullptr;
  // An ancestor's persistent -h is accepted on this command line too, so it takes the letter and
  // the automatic flag keeps just --help. Ancestors' local flags do not reach this command and are
  // not checked.
  for (const Command* p = parent_; p != nullptr && !h_taken; p = p->parent_) {
    h_taken = p->persistent_flags_.LookupShorthand('h') != nullptr;
  }
  help_entry_.shorthand = h_taken ? 0 : 'h';
  return &help_entry_;
}

std::vector<const Flag*> Command::OwnFlags() const {
  std::vector<const Flag*> out = local_flags_.Sorted();
  for (const Flag* f : persistent_flags_.Sorted()) {
    // A local flag hides a persistent one of the same name, matching the order in which FindFlag
    // searches.
    if (local_flags_.Lookup(f->name) == nullptr) out.push_back(f);
  }
  if (const Flag* help = HelpFlag()) out.push_back(help);
  return SortedByName(std::move(out));
}

std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  // Mirrors FindFlag's precedence, so the listing shows the flag that parsing would pick. It
  // captures `out` by reference and thus also sees names accepted from nearer ancestors, which win
  // over the same name higher up.
  auto shadowed = [&](const std::string& name) {
    if (local_flags_.Lookup(name) != nullptr ||
        persistent_flags_.Lookup(name) != nullptr) {
      return true;
    }
    if (name == "help" && HelpFlag() != nullptr) return true;
    return std::any_of(out.begin(), out.end(),
                       [&](const Flag* f) { return f->name == name; });
  };
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    for (const Flag* f : p->persistent_flags_.Sorted()) {
      if (!shadowed(f->name)) out.push_back(f);
    }
  }
  return SortedByName(std::move(out));
}

// The nearest command with its own function wins, starting with this one. The pointer refers to a
// member of that command, and nullptr means the default renderer applies.
const TextFunc* Command::EffectiveHelpFunc() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->help_func_) return &c->help_func_;
  }
  return nullptr;
}

const TextFunc* Command::EffectiveUsageFunc() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->usage_func_) return &c->usage_func_;
  }
  return nullptr;
}

std::string Command::HelpText() const {
  const TextFunc* f = EffectiveHelpFunc();
  return f != nullptr ? (*f)(*this) : DefaultHelpText(*this);
}

std::string Command::UsageText() const {
  const TextFunc* f = EffectiveUsageFunc();
  return f != nullptr ? (*f)(*this) : DefaultUsageText(*this);
}

// The context is stored on the root alone, so a command at any depth climbs there to find it.
std::ostream& Command::Out() const {
  const Command* root = this;
  while (root->parent_ != nullptr) root = root->parent_;
  return root->ctx_ != nullptr ? root->ctx_->out : std::cout;
}

std::string DefaultHelpText(const Command& cmd) {
  std::string out =
      Trim(cmd.long_help.empty() ? cmd.short_help : cmd.long_help) + "\n\n";
  // Goes through UsageText and not DefaultUsageText, so a replaced usage function also shapes the
  // default help text.
  if (cmd.Runnable() || cmd.HasSubCommands()) out += cmd.UsageText();
  return out;
}

// Each section begins with its own blank line and ends without a line break, and the last line
// adds the single closing one. FormatFlagUsages ends in a line break, which is why its result is
// trimmed before use.
std::string DefaultUsageText(const Command& cmd) {
  std::string out = "Usage:";
  if (cmd.Runnable()) {
    out += "\n  " + cmd.UseLine();
    // A `use` text that already mentions "[flags]" places the marker itself, so it is not added
    // twice.
    if (cmd.HasFlags() && cmd.UseLine().find("[flags]") == std::string::npos) {
      out += " [flags]";
    }
  }
  if (cmd.HasAvailableSubCommands()) {
    out += "\n  " + cmd.CommandPath() + " [command]";

    std::vector<const Command*> available;
    std::size_t width = kMinNameWidth;
    for (const Command* sub : cmd.Commands()) {
      if (!sub->IsAvailable()) continue;
      available.push_back(sub);
      width = std::max(width, sub->Name().size());
    }
    // An empty `includes` lists every available subcommand. It reads `available` and `width`, so
    // both must be complete before the first call.
    auto section = [&](const std::string& heading,
                       const std::function<bool(const Command&)>& includes) {
      out += "\n\n" + heading;
      for (const Command* sub : available) {
        if (includes && !includes(*sub)) continue;
        std::string name = sub->Name();
        name.resize(width, ' ');
        out += "\n  " + name + " " + sub->short_help;
      }
    };
    const std::vector<CommandGroup>& groups = EffectiveGroups(cmd);
    if (groups.empty()) {
      section("Available Commands:", nullptr);
    } else {
      for (const CommandGroup& g : groups) {
        // Handled apart because section would take an empty predicate as "list all"; a group
        // without one prints just its heading. A subcommand accepted by several groups appears
        // under each, and one accepted by none is not listed.
        if (!g.includes) {
          out += "\n\n" + g.heading;
          continue;
        }
        section(g.heading, g.includes);
      }
    }
  }
  if (const auto own = cmd.OwnFlags(); !own.empty()) {
    out += "\n\nFlags:\n" + TrimRight(FormatFlagUsages(own));
  }
  if (const auto inherited = cmd.InheritedFlags(); !inherited.empty()) {
    out += "\n\nGlobal Flags:\n" + TrimRight(FormatFlagUsages(inherited));
  }
  if (cmd.HasAvailableSubCommands()) {
    out += "\n\nUse \"" + cmd.CommandPath() +
           " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::vector<std::string> SuggestionsFor(const Command& parent,
                                        const std::string& typed) {
  const std::string lower = vorn::AsciiLower(typed);
  std::vector<std::string> out;
  for (const Command* sub : parent.Commands()) {
    if (!sub->IsAvailable()) continue;
    const std::string name = vorn::AsciiLower(sub->Name());
    // The prefix test catches abbreviations too far off for the distance: "in" is 5 edits from
    // "install" but begins it. An empty word is a prefix of any name, so it suggests all available
    // subcommands.
    if (EditDistance(lower, name) <= 2 || name.rfind(lower, 0) == 0) {
      out.push_back(sub->Name());
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Command: parsing and dispatch

Flag* Command::FindFlag(const std::string& name) {
  // The command's own flags come first, then the automatic help flag, then persistent flags from
  // the nearest ancestor upwards. An ancestor's persistent "help" is therefore hidden by the
  // automatic one.
  if (Flag* f = local_flags_.Lookup(name)) return f;
  if (Flag* f = persistent_flags_.Lookup(name)) return f;
  if (name == "help" && HelpFlag() != nullptr) return &help_entry_;
  for (Command* p = parent_; p != nullptr; p = p->parent_) {
    if (Flag* f = p->persistent_flags_.Lookup(name)) return f;
  }
  return nullptr;
}

Flag* Command::FindShorthand(char c) {
  if (c == 0) return nullptr;
  if (Flag* f = local_flags_.LookupShorthand(c)) return f;
  if (Flag* f = persistent_flags_.LookupShorthand(c)) return f;
  // HelpFlag has to run first, since it sets the shorthand compared after it.
  if (HelpFlag() != nullptr && help_entry_.shorthand == c) return &help_entry_;
  for (Command* p = parent_; p != nullptr; p = p->parent_) {
    if (Flag* f = p->persistent_flags_.LookupShorthand(c)) return f;
  }
  return nullptr;
}

// Compares names without building, so just the matching child gets built. A match whose builder
// yields nothing also returns nullptr.
Command* Command::FindChild(const std::string& name) const {
  for (Child& c : children_) {
    // A built child answers to its `use` as it is now.
    if ((c.cmd != nullptr ? c.cmd->Name() : c.name) == name) return Built(c);
  }
  return nullptr;
}

// Has to agree with ParseFlags on which words are values. If it skipped too few, a value such as
// "list" in "--name list" would be taken for a command; if too many, a command name would be lost
// as a value.
bool Command::ConsumesNext(const std::string& word, const std::string* next) {
  if (next == nullptr) return false;
  // A flag this command does not know may belong to the subcommand named
  // later on the line, so it is taken to have a value unless the next word
  // names a subcommand. That is asked only when needed: it builds the
  // subcommand.
  const auto unknown_takes_next = [&] { return FindChild(*next) == nullptr; };
  if (word.rfind("--", 0) == 0) {
    const std::string name = word.substr(2);
    if (name.find('=') != std::string::npos) return false;
    const Flag* f = FindFlag(name);
    if (f == nullptr) return unknown_takes_next();
    return f->type != FlagType::kBool;
  }
  const std::string letters = word.substr(1);
  for (std::size_t j = 0; j < letters.size(); ++j) {
    // Text after "=" is the value, so "-n=5" is complete in itself and nothing is taken from the
    // next word.
    if (j + 1 < letters.size() && letters[j + 1] == '=') return false;
    const Flag* f = FindShorthand(letters[j]);
    // An unknown letter followed by others, as in "-x5", is assumed to carry its value or further
    // letters in the word. Just a trailing unknown letter can reach for the next word.
    if (f == nullptr) return j + 1 == letters.size() && unknown_takes_next();
    // The first flag that is not boolean ends the cluster: "-n5" holds its value, while "-vn" with
    // a boolean v needs the next word.
    if (f->type != FlagType::kBool) return j + 1 == letters.size();
  }
  return false;
}

// Descends one level for each word that names a child of the command reached so far, stepping over
// flags and their values. With "--num 5 list", where the root does not know --num and has no child
// "5", the walk skips "5", finds "list" and leaves "--num 5" in `rest`.
Command::Lookup Command::Find(const std::vector<std::string>& words) {
  Lookup found;
  found.cmd = this;
  std::vector<bool> is_name(words.size(), false);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Words after "--" are not command names. The marker itself stays in `rest`, because
    // ParseFlags needs it too.
    if (w == "--") break;
    if (w.size() > 1 && w[0] == '-') {
      const std::string* next = i + 1 < words.size() ? &words[i + 1] : nullptr;
      if (found.cmd->ConsumesNext(w, next)) ++i;
      continue;
    }
    Command* child = found.cmd->FindChild(w);
    if (child == nullptr) {
      // Only the root rejects a word that names none of its subcommands; a
      // deeper command takes it as a positional word.
      if (found.cmd == this && HasSubCommands()) {
        found.unknown = true;
        found.word = w;
      }
      break;
    }
    is_name[i] = true;
    found.cmd = child;
  }
  // Removes the command names by position and not by text, so a flag value or argument spelled
  // like a command survives.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!is_name[i]) found.rest.push_back(words[i]);
  }
  return found;
}

// Applies flags from left to right and appends the other words to `positional`. It stops at the
// first error, and flags set before that keep their new values.
vorn::Error Command::ParseFlags(const std::vector<std::string>& words,
                                std::vector<std::string>* positional) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      positional->insert(positional->end(), words.begin() + i + 1, words.end());
      return {};
    }
    // An empty word and a lone "-" are ordinary arguments.
    if (w.size() < 2 || w[0] != '-') {
      positional->push_back(w);
      continue;
    }
    const bool has_next = i + 1 < words.size();

    if (w[1] == '-') {
      std::string name = w.substr(2);
      const std::size_t eq = name.find('=');
      std::string value;
      const bool inline_value = eq != std::string::npos;
      if (inline_value) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      Flag* f = FindFlag(name);
      if (f == nullptr) return vorn::Error::Msg("unknown flag: --" + name);
      if (!inline_value) {
        // A boolean never takes the following word: "--all false" sets it to true and leaves
        // "false" as an argument. Turning it off takes "--all=false".
        if (f->type == FlagType::kBool) {
          value = "true";
        } else if (has_next) {
          // The next word is taken as it stands, even when it begins with "-", so "--num -5"
          // passes -5.
          value = words[++i];
        } else {
          return vorn::Error::Msg("flag needs an argument: --" + name);
        }
      }
      if (vorn::Error err = f->Set(value)) return InvalidValue(*f, value, err);
      continue;
    }

    // Reads a cluster letter by letter. With v boolean and n an integer, "-vn5" sets v to true,
    // moves on, and gives n the rest of the word, "5".
    const std::string letters = w.substr(1);
    for (std::size_t j = 0; j < letters.size(); ++j) {
      Flag* f = FindShorthand(letters[j]);
      if (f == nullptr) {
        return vorn::Error::Msg("unknown shorthand flag: " +
                                vorn::QuoteChar(letters[j]) + " in " + w);
      }
      std::string value;
      bool ends_word = true;
      // Tested before the flag's type so that a boolean can be given a value too, as in
      // "-v=false". With "-n=" the value is the empty string.
      if (j + 1 < letters.size() && letters[j + 1] == '=') {
        value = letters.substr(j + 2);
      } else if (f->type == FlagType::kBool) {
        value = "true";
        ends_word = false;
      } else if (j + 1 < letters.size()) {
        value = letters.substr(j + 1);
      } else if (has_next) {
        value = words[++i];
      } else {
        return vorn::Error::Msg("flag needs an argument: " +
                                vorn::QuoteChar(letters[j]) + " in " + w);
      }
      if (vorn::Error err = f->Set(value)) return InvalidValue(*f, value, err);
      if (ends_word) break;
    }
  }
  return {};
}

// Repeated calls are harmless, since the loop finds the help command added earlier. A child the
// caller named "help" also stops the addition, and an unbuilt child is judged by its registered
// name to avoid building it.
void Command::EnsureHelpFlagAndCommand() {
  if (!HasSubCommands()) return;
  for (const Child& c : children_) {
    if (c.cmd != nullptr ? c.cmd->is_help_command_ || c.cmd->Name() == "help"
                         : c.name == "help") {
      return;
    }
  }
  auto help = std::make_unique<Command>(
      "help [command]", "Help about any command",
      "Help prints the help text of any command.\nType " + CommandPath() +
          " help [path to command] for full details.");
  help->is_help_command_ = true;
  // The raw pointer stays valid because the root owns this help command and Command cannot be
  // copied or moved.
  Command* root = this;
  help->run = [root](Command& self, RunContext&,
                     const std::vector<std::string>& args) {
    // Resolves the topic as a command line of its own, so "help" without arguments yields the root
    // and its help text. An unknown topic such as "foo bar" is reported as [`foo` `bar`] with the
    // usage text, and the run still succeeds if the write does.
    Lookup found = root->Find(args);
    if (found.unknown) {
      std::string topics;
      for (const std::string& a : args) {
        topics += (topics.empty() ? "`" : " `") + a + "`";
      }
      return WriteText(self.Out(), "Unknown help topic [" + topics + "]\n" +
                                       root->UsageText());
    }
    return WriteText(self.Out(), found.cmd->HelpText());
  };
  AddCommand(std::move(help));
}

vorn::Error Command::Execute(const std::vector<std::string>& args,
                             RunContext& ctx) {
  if (parent_ != nullptr) {
    return vorn::Error::Msg("Execute must be called on the root command");
  }
  // Has to come before Find, or "help" would be an unknown command on the first run.
  EnsureHelpFlagAndCommand();

  // Cleared again on every way out, so that Out() never dangles.
  vorn::ScopeGuard clear_ctx([this] { ctx_ = nullptr; });
  ctx_ = &ctx;

  Lookup found = Find(args);
  if (found.unknown) {
    std::string text =
        "unknown command " +
        vorn::Quote(found.word, vorn::QuoteStyle::kCommandWord) + " for " +
        vorn::Quote(CommandPath(), vorn::QuoteStyle::kCommandWord);
    const std::vector<std::string> suggestions =
        SuggestionsFor(*this, found.word);
    if (!suggestions.empty()) {
      text += "\n\nDid you mean this?\n";
      for (const std::string& s : suggestions) text += "\t" + s + "\n";
    }
    return vorn::Error::Make<UsageError>(std::move(text));
  }

  Command& cmd = *found.cmd;
  // The flag keeps its value between runs, so without this reset one --help would make later runs
  // of the same command print help again.
  cmd.help_flag_ = false;
  std::vector<std::string> positional;
  if (vorn::Error err = cmd.ParseFlags(found.rest, &positional)) {
    // Wrapping marks the failure as a usage error for the caller. Errors returned by the run
    // function below pass through with their own kind.
    return vorn::Error::Make<UsageError>(err.Text());
  }
  // Checked after the whole line has parsed, so a bad flag next to --help is reported as an error
  // instead of showing help. A command without a run function shows its help and ignores
  // positional words.
  if (cmd.help_flag_ || !cmd.Runnable()) {
    return WriteText(ctx.out, cmd.HelpText());
  }
  return cmd.run(cmd, ctx, positional);
}

}  // namespace vorn::cli
