// For tests only: the test app (vorn_test_app) as an image of a Docker
// Engine and of its registry, so that a container instance has something to
// pull and run.
#pragma once

#include <string>

#include "base/error.h"

namespace vorn::local::testing {

/// Builds an image holding nothing but the file `binary` as /app (mode
/// 0755, its command ["/app"]) as a docker-archive, loads it into the engine
/// at `docker_host` and tags it as `ref` ("127.0.0.1:5055/vorn/app:1").
/// Returns the image's ID ("sha256:..."). The same binary always makes the
/// same image. The errors name the step that failed (reading the binary,
/// the load, the tag) and the engine's message.
Result<std::string> LoadTestImage(const std::string& docker_host,
                                  const std::string& binary,
                                  const std::string& ref);

/// Pushes `ref` from the engine at `docker_host` to the registry that its
/// name starts with, logged in as `user` with `password`. The error carries
/// the engine's or the registry's message.
Error PushTestImage(const std::string& docker_host, const std::string& ref,
                    const std::string& user, const std::string& password);

}  // namespace vorn::local::testing
