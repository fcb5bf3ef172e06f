#include "cli/manpage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string_view>
#include <vector>

#include "base/os.h"
#include "base/scope_guard.h"
#include "base/utf8.h"

namespace vorn::cli {
namespace {

// Builds one page. Every text from the command tree goes through one of the
// escaping functions; the markup added here is written as is.
class RoffPage {
 public:
  enum class Mode {
    kCode,   // names, use lines, flag names: every "-" is a minus sign
    kProse,  // running text: "-" is a minus sign only where an option starts
    kArg,    // a double-quoted macro argument, otherwise like prose
  };

  std::string Escape(const std::string& s, Mode mode) {
    std::string out;
    char prev = ' ';
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        out += Glyph(s, &i);
        prev = 'x';
        continue;
      }
      switch (c) {
        case '\\':
          out += "\\e";
          break;
        case '-':
          out += (mode == Mode::kCode || StartsOption(prev)) ? "\\-" : "-";
          break;
        case '"':
          out += mode == Mode::kArg ? "\\(dq" : "\"";
          break;
        case '\t':
        case '\n':
          // Line structure is the caller's; in a line a tab is a blank.
          out += ' ';
          break;
        default:
          // Other control characters would be read as roff input controls.
          if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
      }
      prev = static_cast<char>(c);
    }
    return out;
  }

  std::string Code(const std::string& s) { return Escape(s, Mode::kCode); }
  std::string Prose(const std::string& s) { return Escape(s, Mode::kProse); }
  std::string Arg(const std::string& s) {
    return "\"" + Escape(s, Mode::kArg) + "\"";
  }

  void Macro(const std::string& line) { body_ += line + "\n"; }

  /// A text line, already escaped.
  void Text(const std::string& line) {
    // A leading "." or "'" would make the line a request.
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) body_ += "\\&";
    body_ += line + "\n";
  }

  /// Running text: blank lines separate paragraphs. A line that starts with
  /// blanks (a list item) starts on a line of its own, as roff does, and so
  /// does the line after it; an example, a line that starts with
  /// `example_start`, keeps a line of its own too, so that neither is run
  /// into the text around it.
  void Paragraphs(const std::string& text, bool breaks_only,
                  const std::string& example_start = "") {
    bool pending_break = false;
    bool any = false;
    bool own_line_before = false;  // the previous line keeps its own line
    std::size_t begin = 0;
    while (begin <= text.size()) {
      std::size_t end = text.find('\n', begin);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(begin, end - begin);
      begin = end + 1;
      if (line.find_first_not_of(" \t\r") == std::string::npos) {
        pending_break = any;
        continue;
      }
      const bool indented = line[0] == ' ' || line[0] == '\t';
      const bool example =
          !example_start.empty() &&
          line.compare(0, example_start.size(), example_start) == 0;
      if (pending_break) {
        Macro(breaks_only ? ".br" : ".PP");
      } else if (any && !indented && (own_line_before || example)) {
        // roff itself breaks before an indented line.
        Macro(".br");
      }
      pending_break = false;
      any = true;
      own_line_before = indented || example;
      Text(Prose(line));
    }
  }

  /// The finished page: a fallback for every character outside ASCII, so
  /// that devices without its glyph print something readable and quietly.
  std::string Finish() const {
    std::string out = ".\\\" Generated from the command tree of the tool.\n";
    for (std::uint32_t cp : glyphs_) {
      const std::string name = GlyphName(cp);
      out += ".if \\n(.g .if !c" + name + " .fchar " + name + " " +
             Fallback(cp) + "\n";
    }
    return out + body_;
  }

 private:
  static bool StartsOption(char prev) {
    return std::strchr(" ([{\"'`=|,/-", prev) != nullptr;
  }

  static std::string GlyphName(std::uint32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\[u%04X]", static_cast<unsigned>(cp));
    return buf;
  }

  static std::string Fallback(std::uint32_t cp) {
    switch (cp) {
      case 0x3001:
      case 0xFF0C:
        return ",";
      case 0x3002:
        return ".";
      case 0x2018:
      case 0x2019:
        return "'";
      case 0x201C:
      case 0x201D:
        return "\\(dq";
      default:
        return "?";
    }
  }

  // Decodes the UTF-8 sequence at s[*i] (leaving *i on its last byte) into
  // a groff glyph escape; a byte that starts no valid sequence becomes "?".
  std::string Glyph(const std::string& s, std::size_t* i) {
    const vorn::Utf8Char ch = vorn::DecodeUtf8(std::string_view(s).substr(*i));
    // C1 controls are no characters roff can print.
    if (ch.length == 0 || ch.code < 0xA0) return "?";
    *i += ch.length - 1;
    glyphs_.insert(ch.code);
    return GlyphName(ch.code);
  }

  std::string body_;
  std::set<std::uint32_t> glyphs_;
};

