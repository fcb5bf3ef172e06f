// The JSON field tables of the hub's records, for vorn::json. Include this
// where records are decoded or encoded.
#pragma once

#include "hub/vorncc.h"
#include "hub/vornhub.h"
#include "json/mapper.h"

namespace vorn::json {

/// An image state travels as a plain number.
template <>
struct Codec<hub::ImageState> {
  static std::string TypeName() { return "vorncc.ImageState"; }
  static vorn::Error Decode(const Json& j, hub::ImageState& out, const Path& at,
                            const Policy& rules);
  static Json Encode(const hub::ImageState& v) { return Json(v.value); }
};

}  // namespace vorn::json

namespace vorn::hub {

const vorn::json::Table<QuotaInfo>& JsonTable(const QuotaInfo*);
const vorn::json::Table<ResourceInfo>& JsonTable(const ResourceInfo*);
const vorn::json::Table<FlavorInfo>& JsonTable(const FlavorInfo*);
const vorn::json::Table<VornInfo>& JsonTable(const VornInfo*);
const vorn::json::Table<VornInfoDigest>& JsonTable(const VornInfoDigest*);
const vorn::json::Table<VornBrief>& JsonTable(const VornBrief*);
const vorn::json::Table<InstanceState>& JsonTable(const InstanceState*);
const vorn::json::Table<InstanceInfo>& JsonTable(const InstanceInfo*);
const vorn::json::Table<HouseInfo>& JsonTable(const HouseInfo*);
const vorn::json::Table<ImageInfo>& JsonTable(const ImageInfo*);
const vorn::json::Table<ImgInfoRet>& JsonTable(const ImgInfoRet*);
const vorn::json::Table<BuildRet>& JsonTable(const BuildRet*);
const vorn::json::Table<BuildLogRet>& JsonTable(const BuildLogRet*);
const vorn::json::Table<PushRet>& JsonTable(const PushRet*);
const vorn::json::Table<RmVersionRet>& JsonTable(const RmVersionRet*);

}  // namespace vorn::hub
