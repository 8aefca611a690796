// Peers that send, among their good requests, malformed, truncated and
// boundary ones, in the shapes of the fuzz corpus. A sound library answers
// each at the port its whole attributes name, or drops it; none of them
// changes what it reports.
#include <cstring>

#include "dialect.h"
#include "module/stun_context.h"
#include "sim_world.h"

namespace sim {

namespace ss = stunc_server;

namespace {

std::string tid_key(const std::uint8_t* tid) { return std::string(reinterpret_cast<const char*>(tid), 16); }

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v, ss::Order order) {
  b[at] = static_cast<std::uint8_t>(order == ss::Order::Network ? v >> 8 : v);
  b[at + 1] = static_cast<std::uint8_t>(order == ss::Order::Network ? v : v >> 8);
}

}  // namespace

void World::peers_send_malformed(std::uint32_t dst_ip, std::uint16_t dst_port) {
  Rng& rng = malformed_rng_;
  // In the order the library reads now: one it ignores for its order
  // would test nothing.
  const ss::Order order = gSTUN_ulNetworkOrder.load() == 1 ? ss::Order::Network : ss::Order::Lsb;
  const std::uint16_t src_port = static_cast<std::uint16_t>(50100 + rng.range(0, 99));
  const std::uint16_t named_port = static_cast<std::uint16_t>(src_port + 1000);
  auto request = [&] {
    ss::TransactionId tid{};
    for (auto& b : tid) b = static_cast<std::uint8_t>(rng.next());
    ss::Builder r(order, ss::msg::kBindingRequest, tid);
    r.add_address(ss::attr::kResponseAddress, {Addresses::kPeer, named_port});
    return r.bytes();
  };
  auto send = [&](std::vector<std::uint8_t> bytes, std::uint16_t expect, bool counted) {
    Datagram d;
    d.src_ip = Addresses::kPeer;
    d.src_port = src_port;
    d.dst_ip = dst_ip;
    d.dst_port = dst_port;
    if (bytes.size() >= 20) peer_expect_[tid_key(bytes.data() + 4)] = {expect, counted};
    d.bytes = std::move(bytes);
    d.malformed = !counted;
    transit(std::move(d));
  };
  // A good request first: its RESPONSE-ADDRESS names the peer's own host,
  // so the answer goes to that port. The malformed one after it has the
  // same layout, so whatever of the good one stays in a buffer past the
  // bytes that arrived is an address the library would follow.
  std::vector<std::uint8_t> good = request();
  const std::size_t whole = good.size();
  send(good, named_port, true);
  std::vector<std::uint8_t> bad = request();
  switch (rng.range(0, 4)) {
    case 0:  // RESPONSE-ADDRESS cut in its address; the header claims all of it
      bad.resize(whole - 4);
      send(bad, src_port, false);
      break;
    case 1:  // the attribute's length runs past the end of the message
      put16(bad, 22, 12, order);
      send(bad, src_port, false);
      break;
    case 2:  // a header length below the header itself
      put16(bad, 2, 8, order);
      send(bad, src_port, false);
      break;
    case 3:  // a header cut in its transaction ID: no answer
      bad.resize(12);
      send(bad, 0, false);
      break;
    default:  // the largest datagram the library takes, zeros after the address
      bad.resize(1024, 0);
      put16(bad, 2, 1024, order);
      send(bad, named_port, true);
      break;
  }
}

// An answer the library sends a peer: at the port the request's whole
// attributes name, and never to one it had to drop. Whether it counts as
// the answer to a peer's request.
bool World::peer_answer_sent(const std::uint8_t* data, std::uint32_t length, std::uint16_t dst_port) {
  if (length < 20) return true;
  auto it = peer_expect_.find(tid_key(data + 4));
  if (it == peer_expect_.end()) return true;
  const auto [expect, counted] = it->second;
  if (expect == 0) {
    problems.push_back("answered a peer's request it should have dropped (port " + std::to_string(dst_port) + ")");
  } else if (dst_port != expect) {
    problems.push_back("answered a peer's request at port " + std::to_string(dst_port) + ", its whole attributes name " +
                       std::to_string(expect));
  }
  return counted;
}

}  // namespace sim
