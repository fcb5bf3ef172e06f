#include "local/build/builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/os.h"
#include "hub/flavors.h"
#include "local/build/build_steps.h"
#include "local/state/descriptor.h"
#include "local/state/host_ids.h"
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

// The build's limit as its error shows it ("10 min", "2.5 s").
std::string SpanText(std::chrono::milliseconds span) {
  const int64_t ms = span.count();
  if (ms % 60000 == 0) return std::to_string(ms / 60000) + " min";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// Folders that hold releases are vorn-local's user's alone, whatever mode
// an earlier vorn-local left them with.
void MakePrivate(const std::string& dir) { ::chmod(dir.c_str(), 0700); }

}  // namespace

Builder::Builder(Context& ctx, BuilderOptions options)
    : ctx_(ctx), options_(std::move(options)) {
  for (int i = 0; i < std::max(1, options_.workers); ++i) {
    workers_.emplace_back([this] { Work(); });
  }
  watch_ = std::thread([this] { Watch(); });
}

Builder::~Builder() { Stop(); }

void Builder::Enqueue(const std::string& app, int64_t version) {
  // Read before the lock: the store is never called under it.
  vorn::Result<std::optional<App>> found = ctx_.store->LoadApp(app);
  if (!found.ok()) LogStoreError(found.err);
  const uint32_t account = found.value ? found.value->owner : 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back({app, version, account});
  }
  cv_.notify_all();
}

void Builder::Resume() {
  const std::string releases = ReleasesRoot(ctx_.store->dir());
  MakePrivate(releases);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(releases, ec)) {
    if (e.is_directory(ec) && !e.is_symlink(ec)) MakePrivate(e.path());
  }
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
  cv_.notify_all();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  if (watch_.joinable()) watch_.join();
}

std::deque<Builder::Job>::iterator Builder::NextJob() {
  // One worker is always left to the other accounts: builds already
  // running cannot be given back when another account's arrives.
  const int share = std::max(1, options_.workers - 1);
  auto best = queue_.end();
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (building_.count(it->app) != 0) continue;
    if (running_per_account_[it->account] >= share) continue;
    // The account whose turn it is; its oldest job (the queue's order).
    if (best == queue_.end() ||
        last_start_[it->account] < last_start_[best->account]) {
      best = it;
    }
  }
  return best;
}

void Builder::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    auto next = queue_.end();
    cv_.wait(lock, [&] {
      if (stopping_) return true;
      next = NextJob();
      return next != queue_.end();
    });
    if (stopping_) return;
    const Job job = *next;
    queue_.erase(next);
    building_.insert(job.app);
    ++running_per_account_[job.account];
    last_start_[job.account] = ++starts_;
    Running running;
    running.deadline = std::chrono::steady_clock::now() + options_.timeout;
    running_.insert(&running);
    lock.unlock();
    Build(job, running);
    lock.lock();
    running_.erase(&running);
    building_.erase(job.app);
    --running_per_account_[job.account];
    // Another build of the same app, or of the same account, may now go.
    cv_.notify_all();
  }
}

void Builder::Watch() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    bool cancelled = false;
    for (Running* r : running_) {
      if (r->cancel || !(stopping_ || now >= r->deadline)) continue;
      r->timed_out = !stopping_;
      r->cancel = true;
      cancelled = true;
    }
    // A build waiting out its --build-delay wakes up.
    if (cancelled) cv_.notify_all();
    if (stopping_) return;
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

void Builder::Build(const Job& job, Running& running) {
  Store& store = *ctx_.store;
  const vorn::Result<std::optional<VersionRow>> found =
      store.Version(job.app, job.version);
  // A version the store cannot read now stays "building", and is built at
  // the next start.
  if (!found.ok()) LogStoreError(found.err);
  const std::optional<VersionRow>& row = found.value;
  if (!row || row->state != kBuilding) return;  // removed meanwhile
  const vorn::Result<std::optional<App>> app = store.LoadApp(job.app);
  if (!app.ok()) LogStoreError(app.err);
  if (!app.value) return;
  BuildLogBatch log(ctx_, row->log_id);
  log.Line("building " + job.app + " version " + std::to_string(job.version));

  namespace fs = std::filesystem;
  const std::string release = ReleaseDir(store.dir(), job.app, job.version);
  std::error_code ec;
  // What an interrupted build left is built again from the archive.
  fs::remove_all(release, ec);
  const fs::path app_dir = fs::path(release).parent_path();
  fs::create_directories(app_dir, ec);
  MakePrivate(app_dir.parent_path());
  MakePrivate(app_dir);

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
  // "building"; one that took too long fails.
  auto cancelled = [&] {
    if (!running.cancel) return false;
    bool timed_out = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      timed_out = running.timed_out;
    }
    if (timed_out) {
      fail("the build took longer than " + SpanText(options_.timeout) +
           " (--build-timeout)");
      return true;
    }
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
    cv_.wait_for(lock, options_.delay, [&] { return running.cancel.load(); });
  }
  if (cancelled()) return;

  // As root, the release is its app's user's, who runs its instances.
  std::optional<ReleaseOwner> owner;
  if (::geteuid() == 0) {
    vorn::Result<uint32_t> id = store.HostId(job.app, HostIdKnown);
    if (!id.ok() || id.value == 0) {
      if (!id.ok()) LogStoreError(id.err);
      fail("no user for app " + job.app);
      return;
    }
    owner = ReleaseOwner{id.value, id.value};
  }
  Result<UnpackStats> unpacked =
      UnpackRelease(ArchivePath(store.dir(), row->source), release,
                    options_.limits, &running.cancel, owner);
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

  CheckChildren children;
  children.runtime = options_.checks;
  children.app = job.app;
  if (const hub::Flavor* f = hub::FindFlavor(app.value->flavor)) {
    children.limits.cpus = f->resource.Cpu;
    children.limits.memory_bytes = f->resource.Mem;
  }
  const std::string problem = CheckRelease(
      d, release, options_.interpreter, children,
      [&](std::string_view line) { log.Line(line); }, &running.cancel);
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
