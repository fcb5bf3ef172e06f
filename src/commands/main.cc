// The entry point: builds the command tree, runs the command the arguments
// name, and turns a returned error into one line on standard error.
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "base/local_time.h"
#include "base/shown_text.h"
#include "commands/root.h"

namespace {

// The standard logger's line: local "YYYY/MM/DD HH:MM:SS", a blank, the text.
void WriteErrorLine(const std::string& text) {
  std::string line =
      vorn::LocalStamp(std::time(nullptr)) + " " + vorn::VisibleText(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::cerr << line;
  std::cerr.flush();
}

}  // namespace

int main(int argc, char** argv) {
  vornadm::GlobalFlags globals;
  vornadm::RootFlags root_flags;
  auto root = vornadm::BuildCommandTree(globals, root_flags);
  std::vector<std::string> args(argv + 1, argv + argc);
  vorn::Error err = root->Execute(args, std::cout);
  std::cout.flush();
  if (err) {
    WriteErrorLine(err.Text());
    return 1;
  }
  return 0;
}
