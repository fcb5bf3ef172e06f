/*
 * Packs one executable into a Docker image held wholly in memory, then drives a Docker Engine over
 * its HTTP API to load, tag and push it. Loading nests two tars: the first holds the program and
 * becomes the image's layer, the second holds that layer with the config and manifest that refer
 * to it by SHA-256. Requests answered with a progress stream share one helper, which turns a
 * failure anywhere in the reply into an error. Pushing builds nothing, so the reference must
 * already be tagged in the engine.
 */
#include "local/testing/test_app.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/utsname.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/os.h"
#include "local/run/engine_client.h"

namespace vorn::local::testing {
namespace {

// Every entry's time, so that the same binary makes the same image ID.
constexpr time_t kMtime = 1704067200;  // 2024-01-01 00:00:00 UTC

// Gives lower-case hex, high half of each byte first: 0xAF becomes "af". The 32 digest bytes make
// 64 characters.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// An uncompressed tar written into memory.
class TarWriter {
 public:
  TarWriter() : a_(archive_write_new(), archive_write_free) {
    archive_write_set_format_ustar(a_.get());
    // A last block size of 1 keeps libarchive from padding the output to a full block.
    archive_write_set_bytes_in_last_block(a_.get(), 1);
    // libarchive keeps the address of out_, so the writer must stay in place while the archive is
    // open.
    archive_write_open(a_.get(), &out_, nullptr, &TarWriter::Write, nullptr);
  }

  // A name ending in "/" makes a directory, which takes empty data; the name itself must not be
  // empty. Fixed owner and time keep the machine's own values out of the hashed bytes.
  Error File(const std::string& name, const std::string& data, int mode) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(
        archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(),
                               name.back() == '/' ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), mode);
    archive_entry_set_size(e.get(), name.back() == '/' ? 0 : data.size());
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    archive_entry_set_mtime(e.get(), kMtime, 0);
    if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK) return Failed();
    if (!data.empty() &&
        archive_write_data(a_.get(), data.data(), data.size()) !=
            static_cast<la_ssize_t>(data.size())) {
      return Failed();
    }
    return Error();
  }

  // Closing writes the tar's end marker, so the bytes are complete only after this, and no entry
  // may follow.
  Result<std::string> Finish() {
    if (archive_write_close(a_.get()) != ARCHIVE_OK) return Failed();
    return out_;
  }

 private:
  static la_ssize_t Write(archive*, void* out, const void* buf, size_t n) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }
  Error Failed() {
    const char* why = archive_error_string(a_.get());
    return Error::Msg(std::string("tar: ") + (why ? why : "write failed"));
  }

  std::string out_;
  // Declared after out_ and so destroyed first: freeing an archive that is still open can write to
  // out_ once more.
  std::unique_ptr<archive, int (*)(archive*)> a_;
};

// Translates the kernel's machine names into those image configs use; other names pass unchanged.
// It describes the machine running the test.
std::string Architecture() {
  utsname u{};
  if (::uname(&u) != 0) return "amd64";
  const std::string m = u.machine;
  if (m == "aarch64") return "arm64";
  if (m == "x86_64") return "amd64";
  return m;
}

// A request whose reply is a progress stream: an error for a failure
// status or for an error message in the stream.
Error Progress(const engine::Address& a, engine::Call call) {
  engine::ProgressStream progress;
  std::string head;
  call.on_body = [&](std::string_view data) {
    // Keeps at most the first 65536 bytes for the error text, while the stream parser gets every
    // chunk whole.
    if (head.size() < 65536) head.append(data.substr(0, 65536 - head.size()));
    return progress.Feed(data);
  };
  Result<engine::Reply> r = engine::Send(a, call);
  if (!r.ok()) return r.err;
  if (r.value.status != 200) return engine::ReplyError({r.value.status, head});
  // Status 200 is not yet success: the engine sends it before the work is done and reports later
  // failures inside the stream.
  return progress.Finish();
}

}  // namespace

