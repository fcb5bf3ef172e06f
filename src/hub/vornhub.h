// The hub client: the hub service's records and one operation per endpoint.
//
// Every request goes to Host + Prefix + the endpoint's path through Conn.
// An application name (or other text) inside a path is always exactly one
// percent-escaped segment, so it can never add segments, a query or a
// fragment; texts after "?" are escaped as query values.
//
// Every operation takes the caller's request logger first (it may be null)
// and hands it to the RPC client unchanged. Errors come back as the RPC
// client gives them: a transport error, a decoding error
// (vorn::json::DecodeError when the reply does not fit the record), or
// rpc::ErrorInfo for a reply that is not a success, whose Error() is the
// hub's message. Operations with a list or record result return, together
// with an error, whatever decoding filled in before the failure (nothing for
// an error reply); look at the error first. No operation checks its
// arguments: the hub judges them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/http.h"
#include "hub/vorncc.h"
#include "rpc/rpc.h"

namespace vorn::hub {

/// Limits of an application.
struct QuotaInfo {
  uint32_t MaxDuplication = 0;  // "max_duplication"
};

/// The resources a flavor grants.
struct ResourceInfo {
  uint64_t Cpu = 0;   // "cpu"
  uint64_t Mem = 0;   // "mem"
  uint64_t Net = 0;   // "net"
  uint64_t Disk = 0;  // "disk"
  uint64_t Iops = 0;  // "iops"
};

struct FlavorInfo {
  std::string Name;       // "name"
  ResourceInfo Resource;  // "resource"
};

/// One application, as Info gives it.
struct VornInfo {
  std::string Vorn;     // "vorn"
  uint32_t Owner = 0;   // "owner"
  uint8_t AclMode = 0;  // "acl_mode": 0 public, 1 protected, 2 private
  std::vector<uint32_t> AclList;  // "acl_list"
  int64_t CreateTime = 0;         // "create_time", ns since the Unix epoch
  uint8_t Method = 0;             // "method": 0 hub-run ("vapp"), 1 own url
  std::string Url;                // "url"
  std::string Desc;               // "desc"
  uint32_t Duplication = 0;       // "duplication": number of instances
  QuotaInfo Quota;                // "quota"
  uint32_t Version = 0;           // "version": the current version
  FlavorInfo Flavor;              // "flavor"
  /// "envs": name to value; empty when the hub sent none.
  std::map<std::string, std::string> Envs;
};

/// An entry of ListSelf.
struct VornInfoDigest {
  std::string Vorn;               // "vorn"
  uint32_t Owner = 0;             // "owner"
  uint8_t AclMode = 0;            // "acl_mode"
  std::vector<uint32_t> AclList;  // "acl_list"
  int64_t CreateTime = 0;         // "create_time"
  std::string Desc;               // "desc"
};

/// An entry of QueryVorns.
struct VornBrief {
  std::string Vorn;         // "vorn"
  uint32_t Owner = 0;       // "owner"
  uint8_t AclMode = 0;      // "acl_mode"
  uint32_t AclCount = 0;    // "acl_list": here the list's length, a number
  int64_t CreateTime = 0;   // "create_time"
  int32_t Duplication = 0;  // "duplication"
};

/// The argument of QueryVorns, sent as a form.
struct QueryVornsArgs {
  uint32_t Uid = 0;  // "uid"
};

/// The hub's view of one instance.
struct InstanceState {
  int64_t Index = 0;      // "index", from 1
  std::string State;      // "state": "Running" for a running instance
  std::string Error;      // "error": empty when none
  std::string Flavor;     // "flavor"
  uint32_t Version = 0;   // "version"
  int64_t StartedAt = 0;  // "started_at", s since the Unix epoch; <= 0: none
};

/// An entry of FindInstances.
struct InstanceInfo {
  std::string Vapp;          // "vapp"
  uint32_t Uid = 0;          // "uid"
  int64_t Index = 0;         // "index"
  uint32_t Version = 0;      // "version"
  std::string HouseName;     // "house_name"
  std::string DesiredState;  // "desired_state"
  std::string Flavor;        // "flavor"
  int64_t CreatedAt = 0;     // "created_at"
};

/// The argument of FindInstances: Vapp goes into the path and, with Index,
/// into the query.
struct FindInstancesArgs {
  std::string Vapp;   // "vapp"
  int64_t Index = 0;  // "index"
};

/// An entry of Houses.
struct HouseInfo {
  std::string HouseName;      // "house_name"
  std::string HouseHost;      // "house_host"
  int64_t LastHeartBeat = 0;  // "last_heartbeat"
  bool ReadOnly = false;      // "read_only"
};

/// One version of an application.
struct ImageInfo {
  hub::ImageState State;  // "state"
  int64_t Version = 0;    // "version"
  int64_t CreateAt = 0;   // "create_at", ns since the Unix epoch
  std::string Desc;       // "desc"
};

struct ImgInfoRet {
  std::vector<ImageInfo> Images;  // "images"
};

struct BuildRet {
  std::string Token;  // "token": the upload token of the source archive
};

struct BuildLogRet {
  std::string LogUrl;  // "log_url"
};

struct PushRet {
  std::string Token;            // "token"
  std::string ImageName;        // "image_name"
  bool UpdateState = false;     // "update_state": report with PushDone
  std::string RegistryAddress;  // "registry_address"
};

/// The outcome of removing one version.
struct RmVersionRet {
  uint32_t Version = 0;  // "version"
  std::string Message;   // "message"
};

/// The argument of GetLogs, sent as a form.
struct GetLogsOptions {
  std::string Type;
  int64_t Tail = 0;
  bool Stream = false;
};

/// A small value: the commands assemble one per run and pass it by value.
/// No operation changes it; copies share Conn's HTTP client.
struct Client {
  /// Scheme, host, port and base path, without a trailing "/".
  std::string Host;
  /// Put between Host and every endpoint path; usually empty.
  std::string Prefix;
  rpc::Client Conn;

