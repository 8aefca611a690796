#include "sim_raw.h"

namespace sim {

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The ones' complement sum of RFC 1071, in network order, seeded with sum.
std::uint32_t add_words(std::uint32_t sum, const std::uint8_t* p, std::uint32_t n) {
  for (std::uint32_t i = 0; i + 1 < n; i += 2) sum += be16(p + i);
  if (n % 2 != 0) sum += static_cast<std::uint32_t>(p[n - 1]) << 8;
  return sum;
}

std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

}  // namespace

std::string raw_packet_fault(const std::uint8_t* packet, std::uint32_t length) {
  if (length < 28) return "shorter than its headers";
  if (packet[0] != 0x45) return "not IPv4 with a 20-byte header";
  if (be16(packet + 2) != length) return "IPv4 total length " + std::to_string(be16(packet + 2)) +
                                         " for " + std::to_string(length) + " bytes";
  if ((be16(packet + 6) & 0x3FFF) != 0) return "a fragment";
  if (packet[9] != 17) return "protocol " + std::to_string(packet[9]) + ", not UDP";
  if (fold(add_words(0, packet, 20)) != 0xFFFF) return "bad IPv4 header checksum";
  const std::uint8_t* udp = packet + 20;
  const std::uint32_t udp_length = be16(udp + 4);
  if (udp_length != length - 20) return "UDP length " + std::to_string(udp_length) + " for " +
                                        std::to_string(length - 20) + " bytes";
  // A zero UDP checksum means none was computed, which IPv4 allows.
  if (be16(udp + 6) == 0) return "";
  std::uint32_t sum = add_words(0, packet + 12, 8);  // source and destination address
  sum += 17 + udp_length;
  if (fold(add_words(sum, udp, udp_length)) != 0xFFFF) return "bad UDP checksum";
  return "";
}

}  // namespace sim
