/*
 * Posts one local file as a multipart form whose length is announced up front. PutFile goes
 * through putFile, which opens and measures the file and may take its checksum, to putWrite, which
 * builds the form in memory with MultipartWriter and gives the client a MultipartBody that puts
 * the file's bytes between head and closing line. The checksum pass and the upload share one
 * descriptor offset, so the checksum has to finish and rewind first. The size is read once, and
 * the body must then deliver that many file bytes or fail.
 */
#include "upload/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "base/os.h"
#include "base/quote.h"
#include "codec/codec.h"
#include "upload/conf.h"

namespace vorn::upload {
namespace {

using vorn::OsError;

// The buffer of getFileCrc32 only; the upload itself reads in the sizes the transport asks for.
constexpr size_t kChunkSize = size_t{64} << 10;

// Reads a file descriptor it does not own.
class FdReader : public http::Reader {
 public:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  vorn::Result<size_t> Read(char* buf, size_t n) override {
    // A read interrupted by a signal is tried again. End of file is passed on as 0, and
    // MultipartBody decides whether that came too early.
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return OsError("read", name_, errno);
    }
  }

 private:
  int fd_;
  std::string name_;
};

// The request body: the form head, then exactly `size` bytes of the file,
// then the closing line. Closing it leaves `data` to its owner.
class MultipartBody : public http::Body {
 public:
  using Progress = std::function<void(int64_t sent, int64_t total)>;

  MultipartBody(std::string head, http::Reader& data, int64_t size,
                std::string tail, Progress progress)
      : head_(std::move(head)),
        data_(&data),
        left_(size),
        tail_(std::move(tail)),
        total_(static_cast<int64_t>(head_.size()) + size +
               static_cast<int64_t>(tail_.size())),
        progress_(std::move(progress)) {}

  vorn::Result<size_t> Read(char* buf, size_t n) override {
    vorn::Result<size_t> got = ReadPiece(buf, n);
    // Errors and the 0 at the end of the body are not reported, so the counts given to the
    // callback strictly grow.
    if (got.ok() && got.value > 0 && progress_) {
      sent_ += static_cast<int64_t>(got.value);
      progress_(sent_, total_);
    }
    return got;
  }
  vorn::Error Close() override { return vorn::Error(); }

 private:
  // Serves one of the three pieces per call, so a result shorter than `n` does not mean the end.
  // For n > 0 only a 0 does.
  vorn::Result<size_t> ReadPiece(char* buf, size_t n) {
    if (n == 0) return size_t{0};
    if (pos_ < head_.size()) return Copy(head_, buf, n);
    if (left_ > 0) {
      // Capped at left_, so a file that grew after it was measured cannot push the body past its
      // announced length: with 10 bytes left and n = 16384, 10 are asked for.
      size_t want = static_cast<size_t>(
          std::min<int64_t>(left_, static_cast<int64_t>(n)));
      vorn::Result<size_t> got = data_->Read(buf, want);
      if (!got.ok()) return got.err;
      // A file that shrank since its size was read would leave the
      // announced length unmet.
      if (got.value == 0) return vorn::Error::Msg("unexpected EOF");
      left_ -= static_cast<int64_t>(got.value);
      return got.value;
    }
    // pos_ stands still while file bytes go out, so it equals head_.size() when the tail begins.
    // With a head of 200 and a tail of 68 bytes, pos_ runs from 200 (offset 0) to 268 (done).
    const size_t tail_pos = pos_ - head_.size();
    if (tail_pos < tail_.size()) {
      size_t k = std::min(n, tail_.size() - tail_pos);
      std::memcpy(buf, tail_.data() + tail_pos, k);
      pos_ += k;
      return k;
    }
    return size_t{0};
  }

  // Uses pos_ directly as an offset into `s`, so it fits head_ but not tail_. The caller has
  // checked pos_ < s.size(); otherwise the unsigned subtraction would wrap.
  size_t Copy(const std::string& s, char* buf, size_t n) {
    size_t k = std::min(n, s.size() - pos_);
    std::memcpy(buf, s.data() + pos_, k);
    pos_ += k;
    return k;
  }

  std::string head_;
  http::Reader* data_;
  int64_t left_;
  std::string tail_;
  size_t pos_ = 0;  // over head_ and then tail_
  // Must stay declared after head_ and tail_: members are initialised in declaration order, and
  // this one reads the sizes of both.
  int64_t total_;
  Progress progress_;
  int64_t sent_ = 0;
};

// Each of 30 random bytes becomes two hex digits (0xa7 gives "a7"). The 60 characters stay within
// ValidBoundary's limit of 70 and need no quotes in the Content-Type header.
std::string RandomBoundary() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b;
  for (int i = 0; i < 30; ++i) {
    unsigned v = rd() & 0xff;
    b += kHex[v >> 4];
    b += kHex[v & 0xf];
  }
  return b;
}

