// Reading the build log of one version: the hub hands out a download
// address, which is fetched outside the hub and without its credentials.
// Shared by `vornadm log -b` and `vornadm buildlog`.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http.h"
#include "http/run_services.h"
#include "hub/vornhub.h"
#include "log/xlog.h"

namespace vorn::commands {

/// The JSON body of a failed download.
struct BuildLogErr {
  std::string Error;  // "error", matched in any letter case
};

/// The error text of a failed download's body `body` (read, not closed):
/// the first JSON value decoded as BuildLogErr; its Error, or "Unknown
/// error" when that is empty; when the body holds no such value, the
/// reader's or decoder's error text.
std::string obtainLogRespErrorMsg(http::Reader& body);

/// The outcome of DownloadBuildLog.
struct BuildLogDownload {
  /// Untranslated: the address's parse error, the transport's text when no
  /// reply came, obtainLogRespErrorMsg of a non-2xx reply, or the read
  /// error of a 2xx body that broke off before its end.
  vorn::Error err;
  /// True when `err` is the read error of a body that had begun to arrive:
  /// part of the log may already be out, and no reply of the peer is to
  /// blame for it.
  bool body_broke = false;
};

/// GETs `url` with a plain HTTP client of the run (the transport, cancel
/// flag and deadline of `services`; no credential,
/// no request id, no time limit) and copies a 2xx reply body to `out` byte
/// for byte as it arrives, flushing as it goes. A failure to write `out`
/// ends the copy silently (the caller sees it on `out`); a body that cannot
/// be read to its end is an error, after what arrived was written. The
/// reply body is closed before returning.
BuildLogDownload DownloadBuildLog(http::RunServices& services,
                                  const std::string& url, std::ostream& out);

/// Asks `hub` (with the request logger `xl`) for the build log address of
/// `version` of application `name` and downloads it to `out`. A body that
/// breaks off is the code -1 error "Retrieve build log failed: " + the read
/// error (a local view of the transfer: no request id); any other failure
/// is the code -2 error "Retrieve build log failed: " + the text translated
/// for the log commands, with the request id of `xl`.
vorn::Error PrintBuildLog(http::RunServices& services, const hub::Client& hub,
                          log::xlog::Logger& xl, std::string_view name,
                          int64_t version, std::ostream& out);

}  // namespace vorn::commands
