#include "local/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "local/auth.h"
#include "local/hub_builds.h"
#include "local/hub_common.h"

namespace vorn::local {
namespace {

// The form fields before the file part are short texts; anything longer is
// not an upload form of the tool's.
constexpr size_t kMaxFieldBytes = 64 * 1024;

// The file being received: a new file of its own in the archives folder,
// removed on destruction unless it was moved into place.
class IncomingArchive {
 public:
  explicit IncomingArchive(const Store& store)
      : path_((std::filesystem::path(store.dir()) / "archives" /
               ("incoming-" + RandomHex(8)))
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

// A refusal to reply with, decided while the form streams in.
struct Refusal {
  int status = 0;
  std::string text;
};

// The refusal of an upload token for `key`, or status 0 when the token is
// issued, unused, within its deadline and for that key.
Refusal CheckToken(Context& ctx, const std::string& token,
                   const std::string& key) {
  auto rows = ctx.store->Query(
      "SELECT app, key, deadline, used FROM uploads WHERE token = ?", {token});
  if (!rows.ok() || rows.value.empty() || AsInt(rows.value[0][3]) != 0 ||
      ctx.clock.Seconds() > AsInt(rows.value[0][2])) {
    return {401, kBadToken};
  }
  if (key != AsText(rows.value[0][1])) {
    return {403, "key does not match the upload token"};
  }
  return {};
}

void HandleUpload(Context& ctx, const httplib::Request& req,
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
  std::map<std::string, std::string> fields;
  std::string part;
  bool in_file = false;
  Refusal refusal;
  std::unique_ptr<IncomingArchive> archive;
  const bool read = content_reader(
      [&](const httplib::MultipartFormData& header) {
        part = header.name;
        in_file = part == "file" && !archive;
        if (!in_file) return true;
        refusal = CheckToken(ctx, fields["token"], fields["key"]);
        if (refusal.status != 0) return false;
        archive = std::make_unique<IncomingArchive>(store);
        if (!archive->ok()) refusal = {500, "internal error"};
        return archive->ok();
      },
      [&](const char* data, size_t n) {
        if (in_file) {
          archive->Append(data, n);
          if (!archive->ok()) refusal = {500, "internal error"};
          return archive->ok();
        }
        std::string& value = fields[part];
        if (value.size() + n > kMaxFieldBytes) {
          refusal = {400, "invalid multipart form"};
          return false;
        }
        value.append(data, n);
        return true;
      });
  if (refusal.status == 0 && (!read || !archive)) {
    refusal = {400, "invalid multipart form"};
  }
  if (refusal.status != 0) {
    ReplyError(res, refusal.status, refusal.text);
    // What is left of the body was never read.
    res.set_header("Connection", "close");
    return;
  }
  const std::string& token = fields["token"];
  const std::string& key = fields["key"];
  const std::string path = ArchivePath(store, key);
  // Using the token and storing the archive are one step: of uploads that
  // share a token, exactly one claims it and moves its archive into place;
  // the others find it used and leave nothing behind.
  std::string app_name;
  int64_t version = 0;
  bool app_found = false;
  bool moved = false;
  vorn::Error err = store.Transaction([&]() -> vorn::Error {
    auto rows = store.Query(
        "SELECT app FROM uploads WHERE token = ? AND key = ? AND used = 0 "
        "AND deadline >= ?",
        {token, key, ctx.clock.Seconds()});
    if (!rows.ok()) return rows.err;
    if (rows.value.empty()) {
      refusal = {401, kBadToken};
      return vorn::Error();
    }
    app_name = AsText(rows.value[0][0]);
    std::optional<App> app = LoadApp(store, app_name);
    if (!app) return vorn::Error();
    app_found = true;
    version = app->next_version;
    const std::string log_id = RandomHex(16);
    for (auto& [sql, args] : std::vector<std::pair<const char*, Row>>{
             {"UPDATE uploads SET used = 1 WHERE token = ?", {token}},
             {"UPDATE apps SET next_version = ? WHERE name = ?",
              {version + 1, app_name}},
             {"INSERT INTO buildlogs(id, app, version, text) "
              "VALUES(?, ?, ?, '')",
              {log_id, app_name, version}},
             {"INSERT INTO versions(app, version, state, create_at, descr, "
              "source, log_id) VALUES(?, ?, ?, ?, ?, ?, ?)",
              {app_name, version, kBuilding, ctx.clock.Nanos(),
               fields["x:desc"], key, log_id}}}) {
      if (vorn::Error e = store.Exec(sql, args)) return e;
    }
    AppendBuildLog(ctx, log_id,
                   "source archive received (" +
                       std::to_string(archive->size()) +
                       " bytes), build queued");
    // Last, so that nothing after it can fail: the commit follows.
    if (!archive->MoveTo(path)) {
      return vorn::Error::Msg("cannot store the archive " + path);
    }
    moved = true;
    return vorn::Error();
  });
  if (err && moved) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  if (!err && refusal.status != 0) {
    ReplyError(res, refusal.status, refusal.text);
    return;
  }
  if (err) {
    ReplyError(res, 500, "internal error");
    return;
  }
  if (!app_found) {
    ReplyError(res, 404, "not found");
    return;
  }
  ctx.builder->Enqueue(app_name, version);
  ReplyJson(res, {{"key", key}});
}

}  // namespace

void AddUploadRoutes(httplib::Server& server, Context& ctx) {
  server.Post("/", [&ctx](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& content_reader) {
    HandleUpload(ctx, req, res, content_reader);
  });
}

}  // namespace vorn::local
