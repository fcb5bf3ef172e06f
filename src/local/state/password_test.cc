// Stored password hashes: the right password matches, and nothing that is
// not a sound hash does; parameters that would take gigabytes or minutes
// are refused without running scrypt (a check that ran them would hang
// this test).
#include "local/state/password.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::local {
namespace {

TEST(PasswordTest, OnlyTheRightPasswordMatchesASoundHash) {
  vorn::Result<std::string> made = HashPassword("correct horse");
  ASSERT_TRUE(made.ok()) << made.err.Text();
  const std::string hash = made.value;
  ASSERT_TRUE(IsPasswordHash(hash)) << hash;
  EXPECT_EQ(hash.rfind("scrypt$32768$8$1$", 0), 0u) << hash;
  // A fresh salt every time: equal passwords give different rows.
  EXPECT_NE(HashPassword("correct horse").value, hash);

  const std::string head = "scrypt$32768$8$1$";
  const std::string salt = hash.substr(head.size(), 32);
  const std::string key = hash.substr(head.size() + 33);
  struct Case {
    const char* name;
    std::string stored;
    std::string password;
    bool matches;
  };
  const Case cases[] = {
      {"right password", hash, "correct horse", true},
      {"wrong password", hash, "correct horsf", false},
      {"empty password", hash, "", false},
      {"longer password", hash, "correct horse ", false},
      {"plain row", "correct horse", "correct horse", false},
      {"empty row", "", "", false},
      {"other scheme", "bcrypt" + hash.substr(6), "correct horse", false},
      {"a field short", head + salt, "correct horse", false},
      {"a field more", hash + "$00", "correct horse", false},
      {"N not a number", "scrypt$x$8$1$" + salt + "$" + key, "correct horse",
       false},
      {"N signed", "scrypt$+32768$8$1$" + salt + "$" + key, "correct horse",
       false},
      {"N not a power of two", "scrypt$32767$8$1$" + salt + "$" + key,
       "correct horse", false},
      {"r zero", "scrypt$32768$0$1$" + salt + "$" + key, "correct horse",
       false},
      {"salt not hex", "scrypt$32768$8$1$" + std::string(32, 'g') + "$" + key,
       "correct horse", false},
      {"salt short", "scrypt$32768$8$1$" + salt.substr(2) + "$" + key,
       "correct horse", false},
      {"hash in capitals",
       "scrypt$32768$8$1$" + salt + "$" + std::string(64, 'A'), "correct horse",
       false},
      {"hash short", hash.substr(0, hash.size() - 2), "correct horse", false},
      {"hash tampered",
       hash.substr(0, hash.size() - 1) + (hash.back() == '0' ? "1" : "0"),
       "correct horse", false},
      // What a tampered database could ask for: gigabytes, or minutes.
      {"N of 2^30", "scrypt$1073741824$8$1$" + salt + "$" + key,
       "correct horse", false},
      {"r of a billion", "scrypt$32768$1000000000$1$" + salt + "$" + key,
       "correct horse", false},
      {"p of a billion", "scrypt$32768$8$1000000000$" + salt + "$" + key,
       "correct horse", false},
      // Within 64 MiB, but half an hour of work: refused before scrypt runs.
      {"p of 32000", "scrypt$32768$8$32000$" + salt + "$" + key,
       "correct horse", false},
      {"N at the memory bound", "scrypt$65536$8$1$" + salt + "$" + key,
       "correct horse", false},
      {"digits past any bound",
       "scrypt$99999999999999999999$8$1$" + salt + "$" + key, "correct horse",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PasswordMatches(c.stored, c.password), c.matches);
    // A tampered key is still of the form; it merely matches nothing.
    EXPECT_EQ(IsPasswordHash(c.stored),
              c.stored == hash || c.name == std::string("hash tampered"));
  }
}

TEST(PasswordTest, HashesOfManyComeInTheirOrder) {
  const std::vector<std::string> passwords = {"one", "two", "three", "four",
                                              "five"};
  vorn::Result<std::vector<std::string>> hashes = HashPasswords(passwords, 3);
  ASSERT_TRUE(hashes.ok()) << hashes.err.Text();
  ASSERT_EQ(hashes.value.size(), passwords.size());
  for (size_t i = 0; i < passwords.size(); ++i) {
    SCOPED_TRACE(passwords[i]);
    EXPECT_TRUE(PasswordMatches(hashes.value[i], passwords[i]));
    EXPECT_FALSE(PasswordMatches(hashes.value[i], passwords[(i + 1) % 5]));
  }
}

}  // namespace
}  // namespace vorn::local
