#include "commands/build_wait.h"

#include <algorithm>
#include <deque>
#include <streambuf>
#include <utility>
#include <vector>

#include "base/shown_text.h"
#include "commands/buildlog_download.h"
#include "commands/errdef.h"
#include "commands/output.h"
#include "commands/utils.h"
#include "commands/version_listing.h"
#include "rpc/rpc.h"

namespace vorn::commands {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Serves both as the first pause and as the floor under every later one, so lowering it also
// raises the highest request rate.
constexpr milliseconds kFirstPause{1000};
constexpr milliseconds kLongestPause{10000};
// How much of a failed build's log goes to standard error.
constexpr size_t kTailLines = 20;
// Counted in bytes, so a cut may fall inside a multi-byte character.
constexpr size_t kLongestTailLine = 1000;

// Keeps the last kTailLines lines written to it, each cut at
// kLongestTailLine bytes, so that a build log of any length costs little.
class LogTail : public std::streambuf {
 public:
  // The line still open is included, so a log that doesn't end in a newline keeps its last words.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines(done_.begin(), done_.end());
    if (!open_.empty()) lines.push_back(open_);
    return lines;
  }

 protected:
  // No buffer is ever set up, so a character written singly arrives here. An eof argument carries
  // no character and must be answered with something other than eof, which would mean failure.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      return traits_type::not_eof(c);
    }
    Put(traits_type::to_char_type(c));
    return c;
  }
  // Reports all n bytes as taken, even those Put drops. A smaller count would set the stream's bad
  // state, and CopyBody in the download would then stop before the end of the log, the very part
  // wanted here.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) Put(s[i]);
    return n;
  }

 private:
  // Bytes past the limit are dropped until the next newline: of a 1500-byte line the first 1000
  // stay, and the following line starts afresh.
  void Put(char c) {
    if (c != '\n') {
      if (open_.size() < kLongestTailLine) open_.push_back(c);
      return;
    }
    done_.push_back(std::move(open_));
    // A moved-from string has an unspecified value, so it is emptied explicitly before the next
    // line is collected.
    open_.clear();
    // Dropping the oldest at once bounds the memory: the 21st finished line pushes out the first.
    if (done_.size() > kTailLines) done_.pop_front();
  }

  std::deque<std::string> done_;
  std::string open_;
};

std::string VersionOf(int64_t version, const std::string& app) {
  return "version " + std::to_string(version) + " of " + vorn::ShownName(app);
}

std::string WaitSetting(seconds limit) {
  return std::string(kWaitVar) + "=" + std::to_string(limit.count());
}

vorn::Error FetchError(const log::xlog::Logger& xl, const std::string& app,
                       const vorn::Error& err) {
  return HubError(
      xl,
      "Failed to fetch version for the app: '" + vorn::ShownName(app) + "', ",
      err, VornCMD::kVersion);
}

// What a build or push made, as far as the tool knows it.
struct MadeVersion {
  std::string app;
  // The new version, when known.
  std::optional<int64_t> version;
  // Its record, when it was asked for.
  std::optional<hub::ImageInfo> image;
};

// The document of build and pushimage.
Json MadeVersionDocument(const MadeVersion& made) {
  Json doc{{"app", made.app}};
  // The hub's record takes precedence over the number from the upload's reply.
  const std::optional<int64_t> version =
      made.image ? std::optional<int64_t>(made.image->Version) : made.version;
  // Unknown values are written as null rather than left out, so a script finds the same four keys
  // in each document.
  doc["version"] = version ? Json(*version) : Json(nullptr);
  if (made.image) {
    doc["state"] = made.image->State.String();
    doc["state_code"] = made.image->State.value;
  } else {
    doc["state"] = nullptr;
    doc["state_code"] = nullptr;
  }
  return doc;
}

// The newest, by creation time, of the versions `before` does not hold.
std::optional<hub::ImageInfo> NewestNew(
    const std::vector<hub::ImageInfo>& images,
    const std::set<int64_t>& before) {
  std::optional<hub::ImageInfo> newest;
  for (const hub::ImageInfo& image : images) {
    if (before.count(image.Version) != 0) continue;
    // The version number decides between equal creation times. With 1 and 2 in `before`, and 3 and
    // 4 created at the same moment, 4 is chosen whatever the order of the list.
    if (!newest || std::pair(image.CreateAt, image.Version) >
                       std::pair(newest->CreateAt, newest->Version)) {
      newest = image;
    }
  }
  return newest;
}

