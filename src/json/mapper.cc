/*
 * Holds the parts of the JSON mapping that do not depend on a record type: error wording, key
 * lookup, the bool and string codecs, and compact output. A codec that meets the wrong kind calls
 * TypeError, which stores the value's kind, the wanted type, the Path and the wording in a
 * DecodeError; its text is only put together when Text() is called. Record decoding extends the
 * Path with Child on the way down, and looks up keys through FindKey in table order or KeyMatches
 * in member order.
 */
#include "json/mapper.h"

#include "base/ascii.h"

namespace vorn::json {
namespace {

// The JSON kind as the error text names it; numbers carry their value so
// that a range error shows what was sent. The two wordings name a boolean
// and the kinds a parser never yields differently.
std::string KindOf(const Json& j, Texts texts) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return texts == Texts::kMember ? "boolean" : "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + j.dump();
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return texts == Texts::kMember ? j.type_name() : "value";
  }
}

}  // namespace

// Only the first call sets the record name; deeper calls keep it and extend the dotted keys. From
// an empty path, ("VornInfo", "quota") and then a child "max_duplication" give record "VornInfo"
// and fields "quota.max_duplication".
Path Path::Child(std::string_view record_name, std::string_view key) const {
  if (record.empty()) return Path{std::string(record_name), std::string(key)};
  return Path{record, fields + "." + std::string(key)};
}

std::string DecodeError::Text() const {
  if (texts_ == Texts::kMember) {
    // The member's own key: these documents are flat.
    if (at_.record.empty()) {
      return "json: cannot decode " + value_ + " into an object";
    }
    return "json: cannot decode " + value_ + " into member " + at_.fields +
           " of type " + type_;
  }
  std::string out = "json: cannot unmarshal " + value_ + " into ";
  if (at_.record.empty()) {
    out += "value";
  } else {
    out += "field " + at_.record + "." + at_.fields;
  }
  return out + " of type " + type_;
}

vorn::Error TypeError(const Json& j, std::string type, const Path& at,
                      const Policy& rules) {
  return vorn::Error::Make<DecodeError>(KindOf(j, rules.texts), std::move(type),
                                        at, rules.texts);
}

// Judges a single pair, so both fold rules answer alike here; picking the first or last match is
// left to FindKey.
bool KeyMatches(std::string_view member_key, std::string_view field_key,
                KeyMatch match) {
  if (member_key == field_key) return true;
  return match != KeyMatch::kExact &&
         vorn::AsciiEqualFold(member_key, field_key);
}

// `obj` must be an object, since it.key() throws on an array. The result points into `obj` and
// lasts only as long as that member does.
const Json* FindKey(const Json& obj, std::string_view key, KeyMatch match) {
  auto exact = obj.find(key);
  if (exact != obj.end()) return &*exact;
  if (match == KeyMatch::kExact) return nullptr;
  const Json* found = nullptr;
  // Json iterates in sorted key order, so for "uid" among "UID" and "Uid" the first fold is "UID"
  // and the last is "Uid".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!vorn::AsciiEqualFold(it.key(), key)) continue;
    found = &it.value();
    if (match == KeyMatch::kExactThenFirstFold) break;
  }
  return found;
}

vorn::Error Codec<bool>::Decode(const Json& j, bool& out, const Path& at,
                                const Policy& rules) {
  if (j.is_null()) return vorn::Error();
  if (!j.is_boolean()) return TypeError(j, TypeName(), at, rules);
  out = j.get<bool>();
  return vorn::Error();
}

vorn::Error Codec<std::string>::Decode(const Json& j, std::string& out,
                                       const Path& at, const Policy& rules) {
  if (j.is_null()) return vorn::Error();
  if (!j.is_string()) return TypeError(j, TypeName(), at, rules);
  // get_ref throws on any other kind, so the is_string check has to come first.
  out = j.get_ref<const std::string&>();
  return vorn::Error();
}

std::string ReasonOf(const std::exception& e) { return ReasonOf(e.what()); }

std::string ReasonOf(std::string_view what) {
  // nlohmann's texts start with "[json.exception.parse_error.101] "; the
  // tag means nothing to a user.
  std::string text(what);
  if (!text.empty() && text[0] == '[') {
    size_t end = text.find("] ");
    // Cuts through the first "] " only, so brackets later in the reason survive; text without that
    // mark is returned whole.
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

vorn::Result<std::string> DumpCompact(const Json& j) {
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return vorn::Error::Msg("json: " + ReasonOf(e));
  }
}

vorn::Result<std::string> DumpCompact(const OrderedJson& j) {
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return vorn::Error::Msg("json: " + ReasonOf(e));
  }
}

}  // namespace vorn::json
