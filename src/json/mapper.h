// Mapping between JSON values and plain records, written once for all of
// them: each record type names its members in one field table, and the
// codecs below walk that table under a Policy that says how members are
// found and what a member that does not fit means.
//
// Rules that hold under every policy:
//  - keys that the record does not have are ignored;
//  - a missing key, or a JSON null, leaves the member as it was (the caller
//    passes zero-valued records, so the member keeps its zero value; a null
//    list stays empty and a null map adds nothing);
//  - a value of the wrong JSON kind for its member (a text for a number, a
//    list for a number, an object for a text, ...), a negative number for an
//    unsigned member, a number beyond the member's width or a fraction for an
//    integer member is a DecodeError naming the member and both types, and
//    leaves the member as it was.
//
// A record type R joins the mapping by declaring, in its own namespace,
//   const vorn::json::Table<R>& JsonTable(const R*);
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
#include "json/parse.h"

namespace vorn::json {

using Json = nlohmann::json;
/// A JSON value that keeps its members in document order.
using OrderedJson = nlohmann::ordered_json;

/// How the member for a field's key is found.
enum class KeyMatch {
  /// The key as spelled, and nothing else.
  kExact,
  /// The key as spelled; else the first member whose key equals it ignoring
  /// ASCII letter case, in the object's order.
  kExactThenFirstFold,
  /// As kExactThenFirstFold, but the last such member.
  kExactThenLastFold,
};

/// Which order the members of a record are decoded in.
enum class Order {
  /// The order of the record's field table.
  kFields,
  /// The object's own order of members: the document's order for
  /// DecodeText. A member no field matches is skipped.
  kMembers,
};

/// What a member that does not fit its field does to the rest.
enum class OnMismatch {
  /// The other members are still filled; the first error is returned.
  kFinishThenReport,
  /// Decoding ends at it and returns its error; members decoded before it
  /// keep their values.
  kStop,
  /// The member is left as it was and decoding goes on; no error.
  kSkip,
};

/// The wording of a DecodeError's text.
enum class Texts {
  /// "json: cannot unmarshal number -1 into field VornInfo.acl_mode of type
  /// uint8", or "... into value of type []vornhub.InstanceState" outside a
  /// record.
  kUnmarshal,
  /// "json: cannot decode string into member uid of type uint32", or
  /// "json: cannot decode array into an object" for the outermost record.
  kMember,
};

/// The rules of one kind of document. The default is the hub's.
struct Policy {
  KeyMatch keys = KeyMatch::kExactThenFirstFold;
  Order order = Order::kFields;
  OnMismatch mismatch = OnMismatch::kFinishThenReport;
  Texts texts = Texts::kUnmarshal;
};

/// The rules of small flat documents that the tool writes itself (stored
/// credentials, the token endpoint's replies): keys as spelled, members in
/// document order, the first member that does not fit ends decoding.
inline constexpr Policy kStrictMembers{KeyMatch::kExact, Order::kMembers,
                                       OnMismatch::kStop, Texts::kMember};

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
  DecodeError(std::string value, std::string type, Path at, Texts texts)
      : value_(std::move(value)),
        type_(std::move(type)),
        at_(std::move(at)),
        texts_(texts) {}

  /// Worded as `texts` says (see Texts).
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
  Texts texts_;
};

/// The DecodeError for `j` meant as `type` at `at`, worded by `rules`.
vorn::Error TypeError(const Json& j, std::string type, const Path& at,
                      const Policy& rules);

/// The member of object `obj` for `key` under `match`; null when none.
const Json* FindKey(const Json& obj, std::string_view key,
                    KeyMatch match = KeyMatch::kExactThenFirstFold);

/// True when `member_key` names `field_key` under `match` (exact spelling,
/// or equal ignoring ASCII letter case for the fold rules).
bool KeyMatches(std::string_view member_key, std::string_view field_key,
                KeyMatch match);

/// Codec<T> knows one value type:
///   static std::string TypeName();
///   static vorn::Error Decode(const Json&, T& out, const Path& at,
///                             const Policy& rules);
///   static Json Encode(const T&);
template <class T, class Enable = void>
struct Codec;

