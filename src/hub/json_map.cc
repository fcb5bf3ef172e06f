/*
 * Holds the parts of the JSON mapping that need no template: key lookup, the bool and text codecs,
 * and the error for a value that does not fit. A codec that meets the wrong kind calls TypeError,
 * which stores a word for the JSON kind with the wanted type and the Path; Text joins them later.
 * The Path grows through Child as decoding goes down into nested records.
 */
#include "hub/json_map.h"

namespace jsonmap {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The JSON kind as the error text names it; numbers carry their value so
// that a range error shows what was sent.
std::string KindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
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
      return "value";
  }
}

}  // namespace

Path Path::Child(std::string_view record_name, std::string_view key) const {
  // The outermost record's name stays and deeper names are dropped: {"VornInfo", "flavor"} with
  // Child("FlavorInfo", "resource") becomes {"VornInfo", "flavor.resource"}.
  if (record.empty()) return Path{std::string(record_name), std::string(key)};
  return Path{record, fields + "." + std::string(key)};
}

std::string DecodeError::Text() const {
  std::string out = "json: cannot unmarshal " + value_ + " into ";
  if (at_.record.empty()) {
    out += "value";
  } else {
    out += "field " + at_.record + "." + at_.fields;
  }
  return out + " of type " + type_;
}

vorn::Error TypeError(const Json& j, std::string type, const Path& at) {
  return vorn::Error::Make<DecodeError>(KindOf(j), std::move(type), at);
}

const Json* FindKey(const Json& obj, std::string_view key) {
  auto exact = obj.find(key);
  if (exact != obj.end()) return &*exact;
  // Json objects iterate in sorted key order, so with "VORN" and "Vorn" present a search for
  // "vorn" yields "VORN", whatever their order in the text.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

vorn::Error Codec<bool>::Decode(const Json& j, bool& out, const Path& at) {
  if (j.is_null()) return vorn::Error();
  if (!j.is_boolean()) return TypeError(j, TypeName(), at);
  out = j.get<bool>();
  return vorn::Error();
}

vorn::Error Codec<std::string>::Decode(const Json& j, std::string& out,
                                       const Path& at) {
  if (j.is_null()) return vorn::Error();
  if (!j.is_string()) return TypeError(j, TypeName(), at);
  out = j.get<std::string>();
  return vorn::Error();
}

}  // namespace jsonmap
