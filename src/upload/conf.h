// Configuration of the source-upload client: its built-in upload endpoint
// and the user-agent text it sends, set at start-up and only read
// afterwards. A caller that knows another endpoint names it per upload
// (PutExtra::Host).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::upload {

/// The upload client's version, part of its user-agent text.
inline constexpr char kVersion[] = "6.0.6";
/// The product token at the head of the user-agent text.
inline constexpr char kProductToken[] = "BrenvikUpload";

/// The built-in base address (scheme and host, no path) that uploads are
/// posted to when the caller names none: settings::ProductionUpHost(). (A
/// run's VORNADM_UP_HOST is the caller's to pass as PutExtra::Host.)
std::string UP_HOST();

/// "BrenvikUpload/6.0.6 (linux; amd64; <user>) gcc-12.2.0": operating
/// system, processor and compiler are those of the build.
std::string formatUserAgent(std::string_view user);

/// Makes formatUserAgent(user) the user agent of rpc::v1. `user` must match
/// ^[a-zA-Z0-9_.-]*$; otherwise the error "invalid user format" is returned
/// and nothing changes. Called with "" at start-up.
vorn::Error SetUser(std::string_view user);

}  // namespace vorn::upload
