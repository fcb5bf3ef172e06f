// Black-box: the tool against peers that go silent, cut a body short or
// reset, on the hub, the log service and the build-log download site. The
// stall limit is lowered to a second through VORNADM_STALL_SECONDS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/test_peer.h"
#include "tests/hub_fixture.h"

namespace vorn::harness {
namespace {

using http::testing::MisbehavingPeer;
using http::testing::PeerAct;

const char kStalled[] =
    "no data moved to or from 127.0.0.1 for 1 seconds; the connection stalled";
// A peer that never answers fails by the head's limit, half the stall limit.
const char kLate[] =
    "the reply head from 127.0.0.1 was not complete 500 ms after the request "
    "was sent; the peer is too slow";
const char kCut[] = "transfer closed with 90 bytes remaining to read";
const char kReset[] = "Recv failure: Connection reset by peer";

class BrokenPeerTest : public HubTest {
 protected:
  RunResult RunWithHosts(std::vector<std::string> args,
                         const std::string& hosts) {
    Invocation run;
    run.args = std::move(args);
    run.args.push_back("--config");
    run.args.push_back(hosts);
    run.home = home_.path();
    run.env["VORNADM_STALL_SECONDS"] = "1";
    return harness::Run(run);
  }

  // The request id the peer saw (every request of a run carries the same).
  static std::string SeenId(const MisbehavingPeer& peer) {
    std::vector<std::string> heads = peer.Heads();
    if (heads.empty()) return "";
    const std::string& h = heads.front();
    size_t at = h.find("X-Reqid: ");
    return at == std::string::npos ? "" : h.substr(at + 9, 16);
  }
};

// The run log: a request that fails is the code -2 error with the request
// id; a body that cannot be read to its end prints nothing and is the code
// -1 error without one.
TEST_F(BrokenPeerTest, RunLog) {
  struct Case {
    const char* name;
    PeerAct act;
    const char* error;
    bool with_request_id;
  };
  const Case cases[] = {
      {"silent after accept", PeerAct::kSilentAfterAccept, kLate, true},
      {"silent mid-body", PeerAct::kSilentMidBody, kStalled, false},
      {"closed mid-body at once", PeerAct::kCloseMidBody, kCut, false},
      {"closed mid-body after a pause", PeerAct::kCloseMidBodyAfterPause, kCut,
       false},
      {"reset", PeerAct::kResetAfterRequest, kReset, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MisbehavingPeer peer(c.act);
    // The hub at the fake server, the log service at the peer.
    const std::string hosts = home_.path() + "/log-hosts.json";
    home_.WriteFile("log-hosts.json",
                    R"({"acc": ")" + server_.Url() + R"(", "vornhub": ")" +
                        server_.Url("/v1/vorn") + R"(", "vornlog": ")" +
                        peer.Url("/vorn/log") + R"("})");
    RunResult r = RunWithHosts({"log", "alpha"}, hosts);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    const std::string err = ErrorText(r);
    const std::string prefix =
        "Retrieve log failed: GET \"" + peer.Url("/vorn/log/v1/log?");
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    std::string tail = std::string("\": ") + c.error + "\n";
    if (c.with_request_id) tail += "Request ID: " + SeenId(peer) + "\n";
    ASSERT_GE(err.size(), tail.size()) << err;
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
  }
}

// The build-log download, through both commands that copy it to standard
// output: a reply whose body breaks shows what arrived and then fails with
// the read error alone (no reply of the peer to blame, so no request id); a
// download that gives no reply fails with the hub's request id.
TEST_F(BrokenPeerTest, BuildLogDownload) {
  struct Case {
    const char* name;
    PeerAct act;
    const char* out;
    const char* error;
    bool with_request_id;
  };
  const Case cases[] = {
      {"silent after accept", PeerAct::kSilentAfterAccept, "", kLate, true},
      {"silent mid-body", PeerAct::kSilentMidBody, "0123456789", kStalled,
       false},
      {"closed mid-body at once", PeerAct::kCloseMidBody, "0123456789", kCut,
       false},
      {"closed mid-body after a pause", PeerAct::kCloseMidBodyAfterPause,
       "0123456789", kCut, false},
      {"reset", PeerAct::kResetAfterRequest, "", kReset, true},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"log", "alpha", "-b", "-v", "3"},
      {"buildlog", "alpha", "-v", "3"},
  };
  for (const std::vector<std::string>& args : commands) {
    for (const Case& c : cases) {
      SCOPED_TRACE(args[0] + ": " + c.name);
      MisbehavingPeer peer(c.act);
      const std::string url = peer.Url("/logs/alpha-3.txt");
      server_.Reply("GET", Hub("/vorns/alpha/buildlog"), 200,
                    R"({"log_url":")" + url + R"("})");
      const size_t first = server_.Requests().size();
      RunResult r = RunWithHosts(args, hosts_file_);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.exit_code, 1);
      std::vector<Recorded> hub = server_.Requests();
      ASSERT_GT(hub.size(), first);
      std::string want =
          "Retrieve build log failed: GET \"" + url + "\": " + c.error + "\n";
      if (c.with_request_id) {
        want += "Request ID: " + hub[first].Header("X-Reqid") + "\n";
      }
      EXPECT_EQ(ErrorText(r), want);
    }
  }
}

// A hub that accepts and then says nothing no longer hangs a command.
TEST_F(BrokenPeerTest, SilentHub) {
  MisbehavingPeer peer(PeerAct::kSilentAfterAccept);
  home_.WriteFile("silent-hub.json",
                  R"({"vornhub": ")" + peer.Url("/v1/vorn") + R"("})");
  RunResult r = RunWithHosts({"list"}, home_.path() + "/silent-hub.json");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(kLate), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vorn::harness
