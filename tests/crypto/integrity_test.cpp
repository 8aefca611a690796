// MESSAGE-INTEGRITY: requests signed by the library and responses checked
// by it, against messages and digests built by hand here with OpenSSL's HMAC.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "codec/stun_codec.h"
#include "crypto/stun_crypto.h"
#include "engine/stun_engine.h"
#include "log_capture.h"
#include "module/stun_context.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kTid[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                          0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
const uint8_t kKey[20] = {0x5A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                          0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0xA5};
const uint32_t kUserName = 0x11223344u;

// Mask bytes: the first attribute's length field modulo 17, which is the
// same number in both orders (256 is 1 modulo 17).
const uint8_t kMaskUserName = 4;        // length 4
const uint8_t kMaskResponseAddr = 8;    // length 8
const uint8_t kMaskNone = 0x3C;

const uint32_t kOrders[] = {1, 0};

void Put16(Bytes &b, uint32_t order, uint16_t v)
{
    uint8_t hi = static_cast<uint8_t>(v >> 8), lo = static_cast<uint8_t>(v);
    if (order == 1) {
        b.insert(b.end(), {hi, lo});
    } else {
        b.insert(b.end(), {lo, hi});
    }
}

void Put32(Bytes &b, uint32_t order, uint32_t v)
{
    if (order == 1) {
        Put16(b, 1, static_cast<uint16_t>(v >> 16));
        Put16(b, 1, static_cast<uint16_t>(v));
    } else {
        Put16(b, 0, static_cast<uint16_t>(v));
        Put16(b, 0, static_cast<uint16_t>(v >> 16));
    }
}

// The header's length is held low byte first in a buffer, whatever the order.
void SetLength(Bytes &m, size_t len)
{
    m[2] = static_cast<uint8_t>(len);
    m[3] = static_cast<uint8_t>(len >> 8);
}

Bytes Header(uint16_t type)
{
    Bytes m = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), 20, 0};
    m.insert(m.end(), kTid, kTid + 16);
    return m;
}

void AppendUserName(Bytes &m, uint32_t order)
{
    Put16(m, order, 6);
    Put16(m, order, 4);
    Put32(m, order, kUserName);
    SetLength(m, m.size());
}

// MESSAGE-INTEGRITY over m as it stands (its length reading m.size() while
// hashed), masked with mask.
void AppendMI(Bytes &m, uint32_t order, const uint8_t *key, uint8_t mask)
{
    Bytes input = m;
    SetLength(input, input.size());
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    ASSERT_NE(HMAC(EVP_sha1(), key, 20, input.data(), input.size(), digest, &len), nullptr);
    ASSERT_EQ(len, 20u);
    Put16(m, order, 8);
    Put16(m, order, 20);
    for (unsigned i = 0; i < 20; i++) {
        m.push_back(static_cast<uint8_t>(digest[i] ^ mask));
    }
    SetLength(m, m.size());
}

// A received message in a heap block of exactly its size, so that a read
// past the received bytes shows under AddressSanitizer.
struct Received {
    explicit Received(const Bytes &m) : n(m.size()), p(new uint8_t[m.size()])
    {
        std::memcpy(p.get(), m.data(), n);
    }
    Bytes bytes() const { return Bytes(p.get(), p.get() + n); }
    size_t n;
    std::unique_ptr<uint8_t[]> p;
};

class Integrity : public ::testing::Test {
protected:
    void SetUp() override
    {
        gSTUN_ulUserName = kUserName;
        std::memcpy(gSTUN_aucPassword, kKey, sizeof kKey);
        std::memset(&node, 0, sizeof node);
        node.ucFlags = 0xA0;
        node.usRequestKind = STUN_KIND_BINDING_TIME;
    }

    // Signs as a request's sender does: a failure ends the transaction.
    void Sign(uint8_t *msg)
    {
        std::lock_guard<STUN_TABLE_LOCK> lock(gSTUN_mtxFSM);
        (void)STUN_AddCredentials(&node, msg);
    }

    uint32_t Check(Received &rx, uint32_t order, const uint8_t *key = kKey)
    {
        STUN_MSG_INFO info = {order, static_cast<uint32_t>(rx.n), STUN_FRAMING_DIALECT, 0, 0};
        return STUN_CheckMsgIntegrity(rx.p.get(), key, &info);
    }

    STUN_FSM_NODE node;
};

}  // namespace

