/*
 * Pins down the exact wording users see for command-layer errors and how errors travel through
 * wrapError. The table tests approach the translations from three sides: chosen texts with their
 * expected sentences, every row looked up through the public function, and the row count of each
 * table. The wrapper tests run small lambdas in place of real commands and compare what comes out
 * with what the lambda returned.
 */
#include "commands/errdef.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/testing/execute.h"
#include "commands/error_tables.h"

namespace vorn::commands {
namespace {

// Adjusting this sentence in the list table means adjusting it here too.
constexpr char kBadTokenAdvice[] =
    "Please login with username/password or access key/secret key first.";

// The enum has a fixed underlying type, so casting a number that no enumerator names, such as 3 or
// -1, is well defined. The tests need such values to reach the fallback.
VornCMD Kind(std::int32_t value) { return static_cast<VornCMD>(value); }

// Each case passes one text and one kind and expects either a table sentence or the text itself.
// The near misses differ from a real key by one blank, a capital, a prefix or surrounding words,
// so a lookup that trimmed, folded case or searched for substrings would fail.
TEST(ReadableErrorMsgTest, TranslatesExactKeysOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::int32_t kind;
    std::string want;
  };
  // Kind 3 is 1 and 2 combined, which must select no table rather than either one, and 1 << 21
  // lies one bit above the highest kind. The NUL case gives its length, 11, explicitly: nine
  // characters of "bad token", the NUL and "x". A lookup that stopped at the NUL would match "bad
  // token" and wrongly translate it.
  const Case cases[] = {
      {"list key", "bad token", 512, kBadTokenAdvice},
      {"no kind", "bad token", 3, "bad token"},
      {"zero kind", "bad token", 0, "bad token"},
      {"negative kind", "bad token", -1, "bad token"},
      {"bit above the kinds", "bad token", 1 << 21, "bad token"},
      {"log has a full stop", "Gateway Timeout", 1024,
       "Your request was timeout, please check your network and try again."},
      {"list has none", "Gateway Timeout", 512,
       "Your request was timeout, please check your network and try again"},
      {"build adds a hint", "Gateway Timeout", 16,
       "Your request was timeout, please check your network and try again, "
       "you may run `vornadm version <app>` to check the build status "
       "first."},
      {"key with its trailing blank", "get vorn info failed ", 2,
       "Failed to retrieve vorn app info."},
      {"key without its trailing blank", "get vorn info failed", 2,
       "get vorn info failed"},
      {"added trailing blank", "bad token ", 512, "bad token "},
      {"other case", "Bad token", 512, "Bad token"},
      {"prefix of a key", "bad", 512, "bad"},
      {"key inside a longer text", "error: bad token", 512, "error: bad token"},
      {"typo kept in the key",
       "fail to pre delete serivce and resize instances to 0", 2,
       "Unregister vorn app failed, please try again."},
      {"key of another table", "apply not permitted", 1, "apply not permitted"},
      {"same key, other kinds (build)", "not found", 16,
       "Vorn app does not exist, run `vornadm list` to list all of your vorn "
       "apps."},
      {"same key, other kinds (version)", "not found", 65536,
       "No vorn app images found, please try again or contact us."},
      {"success text of the hub", "Remove Successfully", 65536, "Succeed."},
      {"multi-line advice", "invalid arguments", 16384,
       "Vorn app does not exist or no production version found for this vorn "
       "app.\nTo list all of your vorn, run\n\t`vornadm list`.\nTo list all "
       "of its versions, run\n\t`vornadm version <app>`.\nTo set a "
       "production version, run\n\t`vornadm version <app> -c -v "
       "<version>`."},
      {"empty text", "", 1, ""},
      {"text with a NUL", std::string("bad token\0x", 11), 512,
       std::string("bad token\0x", 11)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readableErrorMsg(c.text, Kind(c.kind)), c.want);
  }
}

// Every row of every kind's table is found through readableErrorMsg, so the
// lookup holds exactly what the tables say.
TEST(ReadableErrorMsgTest, EveryRowOfEveryKindTranslates) {
  // Bits 0 to 20 cover the kinds from 1 (kRegister) to 1048576 (kPushImageDone) without a gap. A
  // kind added above these needs a higher bound here.
  for (int bit = 0; bit <= 20; ++bit) {
    const std::int32_t kind = std::int32_t{1} << bit;
    SCOPED_TRACE(kind);
    ErrorTable table = ErrorTableForKind(kind);
    // An empty table would let the loop below pass without checking a single row.
    ASSERT_FALSE(table.empty());
    for (const ErrorTranslation& row : table) {
      // Two rows of one table with the same key but different sentences would fail here, since a
      // lookup can return only one of them.
      EXPECT_EQ(readableErrorMsg(std::string(row.hub_text), Kind(kind)),
                row.shown_text);
    }
  }
}

// Several kinds share a table: 4 and 8 both use the apply table, and 8192 to 32768 use the
// instance table along with 4096. The 21 kinds therefore map to 17 tables.
TEST(ErrorTablesTest, EachKindPicksItsTable) {
  struct Case {
    std::int32_t kind;
    ErrorTable want;
  };
  const Case cases[] = {
      {1, RegisterErrorsFromServer},
      {2, UnregisterErrorsFromServer},
      {4, ApplyErrorsFromServer},
      {8, ApplyErrorsFromServer},
      {16, BuildErrorsFromServer},
      {32, DescErrorsFromServer},
      {64, FlavorErrorsFromServer},
      {128, ACLErrorsFromServer},
      {256, InfoErrorsFromServer},
      {512, ListErrorsFromServer},
      {1024, LogErrorsFromServer},
      {2048, LoginErrorsFromServer},
      {4096, InstErrorsFromServer},
      {8192, InstErrorsFromServer},
      {16384, InstErrorsFromServer},
      {32768, InstErrorsFromServer},
      {65536, VersionErrorsFromServer},
      {131072, EnvErrorsFromServer},
      {262144, ResizeErrorsFromServer},
      {524288, PushImageErrorsFromServer},
      {1048576, PushImageDoneErrorsFromServer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ErrorTable got = ErrorTableForKind(c.kind);
    // Comparing the data pointer and the size asks for the very same table, so another one that
    // happens to hold equal rows would not pass.
    EXPECT_EQ(got.data(), c.want.data());
    EXPECT_EQ(got.size(), c.want.size());
  }
  // A combination of kinds and zero both give an empty table, which is why readableErrorMsg leaves
  // their texts unchanged.
  EXPECT_TRUE(ErrorTableForKind(3).empty());
  EXPECT_TRUE(ErrorTableForKind(0).empty());
}

// Guards against a row lost or added by accident. The row-by-row test walks whatever the tables
// hold, so it would not notice a missing row. A deliberate change to a table must update its count
// here.
TEST(ErrorTablesTest, RowCounts) {
  struct Case {
    const char* name;
    ErrorTable table;
    size_t rows;
  };
  const Case cases[] = {
      {"Register", RegisterErrorsFromServer, 16},
      {"Unregister", UnregisterErrorsFromServer, 9},
      {"Apply", ApplyErrorsFromServer, 6},
      {"Build", BuildErrorsFromServer, 8},
      {"Desc", DescErrorsFromServer, 5},
      {"Flavor", FlavorErrorsFromServer, 7},
      {"ACL", ACLErrorsFromServer, 11},
      {"Info", InfoErrorsFromServer, 3},
      {"List", ListErrorsFromServer, 2},
      {"Log", LogErrorsFromServer, 4},
      {"Login", LoginErrorsFromServer, 2},
      {"Inst", InstErrorsFromServer, 7},
      {"Version", VersionErrorsFromServer, 9},
      {"Env", EnvErrorsFromServer, 7},
      {"Resize", ResizeErrorsFromServer, 4},
      {"PushImage", PushImageErrorsFromServer, 3},
      {"PushImageDone", PushImageDoneErrorsFromServer, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.table.size(), c.rows);
  }
}

// Each error is given the id "abc", but only the request code may show it. The fields are checked
// separately, because the id must stay stored even when the text leaves it out.
TEST(VornCliErrorTest, TextByCode) {
  struct Case {
    int code;
    std::string want;
  };
  const Case cases[] = {
      {kErrCodeLocal, "x"},
      {kErrCodeRequest, "x\nRequest ID: abc"},
      {kErrCodeUsage, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    vorn::Error err = NewVornCliError("abc", c.code, "x");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    const VornCliError* detail = err.As<VornCliError>();
    // Stops the test before the null pointer would be dereferenced below.
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->ReqId, "abc");
    EXPECT_EQ(detail->ErrCode, c.code);
    EXPECT_EQ(detail->Message, "x");
  }
  // With an empty id the label still appears, followed by its blank and nothing else.
  EXPECT_EQ(NewVornCliError("", kErrCodeRequest, "x").Text(),
            "x\nRequest ID: ");
}

// A root "vornadm <command>" with the info command below it.
class WrapErrorTest : public ::testing::Test {
 protected:
  // The command is added below a root so that its path reads "vornadm info", which the expected
  // hints contain.
  WrapErrorTest()
      : root_("vornadm <command>", "Brenvik vorn command-line tool."),
        info_(root_.AddCommand(std::make_unique<cli::Command>(
            "info <app> [<app> ...]", "Print the vorn app details."))) {}

  // Runs `wrapError(run)` on the info command with `args`.
  vorn::Error RunWrapped(cli::RunFunc run,
                         const std::vector<std::string>& args = {}) {
    // A fresh world and context for each call keep the output of one run from reaching the next.
    cli::testing::World world;
    cli::RunContext ctx = world.Context();
    return wrapError(std::move(run))(*info_, ctx, args);
  }

  // Must stay declared before info_: members are initialized in declaration order, and info_ is
  // obtained by calling AddCommand on this one.
  cli::Command root_;
  // Not owned here; the command was handed over to root_ as a unique_ptr.
  cli::Command* info_;
};

// Spells out the whole text, so the order of message, help pointer, use line and short description
// is fixed along with the line breaks between them.
TEST_F(WrapErrorTest, UsageErrorGetsHint) {
  vorn::Error err = RunWrapped(
      [](cli::Command&, cli::RunContext&, const std::vector<std::string>&) {
        return NewVornCliError(
            "", kErrCodeUsage,
            "Missing vorn app name, run `vornadm list` to find one.");
      });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "Missing vorn app name, run `vornadm list` to find one.\n"
            "See 'vornadm info --help'.\n\n"
            "Usage:  vornadm info <app> [<app> ...]\n\n"
            "Print the vorn app details.");
  // The hint replaces the original error rather than decorating it, so later code no longer finds
  // a VornCliError in it.
  EXPECT_EQ(err.As<VornCliError>(), nullptr);
}

// The wrapper builds its text from Message, so an id stored in a usage error, here "id-1", must
// not turn up in the hint.
TEST_F(WrapErrorTest, HintUsesMessageNotRequestId) {
  vorn::Error err = RunWrapped(
      [](cli::Command&, cli::RunContext&, const std::vector<std::string>&) {
        return NewVornCliError("id-1", kErrCodeUsage, "m");
      });
  EXPECT_EQ(err.Text(),
            "m\nSee 'vornadm info --help'.\n\nUsage:  vornadm info <app> "
            "[<app> ...]\n\nPrint the vorn app details.");
}

// Covers a success, two VornCliErrors with other codes and an error of another type, so both
// reasons for leaving a result alone are exercised: no VornCliError inside, or a code other than
// usage.
TEST_F(WrapErrorTest, OtherResultsPassThrough) {
  struct Case {
    const char* name;
    vorn::Error returned;
  };
  const Case cases[] = {
      {"success", vorn::Error()},
      {"request error", NewVornCliError("abc", kErrCodeRequest, "x")},
      {"local error", NewVornCliError("", kErrCodeLocal, "y")},
      {"plain error", vorn::Error::Msg("z")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::Error err = RunWrapped(
        [&c](cli::Command&, cli::RunContext&, const std::vector<std::string>&) {
          return c.returned;
        });
    // The detail is compared as well as the text, since a rebuilt error could carry the same
    // words.
    EXPECT_EQ(err.detail(), c.returned.detail());
    EXPECT_EQ(err.Text(), c.returned.Text());
  }
}

// The lambda records what it was called with. The command is compared by address, so a copy passed
// along in its place would fail.
TEST_F(WrapErrorTest, ForwardsCommandAndWords) {
  cli::Command* seen_cmd = nullptr;
  std::vector<std::string> seen_args;
  vorn::Error err = RunWrapped(
      [&](cli::Command& cmd, cli::RunContext&,
          const std::vector<std::string>& args) {
        seen_cmd = &cmd;
        seen_args = args;
        return vorn::Error();
      },
      {"app1", "app2"});
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(seen_cmd, info_);
  EXPECT_EQ(seen_args, (std::vector<std::string>{"app1", "app2"}));
}

// A wrapper around an empty function would itself test true and make a command that cannot run
// look runnable.
TEST(WrapErrorEmptyTest, EmptyRunStaysEmpty) {
  EXPECT_FALSE(static_cast<bool>(wrapError(cli::RunFunc())));
}

}  // namespace
}  // namespace vorn::commands
