// Strict decoding of JSON objects into plain records, member by member.
//
// The rules are those of the credential files and the token endpoint's
// replies: unknown members are ignored, a missing member or a null leaves the
// field as it was, a member of the wrong kind (or a number out of the field's
// range) is an error. Members are applied in document order, so on an error
// the members before the faulty one have already been stored.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace jsonmembers {

using Json = nlohmann::ordered_json;

/// Called for each member; a returned error stops the walk.
using MemberFn =
    std::function<vorn::Error(const std::string& key, const Json& value)>;

/// Parses `text` as one JSON value and calls `fn` for each member of the
/// object in document order. A top-level null is an empty object; any other
/// non-object, or text that is not JSON, is an error.
vorn::Error ForEachMember(std::string_view text, const MemberFn& fn);

/// Stores `value` into `out` when it is of the field's kind; null leaves
/// `out` unchanged. `key` names the member in the error text.
vorn::Error GetString(const Json& value, std::string_view key,
                      std::string& out);
vorn::Error GetInt64(const Json& value, std::string_view key, int64_t& out);
vorn::Error GetUint32(const Json& value, std::string_view key, uint32_t& out);

/// Serialises `j` compactly; fails (rather than throwing) on a string that
/// is not valid UTF-8.
vorn::Result<std::string> DumpCompact(const Json& j);

}  // namespace jsonmembers
