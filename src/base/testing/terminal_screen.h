// For tests of output meant for a terminal: what the screen shows once a
// text has been written to it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vorn::testing {

/// The lines a terminal shows once `text` is written: a carriage return goes
/// back to the start of the line and what follows overwrites it; trailing
/// blanks of each line are dropped.
inline std::vector<std::string> TerminalScreen(const std::string& text) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (char c : text) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      std::string& line = lines.back();
      if (column < line.size()) {
        line[column] = c;
      } else {
        line += c;
      }
      ++column;
    }
  }
  for (std::string& line : lines) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
  }
  return lines;
}

}  // namespace vorn::testing
