/*
 * Looks up headers and parameters of a request, edits the headers of a reply and decodes
 * percent-encoded text. Header lookups go through SameHeaderName, which ignores ASCII case, while
 * parameter keys must match exactly. ParseParams cuts a query or form body into pairs and has
 * DecodeUrl decode each half. Lookups scan the vectors in order and return copies, so a result
 * stays valid when the message changes later.
 */
#include "local/net/message.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vorn::local {
namespace {

// Folds A to Z only, whatever the locale; bytes above ASCII stay as they are.
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Gives -1 for anything but a hex digit, which DecodeUrl takes as a malformed escape. 'F' gives
// 'F' - 'A' + 10 = 15.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const Header* FindHeader(const std::vector<Header>& headers,
                         std::string_view name, size_t id) {
  for (const Header& h : headers) {
    // The && lets id count down on a matching name only: with id 1 the first match compares 1 and
    // leaves 0, and the second is returned.
    if (SameHeaderName(h.name, name) && id-- == 0) return &h;
  }
  return nullptr;
}

}  // namespace

bool SameHeaderName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return Lower(x) == Lower(y); });
}

// An absent header and one with an empty value both give ""; has_header tells them apart.
std::string Request::get_header_value(std::string_view name, size_t id) const {
  const Header* h = FindHeader(headers, name, id);
  return h != nullptr ? h->value : std::string();
}

bool Request::has_header(std::string_view name) const {
  return FindHeader(headers, name, 0) != nullptr;
}

size_t Request::get_header_value_count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(
      headers.begin(), headers.end(),
      [&](const Header& h) { return SameHeaderName(h.name, name); }));
}

std::string Request::get_param_value(std::string_view key, size_t id) const {
  for (const auto& [k, v] : params) {
    if (k == key && id-- == 0) return v;
  }
  return std::string();
}

bool Request::has_param(std::string_view key) const {
  return get_param_value_count(key) > 0;
}

size_t Request::get_param_value_count(std::string_view key) const {
  return static_cast<size_t>(
      std::count_if(params.begin(), params.end(),
                    [&](const std::pair<std::string, std::string>& p) {
                      return p.first == key;
                    }));
}

bool Request::is_multipart_form_data() const {
  const std::string type = get_header_value("Content-Type");
  constexpr std::string_view kMultipart = "multipart/form-data";
  // Only the start of the value is compared, since a boundary parameter follows it:
  // "Multipart/Form-Data; boundary=x" counts. The size check keeps shorter values out.
  return type.size() >= kMultipart.size() &&
         SameHeaderName(std::string_view(type).substr(0, kMultipart.size()),
                        kMultipart);
}

// Removes every header of that name, then appends the new one, so a replaced header moves to the
// end. The name is copied only after the erase and so must not view a name held in these headers.
void Reply::set_header(std::string_view name, std::string value) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const Header& h) {
                                 return SameHeaderName(h.name, name);
                               }),
                headers.end());
  headers.push_back(Header{std::string(name), std::move(value)});
}

bool Reply::has_header(std::string_view name) const {
  return FindHeader(headers, name, 0) != nullptr;
}

std::string Reply::get_header_value(std::string_view name) const {
  const Header* h = FindHeader(headers, name, 0);
  return h != nullptr ? h->value : std::string();
}

void Reply::set_content(std::string text, std::string_view content_type) {
  body = std::move(text);
  set_header("Content-Type", std::string(content_type));
}

void ReplyError(Reply& reply, int status, std::string_view text) {
  reply.status = status;
  // Texts may carry what clients sent; bytes that are not UTF-8 are
  // replaced rather than making the serialiser throw.
  reply.set_content(
      nlohmann::json{{"error", std::string(text)}}.dump(
          -1, ' ', false, nlohmann::json::error_handler_t::replace),
      "application/json");
}

std::string DecodeUrl(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape needs two more characters: "%4" at the end of the text fails this test and is kept
    // as it is.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips both digits, so decoded output is never decoded again: "%2541" becomes "%41". The
        // continue also passes by the "+" rule, so "%2B" stays a plus even with plus_is_blank.
        i += 2;
        continue;
      }
    }
    out += plus_is_blank && c == '+' ? ' ' : c;
  }
  return out;
}

// Splits at "&" and "=" before decoding, so an escaped "%26" or "%3D" stays part of its key or
// value. "a=1&b=&c" gives (a, 1), (b, "") and (c, "").
std::vector<std::pair<std::string, std::string>> ParseParams(
    std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view()
                                         : text.substr(amp + 1);
    // Skips the gaps in "a=1&&b=2"; a pair such as "=x" isn't empty and is kept under an empty
    // key.
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    out.emplace_back(DecodeUrl(pair.substr(0, eq), true),
                     eq == std::string_view::npos
                         ? std::string()
                         : DecodeUrl(pair.substr(eq + 1), true));
  }
  return out;
}

}  // namespace vorn::local
