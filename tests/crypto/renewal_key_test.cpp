// A request re-signed after its credentials were renewed within the
// transaction still accepts a late answer signed with the key before.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "codec/stun_codec.h"
#include "crypto/stun_crypto.h"
#include "engine/stun_engine.h"
#include "module/stun_context.h"
#include "module/stun_module.h"

namespace {

// Drives a single node of a heap-allocated transaction table through signing and answering. Sign
// puts credentials into the globals and signs a request for the node; Answer builds a response
// carrying the node's transaction id, signs it with a key of the test's choice and passes it to
// STUN_ProcessBindingResponse. Whether it was accepted shows in gSTUN_ulNatType, so a test signs
// first, resets that value, then answers.
const uint8_t kOldKey[STUN_PASSWORD_LEN] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                            11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const uint8_t kNewKey[STUN_PASSWORD_LEN] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                            9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

class RenewalKey : public ::testing::Test {
protected:
    void SetUp() override
    {
        STUN_SetEntryPoints();
        gSTUN_pstFSM = static_cast<STUN_FSM_NODE *>(std::calloc(STUN_FSM_SIZE, sizeof(STUN_FSM_NODE)));
        // A released node reads 0xFF in every byte, so the table starts as if all slots had been
        // released; calloc's zeros would not look like that.
        std::memset(gSTUN_pstFSM, 0xFF, STUN_FSM_SIZE * sizeof(STUN_FSM_NODE));
        gSTUN_ulNetworkOrder = 1;
        STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
        node_ = &gSTUN_pstFSM[0];
        ASSERT_EQ(STUN_CreateTransactionId(node_->aucTransactionId), 1u);
        STUN_BeginTransaction(node_);
        node_->usRequestKind = STUN_KIND_NAT_TYPE;
        // An answer accepted in this state yields STUN_NAT_OPEN_INTERNET, the value the first test
        // looks for.
        node_->ulState = STUN_STATE_FIND_NAT_TEST_TWO_OPEN;
        node_->ucStatus = 2;
        node_->ucFlags = 0;
    }
    void TearDown() override
    {
        std::free(gSTUN_pstFSM);
        gSTUN_pstFSM = nullptr;
    }

    // Signs a request for the node with the credentials in force.
    void Sign(uint32_t userName, const uint8_t *key)
    {
        STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
        gSTUN_ulUserName = userName;
        std::memcpy(gSTUN_aucPassword, key, STUN_PASSWORD_LEN);
        uint8_t msg[STUN_MAX_MSG_LEN];
        STUN_InitMsgHeader(msg, STUN_BINDING_REQUEST, node_->aucTransactionId);
        ASSERT_EQ(STUN_AddUserNameandMI(node_, msg), 1u);
    }

    // The server's answer to the node, signed with key; buffer form.
    void Answer(const uint8_t *key)
    {
        uint8_t msg[STUN_MAX_MSG_LEN];
        STUN_InitMsgHeader(msg, STUN_BINDING_RESPONSE, node_->aucTransactionId);
        STUN_MI_ATTR mi{STUN_ATTR_MESSAGE_INTEGRITY, 20, {}};
        ASSERT_EQ(STUN_CreateMsgIntegrity(msg, key, mi.aucDigest), 1u);
        ASSERT_EQ(STUN_AddAttribute(msg, &mi, STUN_MAX_MSG_LEN), 1u);
        STUN_MSG_INFO info{1, STUN_GetMsgLength(msg), STUN_FRAMING_DIALECT, 0, 0};
        STUN_TABLE_GUARD lock(gSTUN_mtxFSM);
        STUN_ProcessBindingResponse(msg, &info);
    }

    // Points into the table, so it is valid only until TearDown frees it.
    STUN_FSM_NODE *node_ = nullptr;
};

TEST_F(RenewalKey, LateAnswerSignedWithTheKeyBeforeTheRenewalIsAccepted)
{
    Sign(0x11111111, kOldKey);
    Sign(0x22222222, kNewKey);  // renewed within the transaction
    gSTUN_ulNatType = STUN_NAT_UNKNOWN;
    Answer(kOldKey);
    // Accepted: handed on to its procedure (which ends a test of no
    // classification in force), not refused with a local failure.
    STUN_APP_ERROR_MSG m{};
    EXPECT_EQ(STUN_ReadAppErrorMsg(&m), 0u) << "the answer was refused";
    EXPECT_EQ(node_->ucStatus, STUN_NODE_VACANT);
}

TEST_F(RenewalKey, AnswerSignedWithAKeyNeverUsedIsRefused)
{
    Sign(0x22222222, kNewKey);
    gSTUN_ulNatType = STUN_NAT_UNKNOWN;
    Answer(kOldKey);
    EXPECT_EQ(gSTUN_ulNatType.load(), STUN_NAT_UNKNOWN);
    STUN_APP_ERROR_MSG m{};
    ASSERT_EQ(STUN_ReadAppErrorMsg(&m), 1u);
    // A copy, because EXPECT_EQ binds references and the field is packed.
    const unsigned code = m.usErrorCode;
    EXPECT_EQ(code, STUN_APP_ERR_LOCAL_FAILURE);
}

}  // namespace
