/*
 * Exercises the command tree from the outside: most tests build a tree, hand a word list to
 * `testing::Execute` with a string stream, and compare the output, the returned error, the command
 * that ran and the flag variables with literal expectations. `Tree` is the shared fixture; its
 * flags write into one `Vars` and its run functions record their call, so a single object shows
 * the whole effect of a command line. Help tests compare with golden texts, parse tests with
 * tables of rows, and the last test sets a lazily built tree against an eagerly built one. The
 * trees keep state between runs, so the table loops build a fresh one for each row.
 */
#include "cli/command.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/testing/execute.h"

namespace vorn::cli {
namespace {

// Ends without a newline, while `kRootHelp` repeats the same text followed by one and a blank
// line: the help code supplies that spacing. A change of wording has to be made in both constants.
constexpr char kRootLong[] =
    "To create, deploy, and maintain your Brenvik vorn apps with ease. With "
    "this tool, you can:\n"
    "    * Register/unregister an vorn app;\n"
    "    * Build and deploy an vorn app;\n"
    "    * List existing vorn apps;\n"
    "    * Start/stop/query vorn app instances;\n"
    "    * Retrieve vorn app instance log;\n"
    "    * and more, please see man pages for more details.\n"
    "    * WARNING: command buildlog\u3001chver\u3001rmversion\u3001unapply"
    "\u3001unreg\u3001versions have been deprecated. It is recommended not to "
    "use them.";

// Everything the command lines below can set, with the tree's defaults.
struct Vars {
  bool local = false;
  std::string config;
  bool update = false;
  bool show_version = false;
  bool set = false;
  bool del = false;
  std::string values;
  int num = 0;
  int index = 0;
  std::string range;
  bool build = false;
  // The non-zero defaults here and in `since` have to match those `Tree` registers for `--count`
  // and `--since`. Registration writes the default into the variable, so a mismatch would fail
  // even the `Forms` rows that never mention `log`.
  int count = 2;
  std::string since = "5m";
  std::string version;

  // Compares every member, so a `Forms` row checks not only the flag it sets but also that no
  // other variable moved.
  bool operator==(const Vars&) const = default;
};

// Lets the test framework print both sides when two `Vars` differ. Unlike the defaulted
// comparison, it does not pick up a new field by itself; one left out here would make a failure
// show two identical-looking lines.
std::ostream& operator<<(std::ostream& os, const Vars& v) {
  return os << "local=" << v.local << " config=" << v.config
            << " update=" << v.update << " show_version=" << v.show_version
            << " set=" << v.set << " del=" << v.del << " values=" << v.values
            << " num=" << v.num << " index=" << v.index << " range=" << v.range
            << " build=" << v.build << " count=" << v.count
            << " since=" << v.since << " version=" << v.version;
}

// A small tree shaped like the tool's: a runnable root with the four global
// flags and the four help groups, and a few subcommands with flags of every
// kind. Every run function records which command ran and its words.
struct Tree {
  // The flags hold pointers into this member and the run functions capture `this`, so a `Tree` has
  // to stay where it was built. Moving one would leave the commands writing to the old object.
  Vars vars;
  std::unique_ptr<Command> root;
  std::string ran;  // name of the command whose run function was called
  std::vector<std::string> args;

