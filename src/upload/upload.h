// The source-upload client: sends one file as a multipart form, with an
// upload token as its only credential, to the endpoint the caller names
// (else the built-in UP_HOST(), see conf.h). The file is streamed from disk;
// only the form's head and closing line are held in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http.h"
#include "rpc/rpc_v1.h"

namespace vorn::upload {

/// Upload options. The caller owns them; PutFile may write Crc32.
struct PutExtra {
  /// The base address (scheme and host) the form is posted to; empty for
  /// the built-in UP_HOST().
  std::string Host;
  /// Extra form fields, sent in map order after the key field.
  std::map<std::string, std::string> Params;
  /// When not empty, the file part's Content-Type.
  std::string MimeType;
  /// Sent in the "crc32" field (see CheckCrc).
  uint32_t Crc32 = 0;
  /// 0: no "crc32" field; 1: PutFile computes the file's CRC-32, stores it
  /// in Crc32 and sends it; any other value: Crc32 is sent as it stands.
  uint32_t CheckCrc = 0;
  /// When set, called on the sending thread each time the transport has
  /// taken more of the request body, with the body bytes taken so far and
  /// the body's whole length (form fields included). It must not throw.
  std::function<void(int64_t sent, int64_t total)> OnProgress;
};

/// Uploads the file at `localFile` under `key` with `uptoken` as a POST to
/// extra->Host (else UP_HOST()) through `client` (the run's upload client). `l`
/// (may be null) gives the request id; `ret` receives the JSON reply when set;
/// `extra` may be null. 200 and 204 succeed; any other status is an
/// rpc::ErrorInfo. Errors opening or reading the file are returned as they are.
/// The file is opened and closed within the call.
vorn::Error PutFile(const rpc::v1::Client& client, rpc::v1::Logger* l,
                    const rpc::v1::Ret& ret, std::string_view uptoken,
                    std::string_view key, const std::string& localFile,
                    PutExtra* extra);

// The steps of PutFile, for tests and other callers inside this module.

/// PutFile with a switch for the "key" field.
vorn::Error putFile(const rpc::v1::Client& client, rpc::v1::Logger* l,
                    const rpc::v1::Ret& ret, std::string_view uptoken,
                    std::string_view key, bool hasKey,
                    const std::string& localFile, PutExtra* extra);

/// Sends `size` bytes of `data` as the file part. `data` is borrowed for
/// the call; reading ends after `size` bytes, and fewer bytes are an error
/// of the transfer.
vorn::Error putWrite(const rpc::v1::Client& client, rpc::v1::Logger* l,
                     const rpc::v1::Ret& ret, std::string_view uptoken,
                     std::string_view key, bool hasKey, http::Reader& data,
                     int64_t size, const PutExtra* extra);

/// A multipart/form-data writer into memory with a random boundary.
class MultipartWriter {
 public:
  MultipartWriter();
  /// A writer with a chosen boundary (1 to 70 characters of RFC 2046's
  /// set); an invalid one is an error of the first part written.
  explicit MultipartWriter(std::string boundary);

  const std::string& Boundary() const { return boundary_; }
  /// "multipart/form-data; boundary=" + Boundary().
  std::string FormDataContentType() const;

  /// Starts a part with `header` lines (written in name order).
  vorn::Error CreatePart(const std::map<std::string, std::string>& header);
  /// A complete form-data field.
  vorn::Error WriteField(std::string_view name, std::string_view value);
  /// Appends to the current part.
  void Write(std::string_view bytes) { out_.append(bytes); }

  /// Everything written so far.
  const std::string& Bytes() const { return out_; }
  /// The closing line "\r\n--<boundary>--\r\n".
  std::string ClosingLine() const;

 private:
  std::string boundary_;
  std::string out_;
  bool first_ = true;
};

/// Writes the fields "token", "key" (when hasKey), the Params of `extra`,
/// and "crc32" (when extra->CheckCrc is not 0), in this order.
vorn::Error writeMultipart(MultipartWriter& writer, std::string_view uptoken,
                           std::string_view key, bool hasKey,
                           const PutExtra* extra);

/// The CRC-32 (IEEE) of the file open as `fd` from its current position to
/// its end; the file is then sought back to its start. `name` is for error
/// texts.
vorn::Result<uint32_t> getFileCrc32(int fd, const std::string& name);

}  // namespace vorn::upload
