// The XDP hook against the kernel, frame by frame: each frame runs through
// the loaded program and through the kernel's receive path, and the hook
// must drop only what the kernel drops, answer only what reaches the
// sockets, with the socket path's bytes, and leave the rest to the kernel.
// Skips without root or BPF.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "standard.h"
#include "xdp_harness.h"

namespace stunc_server {

void PrintTo(XdpVerdict verdict, std::ostream* out) {
  switch (verdict) {
    case XdpVerdict::Drop: *out << "XDP_DROP"; break;
    case XdpVerdict::Pass: *out << "XDP_PASS"; break;
    case XdpVerdict::Tx: *out << "XDP_TX"; break;
    default: *out << "verdict " << static_cast<unsigned>(verdict); break;
  }
}

namespace testing {
namespace {

struct Base {
  const char* name;
  std::vector<std::uint8_t> payload;
};

std::vector<Base> bases() {
  TransactionId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x40 + i);
  TransactionId cookie = id;
  cookie[0] = 0x21, cookie[1] = 0x12, cookie[2] = 0xA4, cookie[3] = 0x42;
  std::vector<std::uint8_t> network = {0x00, 0x01, 0x00, 0x14};
  std::vector<std::uint8_t> lsb = {0x01, 0x00, 0x14, 0x00};
  std::vector<std::uint8_t> rfc3489 = {0x00, 0x01, 0x00, 0x00};
  for (auto* bytes : {&network, &lsb, &rfc3489}) bytes->insert(bytes->end(), id.begin(), id.end());
  standard::Builder fingerprinted(standard::msg::kBindingRequest, cookie);
  fingerprinted.add_fingerprint();
  std::vector<std::uint8_t> rfc5389 = {0x00, 0x01, 0x00, 0x00};
  rfc5389.insert(rfc5389.end(), cookie.begin(), cookie.end());
  return {{"dialect", network},
          {"dialect-lsb", lsb},
          {"rfc3489", rfc3489},
          {"rfc5389", rfc5389},
          {"rfc5389-fingerprint", fingerprinted.bytes()}};
}

class XdpFrames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    harness_ = new XdpDifferential();
    if (!harness_->open(&why_)) {
      delete harness_;
      harness_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }
  void SetUp() override {
    if (harness_ == nullptr) GTEST_SKIP() << why_;
  }
  // Runs the frame through both and checks them; the hook's verdict.
  XdpVerdict expect_agree(const Frame& frame, const std::string& name) {
    const FrameOutcome outcome = harness_->run(frame);
    EXPECT_EQ(harness_->check(frame, outcome), "") << name;
    return outcome.verdict;
  }

