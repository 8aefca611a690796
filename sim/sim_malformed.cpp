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

namespace {

struct RawAttribute {
  std::uint16_t type;
  std::vector<std::uint8_t> value;
};

// The address attributes whose value a spoiled copy changes.
bool mapped_type(std::uint16_t type) { return type == 0x0001 || type == 0x0020 || type == 0x8020; }

}  // namespace

void World::server_sends_malformed(const Datagram& good, bool dialect) {
  const std::vector<std::uint8_t>& b = good.bytes;
  if (b.size() < 20 || b[0] != 0x01 || b[1] != 0x01) return;  // success answers only
  Rng& rng = malformed_server_rng_;
  if (!rng.chance(333)) return;
  // The answer's own layout: the dialect's length is the whole message in
  // its order and its values unpadded; the standard one counts the
  // attributes, in network order, padded to four.
  const bool big = !dialect || static_cast<std::size_t>((b[2] << 8) | b[3]) == b.size();
  auto get16 = [&](const std::uint8_t* p) {
    return static_cast<std::uint16_t>(big ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0]);
  };
  auto put16 = [&](std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(big ? v >> 8 : v);
    out[at + 1] = static_cast<std::uint8_t>(big ? v : v >> 8);
  };
  std::vector<RawAttribute> attrs;
  for (std::size_t at = 20; at + 4 <= b.size();) {
    const std::uint16_t type = get16(&b[at]), length = get16(&b[at + 2]);
    if (at + 4 + length > b.size()) return;
    attrs.push_back({type, std::vector<std::uint8_t>(b.begin() + at + 4, b.begin() + at + 4 + length)});
    at += 4 + (dialect ? length : (length + 3u) & ~3u);
  }
  auto spoil = [](RawAttribute& a) {
    for (std::size_t i = 2; i < a.value.size() && i < 8; ++i) a.value[i] ^= 0x5A;
  };
  auto encode = [&](const std::vector<RawAttribute>& list) {
    std::vector<std::uint8_t> out(b.begin(), b.begin() + 20);
    for (const RawAttribute& a : list) {
      const std::size_t at = out.size();
      out.resize(at + 4);
      put16(out, at, a.type);
      put16(out, at + 2, static_cast<std::uint16_t>(a.value.size()));
      out.insert(out.end(), a.value.begin(), a.value.end());
      if (!dialect) out.resize((out.size() + 3) & ~std::size_t{3}, 0);
    }
    put16(out, 2, static_cast<std::uint16_t>(dialect ? out.size() : out.size() - 20));
    return out;
  };
  std::vector<RawAttribute> spoiled = attrs;
  for (RawAttribute& a : spoiled) {
    if (mapped_type(a.type)) spoil(a);
  }
  std::vector<std::uint8_t> bad;
  const char* shape = "";
  bool valid = false;
  // A signed answer cannot take another attribute without another
  // signature: the duplicate is for plain ones.
  bool signed_answer = false;
  for (const RawAttribute& a : attrs) signed_answer |= a.type == 0x0008;
  unsigned pick = static_cast<unsigned>(rng.range(0, 6));
  if (pick == 5 && signed_answer) pick = 4;
  switch (pick) {
    case 0:  // an attribute whose length runs past the end
      bad = encode(spoiled);
      bad.resize(bad.size() + 8, 0);
      put16(bad, bad.size() - 8, 0x8022);
      put16(bad, bad.size() - 6, 40);
      put16(bad, 2, static_cast<std::uint16_t>(dialect ? bad.size() : bad.size() - 20));
      shape = "an attribute past the end";
      break;
    case 1: {  // a message length that is not the datagram's
      bad = encode(spoiled);
      const std::uint16_t length = get16(&bad[2]);
      if (rng.chance(500)) {
        put16(bad, 2, static_cast<std::uint16_t>(length + 8));
      } else {
        bad.resize(bad.size() + 8, 0);
      }
      shape = "a length that is not the datagram's";
      break;
    }
    case 2:  // a header cut short
      bad.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(rng.range(8, 19)));
      shape = "a header cut short";
      break;
    case 3:  // a standard length not a multiple of four (the dialect does not pad)
      bad = encode(spoiled);
      bad.resize(bad.size() + 2, 0);
      put16(bad, 2, static_cast<std::uint16_t>(dialect ? bad.size() + 2 : bad.size() - 20));
      shape = "a length not a multiple of four";
      break;
    case 4: {  // an unknown attribute the reader must understand
      std::vector<RawAttribute> list = spoiled;
      const RawAttribute unknown{0x7F31, {0, 0, 0, 1}};
      list.insert(rng.chance(500) ? list.begin() : list.end(), unknown);
      bad = encode(list);
      shape = "an unknown comprehension-required attribute";
      break;
    }
    case 5: {  // the mapped address twice: valid, the first is the one that counts
      std::vector<RawAttribute> list = attrs;
      for (const RawAttribute& a : spoiled) {
        if (mapped_type(a.type)) list.push_back(a);
      }
      bad = encode(list);
      shape = "a duplicated attribute";
      valid = true;
      break;
    }
    default: {  // an address of a family that does not exist
      std::vector<RawAttribute> list = spoiled;
      for (RawAttribute& a : list) {
        if (mapped_type(a.type) && a.value.size() >= 2) a.value[1] = 0x03;
      }
      bad = encode(list);
      shape = "an address of an unknown family";
      break;
    }
  }
  Datagram d = good;
  d.bytes = std::move(bad);
  d.malformed = !valid;
  ++malformed_answers;
  sched().trace(std::string("server sends a malformed copy: ") + shape);
  // Before or after the good one, never lost: it draws nothing of the seed's.
  const Micros delay = rng.range(kMs, std::max(kMs, config_.max_delay));
  sched().at(sched().now() + delay, kWorld, "", [this, d] { arrive(d); });
}

}  // namespace sim