bool ValidBoundary(const std::string& b) {
  if (b.empty() || b.size() > 70) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (std::isalnum(c)) continue;
    // strchr also matches the terminating NUL of its list, so a NUL byte has to be ruled out
    // separately.
    if (std::strchr("'()+_,-./:=?", c) != nullptr && c != '\0') continue;
    // A blank may stand inside but not at the end: "a b" passes, "a " does not.
    if (c == ' ' && i + 1 != b.size()) continue;
    return false;
  }
  return true;
}

}  // namespace

MultipartWriter::MultipartWriter() : boundary_(RandomBoundary()) {}
MultipartWriter::MultipartWriter(std::string boundary)
    : boundary_(std::move(boundary)) {}

std::string MultipartWriter::FormDataContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

vorn::Error MultipartWriter::CreatePart(
    const std::map<std::string, std::string>& header) {
  // Tested before anything is appended, so a failed call leaves the output as it was.
  if (!ValidBoundary(boundary_)) {
    return vorn::Error::Msg("mime: invalid boundary character");
  }
  // The line break before a delimiter belongs to the delimiter, not to the part before it. Content
  // therefore needs no newline of its own, and the first part has nothing to end.
  out_ += first_ ? "--" : "\r\n--";
  first_ = false;
  out_ += boundary_;
  out_ += "\r\n";
  for (const auto& [name, value] : header) {
    out_ += name;
    out_ += ": ";
    out_ += value;
    out_ += "\r\n";
  }
  out_ += "\r\n";
  return vorn::Error();
}

// The name is quoted for the header, while the value is written byte for byte.
vorn::Error MultipartWriter::WriteField(std::string_view name,
                                        std::string_view value) {
  if (vorn::Error err = CreatePart(
          {{"Content-Disposition",
            "form-data; name=" +
                vorn::Quote(name, vorn::QuoteStyle::kFormHeader)}})) {
    return err;
  }
  Write(value);
  return vorn::Error();
}

// Returned rather than appended, so that putWrite can stream the file between Bytes() and this
// line. Its leading line break ends the file's content.
std::string MultipartWriter::ClosingLine() const {
  return "\r\n--" + boundary_ + "--\r\n";
}

vorn::Error writeMultipart(MultipartWriter& writer, std::string_view uptoken,
                           std::string_view key, bool hasKey,
                           const PutExtra* extra) {
  if (vorn::Error err = writer.WriteField("token", uptoken)) return err;
  if (hasKey) {
    if (vorn::Error err = writer.WriteField("key", key)) return err;
  }
  if (extra != nullptr) {
    for (const auto& [name, value] : extra->Params) {
      if (vorn::Error err = writer.WriteField(name, value)) return err;
    }
    // Sends whatever Crc32 holds at this point. For CheckCrc 1 putFile must have filled it in
    // before; a direct caller of putWrite has to do so itself.
    if (extra->CheckCrc != 0) {
      if (vorn::Error err =
              writer.WriteField("crc32", std::to_string(extra->Crc32))) {
        return err;
      }
    }
  }
  return vorn::Error();
}

// Feeds the running value back in chunk by chunk, so memory use does not grow with the file. An
// empty file gives 0.
vorn::Result<uint32_t> getFileCrc32(int fd, const std::string& name) {
  std::string buf(kChunkSize, '\0');
  uint32_t crc = 0;
  for (;;) {
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return OsError("read", name, errno);
    }
    if (got == 0) break;
    crc = codec::Crc32Update(
        crc, std::string_view(buf.data(), static_cast<size_t>(got)));
  }
  // Goes to offset 0, not to where the call began. A descriptor that cannot seek, such as a pipe,
  // ends in an error here.
  if (::lseek(fd, 0, SEEK_SET) < 0) return OsError("seek", name, errno);
  return crc;
}

