/*
 * Installs on a server the body limit and a head check that refuses paths with an escaped slash
 * before it looks at the credential.
 */
#include "local/net/server_setup.h"

#include <memory>
#include <utility>

namespace vorn::local {

void PrepareServer(Server& server, Admission admission) {
  server.SetMaxBody(admission.max_body);
  auto check = std::make_shared<Admission>(std::move(admission));
  server.SetHeadCheck([check](const Request& head, Reply& reply) {
    // Only the part before "?" counts, so an escaped slash in a query passes.
    const std::string raw = head.target.substr(0, head.target.find('?'));
    if (raw.find("%2F") != std::string::npos ||
        raw.find("%2f") != std::string::npos) {
      ReplyError(reply, 404, "not found");
      return true;
    }
    if (check->check_credential) {
      if (std::optional<Refusal> refused =
              check->check_credential(head, reply)) {
        ReplyError(reply, refused->status, refused->text);
        return true;
      }
    }
    return false;
  });
}

}  // namespace vorn::local