std::string Replace(const std::string& s, char from, const std::string& to) {
  std::string out;
  for (char c : s) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Trim(const std::string& s) {
  const char* kSpace = " \t\n\r\v\f";
  const std::size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

std::string Section(const ManHeader& header) {
  return header.section.empty() ? "1" : header.section;
}

// Only for a header without a date: the month in UTC, since the run's zone
// is not known here.
std::string CurrentMonth() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (gmtime_r(&now, &local) == nullptr) return "";
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%b %Y", &local) == 0) return "";
  return buf;
}

std::string PageName(const Command& cmd, const std::string& separator) {
  return Replace(cmd.CommandPath(), ' ', separator);
}

std::vector<const Command*> PagedChildren(const Command& cmd) {
  std::vector<const Command*> out;
  for (const Command* sub : cmd.Commands()) {
    if (sub->IsAvailable() && !sub->IsHelpCommand()) out.push_back(sub);
  }
  return out;
}

void FlagList(RoffPage& page, const std::vector<const Flag*>& flags) {
  for (const Flag* f : flags) {
    page.Macro(".TP");
    std::string tag;
    if (f->shorthand != 0) {
      tag = "\\fB\\-" + page.Code(std::string(1, f->shorthand)) + "\\fP, ";
    }
    tag += "\\fB\\-\\-" + page.Code(f->name) + "\\fP";
    if (const std::string word = f->TypeWord(); !word.empty()) {
      tag += " \\fI" + word + "\\fP";
    }
    page.Text(tag);
    std::string usage = f->usage;
    if (f->HasNonZeroDefault()) {
      if (f->type == FlagType::kInt) {
        usage += " (default " + f->default_value + ")";
      } else if (f->type == FlagType::kString) {
        usage += " (default \"" + f->default_value + "\")";
      }
    }
    page.Paragraphs(usage, /*breaks_only=*/true);
  }
}

void ExtraSection(RoffPage& page, const ManSection& section) {
  page.Macro(".SH " + page.Arg(section.title));
  page.Paragraphs(section.text, /*breaks_only=*/false);
  for (const ManSection::Entry& e : section.entries) {
    page.Macro(".TP");
    page.Text("\\fB" + page.Code(e.tag) + "\\fP");
    page.Paragraphs(e.text, /*breaks_only=*/true);
  }
}

// The start of an example command line in running text: "vornadm ".
std::string ExampleStart(const Command& cmd) {
  const Command* root = &cmd;
  while (root->Parent() != nullptr) root = root->Parent();
  return root->Name() + " ";
}

vorn::Error Walk(const Command& cmd, const ManHeader& header,
                 const std::string& separator, const ManPageSink& sink,
                 const ManSections& extra) {
  for (const Command* sub : PagedChildren(cmd)) {
    if (vorn::Error err = Walk(*sub, header, separator, sink, extra)) {
      return err;
    }
  }
  return sink(ManPageFileName(cmd, header, separator),
              GenManPage(cmd, header, separator, extra));
}

}  // namespace

std::string ManPageFileName(const Command& cmd, const ManHeader& header,
                            const std::string& separator) {
  return PageName(cmd, separator) + "." + Section(header);
}

