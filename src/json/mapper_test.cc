/*
 * Runs DecodeText over a table of JSON texts and policies and compares both the error text and the
 * fields of the record, since a failed decode may still have filled some of them. JsonTable ties
 * the record type to its member names, and each case decodes into a fresh record, so no case sees
 * another's values. Two further tests pin the error text for malformed JSON and the way
 * DumpCompact reports a string that cannot be written.
 */
#include "json/mapper.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vorn::json {
namespace {

// The defaults are what a member shows when the decoder left it alone, so an expected {} means
// that nothing was written.
struct Flat {
  std::string name;
  int64_t n = 0;
  uint32_t u = 0;
  bool b = false;
};

// The unnamed pointer only selects the overload for the record type. Both names reach the error
// texts ("demo.Flat", "Flat.n"), and so does the order of the fields: with "u" and "n" both wrong
// in the document, the default policy reports n, which is listed first here.
const Table<Flat>& JsonTable(const Flat*) {
  static const Table<Flat> t{"demo",
                             "Flat",
                             {F("name", &Flat::name), F("n", &Flat::n),
                              F("u", &Flat::u), F("b", &Flat::b)}};
  return t;
}

Policy Keys(KeyMatch keys) {
  Policy p;
  p.keys = keys;
  return p;
}

// Starts from the strict rules, so only the treatment of a value that does not fit differs from
// kStrictMembers.
Policy Skipping() {
  Policy p = kStrictMembers;
  p.mismatch = OnMismatch::kSkip;
  return p;
}

// One document under each kind of rules: which member is found, what a
// member that does not fit does to the others, and how the error reads.
TEST(MapperTest, PoliciesDecideLookupOrderAndErrors) {
  struct Case {
    const char* name;
    const char* json;
    Policy rules;
    const char* error;  // "" for success
    // Values left out of the braces keep Flat's defaults: {"", -1} expects n to be -1, with u 0
    // and b false.
    Flat want;
  };
  const Case cases[] = {
      {"exact spelling wins over a folded one",
       R"({"Name":"y","name":"x"})",
       Policy{},
       "",
       {"x"}},
      {"first folded key in the object's order",
       R"({"NAME":"a","Name":"b"})",
       Policy{},
       "",
       {"a"}},
      {"last folded key",
       R"({"NAME":"a","Name":"b"})",
       Keys(KeyMatch::kExactThenLastFold),
       "",
       {"b"}},
      {"exact only",
       R"({"Name":"b","n":2})",
       Keys(KeyMatch::kExact),
       "",
       {"", 2}},
      {"strict members: a folded key is unknown",
       R"({"Name":"b"})",
       kStrictMembers,
       "",
       {}},
      {"finish: the other members are filled, the first field's error",
       R"({"u":"x","n":"y","name":"a","b":true})",
       Policy{},
       "json: cannot unmarshal string into field Flat.n of type int64",
       {"a", 0, 0, true}},
      {"stop: document order, members after the fault are not read",
       R"({"b":true,"u":"x","n":"y","name":"a"})",
       kStrictMembers,
       "json: cannot decode string into member u of type uint32",
       {"", 0, 0, true}},
      {"stop: a number out of range names its value",
       R"({"n":-1,"u":-1,"name":"a"})",
       kStrictMembers,
       "json: cannot decode number -1 into member u of type uint32",
       {"", -1}},
      {"skip: the member keeps its value, no error",
       R"({"u":-1,"n":"y","name":"a"})",
       Skipping(),
       "",
       {"a"}},
      {"a boolean in each wording",
       R"({"name":true})",
       kStrictMembers,
       "json: cannot decode boolean into member name of type string",
       {}},
      {"a boolean, unmarshal wording",
       R"({"name":true})",
       Policy{},
       "json: cannot unmarshal bool into field Flat.name of type string",
       {}},
      {"a list where a record belongs",
       "[1]",
       kStrictMembers,
       "json: cannot decode array into an object",
       {}},
      {"a list where a record belongs, unmarshal wording",
       "[1]",
       Policy{},
       "json: cannot unmarshal array into value of type demo.Flat",
       {}},
      {"null is an empty record", "null", kStrictMembers, "", {}},
      {"null members leave the fields",
       R"({"name":null,"n":null})",
       kStrictMembers,
       "",
       {}},
      {"a fraction is no integer",
       R"({"n":1.0})",
       kStrictMembers,
       "json: cannot decode number 1.0 into member n of type int64",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flat got;
    vorn::Error err = DecodeText(c.json, got, c.rules);
    EXPECT_EQ(err.Text(), c.error);
    // Checked after an error too: in the out-of-range case -1 fits the signed n and is stored,
    // then fails for the unsigned u, so n must be -1 while name stays empty.
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.n, c.want.n);
    EXPECT_EQ(got.u, c.want.u);
    EXPECT_EQ(got.b, c.want.b);
  }
}

// The text fails before any member is mapped, so both policies must give the same wording. It is 8
// characters long, which puts the missing value at column 9.
TEST(MapperTest, TextThatIsNotJsonIsReportedWithoutTheParserTag) {
  for (const Policy& rules : {Policy{}, kStrictMembers}) {
    Flat got;
    EXPECT_EQ(DecodeText("{\"name\":", got, rules).Text(),
              "invalid JSON: parse error at line 1, column 9: syntax error "
              "while parsing value - unexpected end of input; expected '[', "
              "'{', or a literal");
  }
}

TEST(MapperTest, DumpCompactRefusesInvalidUtf8InsteadOfThrowing) {
  OrderedJson j = OrderedJson::object();
  // "z" goes in before "a" so that the expected text shows insertion order; sorted keys would put
  // "a" first.
  j["z"] = "1";
  j["a"] = 2;
  vorn::Result<std::string> ok = DumpCompact(j);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value, R"({"z":"1","a":2})");

  // Replaces the number under "a" with a string of the single byte 0xFF, which no UTF-8 text
  // contains. The index in the error counts from the start of that string, not of the whole
  // output, hence 0 here as well as for the bare value below.
  j["a"] = "\xff";
  vorn::Result<std::string> bad = DumpCompact(j);
  EXPECT_EQ(bad.err.Text(), "json: invalid UTF-8 byte at index 0: 0xFF");
  EXPECT_EQ(DumpCompact(Json("\xff")).err.Text(),
            "json: invalid UTF-8 byte at index 0: 0xFF");
}

}  // namespace
}  // namespace vorn::json
