// Mapping between JSON values and plain records, written once for all of
// them: each record type names its members in one field table, and the
// codecs below walk that table.
//
// Decoding rules:
//  - keys that the record does not have are ignored;
//  - a missing key, or a JSON null, leaves the member as it was (the caller
//    passes zero-valued records, so the member keeps its zero value; a null
//    list stays empty and a null map adds nothing);
//  - a key is matched by its exact spelling first, and otherwise ignoring
//    letter case (ASCII);
//  - a value of the wrong JSON kind for its member (a text for a number, a
//    list for a number, an object for a text, ...), a negative number for an
//    unsigned member, a number beyond the member's width or a fraction for an
//    integer member is a DecodeError naming the member and both types.
// Decoding does not stop at a wrong value: the other members are still
// filled, and the first error is returned.
//
// A record type R joins the mapping by declaring, in its own namespace,
//   const jsonmap::Table<R>& JsonTable(const R*);
// which is found by argument-dependent lookup. Other value types join by
// specialising Codec.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace jsonmap {

using Json = nlohmann::json;

/// Where a value sits, for error texts: the outermost record's name and the
/// keys down to the value ("VornInfo" and "quota.max_duplication"). Both are
/// empty for a value outside any record.
struct Path {
  std::string record;
  std::string fields;

  Path Child(std::string_view record_name, std::string_view key) const;
};

/// A JSON value that does not fit the type it is decoded into.
class DecodeError : public vorn::ErrorDetail {
 public:
  DecodeError(std::string value, std::string type, Path at)
      : value_(std::move(value)), type_(std::move(type)), at_(std::move(at)) {}

  /// "json: cannot unmarshal number -1 into field VornInfo.acl_mode of type
  /// uint8", or "... into value of type []vornhub.InstanceState" outside a
  /// record.
  std::string Text() const override;

  /// The kind of the JSON value ("string", "number -1", "array", ...).
  const std::string& value() const { return value_; }
  /// The type it was meant for ("uint8", "[]uint32", "vornhub.QuotaInfo").
  const std::string& type() const { return type_; }
  const Path& at() const { return at_; }

 private:
  std::string value_;
  std::string type_;
  Path at_;
};

/// The DecodeError for `j` meant as `type` at `at`.
vorn::Error TypeError(const Json& j, std::string type, const Path& at);

/// The member of object `obj` for `key`: the exact spelling if present, else
/// the first key equal to it ignoring ASCII letter case; null when none.
const Json* FindKey(const Json& obj, std::string_view key);

/// Codec<T> knows one value type:
///   static std::string TypeName();
///   static vorn::Error Decode(const Json&, T& out, const Path& at);
///   static Json Encode(const T&);
template <class T, class Enable = void>
struct Codec;

/// One member of record R under its JSON key.
template <class R>
struct Field {
  std::string key;
  std::function<vorn::Error(const Json&, R&, const Path&)> decode;
  std::function<Json(const R&)> encode;
};

/// The member `member` of R under `key`, through the codec of its type.
template <class R, class M>
Field<R> F(std::string key, M R::*member) {
  return Field<R>{std::move(key),
                  [member](const Json& j, R& r, const Path& at) {
                    return Codec<M>::Decode(j, r.*member, at);
                  },
                  [member](const R& r) { return Codec<M>::Encode(r.*member); }};
}

/// The field table of one record type: its package and name, for error
/// texts ("vornhub", "VornInfo"), and its members in order.
template <class R>
struct Table {
  std::string package;
  std::string name;
  std::vector<Field<R>> fields;
};

template <class R>
concept Mapped = requires(const R* p) {
  { JsonTable(p) } -> std::same_as<const Table<R>&>;
};

