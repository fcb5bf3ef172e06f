#include "local/hub_builds.h"

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "codec/codec.h"
#include "hub/records_json.h"
#include "local/hub_common.h"

namespace vorn::local {
namespace {

using httplib::Request;
using httplib::Response;

// First part of the scope inside an upload token. It is not part of the key, so ArchivePath does
// not have to strip it.
constexpr char kBucket[] = "vorn-src";
// How long an upload token stays good.
constexpr int64_t kUploadSeconds = 3600;

void BuildToken(Context& ctx, const Request& req, Response& res, uint32_t uid) {
  Store& store = *ctx.store;
  std::optional<App> app =
      AppForRequest(store, res, req.matches[1].str(), uid, "not found");
  if (!app) return;
  const std::string key = "src/" + app->name + "/" + RandomHex(8) + ".tar";
  const int64_t deadline = ctx.clock.Seconds() + kUploadSeconds;
  const std::string token = MakeUploadToken(key, deadline);
  if (store.Exec("INSERT INTO uploads(token, app, uid, key, deadline) "
                 "VALUES(?, ?, ?, ?, ?)",
                 {token, app->name, int64_t{uid}, key, deadline})) {
    ReplyError(res, 500, "internal error");
    return;
  }
  hub::BuildRet ret;
  ret.Token = token;
  ReplyJson(res, vorn::json::Encode(ret));
}

void BuildLog(Context& ctx, const Request& req, Response& res, uint32_t uid) {
  Store& store = *ctx.store;
  std::optional<App> app =
      AppForRequest(store, res, req.matches[1].str(), uid, "vapp not found");
  if (!app) return;
  int64_t version = 0;
  auto rows =
      store.Query("SELECT log_id FROM versions WHERE app = ? AND version = ?",
                  {app->name, ParseInt(req.get_param_value("version"), &version)
                                  ? version
                                  : int64_t{-1}});
  if (!rows.ok() || rows.value.empty()) {
    ReplyError(res, 404, "invalid vapp version");
    return;
  }
  hub::BuildLogRet ret;
  ret.LogUrl = BuildLogUrl(ctx, AsText(rows.value[0][0]));
  ReplyJson(res, vorn::json::Encode(ret));
}

void ImageInfo(Context& ctx, const Request& req, Response& res, uint32_t uid) {
  Store& store = *ctx.store;
  std::optional<App> app =
      AppForRequest(store, res, req.matches[1].str(), uid, "vapp not found");
  if (!app) return;
  int64_t version = 0;
  if (req.has_param("version") &&
      !ParseInt(req.get_param_value("version"), &version)) {
    ReplyError(res, 400, "invalid vapp version");
    return;
  }
  auto rows = version == 0
                  ? store.Query(
                        "SELECT version, state, create_at, descr FROM versions "
                        "WHERE app = ? ORDER BY version",
                        {app->name})
                  : store.Query(
                        "SELECT version, state, create_at, descr FROM versions "
                        "WHERE app = ? AND version = ?",
                        {app->name, version});
  hub::ImgInfoRet ret;
  if (rows.ok()) {
    for (const Row& r : rows.value) {
      hub::ImageInfo info;
      info.Version = AsInt(r[0]);
      info.State.value = AsInt(r[1]);
      info.CreateAt = AsInt(r[2]);
      info.Desc = AsText(r[3]);
      ret.Images.push_back(std::move(info));
    }
  }
  ReplyJson(res, vorn::json::Encode(ret));
}

void RmVersion(Context& ctx, const Request& req, Response& res, uint32_t uid) {
  Store& store = *ctx.store;
  std::optional<App> app =
      AppForRequest(store, res, req.matches[1].str(), uid, "vapp not found");
  if (!app) return;
  std::vector<hub::RmVersionRet> out;
  std::vector<std::string> archives;
  const size_t n = req.get_param_value_count("versions");
  vorn::Error err = store.Transaction([&]() -> vorn::Error {
    for (size_t i = 0; i < n; ++i) {
      int64_t v = 0;
      hub::RmVersionRet r;
      const bool valid = ParseInt(req.get_param_value("versions", i), &v) &&
                         v >= 0 && v <= UINT32_MAX;
      if (valid) r.Version = static_cast<uint32_t>(v);
      if (!valid) {
        r.Message = "invalid vapp version";
      } else if (v == app->version) {
        r.Message = "Cannot remove current version";
      } else if (!VersionState(store, app->name, v)) {
        r.Message = "The version doesn't exist";
      } else {
        auto rows = store.Query(
            "SELECT source, log_id FROM versions WHERE app = ? AND version = ?",
            {app->name, v});
        if (!rows.ok()) return rows.err;
        const std::string source = AsText(rows.value[0][0]);
        if (source.rfind("src/", 0) == 0) archives.push_back(source);
        if (vorn::Error e = store.Exec("DELETE FROM buildlogs WHERE id = ?",
                                       {rows.value[0][1]})) {
          return e;
        }
        if (vorn::Error e =
                store.Exec("DELETE FROM versions WHERE app = ? AND version = ?",
                           {app->name, v})) {
          return e;
        }
        r.Message = "Remove Successfully";
      }
      out.push_back(std::move(r));
    }
    return vorn::Error();
  });
  if (err) {
    ReplyError(res, 500, "db access error, try again later.");
    return;
  }
  for (const std::string& a : archives) {
    std::error_code ec;
    std::filesystem::remove(ArchivePath(store, a), ec);
  }
  ReplyJson(res, vorn::json::Encode(out));
}

void Push(Context& ctx, const Request& req, Response& res, uint32_t uid) {
  Store& store = *ctx.store;
  std::optional<App> app =
      AppForRequest(store, res, req.matches[1].str(), uid, "not found");
  if (!app) return;
  hub::PushRet ret;
  ret.ImageName =
      ctx.config.registry + "/vorn/" + app->name + ":" + RandomHex(6);
  ret.RegistryAddress = ctx.config.registry;
  ret.Token = ctx.config.registry_token;
  ret.UpdateState = true;
  if (store.Exec("INSERT INTO pushes(image_name, app, uid, descr) "
                 "VALUES(?, ?, ?, ?)",
                 {ret.ImageName, app->name, int64_t{uid},
                  req.get_param_value("desc")})) {
    ReplyError(res, 500, "internal error");
    return;
  }
  ReplyJson(res, vorn::json::Encode(ret));
}

void PushDone(Context& ctx, const Request& req, Response& res, uint32_t uid) {
  Store& store = *ctx.store;
  const std::string image = req.get_param_value("image_name");
  const bool success = req.get_param_value("push_success") == "true";
  const std::string duration = req.get_param_value("push_duration");
  bool found = false;
  std::string log_id;
  vorn::Error err = store.Transaction([&]() -> vorn::Error {
    auto rows = store.Query(
        "SELECT app, descr, done FROM pushes WHERE image_name = ? AND uid = ?",
        {image, int64_t{uid}});
    if (!rows.ok()) return rows.err;
    if (rows.value.empty()) return vorn::Error();
    const std::string app_name = AsText(rows.value[0][0]);
    std::optional<App> app = LoadApp(store, app_name);
    if (!app) return vorn::Error();
    found = true;
    // A report repeated for the same image changes nothing.
    if (AsInt(rows.value[0][2]) != 0) return vorn::Error();
    if (vorn::Error e = store.Exec(
            "UPDATE pushes SET done = 1 WHERE image_name = ?", {image})) {
      return e;
    }
    if (!success) return vorn::Error();
    log_id = RandomHex(16);
    const int64_t version = app->next_version;
    if (vorn::Error e =
            store.Exec("UPDATE apps SET next_version = ? WHERE name = ?",
                       {version + 1, app_name})) {
      return e;
    }
    if (vorn::Error e = store.Exec(
            "INSERT INTO buildlogs(id, app, version, text) VALUES(?, ?, ?, '')",
            {log_id, app_name, version})) {
      return e;
    }
    if (vorn::Error e = store.Exec(
            "INSERT INTO versions(app, version, state, create_at, descr, "
            "source, log_id) VALUES(?, ?, ?, ?, ?, ?, ?)",
            {app_name, version, kBuildSuccess, ctx.clock.Nanos(),
             rows.value[0][1], "image:" + image, log_id})) {
      return e;
    }
    AppendBuildLog(ctx, log_id,
                   "image " + image + " pushed in " + duration + "s");
    AppendBuildLog(ctx, log_id,
                   "version " + std::to_string(version) + " created");
    return vorn::Error();
  });
  if (err) {
    ReplyError(res, 500, "internal error");
  } else if (!found) {
    ReplyError(res, 404, "not found");
  } else {
    res.status = 200;
  }
}

}  // namespace

void SwitchVersion(Context& ctx, const Request& req, Response& res,
                   uint32_t uid) {
  Store& store = *ctx.store;
  std::optional<App> app =
      AppForRequest(store, res, req.matches[1].str(), uid, "vapp not found");
  if (!app) return;
  int64_t version = 0;
  if (!ParseInt(req.get_param_value("version"), &version) || version <= 0) {
    ReplyError(res, 400, "invalid vapp version");
    return;
  }
  std::optional<int64_t> state = VersionState(store, app->name, version);
  if (!state) {
    ReplyError(res, 404, "The version doesn't exist");
    return;
  }
  if (*state != kBuildSuccess) {
    ReplyError(res, 400, "invalid vapp version");
    return;
  }
  if (store.Exec("UPDATE apps SET version = ? WHERE name = ?",
                 {version, app->name})) {
    ReplyError(res, 500, "db access error, try again later.");
    return;
  }
  res.status = 200;
}

std::string ArchivePath(const Store& store, const std::string& key) {
  // Keys are made by BuildToken: "src/<app>/<hex>.tar"; only the last
  // segment names the file.
  const std::string base = key.substr(key.rfind('/') + 1);
  // "src/web/ab12.tar" becomes "<store dir>/archives/ab12.tar". A key without a slash is used
  // whole, since npos + 1 wraps to 0. Archives of different applications share this directory, so
  // the random part of the key must keep their names apart.
  return (std::filesystem::path(store.dir()) / "archives" / base).string();
}

std::string BuildLogUrl(const Context& ctx, const std::string& log_id) {
  return std::string("http://") + kLoopback + ":" +
         std::to_string(ctx.ports.log) + kLogBase + "/buildlog/" + log_id;
}

void AppendBuildLog(Context& ctx, const std::string& log_id,
                    const std::string& line) {
  (void)ctx.store->Exec(
      "UPDATE buildlogs SET text = text || ? WHERE id = ?",
      {FormatUtc(ctx.clock.Seconds()) + " " + line + "\n", log_id});
}

std::string MakeUploadToken(const std::string& key, int64_t deadline) {
  // Two inner lists that each start with a string make the JSON library build an object, not an
  // array. The colons in the scope do not disturb the token's three parts, because URL-safe base64
  // has no colon in its alphabet.
  const nlohmann::json policy{{"scope", std::string(kBucket) + ":" + key},
                              {"deadline", deadline}};
  return "vornlocal:" + RandomHex(10) + ":" +
         codec::Base64Encode(policy.dump(), codec::kBase64Url);
}

void AddHubBuildRoutes(httplib::Server& server, Context& ctx) {
  const std::string app = std::string("/vorns/") + kSeg;
  // The registered handler keeps a reference to ctx, which must outlive the server's use of it.
  // `fn` is copied, as it is a parameter that ends with this call.
  auto route = [&](std::string_view method, const std::string& pattern,
                   void (*fn)(Context&, const Request&, Response&, uint32_t)) {
    HubRoute(server, ctx, method, pattern,
             [&ctx, fn](const Request& req, Response& res, uint32_t uid) {
               fn(ctx, req, res, uid);
             });
  };
  route("POST", "/vorns/dockerimage/state", PushDone);
  route("GET", app + "/new", BuildToken);
  route("GET", app + "/buildlog", BuildLog);
  route("GET", app + "/imageinfo", ImageInfo);
  route("DELETE", app + "/version", RmVersion);
  route("POST", app + "/dockerimage", Push);
}

Builder::Builder(Context& ctx) : ctx_(ctx), thread_([this] { Run(); }) {}

Builder::~Builder() { Stop(); }

void Builder::Enqueue(const std::string& app, int64_t version) {
  // A build that takes no time is recorded before the upload is answered,
  // so that its outcome is there for the very next request.
  if (ctx_.config.build_seconds == 0) {
    Build(app, version);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.emplace_back(app, version);
  }
  cv_.notify_all();
}

void Builder::Resume() {
  auto rows = ctx_.store->Query(
      "SELECT app, version FROM versions WHERE state = ? ORDER BY create_at",
      {kBuilding});
  if (!rows.ok()) return;
  for (const Row& r : rows.value) Enqueue(AsText(r[0]), AsInt(r[1]));
}

void Builder::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Builder::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    auto [app, version] = queue_.front();
    queue_.pop_front();
    // A build takes a little while, so that "building" can be seen; Stop
    // cuts the wait short and leaves the version to the next start.
    if (cv_.wait_for(lock, std::chrono::seconds(ctx_.config.build_seconds),
                     [this] { return stopping_; })) {
      return;
    }
    lock.unlock();
    Build(app, version);
    lock.lock();
  }
}

