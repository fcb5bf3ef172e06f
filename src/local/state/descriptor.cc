/*
 * Turns the text of a vorn.yaml into a checked Descriptor, and a Descriptor into run-plan JSON and
 * the command of an instance. The text passes a UTF-8 check, a count of its documents and the YAML
 * load before Read takes the fields; the first fault ends the work. The field checks return an
 * empty string for no fault and know nothing of lines, so the JSON path can use them too.
 */
#include "local/state/descriptor.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "json/mapper.h"

namespace vorn::local {
namespace {

// The order here is also the order of the slots in Read's `given` and of the keys in its messages.
// A key added here needs its own assignment in Read, or its value is accepted and dropped.
constexpr std::array<std::string_view, 6> kKeys = {
    "name", "description", "runtime", "entry", "command", "port"};

constexpr size_t KeyIndex(std::string_view key) {
  // An unknown key yields kKeys.size(), which Read must test for before it uses the result as an
  // index.
  size_t i = 0;
  while (i < kKeys.size() && kKeys[i] != key) ++i;
  return i;
}

std::string KnownRuntimes() {
  return std::string(kRuntimePython3) + ", " + std::string(kRuntimeCommand);
}

std::string KnownKeys() {
  std::string out;
  for (const std::string_view k : kKeys) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// 1-based line of the first byte that is not part of well-formed UTF-8,
// or 0 when every byte is. Overlong forms, surrogates and code points
// beyond U+10FFFF are not well-formed.
int BadUtf8Line(std::string_view text) {
  int line = 1;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') ++line;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    // The lead byte gives the length, and `min` is the smallest code point that needs it. The
    // bytes C0 AF decode to 0x2F, which is below 0x80, so they are refused as overlong.
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return line;
    }
    // A sequence cut off by the end of the text; this also keeps the reads of text[i + k] in
    // bounds.
    if (i + len > text.size()) return line;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return line;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return line;
    }
    i += len;
  }
  return 0;
}

// The checks of single fields, shared by the parser (which adds the line)
// and DescriptorFault.
std::string RuntimeFault(const std::string& runtime) {
  if (runtime.empty())
    return "runtime is missing (known: " + KnownRuntimes() + ")";
  if (runtime != kRuntimePython3 && runtime != kRuntimeCommand) {
    return "unknown runtime " + Quoted(runtime) +
           " (known: " + KnownRuntimes() + ")";
  }
  return "";
}

std::string EntryFault(const std::string& entry) {
  if (entry.empty()) return "entry is missing for runtime python3";
  if (entry.front() == '/') {
    return "entry " + Quoted(entry) +
           " is absolute; it must be a path inside the release";
  }
  // Compares whole segments, so "a/../b.py" is refused while "a..b/x.py" passes. The last segment
  // ends at entry.size(), which puts `pos` one past it and ends the loop.
  size_t pos = 0;
  while (pos <= entry.size()) {
    size_t end = entry.find('/', pos);
    if (end == std::string::npos) end = entry.size();
    if (entry.compare(pos, end - pos, "..") == 0) {
      return "entry " + Quoted(entry) + " leads outside the release";
    }
    pos = end + 1;
  }
  return "";
}

std::string CommandFault(const std::string& command, bool given) {
  // `given` tells an absent or null key from a blank text: `command:` is missing, `command: " "`
  // is empty.
  if (!given) return "command is missing for runtime command";
  if (command.find_first_not_of(" \t\r\n") == std::string::npos) {
    return "command is empty";
  }
  return "";
}

std::string PortRange() { return "port must be an integer from 1 to 65535"; }

// The error of one document, with the line it concerns (1-based).
struct Fault {
  // Success is told by an empty `text`, not by the line.
  int line = 0;
  std::string text;
};

int LineOf(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  return m.is_null() ? 1 : m.line + 1;
}

const char* KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Null:
      return "empty";
    default:
      return "a text";
  }
}

// A plain scalar, not a quoted one: only that may be a number in YAML.
bool IsPlain(const YAML::Node& n) {
  // yaml-cpp tags a plain scalar "?" and a quoted one "!", so `port: "8080"` is refused, while an
  // explicit `!!int` tag lets even a quoted number through.
  return n.Tag() == "?" || n.Tag() == "tag:yaml.org,2002:int";
}

bool ParsePort(const std::string& s, int* out) {
  // At most five digits keep `v` at or below 99999, so it cannot overflow before the range check.
  if (s.empty() || s.size() > 5) return false;
  int v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return false;
  *out = v;
  return true;
}

