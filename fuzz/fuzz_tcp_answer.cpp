// The shared-secret answer as it arrives over TCP: the receive step of the
// TCP transport (header decoded only when it arrived whole), then the
// answer handler with the exchange's own node in the table.
//
// Control byte:
//   bit 0  wire order in force
//   bit 1  a second node waits for the credentials and is resent
//   bit 2  integrity mode
//   bit 3  the exchange's node holds another transaction ID than the answer's
//
// The resend of a waiting node goes to the main socket, which stays invalid:
// it fails at once, before any timer, and no socket is opened.
#include <cstring>
#include <memory>
#include <mutex>

#include "codec/stun_codec.h"
#include "discovery/stun_discovery.h"
#include "engine/stun_engine.h"
#include "fuzz_common.h"
#include "fuzz_library.h"
#include "module/stun_context.h"
#include "module/stun_module.h"
#include "platform/zam.h"
#include "transport/zam_net.h"

namespace {

using stunc_fuzz::init_module_once;

constexpr std::uint8_t kOtherTid[STUN_TID_LEN] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                                                  0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
constexpr std::uint8_t kWaitingTid[STUN_TID_LEN] = {0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD,
                                                    0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD};

STUN_FSM_NODE& claim(const std::uint8_t* tid, std::uint32_t state) {
  const std::uint16_t index = STUN_GetVacantNodeFromFSM();
  FUZZ_CHECK(index != STUN_INVALID_INDEX);
  STUN_FSM_NODE& node = gSTUN_pstFSM[index];
  std::memcpy(node.aucTransactionId, tid, STUN_TID_LEN);
  node.ulState = state;
  node.usRequestKind = STUN_KIND_NAT_TYPE;
  node.ucStatus = 0;
  node.ucFlags = 0;
  node.usFromPort = STUN_MAIN_PORT;
  STUN_InitMsgHeader(node.aucSavedRequest, STUN_BINDING_REQUEST, tid);
  node.usSavedLength = STUN_MSG_HEADER_LEN;
  return node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > stunc_fuzz::kMaxInput) return 0;
  const std::uint8_t control = data[0];
  ++data;
  --size;
  // The TCP receive buffer holds at most this much of one answer.
  if (size > STUN_PKT_BUFF_SIZE) size = STUN_PKT_BUFF_SIZE;
  init_module_once();

  (void)STUN_InitialModule(2);
  gSTUN_ulNetworkOrder = control & 1;
  gSTUN_ulMsgIntegrity = (control >> 2) & 1;
  gSTUN_ulUserName = STUN_NO_USER_NAME;
  std::memset(gSTUN_aucPassword, 0, sizeof gSTUN_aucPassword);
  {
    std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
    const bool own_id = size >= STUN_MSG_HEADER_LEN && (control & 0x08) == 0;
    claim(own_id ? data + 4 : kOtherTid, STUN_STATE_SHARED_SECRET);
    if (control & 0x02) {
      STUN_FSM_NODE& waiting = claim(kWaitingTid, STUN_STATE_FIND_NAT_TEST_ONE);
      waiting.ucStatus = 1;
      waiting.ucFlags = 0x10;
    }
  }

  const std::uint32_t live = ZAM_GetLiveAllocCount();
  const std::unique_ptr<std::uint8_t[]> msg = stunc_fuzz::exact_copy(data, size);
  STUN_MSG_INFO info{};
  info.ulWireOrder = gSTUN_ulNetworkOrder.load();
  info.ulBytes = static_cast<std::uint32_t>(size);
  if (info.ulBytes >= STUN_MSG_HEADER_LEN) {
    info.ulWireOrder = STUN_DecodeReceivedHeader(msg.get());
  }
  // Takes the table lock itself, as when the exchange hands it the answer.
  STUN_ProcessSharedSecretResponse(msg.get(), &info);
  FUZZ_CHECK(ZAM_GetLiveAllocCount() == live);

  STUN_APP_ERROR_MSG note;
  while (STUN_ReadAppErrorMsg(&note) == 1) {
  }
  return 0;
}
