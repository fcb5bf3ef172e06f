// Texts that come from a peer and are shown to the user: bounded in length
// and with terminal controls made visible, so that a broken or hostile
// server can neither flood the terminal nor drive it (clear the screen,
// write the clipboard, fake a line of the tool's own).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/terminal_text.h"
#include "base/utf8.h"

namespace vorn {

/// The most bytes of an error text from a peer that the tool shows.
inline constexpr size_t kMaxShownError = 4096;

/// The mark that follows a cut text.
inline constexpr std::string_view kCutMark = " [... cut after 4 KiB]";

/// The most bytes of a name the user typed that the tool echoes back, in a
/// line of its own or inside a message, where a longer one would push the
/// rest of the message out of sight.
inline constexpr size_t kMaxShownName = 256;

/// The mark that follows a cut name.
inline constexpr std::string_view kNameCutMark = " [... cut after 256 bytes]";

/// `text` unchanged when it has at most `limit` bytes; otherwise its first
/// `limit` bytes, shortened further so that no UTF-8 sequence is split,
/// followed by `mark`. Never fails.
inline std::string CutText(std::string text, size_t limit = kMaxShownError,
                           std::string_view mark = kCutMark) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  // When the first byte left out continues a sequence (10xxxxxx), step back
  // to that sequence's lead byte and cut before it.
  auto continues = [&](size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  size_t start = end;
  while (start > 0 && end - start < 3 && continues(start)) --start;
  if (start != end) {
    auto lead = static_cast<unsigned char>(text[start]);
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (start + length > end) end = start;
  }
  text.resize(end);
  text += mark;
  return text;
}

/// `text` as it may reach a terminal. Each C0 control except tab and line
/// feed, and DEL, becomes "\x" and two lowercase hex digits ("\x1b" for
/// ESC, "\x0d" for a carriage return); each C1 control U+0080..U+009F
/// (UTF-8 C2 80..C2 9F) becomes "\u0080".."\u009f". A byte 0x80..0x9F that
/// is not part of a valid UTF-8 sequence becomes "\x80".."\x9f" as well,
/// since a terminal in an 8-bit mode takes it for a C1 control. All other
/// bytes, valid UTF-8 and other invalid bytes alike, pass unchanged; so
/// does the backslash, so ordinary texts stay as they are. Never fails.
inline std::string VisibleText(std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // The length of the well-formed UTF-8 sequence that starts at `i`, or 0.
  auto sequence = [&](size_t i) { return DecodeUtf8(text.substr(i)).length; };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      AppendShownAscii(out, c);
      ++i;
      continue;
    }
    const size_t length = sequence(i);
    if (length == 2 && c == 0xC2 && byte(i + 1) <= 0x9F) {
      out += "\\u00";
      out += kHex[byte(i + 1) >> 4];
      out += kHex[byte(i + 1) & 0xF];
    } else if (length != 0) {
      out.append(text.substr(i, length));
    } else if (c <= 0x9F) {
      AppendHexEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
    i += length != 0 ? length : 1;
  }
  return out;
}

/// `text` as the tool shows it when part of it may come from a peer or was
/// typed by the user and is echoed back: cut once to kMaxShownError bytes
/// with a mark (CutText), then made visible (VisibleText). The one gate for
/// such texts: error texts at the entry point, logged clean-up lines, Docker
/// progress lines and echoed names all pass here, so that no path shows a
/// text whole or raw. A line break that ended `text` still ends the result.
/// Never fails.
inline std::string ShownText(std::string text) {
  const bool line_end = !text.empty() && text.back() == '\n';
  std::string shown = VisibleText(CutText(std::move(text)));
  if (line_end && shown.back() != '\n') shown += '\n';
  return shown;
}

/// A name the user typed, as the tool echoes it back: cut to kMaxShownName
/// bytes (with kNameCutMark), then made visible. Never fails.
inline std::string ShownName(std::string_view name) {
  return VisibleText(CutText(std::string(name), kMaxShownName, kNameCutMark));
}

}  // namespace vorn
