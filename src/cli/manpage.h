// Manual pages in roff (the man macros) for a command tree.
//
// Every page has the sections NAME, SYNOPSIS, DESCRIPTION, OPTIONS, OPTIONS
// INHERITED FROM PARENT COMMANDS, the extra sections given for it, and SEE
// ALSO (a section without content is left out). Texts are escaped so that
// any command text renders as written. In running text, an example command
// line (one that starts with the root's name and a blank) and an indented
// line each keep a line of their own, as they do in the help text.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace vorn::cli {

/// The fields of a page's .TH line. Empty fields take defaults: the title
/// becomes the command path in upper case joined by "-", the section "1",
/// the date the current month in UTC ("Dec 2026"); source and manual stay
/// empty.
struct ManHeader {
  std::string title;
  std::string section;
  std::string date;
  std::string source;
  std::string manual;
};

/// A section that the command tree does not hold, such as ENVIRONMENT or
/// FILES: running text, then tagged entries (the tag in bold, its text
/// indented below). Texts are plain; the renderer escapes them.
struct ManSection {
  struct Entry {
    std::string tag;
    std::string text;
  };
  std::string title;  // "EXIT STATUS"
  std::string text;   // may be empty
  std::vector<Entry> entries;
};

/// Extra sections by the command path of the page they go on ("vornadm").
using ManSections = std::map<std::string, std::vector<ManSection>>;

/// Receives one finished page: the file name ("vornadm-build.3") and its
/// roff text. An error stops the generation and is returned from it.
using ManPageSink = std::function<vorn::Error(const std::string& file_name,
                                              const std::string& page)>;

/// Writes the page of `cmd` and, depth first, of every available descendant
/// (the automatic help command excluded) into the folder `dir`, creating or
/// overwriting one file per command named after its command path with each
/// blank replaced by `separator`, plus "." and the section. A command's
/// subcommands are written before the command itself. Stops at the first
/// file that cannot be written and returns an error naming it.
vorn::Error GenManTree(const Command& cmd, const ManHeader& header,
                       const std::string& dir, const std::string& separator,
                       const ManSections& extra = {});

/// GenManTree with the pages handed to `sink` in the same order instead of
/// being written to files.
vorn::Error GenManTreeTo(const Command& cmd, const ManHeader& header,
                         const std::string& separator, const ManPageSink& sink,
                         const ManSections& extra = {});

/// The file name of the page of `cmd`: "vornadm-build.3".
std::string ManPageFileName(const Command& cmd, const ManHeader& header,
                            const std::string& separator);

/// The roff text of the page of `cmd`, with the sections that `extra` holds
/// for its command path.
std::string GenManPage(const Command& cmd, const ManHeader& header,
                       const std::string& separator,
                       const ManSections& extra = {});

}  // namespace vorn::cli
