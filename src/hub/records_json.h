// The JSON field tables of the hub's records, for jsonmap. Include this
// where records are decoded or encoded.
#pragma once

#include "hub/json_map.h"
#include "hub/vorncc.h"
#include "hub/vornhub.h"

namespace jsonmap {

/// An image state travels as a plain number.
template <>
struct Codec<vorncc::ImageState> {
  static std::string TypeName() { return "vorncc.ImageState"; }
  static vorn::Error Decode(const Json& j, vorncc::ImageState& out,
                            const Path& at);
  static Json Encode(const vorncc::ImageState& v) { return Json(v.value); }
};

}  // namespace jsonmap

namespace vornhub {

const jsonmap::Table<QuotaInfo>& JsonTable(const QuotaInfo*);
const jsonmap::Table<ResourceInfo>& JsonTable(const ResourceInfo*);
const jsonmap::Table<FlavorInfo>& JsonTable(const FlavorInfo*);
const jsonmap::Table<VornInfo>& JsonTable(const VornInfo*);
const jsonmap::Table<VornInfoDigest>& JsonTable(const VornInfoDigest*);
const jsonmap::Table<VornBrief>& JsonTable(const VornBrief*);
const jsonmap::Table<InstanceState>& JsonTable(const InstanceState*);
const jsonmap::Table<InstanceInfo>& JsonTable(const InstanceInfo*);
const jsonmap::Table<HouseInfo>& JsonTable(const HouseInfo*);
const jsonmap::Table<ImageInfo>& JsonTable(const ImageInfo*);
const jsonmap::Table<ImgInfoRet>& JsonTable(const ImgInfoRet*);
const jsonmap::Table<BuildRet>& JsonTable(const BuildRet*);
const jsonmap::Table<BuildLogRet>& JsonTable(const BuildLogRet*);
const jsonmap::Table<PushRet>& JsonTable(const PushRet*);
const jsonmap::Table<RmVersionRet>& JsonTable(const RmVersionRet*);

}  // namespace vornhub