// The descriptor of one parsed document, or its fault.
Fault Read(const YAML::Node& top, std::string_view app_name, Descriptor& d) {
  if (!top.IsMap()) return {LineOf(top), "the top is not a mapping"};
  // What is known of each key once the loop is done. Keys come in any order, so whether an entry
  // or a command is required, and which line to blame, is settled only afterwards.
  struct Given {
    bool set = false;
    bool null = false;
    int line = 0;
  };
  std::array<Given, kKeys.size()> given{};
  for (auto it = top.begin(); it != top.end(); ++it) {
    // Copies: the iterator hands out a temporary pair.
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    if (!key.IsScalar()) {
      return {LineOf(key),
              "a key must be a text, not " + std::string(KindName(key))};
    }
    const std::string& k = key.Scalar();
    const size_t index = KeyIndex(k);
    if (index == kKeys.size()) {
      return {LineOf(key),
              "unknown key " + Quoted(k) + " (known: " + KnownKeys() + ")"};
    }
    // Checked before the value is looked at, so `port:` followed by `port: 80` is a duplicate too;
    // otherwise the later value would silently win.
    if (given[index].set)
      return {LineOf(key), "key " + Quoted(k) + " given twice"};
    given[index].set = true;
    given[index].null = value.IsNull();
    // A null value sits wherever the next token is; its key's line is
    // where the user looks.
    given[index].line = value.IsNull() ? LineOf(key) : LineOf(value);
    // The field keeps its initial value, and a name that is still empty takes `app_name` below.
    if (value.IsNull()) continue;
    if (k == "port") {
      if (!value.IsScalar() || !IsPlain(value) ||
          !ParsePort(value.Scalar(), &d.port)) {
        return {given[index].line,
                PortRange() + ", not " +
                    (value.IsScalar() ? Quoted(value.Scalar())
                                      : std::string(KindName(value)))};
      }
      continue;
    }
    if (!value.IsScalar()) {
      return {given[index].line,
              k + " must be a text, not " + std::string(KindName(value))};
    }
    const std::string& v = value.Scalar();
    // Escapes in quoted texts can make bytes that are no UTF-8 of a text
    // that was: such a value would not survive the version's stored run
    // settings.
    if (BadUtf8Line(v) != 0) {
      return {given[index].line, k + " is not valid UTF-8 once unescaped"};
    }
    if (k == "name") d.name = v;
    if (k == "description") d.description = v;
    if (k == "runtime") d.runtime = v;
    if (k == "entry") d.entry = v;
    if (k == "command") d.command = v;
  }
  if (d.name.empty()) d.name = std::string(app_name);
  // The runtime is judged first because it decides which other field is required. The field it
  // does not use is not checked: an absolute entry passes beside runtime command.
  const Given& runtime = given[KeyIndex("runtime")];
  if (std::string f = RuntimeFault(d.runtime); !f.empty()) {
    return {runtime.set ? runtime.line : LineOf(top), std::move(f)};
  }
  if (d.runtime == kRuntimePython3) {
    const Given& entry = given[KeyIndex("entry")];
    if (std::string f = EntryFault(d.entry); !f.empty()) {
      return {entry.set && !entry.null ? entry.line : runtime.line,
              std::move(f)};
    }
  } else {
    const Given& command = given[KeyIndex("command")];
    const bool has = command.set && !command.null;
    if (std::string f = CommandFault(d.command, has); !f.empty()) {
      return {has ? command.line : runtime.line, std::move(f)};
    }
  }
  return {};
}

// Counts documents and notes the line of the second one's first node.
class DocumentCounter : public YAML::EventHandler {
 public:
  int documents = 0;
  int second_line = 0;
  void OnDocumentStart(const YAML::Mark& mark) override {
    // Kept apart from second_line, as it serves only if the second document ends without any node
    // event.
    if (++documents == 2) start_line_ = LineOfMark(mark);
  }
  void OnDocumentEnd() override {
    if (documents == 2 && second_line == 0) second_line = start_line_;
  }
  void OnNull(const YAML::Mark& m, YAML::anchor_t) override { Node(m); }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t) override { Node(m); }
  void OnScalar(const YAML::Mark& m, const std::string&, YAML::anchor_t,
                const std::string&) override {
    Node(m);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    Node(m);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    Node(m);
  }
  void OnMapEnd() override {}

 private:
  static int LineOfMark(const YAML::Mark& m) {
    return m.is_null() ? 1 : m.line + 1;
  }
  void Node(const YAML::Mark& m) {
    // Lines are 1-based, so 0 means not yet noted and later nodes leave the first one's line
    // alone.
    if (documents == 2 && second_line == 0) second_line = LineOfMark(m);
  }
  int start_line_ = 1;
};

