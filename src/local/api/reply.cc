#include "local/api/reply.h"

#include "local/state/context.h"

namespace vorn::local {

void ReplyStoreError(Reply& res, const vorn::Error& err) {
  LogStoreError(err);
  ReplyError(res, 500, "db access error, try again later.");
}

void ReplyJson(Reply& res, const nlohmann::json& body) {
  res.status = 200;
  // Stored texts are whatever clients sent; bytes that are not UTF-8 are
  // replaced rather than making the serialiser throw.
  res.set_content(
      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      "application/json");
}

}  // namespace vorn::local
