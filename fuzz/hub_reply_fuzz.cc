// A hub reply, status and body, goes through the reply rule of every hub
// call into one of the records the calls expect. Whatever it decoded, in
// full or in part, must come back unchanged through its own JSON.
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "http/http.h"
#include "hub/records_json.h"
#include "hub/vornhub.h"
#include "rpc/rpc.h"

namespace vorn::fuzz {
namespace {

// The index is three bits wide, so the table must keep eight entries or the mask in the entry
// point must change with it.
constexpr int kStatuses[] = {200, 204, 201, 400, 401, 404, 500, 612};

// Runs one reply through CallRet into a T, then checks T's round trip through JSON. T must be
// default constructible and have both Encode and Decode.
template <class T>
void DecodeReply(int status, bool json_type, std::string_view body) {
  http::Response reply;
  reply.status_code = status;
  if (json_type) reply.header.Set("Content-Type", "application/json");
  reply.body = std::make_unique<http::BytesBody>(std::string(body));
  // Declared outside the callback, which fills it by reference, so fields decoded before a failure
  // are still there for the round trip below.
  T record{};
  vorn::Error err =
      rpc::CallRet(nullptr, rpc::Ret([&record](const nlohmann::json& j) {
                     return vorn::json::Decode(j, record);
                   }),
                   std::move(reply));
  (void)err.Text();
  // As gives null when the error is not an ErrorInfo, so the detail text is built just for those
  // that are.
  if (const auto* info = err.As<rpc::ErrorInfo>()) (void)info->ErrorDetail();

  // The check starts from the record's own encoding, not from the body, which may be malformed or
  // hold keys the record lacks. Comparing JSON with JSON also spares the record types an equality
  // operator.
  const nlohmann::json once = vorn::json::Encode(record);
  T again{};
  Require(!vorn::json::Decode(once, again), "an encoded record decodes");
  Require(vorn::json::Encode(again) == once, "a record survives its own JSON");
}

}  // namespace
}  // namespace vorn::fuzz

// The first byte sets the shape of the reply: the low four bits choose the record type, the next
// three the status, and the top bit, when set, leaves out the Content-Type. For example, 0x9C
// gives type 12 (a list of strings), status 204 at index 1, and no Content-Type. Empty input reads
// as 0: a VornInfo from an empty body with status 200.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::hub;
  vorn::fuzz::Input in(data, size);
  const uint8_t pick = in.Byte();
  const int status = vorn::fuzz::kStatuses[(pick >> 4) & 7];
  const bool json_type = (pick & 0x80) == 0;
  const std::string_view body = in.Rest();
  switch (pick & 15) {
    case 0:
      vorn::fuzz::DecodeReply<VornInfo>(status, json_type, body);
      break;
    case 1:
      vorn::fuzz::DecodeReply<std::vector<VornInfoDigest>>(status, json_type,
                                                           body);
      break;
    case 2:
      vorn::fuzz::DecodeReply<std::vector<VornBrief>>(status, json_type, body);
      break;
    case 3:
      vorn::fuzz::DecodeReply<std::vector<InstanceState>>(status, json_type,
                                                          body);
      break;
    case 4:
      vorn::fuzz::DecodeReply<std::vector<InstanceInfo>>(status, json_type,
                                                         body);
      break;
    case 5:
      vorn::fuzz::DecodeReply<std::vector<HouseInfo>>(status, json_type, body);
      break;
    case 6:
      vorn::fuzz::DecodeReply<std::vector<ImageInfo>>(status, json_type, body);
      break;
    case 7:
      vorn::fuzz::DecodeReply<ImgInfoRet>(status, json_type, body);
      break;
    case 8:
      vorn::fuzz::DecodeReply<PushRet>(status, json_type, body);
      break;
    case 9:
      vorn::fuzz::DecodeReply<BuildRet>(status, json_type, body);
      break;
    case 10:
      vorn::fuzz::DecodeReply<BuildLogRet>(status, json_type, body);
      break;
    case 11:
      vorn::fuzz::DecodeReply<std::vector<RmVersionRet>>(status, json_type,
                                                         body);
      break;
    case 12:
      vorn::fuzz::DecodeReply<std::vector<std::string>>(status, json_type,
                                                        body);
      break;
    // Values 13, 14 and 15 all land here, so every value of the four bits decodes something.
    default:
      vorn::fuzz::DecodeReply<std::map<std::string, std::string>>(
          status, json_type, body);
      break;
  }
  return 0;
}