// The line where a second document starts, or nullopt when the text holds
// one (or none). Throws what the parser throws.
std::optional<int> SecondDocumentLine(std::string_view text) {
  // Braces, because with parentheses this would declare a function.
  std::istringstream in{std::string(text)};
  YAML::Parser parser(in);
  DocumentCounter counter;
  // Two steps are enough to tell one document from more, and they bound the work even when the
  // parser does not move on.
  for (int i = 0; i < 2 && parser.HandleNextDocument(counter); ++i) {
  }
  if (counter.documents < 2) return std::nullopt;
  return counter.second_line != 0 ? counter.second_line : 1;
}

}  // namespace

vorn::Result<Descriptor> ParseDescriptor(std::string_view text,
                                         std::string_view app_name) {
  auto invalid = [](int line, const std::string& why) {
    return vorn::Error::Msg("invalid vorn.yaml: line " + std::to_string(line) +
                            ": " + why);
  };
  if (const int line = BadUtf8Line(text))
    return invalid(line, "not valid UTF-8");
  try {
    // Not YAML::LoadAll: on text such as "," its parser reports a document
    // again and again without moving on, and LoadAll loops for ever. The
    // documents are counted with a bounded number of steps instead, and the
    // first is loaded alone.
    if (const std::optional<int> second = SecondDocumentLine(text)) {
      return invalid(*second, "more than one document");
    }
    const YAML::Node doc = YAML::Load(std::string(text));
    Descriptor d;
    const Fault f = Read(doc, app_name, d);
    if (!f.text.empty()) return invalid(f.line, f.text);
    return d;
  } catch (const YAML::Exception& e) {
    // `msg` is the bare reason; what() would name the position a second time.
    return invalid(e.mark.is_null() ? 1 : e.mark.line + 1, e.msg);
  } catch (const std::exception& e) {
    return vorn::Error::Msg(std::string("invalid vorn.yaml: ") + e.what());
  } catch (...) {
    return vorn::Error::Msg("invalid vorn.yaml: unreadable");
  }
}

// Returns the first fault found, or an empty string. An empty command counts as not given here,
// since a Descriptor does not record whether the key was present.
std::string DescriptorFault(const Descriptor& d) {
  if (std::string f = RuntimeFault(d.runtime); !f.empty()) return f;
  if (d.runtime == kRuntimePython3) {
    if (std::string f = EntryFault(d.entry); !f.empty()) return f;
  } else if (std::string f = CommandFault(d.command, !d.command.empty());
             !f.empty()) {
    return f;
  }
  if (d.port < 1 || d.port > 65535) return PortRange();
  return "";
}

// The run plan's JSON members are the descriptor's fields.
const vorn::json::Table<Descriptor>& JsonTable(const Descriptor*) {
  // Built on the first call and kept, so the returned reference stays valid; the pointer parameter
  // only selects the overload by type.
  static const vorn::json::Table<Descriptor> t{
      "vornlocal",
      "Invocation",
      {vorn::json::F("name", &Descriptor::name),
       vorn::json::F("description", &Descriptor::description),
       vorn::json::F("runtime", &Descriptor::runtime),
       vorn::json::F("entry", &Descriptor::entry),
       vorn::json::F("command", &Descriptor::command),
       vorn::json::F("port", &Descriptor::port)}};
  return t;
}

std::vector<std::string> InstanceCommand(const Descriptor& d,
                                         const std::string& interpreter) {
  // "-u" turns off Python's output buffering, so output is not held back until a buffer fills. The
  // entry is relative and resolves against the directory the process starts in.
  if (d.runtime == kRuntimePython3) return {interpreter, "-u", d.entry};
  // The command stays one argument, so the shell does the splitting, quoting and expansion.
  if (d.runtime == kRuntimeCommand) return {"/bin/sh", "-c", d.command};
  // An empty list means an unknown runtime; a Descriptor that passed DescriptorFault does not get
  // here.
  return {};
}

std::string RunPlanJson(const Descriptor& d) {
  // With `replace`, bytes that are not UTF-8 become U+FFFD instead of making dump throw. Read does
  // not check `app_name`, so a name taken from it may hold such bytes.
  return vorn::json::Encode(d).dump(-1, ' ', false,
                                    vorn::json::Json::error_handler_t::replace);
}

vorn::Result<Descriptor> RunPlanFromJson(std::string_view text) {
  Descriptor d;
  if (vorn::Error err =
          vorn::json::DecodeText(text, d, vorn::json::kStrictMembers)) {
    return vorn::Error::Msg("invalid run settings: " + err.Text());
  }
  // Decoding settles the shape of the JSON; the rules for runtime, entry, command and port are
  // applied again here, so a stored plan gets no further than a fresh vorn.yaml would.
  if (std::string f = DescriptorFault(d); !f.empty()) {
    return vorn::Error::Msg("invalid run settings: " + f);
  }
  return d;
}

}  // namespace vorn::local
