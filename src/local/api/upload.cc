#include "local/api/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "local/api/auth.h"
#include "local/api/hub_builds.h"
#include "local/api/hub_common.h"
#include "local/api/reply.h"
#include "local/build/builder.h"
#include "local/state/layout.h"
#include "local/state/text.h"

namespace vorn::local {
namespace {

// The name of an archive while it is received.
constexpr char kIncomingPrefix[] = "incoming-";

// The file being received: a new file of its own in the archives folder,
// removed on destruction unless it was moved into place.
class IncomingArchive {
 public:
  explicit IncomingArchive(const Store& store)
      : path_((std::filesystem::path(store.dir()) / "archives" /
               (kIncomingPrefix + RandomHex(8)))
                  .string()),
        fd_(open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                 0600)) {}
  ~IncomingArchive() {
    if (fd_ >= 0) close(fd_);
    if (!kept_) unlink(path_.c_str());
  }
  IncomingArchive(const IncomingArchive&) = delete;
  IncomingArchive& operator=(const IncomingArchive&) = delete;

  bool ok() const { return fd_ >= 0 && !failed_; }
  size_t size() const { return size_; }

  /// Takes `n` bytes, written to the file a large block at a time.
  void Append(const char* data, size_t n) {
    size_ += n;
    while (ok() && n > 0) {
      if (block_.empty() && n >= kDirect) {
        // A large piece at hand is written as it is, without a copy.
        WriteOut(data, n);
        return;
      }
      const size_t take = std::min(n, kBlock - block_.size());
      block_.append(data, take);
      data += take;
      n -= take;
      if (block_.size() == kBlock) Flush();
    }
  }

  /// Closes the file and renames it to `path`; false when any write failed.
  bool MoveTo(const std::string& path) {
    Flush();
    if (!ok()) return false;
    const bool closed = close(fd_) == 0;
    fd_ = -1;
    if (!closed || rename(path_.c_str(), path.c_str()) != 0) return false;
    kept_ = true;
    return true;
  }

 private:
  // The size of one write: large enough that writing costs little beside
  // the disk's own time, small enough for an upload's memory.
  static constexpr size_t kBlock = 4 << 20;
  // Pieces at least this large are written without going through the
  // block.
  static constexpr size_t kDirect = 512 << 10;

  void Flush() {
    WriteOut(block_.data(), block_.size());
    block_.clear();
  }

  void WriteOut(const char* data, size_t n) {
    while (ok() && n > 0) {
      const ssize_t w = write(fd_, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed_ = true;
        return;
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
  }

  std::string path_;
  int fd_;
  bool failed_ = false;
  bool kept_ = false;
  size_t size_ = 0;
  std::string block_;
};

// The refusal of an upload token for `key`, or status 0 when the token is
// issued, unused, within its deadline and for that key.
UploadRefusal CheckToken(Context& ctx, const std::string& token,
                         const std::string& key) {
  vorn::Result<std::optional<UploadRow>> found = ctx.store->UploadToken(token);
  if (!found.ok()) {
    LogStoreError(found.err);
    return {500, "internal error"};
  }
  const std::optional<UploadRow>& upload = found.value;
  if (!upload || upload->used || ctx.clock.Seconds() > upload->deadline) {
    return {401, kBadToken};
  }
  if (key != upload->key) {
    return {403, "key does not match the upload token"};
  }
  return {};
}

}  // namespace

namespace {

constexpr char kInvalidForm[] = "invalid multipart form";
// A part's head (its Content-Disposition and the like) is a few lines.
constexpr size_t kMaxPartHead = 8 * 1024;

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The parameter `key` of a header value "type; a=1; b=\"x\"", unquoted;
// nullopt when it is not there.
std::optional<std::string> HeaderParam(std::string_view value,
                                       std::string_view key) {
  size_t at = value.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = value.substr(at + 1);
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = Trim(rest.substr(0, eq));
    rest = Trim(rest.substr(eq + 1));
    std::string text;
    size_t used = 0;
    if (!rest.empty() && rest[0] == '"') {
      used = 1;
      // Taken as it stands up to the closing quote: form writers escape no
      // backslash in a part's name.
      while (used < rest.size() && rest[used] != '"') text += rest[used++];
      ++used;
    } else {
      used = std::min(rest.find(';'), rest.size());
      text = std::string(Trim(rest.substr(0, used)));
    }
    if (SameText(name, key)) return text;
    const size_t next =
        used < rest.size() ? rest.find(';', used) : std::string_view::npos;
    if (next == std::string_view::npos) return std::nullopt;
    value = rest;
    at = next;
  }
  return std::nullopt;
}

}  // namespace

std::string MultipartBoundary(std::string_view content_type) {
  const size_t semi = content_type.find(';');
  if (!SameText(Trim(content_type.substr(0, semi)), "multipart/form-data")) {
    return std::string();
  }
  return HeaderParam(content_type, "boundary").value_or(std::string());
}

UploadFormReader::UploadFormReader(std::string boundary, UploadFormSink sink)
    : delimiter_("\r\n--" + boundary), sink_(std::move(sink)) {
  // The body's first delimiter has no line break before it: one is
  // assumed, so that every delimiter reads alike.
  held_ = "\r\n";
}

void UploadFormReader::Refuse(int status) {
  if (form_.refusal.status == 0) {
    form_.refusal = {status, status == 500 ? "internal error" : kInvalidForm};
  }
  ended_ = true;
}

bool UploadFormReader::BeginPart(std::string_view head) {
  std::string name;
  while (!head.empty()) {
    const size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view()
                                         : head.substr(eol + 2);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        SameText(Trim(line.substr(0, colon)), "Content-Disposition")) {
      name = HeaderParam(line.substr(colon + 1), "name").value_or("");
    }
  }
  part_ = name;
  // A second part named "file" is one more field, never a second file.
  in_file_ = part_ == "file" && !form_.file;
  if (!in_file_) {
    if (++field_count_ > kMaxUploadFields) {
      Refuse(400);
      return false;
    }
    return true;
  }
  form_.refusal = sink_.admit(form_.fields);
  form_.file = form_.refusal.status == 0;
  if (!form_.file) ended_ = true;
  return form_.file;
}

