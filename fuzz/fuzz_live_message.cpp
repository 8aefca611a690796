// A datagram from the network into a library that is in the middle of its
// work: the simulation runs the library against the server model (port
// restricted NAT, credentials required, nothing lost) up to a moment the
// control byte picks, when transactions of every procedure are live; the
// fuzzer's datagram then arrives at port 3478 under the transaction ID of one
// of the occupied nodes and, if asked, signed with the credentials the library
// holds. The run goes on for half a minute, so the answer's handling, the
// retransmissions and the final timeouts that follow all run, sends succeed,
// and the engine's invariants are checked (those about the network cannot
// hold against forged answers).
//
// Control byte:
//   bits 0-3  moment: (n + 1) * 350 ms after STUN_SetServerInfo
//   bits 4-5  which occupied node lends its transaction ID (lowest first)
//   bit 6     sign: USERNAME (4 bytes) takes the library's user name and a
//             last 20-byte MESSAGE-INTEGRITY is computed with its password
//   bit 7     the datagram comes from the alternate address A2:3479
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dialect.h"
#include "fuzz_common.h"
#include "integrity.h"
#include "module/stun_context.h"
#include "sim_run.h"

#ifndef STUNC_SIM_SKIP_DEFAULT
#define STUNC_SIM_SKIP_DEFAULT ""
#endif

namespace {

namespace ss = stunc_server;

void sign(std::vector<std::uint8_t>& wire) {
  const auto message = ss::parse(wire.data(), wire.size());
  if (!message) return;
  std::uint8_t* bytes = wire.data();
  const ss::Attribute* user = message->find(ss::attr::kUsername);
  if (user != nullptr && user->length == 4) {
    ss::put32(bytes + user->offset + 4, gSTUN_ulUserName.load(), message->order);
  }
  if (message->attributes.empty()) return;
  const ss::Attribute& last = message->attributes.back();
  if (last.type != ss::attr::kMessageIntegrity || last.length != ss::kDigestSize) return;
  const ss::Digest digest = ss::masked_digest(bytes, last.offset, message->order, gSTUN_aucPassword);
  std::memcpy(bytes + last.offset + 4, digest.data(), digest.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool started = false;
  if (size < 1 || size > stunc_fuzz::kMaxInput) return 0;
  const std::uint8_t control = data[0];
  // What the receive buffer would hold.
  std::vector<std::uint8_t> datagram(data + 1, data + 1 + std::min<std::size_t>(size - 1, 1024));

  sim::Config config;
  config.nat = sim::NatKind::PortRestricted;
  config.require_credentials = true;
  config.max_delay = 20 * sim::kMs;
  sim::RunOptions options;
  options.config = &config;
  options.seconds = 30 * sim::kSec;
  options.restart_library = started;
  started = true;
  // STUNC_SIM_TRACE=1 prints every run's trace as it goes.
  options.echo_trace = std::getenv("STUNC_SIM_TRACE") != nullptr;
  // A forged answer may say anything about the network: only the engine's
  // invariants judge what the library does with it.
  options.skip = STUNC_SIM_SKIP_DEFAULT
      ",classification,truth,mapped,peers,binding-time,heartbeat,decides,mapped-answered,renewal,expiry,"
      "server-kind,follow-mapping";
  options.inject_at = 100 * sim::kMs + ((control & 15) + 1) * 350 * sim::kMs;
  options.inject = [control, datagram]() mutable {
    if (datagram.size() >= 20 && gSTUN_pstFSM != nullptr) {
      unsigned wanted = (control >> 4) & 3;
      for (std::uint16_t i = 0; i < STUN_FSM_SIZE; ++i) {
        const STUN_FSM_NODE& node = gSTUN_pstFSM[i];
        if (node.ucStatus == STUN_NODE_VACANT) continue;
        std::memcpy(datagram.data() + 4, node.aucTransactionId, STUN_TID_LEN);
        if (wanted-- == 0) break;
      }
    }
    if (control & 0x40) sign(datagram);
    sim::Datagram d;
    d.src_ip = (control & 0x80) ? sim::Addresses::kServer2 : sim::Addresses::kServer1;
    d.src_port = (control & 0x80) ? 3479 : 3478;
    d.dst_ip = sim::world().host_ip();
    d.dst_port = STUN_MAIN_PORT;
    d.bytes = datagram;
    sim::world().inject(d);
  };
  const sim::RunResult r = sim::run_seed(control, options);
  if (!r.ok) {
    for (const std::string& line : sim::sched().trace_lines()) std::fprintf(stderr, "%s\n", line.c_str());
    stunc_fuzz::fail(r.failure.c_str(), __FILE__, __LINE__);
  }
  return 0;
}