namespace {

// The regular files of a tar archive and the content of its vorn.yaml.
struct ArchiveScan {
  std::vector<std::string> files;
  bool has_descriptor = false;
  std::string descriptor;
  std::string error;  // empty when the archive could be read to its end
};

ArchiveScan ScanArchive(const std::string& path) {
  ArchiveScan scan;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  archive_read_support_filter_all(a);
  if (archive_read_open_filename(a, path.c_str(), 10240) != ARCHIVE_OK) {
    scan.error = archive_error_string(a) != nullptr ? archive_error_string(a)
                                                    : "cannot open archive";
    archive_read_free(a);
    return scan;
  }
  struct archive_entry* entry = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(entry) != nullptr
                           ? archive_entry_pathname(entry)
                           : "";
    if (name.rfind("./", 0) == 0) name.erase(0, 2);
    scan.files.push_back(name);
    if (name == "vorn.yaml" && archive_entry_filetype(entry) == AE_IFREG) {
      scan.has_descriptor = true;
      char buf[4096];
      la_ssize_t n = 0;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0 &&
             scan.descriptor.size() < (1 << 20)) {
        scan.descriptor.append(buf, static_cast<size_t>(n));
      }
    }
  }
  if (rc != ARCHIVE_EOF) {
    scan.error = archive_error_string(a) != nullptr ? archive_error_string(a)
                                                    : "damaged archive";
  }
  archive_read_free(a);
  return scan;
}

}  // namespace

