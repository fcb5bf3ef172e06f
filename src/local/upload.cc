#include "local/upload.h"

#include <fstream>

#include "local/auth.h"
#include "local/hub_builds.h"
#include "local/hub_common.h"

namespace vornlocal {
namespace {

std::string Field(const httplib::Request& req, const char* name) {
  return req.has_file(name) ? req.get_file_value(name).content : std::string();
}

void HandleUpload(Context& ctx, const httplib::Request& req,
                  httplib::Response& res) {
  if (!req.is_multipart_form_data() || !req.has_file("file")) {
    ReplyError(res, 400, "invalid multipart form");
    return;
  }
  Store& store = *ctx.store;
  const std::string token = Field(req, "token");
  const std::string key = Field(req, "key");
  auto rows = store.Query(
      "SELECT app, key, deadline, used FROM uploads WHERE token = ?", {token});
  if (!rows.ok() || rows.value.empty() || AsInt(rows.value[0][3]) != 0 ||
      ctx.clock.Seconds() > AsInt(rows.value[0][2])) {
    ReplyError(res, 401, kBadToken);
    return;
  }
  const std::string app_name = AsText(rows.value[0][0]);
  if (key != AsText(rows.value[0][1])) {
    ReplyError(res, 403, "key does not match the upload token");
    return;
  }
  const std::string path = ArchivePath(store, key);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string& content = req.get_file_value("file").content;
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) {
      ReplyError(res, 500, "internal error");
      return;
    }
  }
  int64_t version = 0;
  bool app_found = false;
  vorn::Error err = store.Transaction([&]() -> vorn::Error {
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
              {app_name, version, kBuilding, ctx.clock.Nanos(), Field(req, "x:desc"),
               key, log_id}}}) {
      if (vorn::Error e = store.Exec(sql, args)) return e;
    }
    AppendBuildLog(
        ctx, log_id,
        "source archive received (" +
            std::to_string(req.get_file_value("file").content.size()) +
            " bytes), build queued");
    return vorn::Error();
  });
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
  server.Post("/", [&ctx](const httplib::Request& req, httplib::Response& res) {
    HandleUpload(ctx, req, res);
  });
}

}  // namespace vornlocal
