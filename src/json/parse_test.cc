/*
 * Checks the nesting limit and the error texts of Parse and ParseOrdered on the same inputs, then
 * checks where ParseFirst leaves its stream. The inputs are built from kMaxDepth, so they follow
 * the limit when it changes.
 */
#include "json/parse.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace vorn::json {
namespace {

// Nested(3) gives "[[[]]]". Objects need a key before each inner value, so they have a builder of
// their own.
std::string Nested(int levels, char open = '[', char close = ']') {
  return std::string(static_cast<size_t>(levels), open) +
         std::string(static_cast<size_t>(levels), close);
}

// Objects nested `levels` deep: {"a":{"a":...{}...}}.
std::string NestedObjects(int levels) {
  // The innermost "{}" is itself a level, so the loop adds levels - 1 openings: 2 gives {"a":{}}.
  // `levels` must be at least 1, as 0 would turn the count of closing braces into a huge size.
  std::string text;
  for (int i = 1; i < levels; ++i) text += R"({"a":)";
  text += "{}";
  text += std::string(static_cast<size_t>(levels - 1), '}');
  return text;
}

TEST(ParseTest, NestingIsBoundedWhateverTheValue) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // "" for success; else a prefix of the error
  };
  const std::string too_deep = TooDeepText(kMaxDepth);
  const Case cases[] = {
      {"arrays at the limit", Nested(kMaxDepth), ""},
      {"arrays one level past it", Nested(kMaxDepth + 1), too_deep},
      {"objects at the limit", NestedObjects(kMaxDepth), ""},
      {"objects one level past it", NestedObjects(kMaxDepth + 1), too_deep},
      // Refused when the limit is crossed, long before the end: the text
      // need not even be complete.
      {"an endless opening", std::string(size_t{8} << 20, '['), too_deep},
      {"deep inside a shallow value", R"({"a":[1,)" + Nested(kMaxDepth) + "]}",
       too_deep},
      {"not JSON", "{\"a\": nope}", "[json.exception.parse_error.101]"},
      {"text after the value", "[] []", "[json.exception.parse_error.101]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::Result<nlohmann::json> got = Parse(c.text);
    vorn::Result<nlohmann::ordered_json> ordered = ParseOrdered(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.err.Text();
      EXPECT_TRUE(ordered.ok()) << ordered.err.Text();
      continue;
    }
    ASSERT_FALSE(got.ok());
    // rfind with position 0 can match only at the start, which makes this a prefix test; the
    // parser's own text goes on with the position and details after its tag.
    EXPECT_EQ(got.err.Text().rfind(c.error, 0), 0u) << got.err.Text();
    ASSERT_FALSE(ordered.ok());
    EXPECT_EQ(ordered.err.Text().rfind(c.error, 0), 0u) << ordered.err.Text();
  }
}

// The first value of a stream, and the stream left right after it.
TEST(ParseTest, FirstValueOfAStream) {
  struct Case {
    const char* name;
    std::string text;
    std::string value;  // dumped; "" when it fails
    std::string rest;   // what is left to read
  };
  const Case cases[] = {
      {"value then more", R"({"a":1} trailing)", R"({"a":1})", " trailing"},
      {"two values", "[1][2]", "[1]", "[2]"},
      {"too deep", Nested(kMaxDepth + 1), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.text);
    vorn::Result<nlohmann::json> got = ParseFirst(in);
    // A failed parse is checked for its error only; what remains in the stream is not looked at.
    if (c.value.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.err.Text(), TooDeepText(kMaxDepth));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.err.Text();
    EXPECT_EQ(got.value.dump(), c.value);
    // Stream buffer iterators skip no white space, so the blank in " trailing" counts as unread.
    // The parentheses around the first argument keep this from being read as a function
    // declaration.
    std::string rest((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, c.rest);
  }
}

}  // namespace
}  // namespace vorn::json
