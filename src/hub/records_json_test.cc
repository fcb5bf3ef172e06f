/*
 * Checks the mapping between JSON and the hub's records through tables of small cases. A case
 * supplies a JSON text and the exact error text wanted, with an empty text standing for success,
 * and may also look at the members that were filled. VornInfo carries most of the rules; a second
 * table covers other records, lists and bare values, where the target type changes from case to
 * case. The remaining tests cover the image state texts and the way back from record to JSON.
 */
#include "hub/records_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hub/vornhub.h"

namespace vorn::hub {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using vorn::json::DecodeError;
using vorn::json::Json;

// Json::parse throws on malformed text, so the texts in the cases must be valid JSON; the returned
// error comes from the mapping alone.
template <class T>
vorn::Error DecodeText(const char* text, T& out) {
  return vorn::json::Decode(Json::parse(text), out);
}

// Every rule of the mapping, on the record with the most kinds of members.
TEST(JsonMapTest, VornInfoRules) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // "" for success
    // Runs after a failed decode as well as a good one, so a case can show what was filled despite
    // the error; nullptr skips it.
    std::function<void(const VornInfo&)> check;
  };
  // In the exact-spelling case the keys sort as "VORN", "Vorn", "vorn", so a lookup that merely
  // ignored case would meet "b" first; getting "exact" proves that the exact match is tried before
  // it.
  const Case cases[] = {
      {"all members", R"({
         "vorn": "alpha", "owner": 4294967295, "acl_mode": 2,
         "acl_list": [7, 8], "create_time": -5, "method": 1, "url": "u",
         "desc": "d", "duplication": 3, "quota": {"max_duplication": 9},
         "version": 4,
         "flavor": {"name": "small", "resource": {"cpu": 1, "mem": 2,
                    "net": 3, "disk": 4, "iops": 18446744073709551615}},
         "envs": {"A": "1", "B": ""}})",
       "",
       [](const VornInfo& v) {
         EXPECT_EQ(v.Vorn, "alpha");
         // 4294967295 is 2^32 - 1, the largest value a uint32 member can take.
         EXPECT_EQ(v.Owner, 4294967295u);
         EXPECT_EQ(v.AclMode, 2);
         EXPECT_THAT(v.AclList, ElementsAre(7u, 8u));
         EXPECT_EQ(v.CreateTime, -5);
         EXPECT_EQ(v.Method, 1);
         EXPECT_EQ(v.Url, "u");
         EXPECT_EQ(v.Desc, "d");
         EXPECT_EQ(v.Duplication, 3u);
         EXPECT_EQ(v.Quota.MaxDuplication, 9u);
         EXPECT_EQ(v.Version, 4u);
         EXPECT_EQ(v.Flavor.Name, "small");
         EXPECT_EQ(v.Flavor.Resource.Cpu, 1u);
         EXPECT_EQ(v.Flavor.Resource.Disk, 4u);
         // 2^64 - 1 does not fit a signed 64-bit integer, so this fails if the value passes
         // through int64 on its way.
         EXPECT_EQ(v.Flavor.Resource.Iops, 18446744073709551615u);
         EXPECT_THAT(v.Envs, ElementsAre(Pair("A", "1"), Pair("B", "")));
       }},
      {"unknown keys ignored, missing keys zero",
       R"({"vorn": "a", "extra": [1, {}], "Quota": {"other": 1}})", "",
       [](const VornInfo& v) {
         EXPECT_EQ(v.Vorn, "a");
         EXPECT_EQ(v.Owner, 0u);
         // "Quota" does match the quota member by ignoring case, but the object inside holds just
         // an unknown key, so the member keeps its zero.
         EXPECT_EQ(v.Quota.MaxDuplication, 0u);
         EXPECT_TRUE(v.AclList.empty());
         EXPECT_TRUE(v.Envs.empty());
       }},
      {"keys match ignoring case", R"({"VORN": "x", "Acl_Mode": 1})", "",
       [](const VornInfo& v) {
         EXPECT_EQ(v.Vorn, "x");
         // Only the case of the letters differs in "Acl_Mode"; the underscore is still part of the
         // match.
         EXPECT_EQ(v.AclMode, 1);
       }},
      {"exact spelling wins", R"({"Vorn": "a", "vorn": "exact", "VORN": "b"})",
       "", [](const VornInfo& v) { EXPECT_EQ(v.Vorn, "exact"); }},
      {"null keeps zero values",
       R"({"vorn": null, "owner": null, "acl_list": null, "envs": null,
           "quota": null, "flavor": {"resource": null}})",
       "",
       [](const VornInfo& v) {
         EXPECT_EQ(v.Vorn, "");
         EXPECT_TRUE(v.AclList.empty());
         EXPECT_TRUE(v.Envs.empty());
       }},
      {"text for a number", R"({"acl_mode": "1", "vorn": "kept"})",
       "json: cannot unmarshal string into field VornInfo.acl_mode of type "
       "uint8",
       // The other members are still filled.
       [](const VornInfo& v) { EXPECT_EQ(v.Vorn, "kept"); }},
      {"negative for unsigned", R"({"owner": -1})",
       "json: cannot unmarshal number -1 into field VornInfo.owner of type "
       "uint32",
       nullptr},
      {"too big for the width", R"({"acl_mode": 256})",
       "json: cannot unmarshal number 256 into field VornInfo.acl_mode of type "
       "uint8",
       nullptr},
      {"too big for signed 64 bits", R"({"create_time": 9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field "
       "VornInfo.create_time of type int64",
       nullptr},
      {"fraction for an integer", R"({"create_time": 1.5})",
       "json: cannot unmarshal number 1.5 into field VornInfo.create_time of "
       "type int64",
       nullptr},
      {"list for a number", R"({"version": [1]})",
       "json: cannot unmarshal array into field VornInfo.version of type "
       "uint32",
       nullptr},
      {"truth value for a number", R"({"duplication": true})",
       "json: cannot unmarshal bool into field VornInfo.duplication of type "
       "uint32",
       nullptr},
      {"object for a text", R"({"desc": {}})",
       "json: cannot unmarshal object into field VornInfo.desc of type string",
       nullptr},
      {"number for a list", R"({"acl_list": 3})",
       "json: cannot unmarshal number 3 into field VornInfo.acl_list of type "
       "[]uint32",
       nullptr},
      {"bad list element", R"({"acl_list": [1, -2]})",
       "json: cannot unmarshal number -2 into field VornInfo.acl_list of type "
       "uint32",
       nullptr},
      {"bad map value", R"({"envs": {"A": 1}})",
       "json: cannot unmarshal number 1 into field VornInfo.envs of type "
       "string",
       nullptr},
      {"text for a map", R"({"envs": "A=1"})",
       "json: cannot unmarshal string into field VornInfo.envs of type "
       "map[string]string",
       nullptr},
      {"bad nested member", R"({"flavor": {"resource": {"mem": -3}}})",
       "json: cannot unmarshal number -3 into field "
       "VornInfo.flavor.resource.mem of type uint64",
       nullptr},
      {"list for a nested record", R"({"quota": []})",
       "json: cannot unmarshal array into field VornInfo.quota of type "
       "vornhub.QuotaInfo",
       nullptr},
      {"not an object", R"(["alpha"])",
       "json: cannot unmarshal array into value of type vornhub.VornInfo",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case matters because missing keys leave members untouched, and values
    // from an earlier case would otherwise show through.
    VornInfo v;
    vorn::Error err = DecodeText(c.json, v);
    if (*c.error == '\0') {
      EXPECT_TRUE(err.ok()) << err.Text();
    } else {
      // ASSERT leaves the test here when no error came back, since the next lines examine that
      // error; the cases after this one then do not run.
      ASSERT_TRUE(err);
      // Checks that the error carries the typed detail, so callers can ask for its value, type and
      // place and need not parse the text.
      EXPECT_NE(err.As<DecodeError>(), nullptr);
      EXPECT_EQ(err.Text(), c.error);
    }
    if (c.check) c.check(v);
  }
}

