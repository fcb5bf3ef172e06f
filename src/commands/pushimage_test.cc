#include "commands/pushimage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "codec/codec.h"
#include "commands/push_target.h"

namespace vorn::commands {
namespace {

// How the hub may write its registry, and which names are the public
// index's.
TEST(PushTargetTest, RegistriesCompareByHostAndPort) {
  struct Case {
    const char* address;
    const char* host_port;
    bool public_index;
  } cases[] = {
      {"reg.example:5000", "reg.example:5000", false},
      {"https://Reg.Example:5000/", "reg.example:5000", false},
      {"http://reg.example:5000/v2/", "reg.example:5000", false},
      {"reg.example/", "reg.example", false},
      {"https://", "", false},
      {"", "", false},
      {"docker.io", "docker.io", true},
      {"https://index.docker.io/v1/", "index.docker.io", true},
      {"registry-1.docker.io:443", "registry-1.docker.io:443", true},
      {"docker.io.example", "docker.io.example", false},
      {"mydocker.io", "mydocker.io", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(RegistryHostPort(c.address), c.host_port);
    EXPECT_EQ(IsPublicIndex(RegistryHostPort(c.address)), c.public_index);
  }
}

TEST(GenDockerAuthTest, SortedRecordInUrlSafeBase64) {
  // Standard base64 of this record holds "+" and "/", which the engine
  // would not decode.
  std::string auth = genDockerAuth(
      "~~~??"
      "?>>>",
      "127.0.0.1:5055");
  EXPECT_EQ(auth.find_first_of("+/"), std::string::npos) << auth;
  vorn::Result<std::string> json = codec::Base64Decode(auth, codec::kBase64Url);
  ASSERT_TRUE(json.ok()) << json.err.Text();
  EXPECT_EQ(json.value,
            R"({"auth":"","email":"","password":"~~~???>>>",)"
            R"("serveraddress":"127.0.0.1:5055","username":"__VORNADM__"})");
  // Texts that need escaping stay one JSON text.
  json = codec::Base64Decode(genDockerAuth("a\"b\\", "r"), codec::kBase64Url);
  EXPECT_NE(json.value.find(R"("password":"a\"b\\")"), std::string::npos);
}

}  // namespace
}  // namespace vorn::commands
