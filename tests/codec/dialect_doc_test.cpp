// The byte examples of docs/dialect.md, rebuilt with the library's encoder.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codec/stun_codec.h"
#include "crypto/stun_crypto.h"
#include "module/stun_context.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every "<!-- check: NAME -->" block of the document, as bytes.
std::map<std::string, Bytes> DocumentExamples()
{
    // The build supplies the source directory. If the document cannot be opened the map stays
    // empty, and the count check in the test fails.
    std::ifstream in(std::string(STUNC_SOURCE_DIR) + "/docs/dialect.md");
    std::map<std::string, Bytes> examples;
    std::string line, name;
    bool inBlock = false;
    while (std::getline(in, line)) {
        const std::string tag = "<!-- check: ";
        if (line.rfind(tag, 0) == 0) {
            // The name lies between the 12 characters of the tag and the closing " -->". With the
            // closing found at 15, 15 - 12 = 3 characters are taken.
            name = line.substr(tag.size(), line.find(" -->") - tag.size());
        } else if (!name.empty() && line.rfind("```", 0) == 0) {
            if (inBlock) {
                // Forgetting the name at the closing fence makes later code blocks without a tag
                // pass unread.
                name.clear();
            }
            inBlock = !inBlock;
        } else if (inBlock) {
            std::istringstream hex(line);
            std::string byte;
            while (hex >> byte) {
                // Every word in a tagged block must be a hex byte; stoul throws on a word that
                // does not start as a number.
                examples[name].push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
            }
        }
    }
    return examples;
}

const uint8_t kTid[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Converts the header in place, so it comes last, after every attribute has been added using the
// held length.
Bytes OnTheWire(uint8_t *msg)
{
    uint16_t len = STUN_EncodeHeaderForWire(msg, STUN_FRAMING_DIALECT);
    return Bytes(msg, msg + len);
}

Bytes BareRequest(uint32_t order)
{
    // Each builder sets the global order itself and leaves it so. They run in the order of their
    // names, and none may count on what the one before left.
    gSTUN_ulNetworkOrder = order;
    uint8_t msg[20];
    STUN_InitMsgHeader(msg, STUN_BINDING_REQUEST, kTid);
    return OnTheWire(msg);
}

Bytes ResponseAddress(uint32_t order)
{
    gSTUN_ulNetworkOrder = order;
    uint8_t msg[64];
    STUN_InitMsgHeader(msg, STUN_BINDING_REQUEST, kTid);
    STUN_ADDRESS_ATTR a{STUN_ATTR_RESPONSE_ADDRESS, 8, 0, 1, 3478, 0};
    const uint8_t ip[4] = {192, 0, 2, 1};
    std::memcpy(&a.ulAddress, ip, 4);
    STUN_AddAttribute(msg, &a, sizeof msg);
    // Only the 12 bytes of the attribute are returned. The header is never converted here, because
    // the example does not show it.
    return Bytes(msg + 20, msg + 32);
}

Bytes ErrorCode()
{
    gSTUN_ulNetworkOrder = 1;
    uint8_t msg[64];
    STUN_InitMsgHeader(msg, STUN_BINDING_ERROR_RESPONSE, kTid);
    STUN_ERROR_CODE_ATTR e{STUN_ATTR_ERROR_CODE, 8, 400, 2, 0};
    STUN_AddAttribute(msg, &e, sizeof msg);
    return Bytes(msg + 20, msg + 32);
}

Bytes ResponderHeader()
{
    gSTUN_ulNetworkOrder = 1;
    uint8_t msg[44];
    STUN_InitMsgHeader(msg, STUN_BINDING_RESPONSE, kTid);
    STUN_ADDRESS_ATTR mapped{STUN_ATTR_MAPPED_ADDRESS, 8, 0, 1, 0xFFFF, 0xFFFFFFFF};
    // On a little-endian host this value lies in memory as 7F 00 00 01, which is 127.0.0.1. The
    // length of 44, 0x2C, is what the returned header bytes depend on.
    STUN_ADDRESS_ATTR source{STUN_ATTR_SOURCE_ADDRESS, 8, 0, 1, 3478, 0x0100007F};
    STUN_AddAttribute(msg, &mapped, sizeof msg);
    STUN_AddAttribute(msg, &source, sizeof msg);
    Bytes wire = OnTheWire(msg);
    EXPECT_EQ(wire.size(), 44u);
    return Bytes(wire.begin(), wire.begin() + 4);
}

Bytes SignedRequest(uint32_t order)
{
    gSTUN_ulNetworkOrder = order;
    uint8_t key[20];
    for (int i = 0; i < 20; ++i) {
        key[i] = static_cast<uint8_t>(i + 1);
    }
    uint8_t msg[64];
    STUN_InitMsgHeader(msg, STUN_BINDING_REQUEST, kTid);
    STUN_U32_ATTR user{STUN_ATTR_USERNAME, 4, 0x11223344};
    STUN_AddAttribute(msg, &user, sizeof msg);
    STUN_MI_ATTR mi{STUN_ATTR_MESSAGE_INTEGRITY, 20, {}};
    // The digest is taken while the message holds the header and USERNAME only, and must be ready
    // before the record is added, as adding copies it into the message.
    EXPECT_EQ(STUN_CreateMsgIntegrity(msg, key, mi.aucDigest), 1u);
    STUN_AddAttribute(msg, &mi, sizeof msg);
    return OnTheWire(msg);
}

TEST(DialectDocument, EveryExampleIsWhatTheLibrarySends)
{
    const std::map<std::string, std::function<Bytes()>> builders = {
        {"binding-request-network-order", [] { return BareRequest(1); }},
        {"binding-request-lsb-first", [] { return BareRequest(0); }},
        {"response-address-network-order", [] { return ResponseAddress(1); }},
        {"response-address-lsb-first", [] { return ResponseAddress(0); }},
        {"error-code-400-2", ErrorCode},
        {"responder-header", ResponderHeader},
        {"integrity-network-order", [] { return SignedRequest(1); }},
        {"integrity-lsb-first", [] { return SignedRequest(0); }},
    };
    const auto examples = DocumentExamples();
    // Equal counts, together with finding each builder's name below, mean that both lists hold the
    // same names.
    ASSERT_EQ(examples.size(), builders.size()) << "the document and this test list other examples";
    for (const auto &[name, build] : builders) {
        SCOPED_TRACE(name);
        auto it = examples.find(name);
        ASSERT_NE(it, examples.end());
        EXPECT_EQ(build(), it->second);
    }
    // The builders leave the order changed, so 1 is put back for tests that run later in the same
    // process.
    gSTUN_ulNetworkOrder = 1;
}

}  // namespace
