#include "local/build/builder.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/os.h"
#include "local/build/build_steps.h"
#include "local/state/descriptor.h"
#include "local/state/layout.h"
#include "local/state/text.h"

namespace vorn::local {
namespace {

// A vorn.yaml is a few lines; anything this big is not one.
constexpr size_t kMaxDescriptorBytes = 1 << 20;

// The build log of one build: lines are stamped as they come and reach the
// store in batches, so that a build's log costs a few writes, not one per
// line, and `log -b` still sees a running build's progress.
class BuildLogBatch {
 public:
  BuildLogBatch(Context& ctx, std::string log_id)
      : ctx_(ctx), log_id_(std::move(log_id)) {}
  ~BuildLogBatch() { Flush(); }
  BuildLogBatch(const BuildLogBatch&) = delete;
  BuildLogBatch& operator=(const BuildLogBatch&) = delete;

  void Line(std::string_view line) {
    pending_ += BuildLogLine(ctx_, std::string(line));
    if (std::chrono::steady_clock::now() - last_ >= kEvery) Flush();
  }
  void Flush() {
    if (!pending_.empty()) {
      if (vorn::Error e = ctx_.store->AppendBuildLog(log_id_, pending_)) {
        LogStoreError(e);
      }
    }
    pending_.clear();
    last_ = std::chrono::steady_clock::now();
  }

 private:
  static constexpr auto kEvery = std::chrono::milliseconds(200);
  Context& ctx_;
  const std::string log_id_;
  std::string pending_;
  std::chrono::steady_clock::time_point last_ =
      std::chrono::steady_clock::now();
};

// The text of the release's vorn.yaml, or the build's error: only a
// regular file of the release itself counts, never one a link points to.
Result<std::string> ReadDescriptor(const std::string& release) {
  const std::string path = release + "/vorn.yaml";
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return Error::Msg("no vorn.yaml at the top of the source archive");
  }
  if (!S_ISREG(st.st_mode)) {
    return Error::Msg("invalid vorn.yaml: it is not a regular file");
  }
  if (static_cast<size_t>(st.st_size) > kMaxDescriptorBytes) {
    return Error::Msg("invalid vorn.yaml: it is larger than 1 MiB");
  }
  Result<std::string> text = ReadWholeFile(path);
  if (!text.ok()) {
    return Error::Msg("cannot read vorn.yaml: " + text.err.Text());
  }
  return text;
}

std::string Stats(const UnpackStats& s) {
  return "unpacked " + std::to_string(s.files) + " files, " +
         std::to_string(s.dirs) + " folders and " + std::to_string(s.links) +
         " links (" + std::to_string(s.bytes) + " bytes)";
}

}  // namespace

Builder::Builder(Context& ctx, BuilderOptions options)
    : ctx_(ctx), options_(std::move(options)) {
  for (int i = 0; i < std::max(1, options_.workers); ++i) {
    workers_.emplace_back([this] { Work(); });
  }
}

Builder::~Builder() { Stop(); }

void Builder::Enqueue(const std::string& app, int64_t version) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back({app, version});
  }
  cv_.notify_all();
}

void Builder::Resume() {
  vorn::Result<std::vector<VersionRow>> building =
      ctx_.store->VersionsInState(kBuilding);
  if (!building.ok()) LogStoreError(building.err);
  for (const VersionRow& v : building.value) Enqueue(v.app, v.version);
}

void Builder::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cancel_ = true;
  cv_.notify_all();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
}

void Builder::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    auto next = queue_.end();
    cv_.wait(lock, [&] {
      if (stopping_) return true;
      // The oldest build of an app that is not building now.
      next = std::find_if(queue_.begin(), queue_.end(), [&](const Job& j) {
        return building_.count(j.app) == 0;
      });
      return next != queue_.end();
    });
    if (stopping_) return;
    const Job job = *next;
    queue_.erase(next);
    building_.insert(job.app);
    lock.unlock();
    Build(job);
    lock.lock();
    building_.erase(job.app);
    // Another build of the same app may now go.
    cv_.notify_all();
  }
}

void Builder::Build(const Job& job) {
  Store& store = *ctx_.store;
  const vorn::Result<std::optional<VersionRow>> found =
      store.Version(job.app, job.version);
  // A version the store cannot read now stays "building", and is built at
  // the next start.
  if (!found.ok()) LogStoreError(found.err);
  const std::optional<VersionRow>& row = found.value;
  if (!row || row->state != kBuilding) return;  // removed meanwhile
  BuildLogBatch log(ctx_, row->log_id);
  log.Line("building " + job.app + " version " + std::to_string(job.version));

  namespace fs = std::filesystem;
  const std::string release = ReleaseDir(store.dir(), job.app, job.version);
  std::error_code ec;
  // What an interrupted build left is built again from the archive.
  fs::remove_all(release, ec);
  fs::create_directories(fs::path(release).parent_path(), ec);

  auto fail = [&](const std::string& why) {
    log.Line("error: " + why);
    log.Line("build failed");
    std::error_code ignored;
    fs::remove_all(release, ignored);
    if (vorn::Error e =
            store.SetVersionOutcome(job.app, job.version, kBuildFailed, "")) {
      LogStoreError(e);
    }
  };
  // A build cut short by a stop leaves no half release and stays
  // "building".
  auto cancelled = [&] {
    if (!cancel_) return false;
    log.Line("build interrupted: vorn-local stops; it starts again with it");
    std::error_code ignored;
    fs::remove_all(release, ignored);
    return true;
  };

  if (options_.delay.count() > 0) {
    log.Line("waiting " + std::to_string(options_.delay.count()) +
             " ms before the first step (--build-delay)");
    log.Flush();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, options_.delay, [this] { return stopping_; });
  }
  if (cancelled()) return;

  Result<UnpackStats> unpacked =
      UnpackRelease(ArchivePath(store.dir(), row->source), release,
                    options_.limits, &cancel_);
  if (cancelled()) return;
  if (!unpacked.ok()) {
    fail("cannot unpack the source archive: " + unpacked.err.Text());
    return;
  }
  log.Line(Stats(unpacked.value));

  Result<std::string> text = ReadDescriptor(release);
  if (!text.ok()) {
    fail(text.err.Text());
    return;
  }
  Result<Descriptor> descriptor = ParseDescriptor(text.value, job.app);
  if (!descriptor.ok()) {
    fail(descriptor.err.Text());
    return;
  }
  const Descriptor& d = descriptor.value;
  log.Line("vorn.yaml: name " + d.name + ", runtime " + d.runtime +
           (d.runtime == "command" ? ", command " + d.command
                                   : ", entry " + d.entry) +
           ", port " + std::to_string(d.port));

  const std::string problem = CheckRelease(
      d, release, options_.interpreter,
      [&](std::string_view line) { log.Line(line); }, &cancel_);
  if (cancelled()) return;
  if (!problem.empty()) {
    fail(problem);
    return;
  }
  log.Line("build success");
  log.Flush();
  if (vorn::Error e = store.SetVersionOutcome(job.app, job.version,
                                              kBuildSuccess, RunPlanJson(d))) {
    LogStoreError(e);
  }
}

std::string BuildLogLine(const Context& ctx, const std::string& line) {
  return FormatUtc(ctx.clock.Seconds()) + " " + line + "\n";
}

}  // namespace vorn::local