// A bare Binding Request becomes 52 bytes: USERNAME at 20, MESSAGE-INTEGRITY
// at 28 over the first 28 bytes (length reading 28), masked from USERNAME.
TEST_F(Integrity, BareRequestIsSignedAs52Bytes)
{
    for (uint32_t order : kOrders) {
        SCOPED_TRACE(order);
        gSTUN_ulNetworkOrder = order;
        SetUp();
        uint8_t buf[STUN_MAX_MSG_LEN] = {0};
        STUN_InitMsgHeader(buf, STUN_BINDING_REQUEST, kTid);
        Sign(buf);

        Bytes expected = Header(STUN_BINDING_REQUEST);
        AppendUserName(expected, order);
        AppendMI(expected, order, kKey, kMaskUserName);
        ASSERT_EQ(expected.size(), 52u);
        EXPECT_EQ(STUN_GetMsgLength(buf), 52u);
        EXPECT_EQ(Bytes(buf, buf + 52), expected);

        EXPECT_EQ(node.ucFlags, 0xA1);
        EXPECT_EQ(uint32_t{node.ulUserName}, kUserName);  // packed: compare a copy
        EXPECT_EQ(std::memcmp(node.aucPassword, kKey, 20), 0);
        STUN_APP_ERROR_MSG note;
        EXPECT_EQ(STUN_ReadAppErrorMsg(&note), 0u);
    }
}

// With RESPONSE-ADDRESS first the request becomes 64 bytes and the mask
// comes from RESPONSE-ADDRESS.
TEST_F(Integrity, RequestWithResponseAddressIsSignedAs64Bytes)
{
    for (uint32_t order : kOrders) {
        SCOPED_TRACE(order);
        gSTUN_ulNetworkOrder = order;
        uint8_t buf[STUN_MAX_MSG_LEN] = {0};
        STUN_InitMsgHeader(buf, STUN_BINDING_REQUEST, kTid);
        STUN_ADDRESS_ATTR addr = {STUN_ATTR_RESPONSE_ADDRESS, 8, 0, 1, 3478, 0};
        const uint8_t ip[4] = {192, 0, 2, 1};
        std::memcpy(&addr.ulAddress, ip, 4);
        ASSERT_EQ(STUN_AddAttribute(buf, &addr, STUN_MAX_MSG_LEN), 1u);
        Sign(buf);

        Bytes expected = Header(STUN_BINDING_REQUEST);
        if (order == 1) {
            expected.insert(expected.end(), {0x00, 0x02, 0x00, 0x08, 0x00, 0x01, 0x0D, 0x96,
                                             0xC0, 0x00, 0x02, 0x01});
        } else {
            expected.insert(expected.end(), {0x02, 0x00, 0x08, 0x00, 0x00, 0x01, 0x96, 0x0D,
                                             0xC0, 0x00, 0x02, 0x01});
        }
        AppendUserName(expected, order);
        AppendMI(expected, order, kKey, kMaskResponseAddr);
        ASSERT_EQ(expected.size(), 64u);
        EXPECT_EQ(Bytes(buf, buf + 64), expected);
    }
}

// The check reads the message in its recorded order (the one in force is
// the other one here), passes it, refuses every changed byte and a changed
// key, and leaves the bytes as they were either way.
TEST_F(Integrity, CheckRefusesAnyChangeAndLeavesMessage)
{
    // Offsets whose change breaks the walk or the length rather than the
    // digest: header length, USERNAME length, MESSAGE-INTEGRITY type and length.
    const size_t structural[] = {2, 3, 22, 23, 28, 29, 30, 31};
    for (uint32_t order : kOrders) {
        SCOPED_TRACE(order);
        Bytes msg = Header(STUN_BINDING_RESPONSE);
        AppendUserName(msg, order);
        AppendMI(msg, order, kKey, kMaskUserName);
        gSTUN_ulNetworkOrder = 1 - order;

        LogCapture log;
        Received good(msg);
        EXPECT_EQ(Check(good, order), 1u);
        EXPECT_EQ(good.bytes(), msg);
        EXPECT_EQ(log.text(), "");

        uint8_t otherKey[20];
        std::memcpy(otherKey, kKey, 20);
        otherKey[19] ^= 0x80;
        EXPECT_EQ(Check(good, order, otherKey), 0u);
        EXPECT_TRUE(log.has("STUN_CheckMsgIntegrity", "ERROR", "Message Integrity is not satisfied"));
        EXPECT_EQ(good.bytes(), msg);

        for (size_t i = 0; i < msg.size(); i++) {
            SCOPED_TRACE(i);
            Bytes changed = msg;
            changed[i] ^= 0x01;
            Received rx(changed);
            log.clear();
            EXPECT_EQ(Check(rx, order), 0u);
            EXPECT_EQ(rx.bytes(), changed);
            bool isStructural = std::find(std::begin(structural), std::end(structural), i) !=
                                std::end(structural);
            if (!isStructural) {
                EXPECT_TRUE(
                    log.has("STUN_CheckMsgIntegrity", "ERROR", "Message Integrity is not satisfied"));
            }
        }
    }
}

