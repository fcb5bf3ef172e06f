#include "local/api/hub_routes.h"

#include <string>

#include "local/api/hub_apps.h"
#include "local/api/hub_builds.h"
#include "local/api/hub_instances.h"

namespace vorn::local {

const std::vector<HubRouteSpec>& HubRoutes() {
  // The 404 texts of an app that does not exist are the hub's, which
  // differ by endpoint.
  constexpr const char* kNoApp = nullptr;
  static constexpr char kVappNotFound[] = "vapp not found";
  static constexpr char kNotFound[] = "not found";
  static constexpr char kNoSuchVorn[] = "no such vorn found";
  const std::string app = std::string("/vorns/") + kSeg;
  static const std::vector<HubRouteSpec> routes{
      // Builds and versions.
      {"POST", "/vorns/dockerimage/state", kNoApp, PushDone},
      {"GET", app + "/new", kNotFound, BuildToken},
      {"GET", app + "/buildlog", kVappNotFound, BuildLog},
      {"GET", app + "/imageinfo", kVappNotFound, ImageInfo},
      {"DELETE", app + "/version", kVappNotFound, RmVersion},
      {"POST", app + "/dockerimage", kNotFound, Push},
      // Instances.
      {"POST", app + "/resize", kVappNotFound, Resize},
      {"POST", app + "/action", kVappNotFound, Action},
      {"GET", app + "/instances", kVappNotFound, FindInstances},
      {"GET", app + "/logs", kVappNotFound, InstanceLogs},
      {"GET", "/houses", kNoApp, Houses},
      // Applications.
      {"GET", "/vorns", kNoApp, List},
      {"GET", "/vorns/self", kNoApp, ListSelf},
      {"GET", "/vorns/query", kNoApp, Query},
      {"GET", "/vorn/exist", kNoApp, AppExists},
      {"POST", "/vorns", kNoApp, Register},
      {"POST", "/vorns/migrate", kNoApp, ReplyNothing},
      {"POST", std::string("/provider/") + kSeg + "/quota", kNoApp,
       ReplyNothing},
      {"GET", app, kNoSuchVorn, Info},
      {"DELETE", app, kVappNotFound, Unregister},
      {"POST", app, kNoApp, ChangeApp},
      {"POST", app + "/apply", kNoApp,
       [](const HubCall& c) { Apply(c, false); }},
      {"POST", app + "/unapply", kNoApp,
       [](const HubCall& c) { Apply(c, true); }},
      {"POST", app + "/env", kVappNotFound, ChangeEnv},
      {"POST", app + "/aclmode", kVappNotFound,
       [](const HubCall& c) {
         ChangeInt(c, "acl_mode", AppNumber::kAclMode, 0, 2);
       }},
      {"POST", app + "/method", kVappNotFound,
       [](const HubCall& c) {
         ChangeInt(c, "method", AppNumber::kMethod, 0, 1);
       }},
      {"POST", app + "/quota", kVappNotFound,
       [](const HubCall& c) {
         ChangeInt(c, "max_duplication", AppNumber::kMaxDup, 0, 1000);
       }},
      {"POST", app + "/url", kVappNotFound,
       [](const HubCall& c) { ChangeText(c, "url", AppText::kUrl); }},
      {"POST", app + "/desc", kNoSuchVorn,
       [](const HubCall& c) { ChangeDesc(c, false); }},
      {"POST", app + "/version/" + kSeg + "/desc", kNoSuchVorn,
       [](const HubCall& c) { ChangeDesc(c, true); }},
  };
  return routes;
}

void AddHubRoutes(Server& server, Context& ctx, InstanceControl& instances) {
  RegisterHubRoutes(server, ctx, instances, HubRoutes());
}

}  // namespace vorn::local
