// A client of the local Docker Engine's remote API, just what pushing a
// local image needs: list images by reference, tag, push with registry
// credentials and a streamed progress reply, and remove a tag; and the plain
// display of the engine's JSON progress messages.
//
// Every request of a Client carries the one cancel flag the client was made
// with, so setting that flag from another thread aborts whatever request is
// in flight (and every later one) with "request cancelled". A Client is used
// by one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/http.h"

namespace vorn::docker {

using vorn::Error;
using vorn::Result;

/// The engine address used when DOCKER_HOST is unset or empty.
inline constexpr char kDefaultHost[] = "unix:///var/run/docker.sock";
/// The API version asked for when the engine still accepts it.
inline constexpr char kPreferredApiVersion[] = "1.20";
/// The text that ends the error of a request whose time limit ran out.
inline constexpr char kDeadlineExceeded[] = "context deadline exceeded";

/// Where the engine listens.
struct Endpoint {
  /// "http://host:port" for tcp, "http://localhost" for a Unix socket.
  std::string base_url;
  /// The socket's path; empty for tcp.
  std::string unix_socket;
  /// The address as given ("unix:///var/run/docker.sock"), for messages.
  std::string address;
};

/// Parses a DOCKER_HOST value: "unix:///path/to/socket" or "tcp://host:port"
/// (spoken as plain HTTP; no TLS). Anything else is an error naming the
/// value.
Result<Endpoint> ParseHost(std::string_view host);

/// The API version to use with an engine whose oldest accepted version is
/// `min_version` ("1.12"): kPreferredApiVersion when the engine accepts it,
/// else the engine's minimum. An empty or unreadable minimum (very old
/// engines report none) counts as accepting kPreferredApiVersion.
std::string ChooseApiVersion(std::string_view min_version);

/// "repo:tag" -> {"repo", "tag"}. The tag is what follows the last ":" when
/// no "/" comes after it, so "host:5000/repo" has no tag (empty).
struct RepoTag {
  std::string repository;
  std::string tag;
};
RepoTag SplitRepoTag(std::string_view reference);

/// One entry of an image listing.
struct ImageSummary {
  std::string Id;  // "sha256:..."
  std::vector<std::string> RepoTags;
};

/// Asked for a new X-Registry-Auth value when the engine refuses the first
/// push request with status 401; the push is then tried once more with the
/// returned value. An error ends the push with that error.
using CredentialHook = std::function<Result<std::string>()>;

class Client {
 public:
  /// A client of no engine: every request fails. Assign one from New.
  Client() = default;

  /// A client of the engine at `host` (a DOCKER_HOST value; empty means
  /// kDefaultHost) through `transport` (the run's engine transport, which
  /// has no stall limit: a push may be silent while the engine works). No
  /// request is made here: an unreachable engine shows with the first
  /// request. Every request carries the cancel flag of `run` and ends by
  /// its deadline, besides the limit of its own operation. `run` must not
  /// be null.
  static Result<Client> New(std::string_view host,
                            http::RoundTripperPtr transport,
                            http::RunControlPtr run);

  /// The images whose reference matches `reference` (globs as the engine
  /// understands them), dangling and intermediate images left out. The
  /// whole call, including the version query of the client's first request,
  /// must end within `timeout`; when it does not, the error's text ends
  /// with kDeadlineExceeded.
  Result<std::vector<ImageSummary>> ListImages(
      std::string_view reference, std::chrono::milliseconds timeout);

  /// Tags the image `source` (an ID or a reference) as repository:tag.
  Error TagImage(std::string_view source, std::string_view repository,
                 std::string_view tag);

  /// Starts pushing `repository` with `tag` (empty: every tag), sending
  /// `registry_auth` as X-Registry-Auth, and returns the progress stream
  /// once the engine has accepted the push. The caller closes the stream;
  /// closing it before its end aborts the push. A refusal before the stream
  /// starts is an error; problems during the push arrive as messages of the
  /// stream (see DisplayJSONMessagesStream).
  Result<http::BodyPtr> PushImage(std::string_view repository,
                                  std::string_view tag,
                                  std::string registry_auth,
                                  const CredentialHook& on_unauthorized);

  /// Removes the reference `name` from the engine. A `timeout` above zero
  /// bounds the whole call (version query included); when it runs out the
  /// error's text ends with kDeadlineExceeded.
  Error RemoveImage(std::string_view name, bool force, bool prune_children,
                    std::chrono::milliseconds timeout = {});

  /// A client of the same engine (and API version, once known) whose
  /// requests carry `cancel` instead: for clean-up work that must still run
  /// after this client's flag was set. `cancel` must not be null.
  Client WithCancel(http::CancelFlag cancel) const;

  /// The API version in use; empty until the first request asked for it.
  const std::string& api_version() const { return api_version_; }

 private:
  using Deadline = std::chrono::steady_clock::time_point;

  Client(Endpoint endpoint, http::RunControlPtr run,
         http::RoundTripperPtr transport)
      : endpoint_(std::move(endpoint)),
        cancel_(run->cancel()),
        run_(std::move(run)),
        transport_(std::move(transport)) {}

  // Sends one request; `path` starts with "/" and, unless `versioned` is
  // false, is put under the API version (asked for first when unknown).
  // Deadline{} means no time limit.
  Result<http::Response> Send(std::string method, std::string path,
                              http::Header header, Deadline deadline,
                              bool versioned = true);
  // A GET whose 2xx reply is one JSON document: the engine's error for any
  // other status, the deadline's text when the time ran out while the body
  // came, and "cannot decode <what>: ..." for a body that is no JSON.
  Result<nlohmann::json> GetJson(const std::string& path, Deadline deadline,
                                 bool versioned, std::string_view what);
  Error EnsureVersion(Deadline deadline);
  // The text of a connection that found no engine: the address tried, and
  // what stood in the way.
  std::string Unreachable(const Error& err) const;

  Endpoint endpoint_;
  http::CancelFlag cancel_;
  http::RunControlPtr run_;
  http::RoundTripperPtr transport_;
  std::string api_version_;
};

/// The error of an engine reply with a failure status: "Error response
/// from daemon: " and the engine's message (the "message" member of a JSON
/// body, else the body's text), or the status when the body says nothing.
Error ReplyError(http::Response& reply);

/// Shows the engine's progress stream on `out` in plain form, until the
/// stream ends: one line per message (an "id: " when the message names one,
/// then its status, and its progress text after a blank when it has one; a
/// "stream" message shows its text), no cursor movement. Messages with
/// nothing to show (such as the final "aux" record) are left out. Each line
/// is shown as vorn::ShownText makes it (cut, controls made visible). The first
/// message that carries an error ends the display with an error of that
/// message's text; a read error or an undecodable message (one longer than
/// 1 MiB or nested deeper than 10000 levels among them) ends it too. The
/// stream is not closed here.
Error DisplayJSONMessagesStream(http::Reader& in, std::ostream& out);

}  // namespace vorn::docker