std::optional<hub::ImageInfo> Named(const std::vector<hub::ImageInfo>& images,
                                    int64_t version) {
  for (const hub::ImageInfo& image : images) {
    if (image.Version == version) return image;
  }
  return std::nullopt;
}

// A look at the versions that failed on the way or at a service that is
// down for a moment: a wait of many minutes should outlast it. A refusal
// (4xx) fails at once, since asking again cannot change it.
bool Passing(const vorn::Error& err) {
  // Without an rpc::ErrorInfo there was no reply to judge, so the look may be repeated. A 503 is
  // repeated too, while a 404 is final.
  const rpc::ErrorInfo* info = err.As<rpc::ErrorInfo>();
  return info == nullptr || info->HttpCode() >= 500;
}

vorn::Error TimedOut(const BuildWait& wait, std::optional<int64_t> version) {
  const std::string setting = WaitSetting(wait.limit);
  if (!version) {
    return NewVornCliError(
        "", kErrCodeTimeout,
        "no new version of " + vorn::ShownName(wait.app) + " appeared within " +
            std::to_string(wait.limit.count()) + " s (" + setting + ").");
  }
  return NewVornCliError(
      "", kErrCodeTimeout,
      VersionOf(*version, wait.app) + " is still building after " +
          std::to_string(wait.limit.count()) + " s (" + setting +
          "); the build goes on: see `vornadm version " +
          vorn::ShownName(wait.app) + " -v " + std::to_string(*version) + "`.");
}

// The last lines of the build log of a version that failed, on standard
// error, each made safe to show.
void ShowLogTail(const CommandEnv& env, const std::string& app,
                 int64_t version) {
  LogTail tail;
  std::ostream into(&tail);
  Session& session = *env.session;
  // The log is downloaded in full into `tail`, and nothing is shown until the download has ended.
  vorn::Error err =
      PrintBuildLog(env.services, session.hub, session.xl, app, version, into);
  std::ostream& out = env.ctx.err;
  const std::vector<std::string> lines = tail.Lines();
  if (!lines.empty()) {
    out << "The last lines of the build log of " << VersionOf(version, app)
        << ":\n";
    for (const std::string& line : lines) {
      out << vorn::VisibleText(line) << "\n";
    }
  }
  // Comes after the lines because both can occur: a transfer that broke off may have delivered
  // part of the log first.
  if (err) {
    out << "The build log could not be read: " << vorn::ShownText(err.Text())
        << "\n";
  }
  out.flush();
}

// Success without a wait means only that the upload went through, so the state matters for the
// result only when `waited` is true. Any final state other than kBuildSuccess then becomes an
// error, after the record has been printed.
vorn::Error Finish(const CommandEnv& env, const MadeVersion& made,
                   bool waited) {
  if (WantsJson(env.ctx)) {
    WriteDocument(env.ctx.out, MadeVersionDocument(made));
  } else if (waited && made.image) {
    printImgInfo(env.ctx.out, *made.image, env.ctx.zone);
  }
  if (!waited || !made.image || made.image->State == hub::kBuildSuccess) {
    return vorn::Error();
  }
  // What was printed goes out before the log that tells why.
  env.ctx.out.flush();
  const hub::ImageInfo& image = *made.image;
  ShowLogTail(env, made.app, image.Version);
  return NewVornCliError("", kErrCodeBuild,
                         VersionOf(image.Version, made.app) +
                             " ended in the state \"" + image.State.String() +
                             "\"; its whole build log: `vornadm log " +
                             vorn::ShownName(made.app) + " -b -v " +
                             std::to_string(image.Version) + "`.");
}

}  // namespace

vorn::Result<std::optional<seconds>> WaitOf(const vorn::Environ& environ) {
  const std::string value = environ.GetOrEmpty(kWaitVar);
  if (value.empty()) return std::optional<seconds>();
  int64_t n = 0;
  // Nine digits give at most 999999999, so `n` cannot overflow before it is compared with
  // kLongestWait. Leading zeros count towards the length: "0000000060" is refused.
  bool fits = value.size() <= 9;
  for (char c : value) {
    // Signs, spaces and units clear the flag as well, so "-5" and "60s" are errors.
    if (c < '0' || c > '9') fits = false;
    if (fits) n = n * 10 + (c - '0');
  }
  if (!fits || n > kLongestWait.count()) {
    return NewVornCliError(
        "", kErrCodeUsage,
        std::string(kWaitVar) + "=" + vorn::VisibleText(value) +
            " is not a number of seconds: use a whole number from 1 to " +
            std::to_string(kLongestWait.count()) + ", or 0 not to wait.");
  }
  // Reached by "0" and also by "000"; both mean the same as an unset variable.
  if (n == 0) return std::optional<seconds>();
  return std::optional<seconds>(seconds(n));
}