// Records whose members differ from VornInfo's in kind, and top-level lists.
TEST(JsonMapTest, OtherTargets) {
  struct Case {
    const char* name;
    // Does the decoding itself because the target type differs between cases; it makes its own
    // checks and hands back the error for the loop to compare.
    std::function<vorn::Error()> run;
    const char* error;
  };
  const Case cases[] = {
      {"VornBrief acl_list is a count",
       [] {
         VornBrief b;
         vorn::Error err =
             DecodeText(R"({"acl_list": 3, "duplication": -1})", b);
         EXPECT_EQ(b.AclCount, 3u);
         // A negative duplication is valid here because VornBrief's member is signed, while
         // VornInfo's is a uint32.
         EXPECT_EQ(b.Duplication, -1);
         return err;
       },
       ""},
      {"VornBrief acl_list as a list",
       [] {
         // The error text expected below starts at the element's record and gives no list
         // position, because a Path is extended by records and not by lists.
         std::vector<VornBrief> b;
         return DecodeText(R"([{"acl_list": [1, 2]}])", b);
       },
       "json: cannot unmarshal array into field VornBrief.acl_list of type "
       "uint32"},
      {"signed 32 bits out of range",
       [] {
         // 2147483648 is 2^31, one more than the largest int32, 2147483647.
         VornBrief b;
         return DecodeText(R"({"duplication": 2147483648})", b);
       },
       "json: cannot unmarshal number 2147483648 into field "
       "VornBrief.duplication of type int32"},
      {"list of records filled as far as it goes",
       [] {
         std::vector<InstanceState> s;
         vorn::Error err = DecodeText(
             R"([{"index": 1, "state": "Running", "started_at": 0},
                 {"index": "2", "state": "Stopped"}])",
             s);
         EXPECT_EQ(s.size(), 2u);
         // EXPECT_EQ reports a wrong size but carries on, so this guard keeps the indexing below
         // in range. ASSERT_EQ is no choice in a lambda that returns a value.
         if (s.size() == 2) {
           EXPECT_EQ(s[0].State, "Running");
           EXPECT_EQ(s[1].State, "Stopped");
           // The text "2" is refused for the number and Index stays 0, yet State in the same
           // element is still filled.
           EXPECT_EQ(s[1].Index, 0);
         }
         return err;
       },
       "json: cannot unmarshal string into field InstanceState.index of type "
       "int64"},
      {"object for a list",
       [] {
         // No record has been entered when the kind is found wrong, so the text says "into value"
         // and names the list type.
         std::vector<InstanceState> s;
         return DecodeText(R"({"index": 1})", s);
       },
       "json: cannot unmarshal object into value of type "
       "[]vornhub.InstanceState"},
      {"null list",
       [] {
         std::vector<std::string> s;
         vorn::Error err = DecodeText("null", s);
         EXPECT_TRUE(s.empty());
         return err;
       },
       ""},
      {"image states of any value",
       [] {
         ImgInfoRet r;
         vorn::Error err = DecodeText(
             R"({"images": [{"state": 7, "version": 2, "create_at": 5},
                            {"state": 1}]})",
             r);
         EXPECT_EQ(r.Images.size(), 2u);
         if (r.Images.size() == 2) {
           // State 7 has no name but decodes without error; it is carried along and shown as
           // "unknown".
           EXPECT_EQ(r.Images[0].State.String(), "unknown");
           EXPECT_EQ(r.Images[0].Version, 2);
           EXPECT_EQ(r.Images[1].State, hub::kBuildFailed);
         }
         return err;
       },
       ""},
      {"image state as text",
       [] {
         // The expected type is vorncc.ImageState although the value is read as a plain integer,
         // which pins down the renamed error in that codec.
         ImageInfo i;
         return DecodeText(R"({"state": "building"})", i);
       },
       "json: cannot unmarshal string into field ImageInfo.state of type "
       "vorncc.ImageState"},
      {"truth value",
       [] {
         HouseInfo h;
         vorn::Error err = DecodeText(R"({"read_only": true})", h);
         EXPECT_TRUE(h.ReadOnly);
         return err;
       },
       ""},
      {"number for a truth value",
       [] {
         PushRet p;
         return DecodeText(R"({"update_state": 1})", p);
       },
       "json: cannot unmarshal number 1 into field PushRet.update_state of "
       "type bool"},
      {"top-level truth value",
       [] {
         // The JSON here is the quoted text "true", not the bare literal, so it counts as a string
         // and is refused.
         bool b = false;
         return DecodeText(R"("true")", b);
       },
       "json: cannot unmarshal string into value of type bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::Error err = c.run();
    if (*c.error == '\0') {
      EXPECT_TRUE(err.ok()) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.error);
    }
  }
}