// Only MESSAGE-INTEGRITY: the digest covers the 20-byte header alone and
// uses the default mask.
TEST_F(Integrity, ResponseWithOnlyIntegrityUsesDefaultMask)
{
    for (uint32_t order : kOrders) {
        SCOPED_TRACE(order);
        Bytes msg = Header(STUN_BINDING_RESPONSE);
        AppendMI(msg, order, kKey, kMaskNone);
        ASSERT_EQ(msg.size(), 44u);
        Received rx(msg);
        EXPECT_EQ(Check(rx, order), 1u);
        EXPECT_EQ(rx.bytes(), msg);
    }
}

TEST_F(Integrity, CheckNeedsIntegrityLast)
{
    for (uint32_t order : kOrders) {
        SCOPED_TRACE(order);
        LogCapture log;

        // A correct MESSAGE-INTEGRITY followed by one more attribute.
        Bytes trailing = Header(STUN_BINDING_RESPONSE);
        AppendUserName(trailing, order);
        AppendMI(trailing, order, kKey, kMaskUserName);
        Put16(trailing, order, STUN_ATTR_CHANGE_REQUEST);
        Put16(trailing, order, 4);
        Put32(trailing, order, 0);
        SetLength(trailing, trailing.size());
        Received rx1(trailing);
        EXPECT_EQ(Check(rx1, order), 0u);
        EXPECT_TRUE(log.has("STUN_CheckMsgIntegrity", "ERROR", "Message Integrity is not satisfied"));

        log.clear();
        Bytes unsigned_ = Header(STUN_BINDING_RESPONSE);
        AppendUserName(unsigned_, order);
        Received rx2(unsigned_);
        EXPECT_EQ(Check(rx2, order), 0u);
        EXPECT_TRUE(log.has("STUN_CheckMsgIntegrity", "ERROR", "STUN_FindAttribute Failed"));
    }
}