bool UploadFormReader::TakePartBytes(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (in_file_) {
    if (!sink_.keep(bytes.data(), bytes.size())) {
      Refuse(500);
      return false;
    }
    return true;
  }
  field_bytes_ += bytes.size();
  if (field_bytes_ > kMaxUploadFieldBytes) {
    Refuse(400);
    return false;
  }
  form_.fields[part_].append(bytes.data(), bytes.size());
  return true;
}

bool UploadFormReader::Feed(std::string_view data) {
  if (ended_) return false;
  held_.append(data.data(), data.size());
  std::string_view in = held_;
  size_t used = 0;
  const size_t keep_back = delimiter_.size() + 1;
  for (;;) {
    const std::string_view rest = in.substr(used);
    if (stage_ == Stage::kPreamble) {
      // Anything before the first delimiter is no part of the form.
      const size_t at = rest.find(delimiter_);
      if (at == std::string_view::npos) {
        if (rest.size() > keep_back) used += rest.size() - keep_back;
        break;
      }
      used += at + delimiter_.size();
      stage_ = Stage::kDelimited;
    } else if (stage_ == Stage::kDelimited) {
      if (rest.size() < 2) break;
      if (rest.substr(0, 2) == "--") {
        stage_ = Stage::kEnd;
        ended_ = true;
        break;
      }
      if (rest.substr(0, 2) != "\r\n") {
        Refuse(400);
        break;
      }
      used += 2;
      stage_ = Stage::kPartHead;
    } else if (stage_ == Stage::kPartHead) {
      const size_t end = rest.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (rest.size() > kMaxPartHead) Refuse(400);
        break;
      }
      // A part with no header lines at all ends its head at once.
      if (!BeginPart(rest.substr(0, end))) break;
      used += end + 4;
      stage_ = Stage::kPartBody;
    } else if (stage_ == Stage::kPartBody) {
      const size_t at = rest.find(delimiter_);
      if (at == std::string_view::npos) {
        // The last bytes may be the start of a delimiter: held back.
        if (rest.size() > keep_back) {
          const size_t n = rest.size() - keep_back;
          if (!TakePartBytes(rest.substr(0, n))) break;
          used += n;
        }
        break;
      }
      if (!TakePartBytes(rest.substr(0, at))) break;
      used += at + delimiter_.size();
      stage_ = Stage::kDelimited;
    } else {
      break;
    }
  }
  held_.erase(0, used);
  return !ended_;
}

UploadForm UploadFormReader::Finish() {
  if (form_.refusal.status == 0 && (stage_ != Stage::kEnd || !form_.file)) {
    form_.refusal = {400, kInvalidForm};
  }
  held_.clear();
  return form_;
}

namespace {

// One upload as its body comes: the form read piece by piece, the file
// written to its own new file in the archives folder as it arrives.
class UploadStream : public BodyStream {
 public:
  UploadStream(Context& ctx, BuildQueue& builds, const std::string& boundary)
      : ctx_(ctx), builds_(builds), reader_(boundary, Sink()) {}

