// What the console's server writes into its page: every value escaped, in
// element content and in quoted attributes alike.
#include "local/api/console.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "local/api/console_assets.h"

namespace vorn::local {
namespace {

TEST(ConsolePageTest, ValuesAreEscapedAndMarksFilled) {
  struct Case {
    const char* name;
    std::string page;
    std::map<std::string, std::string> values;
    std::string want;
  } cases[] = {
      {"markup in content",
       "<b>{{email}}</b>",
       {{"email", "<script>x()</script>"}},
       "<b>&lt;script&gt;x()&lt;/script&gt;</b>"},
      {"quotes in an attribute",
       "<i a=\"{{v}}\" b='{{v}}'>",
       {{"v", "\"' onload=x & y"}},
       "<i a=\"&quot;&#39; onload=x &amp; y\" b='&quot;&#39; onload=x &amp; "
       "y'>"},
      {"a value that looks like a mark stays text",
       "{{a}}{{b}}",
       {{"a", "{{b}}"}, {"b", "B"}},
       "{{b}}B"},
      {"a mark without a value", "[{{none}}]", {}, "[]"},
      {"an unclosed mark", "x {{email", {{"email", "e"}}, "x {{email"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderPage(c.page, c.values), c.want);
  }
}

// The built-in page loads its script and styles from the console only and
// has no inline script for the policy to forbid.
TEST(ConsolePageTest, BuiltInPageNeedsNothingInline) {
  for (const char* name : {"index.html", "console.css", "console.js"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(ConsoleAsset(name).has_value());
    EXPECT_FALSE(ConsoleAsset(name)->empty());
  }
  EXPECT_FALSE(ConsoleAsset("missing.js").has_value());
  const std::string page(*ConsoleAsset("index.html"));
  EXPECT_NE(page.find("<script src=\"/console.js\""), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("style="), std::string::npos);
  EXPECT_EQ(page.find("http"), std::string::npos);  // nothing from elsewhere
  EXPECT_EQ(std::string(kConsolePolicy).find("unsafe"), std::string::npos);
  EXPECT_EQ(std::string(*ConsoleAsset("console.js")).find("innerHTML"),
            std::string::npos);
}

}  // namespace
}  // namespace vorn::local