// Malformed messages are refused without a read past the received bytes.
TEST_F(Integrity, MalformedIntegrityIsRefusedWithinReceivedBytes)
{
    const uint32_t order = 1;
    Bytes valid = Header(STUN_BINDING_RESPONSE);
    AppendUserName(valid, order);
    AppendMI(valid, order, kKey, kMaskUserName);

    Bytes longHeader = valid;  // claims 60 bytes, 52 arrived
    SetLength(longHeader, 60);
    Bytes truncated(valid.begin(), valid.end() - 1);  // claims 52, 51 arrived
    Bytes shortValue = Header(STUN_BINDING_RESPONSE);  // value of 4 bytes, at the end
    AppendUserName(shortValue, order);
    shortValue.insert(shortValue.end(), {0x00, 0x08, 0x00, 0x04, 1, 2, 3, 4});
    SetLength(shortValue, shortValue.size());
    Bytes emptyValue = Header(STUN_BINDING_RESPONSE);  // length 24 with the attribute
    emptyValue.insert(emptyValue.end(), {0x00, 0x08, 0x00, 0x00});
    SetLength(emptyValue, emptyValue.size());

    struct {
        const char *name;
        const Bytes &msg;
        const char *error;
    } const cases[] = {
        {"header length above received bytes", longHeader, "Invalid MESSAGE-INTEGRITY attribute"},
        {"attribute cut off by the received bytes", truncated, "STUN_FindAttribute Failed"},
        {"value shorter than 20 bytes", shortValue, "Invalid MESSAGE-INTEGRITY attribute"},
        {"header length below 44", emptyValue, "Invalid MESSAGE-INTEGRITY attribute"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Received rx(c.msg);
        EXPECT_EQ(Check(rx, order), 0u);
        EXPECT_TRUE(log.has("STUN_CheckMsgIntegrity", "ERROR", c.error));
        EXPECT_EQ(rx.bytes(), c.msg);
    }
}

TEST_F(Integrity, CreateOnSignedMessageReproducesItsValue)
{
    gSTUN_ulNetworkOrder = 1;
    Bytes msg = Header(STUN_BINDING_REQUEST);
    AppendUserName(msg, 1);
    AppendMI(msg, 1, kKey, kMaskUserName);
    Bytes copy = msg;
    uint8_t digest[20];
    ASSERT_EQ(STUN_CreateMsgIntegrity(copy.data(), kKey, digest), 1u);
    EXPECT_EQ(Bytes(digest, digest + 20), Bytes(msg.begin() + 32, msg.end()));
    EXPECT_EQ(copy, msg);
}

TEST_F(Integrity, NullArgumentsAreRefused)
{
    LogCapture log;
    uint8_t buf[64] = {0};
    uint8_t digest[20];
    STUN_InitMsgHeader(buf, STUN_BINDING_REQUEST, kTid);
    EXPECT_EQ(STUN_CreateMsgIntegrity(nullptr, kKey, digest), 0u);
    EXPECT_EQ(STUN_CreateMsgIntegrity(buf, nullptr, digest), 0u);
    EXPECT_EQ(STUN_CreateMsgIntegrity(buf, kKey, nullptr), 0u);
    EXPECT_TRUE(log.has("STUN_CreateMsgIntegrity", "ERROR", "Input parameters are NULL"));
    EXPECT_EQ(STUN_CheckMsgIntegrity(nullptr, kKey, nullptr), 0u);
    EXPECT_EQ(STUN_CheckMsgIntegrity(buf, nullptr, nullptr), 0u);
    EXPECT_TRUE(log.has("STUN_CheckMsgIntegrity", "ERROR", "Input parameters are NULL"));
}

// Room for USERNAME and MESSAGE-INTEGRITY within 512 bytes: a message that
// reaches exactly 512 is signed; one where either attribute does not fit
// releases the node and reports (kind, 18).
TEST_F(Integrity, SigningBeyondCapacityReleasesNodeAndReports)
{
    struct {
        size_t prefix;
        bool fits;
        uint16_t lengthAfter;
    } const cases[] = {
        {480, true, 512},   // both fit, exactly
        {500, false, 508},  // USERNAME fits, MESSAGE-INTEGRITY does not
        {510, false, 510},  // USERNAME does not fit
    };
    for (uint32_t order : kOrders) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "order " << order << " prefix " << c.prefix);
            gSTUN_ulNetworkOrder = order;
            SetUp();
            LogCapture log;
            // One filler attribute up to the prefix length.
            Bytes msg = Header(STUN_BINDING_REQUEST);
            Put16(msg, order, 0x0020);
            Put16(msg, order, static_cast<uint16_t>(c.prefix - 24));
            msg.resize(c.prefix, 0xEE);
            SetLength(msg, msg.size());
            uint8_t buf[600] = {0};
            std::memcpy(buf, msg.data(), msg.size());

            Sign(buf);
            STUN_APP_ERROR_MSG note;
            if (c.fits) {
                EXPECT_EQ(STUN_GetMsgLength(buf), c.lengthAfter);
                Bytes expected = msg;
                AppendUserName(expected, order);
                AppendMI(expected, order, kKey, static_cast<uint8_t>((c.prefix - 24) % 17));
                EXPECT_EQ(Bytes(buf, buf + 512), expected);
                EXPECT_EQ(STUN_ReadAppErrorMsg(&note), 0u);
                continue;
            }
            STUN_FSM_NODE released;
            std::memset(&released, 0xFF, sizeof released);
            EXPECT_EQ(std::memcmp(&node, &released, sizeof node), 0);
            EXPECT_TRUE(log.has("STUN_AddUserNameandMI", "ERROR", "STUN_AddAttribute failed"));
            ASSERT_EQ(STUN_ReadAppErrorMsg(&note), 1u);
            EXPECT_EQ(uint8_t{note.ucRequestKind}, STUN_KIND_BINDING_TIME);
            EXPECT_EQ(uint16_t{note.usErrorCode}, STUN_APP_ERR_LOCAL_FAILURE);
            EXPECT_EQ(STUN_ReadAppErrorMsg(&note), 0u);
            EXPECT_EQ(STUN_GetMsgLength(buf), c.lengthAfter);
        }
    }
}
