/*
 * Pins down the URL functions with tables of inputs and exact results: escaping and its reverse,
 * the order of an encoded form, the parts of parsed URLs, the inputs that must be refused, and
 * references resolved against one base. Rows carry their input as the trace text, so a failure
 * names the case it belongs to.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace vorn::http {
namespace {

TEST(Escape, QueryAndPath) {
  struct Case {
    std::string in, query, path;
  } cases[] = {
      {"", "", ""},
      {"aZ09-_.~", "aZ09-_.~", "aZ09-_.~"},
      {"a b", "a+b", "a%20b"},
      {"a+b/c?d&e=f#g%", "a%2Bb%2Fc%3Fd%26e%3Df%23g%25",
       "a%2Bb%2Fc%3Fd%26e%3Df%23g%25"},
      {"\xc3\xa9\x01\xff", "%C3%A9%01%FF", "%C3%A9%01%FF"},
      {"$!*'();:@,", "%24%21%2A%27%28%29%3B%3A%40%2C",
       "%24%21%2A%27%28%29%3B%3A%40%2C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(PathEscape(c.in), c.path);
    // Decoding with plus as blank must undo QueryEscape exactly, which works because a literal '+'
    // was written as %2B.
    auto back = Unescape(c.query, true);
    ASSERT_TRUE(back.ok()) << back.err.Text();
    EXPECT_EQ(back.value, c.in);
  }
}

TEST(Escape, Unescape) {
  // With the flag off a plus stays a plus, while the lower-case escape %2b still decodes to one.
  auto plus = Unescape("a+b%20c%2b", false);
  ASSERT_TRUE(plus.ok());
  EXPECT_EQ(plus.value, "a+b c+");
  for (const char* bad : {"%", "%2", "%zz", "a%g1"}) {
    SCOPED_TRACE(bad);
    auto r = Unescape(bad, true);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.err.Text().find("invalid URL escape"), std::string::npos);
  }
}

TEST(EncodeForm, OrderAndMultiValues) {
  EXPECT_EQ(EncodeForm({}), "");
  // "B" comes first because upper-case letters have lower byte values. "empty" has no values and
  // vanishes, while the empty string under "k" still writes "k=".
  Form form = {{"vorn", {"x y"}},
               {"acl_mode", {"2"}},
               {"k", {"b", "a", ""}},
               {"empty", {}},
               {"B", {"&="}}};
  EXPECT_EQ(EncodeForm(form), "B=%26%3D&acl_mode=2&k=b&k=a&k=&vorn=x+y");
}

TEST(ParseUrl, Parts) {
  // The rows show that the host keeps its letter case while the scheme is lowered, that user
  // information is left out, that "h:" gives port 0, and that a '?' after the '#' belongs to the
  // fragment.
  struct Case {
    std::string in, scheme, host;
    int port;
    std::string raw_path, path, raw_query, host_port;
  } cases[] = {
      {"http://h", "http", "h", 0, "/", "/", "", "h"},
      {"HTTPS://Example.com:8443/a%20b/c?x=1&y=%2F#frag", "https",
       "Example.com", 8443, "/a%20b/c", "/a b/c", "x=1&y=%2F",
       "Example.com:8443"},
      {"http://user:pw@h:80/p", "http", "h", 80, "/p", "/p", "", "h:80"},
      {"http://[::1]:9000/v?", "http", "::1", 9000, "/v", "/v", "",
       "[::1]:9000"},
      {"http://[fe80::1]", "http", "fe80::1", 0, "/", "/", "", "[fe80::1]"},
      {"http://h:/x#f?not-query", "http", "h", 0, "/x", "/x", "", "h"},
      {"http://h?q", "http", "h", 0, "/", "/", "q", "h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseUrl(c.in);
    ASSERT_TRUE(u.ok()) << u.err.Text();
    EXPECT_EQ(u.value.scheme, c.scheme);
    EXPECT_EQ(u.value.host, c.host);
    EXPECT_EQ(u.value.port, c.port);
    EXPECT_EQ(u.value.raw_path, c.raw_path);
    EXPECT_EQ(u.value.path, c.path);
    EXPECT_EQ(u.value.raw_query, c.raw_query);
    EXPECT_EQ(u.value.HostPort(), c.host_port);
  }
}

TEST(ParseUrl, Rejects) {
  for (const char* bad :
       {"", "/relative/path", "h/x", "ftp://h/x", "file:///etc/passwd",
        "http://", "http:///x", "http://h:x/", "http://h:65536/", "http://h:0/",
        "http://[::1/", "http://[::1]x/", "http://h/%zz", "http://h/a\nb"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseUrl(bad).ok());
  }
}

TEST(ResolveReference, Rfc3986Examples) {
  // The base path merges as "/b/c/". "../../../g" climbs one level more than that has, and the
  // surplus is dropped; in "g;x=1/../y" the ".." removes the whole segment "g;x=1".
  const std::string base = "http://a/b/c/d;p?q";
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"https://other:8443/x?z", "https://other:8443/x?z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = ResolveReference(base, c.ref);
    ASSERT_TRUE(r.ok()) << r.err.Text();
    EXPECT_EQ(r.value, c.want);
  }
  // A base with no path at all still needs a slash between the port and the name.
  auto from_root = ResolveReference("http://h:8080", "next");
  ASSERT_TRUE(from_root.ok());
  EXPECT_EQ(from_root.value, "http://h:8080/next");
}

}  // namespace
}  // namespace vorn::http
