/*
 * Ties the hub's records to their JSON form. Each JsonTable overload pairs the keys of one record
 * with pointers to its members, and the package and type names beside them are the ones shown in
 * decode errors. The pointer argument is not read; its type selects the overload. A table is a
 * function-local static, built on the first call and returned by reference afterwards, so callers
 * share one instance that lives until the program ends. ImageState has a codec here instead of a
 * table because it is a bare number in JSON.
 */
#include "hub/records_json.h"

namespace vorn::json {

// Decodes through a local integer, so a null or a failed decode leaves `out` as it was.
vorn::Error Codec<hub::ImageState>::Decode(const Json& j, hub::ImageState& out,
                                           const Path& at,
                                           const Policy& rules) {
  if (j.is_null()) return vorn::Error();
  int64_t v = 0;
  // The width check is the plain integer's; only the type name differs.
  if (Codec<int64_t>::Decode(j, v, at, rules)) {
    // The integer codec's own error is dropped and a new one is built from the same value, so the
    // text says vorncc.ImageState where it would otherwise name the integer type.
    return TypeError(j, TypeName(), at, rules);
  }
  out.value = v;
  return vorn::Error();
}

}  // namespace vorn::json

namespace vorn::hub {

using vorn::json::F;
using vorn::json::Table;

// The key strings are what the hub sends, so renaming a C++ member is free but changing a key
// changes the protocol.
const Table<QuotaInfo>& JsonTable(const QuotaInfo*) {
  static const Table<QuotaInfo> t{
      "vornhub",
      "QuotaInfo",
      {F("max_duplication", &QuotaInfo::MaxDuplication)}};
  return t;
}

const Table<ResourceInfo>& JsonTable(const ResourceInfo*) {
  static const Table<ResourceInfo> t{
      "vornhub",
      "ResourceInfo",
      {F("cpu", &ResourceInfo::Cpu), F("mem", &ResourceInfo::Mem),
       F("net", &ResourceInfo::Net), F("disk", &ResourceInfo::Disk),
       F("iops", &ResourceInfo::Iops)}};
  return t;
}

const Table<FlavorInfo>& JsonTable(const FlavorInfo*) {
  static const Table<FlavorInfo> t{
      "vornhub",
      "FlavorInfo",
      {F("name", &FlavorInfo::Name), F("resource", &FlavorInfo::Resource)}};
  return t;
}

// The quota and flavor members are records with tables of their own, which is how an error can
// name a path such as VornInfo.flavor.resource.mem. A key added here also changes the count of 13
// that the encoding test expects.
const Table<VornInfo>& JsonTable(const VornInfo*) {
  static const Table<VornInfo> t{
      "vornhub",
      "VornInfo",
      {F("vorn", &VornInfo::Vorn), F("owner", &VornInfo::Owner),
       F("acl_mode", &VornInfo::AclMode), F("acl_list", &VornInfo::AclList),
       F("create_time", &VornInfo::CreateTime), F("method", &VornInfo::Method),
       F("url", &VornInfo::Url), F("desc", &VornInfo::Desc),
       F("duplication", &VornInfo::Duplication), F("quota", &VornInfo::Quota),
       F("version", &VornInfo::Version), F("flavor", &VornInfo::Flavor),
       F("envs", &VornInfo::Envs)}};
  return t;
}

// A subset of VornInfo's keys with the same spellings; a key renamed in one table has to be
// renamed in the other if both replies change.
const Table<VornInfoDigest>& JsonTable(const VornInfoDigest*) {
  static const Table<VornInfoDigest> t{
      "vornhub",
      "VornInfoDigest",
      {F("vorn", &VornInfoDigest::Vorn), F("owner", &VornInfoDigest::Owner),
       F("acl_mode", &VornInfoDigest::AclMode),
       F("acl_list", &VornInfoDigest::AclList),
       F("create_time", &VornInfoDigest::CreateTime),
       F("desc", &VornInfoDigest::Desc)}};
  return t;
}

// Here "acl_list" is bound to AclCount and holds a number, while the same key in VornInfo and
// VornInfoDigest is bound to a list. A JSON list under this key is therefore a decode error for
// VornBrief.
const Table<VornBrief>& JsonTable(const VornBrief*) {
  static const Table<VornBrief> t{
      "vornhub",
      "VornBrief",
      {F("vorn", &VornBrief::Vorn), F("owner", &VornBrief::Owner),
       F("acl_mode", &VornBrief::AclMode), F("acl_list", &VornBrief::AclCount),
       F("create_time", &VornBrief::CreateTime),
       F("duplication", &VornBrief::Duplication)}};
  return t;
}

const Table<InstanceState>& JsonTable(const InstanceState*) {
  static const Table<InstanceState> t{
      "vornhub",
      "InstanceState",
      {F("index", &InstanceState::Index), F("state", &InstanceState::State),
       F("error", &InstanceState::Error), F("flavor", &InstanceState::Flavor),
       F("version", &InstanceState::Version),
       F("started_at", &InstanceState::StartedAt)}};
  return t;
}

// The time key is "created_at" here, "create_at" in ImageInfo and "create_time" in VornInfo.
// Matching may ignore letter case but not different letters, so these spellings are not
// interchangeable.
const Table<InstanceInfo>& JsonTable(const InstanceInfo*) {
  static const Table<InstanceInfo> t{
      "vornhub",
      "InstanceInfo",
      {F("vapp", &InstanceInfo::Vapp), F("uid", &InstanceInfo::Uid),
       F("index", &InstanceInfo::Index), F("version", &InstanceInfo::Version),
       F("house_name", &InstanceInfo::HouseName),
       F("desired_state", &InstanceInfo::DesiredState),
       F("flavor", &InstanceInfo::Flavor),
       F("created_at", &InstanceInfo::CreatedAt)}};
  return t;
}

const Table<HouseInfo>& JsonTable(const HouseInfo*) {
  static const Table<HouseInfo> t{
      "vornhub",
      "HouseInfo",
      {F("house_name", &HouseInfo::HouseName),
       F("house_host", &HouseInfo::HouseHost),
       F("last_heartbeat", &HouseInfo::LastHeartBeat),
       F("read_only", &HouseInfo::ReadOnly)}};
  return t;
}

// The state member goes through the ImageState codec above, so a number without a known name is
// still accepted.
const Table<ImageInfo>& JsonTable(const ImageInfo*) {
  static const Table<ImageInfo> t{
      "vornhub",
      "ImageInfo",
      {F("state", &ImageInfo::State), F("version", &ImageInfo::Version),
       F("create_at", &ImageInfo::CreateAt), F("desc", &ImageInfo::Desc)}};
  return t;
}

// The image list arrives inside an object under "images", not as a bare JSON list, which is why it
// needs a record around it.
const Table<ImgInfoRet>& JsonTable(const ImgInfoRet*) {
  static const Table<ImgInfoRet> t{
      "vornhub", "ImgInfoRet", {F("images", &ImgInfoRet::Images)}};
  return t;
}

const Table<BuildRet>& JsonTable(const BuildRet*) {
  static const Table<BuildRet> t{
      "vornhub", "BuildRet", {F("token", &BuildRet::Token)}};
  return t;
}

const Table<BuildLogRet>& JsonTable(const BuildLogRet*) {
  static const Table<BuildLogRet> t{
      "vornhub", "BuildLogRet", {F("log_url", &BuildLogRet::LogUrl)}};
  return t;
}

const Table<PushRet>& JsonTable(const PushRet*) {
  static const Table<PushRet> t{
      "vornhub",
      "PushRet",
      {F("token", &PushRet::Token), F("image_name", &PushRet::ImageName),
       F("update_state", &PushRet::UpdateState),
       F("registry_address", &PushRet::RegistryAddress)}};
  return t;
}

// Describes one element of the list that Client::RmVersion returns, not the whole reply.
const Table<RmVersionRet>& JsonTable(const RmVersionRet*) {
  static const Table<RmVersionRet> t{"vornhub",
                                     "RmVersionRet",
                                     {F("version", &RmVersionRet::Version),
                                      F("message", &RmVersionRet::Message)}};
  return t;
}

}  // namespace vorn::hub
