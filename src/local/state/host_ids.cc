/*
 * Looks an id up among the machine's users, then its groups, and builds app user names.
 */
#include "local/state/host_ids.h"

#include <grp.h>
#include <pwd.h>

#include <vector>

namespace vorn::local {

bool HostIdKnown(uint32_t id) {
  // Shared by both lookups, as nothing of the user entry is read later.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* user = nullptr;
  ::getpwuid_r(id, &pw, buf.data(), buf.size(), &user);
  if (user != nullptr) return true;
  struct group gr {};
  struct group* group = nullptr;
  ::getgrgid_r(id, &gr, buf.data(), buf.size(), &group);
  return group != nullptr;
}

std::string HostUserName(std::string_view app) {
  return "vorn-" + std::string(app);
}

}  // namespace vorn::local