  Tree() {
    root = std::make_unique<Command>(
        "vornadm <command>", "Brenvik vorn command-line tool.", kRootLong);
    // Being runnable gives the root its `vornadm <command> [flags]` usage line and lets an empty
    // command line run it instead of showing help.
    root->run = Recorder();
    // Persistent flags are accepted before or after a subcommand's name and appear under "Global
    // Flags" in its help. A shorthand of 0 means the flag has the long form alone.
    root->PersistentFlags().Bool(&vars.local, "local", 0, false,
                                 "Connect to local backend.");
    root->PersistentFlags().String(&vars.config, "config", 0, "",
                                   "Use local host config file.");
    // Local to the root: `list -u` is an unknown shorthand. This also leaves `-v` free for `env`
    // and `log`, which give it a string value.
    root->LocalFlags().Bool(&vars.update, "update", 'u', false,
                            "Update vornadm to the latest version.");
    root->LocalFlags().Bool(&vars.show_version, "version", 'v', false,
                            "Show version of this tool.");
    // The groups are predicates on commands, not lists of them, so they can be set before any
    // child exists.
    root->SetGroups(Groups());

    // The children are added out of alphabetical order on purpose of the checks: help and
    // `Commands()` give them sorted by name, so an insertion-order listing would not match the
    // golden texts.
    Add("login",
        "Login with your Brenvik account credenitials, you MUST "
        "login before running other commands.");
    Add("list", "Print all of vorn apps user has been created.");
    Add("build <app>", "Deploy an vorn app.");
    Command* env = Add("env <app>",
                       "Print, set, or delete the vorn app environment "
                       "variables.");
    env->LocalFlags().Bool(&vars.set, "set", 's', false, "Set variables.");
    env->LocalFlags().Bool(&vars.del, "delete", 'd', false,
                           "Delete variables.");
    env->LocalFlags().String(&vars.values, "values", 'v', "",
                             "Variables as name=value pairs.");
    Command* resize =
        Add("resize <app>", "Resize number of running vorn instances.");
    resize->LocalFlags().Int(&vars.num, "num", 'n', 0, "Number of instances.");
    Command* start =
        Add("start <app>", "Start one or more instances of an vorn app.");
    start->LocalFlags().Int(&vars.index, "index", 'i', 0, "Instance index.");
    start->LocalFlags().String(&vars.range, "range", 'r', "",
                               "Instance range.");
    Command* log = Add("log <app>", "Print run log or build log of vorn apps.");
    // The blanks and newlines around the sentence are there to be trimmed; `kLogHelp` starts
    // directly with "Print" and has a single blank line before "Usage:".
    log->long_help = "\n  Print the run log of an app, or its build log.\n\n";
    log->LocalFlags().Bool(&vars.build, "build", 'b', false,
                           "Print the build log.");
    log->LocalFlags().Int(&vars.count, "count", 'c', 2, "Lines to show.");
    log->LocalFlags().String(&vars.since, "since", 0, "5m", "Window start.");
    log->LocalFlags().String(&vars.version, "version", 'v', "",
                             "Version of the app.");
    // The command's name is the first word of its use text, here `versions`. Groups, listings and
    // suggestions work with that name, not with the argument pattern after it.
    Add("versions <app> [-v <version>]",
        "[DEPRECATED] Print version information of a vorn app.  Please use "
        "`vornadm version <app> -l [-v <version>]` instead.");
    Add("stop <app>", "Stop one or more instances of an vorn app.");
    Add("state <app>", "Inspect one or more instances' state of an vorn app.");
  }

  // One function serves the whole tree because it takes the name from the command it is handed. It
  // overwrites the previous record, so `ran` and `args` describe the latest run, and `ran` stays
  // empty if no recorder was called.
  RunFunc Recorder() {
    return [this](Command& cmd, RunContext&,
                  const std::vector<std::string>& words) {
      ran = cmd.Name();
      args = words;
      return vorn::Error();
    };
  }

  // The root takes ownership; the returned pointer is a borrowed one for adding flags or changing
  // fields, valid as long as the root keeps the command.
  Command* Add(const std::string& use, const std::string& short_help) {
    auto cmd = std::make_unique<Command>(use, short_help);
    cmd->run = Recorder();
    return root->AddCommand(std::move(cmd));
  }

