// The replies of vorn-local's handlers: JSON bodies, the hub's error form
// and the answer to a request that met a failing store.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.h"
#include "local/net/server.h"
#include "local/net/server_setup.h"

namespace vorn::local {

/// Replies 500 "db access error, try again later." to a request that met
/// store error `err`, and writes `err` as one line to standard error: a
/// failing store is never answered as if it held nothing.
void ReplyStoreError(Reply& res, const vorn::Error& err);

/// For a handler's store calls: true, after ReplyStoreError, when `r` holds
/// an error; false (nothing replied) when its value may be used.
template <class T>
bool StoreFailed(Reply& res, const vorn::Result<T>& r) {
  if (r.ok()) return false;
  ReplyStoreError(res, r.err);
  return true;
}

/// Replies `body` serialised, Content-Type application/json, status 200.
void ReplyJson(Reply& res, const nlohmann::json& body);

}  // namespace vorn::local
