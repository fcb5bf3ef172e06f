// Instances as containers on a Docker Engine: the runtime of pushed images.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "local/run/runtime.h"

namespace vorn::local {

struct ContainerRuntimeOptions {
  /// "unix:///path/docker.sock" or "tcp://127.0.0.1:PORT"; empty:
  /// "unix:///var/run/docker.sock". The caller applies DOCKER_HOST's rule
  /// (passes getenv("DOCKER_HOST") when set).
  std::string docker_host;
  /// Names the vorn-local whose containers these are (its data folder): the
  /// value of their org.vorn-local.data label, by which the next vorn-local
  /// on the folder finds what a killed one left running. Empty: no label.
  std::string owner;
};

/// Starts each instance as a container of the engine (API v1.41): pulls
/// the launch's image from its registry (with the launch's credential when it
/// has one), creates a container named "vorn-<app>-<index>-<random hex>"
/// labelled org.vorn-local.app, org.vorn-local.instance and (with an owner)
/// org.vorn-local.data, on the host's
/// network (the app listens on PORT on the host's loopback), with the
/// memory, CPU and process limits of the launch, and starts it. Its standard
/// output and error reach the sink through the engine's log stream.
///
/// Start may be called from several threads at once; the runtime holds no
/// connection between calls. A RunningInstance may outlive the runtime.
/// Destroying an instance removes its container (forced), whether it still
/// runs or not.
class ContainerRuntime : public Runtime {
 public:
  explicit ContainerRuntime(ContainerRuntimeOptions o);

  /// Errors start with "cannot start <image>: " and name the cause: an
  /// invalid address, "no Docker Engine at <address>: <reason>", a pull the
  /// engine or registry refused (with their message), or a container that
  /// could not be created or started. No container is left then.
  Result<std::unique_ptr<RunningInstance>> Start(const InstanceLaunch& launch,
                                                 LineSink sink) override;

  /// Removes (forced) every container of this owner that the engine holds,
  /// running or not: what a vorn-local that was killed left behind, before
  /// this one starts any. Gives how many went. Without an owner nothing is
  /// looked for; an engine that is not there holds none (0, no error).
  Result<int> RemoveLeftovers();

 private:
  ContainerRuntimeOptions options_;
};

/// The exit status a container instance reports when the engine cannot
/// tell one (the container vanished, the engine went away).
inline constexpr int kUnknownContainerStatus = 255;

}  // namespace vorn::local