vorn::Result<std::set<int64_t>> VersionsBefore(Session& session,
                                               const std::string& app,
                                               std::optional<seconds> limit) {
  std::set<int64_t> versions;
  if (!limit) return versions;
  vorn::Result<std::vector<hub::ImageInfo>> images =
      session.hub.ImageInfo(&session.xl, app, 0);
  if (!images.ok()) return FetchError(session.xl, app, images.err);
  for (const hub::ImageInfo& image : images.value) {
    versions.insert(image.Version);
  }
  return versions;
}

vorn::Result<hub::ImageInfo> WaitForBuild(const CommandEnv& env,
                                          const BuildWait& wait) {
  Session& session = *env.session;
  vorn::Clock& clock = env.ctx.clock;
  const vorn::Clock::time_point deadline = clock.Now() + wait.limit;
  std::optional<int64_t> version = wait.version;
  const auto announce = [&] {
    Notice(env.ctx,
           "waiting at most " + std::to_string(wait.limit.count()) + " s for " +
               (version ? VersionOf(*version, wait.app)
                        : "the new version of " + vorn::ShownName(wait.app)) +
               " to be built");
  };
  announce();
  bool named = version.has_value();
  milliseconds pause = kFirstPause;
  // The newest look that failed in a way worth another look.
  vorn::Error failed;
  for (;;) {
    // Every look comes after a pause, the first one too: the request just
    // before it (the upload, the push report, the look before the upload)
    // counts toward a hub's limit of one a second as much as a look does.
    // The last pause may end past the deadline for the same reason.
    const vorn::Clock::duration left = deadline - clock.Now();
    const vorn::Clock::duration step = std::max<vorn::Clock::duration>(
        std::min<vorn::Clock::duration>(pause, left), kFirstPause);
    if (!clock.SleepFor(step)) return TimedOut(wait, version);
    pause = std::min(pause * 3 / 2, kLongestPause);

    vorn::Result<std::vector<hub::ImageInfo>> images =
        session.hub.ImageInfo(&session.xl, wait.app, version.value_or(0));
    std::optional<hub::ImageInfo> found;
    if (!images.ok() && !Passing(images.err)) {
      return FetchError(session.xl, wait.app, images.err);
    }
    if (!images.ok()) {
      if (!failed) {
        Notice(env.ctx, "looking at the versions failed, looking again: " +
                            vorn::ShownText(images.err.Text()));
      }
      failed = FetchError(session.xl, wait.app, images.err);
    } else {
      failed = vorn::Error();
      found = version ? Named(images.value, *version)
                      : NewestNew(images.value, wait.before);
    }
    if (found) {
      version = found->Version;
      if (!named) {
        named = true;
        announce();
      }
      if (found->State != hub::kBuilding) return *found;
    }
    if (deadline - clock.Now() <= vorn::Clock::duration::zero()) {
      return failed ? failed : TimedOut(wait, version);
    }
  }
}

vorn::Error ReportMadeVersion(const CommandEnv& env, const std::string& app,
                              std::optional<int64_t> version,
                              const std::set<int64_t>& before,
                              std::optional<seconds> limit) {
  MadeVersion made{app, version, std::nullopt};
  if (limit) {
    vorn::Result<hub::ImageInfo> done =
        WaitForBuild(env, {made.app, made.version, before, *limit});
    if (!done.ok()) return done.err;
    // Read before the record is moved away on the next line.
    made.version = done.value.Version;
    made.image = std::move(done.value);
    return Finish(env, made, /*waited=*/true);
  }
  // Without a wait, plain output has nothing to add, so the extra request is spared.
  if (!WantsJson(env.ctx)) return vorn::Error();
  if (made.version) {
    Session& session = *env.session;
    vorn::Result<std::vector<hub::ImageInfo>> images =
        session.hub.ImageInfo(&session.xl, made.app, *made.version);
    if (images.ok()) {
      made.image = Named(images.value, *made.version);
    } else {
      // The upload has succeeded; a state that cannot be read takes
      // nothing from that.
      Notice(env.ctx,
             "the state of " + VersionOf(*made.version, made.app) +
                 " could not be read: " +
                 vorn::ShownText(
                     FetchError(session.xl, made.app, images.err).Text()));
    }
  }
  // Reached with or without a record; with `waited` false the result is success even if the
  // looked-up state is a failed build.
  return Finish(env, made, /*waited=*/false);
}

}  // namespace vorn::commands
