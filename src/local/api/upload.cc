#include "local/api/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "local/api/auth.h"
#include "local/api/hub_builds.h"
#include "local/api/hub_common.h"
#include "local/api/reply.h"
#include "local/build/builder.h"
#include "local/state/layout.h"
#include "local/state/text.h"

namespace vorn::local {
namespace {

// The name of an archive while it is received.
constexpr char kIncomingPrefix[] = "incoming-";

// The file being received: a new file of its own in the archives folder,
// removed on destruction unless it was moved into place.
class IncomingArchive {
 public:
  explicit IncomingArchive(const Store& store)
      : path_((std::filesystem::path(store.dir()) / "archives" /
               (kIncomingPrefix + RandomHex(8)))
                  .string()),
        fd_(open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                 0600)) {}
  ~IncomingArchive() {
    if (fd_ >= 0) close(fd_);
    if (!kept_) unlink(path_.c_str());
  }
  IncomingArchive(const IncomingArchive&) = delete;
  IncomingArchive& operator=(const IncomingArchive&) = delete;

  bool ok() const { return fd_ >= 0 && !failed_; }
  size_t size() const { return size_; }

  void Append(const char* data, size_t n) {
    while (ok() && n > 0) {
      const ssize_t w = write(fd_, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed_ = true;
        return;
      }
      data += w;
      n -= static_cast<size_t>(w);
      size_ += static_cast<size_t>(w);
    }
  }

  /// Closes the file and renames it to `path`; false when any write failed.
  bool MoveTo(const std::string& path) {
    if (!ok()) return false;
    const bool closed = close(fd_) == 0;
    fd_ = -1;
    if (!closed || rename(path_.c_str(), path.c_str()) != 0) return false;
    kept_ = true;
    return true;
  }

 private:
  std::string path_;
  int fd_;
  bool failed_ = false;
  bool kept_ = false;
  size_t size_ = 0;
};

// The refusal of an upload token for `key`, or status 0 when the token is
// issued, unused, within its deadline and for that key.
UploadRefusal CheckToken(Context& ctx, const std::string& token,
                         const std::string& key) {
  vorn::Result<std::optional<UploadRow>> found = ctx.store->UploadToken(token);
  if (!found.ok()) {
    LogStoreError(found.err);
    return {500, "internal error"};
  }
  const std::optional<UploadRow>& upload = found.value;
  if (!upload || upload->used || ctx.clock.Seconds() > upload->deadline) {
    return {401, kBadToken};
  }
  if (key != upload->key) {
    return {403, "key does not match the upload token"};
  }
  return {};
}

}  // namespace

UploadForm ReadUploadForm(const httplib::ContentReader& content_reader,
                          const UploadFormSink& sink) {
  UploadForm form;
  size_t field_count = 0;
  size_t field_bytes = 0;
  std::string part;
  bool in_file = false;
  const bool read = content_reader(
      [&](const httplib::MultipartFormData& header) {
        part = header.name;
        // A second part named "file" is one more field, never a second file.
        in_file = part == "file" && !form.file;
        if (!in_file) {
          if (++field_count > kMaxUploadFields) {
            form.refusal = {400, "invalid multipart form"};
            return false;
          }
          return true;
        }
        form.refusal = sink.admit(form.fields);
        form.file = form.refusal.status == 0;
        return form.file;
      },
      [&](const char* data, size_t n) {
        if (in_file) {
          if (!sink.keep(data, n)) form.refusal = {500, "internal error"};
          return form.refusal.status == 0;
        }
        field_bytes += n;
        if (field_bytes > kMaxUploadFieldBytes) {
          form.refusal = {400, "invalid multipart form"};
          return false;
        }
        form.fields[part].append(data, n);
        return true;
      });
  if (form.refusal.status == 0 && (!read || !form.file)) {
    form.refusal = {400, "invalid multipart form"};
  }
  return form;
}

namespace {

void HandleUpload(Context& ctx, BuildQueue& builds, const httplib::Request& req,
                  httplib::Response& res,
                  const httplib::ContentReader& content_reader) {
  if (!req.is_multipart_form_data()) {
    ReplyError(res, 400, "invalid multipart form");
    res.set_header("Connection", "close");
    return;
  }
  Store& store = *ctx.store;
  // The token and key come before the file in the form, so they are checked
  // before a byte of the archive is taken, and the archive goes to disk as
  // it arrives instead of into memory.
  std::unique_ptr<IncomingArchive> archive;
  UploadFormSink sink;
  sink.admit = [&](const std::map<std::string, std::string>& before) {
    auto field = [&](const char* name) {
      auto it = before.find(name);
      return it != before.end() ? it->second : std::string();
    };
    UploadRefusal refusal = CheckToken(ctx, field("token"), field("key"));
    if (refusal.status != 0) return refusal;
    archive = std::make_unique<IncomingArchive>(store);
    if (!archive->ok()) return UploadRefusal{500, "internal error"};
    return UploadRefusal{};
  };
  sink.keep = [&](const char* data, size_t n) {
    archive->Append(data, n);
    return archive->ok();
  };
  UploadForm form = ReadUploadForm(content_reader, sink);
  if (form.refusal.status != 0) {
    ReplyError(res, form.refusal.status, form.refusal.text);
    // What is left of the body was never read.
    res.set_header("Connection", "close");
    return;
  }
  std::map<std::string, std::string>& fields = form.fields;
  const std::string& token = fields["token"];
  const std::string& key = fields["key"];
  const std::string path = ArchivePath(store.dir(), key);
  // Using the token and storing the archive are one step: of uploads that
  // share a token, exactly one claims it and moves its archive into place;
  // the others find it used and leave nothing behind.
  bool moved = false;
  UploadClaim claim{
      .token = token,
      .key = key,
      .now = ctx.clock.Seconds(),
      .create_at = ctx.clock.Nanos(),
      .state = kBuilding,
      .descr = fields["x:desc"],
      .log_id = RandomHex(16),
      .log_text = BuildLogLine(ctx, "source archive received (" +
                                        std::to_string(archive->size()) +
                                        " bytes), build queued")};
  vorn::Result<ClaimOutcome> claimed = store.ClaimUpload(claim, [&] {
    // Last, so that nothing after it can fail: the commit follows.
    if (!archive->MoveTo(path)) {
      return vorn::Error::Msg("cannot store the archive " + path);
    }
    moved = true;
    return vorn::Error();
  });
  if (!claimed.ok() && moved) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  if (!claimed.ok()) {
    LogStoreError(claimed.err);
    ReplyError(res, 500, "internal error");
    return;
  }
  if (claimed.value.kind == ClaimOutcome::kTokenRefused) {
    ReplyError(res, 401, kBadToken);
    return;
  }
  if (claimed.value.kind == ClaimOutcome::kNoApp) {
    ReplyError(res, 404, "not found");
    return;
  }
  builds.Enqueue(claimed.value.app, claimed.value.version);
  // The version is named so that a client knows which one its upload made
  // without looking for it among the versions of others' uploads.
  ReplyJson(res, {{"key", key}, {"version", claimed.value.version}});
}

}  // namespace

void RemoveUnfinishedUploads(const Store& store) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(store.dir()) / "archives", ec)) {
    if (entry.path().filename().string().rfind(kIncomingPrefix, 0) == 0 &&
        entry.is_regular_file(ec)) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

void AddUploadRoutes(httplib::Server& server, Context& ctx,
                     BuildQueue& builds) {
  server.Post(
      "/", [&ctx, &builds](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& content_reader) {
        HandleUpload(ctx, builds, req, res, content_reader);
      });
}

}  // namespace vorn::local
