/*
 * Pins down the id encoding, the bookkeeping of the header map and the text produced by the fatal
 * and panic levels. Most loggers come from NewDummy, so these tests share the global genReqId and
 * the single inert recorder. Expected "X-Log" lists are compared whole, which checks order and the
 * absence of extra entries at once.
 */
#include "log/xlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::log::xlog {
namespace {

using Strings = std::vector<std::string>;

TEST(ReqIdTest, KnownValues) {
  // In the first case 1234 is stored as d2 04 00 00; its first three bytes split into 52, 32, 16
  // and 0, which read "0gQA".
  struct {
    uint32_t pid;
    int64_t nanos;
    const char* want;
  } cases[] = {
      {1234, 1476000000123456789LL, "0gQAABXN1Q8uznsU"},
      {1, 0, "AQAAAAAAAAAAAAAA"},
      // Every byte 0xff: the last two alphabet letters show up.
      {0xffffffffu, -1, "________________"},
      {0xfbefbeffu, 0, "_77v-wAAAAAAAAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(GenReqId(c.pid, c.nanos), c.want);
  }
}

TEST(ReqIdTest, NewDummyIds) {
  const Logger a = NewDummy();
  const Logger b = NewDummy();
  // Both ids share the process id, so the time alone makes them differ.
  EXPECT_NE(a.ReqId(), b.ReqId());
  for (const Logger* l : {&a, &b}) {
    const std::string& id = l->ReqId();
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                   "abcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // The first five characters depend on the process id alone.
    EXPECT_EQ(id.substr(0, 5), GenReqId(pid, 0).substr(0, 5));
    EXPECT_EQ(const_cast<Logger*>(l)->Header(), (HeaderMap{{"X-Reqid", {id}}}));
    EXPECT_EQ(l->T(), DummyRecorder::Instance());
  }
}

TEST(ReqIdTest, ReplaceableGenerator) {
  const auto saved = genReqId;
  genReqId = [] { return std::string("fixed-id"); };
  const Logger l = NewDummy();
  // Put back at once, since later tests use the same global.
  genReqId = saved;
  EXPECT_EQ(l.ReqId(), "fixed-id");
}

TEST(XlogTest, XputKeepsOrder) {
  Logger l = NewDummy();
  const HeaderMap before = l.Header();
  l.Xput({});
  // Comparing the whole map also reveals an empty "X-Log" list left behind by the call.
  EXPECT_EQ(l.Header(), before);
  EXPECT_TRUE(l.Xget().empty());

  l.Xput({"a", "b"});
  l.Xput({"c", "d", "e"});
  EXPECT_EQ(l.Xget(), (Strings{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(l.Header().at("X-Log"), l.Xget());
  EXPECT_EQ(l.Header().at("X-Reqid"), (Strings{l.ReqId()}));
}

TEST(XlogTest, EntriesAndTimings) {
  using std::chrono::milliseconds;
  Logger l = NewDummy();
  const vorn::Error long_err =
      vorn::Error::Msg("0123456789abcdefghijklmnopqrstuvwxyz");  // 36 bytes
  l.Xlog("up", 3, "ok");
  l.Xlogf("n=%d", 4);
  // 1500 ms is above 0 and is printed; the error text is cut from 36 to 32 bytes and so ends at
  // "v".
  l.Xprof2("get", milliseconds(1500), long_err);
  // 999 microseconds truncate to 0 ms, so only the name remains.
  l.Xprof2("fast", std::chrono::microseconds(999), {});
  l.Xprof2("e", milliseconds(0), vorn::Error::Msg("short"));
  // A start one hour ahead makes the elapsed time negative, which adds no suffix.
  l.Xtrack("track", std::chrono::system_clock::now() + std::chrono::hours(1));
  EXPECT_EQ(l.Xget(), (Strings{"up 3 ok", "n=4",
                               "get:1500/0123456789abcdefghijklmnopqrstuv",
                               "fast", "e/short", "track"}));
}

TEST(XlogTest, SpawnKeepsOnlyTheId) {
  Logger l = NewDummy();
  l.Xput({"x"});
  Logger child = l.Spawn();
  EXPECT_EQ(child.ReqId(), l.ReqId());
  EXPECT_EQ(child.Header(), (HeaderMap{{"X-Reqid", {l.ReqId()}}}));
  // Shadow returns the recorder itself, so parent and child share it.
  EXPECT_EQ(child.T(), l.T());
}

TEST(XlogTest, PanicCarriesText) {
  Logger l(HeaderMap{}, "rid", DummyRecorder::Instance());
  try {
    l.Panicf("broken %s", "pipe");
    FAIL() << "Panicf returned";
  } catch (const vlog::PanicError& e) {
    EXPECT_STREQ(e.what(), "broken pipe");
  }
}

TEST(XlogDeathTest, FatalCarriesTheId) {
  Logger l(HeaderMap{}, "AQAAAAAAAAAAAAAA", DummyRecorder::Instance());
  // The statement runs in a child process, whose exit status and error output are both checked.
  // The pattern names this test file, so the line must report the call site and not the logger's
  // own source.
  EXPECT_EXIT(
      l.Fatalf("bad %d", 7), ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} "
      "\\[AQAAAAAAAAAAAAAA\\]\\[FATAL\\] log/xlog_test\\.cc:[0-9]+: "
      "bad 7\n$");
  EXPECT_EXIT(l.Fatalln("a", 1), ::testing::ExitedWithCode(1),
              "\\]\\[FATAL\\] log/xlog_test\\.cc:[0-9]+: a 1\n$");
}

}  // namespace
}  // namespace vorn::log::xlog
