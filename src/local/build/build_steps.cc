#include "local/build/build_steps.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <utility>

#include "base/os.h"

namespace vorn::local {

namespace {

// What a child of the build may rely on: the ordinary system folders and
// UTF-8 text, nothing of vorn-local's own environment.
constexpr char kChildPath[] = "/usr/local/bin:/usr/bin:/bin";
constexpr char kChildLang[] = "C.UTF-8";
// How often a running child is checked for cancellation.
constexpr int kPollMillis = 50;

constexpr char kCancelled[] = "cancelled";

// Compiles every .py file of the working folder (the release, wherever the
// child sees it) in memory, so that nothing (no
// __pycache__) is written into the release; prints one line per failure,
// then a count. Symbolic links are not followed: a linked file is compiled
// where it lives inside the release.
constexpr char kCompileScript[] = R"PY(
import os, sys
sys.stdout.reconfigure(errors="backslashreplace")
root = "."
def show(s):
    return str(s).replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")
count = 0
failed = 0
def unreadable(e):
    global failed
    failed += 1
    print("%s:0: %s: %s" % (show(os.path.relpath(e.filename or root, root)),
                            type(e).__name__, show(e.strerror)))
for folder, dirs, files in os.walk(root, onerror=unreadable):
    dirs.sort()
    for f in sorted(files):
        path = os.path.join(folder, f)
        if not f.endswith(".py") or os.path.islink(path) or not os.path.isfile(path):
            continue
        rel = os.path.relpath(path, root)
        count += 1
        try:
            with open(path, "rb") as fh:
                source = fh.read()
            compile(source, rel, "exec", dont_inherit=True)
        except SyntaxError as e:
            failed += 1
            print("%s:%d: %s: %s" % (show(rel), e.lineno or 0, type(e).__name__, show(e.msg)))
        except Exception as e:
            failed += 1
            print("%s:0: %s: %s" % (show(rel), type(e).__name__, show(e)))
print("compiled %d file%s%s" % (count, "" if count == 1 else "s",
                                ", %d failed" % failed if failed else ""))
sys.exit(1 if failed else 0)
)PY";

bool IsCancelled(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// Runs argv (argv[0] an absolute path) in `dir` as an instance of the
// check's app, its standard output and error going to `out` line by line
// (called on the runtime's thread, while this one only waits); the exit
// status, or 128 + a signal. The error is "cancelled" when `cancel` turned
// true (the child and everything it started are killed then), or why the
// child could not start.
vorn::Result<int> RunChild(const CheckChildren& children,
                           const std::vector<std::string>& argv,
                           const std::string& dir, const BuildLog& out,
                           const std::atomic<bool>* cancel) {
  if (children.runtime == nullptr) {
    return vorn::Error::Msg("no runtime for the checks of the build");
  }
  InstanceLaunch launch;
  launch.app = children.app;
  launch.index = 0;
  launch.release_dir = dir;
  launch.argv = argv;
  launch.env = {{"PATH", kChildPath}, {"LANG", kChildLang}};
  launch.limits = children.limits;
  vorn::Result<std::unique_ptr<RunningInstance>> started =
      children.runtime->Start(launch, [&out](bool, std::string_view line) {
        if (out) out(line);
      });
  if (!started.ok()) return started.err;
  RunningInstance& child = *started.value;
  for (;;) {
    if (std::optional<int> status =
            child.Wait(std::chrono::milliseconds(kPollMillis))) {
      return *status;
    }
    if (IsCancelled(cancel)) {
      child.Kill();
      // Every line has reached `out` once Wait reports the end.
      (void)child.Wait(std::chrono::milliseconds::max());
      return vorn::Error::Msg(kCancelled);
    }
  }
}

// The canonical form of `path` when it names something inside the folder
// whose canonical form is `root`; nullopt when it does not resolve or
// resolves outside (errno says which: ENOENT and the like, or EXDEV).
std::optional<std::string> ResolveInside(const std::string& root,
                                         const std::string& rel) {
  char buf[PATH_MAX];
  if (::realpath((root + "/" + rel).c_str(), buf) == nullptr) {
    return std::nullopt;
  }
  const std::string resolved = buf;
  if (resolved == root) return resolved;
  if (resolved.size() < root.size() ||
      resolved.compare(0, root.size(), root) != 0 ||
      (root != "/" && resolved[root.size()] != '/')) {
    errno = EXDEV;
    return std::nullopt;
  }
  return resolved;
}

// Why the release's file `rel` cannot serve as `what` ("" when it can):
// it must resolve inside the release to a regular file, executable when
// `executable` is set.
std::string ReleaseFileFault(const std::string& root, const std::string& rel,
                             const std::string& what, bool executable) {
  const std::optional<std::string> at = ResolveInside(root, rel);
  if (!at) {
    return errno == EXDEV ? what + " " + rel + " leads outside the release"
                          : what + " " + rel + " is not in the release";
  }
  struct stat st;
  if (::stat(at->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return what + " " + rel + " is not a regular file";
  }
  if (executable && ((st.st_mode & 0111) == 0 || ::access(at->c_str(), X_OK))) {
    return what + " " + rel + " is not executable";
  }
  return "";
}

// The first failure line of the compile script: "<file>.py:<line>: ...".
struct CompileFailure {
  std::string file;
  int line = 0;
  std::string reason;
};

std::optional<CompileFailure> ParseFailure(std::string_view text) {
  size_t at = 0;
  while ((at = text.find(".py:", at)) != std::string_view::npos) {
    size_t p = at + 4;
    int line = 0;
    size_t digits = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9' && digits < 9) {
      line = line * 10 + (text[p] - '0');
      ++p;
      ++digits;
    }
    if (digits > 0 && text.compare(p, 2, ": ") == 0) {
      return CompileFailure{std::string(text.substr(0, at + 3)), line,
                            std::string(text.substr(p + 2))};
    }
    at += 4;
  }
  return std::nullopt;
}

std::string CheckPython(const Descriptor& d, const std::string& root,
                        const std::string& interpreter,
                        const CheckChildren& children, const BuildLog& log,
                        const std::atomic<bool>* cancel) {
  if (interpreter.empty()) return "python3: no interpreter found on PATH";
  if (interpreter.front() != '/') {
    return "python3: interpreter " + interpreter + " is not an absolute path";
  }
  struct stat st;
  if (::stat(interpreter.c_str(), &st) != 0) {
    return "python3: interpreter " + interpreter + " not found";
  }
  if (!S_ISREG(st.st_mode) || ::access(interpreter.c_str(), X_OK) != 0) {
    return "python3: interpreter " + interpreter + " is not executable";
  }
  std::vector<std::string> lines;
  const BuildLog collect = [&lines](std::string_view l) {
    if (!l.empty()) lines.emplace_back(l);
  };
  vorn::Result<int> version =
      RunChild(children, {interpreter, "--version"}, root, collect, cancel);
  if (!version.ok()) return version.err.Text();
  if (version.value != 0 || lines.empty()) {
    for (const std::string& l : lines) log(l);
    return "python3: interpreter " + interpreter + " does not run (exit " +
           std::to_string(version.value) + ")";
  }
  log("python3: " + interpreter + " (" + lines.front() + ")");

  if (IsCancelled(cancel)) return kCancelled;
  if (std::string f = ReleaseFileFault(root, d.entry, "entry", false);
      !f.empty()) {
    return f;
  }
  log("entry: " + d.entry);

  if (IsCancelled(cancel)) return kCancelled;
  std::optional<CompileFailure> first;
  int failures = 0;
  bool summary = false;
  const BuildLog forward = [&](std::string_view l) {
    if (l.rfind("compiled ", 0) == 0) summary = true;
    if (std::optional<CompileFailure> f = ParseFailure(l)) {
      ++failures;
      if (!first) first = std::move(f);
    }
    log(l);
  };
  // -I: no user site, no PYTHON* variables, no script folder on the
  // path; -S: no site packages, whose .pth files could run code; -B: no
  // bytecode written.
  vorn::Result<int> compiled =
      RunChild(children, {interpreter, "-I", "-S", "-B", "-c", kCompileScript},
               root, forward, cancel);
  if (!compiled.ok()) return compiled.err.Text();
  if (first) {
    std::string text =
        first->line > 0
            ? "syntax error in " + first->file + " line " +
                  std::to_string(first->line)
            : first->file + " does not compile (" + first->reason + ")";
    if (failures > 1) {
      text += " and " + std::to_string(failures - 1) + " more " +
              (failures == 2 ? "failure" : "failures");
    }
    return text;
  }
  if (compiled.value != 0 || !summary) {
    return "python3: the check of the sources failed (exit " +
           std::to_string(compiled.value) + ")";
  }
  return "";
}

bool IsAssignment(std::string_view word) {
  const size_t eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  for (size_t i = 0; i < eq; ++i) {
    const char c = word[i];
    const bool ok = c == '_' || (c >= 'A' && c <= 'Z') ||
                    (c >= 'a' && c <= 'z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string CheckCommand(const Descriptor& d, const std::string& root,
                         const BuildLog& log) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::string_view cmd = d.command;
  std::string_view word;
  size_t pos = cmd.find_first_not_of(kSpace);
  if (pos == std::string_view::npos) return "command is empty";
  log("command: /bin/sh -c " + d.command);
  while (pos != std::string_view::npos) {
    size_t end = cmd.find_first_of(kSpace, pos);
    if (end == std::string_view::npos) end = cmd.size();
    word = cmd.substr(pos, end - pos);
    if (!IsAssignment(word)) break;
    word = {};
    pos = cmd.find_first_not_of(kSpace, end);
  }
  // Only a plain relative path names a file of the release; quoting,
  // expansions and programs on PATH are the shell's to resolve.
  const bool release_file =
      !word.empty() && word.front() != '/' &&
      word.find('/') != std::string_view::npos &&
      word.find_first_of("'\"`$\\*?[~") == std::string_view::npos;
  if (!release_file) {
    log("command: " + std::string(word.empty() ? "(none)" : word) +
        " is not a file of the release; not checked");
    return "";
  }
  const std::string program(word);
  if (std::string f = ReleaseFileFault(root, program, "command:", true);
      !f.empty()) {
    return f;
  }
  log("command: " + program + " is an executable file of the release");
  return "";
}

}  // namespace

std::string CheckRelease(const Descriptor& d, const std::string& release_dir,
                         const std::string& interpreter,
                         const CheckChildren& children, const BuildLog& log,
                         const std::atomic<bool>* cancel) {
  if (IsCancelled(cancel)) return kCancelled;
  const BuildLog write = [&log](std::string_view line) {
    if (log) log(line);
  };
  char buf[PATH_MAX];
  if (::realpath(release_dir.c_str(), buf) == nullptr) {
    return vorn::OsError("open", release_dir, errno).Text();
  }
  const std::string root = buf;
  write("runtime: " + d.runtime);
  if (d.runtime == kRuntimePython3) {
    return CheckPython(d, root, interpreter, children, write, cancel);
  }
  if (d.runtime == kRuntimeCommand) return CheckCommand(d, root, write);
  return "unknown runtime \"" + d.runtime + "\"";
}

std::string FindOnPath(std::string_view program,
                       std::string_view path_variable) {
  if (program.empty() || program.find('/') != std::string_view::npos) {
    return "";
  }
  size_t pos = 0;
  while (pos <= path_variable.size()) {
    size_t end = path_variable.find(':', pos);
    if (end == std::string_view::npos) end = path_variable.size();
    std::string dir(path_variable.substr(pos, end - pos));
    pos = end + 1;
    // An empty or relative entry means a folder that depends on where the
    // caller happens to run: never trusted for a build.
    if (dir.empty() || dir.front() != '/') continue;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::string candidate =
        (dir == "/" ? "" : dir) + "/" + std::string(program);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

}  // namespace vorn::local
