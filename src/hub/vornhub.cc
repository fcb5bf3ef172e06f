/*
 * Implements the hub client as one HTTP request per call. A method builds its address with Url,
 * mostly from VornPath, puts its arguments into a form or the query, sends through Conn and lets
 * Into decode the reply by the record's field table. Calls without a result pass an empty reply
 * target and return just the error. Some methods return the value together with the error, so a
 * partly decoded reply survives, while others return the error alone. Log streams go around
 * decoding and hand over the reply body.
 */
#include "hub/vornhub.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "http/url.h"
#include "hub/records_json.h"

namespace vorn::hub {
namespace {

constexpr char kGet[] = "GET";
constexpr char kPost[] = "POST";
constexpr char kDelete[] = "DELETE";

// A reply target that decodes into `out` by the record's field table.
template <class T>
rpc::Ret Into(T* out) {
  // The lambda keeps the raw pointer, so `out` must outlive the Ret; the callers here pass a local
  // that stays in scope throughout the request.
  return rpc::Ret(
      [out](const nlohmann::json& j) { return vorn::json::Decode(j, *out); });
}

// For text from the caller that becomes one segment of a path; the fixed parts of a path are
// written as they are.
std::string Seg(std::string_view s) { return http::PathEscape(s); }

std::string Num(int64_t n) { return std::to_string(n); }

http::Form MakeForm(
    std::initializer_list<std::pair<const char*, std::string>> pairs) {
  http::Form form;
  // Appends instead of assigning, so a key given twice keeps both values in order: {"k", "1"} and
  // {"k", "2"} give k the list 1, 2.
  for (const auto& [key, value] : pairs) form[key].push_back(value);
  return form;
}

std::string Bool(bool b) { return b ? "true" : "false"; }

// The address of an endpoint: every path goes through here so that Host and
// Prefix are applied in one place.
std::string Url(const Client& c, std::string_view path) {
  // Plain joining with no separator added, so `path` has to bring its leading slash.
  return c.Host + c.Prefix + std::string(path);
}

std::string VornPath(std::string_view name, std::string_view rest = "") {
  // Just the name is escaped. `rest` is added as it stands, because it may hold slashes or a
  // query, so a caller that puts free text in it must escape that text first. Name "a" with
  // "/apply" gives "/vorns/a/apply".
  return "/vorns/" + Seg(name) + std::string(rest);
}

// Sends a request (with `form` when given) whose reply is a list, and returns
// the list as far as it was decoded.
template <class T>
vorn::Result<std::vector<T>> CallList(const Client& c, rpc::Logger* l,
                                      std::string_view method, std::string url,
                                      const http::Form* form) {
  std::vector<T> out;
  vorn::Error err =
      form == nullptr
          ? c.Conn.Call(l, Into(&out), method, std::move(url))
          : c.Conn.CallWithForm(l, Into(&out), method, std::move(url), *form);
  // Both halves are filled on purpose: after a decode error the list still holds the elements
  // read, so a non-empty list does not mean success.
  return {std::move(out), std::move(err)};
}

}  // namespace

// Applications.

vorn::Error Client::Register(rpc::Logger* l, std::string_view name,
                             int64_t aclMode, std::string_view desc) const {
  // The empty reply target `{}` means no record is filled from the reply; the caller learns
  // success or failure from the error.
  return Conn.CallWithForm(l, {}, kPost, Url(*this, "/vorns"),
                           MakeForm({{"vorn", std::string(name)},
                                     {"acl_mode", Num(aclMode)},
                                     {"desc", std::string(desc)}}));
}

vorn::Error Client::Unregister(rpc::Logger* l, std::string_view name) const {
  // Same address as Info; the HTTP method alone tells the two requests apart.
  return Conn.Call(l, {}, kDelete, Url(*this, VornPath(name)));
}

vorn::Error Client::Apply(rpc::Logger* l, std::string_view name) const {
  return Conn.Call(l, {}, kPost, Url(*this, VornPath(name, "/apply")));
}

vorn::Error Client::Unapply(rpc::Logger* l, std::string_view name) const {
  return Conn.Call(l, {}, kPost, Url(*this, VornPath(name, "/unapply")));
}

vorn::Result<VornInfo> Client::Info(rpc::Logger* l,
                                    std::string_view name) const {
  VornInfo out;
  vorn::Error err = Conn.Call(l, Into(&out), kGet, Url(*this, VornPath(name)));
  // A record with one bad member is still returned with its other members, next to the error.
  return {std::move(out), std::move(err)};
}

vorn::Result<std::vector<std::string>> Client::List(rpc::Logger* l) const {
  // The elements are plain texts, so no field table is involved.
  return CallList<std::string>(*this, l, kGet, Url(*this, "/vorns"), nullptr);
}

vorn::Result<std::vector<VornInfoDigest>> Client::ListSelf(
    rpc::Logger* l) const {
  return CallList<VornInfoDigest>(*this, l, kGet, Url(*this, "/vorns/self"),
                                  nullptr);
}

vorn::Result<bool> Client::CheckVornExist(rpc::Logger* l,
                                          std::string_view name) const {
  // Stays false when the call fails before decoding, so a caller must look at the error to tell
  // "does not exist" from "could not ask".
  bool exists = false;
  vorn::Error err =
      Conn.CallWithForm(l, Into(&exists), kGet, Url(*this, "/vorn/exist"),
                        MakeForm({{"vorn", std::string(name)}}));
  return {exists, std::move(err)};
}

vorn::Result<std::vector<VornBrief>> Client::QueryVorns(
    rpc::Logger* l, const QueryVornsArgs& args) const {
  const http::Form form = MakeForm({{"uid", Num(args.Uid)}});
  return CallList<VornBrief>(*this, l, kGet, Url(*this, "/vorns/query"), &form);
}

vorn::Error Client::ChangeEnv(rpc::Logger* l, std::string_view name,
                              std::string_view op, std::string_view key,
                              std::string_view value) const {
  // The three form keys are sent whatever `op` is, with an empty value when the caller passes one.
  return Conn.CallWithForm(l, {}, kPost, Url(*this, VornPath(name, "/env")),
                           MakeForm({{"op", std::string(op)},
                                     {"key", std::string(key)},
                                     {"value", std::string(value)}}));
}

vorn::Error Client::ChangeAclmode(rpc::Logger* l, std::string_view name,
                                  int64_t aclMode) const {
  return Conn.CallWithForm(l, {}, kPost, Url(*this, VornPath(name, "/aclmode")),
                           MakeForm({{"acl_mode", Num(aclMode)}}));
}

vorn::Error Client::ChangeMethod(rpc::Logger* l, std::string_view name,
                                 int64_t method) const {
  return Conn.CallWithForm(l, {}, kPost, Url(*this, VornPath(name, "/method")),
                           MakeForm({{"method", Num(method)}}));
}

vorn::Error Client::ChangeDesc(rpc::Logger* l, std::string_view name,
                               int64_t version, std::string_view desc) const {
  // A version below 1 means the application itself. For name "a", versions 0 and -1 give
  // "/vorns/a/desc", and version 3 gives "/vorns/a/version/3/desc".
  const std::string path =
      version < 1 ? VornPath(name, "/desc")
                  : VornPath(name, "/version/" + Num(version) + "/desc");
  return Conn.CallWithForm(l, {}, kPost, Url(*this, path),
                           MakeForm({{"desc", std::string(desc)}}));
}

vorn::Error Client::ChangeUrl(rpc::Logger* l, std::string_view name,
                              std::string_view url) const {
  return Conn.CallWithForm(l, {}, kPost, Url(*this, VornPath(name, "/url")),
                           MakeForm({{"url", std::string(url)}}));
}

vorn::Error Client::Quota(rpc::Logger* l, std::string_view name,
                          int64_t maxDuplication) const {
  return Conn.CallWithForm(
      l, {}, kPost, Url(*this, VornPath(name, "/quota")),
      MakeForm({{"max_duplication", Num(maxDuplication)}}));
}

vorn::Error Client::ProviderQuota(rpc::Logger* l, std::string_view provider,
                                  std::string_view quota) const {
  // This address lies outside "/vorns/", so the provider goes through Seg directly. Unlike in
  // Quota, the amount is text and is passed on unchanged.
  return Conn.CallWithForm(l, {}, kPost,
                           Url(*this, "/provider/" + Seg(provider) + "/quota"),
                           MakeForm({{"quota", std::string(quota)}}));
}

vorn::Error Client::Bind(rpc::Logger* l, std::string_view name,
                         std::string_view first,
                         std::string_view second) const {
  // Posts to the application's bare address, as Setbase does; the form key says which change is
  // meant. The two parts follow a fixed prefix, separated by colons.
  return Conn.CallWithForm(
      l, {}, kPost, Url(*this, VornPath(name)),
      MakeForm({{"resource_entry", "brenvik:" + std::string(first) + ":" +
                                       std::string(second)}}));
}

vorn::Error Client::Setbase(rpc::Logger* l, std::string_view name,
                            std::string_view baseImage) const {
  return Conn.CallWithForm(l, {}, kPost, Url(*this, VornPath(name)),
                           MakeForm({{"base_image", std::string(baseImage)}}));
}

vorn::Error Client::Migrate(rpc::Logger* l, std::string_view instanceId,
                            std::string_view src, std::string_view dest) const {
  // The instance is named in the form, not in the path.
  return Conn.CallWithForm(l, {}, kPost, Url(*this, "/vorns/migrate"),
                           MakeForm({{"instance_id", std::string(instanceId)},
                                     {"src", std::string(src)},
                                     {"dest", std::string(dest)}}));
}

// Builds, images and versions.

vorn::Result<std::string> Client::Build(rpc::Logger* l,
                                        std::string_view name) const {
  BuildRet ret;
  vorn::Error err =
      Conn.Call(l, Into(&ret), kGet, Url(*this, VornPath(name, "/new")));
  // The token is returned beside the error, and is empty if nothing was decoded.
  return {std::move(ret.Token), std::move(err)};
}

vorn::Result<std::string> Client::Buildlog(rpc::Logger* l,
                                           std::string_view name,
                                           int64_t version) const {
  BuildLogRet ret;
  // The version is part of the address because this call sends no form; Num yields digits and
  // perhaps a minus sign, so no escaping is needed.
  vorn::Error err = Conn.Call(
      l, Into(&ret), kGet,
      Url(*this, VornPath(name, "/buildlog?version=" + Num(version))));
  // From here on an error replaces the result, so unlike Build this method does not return a
  // partly decoded reply.
  if (err) return err;
  // A member of a local is not moved implicitly on return, hence the explicit move.
  return std::move(ret.LogUrl);
}

vorn::Result<PushRet> Client::Push(rpc::Logger* l, std::string_view name,
                                   std::string_view desc) const {
  PushRet ret;
  vorn::Error err = Conn.CallWithForm(
      l, Into(&ret), kPost, Url(*this, VornPath(name, "/dockerimage")),
      MakeForm({{"desc", std::string(desc)}}));
  // A PushRet is handed out only when the whole call succeeded; a decode error in one member
  // discards the rest.
  if (err) return err;
  return ret;
}

vorn::Result<std::optional<int64_t>> Client::PushDone(
    rpc::Logger* l, std::string_view imageName, bool success,
    int64_t pushDuration) const {
  // Kept as raw JSON because the version is optional. If it is still null after a successful call,
  // NamedVersion yields no value, so the caller can see three outcomes: an error, success without
  // a version, and success with one.
  nlohmann::json reply;
  vorn::Error err =
      Conn.CallWithForm(l, rpc::Ret::IfJson(&reply), kPost,
                        Url(*this, "/vorns/dockerimage/state"),
                        MakeForm({{"image_name", std::string(imageName)},
                                  {"push_duration", Num(pushDuration)},
                                  {"push_success", Bool(success)}}));
  if (err) return err;
  return NamedVersion(reply);
}

vorn::Result<std::vector<::vorn::hub::ImageInfo>> Client::ImageInfo(
    rpc::Logger* l, std::string_view name, int64_t version) const {
  std::string path = VornPath(name, "/imageinfo");
  // Zero means no particular version and leaves the query out; 4 adds "?version=4". A negative
  // number is sent as given.
  if (version != 0) path += "?version=" + Num(version);
  // The reply is an object with the list under "images", so CallList, which expects a bare list,
  // does not fit.
  ImgInfoRet ret;
  vorn::Error err = Conn.Call(l, Into(&ret), kGet, Url(*this, path));
  return {std::move(ret.Images), std::move(err)};
}

vorn::Error Client::SwitchVornVer(rpc::Logger* l, std::string_view name,
                                  int64_t version) const {
  // With "?version=" joined straight to the name the address is, for "a" and 3,
  // "/vorns/a?version=3". SwitchVornFlavor posts to the same path and differs in the query key.
  return Conn.Call(l, {}, kPost,
                   Url(*this, VornPath(name, "?version=" + Num(version))));
}

vorn::Result<std::vector<RmVersionRet>> Client::RmVersion(
    rpc::Logger* l, std::string_view name,
    const std::vector<std::string>& versions) const {
  http::Form form;
  // Puts the whole list under one key, which MakeForm could do only with a fixed set of pairs. An
  // empty list leaves the key with no values.
  form["versions"] = versions;
  return CallList<RmVersionRet>(*this, l, kDelete,
                                Url(*this, VornPath(name, "/version")), &form);
}

vorn::Error Client::SwitchVornFlavor(rpc::Logger* l, std::string_view name,
                                     std::string_view flavor) const {
  return Conn.Call(
      l, {}, kPost,
      Url(*this, VornPath(name, "?flavor=" + http::QueryEscape(flavor))));
}

// Instances and logs.

vorn::Result<std::vector<InstanceState>> Client::Resize(rpc::Logger* l,
                                                        std::string_view name,
                                                        int64_t count) const {
  // The wanted number of instances goes out as "duplication", the same key under which VornInfo
  // reports it.
  const http::Form form = MakeForm({{"duplication", Num(count)}});
  return CallList<InstanceState>(*this, l, kPost,
                                 Url(*this, VornPath(name, "/resize")), &form);
}

namespace {

// The four instance actions share one endpoint and differ in "command".
vorn::Result<std::vector<InstanceState>> Action(
    const Client& c, rpc::Logger* l, std::string_view name, const char* command,
    int64_t first, int64_t last, const int64_t* upgrade_version) {
  http::Form form = MakeForm({{"index_start", Num(first)},
                              {"index_end", Num(last)},
                              {"command", command}});
  // A pointer lets "no version" differ from version 0: null leaves the key out, while any number,
  // zero included, is sent.
  if (upgrade_version != nullptr) {
    form["upgrade_version"].push_back(Num(*upgrade_version));
  }
  return CallList<InstanceState>(c, l, kPost, Url(c, VornPath(name, "/action")),
                                 &form);
}

}  // namespace

vorn::Result<std::vector<InstanceState>> Client::Start(rpc::Logger* l,
                                                       std::string_view name,
                                                       int64_t first,
                                                       int64_t last) const {
  return Action(*this, l, name, "start", first, last, nullptr);
}

vorn::Result<std::vector<InstanceState>> Client::Stop(rpc::Logger* l,
                                                      std::string_view name,
                                                      int64_t first,
                                                      int64_t last) const {
  return Action(*this, l, name, "stop", first, last, nullptr);
}

vorn::Result<std::vector<InstanceState>> Client::Upgrade(
    rpc::Logger* l, std::string_view name, int64_t first, int64_t last,
    int64_t version) const {
  // The address of the parameter is enough, since Action turns the number into text before it
  // returns.
  return Action(*this, l, name, "upgrade", first, last, &version);
}

vorn::Result<std::vector<InstanceState>> Client::State(rpc::Logger* l,
                                                       std::string_view name,
                                                       int64_t first,
                                                       int64_t last) const {
  // Asking for the state is a POST with a command, like the actions that change something.
  return Action(*this, l, name, "state", first, last, nullptr);
}

vorn::Result<std::vector<InstanceInfo>> Client::FindInstances(
    rpc::Logger* l, const FindInstancesArgs& args) const {
  // The application appears twice, escaped in the path and as given in the form.
  const http::Form form =
      MakeForm({{"index", Num(args.Index)}, {"vapp", args.Vapp}});
  return CallList<InstanceInfo>(
      *this, l, kGet, Url(*this, VornPath(args.Vapp, "/instances")), &form);
}

vorn::Result<std::vector<HouseInfo>> Client::Houses(rpc::Logger* l) const {
  return CallList<HouseInfo>(*this, l, kGet, Url(*this, "/houses"), nullptr);
}

namespace {

// A log stream: any 2xx reply's body goes to the caller unread; everything
// else becomes the RPC error record, with the body consumed.
vorn::Result<http::BodyPtr> OpenStream(const Client& c, rpc::Logger* l,
                                       std::string url,
                                       const http::Form& form) {
  // Gets the reply itself, with the status unjudged and the body unread, so the choice below is
  // made here.
  vorn::Result<http::Response> sent =
      c.Conn.DoRequestWithForm(l, kGet, std::move(url), form);
  // Without a reply there is no status to look at, so the sending error is returned as it is.
  if (!sent.ok()) return sent.err;
  // Integer division keeps the hundreds: 200 and 206 give 2 and hand the body to the caller, while
  // 302 gives 3 and 404 gives 4 and go on to the error path.
  if (sent.value.status_code / 100 == 2) return std::move(sent.value.body);
  // The response is moved away here, so `sent.value` must not be used after this line.
  vorn::Error err = rpc::CallRet(l, {}, std::move(sent.value));
  if (!err) {
    // CallRet succeeds only for 200 and 204, which are handled above; keep
    // the "no stream means an error" contract regardless.
    err = vorn::Error::Msg("unexpected reply status");
  }
  return err;
}

}  // namespace

vorn::Result<http::BodyPtr> Client::GetLogs(rpc::Logger* l,
                                            std::string_view name,
                                            int64_t index,
                                            const GetLogsOptions& opts) const {
  // The four options are sent each time, including a zero tail, so the hub gets explicit values
  // instead of its own defaults.
  return OpenStream(*this, l, Url(*this, VornPath(name, "/logs")),
                    MakeForm({{"index", Num(index)},
                              {"type", opts.Type},
                              {"tail", Num(opts.Tail)},
                              {"stream", Bool(opts.Stream)}}));
}

vorn::Result<http::BodyPtr> Client::Log(rpc::Logger* l, std::string_view name,
                                        bool realtime, int64_t version,
                                        std::string_view from,
                                        std::string_view to) const {
  // The mode decides which arguments count: a realtime log uses `version` and ignores `from` and
  // `to`, the other uses the range and ignores `version`. Both paths lie outside "/vorns/", so the
  // name travels in the form as "fop".
  if (realtime) {
    return OpenStream(*this, l, Url(*this, "/v1/realtimelog"),
                      MakeForm({{"type", "app"},
                                {"fop", std::string(name)},
                                {"version", Num(version)}}));
  }
  return OpenStream(*this, l, Url(*this, "/v1/log"),
                    MakeForm({{"type", "app"},
                              {"fop", std::string(name)},
                              {"from", std::string(from)},
                              {"to", std::string(to)}}));
}

std::optional<int64_t> NamedVersion(const nlohmann::json& reply) {
  // Also covers the null that PushDone passes when no JSON was stored.
  if (!reply.is_object()) return std::nullopt;
  // This lookup is by exact spelling; "Version" is not found, although the record decoder would
  // accept it.
  auto it = reply.find("version");
  // The integer test holds for signed and unsigned numbers but not for 3.0 or the text "3", so
  // both of those give no version.
  if (it == reply.end() || !it->is_number_integer()) return std::nullopt;
  // An unsigned number above the signed range is no version either.
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    // 9223372036854775808, one above the signed limit, ends here; 9223372036854775807 goes on to
    // the conversion.
    return std::nullopt;
  }
  const int64_t version = it->get<int64_t>();
  // Versions count from 1, so {"version": 0} and negative numbers give no value and {"version": 3}
  // gives 3.
  if (version <= 0) return std::nullopt;
  return version;
}

}  // namespace vorn::hub
