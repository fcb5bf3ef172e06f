// Peers that go silent, cut a body short or reset: each gives one outcome,
// however fast it misbehaves.
#include <gtest/gtest.h>

#include <thread>

#include "http/http.h"
#include "http/test_peer.h"

namespace vorn::http {
namespace {

using testing::MisbehavingPeer;
using testing::PeerAct;

constexpr std::chrono::milliseconds kLimit{500};

RoundTripperPtr Transport() {
  TransportOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.stall_limit = kLimit;
  return NewCurlTransport(options);
}

TEST(BrokenPeer, OutcomePerPeer) {
  struct Case {
    const char* name;
    PeerAct act;
    bool head;          // RoundTrip gives a reply
    std::string body;   // what Read hands over before the error
    std::string error;  // after `GET "<url>": `
    bool timeout;       // the error is a TimeoutError
  };
  const std::string stalled =
      "no data moved to or from 127.0.0.1 for 500 ms; the connection stalled";
  const std::string late =
      "the reply head from 127.0.0.1 was not complete 250 ms after the "
      "request was sent; the peer is too slow";
  const std::string cut = "transfer closed with 90 bytes remaining to read";
  const Case cases[] = {
      {"silent after accept", PeerAct::kSilentAfterAccept, false, "", late,
       true},
      {"silent mid-body", PeerAct::kSilentMidBody, true, "0123456789", stalled,
       true},
      {"closed mid-body at once", PeerAct::kCloseMidBody, true, "0123456789",
       cut, false},
      {"closed mid-body after a pause", PeerAct::kCloseMidBodyAfterPause, true,
       "0123456789", cut, false},
      {"reset after the request", PeerAct::kResetAfterRequest, false, "",
       "Recv failure: Connection reset by peer", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MisbehavingPeer peer(c.act);
    const std::string url = peer.Url("/log");
    Request req;
    req.url = url;
    Result<Response> r = Transport()->RoundTrip(std::move(req));
    Error err;
    if (c.head) {
      ASSERT_TRUE(r.ok()) << r.err.Text();
      EXPECT_EQ(r.value.status_code, 200);
      EXPECT_EQ(r.value.content_length, 100);
      Result<std::string> body = ReadAll(*r.value.body);
      EXPECT_EQ(body.value, c.body);
      err = body.err;
      (void)r.value.body->Close();
    } else {
      err = r.err;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "GET \"" + url + "\": " + c.error);
    EXPECT_EQ(err.As<TimeoutError>() != nullptr, c.timeout);
  }
}

// One byte every 20 ms is slow, but it moves: the stall limit never cuts it.
TEST(BrokenPeer, SlowButMovingIsNeverCut) {
  MisbehavingPeer peer(PeerAct::kTrickle);
  Request req;
  req.url = peer.Url("/slow");
  Result<Response> r = Transport()->RoundTrip(std::move(req));
  ASSERT_TRUE(r.ok()) << r.err.Text();
  Result<std::string> body = ReadAll(*r.value.body);
  ASSERT_TRUE(body.ok()) << body.err.Text();
  EXPECT_EQ(body.value.size(), MisbehavingPeer::kAnnounced);
}

// A reader that takes its time between reads is not a silent peer: only the
// time spent waiting on the peer counts.
TEST(BrokenPeer, SlowReaderIsNotAStall) {
  MisbehavingPeer peer(PeerAct::kSilentMidBody);
  Request req;
  req.url = peer.Url("/log");
  Result<Response> r = Transport()->RoundTrip(std::move(req));
  ASSERT_TRUE(r.ok()) << r.err.Text();
  char buf[4];
  Result<size_t> n = r.value.body->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.err.Text();
  // Longer than the limit, spent by the reader and not in the transport.
  std::this_thread::sleep_for(3 * kLimit);
  n = r.value.body->Read(buf, sizeof buf);
  EXPECT_TRUE(n.ok()) << n.err.Text();
  (void)r.value.body->Close();
}

TEST(StallLimit, Environment) {
  struct Case {
    const char* value;  // null: unset
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {nullptr, kStallLimit},
      {"", kStallLimit},
      {"30", std::chrono::seconds(30)},
      {"0", std::chrono::milliseconds(0)},
      {"-5", kStallLimit},
      {"1.5", kStallLimit},
      {"12x", kStallLimit},
      {"99999999999", kStallLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    std::map<std::string, std::string> vars;
    if (c.value) vars["VORNADM_STALL_SECONDS"] = c.value;
    EXPECT_EQ(StallLimitOf(vorn::Environ::Of(vars)).count(), c.want.count());
  }
}

}  // namespace
}  // namespace vorn::http
