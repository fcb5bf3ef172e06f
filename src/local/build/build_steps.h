// The work of a build once its release is unpacked: the checks of its
// runtime, the command line of its instances, and the run settings that the
// store keeps of its descriptor.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "local/run/runtime.h"
#include "local/state/descriptor.h"

namespace vorn::local {

/// Where a build writes what it does: one call per line, without its line
/// break. Called on the thread that runs CheckRelease, or on the runtime's
/// thread of a check's child while that thread only waits for it.
using BuildLog = std::function<void(std::string_view line)>;

/// How the children of a check run: as instances (index 0) of app `app` on
/// `runtime`, the process runtime of the app's instances, so that as root
/// they run as the app's user in a namespace of their own, within the
/// flavor's `limits`, and end with everything they start.
struct CheckChildren {
  Runtime* runtime = nullptr;
  std::string app;
  InstanceLimits limits;
};

/// Checks the unpacked release in `release_dir` for the runtime of `d` and
/// returns the text that ends the build, or "" when the release is fine.
/// Each step writes a line to `log` saying what it checked.
///
/// python3: `interpreter` (absolute; the caller finds it, see FindOnPath;
/// empty when there is none) exists and runs
/// ("python3: /usr/bin/python3 (Python 3.11.2)"); the entry is a regular
/// file inside the release, also where links lead; every .py file of the
/// release compiles ("compiled 12 files"). The compiling runs the
/// interpreter as a child process that writes nothing into the release;
/// each failure is a line of the log (`src/app.py:3: SyntaxError: invalid
/// syntax`) and the first one is the error ("syntax error in src/app.py
/// line 3"). The children run as `children` says, with an environment of
/// PATH and LANG=C.UTF-8 (and what the runtime adds); they are killed
/// when `cancel` turns true.
///
/// command: the command is not blank; when its first word (after any
/// NAME=value words) is a path inside the release ("./server",
/// "bin/run"), that is an executable regular file there.
///
/// `cancel` (may be null) is polled between steps and while a child runs;
/// once true the result is "cancelled".
std::string CheckRelease(const Descriptor& d, const std::string& release_dir,
                         const std::string& interpreter,
                         const CheckChildren& children, const BuildLog& log,
                         const std::atomic<bool>* cancel);

/// The first executable regular file named `program` in the folders of
/// `path_variable` (a PATH value: ":"-separated; empty and relative
/// entries are passed over), or "" when there is none or `program` is
/// empty or holds a "/".
std::string FindOnPath(std::string_view program,
                       std::string_view path_variable);

}  // namespace vorn::local
