#include "commands/pushimage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "codec/codec.h"

namespace vorn::commands {
namespace {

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