  // Applications.

  /// POST /vorns, form acl_mode, desc, vorn.
  vorn::Error Register(rpc::Logger* l, std::string_view name, int64_t aclMode,
                       std::string_view desc) const;
  /// DELETE /vorns/<name>.
  vorn::Error Unregister(rpc::Logger* l, std::string_view name) const;
  /// POST /vorns/<name>/apply.
  vorn::Error Apply(rpc::Logger* l, std::string_view name) const;
  /// POST /vorns/<name>/unapply.
  vorn::Error Unapply(rpc::Logger* l, std::string_view name) const;
  /// GET /vorns/<name>.
  vorn::Result<VornInfo> Info(rpc::Logger* l, std::string_view name) const;
  /// GET /vorns: the names of the caller's applications.
  vorn::Result<std::vector<std::string>> List(rpc::Logger* l) const;
  /// GET /vorns/self.
  vorn::Result<std::vector<VornInfoDigest>> ListSelf(rpc::Logger* l) const;
  /// GET /vorn/exist?vorn=<name>: false unless the hub replied true.
  vorn::Result<bool> CheckVornExist(rpc::Logger* l,
                                    std::string_view name) const;
  /// GET /vorns/query?uid=<uid>.
  vorn::Result<std::vector<VornBrief>> QueryVorns(
      rpc::Logger* l, const QueryVornsArgs& args) const;
  /// POST /vorns/<name>/env, form key, op, value.
  vorn::Error ChangeEnv(rpc::Logger* l, std::string_view name,
                        std::string_view op, std::string_view key,
                        std::string_view value) const;
  /// POST /vorns/<name>/aclmode, form acl_mode.
  vorn::Error ChangeAclmode(rpc::Logger* l, std::string_view name,
                            int64_t aclMode) const;
  /// POST /vorns/<name>/method, form method.
  vorn::Error ChangeMethod(rpc::Logger* l, std::string_view name,
                           int64_t method) const;
  /// POST /vorns/<name>/desc when version < 1, else
  /// /vorns/<name>/version/<version>/desc; form desc.
  vorn::Error ChangeDesc(rpc::Logger* l, std::string_view name, int64_t version,
                         std::string_view desc) const;
  /// POST /vorns/<name>/url, form url.
  vorn::Error ChangeUrl(rpc::Logger* l, std::string_view name,
                        std::string_view url) const;
  /// POST /vorns/<name>/quota, form max_duplication.
  vorn::Error Quota(rpc::Logger* l, std::string_view name,
                    int64_t maxDuplication) const;
  /// POST /provider/<provider>/quota, form quota.
  vorn::Error ProviderQuota(rpc::Logger* l, std::string_view provider,
                            std::string_view quota) const;
  /// POST /vorns/<name>, form resource_entry = "brenvik:<first>:<second>".
  vorn::Error Bind(rpc::Logger* l, std::string_view name,
                   std::string_view first, std::string_view second) const;
  /// POST /vorns/<name>, form base_image.
  vorn::Error Setbase(rpc::Logger* l, std::string_view name,
                      std::string_view baseImage) const;
  /// POST /vorns/migrate, form dest, instance_id, src.
  vorn::Error Migrate(rpc::Logger* l, std::string_view instanceId,
                      std::string_view src, std::string_view dest) const;

  // Builds, images and versions.

