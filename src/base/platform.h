// The operating system and processor this tool was built for, by the
// names that the published builds and the user-agent texts use. Literals,
// so that they can be joined into others at compile time.
#pragma once

#if defined(__linux__)
#define VORN_OS_NAME "linux"
#elif defined(__APPLE__)
#define VORN_OS_NAME "darwin"
#else
#define VORN_OS_NAME "unknown"
#endif

#if defined(__x86_64__)
#define VORN_ARCH_NAME "amd64"
#elif defined(__aarch64__)
#define VORN_ARCH_NAME "arm64"
#elif defined(__i386__)
#define VORN_ARCH_NAME "386"
#else
#define VORN_ARCH_NAME "unknown"
#endif

namespace vorn {

inline constexpr char kOsName[] = VORN_OS_NAME;
inline constexpr char kArchName[] = VORN_ARCH_NAME;

}  // namespace vorn
