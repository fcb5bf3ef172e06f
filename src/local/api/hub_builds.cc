/*
 * Serves the life of an app's versions, from upload or push to removal. BuildToken records a token
 * for a source upload; Push records an image name, and PushDone later completes that push by the
 * same name, which may create a version. SwitchVersion makes a successfully built version the
 * current one, and RmVersion removes versions that are neither current nor used by an instance.
 * The store holds the state that links these calls, so a token or image name is recorded before
 * the client receives it.
 */
#include "local/api/hub_builds.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "hub/records_json.h"
#include "local/api/hub_common.h"
#include "local/api/reply.h"
#include "local/build/builder.h"
#include "local/state/layout.h"
#include "local/state/text.h"

namespace vorn::local {
namespace {

constexpr char kBucket[] = "vorn-src";
// How long an upload token stays good.
constexpr int64_t kUploadSeconds = 3600;

// The refusal to remove `version` that the instances `idxs` run or will
// start with: "Cannot remove version 2: instances 1, 3 run it".
std::string RunBy(int64_t version, const std::vector<int64_t>& idxs) {
  // Needs at least one index, which holds because RmVersion passes lists that got an entry when
  // they were made. A single index takes the singular: "Cannot remove version 2: instance 1 runs
  // it".
  std::string list;
  for (int64_t idx : idxs) {
    if (!list.empty()) list += ", ";
    list += std::to_string(idx);
  }
  return "Cannot remove version " + std::to_string(version) + ": " +
         (idxs.size() == 1 ? "instance " + list + " runs it"
                           : "instances " + list + " run it");
}

}  // namespace

void BuildToken(const HubCall& call) {
  const auto& [ctx, instances, req, res, uid, app] = call;
  Store& store = *ctx.store;
  // The random part gives each upload a key of its own, so two uploads for one app do not
  // overwrite each other.
  const std::string key = "src/" + app->name + "/" + RandomHex(8) + ".tar";
  // In seconds, and the same value goes into the token and into its row: at clock time 1000 both
  // say 4600.
  const int64_t deadline = ctx.clock.Seconds() + kUploadSeconds;
  const std::string token = MakeUploadToken(key, deadline);
  if (vorn::Error err =
          store.AddUploadToken({token, app->name, uid, key, deadline, false})) {
    LogStoreError(err);
    ReplyError(res, 500, "internal error");
    return;
  }
  hub::BuildRet ret;
  ret.Token = token;
  ReplyJson(res, vorn::json::Encode(ret));
}

void BuildLog(const HubCall& call) {
  const auto& [ctx, instances, req, res, uid, app] = call;
  Store& store = *ctx.store;
  int64_t version = 0;
  // A version that is no number is looked up as -1, so it ends in the same 404 as one that does
  // not exist.
  vorn::Result<std::optional<VersionRow>> found = store.Version(
      app->name, ParseInt(req.get_param_value("version"), &version)
                     ? version
                     : int64_t{-1});
  if (StoreFailed(res, found)) return;
  const std::optional<VersionRow>& row = found.value;
  if (!row) {
    ReplyError(res, 404, "invalid vapp version");
    return;
  }
  hub::BuildLogRet ret;
  ret.LogUrl = BuildLogUrl(ctx, row->log_id);
  ReplyJson(res, vorn::json::Encode(ret));
}

// Without a version, or with version 0, it lists all of the app's versions. A version that does
// not exist gives an empty list, not an error.
void ImageInfo(const HubCall& call) {
  const auto& [ctx, instances, req, res, uid, app] = call;
  Store& store = *ctx.store;
  int64_t version = 0;
  if (req.has_param("version") &&
      !ParseInt(req.get_param_value("version"), &version)) {
    ReplyError(res, 400, "invalid vapp version");
    return;
  }
  std::vector<VersionRow> rows;
  if (version == 0) {
    vorn::Result<std::vector<VersionRow>> all = store.Versions(app->name);
    if (StoreFailed(res, all)) return;
    rows = std::move(all.value);
  } else {
    vorn::Result<std::optional<VersionRow>> one =
        store.Version(app->name, version);
    if (StoreFailed(res, one)) return;
    if (one.value) rows.push_back(std::move(*one.value));
  }
  hub::ImgInfoRet ret;
  for (const VersionRow& r : rows) {
    hub::ImageInfo info;
    info.Version = r.version;
    info.State.value = r.state;
    info.CreateAt = r.create_at;
    info.Desc = r.descr;
    ret.Images.push_back(std::move(info));
  }
  ReplyJson(res, vorn::json::Encode(ret));
}

// Works in two passes: the first sorts out the versions that must stay and gives their reason, the
// second removes the rest in one store call and fills in their answers. The reply keeps the order
// of the request.
void RmVersion(const HubCall& call) {
  const auto& [ctx, instances, req, res, uid, app] = call;
  Store& store = *ctx.store;
  // Each requested version answers with one entry; those that may go are
  // removed together, and `pending` keeps where their answers stand.
  std::vector<hub::RmVersionRet> out;
  std::vector<int64_t> removable;
  std::vector<size_t> pending;
  // The instances that run each version now or will start with it.
  vorn::Result<std::vector<InstanceRow>> rows =
      store.Instances(app->name, INT64_MIN, INT64_MAX);
  if (StoreFailed(res, rows)) return;
  const std::map<int64_t, int64_t> running =
      instances.RunningVersions(app->name);
  std::map<int64_t, std::vector<int64_t>> users;
  for (const InstanceRow& r : rows.value) {
    // An instance can be set to one version while it still shows another. With 3 in its row and 2
    // shown it is entered under both, and neither can be removed. When the two agree it is entered
    // once, so the message does not name it twice.
    users[r.version].push_back(r.idx);
    const int64_t shown = ShownVersion(r, running);
    if (shown != r.version) users[shown].push_back(r.idx);
  }
  // An index added for the shown version can come after a higher one, so the lists are sorted for
  // the message.
  for (auto& [version, idxs] : users) std::sort(idxs.begin(), idxs.end());
  const size_t n = req.get_param_value_count("versions");
  for (size_t i = 0; i < n; ++i) {
    int64_t v = 0;
    hub::RmVersionRet r;
    // The answer holds the version in 32 bits; without the upper bound 4294967296 would be cast to
    // 0 and name the wrong version.
    const bool valid = ParseInt(req.get_param_value("versions", i), &v) &&
                       v >= 0 && v <= UINT32_MAX;
    if (valid) r.Version = static_cast<uint32_t>(v);
    if (!valid) {
      r.Message = "invalid vapp version";
    } else if (v == app->version) {
      r.Message = "Cannot remove current version";
    } else if (auto used = users.find(v); used != users.end()) {
      r.Message = RunBy(v, used->second);
    } else {
      removable.push_back(v);
      // Taken before the push_back below, so it is the position this entry is about to get. If 1
      // is current and 1, 2, 3 are requested, removable is {2, 3} and pending is {1, 2}.
      pending.push_back(out.size());
    }
    out.push_back(std::move(r));
  }
  vorn::Result<RemovedVersions> removed =
      store.RemoveVersions(app->name, removable);
  if (StoreFailed(res, removed)) return;
  // pending, removable and removed.value.removed run in parallel: index i means the same version
  // in all three.
  for (size_t i = 0; i < pending.size(); ++i) {
    out[pending[i]].Message = removed.value.removed[i]
                                  ? "Remove Successfully"
                                  : "The version doesn't exist";
    // Files go only for versions the store did remove, and after it has done so; a store failure
    // above leaves them all in place.
    if (removed.value.removed[i]) {
      std::error_code ec;
      std::filesystem::remove_all(
          ReleaseDir(store.dir(), app->name, removable[i]), ec);
    }
  }
  for (const std::string& a : removed.value.archives) {
    std::error_code ec;
    std::filesystem::remove(ArchivePath(store.dir(), a), ec);
  }
  ReplyJson(res, vorn::json::Encode(out));
}

void Push(const HubCall& call) {
  const auto& [ctx, instances, req, res, uid, app] = call;
  Store& store = *ctx.store;
  hub::PushRet ret;
  // The tag is random, so each push has its own image name. PushDone finds the push by this name,
  // so the client must send it back unchanged.
  ret.ImageName =
      ctx.config.registry + "/vorn/" + app->name + ":" + RandomHex(6);
  ret.RegistryAddress = ctx.config.registry;
  ret.Token = ctx.config.registry_token;
  ret.UpdateState = true;
  if (vorn::Error err = store.AddPush(
          {ret.ImageName, app->name, uid, req.get_param_value("desc")})) {
    LogStoreError(err);
    ReplyError(res, 500, "internal error");
    return;
  }
  ReplyJson(res, vorn::json::Encode(ret));
}

void PushDone(const HubCall& call) {
  const auto& [ctx, instances, req, res, uid, app] = call;
  Store& store = *ctx.store;
  const std::string image = req.get_param_value("image_name");
  // Anything but the exact text "true", a missing value included, counts as a failed push.
  const bool success = req.get_param_value("push_success") == "true";
  const std::string duration = req.get_param_value("push_duration");
  PushReport report{.image_name = image,
                    .uid = uid,
                    .success = success,
                    .create_at = ctx.clock.Nanos(),
                    .state = kBuildSuccess,
                    .log_id = RandomHex(16)};
  vorn::Result<PushOutcome> outcome =
      store.CompletePush(report, [&](int64_t version) {
        return BuildLogLine(ctx,
                            "image " + image + " pushed in " + duration + "s") +
               BuildLogLine(ctx,
                            "version " + std::to_string(version) + " created");
      });
  if (!outcome.ok()) {
    LogStoreError(outcome.err);
    ReplyError(res, 500, "internal error");
  } else if (!outcome.value.found) {
    // No push matched the report, as opposed to the last branch, where the push was found but no
    // version came of it and the reply is an empty object.
    ReplyError(res, 404, "not found");
  } else if (outcome.value.version != 0) {
    ReplyJson(res, {{"version", outcome.value.version}});
  } else {
    ReplyJson(res, nlohmann::json::object());
  }
}

void SwitchVersion(const HubCall& call) {
  const auto& [ctx, instances, req, res, uid, app] = call;
  Store& store = *ctx.store;
  int64_t version = 0;
  // 0 is no version: ImageInfo reads it as all versions and PushDone as none created.
  if (!ParseInt(req.get_param_value("version"), &version) || version <= 0) {
    ReplyError(res, 400, "invalid vapp version");
    return;
  }
  vorn::Result<std::optional<int64_t>> found =
      VersionState(store, app->name, version);
  if (StoreFailed(res, found)) return;
  const std::optional<int64_t>& state = found.value;
  if (!state) {
    ReplyError(res, 404, "The version doesn't exist");
    return;
  }
  // Only a successful build can become current; a version in any other state exists but gets a
  // 400, not the 404 above.
  if (*state != kBuildSuccess) {
    ReplyError(res, 400, "invalid vapp version");
    return;
  }
  // Changes just the stored number and calls nothing on `instances`, so this handler itself
  // restarts none of them.
  if (vorn::Error err =
          store.SetAppNumber(app->name, AppNumber::kVersion, version)) {
    ReplyStoreError(res, err);
    return;
  }
  res.status = 200;
}

// Puts the URL together without looking at the log, so it says nothing about whether the log
// exists.
std::string BuildLogUrl(const Context& ctx, const std::string& log_id) {
  return std::string("http://") + kLoopback + ":" +
         std::to_string(ctx.ports.log) + kLogBase + "/buildlog/" + log_id;
}

// Three parts joined by colons: a fixed prefix, a random part, and the policy as JSON in URL-safe
// Base64. The random part does not depend on the policy, so two tokens for the same key and
// deadline still differ.
std::string MakeUploadToken(const std::string& key, int64_t deadline) {
  const nlohmann::json policy{{"scope", std::string(kBucket) + ":" + key},
                              {"deadline", deadline}};
  return "vornlocal:" + RandomHex(10) + ":" +
         codec::Base64Encode(policy.dump(), codec::kBase64Url);
}

}  // namespace vorn::local
