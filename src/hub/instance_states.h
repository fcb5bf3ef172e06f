// The states the hub reports for an instance ("state" of InstanceState),
// as the cloud words them: the tool reads them, vorn-local writes them.
#pragma once

namespace vorn::hub {

/// Started, and its port accepts connections.
inline constexpr char kRunning[] = "Running";
/// Started, not yet listening on its port.
inline constexpr char kStarting[] = "Starting";
/// Stopped by its owner; it runs again when started.
inline constexpr char kStopped[] = "Stopped";
/// Ended, and waits for its next start.
inline constexpr char kRestarting[] = "Restarting";
/// Kept ending (or never listened) and is no longer started again.
inline constexpr char kFailed[] = "Failed";

}  // namespace vorn::hub
