// Deployment settings: values fixed when the tool is built (CMake cache
// variables VORNADM_*), four of which an environment variable of the same
// name can replace at run time for private deployments and tests.
#pragma once

#include <string>

#include "base/environ.h"

namespace vorn::settings {

// Each variable is read from the run's `environ`; set and not empty, it
// replaces the built-in value.

/// OAuth client id; VORNADM_CLIENT_ID replaces it.
std::string ClientId(const vorn::Environ& environ);
/// OAuth client secret; VORNADM_CLIENT_SECRET replaces it. Never print it.
std::string ClientSecret(const vorn::Environ& environ);
/// Base address of the site that publishes new builds, ending in "/";
/// VORNADM_HOSTING_SITE replaces it.
std::string HostingSite(const vorn::Environ& environ);
/// Upload endpoint; VORNADM_UP_HOST replaces it.
std::string UpHost(const vorn::Environ& environ);

// Production service base addresses (no trailing slash).
std::string ProductionAccHost();
std::string ProductionHubHost();
std::string ProductionLogHost();
std::string ProductionUpHost();

/// The web console where users create accounts and keys.
std::string WebConsole();
/// The page that explains where manual pages are installed.
std::string ManPageReference();

}  // namespace vorn::settings
