// Where `vornadm pushimage` may tag and push: the hub names a registry and
// a target image, and a careless or hostile hub must not make the tool
// re-tag, push and then delete an image of the user's own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "docker/docker.h"
#include "hub/vornhub.h"

namespace vorn::commands {

/// The text of an engine that did not answer a lookup in time.
inline constexpr char kNoDockerDaemon[] =
    "Cannot connect to the Docker daemon. Is 'docker -d' running on this "
    "host?";

/// A registry address as a hub may write it ("https://Reg.example:5000/",
/// "reg.example:5000") reduced to what an image reference names: host and
/// port in lower case, without scheme, path or closing slash. Empty when no
/// host is left.
std::string RegistryHostPort(std::string_view address);

/// Whether `host_port` (as RegistryHostPort gives it) is one of the public
/// Docker index's names (docker.io, index.docker.io, registry-1.docker.io),
/// which an image without a registry part also goes to.
bool IsPublicIndex(std::string_view host_port);

/// Refuses the hub's target unless its image name lies inside its registry:
/// the name's first part (up to the first "/") is the registry's host and
/// port, compared after RegistryHostPort on both, and a repository follows.
/// A registry that is a public index is refused whatever the name. The
/// errors are plain texts that say nothing was tagged or pushed.
vorn::Error CheckTargetInRegistry(const hub::PushRet& ret);

/// Refuses to tag over a name that the engine `cli` already holds: the
/// tool removes its tag when done, which would take the user's own image
/// with it. `image` is the hub's full target reference. A lookup that runs
/// out of its 5 seconds is kNoDockerDaemon; other engine errors are
/// returned unchanged; the refusal is a plain text.
vorn::Error CheckTargetIsNew(docker::Client& cli, const std::string& image);

}  // namespace vorn::commands