  static std::vector<CommandGroup> Groups() {
    // The set is captured by value, as `[=]` does below, because the predicates outlive this call.
    // A reference to these local sets would dangle by the time help is printed.
    auto in = [](std::set<std::string> names) {
      return [names](const Command& c) { return names.count(c.Name()) > 0; };
    };
    const std::set<std::string> deprecated = {"buildlog", "chver", "rmversion",
                                              "unapply",  "unreg", "versions"};
    const std::set<std::string> essential = {"build", "list", "reg", "resize",
                                             "version"};
    // The order here is the order of the help sections. The third predicate negates the other
    // three, so each name falls into exactly one group, and a new command named in no set lands
    // under "Other Commands". Names without a command in this tree, such as `reg`, simply match
    // nothing.
    return {
        {"Login Commands:", in({"login"})},
        {"Essential Commands:", in(essential)},
        {"Other Commands:",
         [=](const Command& c) {
           return c.Name() != "login" && !essential.count(c.Name()) &&
                  !deprecated.count(c.Name());
         }},
        {"Deprecated Commands:", in(deprecated)},
    };
  }
};

// Command names are padded to 11 columns plus a blank: `login` takes 5 and is followed by 7
// blanks, `versions` takes 8 and is followed by 4. Flags align on the widest entry of their
// section, here `--config string`, with three blanks after it, and those without a shorthand are
// indented to line up with the rest.
constexpr char kRootHelp[] =
    "To create, deploy, and maintain your Brenvik vorn apps with ease. With "
    "this tool, you can:\n"
    "    * Register/unregister an vorn app;\n"
    "    * Build and deploy an vorn app;\n"
    "    * List existing vorn apps;\n"
    "    * Start/stop/query vorn app instances;\n"
    "    * Retrieve vorn app instance log;\n"
    "    * and more, please see man pages for more details.\n"
    "    * WARNING: command buildlog\u3001chver\u3001rmversion\u3001unapply"
    "\u3001unreg\u3001versions have been deprecated. It is recommended not to "
    "use them.\n"
    "\n"
    "Usage:\n"
    "  vornadm <command> [flags]\n"
    "  vornadm [command]\n"
    "\n"
    "Login Commands:\n"
    "  login       Login with your Brenvik account credenitials, you MUST "
    "login before running other commands.\n"
    "\n"
    "Essential Commands:\n"
    "  build       Deploy an vorn app.\n"
    "  list        Print all of vorn apps user has been created.\n"
    "  resize      Resize number of running vorn instances.\n"
    "\n"
    "Other Commands:\n"
    "  env         Print, set, or delete the vorn app environment variables.\n"
    "  log         Print run log or build log of vorn apps.\n"
    "  start       Start one or more instances of an vorn app.\n"
    "  state       Inspect one or more instances' state of an vorn app.\n"
    "  stop        Stop one or more instances of an vorn app.\n"
    "\n"
    "Deprecated Commands:\n"
    "  versions    [DEPRECATED] Print version information of a vorn app.  "
    "Please use `vornadm version <app> -l [-v <version>]` instead.\n"
    "\n"
    "Flags:\n"
    "      --config string   Use local host config file.\n"
    "  -h, --help            help for vornadm\n"
    "      --local           Connect to local backend.\n"
    "  -u, --update          Update vornadm to the latest version.\n"
    "  -v, --version         Show version of this tool.\n"
    "\n"
    "Use \"vornadm [command] --help\" for more information about a command.\n";

// Each flag section computes its own width, so `--help` sits close to its text here although the
// global section is wider. The root's `-u` and `-v` are absent because they are not persistent.
constexpr char kListHelp[] =
    "Print all of vorn apps user has been created.\n"
    "\n"
    "Usage:\n"
    "  vornadm list [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for list\n"
    "\n"
    "Global Flags:\n"
    "      --config string   Use local host config file.\n"
    "      --local           Connect to local backend.\n";

// Shows how a flag's type and default appear: a boolean has no type word, a string default is
// quoted, an integer default is not, and the empty default of `--version` is left out. The
// generated `--help` is sorted in among the command's own flags.
constexpr char kLogHelp[] =
    "Print the run log of an app, or its build log.\n"
    "\n"
    "Usage:\n"
    "  vornadm log <app> [flags]\n"
    "\n"
    "Flags:\n"
    "  -b, --build            Print the build log.\n"
    "  -c, --count int        Lines to show. (default 2)\n"
    "  -h, --help             help for log\n"
    "      --since string     Window start. (default \"5m\")\n"
    "  -v, --version string   Version of the app.\n"
    "\n"
    "Global Flags:\n"
    "      --config string   Use local host config file.\n"
    "      --local           Connect to local backend.\n";

TEST(HelpTextTest, GoldenTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Several routes have to reach the same text: a flag before or after the name, or the `help`
  // command. In the last row the word left over after a known topic is ignored; an unknown first
  // topic is handled differently, as the next test shows.
  const Case cases[] = {
      {{}, kRootHelp},  // the root's run function is replaced below
      {{"-h"}, kRootHelp},
      {{"help"}, kRootHelp},
      {{"help", "list"}, kListHelp},
      {{"list", "--help"}, kListHelp},
      {{"--local", "list", "-h"}, kListHelp},
      {{"log", "-h"}, kLogHelp},
      {{"help", "log", "extra"}, kLogHelp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree tree;
    tree.root->run = [](Command& cmd, RunContext&,
                        const std::vector<std::string>&) {
      cmd.Out() << cmd.HelpText();
      return vorn::Error();
    };
    std::ostringstream out;
    vorn::Error err = testing::Execute(*tree.root, c.args, out);
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(out.str(), c.want);
    EXPECT_EQ(tree.ran, "");
  }
}

TEST(HelpTextTest, UnknownHelpTopicPrintsRootUsage) {
  Tree tree;
  std::ostringstream out;
  // An unknown topic is not an error: the run succeeds, and the message, with each word in
  // backquotes, goes to the output before the usage text.
  ASSERT_TRUE(testing::Execute(*tree.root, {"help", "foo", "bar"}, out).ok());
  const std::string usage = tree.root->UsageText();
  EXPECT_EQ(out.str(), "Unknown help topic [`foo` `bar`]\n" + usage);
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(usage.rfind("Usage:\n  vornadm <command> [flags]\n", 0), 0u);
  EXPECT_EQ(tree.ran, "");
}

TEST(HelpTextTest, HelpCommandIsNeverListedNorSuggested) {
  Tree tree;
  std::ostringstream out;
  // The run has to come first. Without it the tree holds no `help` command, and the checks that it
  // is left out of listings and suggestions would prove nothing.
  ASSERT_TRUE(testing::Execute(*tree.root, {"list"}, out).ok());  // adds `help`
  std::vector<std::string> names;
  for (const Command* c : tree.root->Commands()) names.push_back(c->Name());
  EXPECT_NE(std::find(names.begin(), names.end(), "help"), names.end());
  EXPECT_EQ(tree.root->HelpText(), kRootHelp);
  // "hel" is one letter short of `help`, close enough to be suggested if that command were not
  // excluded.
  EXPECT_EQ(SuggestionsFor(*tree.root, "hel"), std::vector<std::string>{});
}

// A hidden command runs like any other, with its words unparsed after
// "--", but no listing, suggestion or "Other Commands" group shows it.
TEST(HelpTextTest, HiddenCommandRunsButIsNeverListedNorSuggested) {
  Tree tree;
  Command* secret = tree.Add("statex", "Machine interface.");
  // The "Other Commands" predicate accepts `statex`, so this flag alone keeps it out of the help.
  // Asking for suggestions for its exact name then yields the visible neighbour `state`, one
  // letter away.
  secret->hidden = true;
  EXPECT_EQ(tree.root->HelpText(), kRootHelp);
  EXPECT_FALSE(secret->IsAvailable());
  EXPECT_EQ(SuggestionsFor(*tree.root, "statex"),
            std::vector<std::string>{"state"});

  std::ostringstream out;
  ASSERT_TRUE(
      testing::Execute(*tree.root, {"statex", "--", "build", "-f"}, out).ok());
  EXPECT_EQ(tree.ran, "statex");
  EXPECT_EQ(tree.args, (std::vector<std::string>{"build", "-f"}));
  EXPECT_EQ(out.str(), "");
}

TEST(HelpTextTest, ReplacedFunctionsAreInherited) {
  Tree tree;
  // Set on the root but reaching `list`, whose default help is its description, a blank line and
  // whatever the inherited usage function returns. The help function set on `list` further down
  // replaces all of that for `list` and leaves the root's help as it was.
  tree.root->SetUsageFunc([](const Command& c) { return "U:" + c.Name(); });
  // Sorted by name the children begin `build`, `env`, `list`, so index 2 is `list`. That holds
  // only before a run: the `help` command added by `Execute` would sort ahead of it and shift it
  // to 3.
  Command* list = tree.root->Commands()[2];
  ASSERT_EQ(list->Name(), "list");
  EXPECT_EQ(list->HelpText(),
            "Print all of vorn apps user has been created.\n\nU:list");
  list->SetHelpFunc([](const Command& c) { return "H:" + c.Name(); });
  EXPECT_EQ(list->HelpText(), "H:list");
  EXPECT_EQ(tree.root->HelpText().substr(0, 9), "To create");
}

TEST(HelpTextTest, WithoutGroupsOneSectionListsAll) {
  Command root("tool", "A tool.");
  root.run = [](Command&, RunContext&, const std::vector<std::string>&) {
    return vorn::Error();
  };
  // At 18 characters the name overflows the padded column, so a single blank separates it from its
  // text.
  auto sub = std::make_unique<Command>("a-rather-long-name", "Long.");
  sub->run = root.run;
  root.AddCommand(std::move(sub));
  // Left out of the listing because it has neither a run function nor children; its `hidden` field
  // is not touched.
  auto hidden = std::make_unique<Command>("notrunnable", "Not runnable.");
  root.AddCommand(std::move(hidden));
  EXPECT_EQ(root.UsageText(),
            "Usage:\n"
            "  tool [flags]\n"
            "  tool [command]\n"
            "\n"
            "Available Commands:\n"
            "  a-rather-long-name Long.\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for tool\n"
            "\n"
            "Use \"tool [command] --help\" for more information about a "
            "command.\n");
}

// Parsing: which command runs, with which words, and what the flags hold.
TEST(ParseTest, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string ran;
    std::vector<std::string> words;
    // Edits a default `Vars`, so a row states just what its command line changes.
    std::function<void(Vars&)> want;
  };
  const Case cases[] = {
      {{}, "vornadm", {}, [](Vars&) {}},
      {{"-v"}, "vornadm", {}, [](Vars& v) { v.show_version = true; }},
      {{"-uv"},
       "vornadm",
       {},
       [](Vars& v) {
         v.update = true;
         v.show_version = true;
       }},
      {{"--local", "list"}, "list", {}, [](Vars& v) { v.local = true; }},
      {{"list", "--local"}, "list", {}, [](Vars& v) { v.local = true; }},
      {{"--config", "list", "list"},
       "list",
       {},
       [](Vars& v) { v.config = "list"; }},
      {{"--config=h.json", "list", "--local=false"},
       "list",
       {},
       [](Vars& v) { v.config = "h.json"; }},
      {{"list", "--local=true", "x"},
       "list",
       {"x"},
       [](Vars& v) { v.local = true; }},
      // A boolean never takes the next word.
      {{"list", "--local", "false"},
       "list",
       {"false"},
       [](Vars& v) { v.local = true; }},
      // Flags anywhere among the words; "--" ends them.
      {{"resize", "-n", "3", "app"},
       "resize",
       {"app"},
       [](Vars& v) { v.num = 3; }},
      {{"resize", "app", "--num=+7"},
       "resize",
       {"app"},
       [](Vars& v) { v.num = 7; }},
      {{"resize", "app", "-n4"}, "resize", {"app"}, [](Vars& v) { v.num = 4; }},
      {{"resize", "app", "-n=5"},
       "resize",
       {"app"},
       [](Vars& v) { v.num = 5; }},
      {{"resize", "-n", "-1", "app"},
       "resize",
       {"app"},
       [](Vars& v) { v.num = -1; }},
      {{"resize", "--num", "-2147483648", "a"},
       "resize",
       {"a"},
       [](Vars& v) { v.num = -2147483648; }},
      {{"resize", "--", "-n", "3", "--local"},
       "resize",
       {"-n", "3", "--local"},
       [](Vars&) {}},
      {{"resize", "a", "-", "b"}, "resize", {"a", "-", "b"}, [](Vars&) {}},
      // A subcommand's own flag may come before its name.
      {{"-n", "3", "resize", "app"},
       "resize",
       {"app"},
       [](Vars& v) { v.num = 3; }},
      {{"-b", "log", "app"}, "log", {"app"}, [](Vars& v) { v.build = true; }},
      {{"start", "-i", "-1", "a"},
       "start",
       {"a"},
       [](Vars& v) { v.index = -1; }},
      {{"start", "a", "-r", "-1:2"},
       "start",
       {"a"},
       [](Vars& v) { v.range = "-1:2"; }},
      {{"log", "a", "-c", "-2", "-bv", "3"},
       "log",
       {"a"},
       [](Vars& v) {
         // `-c` takes the next word even though it starts with a dash, giving -2. In `-bv 3` the
         // boolean `b` takes nothing and `v`, the last letter, takes "3". Here `-v` is the version
         // string of `log`, not the root's boolean, so `show_version` stays false.
         v.count = -2;
         v.build = true;
         v.version = "3";
       }},
      {{"log", "a", "--since="}, "log", {"a"}, [](Vars& v) { v.since = ""; }},
      // Combined shorthands, the last one taking a value.
      {{"env", "a", "-sd"},
       "env",
       {"a"},
       [](Vars& v) {
         v.set = true;
         v.del = true;
       }},
      {{"env", "a", "-sva1=A1"},
       "env",
       {"a"},
       [](Vars& v) {
         // `s` is a boolean, so scanning goes on to `v`, which takes the rest of the word,
         // "a1=A1". An "=" directly after the letter is dropped as a separator, which is why
         // `-v=a1=A1` in the next row gives the same value.
         v.set = true;
         v.values = "a1=A1";
       }},
      {{"env", "a", "-v=a1=A1"},
       "env",
       {"a"},
       [](Vars& v) { v.values = "a1=A1"; }},
      {{"env", "-sv", "a1=A1", "a"},
       "env",
       {"a"},
       [](Vars& v) {
         v.set = true;
         v.values = "a1=A1";
       }},
      {{"env", "a", "-s=false", "-d=true"},
       "env",
       {"a"},
       [](Vars& v) { v.del = true; }},
      // Only the root rejects unknown words; the others get them.
      {{"list", "foo", "bar"}, "list", {"foo", "bar"}, [](Vars&) {}},
      {{"--", "list"}, "vornadm", {"list"}, [](Vars&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree tree;
    std::ostringstream out;
    vorn::Error err = testing::Execute(*tree.root, c.args, out);
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(tree.ran, c.ran);
    EXPECT_EQ(tree.args, c.words);
    Vars want;
    c.want(want);
    EXPECT_EQ(tree.vars, want);
  }
}

TEST(ParseTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Suggestions ignore case and tolerate small differences: for "lis", `list` is one edit away and
  // `log` two, while `login` needs three and is left out. The integer rows separate malformed text
  // from a well-formed number that does not fit: 2147483648 is one past the largest 32-bit value.
  // The last row shows that an unknown word is quoted with escapes, so a newline in it cannot
  // break the message.
  const Case cases[] = {
      {{"resize", "-n", "abc"},
       "invalid argument \"abc\" for \"-n, --num\" flag: not a decimal "
       "integer"},
      {{"resize", "--num=1.5"},
       "invalid argument \"1.5\" for \"-n, --num\" flag: not a decimal "
       "integer"},
      {{"resize", "-n", ""},
       "invalid argument \"\" for \"-n, --num\" flag: not a decimal integer"},
      {{"resize", "-n", "0x10"},
       "invalid argument \"0x10\" for \"-n, --num\" flag: not a decimal "
       "integer"},
      {{"resize", "-n", "2147483648"},
       "invalid argument \"2147483648\" for \"-n, --num\" flag: value out of "
       "range"},
      {{"list", "--local=maybe"},
       "invalid argument \"maybe\" for \"--local\" flag: not a boolean"},
      {{"list", "--foo"}, "unknown flag: --foo"},
      {{"list", "--foo=1"}, "unknown flag: --foo"},
      {{"list", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"env", "-sx"}, "unknown shorthand flag: 'x' in -sx"},
      // -u and -v belong to the root only.
      {{"list", "-u"}, "unknown shorthand flag: 'u' in -u"},
      {{"resize", "a", "--num"}, "flag needs an argument: --num"},
      {{"resize", "a", "-n"}, "flag needs an argument: 'n' in -n"},
      {{"env", "a", "-sv"}, "flag needs an argument: 'v' in -sv"},
      {{"list", "--config"}, "flag needs an argument: --config"},
      {{"--bogus", "list"}, "unknown flag: --bogus"},
      {{"xyzzy"}, "unknown command \"xyzzy\" for \"vornadm\""},
      {{"--local", "lis", "-h"},
       "unknown command \"lis\" for \"vornadm\"\n\nDid you mean this?\n"
       "\tlist\n\tlog\n"},
      {{"LSIT"},
       "unknown command \"LSIT\" for \"vornadm\"\n\nDid you mean this?\n"
       "\tlist\n"},
      {{"sta"},
       "unknown command \"sta\" for \"vornadm\"\n\nDid you mean this?\n"
       "\tstart\n\tstate\n\tstop\n"},
      {{"Version"},
       "unknown command \"Version\" for \"vornadm\"\n\nDid you mean this?\n"
       "\tversions\n"},
      {{"a\"b\n"}, "unknown command \"a\\\"b\\n\" for \"vornadm\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree tree;
    std::ostringstream out;
    vorn::Error err = testing::Execute(*tree.root, c.args, out);
    // Errors come back to the caller as text and are not printed, and no run function is called
    // once parsing has failed.
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(tree.ran, "");
  }
}

TEST(ParseTest, RunErrorsTravelBackUnprinted) {
  Tree tree;
  // The index is taken before `Execute` adds `help`, so it still means `list`.
  tree.root->Commands()[2]->run = [](Command&, RunContext&,
                                     const std::vector<std::string>&) {
    return vorn::Error::Msg("boom");
  };
  std::ostringstream out;
  EXPECT_EQ(testing::Execute(*tree.root, {"list"}, out).Text(), "boom");
  EXPECT_EQ(out.str(), "");
}

TEST(ParseTest, NotRunnableCommandShowsItsHelp) {
  Command root("tool", "A tool.");
  // Neither command can run, so both show help and succeed. The root's "Usage:" heading has no
  // lines under it, since its only child is not available; the childless `group` gets just its
  // description and a blank line.
  root.AddCommand(std::make_unique<Command>("group", "A group."));
  std::ostringstream out;
  ASSERT_TRUE(testing::Execute(root, {}, out).ok());
  EXPECT_EQ(out.str(),
            "A tool.\n\nUsage:\n\nFlags:\n  -h, --help   help for tool\n");
  // Empties the stream so that the second comparison sees the output of the second run alone.
  out.str("");
  ASSERT_TRUE(testing::Execute(root, {"group"}, out).ok());
  EXPECT_EQ(out.str(), "A group.\n\n");
}

TEST(FlagSetTest, DuplicatesAreIgnored) {
  FlagSet set;
  // `a` starts out as true so that the check for false proves that registering a flag stores its
  // default in the variable.
  bool a = true, b = false;
  int n = 0;
  set.Bool(&a, "all", 'a', false, "All.");
  // The name is taken, so the whole registration is dropped: `n` keeps 0 rather than receiving the
  // default 3, and "all" remains a boolean.
  set.Int(&n, "all", 'n', 3, "Again.");
  // Only the shorthand clashes here. The flag is kept under its long name with shorthand 0, and
  // its default is still stored.
  set.Bool(&b, "also", 'a', true, "Also.");
  set.Bool(nullptr, "none", 'x', false, "No variable.");
  EXPECT_FALSE(a);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(b);
  EXPECT_EQ(set.Lookup("all")->type, FlagType::kBool);
  EXPECT_EQ(set.Lookup("also")->shorthand, 0);
  EXPECT_EQ(set.Lookup("none"), nullptr);
  EXPECT_EQ(set.Usages(), "  -a, --all    All.\n      --also   Also.\n");
}

// Children added by name are built only when a command line, a help topic
// or a listing needs them, each at most once; the texts are those of a tree
// built whole.
TEST(LazyCommandTest, ChildrenAreBuiltOnlyWhenNeeded) {
  struct Lazy {
    bool show_version = false;
    std::string config;
    int count = 0;
    // Counts factory calls per command name. A name gets an entry when it is first built, so an
    // absent name means the command was not needed.
    std::map<std::string, int> builds;
    std::string ran;
    std::unique_ptr<Command> root;

    explicit Lazy(bool eager) {
      root = std::make_unique<Command>("vornadm <command>", "The tool.");
      root->run = [this](Command& cmd, RunContext&,
                         const std::vector<std::string>&) {
        ran = cmd.Name();
        return vorn::Error();
      };
      root->PersistentFlags().String(&config, "config", 0, "", "Hosts file.");
      root->LocalFlags().Bool(&show_version, "version", 'v', false,
                              "Show the version.");
      for (const char* use : {"list", "log <app>", "state <app>"}) {
        // Captures the pointer `use` by value because a lazy factory runs long after this loop has
        // ended; the string literal it points to lives for the whole program.
        auto make = [this, use] {
          auto cmd = std::make_unique<Command>(use, std::string("Does ") + use);
          ++builds[cmd->Name()];
          cmd->run = [this](Command& c, RunContext&,
                            const std::vector<std::string>&) {
            ran = c.Name();
            return vorn::Error();
          };
          if (cmd->Name() == "log") {
            // Registering the flag stores 2 in `count`. In a lazy tree that happens when `log` is
            // built, and until then `count` is 0.
            cmd->LocalFlags().Int(&count, "count", 'c', 2, "Lines to show.");
          }
          return cmd;
        };
        if (eager) {
          root->AddCommand(make());
        } else {
          // The tree has to know the name without calling the factory, so it is cut from the use
          // text: "log <app>" gives "log". "list" has no blank, `find` returns `npos`, and
          // `substr` keeps the whole text.
          const std::string use_text = use;
          root->AddCommand(use_text.substr(0, use_text.find(' ')), make);
        }
      }
    }
    std::set<std::string> Built() const {
      std::set<std::string> names;
      for (const auto& [name, n] : builds) {
        EXPECT_EQ(n, 1) << name << " was built more than once";
        names.insert(name);
      }
      return names;
    }
  };
  // In the second row "list" is the value of `--config`, so it must not cause a build. A full
  // listing builds all three commands, and so does the misspelt "lst", whose suggestions draw on
  // the whole set.
  struct Case {
    std::vector<std::string> args;
    std::set<std::string> built;
    std::string ran;  // "" when help was shown instead
  } cases[] = {
      {{"-v"}, {}, "vornadm"},
      {{"--config", "list", "-v"}, {}, "vornadm"},
      {{"list"}, {"list"}, "list"},
      {{"--config", "h.json", "log", "-c", "3", "app"}, {"log"}, "log"},
      {{"help", "state"}, {"state"}, ""},
      {{"state", "--help"}, {"state"}, ""},
      {{"--help"}, {"list", "log", "state"}, ""},
      {{"lst"}, {"list", "log", "state"}, ""},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Lazy lazy(false);
    std::ostringstream out;
    vorn::Error err = testing::Execute(*lazy.root, c.args, out);
    (void)testing::Execute(*lazy.root, c.args, out);  // builds nothing again
    // Checked after two runs of the same tree, so a command rebuilt by the second run would show
    // up as a count of 2.
    EXPECT_EQ(lazy.Built(), c.built);
    EXPECT_EQ(lazy.ran, c.ran);
    Lazy eager(true);
    std::ostringstream eager_out;
    vorn::Error eager_err = testing::Execute(*eager.root, c.args, eager_out);
    (void)testing::Execute(*eager.root, c.args, eager_out);
    // Each stream has collected the output of both runs, so this compares the repeated run as well
    // as the first; the error texts below come from the first run.
    EXPECT_EQ(out.str(), eager_out.str());
    EXPECT_EQ(err.Text(), eager_err.Text());
    // Comparable only once `log` has been built: before that the lazy tree still has 0 where the
    // eager one already has the default 2.
    if (c.built.count("log") > 0) {
      EXPECT_EQ(lazy.count, eager.count);
    }
  }
}

}  // namespace
}  // namespace vorn::cli
