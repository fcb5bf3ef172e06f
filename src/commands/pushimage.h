// Pieces of `vornadm pushimage` that are worth testing on their own: the
// registry credentials, the texts of its messages, and the tagging step.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "docker/docker.h"

namespace vorn::commands {

/// The X-Registry-Auth value for the registry at `serveraddress` with the
/// hub's one-shot `token`: the JSON record {auth, email, password,
/// serveraddress, username} (members sorted, no blanks, username the tool's
/// fixed account) in base64 with the URL-safe alphabet and "=" padding, the
/// form the engine decodes.
std::string genDockerAuth(const std::string& token,
                          const std::string& serveraddress);

/// Tags the local image `imageName` (an image ID of twelve digits or
/// lower-case letters, or a name with or without tag, ":latest" added when
/// it holds no ":") as `imageFullName`. A name must match exactly one image;
/// the lookup has 5 seconds. Errors are plain texts for the user.
vorn::Error tagDockerImage(docker::Client& cli, const std::string& imageName,
                           const std::string& imageFullName);

}  // namespace vorn::commands