/// One member of record R under its JSON key.
template <class R>
struct Field {
  std::string key;
  std::function<vorn::Error(const Json&, R&, const Path&, const Policy&)>
      decode;
  std::function<Json(const R&)> encode;
};

/// The member `member` of R under `key`, through the codec of its type.
template <class R, class M>
Field<R> F(std::string key, M R::*member) {
  return Field<R>{
      std::move(key),
      [member](const Json& j, R& r, const Path& at, const Policy& rules) {
        return Codec<M>::Decode(j, r.*member, at, rules);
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

namespace internal {

// Folds `err` into `first` by the policy; true when decoding must end.
inline bool Keep(vorn::Error err, vorn::Error& first, const Policy& rules) {
  if (!err) return false;
  switch (rules.mismatch) {
    case OnMismatch::kSkip:
      return false;
    case OnMismatch::kStop:
      first = std::move(err);
      return true;
    case OnMismatch::kFinishThenReport:
      if (!first) first = std::move(err);
      return false;
  }
  return false;
}

// The members of `obj` (a Json or an OrderedJson object) in its own order,
// each decoded by the first field whose key it names.
template <class R, class Obj>
vorn::Error DecodeMembers(const Obj& obj, const Table<R>& table, R& out,
                          const Path& at, const Policy& rules) {
  vorn::Error first;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    for (const Field<R>& f : table.fields) {
      if (!KeyMatches(it.key(), f.key, rules.keys)) continue;
      vorn::Error err;
      const Path child = at.Child(table.name, f.key);
      if constexpr (std::is_same_v<Obj, Json>) {
        err = f.decode(it.value(), out, child, rules);
      } else {
        err = f.decode(Json(it.value()), out, child, rules);
      }
      if (Keep(std::move(err), first, rules)) return first;
      break;
    }
  }
  return first;
}

}  // namespace internal

/// Integers of any width; bool has its own codec.
template <class T>
struct Codec<
    T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string TypeName() {
    return std::string(std::is_signed_v<T> ? "int" : "uint") +
           std::to_string(std::numeric_limits<T>::digits +
                          (std::is_signed_v<T> ? 1 : 0));
  }
  static vorn::Error Decode(const Json& j, T& out, const Path& at,
                            const Policy& rules) {
    if (j.is_null()) return vorn::Error();
    if (j.is_number_unsigned()) {
      const uint64_t v = j.get<uint64_t>();
      if (!std::in_range<T>(v)) return TypeError(j, TypeName(), at, rules);
      out = static_cast<T>(v);
      return vorn::Error();
    }
    if (j.is_number_integer()) {
      const int64_t v = j.get<int64_t>();
      if (!std::in_range<T>(v)) return TypeError(j, TypeName(), at, rules);
      out = static_cast<T>(v);
      return vorn::Error();
    }
    return TypeError(j, TypeName(), at, rules);
  }
  static Json Encode(const T& v) { return Json(v); }
};

template <>
struct Codec<bool> {
  static std::string TypeName() { return "bool"; }
  static vorn::Error Decode(const Json& j, bool& out, const Path& at,
                            const Policy& rules);
  static Json Encode(const bool& v) { return Json(v); }
};

template <>
struct Codec<std::string> {
  static std::string TypeName() { return "string"; }
  static vorn::Error Decode(const Json& j, std::string& out, const Path& at,
                            const Policy& rules);
  static Json Encode(const std::string& v) { return Json(v); }
};

/// A list: null leaves it as it is, a JSON list replaces its elements.
template <class T>
struct Codec<std::vector<T>> {
  static std::string TypeName() { return "[]" + Codec<T>::TypeName(); }
  static vorn::Error Decode(const Json& j, std::vector<T>& out, const Path& at,
                            const Policy& rules) {
    if (j.is_null()) return vorn::Error();
    if (!j.is_array()) return TypeError(j, TypeName(), at, rules);
    out.clear();
    out.reserve(j.size());
    vorn::Error first;
    for (const Json& e : j) {
      out.emplace_back();
      if (internal::Keep(Codec<T>::Decode(e, out.back(), at, rules), first,
                         rules)) {
        return first;
      }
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
                            const Path& at, const Policy& rules) {
    if (j.is_null()) return vorn::Error();
    if (!j.is_object()) return TypeError(j, TypeName(), at, rules);
    vorn::Error first;
    for (const auto& [key, value] : j.items()) {
      if (internal::Keep(Codec<T>::Decode(value, out[key], at, rules), first,
                         rules)) {
        return first;
      }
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

  /// `j` is a Json or an OrderedJson value; the latter keeps the document's
  /// order for Order::kMembers.
  template <class J>
  static vorn::Error DecodeValue(const J& j, R& out, const Path& at,
                                 const Policy& rules) {
    if constexpr (std::is_same_v<J, Json>) {
      if (j.is_null()) return vorn::Error();
      if (!j.is_object()) return TypeError(j, TypeName(), at, rules);
      if (rules.order == Order::kMembers) {
        return internal::DecodeMembers(j, table(), out, at, rules);
      }
      vorn::Error first;
      for (const Field<R>& f : table().fields) {
        const Json* v = FindKey(j, f.key, rules.keys);
        if (v == nullptr) continue;
        if (internal::Keep(
                f.decode(*v, out, at.Child(table().name, f.key), rules), first,
                rules)) {
          return first;
        }
      }
      return first;
    } else {
      if (rules.order == Order::kMembers && j.is_object()) {
        return internal::DecodeMembers(j, table(), out, at, rules);
      }
      return DecodeValue(Json(j), out, at, rules);
    }
  }
  static vorn::Error Decode(const Json& j, R& out, const Path& at,
                            const Policy& rules) {
    return DecodeValue(j, out, at, rules);
  }
  static Json Encode(const R& r) {
    Json out = Json::object();
    for (const Field<R>& f : table().fields) out[f.key] = f.encode(r);
    return out;
  }
};

/// Decodes `j` into `out` by `rules`; never throws.
template <class T>
vorn::Error Decode(const Json& j, T& out, const Policy& rules = Policy{}) {
  try {
    return Codec<T>::Decode(j, out, Path{}, rules);
  } catch (const std::exception& e) {
    return vorn::Error::Msg(std::string("json: ") + e.what());
  }
}

/// Parses `text` as one JSON value and decodes it into the record `out` by
/// `rules`, members in document order under Order::kMembers. Text that is
/// not JSON is the error "invalid JSON: " and the parser's reason; a value
/// nested deeper than kMaxDepth is TooDeepText(kMaxDepth). Never throws.
template <Mapped R>
vorn::Error DecodeText(std::string_view text, R& out,
                       const Policy& rules = Policy{});

/// The parser's reason without its "[json.exception....] " tag.
std::string ReasonOf(const std::exception& e);

/// ReasonOf for a parser's text that was already taken out of its exception.
std::string ReasonOf(std::string_view what);

template <Mapped R>
vorn::Error DecodeText(std::string_view text, R& out, const Policy& rules) {
  // Parse's texts keep the parser's tag; this one's start with its own.
  auto invalid = [](const vorn::Error& err) {
    if (err.Text() == TooDeepText(kMaxDepth)) return err;
    return vorn::Error::Msg("invalid JSON: " + ReasonOf(err.Text()));
  };
  try {
    if (rules.order == Order::kMembers) {
      vorn::Result<OrderedJson> doc = ParseOrdered(text);
      if (!doc.ok()) return invalid(doc.err);
      return Codec<R>::DecodeValue(doc.value, out, Path{}, rules);
    }
    vorn::Result<Json> doc = Parse(text);
    if (!doc.ok()) return invalid(doc.err);
    return Codec<R>::DecodeValue(doc.value, out, Path{}, rules);
  } catch (const std::exception& e) {
    return vorn::Error::Msg(std::string("json: ") + e.what());
  }
}

/// The JSON value of `v`, every member written under its key.
template <class T>
Json Encode(const T& v) {
  return Codec<T>::Encode(v);
}

/// Serialises `j` compactly; fails (rather than throwing) on a string that
/// is not valid UTF-8.
vorn::Result<std::string> DumpCompact(const Json& j);
vorn::Result<std::string> DumpCompact(const OrderedJson& j);

}  // namespace vorn::json
