/*
 * Decides whether the image name handed out by the hub may be tagged and pushed.
 * CheckTargetInRegistry compares strings only, while CheckTargetIsNew asks the Docker Engine. Both
 * must run before the tagging step, because their refusals state that nothing was tagged or
 * pushed.
 */
#include "commands/push_target.h"

#include <chrono>
#include <vector>

#include "base/quote.h"
#include "commands/pushimage.h"

namespace vorn::commands {
namespace {

// As long as the tagging step's own lookup may take.
constexpr std::chrono::seconds kLookupTimeout{5};

// Changes only ASCII letters, whatever the locale; other bytes pass through as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

vorn::Error NothingDone(const hub::PushRet& ret, const std::string& why) {
  return vorn::Error::Msg(
      "The image name " +
      vorn::Quote(ret.ImageName, vorn::QuoteStyle::kLiteral) +
      " that the hub named " + why + ", so nothing was tagged or pushed.");
}

}  // namespace

std::string RegistryHostPort(std::string_view address) {
  if (size_t scheme = address.find("://"); scheme != std::string_view::npos) {
    address.remove_prefix(scheme + 3);
  }
  address = address.substr(0, address.find('/'));
  return Lower(address);
}

// Expects lower case. "docker.io:443" matches, but "docker.io.example" does not, as a colon must
// follow the name.
bool IsPublicIndex(std::string_view host_port) {
  for (std::string_view name :
       {"docker.io", "index.docker.io", "registry-1.docker.io"}) {
    if (host_port == name) return true;
    // The index's own port names it as well.
    if (host_port.size() > name.size() &&
        host_port.substr(0, name.size()) == name &&
        host_port[name.size()] == ':') {
      return true;
    }
  }
  return false;
}

vorn::Error CheckTargetInRegistry(const hub::PushRet& ret) {
  const std::string registry = RegistryHostPort(ret.RegistryAddress);
  const std::string outside =
      "is not in its registry " +
      vorn::Quote(ret.RegistryAddress, vorn::QuoteStyle::kLiteral);
  // Must come before the comparison below: an image name such as "/app" has an empty first part,
  // which would equal an empty registry.
  if (registry.empty()) return NothingDone(ret, outside);
  if (IsPublicIndex(registry)) {
    return NothingDone(
        ret, "is in a public index, not the cloud's registry " +
                 vorn::Quote(ret.RegistryAddress, vorn::QuoteStyle::kLiteral));
  }
  const size_t slash = ret.ImageName.find('/');
  // "reg.example:5000/" has its slash at 16 and a size of 17, so it is refused for lacking a
  // repository. The port is part of the comparison, so "reg.example/app" does not match
  // "reg.example:5000".
  if (slash == std::string::npos || slash + 1 >= ret.ImageName.size() ||
      Lower(std::string_view(ret.ImageName).substr(0, slash)) != registry) {
    return NothingDone(ret, outside);
  }
  return vorn::Error();
}

vorn::Error CheckTargetIsNew(docker::Client& cli, const std::string& image) {
  vorn::Result<std::vector<docker::ImageSummary>> found =
      cli.ListImages(image, kLookupTimeout);
  if (!found.ok()) {
    // A timeout is recognised by its text.
    if (found.err.Text().find(docker::kDeadlineExceeded) != std::string::npos) {
      return vorn::Error::Msg(kNoDockerDaemon);
    }
    return found.err;
  }
  if (!found.value.empty()) {
    return vorn::Error::Msg(
        "The image name " + vorn::Quote(image, vorn::QuoteStyle::kLiteral) +
        " that the hub named already exists locally, so nothing was tagged "
        "or pushed.");
  }
  return vorn::Error();
}

}  // namespace vorn::commands
