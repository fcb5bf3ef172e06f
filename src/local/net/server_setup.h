// The set-up every vorn-local server shares: JSON error replies, the
// refusal of paths that hide a "/" in one segment, and the checks of a
// request's head before any of its body is read.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::local {

/// Bodies longer than this are refused unread, except by the upload service.
inline constexpr size_t kMaxBody = size_t{1} << 20;
/// The upload service's limit: a source archive and its form.
inline constexpr size_t kMaxUploadBody = size_t{1} << 30;

/// Replies {"error": text} with Content-Type application/json.
void ReplyError(httplib::Response& res, int status, std::string_view text);

/// A request refused from its head: the status and the error text.
struct Refusal {
  int status = 0;
  std::string text;
};

/// What a server checks in a request's head, before any of its body is read.
struct Admission {
  /// Largest body taken, in bytes; a longer one is refused with 413.
  size_t max_body = kMaxBody;
  /// The refusal of a request by its credential, decided from the head
  /// alone, or nullopt to let it in. It may set headers of `res` that every
  /// answer carries. Null: nothing is checked.
  std::function<std::optional<Refusal>(const httplib::Request& req,
                                       httplib::Response& res)>
      check_credential;
};

/// Common server set-up: a JSON reply for unknown routes and for handler
/// exceptions, a refusal of paths whose escapes would hide a "/" inside one
/// segment (the routes match the decoded path), and the checks of
/// `admission`. A request refused from its head is answered at once with
/// "Connection: close", its body never read.
void PrepareServer(httplib::Server& server, Admission admission);

}  // namespace vorn::local