std::string GenManPage(const Command& cmd, const ManHeader& header,
                       const std::string& separator, const ManSections& extra) {
  RoffPage page;
  const std::string section = Section(header);
  std::string title = header.title;
  if (title.empty()) {
    title = Replace(cmd.CommandPath(), ' ', "-");
    for (char& c : title) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  const std::string date = header.date.empty() ? CurrentMonth() : header.date;
  page.Macro(".TH " + page.Arg(title) + " " + page.Arg(section) + " " +
             page.Arg(date) + " " + page.Arg(header.source) + " " +
             page.Arg(header.manual));
  page.Macro(".nh");
  page.Macro(".ad l");

  page.Macro(".SH NAME");
  page.Text(page.Code(Replace(cmd.CommandPath(), ' ', "-")) + " \\- " +
            page.Prose(cmd.short_help));

  page.Macro(".SH SYNOPSIS");
  std::string use_line = cmd.UseLine();
  if (cmd.HasFlags() && use_line.find("[flags]") == std::string::npos) {
    use_line += " [flags]";
  }
  page.Text("\\fB" + page.Code(use_line) + "\\fP");
  if (cmd.HasAvailableSubCommands()) {
    page.Macro(".br");
    page.Text("\\fB" + page.Code(cmd.CommandPath() + " [command]") + "\\fP");
  }

  const std::string description =
      Trim(cmd.long_help.empty() ? cmd.short_help : cmd.long_help);
  if (!description.empty()) {
    page.Macro(".SH DESCRIPTION");
    page.Paragraphs(description, /*breaks_only=*/false, ExampleStart(cmd));
  }

  if (const auto own = cmd.OwnFlags(); !own.empty()) {
    page.Macro(".SH OPTIONS");
    FlagList(page, own);
  }
  if (const auto inherited = cmd.InheritedFlags(); !inherited.empty()) {
    page.Macro(".SH OPTIONS INHERITED FROM PARENT COMMANDS");
    FlagList(page, inherited);
  }

  if (auto found = extra.find(cmd.CommandPath()); found != extra.end()) {
    for (const ManSection& extra_section : found->second) {
      ExtraSection(page, extra_section);
    }
  }

  std::vector<const Command*> related;
  if (cmd.Parent() != nullptr) related.push_back(cmd.Parent());
  for (const Command* sub : PagedChildren(cmd)) related.push_back(sub);
  if (!related.empty()) {
    page.Macro(".SH SEE ALSO");
    for (std::size_t i = 0; i < related.size(); ++i) {
      page.Text("\\fB" + page.Code(PageName(*related[i], separator)) + "(" +
                page.Code(section) + ")\\fP" +
                (i + 1 < related.size() ? "," : ""));
    }
  }
  return page.Finish();
}

vorn::Error GenManTreeTo(const Command& cmd, const ManHeader& header,
                         const std::string& separator, const ManPageSink& sink,
                         const ManSections& extra) {
  // One date for all pages, even when the month turns during the run.
  ManHeader fixed = header;
  if (fixed.date.empty()) fixed.date = CurrentMonth();
  return Walk(cmd, fixed, separator, sink, extra);
}

namespace {

// "cannot <what> <path>: <reason>", the reason in the C library's words.
vorn::Error PageError(const char* what, const std::string& path, int errnum) {
  return vorn::Error::Msg(std::string("cannot ") + what + " " + path + ": " +
                          std::strerror(errnum));
}

// Writes `page` to `path` through a fresh file beside it that is renamed
// over `path` only when complete: a link planted at `path` (or at the fresh
// name, which is created exclusively) is replaced, never written through,
// and a page that cannot be written whole leaves the old one in place.
vorn::Error WritePageFile(const std::string& path, const std::string& page) {
  std::string fresh = path + ".XXXXXX";
  vorn::UniqueFd fd(::mkstemp(fresh.data()));
  if (fd.get() < 0) return PageError("create", path, errno);
  vorn::ScopeGuard drop([&fresh] { ::unlink(fresh.c_str()); });
  // mkstemp makes the file private; a page is as readable as any file the
  // user creates.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd.get(), 0666 & ~mask) != 0) {
    return PageError("create", path, errno);
  }
  for (size_t done = 0; done < page.size();) {
    const ssize_t n = ::write(fd.get(), page.data() + done, page.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PageError("write", path, errno);
    done += static_cast<size_t>(n);
  }
  if (fd.Close() != 0) return PageError("write", path, errno);
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    return PageError("write", path, errno);
  }
  drop.Dismiss();
  return {};
}

}  // namespace

vorn::Error GenManTree(const Command& cmd, const ManHeader& header,
                       const std::string& dir, const std::string& separator,
                       const ManSections& extra) {
  return GenManTreeTo(
      cmd, header, separator,
      [&dir](const std::string& name, const std::string& page) -> vorn::Error {
        std::string path = name;
        if (!dir.empty()) path = dir + (dir.back() == '/' ? "" : "/") + name;
        return WritePageFile(path, page);
      },
      extra);
}

}  // namespace vorn::cli
