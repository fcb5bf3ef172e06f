// The upload endpoint: POST / with the multipart form of a source upload
// (fields "token", "key", "x:desc", then the file part "file"). The token
// and key are checked before the file is read, and the file streams to
// disk. A good upload stores the archive, creates the next version in state
// "building" and queues its build; the reply names the upload's key and the
// new version's number: {"key": KEY, "version": N}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "local/build/build_queue.h"
#include "local/net/server.h"
#include "local/state/context.h"

namespace vorn::local {

/// The fields before the file part take at most this many bytes together,
/// and there are at most kMaxUploadFields of them: a few short texts. More
/// is not an upload form of the tool's (and would all sit in memory).
inline constexpr size_t kMaxUploadFieldBytes = 64 * 1024;
inline constexpr size_t kMaxUploadFields = 32;

/// A refusal of an upload: the status and the error text to reply with;
/// status 0 is none.
struct UploadRefusal {
  int status = 0;
  std::string text;
};

/// What the form reader asks of its caller about the file part. Both are
/// called from UploadFormReader::Feed.
struct UploadFormSink {
  /// Called once, when the first part named "file" begins, with the fields
  /// read before it; a refusal ends the reading there, before a byte of
  /// the file is taken.
  std::function<UploadRefusal(const std::map<std::string, std::string>&)> admit;
  /// Takes the file's bytes as they come, only after `admit` allowed it;
  /// false (it cannot keep them) ends the reading with 500.
  std::function<bool(const char* data, size_t n)> keep;
};

/// What ReadUploadForm read.
struct UploadForm {
  /// The fields by name (the texts of parts that share a name joined),
  /// those after the file included: `admit` sees the ones before it.
  std::map<std::string, std::string> fields;
  /// Whether the file part began and `admit` allowed it.
  bool file = false;
  /// Status 0 exactly when the whole form was read, with its file.
  UploadRefusal refusal;
};

/// The boundary of a multipart Content-Type ("multipart/form-data;
/// boundary=X"), "" when it names none.
std::string MultipartBoundary(std::string_view content_type);

/// Reads the multipart form of a source upload as its body comes, in
/// pieces of any size: the fields up to the first part named "file" into
/// memory (400 "invalid multipart form" past kMaxUploadFields or
/// kMaxUploadFieldBytes), then the file into `sink.keep`, without holding
/// more of it than one piece and a delimiter's length. A form that breaks
/// off or has no file part is refused with 400 "invalid multipart form".
class UploadFormReader {
 public:
  UploadFormReader(std::string boundary, UploadFormSink sink);

  /// The next bytes of the body. False once the reading has ended: a
  /// refusal (in form().refusal; the rest of the body is not wanted) or
  /// the form's last delimiter.
  bool Feed(std::string_view data);
  /// The form once the body has ended.
  UploadForm Finish();
  /// The refusal so far (status 0: none).
  const UploadRefusal& refusal() const { return form_.refusal; }

 private:
  enum class Stage { kPreamble, kDelimited, kPartHead, kPartBody, kEnd };

  bool BeginPart(std::string_view head);
  bool TakePartBytes(std::string_view bytes);
  void Refuse(int status);

  const std::string delimiter_;  // "\r\n--" + boundary
  UploadFormSink sink_;
  UploadForm form_;
  Stage stage_ = Stage::kPreamble;
  // Bytes that may still turn out to start a delimiter or end a part head.
  std::string held_;
  std::string part_;
  bool in_file_ = false;
  size_t field_count_ = 0;
  size_t field_bytes_ = 0;
  bool ended_ = false;
};

void AddUploadRoutes(Server& server, Context& ctx, BuildQueue& builds);

/// Removes what uploads cut short by a crash left in the archives folder
/// (an upload that ends in any other way removes its own). Call before the
/// upload service serves.
void RemoveUnfinishedUploads(const Store& store);

}  // namespace vorn::local