Result<std::string> LoadTestImage(const std::string& docker_host,
                                  const std::string& binary,
                                  const std::string& ref) {
  Result<engine::Address> a = engine::ParseAddress(docker_host);
  if (!a.ok()) return a.err;
  Result<std::string> program = ReadWholeFile(binary);
  if (!program.ok()) return program.err;

  TarWriter layer_tar;
  if (Error err = layer_tar.File("app", program.value, 0755)) return err;
  Result<std::string> layer = layer_tar.Finish();
  if (!layer.ok()) return layer.err;
  // The layer is stored uncompressed, so this one sum serves both as its diff ID and as its folder
  // name in the archive.
  const std::string layer_sum = Sha256Hex(layer.value);

  const nlohmann::json config = {
      {"architecture", Architecture()},
      {"os", "linux"},
      {"created", "2024-01-01T00:00:00Z"},
      // The reference in a label gives every loaded image an id of its own:
      // tests side by side that untag or remove theirs never take another's
      // image along.
      {"config",
       {{"Cmd", {"/app"}}, {"Labels", {{"org.vorn-local.test-ref", ref}}}}},
      {"rootfs", {{"type", "layers"}, {"diff_ids", {"sha256:" + layer_sum}}}},
  };
  // Serialized once, because the image ID is the hash of exactly the bytes stored in the archive.
  const std::string config_text = config.dump();
  const std::string config_sum = Sha256Hex(config_text);
  const nlohmann::json manifest = nlohmann::json::array({{
      {"Config", config_sum + ".json"},
      {"RepoTags", nullptr},
      {"Layers", {layer_sum + "/layer.tar"}},
  }});

  TarWriter archive_tar;
  // All four entries are written, in this order, while the list is built; the loop then returns
  // the first error.
  for (Error err :
       {archive_tar.File(layer_sum + "/", "", 0755),
        archive_tar.File(layer_sum + "/layer.tar", layer.value, 0644),
        archive_tar.File(config_sum + ".json", config_text, 0644),
        archive_tar.File("manifest.json", manifest.dump(), 0644)}) {
    if (err) return err;
  }
  Result<std::string> archive = archive_tar.Finish();
  if (!archive.ok()) return archive.err;

  engine::Call load;
  load.method = "POST";
  load.path = std::string(engine::kApi) + "/images/load?quiet=1";
  load.content_type = "application/x-tar";
  load.body = std::move(archive.value);
  load.time_limit = std::chrono::seconds(120);
  if (Error err = Progress(a.value, std::move(load))) {
    return Error::Msg("load the test image: " + err.Text());
  }

  // The ID is computed here, not read from the load's reply. It depends on the binary, the
  // architecture and the reference, so a change to any of them changes it.
  const std::string id = "sha256:" + config_sum;
  const engine::ImageRef r = engine::SplitImage(ref);
  engine::Call tag;
  tag.method = "POST";
  tag.path = std::string(engine::kApi) + "/images/" + id +
             "/tag?repo=" + engine::QueryEscape(r.repository) +
             "&tag=" + engine::QueryEscape(r.tag);
  Result<engine::Reply> tagged = engine::Send(a.value, tag);
  if (!tagged.ok()) return tagged.err;
  // Tagging answers with a plain 201 and no progress stream, hence the direct Send.
  if (tagged.value.status != 201) {
    return Error::Msg("tag the test image as " + ref + ": " +
                      engine::ReplyError(tagged.value).Text());
  }
  return id;
}

Error PushTestImage(const std::string& docker_host, const std::string& ref,
                    const std::string& user, const std::string& password) {
  Result<engine::Address> a = engine::ParseAddress(docker_host);
  if (!a.ok()) return a.err;
  const engine::ImageRef r = engine::SplitImage(ref);
  engine::Call push;
  push.method = "POST";
  // The repository goes into the path unescaped, since its slashes are part of the engine's route;
  // the tag is a query value and is escaped.
  push.path = std::string(engine::kApi) + "/images/" + r.repository +
              "/push?tag=" + engine::QueryEscape(r.tag);
  push.headers.emplace_back(
      "X-Registry-Auth",
      engine::RegistryAuth(user, password, engine::RegistryOf(ref)));
  push.time_limit = std::chrono::seconds(300);
  if (Error err = Progress(a.value, std::move(push))) {
    return Error::Msg("push " + ref + ": " + err.Text());
  }
  return Error();
}

}  // namespace vorn::local::testing
