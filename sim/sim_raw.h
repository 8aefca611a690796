// What a real network checks of a packet the library built itself.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// Empty when the IPv4 and UDP headers are sound (version, header length,
// total and UDP lengths against the bytes sent, UDP as the protocol, both
// checksums); otherwise why a NAT or host would drop the packet.
std::string raw_packet_fault(const std::uint8_t* packet, std::uint32_t length);

}  // namespace sim