/// Integers of any width; bool has its own codec.
template <class T>
struct Codec<
    T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string TypeName() {
    return std::string(std::is_signed_v<T> ? "int" : "uint") +
           std::to_string(std::numeric_limits<T>::digits +
                          (std::is_signed_v<T> ? 1 : 0));
  }
  static vorn::Error Decode(const Json& j, T& out, const Path& at) {
    if (j.is_null()) return vorn::Error();
    if (j.is_number_unsigned()) {
      const uint64_t v = j.get<uint64_t>();
      if (!std::in_range<T>(v)) return TypeError(j, TypeName(), at);
      out = static_cast<T>(v);
      return vorn::Error();
    }
    if (j.is_number_integer()) {
      const int64_t v = j.get<int64_t>();
      if (!std::in_range<T>(v)) return TypeError(j, TypeName(), at);
      out = static_cast<T>(v);
      return vorn::Error();
    }
    return TypeError(j, TypeName(), at);
  }
  static Json Encode(const T& v) { return Json(v); }
};

template <>
struct Codec<bool> {
  static std::string TypeName() { return "bool"; }
  static vorn::Error Decode(const Json& j, bool& out, const Path& at);
  static Json Encode(const bool& v) { return Json(v); }
};

template <>
struct Codec<std::string> {
  static std::string TypeName() { return "string"; }
  static vorn::Error Decode(const Json& j, std::string& out, const Path& at);
  static Json Encode(const std::string& v) { return Json(v); }
};

/// A list: null leaves it as it is, a JSON list replaces its elements.
template <class T>
struct Codec<std::vector<T>> {
  static std::string TypeName() { return "[]" + Codec<T>::TypeName(); }
  static vorn::Error Decode(const Json& j, std::vector<T>& out,
                            const Path& at) {
    if (j.is_null()) return vorn::Error();
    if (!j.is_array()) return TypeError(j, TypeName(), at);
    out.clear();
    out.reserve(j.size());
    vorn::Error first;
    for (const Json& e : j) {
      out.emplace_back();
      vorn::Error err = Codec<T>::Decode(e, out.back(), at);
      if (err && !first) first = std::move(err);
    }
    return first;
  }
  static Json Encode(const std::vector<T>& v) {
    Json out = Json::array();
    for (const T& e : v) out.push_back(Codec<T>::Encode(e));
    return out;
  }
};

/// A map keyed by text: null adds nothing, a JSON object adds its members.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string TypeName() { return "map[string]" + Codec<T>::TypeName(); }
  static vorn::Error Decode(const Json& j, std::map<std::string, T>& out,
                            const Path& at) {
    if (j.is_null()) return vorn::Error();
    if (!j.is_object()) return TypeError(j, TypeName(), at);
    vorn::Error first;
    for (const auto& [key, value] : j.items()) {
      vorn::Error err = Codec<T>::Decode(value, out[key], at);
      if (err && !first) first = std::move(err);
    }
    return first;
  }
  static Json Encode(const std::map<std::string, T>& v) {
    Json out = Json::object();
    for (const auto& [key, value] : v) out[key] = Codec<T>::Encode(value);
    return out;
  }
};

/// A record with a field table.
template <Mapped R>
struct Codec<R> {
  static const Table<R>& table() { return JsonTable(static_cast<R*>(nullptr)); }
  static std::string TypeName() { return table().package + "." + table().name; }
  static vorn::Error Decode(const Json& j, R& out, const Path& at) {
    if (j.is_null()) return vorn::Error();
    if (!j.is_object()) return TypeError(j, TypeName(), at);
    vorn::Error first;
    for (const Field<R>& f : table().fields) {
      const Json* v = FindKey(j, f.key);
      if (v == nullptr) continue;
      vorn::Error err = f.decode(*v, out, at.Child(table().name, f.key));
      if (err && !first) first = std::move(err);
    }
    return first;
  }
  static Json Encode(const R& r) {
    Json out = Json::object();
    for (const Field<R>& f : table().fields) out[f.key] = f.encode(r);
    return out;
  }
};

/// Decodes `j` into `out` by the rules above; never throws.
template <class T>
vorn::Error Decode(const Json& j, T& out) {
  try {
    return Codec<T>::Decode(j, out, Path{});
  } catch (const std::exception& e) {
    return vorn::Error::Msg(std::string("json: ") + e.what());
  }
}

/// The JSON value of `v`, every member written under its key.
template <class T>
Json Encode(const T& v) {
  return Codec<T>::Encode(v);
}

}  // namespace jsonmap
