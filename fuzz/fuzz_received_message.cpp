// A datagram from the network, through everything the library does with it:
// the receipt step, the attribute walks, address decoding, the integrity
// check, and the dispatcher with its responder and answer handlers.
//
// Control byte:
//   bit 0     wire order in force (1 most significant byte first)
//   bit 1     integrity mode (credentials held, so nothing asks for new ones)
//   bits 2-4  state of the node the datagram's transaction ID is given to
//   bit 5     that node's last request carried MESSAGE-INTEGRITY
//   bit 6     no node at all
//
// No socket is ever opened: the library's sockets stay invalid, so every
// send fails at once and the failure paths run instead of timers. Answers
// whose handling would start a timer (binding lifetime states) or the TCP
// shared-secret exchange (error 400/2) are given no node.
#include <cstring>
#include <memory>
#include <mutex>

#include "codec/stun_codec.h"
#include "crypto/stun_crypto.h"
#include "engine/stun_engine.h"
#include "fuzz_common.h"
#include "fuzz_library.h"
#include "module/stun_context.h"
#include "module/stun_module.h"
#include "platform/zam.h"
#include "transport/stun_transport.h"
#include "transport/zam_net.h"

namespace {

using stunc_fuzz::exact_copy;
using stunc_fuzz::init_module_once;

using stunc_fuzz::kKey;

constexpr std::uint32_t kPeerIP = 0x0100007Fu;  // 127.0.0.1, network order
constexpr std::uint16_t kPeerPort = 40000;
constexpr std::uint32_t kUserName = 0x11223344u;

// Node states whose answers run without timers; index by bits 2-4.
constexpr std::uint32_t kStates[8] = {
    STUN_STATE_FIND_EXTERNAL_IP,      STUN_STATE_FIND_NAT_TEST_ONE,
    STUN_STATE_FIND_NAT_TEST_TWO_OPEN, STUN_STATE_FIND_NAT_TEST_TWO_NAT,
    STUN_STATE_FIND_NAT_CHANGED_ADDR, STUN_STATE_FIND_NAT_TEST_THREE,
    STUN_STATE_FIND_NAT_TEST_ONE,     STUN_STATE_FIND_EXTERNAL_IP,
};

// The part of a received message that may be read: the header's length, and
// no further than the bytes that arrived.
std::uint32_t readable(const std::uint8_t* msg, const STUN_MSG_INFO& info) {
  const std::uint32_t length = STUN_GetMsgLength(msg);
  return length < info.ulBytes ? length : info.ulBytes;
}

bool is_address_type(std::uint16_t type) {
  return type == STUN_ATTR_MAPPED_ADDRESS || type == STUN_ATTR_RESPONSE_ADDRESS ||
         type == STUN_ATTR_SOURCE_ADDRESS || type == STUN_ATTR_CHANGED_ADDRESS;
}

void walk_attributes(std::uint8_t* msg, const STUN_MSG_INFO& info) {
  const std::uint32_t limit = readable(msg, info);
  unsigned walked = 0;
  volatile std::uint8_t sink = 0;
  for (std::uint8_t* attr = STUN_GetNextAttribute(msg, nullptr, &info); attr != nullptr;
       attr = STUN_GetNextAttribute(msg, attr, &info)) {
    // Every attribute takes at least its 4-byte header of what arrived.
    FUZZ_CHECK(limit >= STUN_MSG_HEADER_LEN && ++walked <= (limit - STUN_MSG_HEADER_LEN) / 4);
    const std::uint32_t offset = static_cast<std::uint32_t>(attr - msg);
    const std::uint16_t length = STUN_AttrLength(attr, &info);
    FUZZ_CHECK(offset >= STUN_MSG_HEADER_LEN && offset + 4 + length <= limit);
    for (std::uint32_t i = 0; i < 4u + length; ++i) sink = static_cast<std::uint8_t>(sink ^ attr[i]);
    // Readers decode an address only when its value is whole, as here.
    if (is_address_type(STUN_AttrType(attr, &info)) && length >= 8) {
      STUN_ADDRESS_ATTR address;
      STUN_DecodeAddressAttr(attr, &info, &address);
      sink = static_cast<std::uint8_t>(sink ^ address.ucFamily);
    }
  }
  for (std::uint16_t type = 0; type <= 10; ++type) {
    const std::uint8_t* attr = STUN_FindAttribute(msg, type, &info);
    if (attr == nullptr) continue;
    const std::uint32_t offset = static_cast<std::uint32_t>(attr - msg);
    FUZZ_CHECK(STUN_AttrType(attr, &info) == type);
    FUZZ_CHECK(offset + 4 + STUN_AttrLength(attr, &info) <= limit);
  }
}

void check_integrity(std::uint8_t* msg, std::size_t size, const STUN_MSG_INFO& info) {
  // The check lowers the header's length while hashing: it must put it back.
  const std::unique_ptr<std::uint8_t[]> before = exact_copy(msg, size);
  (void)STUN_CheckMsgIntegrity(msg, kKey, &info);
  FUZZ_CHECK(std::memcmp(before.get(), msg, size) == 0);
}

// Whether the answer would start the shared-secret exchange over TCP.
bool asks_for_new_credentials(const std::uint8_t* data, std::size_t size, std::uint32_t order) {
  const std::unique_ptr<std::uint8_t[]> msg = exact_copy(data, size);
  gSTUN_ulNetworkOrder = order;
  STUN_MSG_INFO info{};
  STUN_DecodeReceivedDatagram(msg.get(), static_cast<std::uint32_t>(size), &info);
  // A standard server's error asks for nothing the library can give.
  if (info.ulFraming != STUN_FRAMING_DIALECT) return false;
  if (STUN_GetMsgType(msg.get()) != STUN_BINDING_ERROR_RESPONSE) return false;
  const std::uint8_t* attr = STUN_FindAttribute(msg.get(), STUN_ATTR_ERROR_CODE, &info);
  if (attr == nullptr || STUN_AttrLength(attr, &info) < 4) return false;
  return STUN_DecodeShort(attr + 4, order) == 400 && STUN_DecodeShort(attr + 6, order) == 2;
}

void claim_node(const std::uint8_t* tid, std::uint8_t control) {
  std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
  const std::uint16_t index = STUN_GetVacantNodeFromFSM();
  FUZZ_CHECK(index != STUN_INVALID_INDEX);
  STUN_FSM_NODE& node = gSTUN_pstFSM[index];
  std::memcpy(node.aucTransactionId, tid, STUN_TID_LEN);
  node.ulState = kStates[(control >> 2) & 7];
  node.usRequestKind = node.ulState == STUN_STATE_FIND_EXTERNAL_IP ? STUN_KIND_EXTERNAL_IP
                                                                   : STUN_KIND_NAT_TYPE;
  node.ucStatus = 1;
  node.ucFlags = (control & 0x20) ? 1 : 0;
  node.usFromPort = STUN_MAIN_PORT;
  node.usProbeInterval = 0;
  // A saved request, so that a resend has something to send.
  STUN_InitMsgHeader(node.aucSavedRequest, STUN_BINDING_REQUEST, tid);
  node.usSavedLength = STUN_MSG_HEADER_LEN;
  std::memset(&node.stChangedAddr, 0, sizeof node.stChangedAddr);
  std::memset(&node.stMappedAddr, 0, sizeof node.stMappedAddr);
}

void dispatch(const std::uint8_t* data, std::size_t size, std::uint8_t control) {
  const std::uint32_t order = control & 1;
  (void)STUN_InitialModule(2);
  gSTUN_ulMsgIntegrity = (control >> 1) & 1;
  gSTUN_ulUserName = kUserName;
  std::memcpy(gSTUN_aucPassword, kKey, sizeof kKey);
  if (size >= STUN_MSG_HEADER_LEN && (control & 0x40) == 0 &&
      !asks_for_new_credentials(data, size, order)) {
    claim_node(data + 4, control);
  }
  gSTUN_ulNetworkOrder = order;

  const std::uint32_t live = ZAM_GetLiveAllocCount();
  const std::unique_ptr<std::uint8_t[]> msg = exact_copy(data, size);
  STUN_SendSelfMessage(msg.get(), static_cast<std::int32_t>(size), kPeerIP, kPeerPort);
  // Nothing is left behind: no record, no buffer, and no timer block.
  FUZZ_CHECK(ZAM_GetLiveAllocCount() == live);

  STUN_APP_ERROR_MSG note;
  while (STUN_ReadAppErrorMsg(&note) == 1) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > stunc_fuzz::kMaxInput) return 0;
  const std::uint8_t control = data[0];
  ++data;
  --size;
  // The receive buffer holds 1024 bytes; the kernel cuts a longer datagram.
  if (size > STUN_PKT_BUFF_SIZE) size = STUN_PKT_BUFF_SIZE;
  init_module_once();

  // The receipt step needs a whole header, as the receive task ensures.
  if (size >= STUN_MSG_HEADER_LEN) {
    const std::unique_ptr<std::uint8_t[]> msg = exact_copy(data, size);
    gSTUN_ulNetworkOrder = control & 1;
    STUN_MSG_INFO info{};
    STUN_DecodeReceivedDatagram(msg.get(), static_cast<std::uint32_t>(size), &info);
    // The dialect is read in the order in force, the standard framing in
    // network order, and its length then counts the header too.
    FUZZ_CHECK(info.ulWireOrder ==
               (info.ulFraming == STUN_FRAMING_STANDARD ? 1u : (control & 1u)));
    FUZZ_CHECK(info.ulFraming != STUN_FRAMING_STANDARD || STUN_GetMsgLength(msg.get()) == size);
    walk_attributes(msg.get(), info);
    check_integrity(msg.get(), size, info);
  }
  dispatch(data, size, control);
  return 0;
}
