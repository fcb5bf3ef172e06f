// The multipart form of vorn-local's upload endpoint, through the server
// core's in-memory reading of the request and the endpoint's form reader,
// fed the body in pieces of a size the input picks: the file is offered
// for admission once, before any of its bytes are kept and never after a
// refusal; the fields stay within their limits; and a form built well from
// the input reads back as exactly its fields and its file.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "local/api/upload.h"
#include "local/net/request_reader.h"

namespace {

using vorn::fuzz::Require;
using vorn::local::kMaxUploadFieldBytes;
using vorn::local::kMaxUploadFields;

// One part to be written into a form. The filename flag is independent of the name, so a part
// named "file" may lack a filename and a plain field may have one.
struct Part {
  std::string name;
  bool filename = false;
  std::string content;
};

// What a run of the endpoint's reader saw.
struct Outcome {
  bool served = false;
  vorn::local::UploadForm form;
  int admits = 0;
  // A copy taken at the moment of admission, so that fields read after the file cannot slip into
  // the comparison.
  std::map<std::string, std::string> admitted_fields;
  std::string kept;
};

// Accepts 1 to 70 characters of the multipart boundary set, leaving out the blank. The boundary is
// pasted unquoted into the Content-Type header, where a line break would end the header early.
bool GoodBoundary(std::string_view b) {
  if (b.empty() || b.size() > 70) return false;
  for (char c : b) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '\'' || c == '(' ||
                    c == ')' || c == '+' || c == '_' || c == ',' || c == '-' ||
                    c == '.' || c == '/' || c == ':' || c == '=' || c == '?';
    if (!ok) return false;
  }
  return true;
}

