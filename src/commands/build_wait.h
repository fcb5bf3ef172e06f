// Waiting for a version that `build` or `pushimage` made: with VORNADM_WAIT
// set, the command does not end when the upload does, but when the new
// version has a final build state, and its exit status tells a script how
// the build went.
//
// The new version is the one the upload's reply names where the service
// names it. Otherwise it is found in the versions list: the newest, by
// creation time, of those the list did not show before the upload. That
// form races with a concurrent build of the same application, whose
// version may be the one found.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "base/environ.h"
#include "base/error.h"
#include "commands/session.h"
#include "hub/vornhub.h"

namespace vorn::commands {

/// The variable that asks build and pushimage to wait, in seconds.
inline constexpr char kWaitVar[] = "VORNADM_WAIT";
/// The longest wait the variable may ask for: a week.
inline constexpr std::chrono::seconds kLongestWait{7 * 24 * 3600};

/// The wait kWaitVar of `environ` asks for: none when it is unset, empty or
/// "0"; else a whole number of seconds from 1 to kLongestWait. Any other
/// value is a code -3 error naming the variable and what it takes, so that
/// a misspelt value fails before anything is asked of anyone.
vorn::Result<std::optional<std::chrono::seconds>> WaitOf(
    const vorn::Environ& environ);

/// With a wait (`limit`), the versions of application `app` that the hub
/// of `session` lists now, to tell the new one from them after the upload;
/// without, none, and nothing is asked, since only a wait needs them. The
/// error is the versions listing's.
vorn::Result<std::set<int64_t>> VersionsBefore(
    Session& session, const std::string& app,
    std::optional<std::chrono::seconds> limit);

/// What WaitForBuild waits for.
struct BuildWait {
  std::string app;
  /// The version the reply named; when empty, the newest new one.
  std::optional<int64_t> version;
  /// The versions listed before the upload (VersionsBefore).
  std::set<int64_t> before;
  std::chrono::seconds limit{0};
};

/// Asks the hub for the versions of `wait.app` until the awaited version
/// has a state other than building, each time after a pause: 1 s before
/// the first look and half as long again before each further one, up to
/// 10 s a pause, so that no two requests of the wait, the upload and the
/// look before it included, are less than a second apart. Says on standard
/// error which version it waits for once that is known. A look that fails
/// without a reply or with a 5xx one is taken again after the next pause.
/// Returns the version's record; the error is the versions listing's (a refused
/// look, or the last failed one when the time runs out with it), or a code -5
/// error when `wait.limit` has passed first, naming the version when known.
vorn::Result<hub::ImageInfo> WaitForBuild(const CommandEnv& env,
                                          const BuildWait& wait);

/// What build and pushimage do once the upload or push of application
/// `app` has succeeded; `version` is the one its reply named, if any.
/// With `limit`, WaitForBuild, then the version's record as `vornadm
/// version` shows it; a version that failed to build (or ended in a state
/// the tool does not know) is then a code -4 error, after the last lines
/// of its build log went to standard error. Without, only in JSON mode,
/// with the named version's state looked up once. The JSON document is
/// {"app", "version", "state", "state_code"}, each but "app" null while
/// unknown.
vorn::Error ReportMadeVersion(const CommandEnv& env, const std::string& app,
                              std::optional<int64_t> version,
                              const std::set<int64_t>& before,
                              std::optional<std::chrono::seconds> limit);

}  // namespace vorn::commands