namespace {

// A refusal for size says what was too large and where, which the bare
// reason phrase does not; the host's own words come along when it said
// more than the phrase (a limit, typically).
vorn::Error TooLarge(const rpc::ErrorInfo& info, const std::string& host,
                     int64_t size) {
  std::string text = "the upload host " + host + " refused the archive of " +
                     std::to_string(size) + " bytes";
  // The shift rounds down: 1572864 bytes are shown as 1 MiB, and sizes below 1 MiB get no such
  // note.
  if (size >= (int64_t{1} << 20)) {
    text += " (" + std::to_string(size >> 20) + " MiB)";
  }
  text += " as too large (413 " + http::StatusText(413) + ")";
  std::string said = info.Err;
  std::string lower_said;
  for (char c : said) {
    lower_said +=
        static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!said.empty() && lower_said != "request entity too large") {
    text += ": " + said;
  }
  // Copies the whole error and replaces its text alone, so callers still find the code 413 in it.
  rpc::ErrorInfo named = info;
  named.Err = std::move(text);
  return vorn::Error::Make<rpc::ErrorInfo>(std::move(named));
}

}  // namespace

vorn::Error putWrite(const rpc::v1::Client& client, rpc::v1::Logger* l,
                     const rpc::v1::Ret& ret, std::string_view uptoken,
                     std::string_view key, bool hasKey, http::Reader& data,
                     int64_t size, const PutExtra* extra) {
  MultipartWriter writer;
  if (vorn::Error err = writeMultipart(writer, uptoken, key, hasKey, extra)) {
    return err;
  }
  // An empty key still gets a file name here, though the "key" field is sent empty. Quote supplies
  // the surrounding quotation marks.
  const std::string name = vorn::Quote(key.empty() ? "filename" : key,
                                       vorn::QuoteStyle::kFormHeader);
  std::map<std::string, std::string> header = {
      {"Content-Disposition", "form-data; name=\"file\"; filename=" + name}};
  if (extra != nullptr && !extra->MimeType.empty()) {
    header["Content-Type"] = extra->MimeType;
  }
  if (vorn::Error err = writer.CreatePart(header)) return err;

  // Taken after CreatePart, so the head ends with the file part's blank line and the file's bytes
  // can follow directly.
  std::string head = writer.Bytes();
  std::string tail = writer.ClosingLine();
  // Has to agree with what MultipartBody delivers: a head of 300, a file of 10 and a tail of 68
  // bytes announce 378.
  const int64_t length = static_cast<int64_t>(head.size()) + size +
                         static_cast<int64_t>(tail.size());
  auto body = std::make_unique<MultipartBody>(
      std::move(head), data, size, std::move(tail),
      extra != nullptr ? extra->OnProgress : MultipartBody::Progress());
  const std::string host =
      extra != nullptr && !extra->Host.empty() ? extra->Host : UP_HOST();
  vorn::Error err = client.CallWith(l, ret, host, writer.FormDataContentType(),
                                    std::move(body), length);
  // Errors that carry no ErrorInfo, and statuses other than 413, go back unchanged.
  const rpc::ErrorInfo* info = err.As<rpc::ErrorInfo>();
  if (info != nullptr && info->Code == 413) return TooLarge(*info, host, size);
  return err;
}

vorn::Error putFile(const rpc::v1::Client& client, rpc::v1::Logger* l,
                    const rpc::v1::Ret& ret, std::string_view uptoken,
                    std::string_view key, bool hasKey,
                    const std::string& localFile, PutExtra* extra) {
  // Owns the descriptor until return; FdReader below only borrows it, so `f` must outlive the
  // transfer.
  vorn::UniqueFd f(::open(localFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return OsError("open", localFile, errno);
  struct stat st;
  // Asks the open descriptor rather than the path, so the size belongs to the file being read even
  // if the path is replaced meanwhile.
  if (::fstat(f.get(), &st) != 0) return OsError("stat", localFile, errno);
  // Has to come before putWrite, which puts the crc32 field into the head ahead of the file.
  if (extra != nullptr && extra->CheckCrc == 1) {
    vorn::Result<uint32_t> crc = getFileCrc32(f.get(), localFile);
    if (!crc.ok()) return crc.err;
    extra->Crc32 = crc.value;
  }
  FdReader data(f.get(), localFile);
  return putWrite(client, l, ret, uptoken, key, hasKey, data,
                  static_cast<int64_t>(st.st_size), extra);
}

// Passes true for hasKey, so an empty key is sent as an empty field rather than left out.
vorn::Error PutFile(const rpc::v1::Client& client, rpc::v1::Logger* l,
                    const rpc::v1::Ret& ret, std::string_view uptoken,
                    std::string_view key, const std::string& localFile,
                    PutExtra* extra) {
  return putFile(client, l, ret, uptoken, key, true, localFile, extra);
}

}  // namespace vorn::upload
