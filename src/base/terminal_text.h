// Text that others wrote (an app's run log, a build's log) on its way to a
// terminal: every byte that could drive the terminal (an escape sequence
// that sets the window title, clears the screen or writes the clipboard, a
// carriage return that overwrites a line) is shown as "\xNN" instead, while
// well-formed UTF-8 text stays as it is. The text may arrive in pieces that
// split a character; a piece's unfinished sequence waits for the next one.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace vorn {

/// Whether the ASCII byte `c` is a control a terminal acts on: 0x00-0x1F
/// except tab and line feed, and 0x7F.
constexpr bool IsTerminalControl(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F;
}

/// Appends `c` as "\x" and two lowercase hex digits.
inline void AppendHexEscape(std::string& out, unsigned char c) {
  constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

/// Appends the ASCII byte `c`, as a hex escape when it is a control.
inline void AppendShownAscii(std::string& out, unsigned char c) {
  if (IsTerminalControl(c)) {
    AppendHexEscape(out, c);
  } else {
    out += static_cast<char>(c);
  }
}

/// Escapes a stream of bytes piece by piece. Shown as "\x" and two lowercase
/// hex digits: 0x00-0x1F except tab and line feed, 0x7F, each byte of the
/// UTF-8 forms of U+0080-U+009F (the C1 controls), and every byte that is
/// not part of well-formed UTF-8. The backslash and everything else pass
/// unchanged.
class TerminalEscaper {
 public:
  /// The shown form of `piece`, after what came before; a sequence that
  /// `piece` leaves unfinished is held back.
  std::string Feed(std::string_view piece) { return Escape(piece, false); }

  /// The shown form of what was held back: the text ended there, so an
  /// unfinished sequence is bytes that are not UTF-8.
  std::string Finish() { return Escape("", true); }

 private:
  std::string Escape(std::string_view piece, bool last) {
    std::string text = std::move(held_);
    held_.clear();
    text.append(piece);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
      const std::string_view rest = std::string_view(text).substr(i);
      const auto c = static_cast<unsigned char>(rest[0]);
      if (c < 0x80) {
        AppendShownAscii(out, c);
        ++i;
        continue;
      }
      const Utf8Char ch = DecodeUtf8(rest);
      if (ch.length == 0) {
        // The rest may be the start of a character the next piece ends.
        if (!last && Utf8AgreeingBytes(rest) == rest.size()) {
          held_.assign(rest);
          break;
        }
        AppendHexEscape(out, c);
        ++i;
        continue;
      }
      if (ch.code >= 0x80 && ch.code <= 0x9F) {
        for (size_t k = 0; k < ch.length; ++k) {
          AppendHexEscape(out, static_cast<unsigned char>(rest[k]));
        }
      } else {
        out.append(rest.substr(0, ch.length));
      }
      i += ch.length;
    }
    return out;
  }

  std::string held_;
};

/// A stream buffer that writes what it is given to `target` through a
/// TerminalEscaper. A flush passes on to `target`; the bytes of an
/// unfinished sequence go out, escaped, when the buffer is destroyed.
/// `target` is borrowed and must outlive the buffer. A failed write of
/// `target` fails the write that caused it.
class TerminalEscapingBuf : public std::streambuf {
 public:
  explicit TerminalEscapingBuf(std::ostream& target) : target_(target) {}
  ~TerminalEscapingBuf() override {
    target_ << escaper_.Finish();
    target_.flush();
  }
  TerminalEscapingBuf(const TerminalEscapingBuf&) = delete;
  TerminalEscapingBuf& operator=(const TerminalEscapingBuf&) = delete;

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      return traits_type::not_eof(c);
    }
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    target_ << escaper_.Feed(std::string_view(s, static_cast<size_t>(n)));
    return target_ ? n : 0;
  }
  int sync() override { return target_.flush() ? 0 : -1; }

 private:
  std::ostream& target_;
  TerminalEscaper escaper_;
};

}  // namespace vorn