  bool Take(std::string_view piece, Reply& res) override {
    // After the form's last delimiter, what follows is read and passed over.
    if (reader_.Feed(piece) || reader_.refusal().status == 0) return true;
    ReplyError(res, reader_.refusal().status, reader_.refusal().text);
    return false;
  }

  void Finish(Reply& res) override {
    UploadForm form = reader_.Finish();
    if (form.refusal.status != 0) {
      ReplyError(res, form.refusal.status, form.refusal.text);
      return;
    }
    Complete(form, res);
  }

 private:
  // The token and key come before the file in the form, so they are
  // checked before a byte of the archive is taken.
  UploadFormSink Sink() {
    UploadFormSink sink;
    sink.admit = [this](const std::map<std::string, std::string>& before) {
      auto field = [&](const char* name) {
        auto it = before.find(name);
        return it != before.end() ? it->second : std::string();
      };
      UploadRefusal refusal = CheckToken(ctx_, field("token"), field("key"));
      if (refusal.status != 0) return refusal;
      archive_ = std::make_unique<IncomingArchive>(*ctx_.store);
      if (!archive_->ok()) return UploadRefusal{500, "internal error"};
      return UploadRefusal{};
    };
    sink.keep = [this](const char* data, size_t n) {
      archive_->Append(data, n);
      return archive_->ok();
    };
    return sink;
  }

  void Complete(UploadForm& form, Reply& res);

  Context& ctx_;
  BuildQueue& builds_;
  std::unique_ptr<IncomingArchive> archive_;
  UploadFormReader reader_;
};

void UploadStream::Complete(UploadForm& form, Reply& res) {
  Context& ctx = ctx_;
  Store& store = *ctx.store;
  std::unique_ptr<IncomingArchive>& archive = archive_;
  BuildQueue& builds = builds_;
  std::map<std::string, std::string>& fields = form.fields;
  const std::string& token = fields["token"];
  const std::string& key = fields["key"];
  const std::string path = ArchivePath(store.dir(), key);
  // Using the token and storing the archive are one step: of uploads that
  // share a token, exactly one claims it and moves its archive into place;
  // the others find it used and leave nothing behind.
  bool moved = false;
  UploadClaim claim{
      .token = token,
      .key = key,
      .now = ctx.clock.Seconds(),
      .create_at = ctx.clock.Nanos(),
      .state = kBuilding,
      .descr = fields["x:desc"],
      .log_id = RandomHex(16),
      .log_text = BuildLogLine(ctx, "source archive received (" +
                                        std::to_string(archive->size()) +
                                        " bytes), build queued")};
  vorn::Result<ClaimOutcome> claimed = store.ClaimUpload(claim, [&] {
    // Last, so that nothing after it can fail: the commit follows.
    if (!archive->MoveTo(path)) {
      return vorn::Error::Msg("cannot store the archive " + path);
    }
    moved = true;
    return vorn::Error();
  });
  if (!claimed.ok() && moved) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  if (!claimed.ok()) {
    LogStoreError(claimed.err);
    ReplyError(res, 500, "internal error");
    return;
  }
  if (claimed.value.kind == ClaimOutcome::kTokenRefused) {
    ReplyError(res, 401, kBadToken);
    return;
  }
  if (claimed.value.kind == ClaimOutcome::kNoApp) {
    ReplyError(res, 404, "not found");
    return;
  }
  builds.Enqueue(claimed.value.app, claimed.value.version);
  // The version is named so that a client knows which one its upload made
  // without looking for it among the versions of others' uploads.
  ReplyJson(res, {{"key", key}, {"version", claimed.value.version}});
}

}  // namespace

void RemoveUnfinishedUploads(const Store& store) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(store.dir()) / "archives", ec)) {
    if (entry.path().filename().string().rfind(kIncomingPrefix, 0) == 0 &&
        entry.is_regular_file(ec)) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

void AddUploadRoutes(Server& server, Context& ctx, BuildQueue& builds) {
  server.PostStream(
      "/",
      [&ctx, &builds](const Request& req,
                      Reply& res) -> std::unique_ptr<BodyStream> {
        const std::string boundary =
            MultipartBoundary(req.get_header_value("Content-Type"));
        if (boundary.empty()) {
          ReplyError(res, 400, "invalid multipart form");
          return nullptr;
        }
        return std::make_unique<UploadStream>(ctx, builds, boundary);
      });
}

}  // namespace vorn::local
