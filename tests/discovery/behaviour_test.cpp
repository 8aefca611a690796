// The behaviour report as read from what a run observed, and the verdict's
// decision table. Each case is one NAT's answers; what they do not prove
// must stay unknown.
#include <gtest/gtest.h>

#include <cstring>

#include "discovery/stun_behaviour.h"

namespace {

constexpr uint32_t kPublic = 0x0A0B0C0Du;
constexpr uint32_t kOtherPublic = 0x0A0B0C0Eu;

STUN_ADDRESS_ATTR Mapped(uint32_t address, uint16_t port)
{
    STUN_ADDRESS_ATTR a{};
    a.ulAddress = address;
    a.usPort = port;
    return a;
}

// A NAT that answered everything its behaviour lets through: endpoint-
// independent, endpoint-independent filtering, ports kept.
STUN_BEH_OBSERVED FullCone()
{
    STUN_BEH_OBSERVED s;
    std::memset(&s, 0, sizeof s);
    for (uint32_t i = 0; i < STUN_BEH_ALLOC_COUNT; ++i) {
        s.abAllocAnswered[i] = true;
        s.ausAllocLocal[i] = static_cast<uint16_t>(40000 + 37 * i);
        s.ausAllocPublic[i] = s.ausAllocLocal[i];
    }
    s.bPrimary = s.bOtherAddr = s.bOtherBoth = s.bOtherPort = true;
    s.stPrimary = s.stOtherAddr = s.stOtherBoth = Mapped(kPublic, 40000);
    s.bFilterAlive = true;
    s.bChangeBoth = s.bChangePort = true;
    s.bHairpinSilent = true;
    return s;
}

STUNC_BEHAVIOUR Read(const STUN_BEH_OBSERVED &s)
{
    STUNC_BEHAVIOUR b;
    STUN_ReadBehaviour(&s, &b);
    return b;
}

TEST(BehaviourReport, MappingFromTheThreeDestinations)
{
    STUN_BEH_OBSERVED s = FullCone();
    EXPECT_EQ(Read(s).ulMapping, STUNC_BEH_ENDPOINT_INDEPENDENT);

    // Another address gives another mapping, the other port there the same.
    s.stOtherAddr = s.stOtherBoth = Mapped(kOtherPublic, 40000);
    EXPECT_EQ(Read(s).ulMapping, STUNC_BEH_ADDRESS_DEPENDENT);
    s.stOtherBoth = Mapped(kOtherPublic, 40001);
    EXPECT_EQ(Read(s).ulMapping, STUNC_BEH_ADDRESS_PORT_DEPENDENT);
    // A different port alone is a different mapping too.
    s.stOtherAddr = Mapped(kPublic, 40002);
    s.stOtherBoth = Mapped(kPublic, 40003);
    EXPECT_EQ(Read(s).ulMapping, STUNC_BEH_ADDRESS_PORT_DEPENDENT);

    // Without the answer from both other ones, dependent of what is unknown.
    s.bOtherBoth = false;
    EXPECT_EQ(Read(s).ulMapping, STUNC_BEH_UNKNOWN);
    s = FullCone();
    s.bOtherAddr = false;
    EXPECT_EQ(Read(s).ulMapping, STUNC_BEH_UNKNOWN);
}

TEST(BehaviourReport, FilteringOnlyFromAnswersAndSilenceThatCount)
{
    struct Case {
        const char *what;
        bool both, bothSilent, port, portSilent, alive, otherBoth, otherPort;
        uint32_t want;
    } cases[] = {
        {"answered from the other address and port", true, false, true, false, true, true, true,
         STUNC_BEH_ENDPOINT_INDEPENDENT},
        {"other address silent, other port answered", false, true, true, false, true, true, true,
         STUNC_BEH_ADDRESS_DEPENDENT},
        {"both silent", false, true, false, true, true, true, true,
         STUNC_BEH_ADDRESS_PORT_DEPENDENT},
        // Silence that proves nothing.
        {"other address never shown to reach this NAT", false, true, true, false, true, false,
         true, STUNC_BEH_UNKNOWN},
        {"the filtering socket's own path not shown alive", false, true, true, false, false,
         true, true, STUNC_BEH_UNKNOWN},
        {"other port never shown to reach this NAT", false, true, false, true, true, true, false,
         STUNC_BEH_UNKNOWN},
        {"change of both refused or answered from elsewhere", false, false, true, false, true,
         true, true, STUNC_BEH_UNKNOWN},
        {"change of port neither answered nor silent", false, true, false, false, true, true,
         true, STUNC_BEH_UNKNOWN},
    };
    for (const Case &c : cases) {
        STUN_BEH_OBSERVED s = FullCone();
        s.bChangeBoth = c.both;
        s.bChangeBothSilent = c.bothSilent;
        s.bChangePort = c.port;
        s.bChangePortSilent = c.portSilent;
        s.bFilterAlive = c.alive;
        s.bOtherBoth = c.otherBoth;
        s.bOtherPort = c.otherPort;
        EXPECT_EQ(Read(s).ulFiltering, c.want) << c.what;
    }
}

TEST(BehaviourReport, HairpinningNeedsTheNatShownWorking)
{
    STUN_BEH_OBSERVED s = FullCone();
    EXPECT_EQ(Read(s).ulHairpinning, STUNC_BEH_NO);
    s.bHairpin = true;
    s.bHairpinSilent = false;
    EXPECT_EQ(Read(s).ulHairpinning, STUNC_BEH_YES);
    s.bHairpin = false;
    s.bHairpinSilent = true;
    s.bPrimary = false;
    EXPECT_EQ(Read(s).ulHairpinning, STUNC_BEH_UNKNOWN);
}

TEST(BehaviourReport, AllocationPatternAndStep)
{
    struct Case {
        const char *what;
        uint16_t pub[STUN_BEH_ALLOC_COUNT];
        uint8_t answered;  // bit i: binding i answered
        uint32_t want;
        int32_t step;
    } cases[] = {
        {"one step throughout", {20000, 20001, 20002, 20003, 20004, 20005, 20006}, 0x7F,
         STUNC_ALLOC_SEQUENTIAL, 1},
        {"a step of two downwards", {30000, 29998, 29996, 29994, 29992, 29990, 29988}, 0x7F,
         STUNC_ALLOC_SEQUENTIAL, -2},
        {"unanswered bindings still took their port", {20000, 0, 0, 20003, 20004, 0, 20006},
         0x59, STUNC_ALLOC_SEQUENTIAL, 1},
        {"across the top of the port range", {65534, 65535, 0, 1, 2, 3, 4}, 0x7F,
         STUNC_ALLOC_SEQUENTIAL, 1},
        {"another host's bindings in between", {20000, 20001, 20003, 20004, 20005, 20007, 20008},
         0x7F, STUNC_ALLOC_SEQUENTIAL, 1},
        // Its first datagrams lost before the NAT, one binding was mapped
        // after the others.
        {"a binding the NAT saw late", {20000, 20001, 20006, 20002, 20003, 20004, 20005}, 0x7F,
         STUNC_ALLOC_SEQUENTIAL, 1},
        {"a step of two, the NAT seeing one late", {20000, 20008, 20002, 20004, 20006, 0, 0}, 0x1F,
         STUNC_ALLOC_SEQUENTIAL, 2},
        {"random", {51234, 20871, 33002, 61877, 1402, 44410, 9031}, 0x7F, STUNC_ALLOC_RANDOM, 0},
        {"increasing, but by far more than a step", {20000, 20400, 20900, 21300, 22000, 22600,
                                                     23100},
         0x7F, STUNC_ALLOC_RANDOM, 0},
        {"back and forth", {20000, 20001, 20000, 20001, 20000, 20001, 20000}, 0x7F,
         STUNC_ALLOC_RANDOM, 0},
        {"too few answered", {20000, 20001, 0, 0, 0, 0, 0}, 0x03, STUNC_BEH_UNKNOWN, 0},
    };
    for (const Case &c : cases) {
        STUN_BEH_OBSERVED s = FullCone();
        for (uint32_t i = 0; i < STUN_BEH_ALLOC_COUNT; ++i) {
            s.abAllocAnswered[i] = (c.answered >> i) & 1u;
            s.ausAllocPublic[i] = c.pub[i];
        }
        STUNC_BEHAVIOUR b = Read(s);
        EXPECT_EQ(b.ulAllocation, c.want) << c.what;
        EXPECT_EQ(b.lAllocationStep, c.step) << c.what;
        EXPECT_EQ(b.ulPortPreservation, STUNC_BEH_NO) << c.what;
    }
}

TEST(BehaviourReport, PreservationFromEveryFirstMapping)
{
    STUN_BEH_OBSERVED s = FullCone();
    STUNC_BEHAVIOUR b = Read(s);
    EXPECT_EQ(b.ulPortPreservation, STUNC_BEH_YES);
    EXPECT_EQ(b.ulAllocation, STUNC_ALLOC_PRESERVED);

    // One binding that did not keep its port: no preservation, and the
    // pattern is read from the ports.
    s.ausAllocPublic[3] = 12345;
    b = Read(s);
    EXPECT_EQ(b.ulPortPreservation, STUNC_BEH_NO);
    EXPECT_EQ(b.ulAllocation, STUNC_ALLOC_RANDOM);

    for (bool &answered : s.abAllocAnswered) {
        answered = false;
    }
    b = Read(s);
    EXPECT_EQ(b.ulPortPreservation, STUNC_BEH_UNKNOWN);
    EXPECT_EQ(b.ulAllocation, STUNC_BEH_UNKNOWN);
}

TEST(BehaviourVerdict, DecisionTable)
{
    const uint32_t U = STUNC_BEH_UNKNOWN, EI = STUNC_BEH_ENDPOINT_INDEPENDENT,
                   AD = STUNC_BEH_ADDRESS_DEPENDENT, APD = STUNC_BEH_ADDRESS_PORT_DEPENDENT;
    struct Case {
        uint32_t mapping, filtering, allocation, want;
    } cases[] = {
        {EI, EI, STUNC_ALLOC_RANDOM, STUNC_VERDICT_DIRECT},
        {EI, AD, STUNC_ALLOC_PRESERVED, STUNC_VERDICT_PUNCH_EIM},
        {EI, APD, STUNC_ALLOC_RANDOM, STUNC_VERDICT_PUNCH_EIM},
        {EI, U, U, STUNC_VERDICT_PUNCH_EIM},
        {AD, APD, STUNC_ALLOC_PRESERVED, STUNC_VERDICT_PUNCH_SAME},
        {APD, APD, STUNC_ALLOC_SEQUENTIAL, STUNC_VERDICT_PUNCH_SAME},
        {U, U, STUNC_ALLOC_SEQUENTIAL, STUNC_VERDICT_PUNCH_SAME},
        {APD, APD, STUNC_ALLOC_RANDOM, STUNC_VERDICT_RELAY},
        {AD, EI, STUNC_ALLOC_RANDOM, STUNC_VERDICT_RELAY},
        // A random allocation decides nothing while the mapping may be
        // endpoint-independent.
        {U, U, STUNC_ALLOC_RANDOM, STUNC_VERDICT_UNKNOWN},
        {APD, APD, U, STUNC_VERDICT_UNKNOWN},
        {U, U, U, STUNC_VERDICT_UNKNOWN},
    };
    for (const Case &c : cases) {
        STUNC_BEHAVIOUR b{};
        b.ulMapping = c.mapping;
        b.ulFiltering = c.filtering;
        b.ulAllocation = c.allocation;
        EXPECT_EQ(STUNC_BehaviourVerdict(&b), c.want)
            << "mapping " << c.mapping << " filtering " << c.filtering << " allocation "
            << c.allocation;
    }
    EXPECT_EQ(STUNC_BehaviourVerdict(nullptr), STUNC_VERDICT_UNKNOWN);
}

}  // namespace