  static XdpDifferential* harness_;
  static std::string why_;
};

XdpDifferential* XdpFrames::harness_ = nullptr;
std::string XdpFrames::why_;

TEST_F(XdpFrames, EachHostileOrMalformedFrameGetsTheKernelsVerdict) {
  using V = XdpVerdict;
  struct Case {
    const char* name;
    void (*change)(FrameShape&);
    V wanted;
  };
  const Case cases[] = {
      {"plain", [](FrameShape&) {}, V::Tx},
      {"no UDP checksum", [](FrameShape& s) { s.udp_checksum = 0; }, V::Tx},
      {"other port of the server", [](FrameShape& s) { s.destination_port = 3479; }, V::Tx},
      {"the alternate address", [](FrameShape& s) { s.destination = kXdpA2; }, V::Tx},
      {"bad IP checksum", [](FrameShape& s) { s.ip_checksum = 0x1234; }, V::Drop},
      {"bad UDP checksum", [](FrameShape& s) { s.udp_checksum = 0x1234; }, V::Pass},
      {"version 6 in an IPv4 frame", [](FrameShape& s) { s.version_ihl = 0x65; }, V::Drop},
      {"header length 16", [](FrameShape& s) { s.version_ihl = 0x44; }, V::Drop},
      {"total length past the frame", [](FrameShape& s) { s.total_length = 200; }, V::Drop},
      {"total length within the header", [](FrameShape& s) { s.total_length = 16; }, V::Drop},
      {"total length cutting the datagram", [](FrameShape& s) { s.total_length = 36; }, V::Pass},
      {"UDP length past the datagram", [](FrameShape& s) { s.udp_length = 60; }, V::Pass},
      {"UDP length short of it", [](FrameShape& s) { s.udp_length = 16; }, V::Pass},
      {"UDP length below its header", [](FrameShape& s) { s.udp_length = 4; }, V::Pass},
      {"IP option NOP", [](FrameShape& s) { s.options = {1, 1, 1, 0}; }, V::Pass},
      {"more fragments", [](FrameShape& s) { s.fragment = 0x2000; }, V::Pass},
      {"another host's MAC", [](FrameShape& s) { s.destination_mac[5] = 0x99; }, V::Pass},
      {"broadcast MAC", [](FrameShape& s) { s.destination_mac.fill(0xFF); }, V::Pass},
      {"multicast MAC", [](FrameShape& s) { s.destination_mac = {0x01, 0, 0x5E, 0, 0, 1}; }, V::Pass},
      {"broadcast source MAC", [](FrameShape& s) { s.source_mac.fill(0xFF); }, V::Pass},
      {"source 0.0.0.0", [](FrameShape& s) { s.source = 0; }, V::Pass},
      {"source 0.1.2.3", [](FrameShape& s) { s.source = 0x00010203; }, V::Pass},
      {"source 127.0.0.1", [](FrameShape& s) { s.source = 0x7F000001; }, V::Pass},
      {"source 224.0.0.1", [](FrameShape& s) { s.source = 0xE0000001; }, V::Pass},
      {"source 240.0.0.1", [](FrameShape& s) { s.source = 0xF0000001; }, V::Pass},
      {"source 255.255.255.255", [](FrameShape& s) { s.source = 0xFFFFFFFF; }, V::Pass},
      {"source the subnet's broadcast", [](FrameShape& s) { s.source = 0xCB0071FF; }, V::Pass},
      {"source the subnet's network", [](FrameShape& s) { s.source = 0xCB007100; }, V::Pass},
      {"source the server's A1", [](FrameShape& s) { s.source = kXdpA1; }, V::Pass},
      {"source the server's A2", [](FrameShape& s) { s.source = kXdpA2; }, V::Pass},
      {"source port 0", [](FrameShape& s) { s.source_port = 0; }, V::Pass},
      {"to another port", [](FrameShape& s) { s.destination_port = 3480; }, V::Pass},
      {"to another address", [](FrameShape& s) { s.destination = 0xCB00710C; }, V::Pass},
  };
  for (const Base& base : bases()) {
    for (const Case& c : cases) {
      FrameShape shape;
      shape.payload = base.payload;
      c.change(shape);
      const std::string name = std::string(base.name) + ": " + c.name;
      EXPECT_EQ(expect_agree(build_frame(shape), name), c.wanted) << name;
    }
    // Cut at every header boundary and inside each header (no frame
    // shorter than its Ethernet header reaches the hook).
    FrameShape shape;
    shape.payload = base.payload;
    const Frame whole = build_frame(shape);
    for (const std::size_t cut : {14, 15, 33, 34, 35, 41, 42, 43, 61}) {
      if (cut >= whole.size()) continue;
      const Frame part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
      const std::string name = std::string(base.name) + ": cut at " + std::to_string(cut);
      EXPECT_NE(expect_agree(part, name), XdpVerdict::Tx) << name;
    }
    // Ethernet padding after a whole datagram changes nothing.
    Frame padded = whole;
    padded.resize(whole.size() + 18, 0);
    EXPECT_EQ(expect_agree(padded, std::string(base.name) + ": padded"), XdpVerdict::Tx);
  }
}

TEST_F(XdpFrames, GeneratedFramesGetTheKernelsVerdict) {
  // Plain frames with a byte changed, cut or lengthened, half of them with
  // their checksums made right again so that the later checks are reached.
  std::mt19937 random(27);
  const std::vector<Base> all = bases();
  std::map<XdpVerdict, int> verdicts;
  for (int i = 0; i < 1500; ++i) {
    FrameShape shape;
    shape.payload = all[random() % all.size()].payload;
    Frame frame = build_frame(shape);
    switch (random() % 4) {
      case 0:
      case 1: {
        const std::size_t at = random() % frame.size();
        frame[at] = static_cast<std::uint8_t>(random());
        break;
      }
      case 2:
        frame.resize(14 + random() % (frame.size() - 14));
        break;
      default:
        for (unsigned n = random() % 24; n > 0; --n) frame.push_back(static_cast<std::uint8_t>(random()));
        break;
    }
    if (random() % 2) fix_checksums(frame);
    ++verdicts[expect_agree(frame, "generated frame " + std::to_string(i))];
  }
  // The corpus reaches each outcome.
  EXPECT_GT(verdicts[XdpVerdict::Tx], 50);
  EXPECT_GT(verdicts[XdpVerdict::Drop], 50);
  EXPECT_GT(verdicts[XdpVerdict::Pass], 50);
}

}  // namespace
}  // namespace testing
}  // namespace stunc_server