void Builder::Build(const std::string& app, int64_t version) {
  Store& store = *ctx_.store;
  auto rows = store.Query(
      "SELECT source, log_id FROM versions WHERE app = ? AND version = ?",
      {app, version});
  if (!rows.ok() || rows.value.empty()) return;  // removed meanwhile
  const std::string key = AsText(rows.value[0][0]);
  const std::string log_id = AsText(rows.value[0][1]);
  const std::string path = ArchivePath(store, key);
  AppendBuildLog(ctx_, log_id,
                 "building " + app + " version " + std::to_string(version) +
                     " from " + key);
  const ArchiveScan scan = ScanArchive(path);
  for (const std::string& f : scan.files)
    AppendBuildLog(ctx_, log_id, "  " + f);
  bool ok = false;
  if (!scan.error.empty()) {
    AppendBuildLog(ctx_, log_id,
                   "error: cannot read the source archive: " + scan.error);
  } else if (!scan.has_descriptor) {
    AppendBuildLog(ctx_, log_id,
                   "error: no vorn.yaml at the top of the source archive");
  } else if (scan.descriptor.find_first_not_of(" \t\r\n") ==
             std::string::npos) {
    AppendBuildLog(ctx_, log_id, "error: invalid vorn.yaml: it is empty");
  } else {
    AppendBuildLog(ctx_, log_id,
                   "vorn.yaml found (" +
                       std::to_string(scan.descriptor.size()) + " bytes)");
    AppendBuildLog(ctx_, log_id,
                   "image " + ctx_.config.registry + "/vorn/" + app + ":v" +
                       std::to_string(version) + " built");
    ok = true;
  }
  AppendBuildLog(ctx_, log_id, ok ? "build success" : "build failed");
  (void)store.Exec(
      "UPDATE versions SET state = ? WHERE app = ? AND version = ?",
      {ok ? kBuildSuccess : kBuildFailed, app, version});
}

}  // namespace vorn::local