// Writes names and contents as they are, without escaping, so a quote or line break in a name can
// change the part head. Without parts the result is just the closing delimiter.
std::string Body(const std::string& boundary, const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
            p.name + "\"";
    if (p.filename) body += "; filename=\"f.tar\"";
    body += "\r\n";
    if (p.filename) body += "Content-Type: application/octet-stream\r\n";
    body += "\r\n" + p.content + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

// Whether `parts` say exactly what a reader of their form must find: names
// the part head can carry, contents that hold no boundary.
bool Unambiguous(const std::string& boundary, const std::vector<Part>& parts) {
  const std::string delimiter = "\r\n--" + boundary;
  for (const Part& p : parts) {
    // Content that begins with the boundary line needs its own test: the line break ending the
    // part head comes right before it and completes the delimiter. With boundary "b", the content
    // "--bx" is turned down although it holds no line break.
    if (p.name.size() > 200 ||
        p.name.find_first_of("\"\r\n") != std::string::npos ||
        (p.content + "\r\n").find(delimiter) != std::string::npos ||
        p.content.find("--" + boundary) == 0) {
      return false;
    }
  }
  return true;
}

// Drops fields with empty values from its own copy, so that a reader that reports an empty field
// and one that omits it compare equal.
std::map<std::string, std::string> NonEmpty(
    std::map<std::string, std::string> fields) {
  for (auto it = fields.begin(); it != fields.end();) {
    it = it->second.empty() ? fields.erase(it) : std::next(it);
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const bool admit = (mode & 2) == 0;
  // Past this many bytes of the file the sink says it cannot keep more.
  const size_t keep_limit = (mode & 4) != 0 ? in.Byte() : SIZE_MAX;
  // The body reaches the form reader in pieces of this many bytes.
  const size_t piece = 1 + in.Byte() % 64 * ((mode & 8) != 0 ? 1024 : 1);
  std::string boundary(in.Field());
  if (!GoodBoundary(boundary)) boundary = "vorn-fuzz-boundary";

  std::vector<Part> parts;
  std::string body;
  const bool built = (mode & 1) == 0;
  if (built) {
    const int n = in.Byte() % 40;
    for (int i = 0; i < n && !in.empty(); ++i) {
      Part p;
      p.name = std::string(in.Field());
      p.filename = (in.Byte() & 1) != 0;
      p.content = std::string(in.Field());
      parts.push_back(std::move(p));
    }
    body = Body(boundary, parts);
  } else {
    body = std::string(in.Rest());
  }
  const std::string request =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "multipart/form-data; boundary=" +
      boundary + "\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;

  Outcome seen;
  const vorn::local::ReadAll read =
      vorn::local::ReadRequests(request, 64 * 1024, uint64_t{1} << 30);
  if (read.requests.size() == 1) {
    const vorn::local::Request& req = read.requests[0];
    vorn::local::UploadFormSink sink;
    sink.admit = [&](const std::map<std::string, std::string>& fields) {
      ++seen.admits;
      seen.admitted_fields = fields;
      return admit ? vorn::local::UploadRefusal{}
                   : vorn::local::UploadRefusal{401, "bad token"};
    };
    sink.keep = [&](const char* bytes, size_t n) {
      Require(seen.admits == 1 && admit, "file bytes kept before admission");
      seen.kept.append(bytes, n);
      return seen.kept.size() <= keep_limit;
    };
    const std::string form_boundary =
        vorn::local::MultipartBoundary(req.get_header_value("Content-Type"));
    Require(form_boundary == boundary, "the boundary read is not the one sent");
    vorn::local::UploadFormReader reader(form_boundary, sink);
    std::string_view rest = req.body;
    while (!rest.empty()) {
      const std::string_view next = rest.substr(0, piece);
      rest.remove_prefix(next.size());
      if (!reader.Feed(next)) break;
    }
    seen.form = reader.Finish();
    seen.served = true;
  }
  if (!seen.served) return 0;

  const vorn::local::UploadForm& form = seen.form;
  const int status = form.refusal.status;
  Require(seen.admits <= 1, "the file offered for admission twice");
  Require(form.file == (seen.admits == 1 && admit),
          "the file is read exactly when it was admitted");
  Require(status == 0 || status == 400 || status == 401 || status == 500,
          "a refusal is the form's, the admission's or the sink's");
  Require(status != 0 || form.file, "a form read whole has its file");
  Require(status != 500 || seen.kept.size() > keep_limit,
          "500 only when the sink could keep no more");
  Require(form.fields.size() <= kMaxUploadFields, "too many fields kept");
  size_t field_bytes = 0;
  for (const auto& [name, value] : form.fields) field_bytes += value.size();
  Require(field_bytes <= kMaxUploadFieldBytes, "too many field bytes kept");

  if (!built || !Unambiguous(boundary, parts)) return 0;
  // What the form says: the first part named "file" is the file, every
  // other part a field.
  std::map<std::string, std::string> before;
  std::map<std::string, std::string> all;
  const Part* file = nullptr;
  size_t count = 0;
  size_t bytes = 0;
  bool over = false;
  for (const Part& p : parts) {
    if (file == nullptr && p.name == "file") {
      file = &p;
      continue;
    }
    if (file == nullptr) before[p.name] += p.content;
    all[p.name] += p.content;
    bytes += p.content.size();
    over = over || ++count > kMaxUploadFields || bytes > kMaxUploadFieldBytes;
  }
  if (over) {
    Require(status == 400 || (file != nullptr && status != 0),
            "a form past the field limits is refused");
    return 0;
  }
  if (file == nullptr) {
    Require(status == 400 && seen.admits == 0, "a form without a file");
    return 0;
  }
  Require(seen.admits == 1, "the file part was not offered");
  Require(NonEmpty(seen.admitted_fields) == NonEmpty(before),
          "admission saw other fields than those before the file");
  if (!admit) {
    Require(status == 401 && seen.kept.empty(), "a refused file was taken");
    return 0;
  }
  if (file->content.size() > keep_limit) {
    Require(status == 500, "a sink that is full ends the reading");
    return 0;
  }
  Require(status == 0, "a good form was refused");
  Require(seen.kept == file->content, "the file kept is not the file sent");
  Require(NonEmpty(form.fields) == NonEmpty(all), "the fields read are wrong");
  return 0;
}
