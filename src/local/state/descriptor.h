// The descriptor of an app, vorn.yaml at the top of its source folder: what
// the build checks and how the app's instances are run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn::local {

/// The runtimes a descriptor may name.
inline constexpr std::string_view kRuntimePython3 = "python3";
inline constexpr std::string_view kRuntimeCommand = "command";

struct Descriptor {
  /// Default: the app's name.
  std::string name;
  /// Default: "".
  std::string description;
  /// Required: "python3" or "command".
  std::string runtime;
  /// python3: required, the relative path inside the release of the .py
  /// file to run.
  std::string entry;
  /// command: required, a command line run by /bin/sh -c in the release
  /// folder.
  std::string command;
  /// The port the app listens on inside a container; a process instance is
  /// told its port by PORT instead.
  int port = 8080;
};

/// Parses the text of a vorn.yaml for the app `app_name`. Keys: name,
/// description, runtime, entry, command, port; a key given with no value
/// (or null) counts as not given. The fields of the other runtime are kept
/// as given but not checked.
///
/// Errors start with "invalid vorn.yaml: " and name the line of the fault
/// (1-based): "invalid vorn.yaml: line 3: unknown key \"prot\"". They cover
/// text that is not UTF-8 or not YAML, more than one document, a top that
/// is not a mapping, an unknown or repeated key, a field of the wrong kind,
/// a missing or unknown runtime (the known ones are named), an entry that
/// is missing for python3, absolute or climbing with "..", a command that
/// is missing or blank for command, and a port that is not a plain integer
/// from 1 to 65535. Never throws; thread-safe.
vorn::Result<Descriptor> ParseDescriptor(std::string_view text,
                                         std::string_view app_name);

/// The error text for a descriptor's fields themselves, as ParseDescriptor
/// checks them ("runtime must be one of: python3, command"), or "" when
/// they are fine; without a line, for descriptors that come from elsewhere
/// (stored run settings).
std::string DescriptorFault(const Descriptor& d);

/// The command line of an instance of the release, run in the release
/// folder: python3 -> {interpreter, "-u", entry} (unbuffered, so that its
/// lines reach the run log as printed); command -> {"/bin/sh", "-c",
/// command}; empty for any other runtime.
std::vector<std::string> InstanceCommand(const Descriptor& d,
                                         const std::string& interpreter);

/// The descriptor as a JSON object of its fields, for the store (a
/// version's run plan). Never fails: text that is not UTF-8 is replaced.
std::string RunPlanJson(const Descriptor& d);
/// The descriptor of stored run settings. Text that is not a JSON object of
/// fields of the right kinds, or whose fields fail the descriptor's checks
/// (DescriptorFault), is an error starting "invalid run settings: ". Keys it
/// does not know are passed over.
vorn::Result<Descriptor> RunPlanFromJson(std::string_view text);

}  // namespace vorn::local
