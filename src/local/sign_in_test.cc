// Password guessing against the real vorn-local: wrong passwords in a row
// for one address slow every later answer for it, however the attempts
// come. Times are lower bounds only, from the documented delays: an
// attempt after up to three failures in a row is answered at once, and
// each failure past those adds 0.5 s.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "local/testing/console_page.h"
#include "local/testing/local_cloud.h"

namespace vorn::local::testing {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

class SignInTest : public LocalTest {
 protected:
  // A password grant at the token endpoint: its status and how long it
  // took.
  std::pair<int, milliseconds> TokenAttempt(const std::string& email,
                                            const std::string& password) {
    const SteadyClock::time_point sent = SteadyClock::now();
    httplib::Result res =
        PasswordGrant(email, password, std::chrono::seconds(120));
    const auto took =
        std::chrono::duration_cast<milliseconds>(SteadyClock::now() - sent);
    return {res ? res->status : 0, took};
  }

  // A sign-in at the console, as its page makes it: the page's sign-in
  // token in its cookie and header.
  std::pair<int, milliseconds> ConsoleAttempt(const std::string& email,
                                              const std::string& password) {
    httplib::Client console = Client("console");
    console.set_read_timeout(std::chrono::seconds(120));
    httplib::Result page = console.Get("/");
    if (!page || !page->has_header("Set-Cookie")) return {0, milliseconds(0)};
    const std::string set = page->get_header_value("Set-Cookie");
    const std::string token = PageToken(page->body);
    const SteadyClock::time_point sent = SteadyClock::now();
    httplib::Result res = console.Post(
        "/api/signin",
        {{"Cookie", set.substr(0, set.find(';'))}, {"X-CSRF-Token", token}},
        nlohmann::json{{"email", email}, {"password", password}}.dump(),
        "application/json");
    const auto took =
        std::chrono::duration_cast<milliseconds>(SteadyClock::now() - sent);
    return {res ? res->status : 0, took};
  }
};

// Failures one after the other: each answer past the free ones comes no
// sooner than its delay, and the right password still gets its token once
// its own delay has passed.
TEST_F(SignInTest, WrongPasswordsInARowDelayTheNextAnswer) {
  Start();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(TokenAttempt("demo@vorn.local", "wrong").first, 401);
  }
  const struct {
    const char* password;
    int status;
    milliseconds at_least;
  } attempts[] = {
      {"wrong", 401, milliseconds(500)},
      {"wrong", 401, milliseconds(1000)},
      {"demo-pw", 200, milliseconds(1500)},
  };
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.at_least.count());
    const auto [status, took] = TokenAttempt("demo@vorn.local", a.password);
    EXPECT_EQ(status, a.status);
    EXPECT_GE(took, a.at_least);
  }
}

// The console's sign-in and the token endpoint count the same failures:
// guesses cannot be spread over the two.
TEST_F(SignInTest, TheConsoleAndTheTokenEndpointShareOneCount) {
  Start();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(TokenAttempt("demo@vorn.local", "wrong").first, 401);
  }
  const auto [wrong, wrong_took] = ConsoleAttempt("demo@vorn.local", "wrong");
  EXPECT_EQ(wrong, 401);
  EXPECT_GE(wrong_took, milliseconds(500));
  const auto [right, right_took] = ConsoleAttempt("demo@vorn.local", "demo-pw");
  EXPECT_EQ(right, 200);
  EXPECT_GE(right_took, milliseconds(1000));
  EXPECT_EQ(TokenAttempt("demo@vorn.local", "demo-pw").first, 200);
}

// Attempts on parallel connections wait for each other: eight at once for
// one address take at least the sum of the delays of eight failures in a
// row. The address has no account, which is throttled all the same.
TEST_F(SignInTest, ParallelAttemptsShareTheDelayOfTheirAddress) {
  Start();
  constexpr int kAttempts = 8;
  std::vector<int> statuses(kAttempts, 0);
  const SteadyClock::time_point start = SteadyClock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kAttempts; ++i) {
    threads.emplace_back([this, i, &statuses] {
      statuses[static_cast<size_t>(i)] =
          TokenAttempt("nobody@vorn.local", "guess " + std::to_string(i)).first;
    });
  }
  for (std::thread& t : threads) t.join();
  // 0, 0, 0, 0, 0.5, 1, 1.5 and 2 s.
  EXPECT_GE(SteadyClock::now() - start, milliseconds(5000));
  for (int status : statuses) EXPECT_EQ(status, 401);
}

}  // namespace
}  // namespace vorn::local::testing
