// The tool's one way of turning JSON text into a value. Every document it
// reads comes from outside (hub and engine replies, credential and hosts
// files), so nesting is bounded: a reply of a few MiB of "[" would
// otherwise become a tree of millions of nodes, taking gigabytes and, in
// code that walks it recursively, the stack.
#pragma once

#include <istream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.h"

namespace vorn::json {

/// The deepest nesting of arrays and objects a document may have: the
/// limit the Docker Engine's own decoder sets, far beyond any real reply.
inline constexpr int kMaxDepth = 10000;

/// The error text of a document nested deeper than `max_depth`.
std::string TooDeepText(int max_depth);

/// Parses `text` as exactly one JSON value (white space around it allowed).
/// Errors: the parser's own text for text that is not JSON, with its
/// "[json.exception....] " tag (as nlohmann::json::parse_error::what()
/// gives it); TooDeepText for a value nested deeper than `max_depth`, found
/// before the deeper levels are built. Never throws.
vorn::Result<nlohmann::json> Parse(std::string_view text,
                                   int max_depth = kMaxDepth);
/// Parse, into a value that keeps the members in document order.
vorn::Result<nlohmann::ordered_json> ParseOrdered(std::string_view text,
                                                  int max_depth = kMaxDepth);

/// Reads the first JSON value from `in` and stops right after it; what
/// follows is left unread. Errors as Parse; a read error of the stream
/// shows as the parser's end-of-input error (the caller that knows the
/// stream's own error reports that instead). Never throws.
vorn::Result<nlohmann::json> ParseFirst(std::istream& in,
                                        int max_depth = kMaxDepth);

}  // namespace vorn::json
