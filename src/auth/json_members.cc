/*
 * Parses a text, walks the members of the resulting object through a callback, and offers typed
 * getters with which that callback can store a value. Exceptions the JSON library throws while
 * parsing or dumping are caught here and become error values, with the library's bracketed tag cut
 * off. The getters hold no state and write their output only after the kind and range checks pass,
 * so a refused value leaves its field alone.
 */
#include "auth/json_members.h"

#include <limits>
#include <string>

namespace jsonmembers {
namespace {

// nlohmann's texts start with "[json.exception.parse_error.101] "; the tag
// means nothing to a user.
std::string StripTag(const char* what) {
  std::string text(what);
  if (!text.empty() && text[0] == '[') {
    // A text with no closing "] " is kept whole.
    size_t end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

std::string KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // The value is part of the text because the kind alone would not explain a range failure:
      // 4294967296 for a uint32 member reads "number 4294967296".
      return "number " + v.dump();
    default:
      return v.type_name();
  }
}

vorn::Error WrongKind(const Json& v, std::string_view key,
                      std::string_view type) {
  return vorn::Error::Msg("json: cannot decode " + KindName(v) +
                          " into member " + std::string(key) + " of type " +
                          std::string(type));
}

}  // namespace

vorn::Error ForEachMember(std::string_view text, const MemberFn& fn) {
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return vorn::Error::Msg("invalid JSON: " + StripTag(e.what()));
  }
  // Has to come before the object test, which a null would fail.
  if (doc.is_null()) return vorn::Error();
  if (!doc.is_object()) {
    return vorn::Error::Msg("json: cannot decode " + KindName(doc) +
                            " into an object");
  }
  for (const auto& [key, value] : doc.items()) {
    if (vorn::Error err = fn(key, value)) return err;
  }
  return vorn::Error();
}

vorn::Error GetString(const Json& value, std::string_view key,
                      std::string& out) {
  if (value.is_null()) return vorn::Error();
  if (!value.is_string()) return WrongKind(value, key, "string");
  out = value.get_ref<const std::string&>();
  return vorn::Error();
}

vorn::Error GetInt64(const Json& value, std::string_view key, int64_t& out) {
  if (value.is_null()) return vorn::Error();
  // The parser stores non-negative literals as unsigned, and the library counts those as integers
  // too, so the second test leaves this branch the signed values. Unsigned ones are compared with
  // the int64 maximum below before the cast: 9223372036854775808 is refused, not wrapped to a
  // negative number.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<int64_t>();
    return vorn::Error();
  }
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return vorn::Error();
    }
  }
  return WrongKind(value, key, "int64");
}

vorn::Error GetUint32(const Json& value, std::string_view key, uint32_t& out) {
  if (value.is_null()) return vorn::Error();
  // A parsed -1 is stored as signed and 1.5 as a float, so both fall through to the error;
  // 4294967295 is the largest value accepted.
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u <= std::numeric_limits<uint32_t>::max()) {
      out = static_cast<uint32_t>(u);
      return vorn::Error();
    }
  }
  return WrongKind(value, key, "uint32");
}

vorn::Result<std::string> DumpCompact(const Json& j) {
  try {
    return j.dump();
  } catch (const Json::exception& e) {
    return vorn::Error::Msg("json: " + StripTag(e.what()));
  }
}

}  // namespace jsonmembers