TEST(JsonMapTest, ImageStateTexts) {
  // Besides the three known states, 3 and -1 test the values just outside the known range 0 to 2.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "building"}, {1, "build failed"}, {2, "build success"},
      {3, "unknown"},  {-1, "unknown"},     {7, "unknown"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(hub::ImageState{value}.String(), text) << value;
  }
}

TEST(JsonMapTest, EncodeWritesEveryKeyAndDecodesBack) {
  VornInfo in;
  in.Vorn = "a";
  in.AclMode = 2;
  in.AclList = {1, 2};
  in.Quota.MaxDuplication = 5;
  in.Flavor.Resource.Iops = 7;
  in.Envs = {{"K", "V"}};
  const Json j = vorn::json::Encode(in);
  // Members left at their defaults are written too: six are set above, yet the object has one key
  // for each of the 13 table entries.
  EXPECT_EQ(j.size(), 13u);
  EXPECT_EQ(j["quota"].dump(), R"({"max_duplication":5})");
  EXPECT_EQ(j["acl_list"].dump(), "[1,2]");

  VornInfo out;
  // The checks below make sense only for a decoded record, so a failure stops the test here.
  ASSERT_TRUE(vorn::json::Decode(j, out).ok());
  EXPECT_EQ(out.Vorn, "a");
  EXPECT_EQ(out.AclMode, 2);
  EXPECT_EQ(out.AclList, in.AclList);
  EXPECT_EQ(out.Quota.MaxDuplication, 5u);
  EXPECT_EQ(out.Flavor.Resource.Iops, 7u);
  EXPECT_EQ(out.Envs, in.Envs);

  PushRet p{"t", "img", true, "reg"};
  // The keys come out sorted, since Json keeps objects ordered by key; "image_name" leads although
  // the table lists "token" first.
  EXPECT_EQ(vorn::json::Encode(p).dump(),
            R"({"image_name":"img","registry_address":"reg","token":"t",)"
            R"("update_state":true})");
}

}  // namespace
}  // namespace vorn::hub
