// Command lines of any shape against a command tree shaped like the tool's:
// persistent and local flags of every kind with and without shorthands,
// nested subcommands, one that cannot run, and the automatic help. Each
// NUL-separated field of the input is one word of the command line.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/run_context.h"
#include "cli/testing/execute.h"
#include "fuzz/fuzz_input.h"

namespace {

// Flag targets for one command line. Tree registers the addresses of these members, so a Vars must
// stay in place and outlive the tree built on it. The initial values repeat the defaults passed at
// registration, such as 2 for count and "5m" for since.
struct Vars {
  bool local = false;
  std::string config;
  bool update = false;
  bool version = false;
  bool set = false;
  std::string values;
  int index = 0;
  std::string range;
  int count = 2;
  std::string since = "5m";
  bool help = false;
};

// Shared by every runnable command; it returns an empty Error, so a command body adds no failure
// of its own to what Execute reports.
vorn::Error Ran(vorn::cli::Command&, vorn::cli::RunContext&,
                const std::vector<std::string>&) {
  return vorn::Error();
}

// Shorthands are reused on purpose-built levels: `v` is a switch on the root but takes a value on
// env, and `s` is a switch on env but takes a value on `all`.
std::unique_ptr<vorn::cli::Command> Tree(Vars& v) {
  auto root = std::make_unique<vorn::cli::Command>(
      "vornadm <command>", "The tool.", "The tool, long.");
  root->run = Ran;
  root->PersistentFlags().Bool(&v.local, "local", 0, false, "Local.");
  root->PersistentFlags().String(&v.config, "config", 0, "", "Config.");
  root->LocalFlags().Bool(&v.update, "update", 'u', false, "Update.");
  root->LocalFlags().Bool(&v.version, "version", 'v', false, "Version.");
  root->SetGroups(
      {{"Essential Commands:",
        [](const vorn::cli::Command& c) { return c.Name() == "env"; }},
       {"Other Commands:", [](const vorn::cli::Command&) { return true; }}});

  auto env = std::make_unique<vorn::cli::Command>("env <app>", "Env.");
  env->run = Ran;
  env->LocalFlags().Bool(&v.set, "set", 's', false, "Set.");
  env->LocalFlags().String(&v.values, "values", 'v', "", "Values.");
  root->AddCommand(std::move(env));

  auto restart =
      std::make_unique<vorn::cli::Command>("restart <app>", "Restart.");
  restart->run = Ran;
  restart->LocalFlags().Int(&v.index, "index", 'i', 0, "Index.");
  restart->LocalFlags().String(&v.range, "range", 'r', "", "Range.");
  // The move leaves `restart` null, so `all` is attached through the pointer AddCommand returns.
  vorn::cli::Command* parent = root->AddCommand(std::move(restart));

  auto deeper = std::make_unique<vorn::cli::Command>("all", "Every instance.");
  deeper->run = Ran;
  deeper->PersistentFlags().Int(&v.count, "count", 'n', 2, "Count.");
  deeper->LocalFlags().String(&v.since, "since", 's', "5m", "Since.");
  deeper->LocalFlags().Bool(&v.help, "help", 'h', false, "Its own help.");
  parent->AddCommand(std::move(deeper));

  // `run` stays unset here, which is what makes this command not runnable.
  root->AddCommand(
      std::make_unique<vorn::cli::Command>("topic", "Not runnable."));
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::Input in(data, size);
  // "env\0-v\0x" gives the words env, -v and x. Two NULs in a row give an empty word, while a NUL
  // at the very end adds none.
  std::vector<std::string> words;
  while (!in.empty()) words.emplace_back(in.Field());

  // Built anew for each input so no parsed value carries over, and declared before `root` so that
  // it is destroyed after it.
  Vars vars;
  std::unique_ptr<vorn::cli::Command> root = Tree(vars);
  std::ostringstream out;
  vorn::Error err = vorn::cli::testing::Execute(*root, words, out);
  (void)err.Text();
  // front() needs at least one word; the lookup runs whether or not Execute failed.
  if (!words.empty()) (void)vorn::cli::SuggestionsFor(*root, words.front());
  return 0;
}
