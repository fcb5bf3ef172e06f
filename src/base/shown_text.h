// Texts that come from a peer and are shown to the user: bounded in length,
// so that a broken or hostile server cannot flood the terminal or a log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

/// The most bytes of an error text from a peer that the tool shows.
inline constexpr size_t kMaxShownError = 4096;

/// The mark that follows a cut text.
inline constexpr std::string_view kCutMark = " [... cut after 4 KiB]";

/// `text` unchanged when it has at most `limit` bytes; otherwise its first
/// `limit` bytes, shortened further so that no UTF-8 sequence is split,
/// followed by kCutMark. Never fails.
inline std::string CutText(std::string text, size_t limit = kMaxShownError) {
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
  text += kCutMark;
  return text;
}

}  // namespace vorn
