// The upload endpoint: POST / with the multipart form of a source upload
// (fields "token", "key", "x:desc", then the file part "file"). The token
// and key are checked before the file is read, and the file streams to
// disk. A good upload stores the archive, creates the next version in state
// "building" and queues its build; the reply names the upload's key and the
// new version's number: {"key": KEY, "version": N}.
#pragma once

#include <httplib.h>

#include "local/service.h"

namespace vorn::local {

void AddUploadRoutes(httplib::Server& server, Context& ctx);

/// Removes what uploads cut short by a crash left in the archives folder
/// (an upload that ends in any other way removes its own). Call before the
/// upload service serves.
void RemoveUnfinishedUploads(const Store& store);

}  // namespace vorn::local