  /// GET /vorns/<name>/new: the upload token, whatever was decoded even on
  /// an error.
  vorn::Result<std::string> Build(rpc::Logger* l, std::string_view name) const;
  /// GET /vorns/<name>/buildlog?version=<version>: the log's address; empty
  /// on an error.
  vorn::Result<std::string> Buildlog(rpc::Logger* l, std::string_view name,
                                     int64_t version) const;
  /// POST /vorns/<name>/dockerimage, form desc. All members empty or false
  /// on an error.
  vorn::Result<PushRet> Push(rpc::Logger* l, std::string_view name,
                             std::string_view desc) const;
  /// POST /vorns/dockerimage/state, form image_name, push_duration (s),
  /// push_success. The version the report made, when the reply names one
  /// (NamedVersion); a reply that names none is no error.
  vorn::Result<std::optional<int64_t>> PushDone(rpc::Logger* l,
                                                std::string_view imageName,
                                                bool success,
                                                int64_t pushDuration) const;
  /// GET /vorns/<name>/imageinfo, with ?version=<version> unless version is
  /// 0 (0 asks for all versions).
  vorn::Result<std::vector<::vorn::hub::ImageInfo>> ImageInfo(
      rpc::Logger* l, std::string_view name, int64_t version) const;
  /// POST /vorns/<name>?version=<version>.
  vorn::Error SwitchVornVer(rpc::Logger* l, std::string_view name,
                            int64_t version) const;
  /// DELETE /vorns/<name>/version?versions=<v1>&versions=<v2>...
  vorn::Result<std::vector<RmVersionRet>> RmVersion(
      rpc::Logger* l, std::string_view name,
      const std::vector<std::string>& versions) const;
  /// POST /vorns/<name>?flavor=<flavor>.
  vorn::Error SwitchVornFlavor(rpc::Logger* l, std::string_view name,
                               std::string_view flavor) const;

  // Instances and logs. The index ranges include both ends; instances are
  // numbered from 1.

  /// POST /vorns/<name>/resize, form duplication.
  vorn::Result<std::vector<InstanceState>> Resize(rpc::Logger* l,
                                                  std::string_view name,
                                                  int64_t count) const;
  /// POST /vorns/<name>/action, form command=start, index_end, index_start.
  vorn::Result<std::vector<InstanceState>> Start(rpc::Logger* l,
                                                 std::string_view name,
                                                 int64_t first,
                                                 int64_t last) const;
  /// As Start with command=stop.
  vorn::Result<std::vector<InstanceState>> Stop(rpc::Logger* l,
                                                std::string_view name,
                                                int64_t first,
                                                int64_t last) const;
  /// As Start with command=upgrade and upgrade_version.
  vorn::Result<std::vector<InstanceState>> Upgrade(rpc::Logger* l,
                                                   std::string_view name,
                                                   int64_t first, int64_t last,
                                                   int64_t version) const;
  /// As Start with command=state.
  vorn::Result<std::vector<InstanceState>> State(rpc::Logger* l,
                                                 std::string_view name,
                                                 int64_t first,
                                                 int64_t last) const;
  /// GET /vorns/<Vapp>/instances?index=<Index>&vapp=<Vapp>.
  vorn::Result<std::vector<InstanceInfo>> FindInstances(
      rpc::Logger* l, const FindInstancesArgs& args) const;
  /// GET /houses.
  vorn::Result<std::vector<HouseInfo>> Houses(rpc::Logger* l) const;

  /// GET /vorns/<name>/logs?index=&stream=&tail=&type=.
  ///
  /// The log operations return, for any 2xx reply, its body unread and open:
  /// the caller owns it and closes it exactly once (after reading to the end,
  /// or earlier to stop a streaming read), which releases the connection.
  /// Another status is turned into rpc::ErrorInfo with the body already
  /// drained and closed, and no stream is returned.
  vorn::Result<http::BodyPtr> GetLogs(rpc::Logger* l, std::string_view name,
                                      int64_t index,
                                      const GetLogsOptions& opts) const;
  /// GET /v1/realtimelog?fop=<name>&type=app&version=<version> when
  /// `realtime`, else GET /v1/log?fop=<name>&from=<from>&to=<to>&type=app.
  /// The log command passes a Client whose Host is the log service's.
  vorn::Result<http::BodyPtr> Log(rpc::Logger* l, std::string_view name,
                                  bool realtime, int64_t version,
                                  std::string_view from,
                                  std::string_view to) const;
};

/// The version a reply of the upload service or the hub names as the one
/// it made: a "version" member that is a whole number above 0 in an
/// object; anything else names none.
std::optional<int64_t> NamedVersion(const nlohmann::json& reply);

}  // namespace vorn::hub
