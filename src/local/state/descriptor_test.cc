/*
 * Runs ParseDescriptor over tables of small YAML texts, comparing the fields of what it accepts
 * and the exact error of what it refuses, and runs DescriptorFault over descriptors built by hand.
 * Two further tests feed texts that are hard on the parser itself and look only at how the error
 * begins. Each table is walked in a loop with SCOPED_TRACE, so that a failure shows its row. The
 * tests share no state; the one input from outside is the example app's descriptor, read from the
 * source tree.
 */
#include "local/state/descriptor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace vorn::local {
namespace {

using ::testing::StartsWith;

// Reads the example from the source tree, so the example itself must keep parsing. A file that
// cannot be opened gives an empty text, which is refused because its top is not a mapping, so a
// moved example fails the test instead of being passed over.
std::string ExampleDescriptor() {
  std::ifstream in(std::string(VORNADM_SOURCE_DIR) +
                   "/examples/hello/vorn.yaml");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ParseDescriptorTest, ReadsGoodDocuments) {
  struct Case {
    std::string what;
    std::string text;
    // Filled by position in the rows below: name, description, runtime, entry, command, port. The
    // first five are all strings, so reordering the fields of Descriptor would still compile and
    // mix up the expectations.
    Descriptor want;
  };
  // Rows without a name expect "myapp", the app name passed in the loop, and rows without a port
  // expect 8080. Ports 1 and 65535 are the two ends of the range. In the folded description the
  // inner line break becomes a space and the last one stays.
  const std::vector<Case> cases = {
      {"the example app",
       ExampleDescriptor(),
       {"hello", "A first vorn app that greets whoever asks.", "python3",
        "src/app.py", "", 8080}},
      {"defaults",
       "runtime: python3\nentry: main.py\n",
       {"myapp", "", "python3", "main.py", "", 8080}},
      {"command with a port",
       "# served by its own binary\n"
       "runtime: command\n"
       "command: ./server --port $PORT\n"
       "port: 9000\n",
       {"myapp", "", "command", "", "./server --port $PORT", 9000}},
      {"keys without a value count as not given",
       "name:\ndescription: ~\nruntime: command\ncommand: run\nport:\n",
       {"myapp", "", "command", "", "run", 8080}},
      {"texts quoted, folded and numeric",
       "name: \"quoted\"\n"
       "description: >\n  two\n  lines\n"
       "runtime: 'python3'\n"
       "entry: ./app/main.py\n"
       "port: 65535\n",
       {"quoted", "two lines\n", "python3", "./app/main.py", "", 65535}},
      {"a flow mapping",
       "{runtime: command, command: \"sh -c 'x'\", port: 1}",
       {"myapp", "", "command", "", "sh -c 'x'", 1}},
      {"the other runtime's field is kept",
       "runtime: command\ncommand: x\nentry: y.py\n",
       {"myapp", "", "command", "y.py", "x", 8080}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vorn::Result<Descriptor> got = ParseDescriptor(c.text, "myapp");
    // Ends the whole test, because the fields of a refused text say nothing; later rows are then
    // not run.
    ASSERT_TRUE(got.ok()) << got.err.Text();
    EXPECT_EQ(got.value.name, c.want.name);
    EXPECT_EQ(got.value.description, c.want.description);
    EXPECT_EQ(got.value.runtime, c.want.runtime);
    EXPECT_EQ(got.value.entry, c.want.entry);
    EXPECT_EQ(got.value.command, c.want.command);
    EXPECT_EQ(got.value.port, c.want.port);
  }
}

TEST(ParseDescriptorTest, NamesTheFaultAndItsLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The offending scalar is quoted after this text. Digits alone are not enough: a quoted "8080"
  // is a text, and 99999999999999999999 does not fit in 64 bits.
  const std::string port_range = "port must be an integer from 1 to 65535";
  const std::vector<Case> cases = {
      // Not YAML at all.
      {"runtime: python3\nentry: [a.py\n",
       "line 3: end of sequence flow not found"},
      {"runtime: python3\nentry: a.py\n  port: 1\n",
       "line 3: illegal map value"},
      {"runtime: *nope\n", "line 1: the referenced anchor is not defined"},
      {"runtime: python3\nname: caf\xc3\n", "line 2: not valid UTF-8"},
      {"runtime: python3\nname: \xed\xa0\x80\n", "line 2: not valid UTF-8"},
      {"runtime: command\ncommand: x\n---\nname: y\n",
       "line 4: more than one document"},
      // The shape of the document.
      {"", "line 1: the top is not a mapping"},
      {"# only a comment\n", "line 1: the top is not a mapping"},
      {"just some text\n", "line 1: the top is not a mapping"},
      {"\n- runtime: python3\n", "line 2: the top is not a mapping"},
      {"runtime: python3\nentry: a.py\nprot: 80\n",
       "line 3: unknown key \"prot\" (known: name, description, runtime, "
       "entry, command, port)"},
      {"? [a, b]\n: 1\n", "line 1: a key must be a text, not a list"},
      {"name: a\nruntime: command\ncommand: x\nname: b\n",
       "line 4: key \"name\" given twice"},
      // Fields of the wrong kind.
      {"name: [a, b]\nruntime: command\ncommand: x\n",
       "line 1: name must be a text, not a list"},
      {"runtime: command\ncommand: x\ndescription:\n  text: 1\n",
       "line 4: description must be a text, not a mapping"},
      {"runtime:\n  - python3\n", "line 2: runtime must be a text, not a list"},
      // The runtime and what it needs.
      {"name: x\n", "line 1: runtime is missing (known: python3, command)"},
      {"# about\n\nname: x\n",
       "line 3: runtime is missing (known: python3, command)"},
      {"name: x\nruntime:\n",
       "line 2: runtime is missing (known: python3, command)"},
      {"name: x\nruntime: ruby\n",
       "line 2: unknown runtime \"ruby\" (known: python3, command)"},
      {"runtime: Python3\n",
       "line 1: unknown runtime \"Python3\" (known: python3, command)"},
      {"name: x\nruntime: python3\n",
       "line 2: entry is missing for runtime python3"},
      {"runtime: python3\nentry: \"\"\n",
       "line 2: entry is missing for runtime python3"},
      {"runtime: python3\nentry: /srv/app.py\n",
       "line 2: entry \"/srv/app.py\" is absolute; it must be a path inside "
       "the release"},
      {"runtime: python3\nentry: src/../../app.py\n",
       "line 2: entry \"src/../../app.py\" leads outside the release"},
      {"runtime: python3\nentry: ..\n",
       "line 2: entry \"..\" leads outside the release"},
      {"runtime: command\n", "line 1: command is missing for runtime command"},
      {"runtime: command\ncommand:\n",
       "line 1: command is missing for runtime command"},
      {"runtime: command\ncommand: \"  \"\n", "line 2: command is empty"},
      // The port.
      {"runtime: command\ncommand: x\nport: 0\n",
       "line 3: " + port_range + ", not \"0\""},
      {"runtime: command\ncommand: x\nport: 65536\n",
       "line 3: " + port_range + ", not \"65536\""},
      {"runtime: command\ncommand: x\nport: -1\n",
       "line 3: " + port_range + ", not \"-1\""},
      {"runtime: command\ncommand: x\nport: 80.5\n",
       "line 3: " + port_range + ", not \"80.5\""},
      {"runtime: command\ncommand: x\nport: http\n",
       "line 3: " + port_range + ", not \"http\""},
      {"runtime: command\ncommand: x\nport: \"8080\"\n",
       "line 3: " + port_range + ", not \"8080\""},
      {"runtime: command\ncommand: x\nport: 99999999999999999999\n",
       "line 3: " + port_range + ", not \"99999999999999999999\""},
      {"runtime: command\ncommand: x\nport:\n  - 80\n",
       "line 4: " + port_range + ", not a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    vorn::Result<Descriptor> got = ParseDescriptor(c.text, "myapp");
    // Compares the whole text, so a change to the parser's wording or line numbers has to be made
    // here too.
    EXPECT_EQ(got.err.Text(), "invalid vorn.yaml: " + c.error);
  }
}

// Input made to exhaust the parser ends in an error, not a crash.
// Texts on which the parser reports a document again and again without
// moving on: an error, not a build that never ends.
TEST(ParseDescriptorTest, TextsThatRepeatADocumentEndInAnError) {
  for (const char* text : {",", " ,", "!~,", "&a,", "!a,\n"}) {
    SCOPED_TRACE(text);
    Result<Descriptor> d = ParseDescriptor(text, "app");
    ASSERT_FALSE(d.ok());
    // Pins that a line is named, but not which one or what the fault is called.
    EXPECT_THAT(d.err.Text(),
                ::testing::StartsWith("invalid vorn.yaml: line "));
  }
}

TEST(ParseDescriptorTest, SurvivesDeeplyNestedInput) {
  for (const std::string& text :
       {std::string(100000, '['), std::string(100000, '{'), [] {
          // Each line opens a list one column further in than the line before, nesting 3000 lists
          // in about 4.5 MB.
          std::string s;
          for (int i = 0; i < 3000; ++i) s += std::string(i, ' ') + "- \n";
          return s;
        }()}) {
    vorn::Result<Descriptor> got = ParseDescriptor(text, "myapp");
    EXPECT_THAT(got.err.Text(), StartsWith("invalid vorn.yaml: "));
  }
}

TEST(DescriptorFaultTest, ChecksTheFieldsWithoutALine) {
  struct Case {
    Descriptor d;
    std::string fault;
  };
  // The faults are the parser's words without the prefix and line; the port fault also lacks the
  // ", not ..." that quotes the value.
  const std::vector<Case> cases = {
      {{"a", "", "python3", "main.py", "", 8080}, ""},
      {{"a", "", "command", "", "./run", 1}, ""},
      {{"a", "", "", "", "", 8080},
       "runtime is missing (known: python3, command)"},
      {{"a", "", "python3", "/x.py", "", 8080},
       "entry \"/x.py\" is absolute; it must be a path inside the release"},
      {{"a", "", "command", "", "", 8080},
       "command is missing for runtime command"},
      {{"a", "", "command", "", "x", 0},
       "port must be an integer from 1 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(DescriptorFault(c.d), c.fault);
  }
}

}  // namespace
}  // namespace vorn::local
