#include "commands/buildlog_download.h"

#include <memory>
#include <utility>
#include <vector>

#include "commands/errdef.h"
#include "commands/utils.h"
#include "http/url.h"
#include "json/mapper.h"
#include "rpc/rpc.h"

namespace vorn::commands {

const vorn::json::Table<BuildLogErr>& JsonTable(const BuildLogErr*) {
  static const vorn::json::Table<BuildLogErr> t{
      "vornadm", "BuildLogErr", {vorn::json::F("error", &BuildLogErr::Error)}};
  return t;
}

namespace {

constexpr size_t kCopyChunk = 32 * 1024;

// The log may be long: it goes out piece by piece, never held whole. A
// read error is returned so that a log cut short never passes for a whole
// one; a write error shows on `out` itself.
vorn::Error CopyBody(http::Body& body, std::ostream& out) {
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    vorn::Result<size_t> n = body.Read(buf.data(), buf.size());
    if (!n.ok()) return n.err;
    if (n.value == 0) return vorn::Error();
    out.write(buf.data(), static_cast<std::streamsize>(n.value));
    out.flush();
    if (!out) return vorn::Error();
  }
}

}  // namespace

std::string obtainLogRespErrorMsg(http::Reader& body) {
  BuildLogErr ret;
  // Only the first JSON value counts; whatever follows it is not looked at.
  rpc::Ret decode(
      [&ret](const nlohmann::json& j) { return vorn::json::Decode(j, ret); });
  if (vorn::Error err = decode.From(body)) return err.Text();
  if (ret.Error.empty()) return "Unknown error";
  return ret.Error;
}

BuildLogDownload DownloadBuildLog(http::RunServices& services,
                                  const std::string& url, std::ostream& out) {
  vorn::Result<http::Url> parsed = http::ParseUrl(url);
  if (!parsed.ok()) return {parsed.err};
  http::Request req;
  req.method = "GET";
  req.url = url;
  // The address lies outside the hub: a client of its own, so that neither
  // the stored credential nor the request id travels there.
  std::shared_ptr<http::Client> plain = services.NewClient();
  vorn::Result<http::Response> sent = plain->Do(std::move(req));
  if (!sent.ok()) return {sent.err};
  http::Response& resp = sent.value;
  if (!resp.body) resp.body = std::make_unique<http::BytesBody>("");
  if (resp.status_code / 100 != 2) {
    std::string text = obtainLogRespErrorMsg(*resp.body);
    (void)resp.body->Close();
    return {vorn::Error::Msg(std::move(text))};
  }
  vorn::Error broke = CopyBody(*resp.body, out);
  (void)resp.body->Close();
  return {broke, static_cast<bool>(broke)};
}

vorn::Error PrintBuildLog(http::RunServices& services, const hub::Client& hub,
                          log::xlog::Logger& xl, std::string_view name,
                          int64_t version, std::ostream& out) {
  constexpr char kPrefix[] = "Retrieve build log failed: ";
  vorn::Result<std::string> url = hub.Buildlog(&xl, name, version);
  if (!url.ok()) return HubError(xl, kPrefix, url.err, VornCMD::kLog);
  BuildLogDownload got = DownloadBuildLog(services, url.value, out);
  if (got.body_broke) {
    return NewVornCliError("", kErrCodeLocal, kPrefix + got.err.Text());
  }
  if (got.err) return HubError(xl, kPrefix, got.err, VornCMD::kLog);
  return vorn::Error();
}

}  // namespace vorn::commands
