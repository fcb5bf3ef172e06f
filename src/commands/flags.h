// Flag values that the root command defines and every subcommand reads.
#pragma once

#include <string>

namespace vorn::commands {

/// The persistent flags of the root, set while the command line is parsed.
struct GlobalFlags {
  bool local = false;             // --local: the services on this machine
  std::string hosts_config_file;  // --config: a hosts file of one's own
};

/// The flags local to the root.
struct RootFlags {
  bool update = false;        // -u: fetch the newest build
  bool show_version = false;  // -v: print the version line
};

}  // namespace vorn::commands
