// The set-up every vorn-local server shares: the refusal of paths that
// hide a "/" in one segment, and the checks of a request's head before any
// of its body is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "local/net/message.h"
#include "local/net/server.h"

namespace vorn::local {

/// Bodies longer than this are refused unread, except by the upload service
/// and the apps address.
inline constexpr uint64_t kMaxBody = uint64_t{1} << 20;
/// The default of --max-body: the largest release an upload takes, and the
/// largest body the apps address passes on.
inline constexpr uint64_t kDefaultMaxRelease = uint64_t{1} << 30;
/// What an upload's body may take beyond its release: the archive's own
/// headers and the form around it.
inline constexpr uint64_t kUploadOverhead = uint64_t{64} << 20;

/// A request refused from its head: the status and the error text.
struct Refusal {
  int status = 0;
  std::string text;
};

/// What a server checks in a request's head, before any of its body is read.
struct Admission {
  /// Largest body taken, in bytes; a longer one is refused with 413.
  uint64_t max_body = kMaxBody;
  /// The refusal of a request by its credential, decided from the head
  /// alone, or nullopt to let it in. It may set headers of `reply` that
  /// every answer carries. Null: nothing is checked.
  std::function<std::optional<Refusal>(const Request& head, Reply& reply)>
      check_credential;
};

/// Common server set-up: the checks of `admission` on every request's
/// head, after the refusal (404) of a path whose escapes would hide a "/"
/// inside one segment (the routes match the decoded path). A request refused
/// from its head is answered at once with "Connection: close", its body never
/// read.
void PrepareServer(Server& server, Admission admission);

}  // namespace vorn::local
