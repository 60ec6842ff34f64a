/*
 * Checks the constant alarm and event tables themselves, without running a pass of Bastide. Most
 * tests walk AlarmRows(), where 312 + index is the map byte and mask the bit, and hold the rows to
 * what the event file, the traps and the OCPP records need: a fixed order, well-formed texts, and
 * codes, OIDs and force bits that no two rows share.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>

#include "alarm_table.h"
#include "alarm_tables.h"
#include "bastide.h"

namespace {

using namespace alarms;

TEST(AlarmTable, WatchesExactlyTheListedBitsInPassOrder) {
    // Watched bits per alarm byte; bytes 325-338 carry none.
    const std::map<unsigned, unsigned> watched = {
        {312, 0xFF}, {313, 0x3F}, {314, 0xEF}, {315, 0xFF}, {316, 0xFF}, {317, 0xFF},
        {318, 0xFF}, {319, 0xF0}, {320, 0xFE}, {321, 0x3F}, {322, 0xFF}, {323, 0xFF},
        {324, 0x0F}, {339, 0xFF}, {340, 0xFE}, {341, 0xFF}, {342, 0x03}, {343, 0xE2},
    };
    std::map<unsigned, unsigned> seen;
    int previous = -1;
    for (const AlarmRow& row : AlarmRows()) {
        // Orders by byte, then by bit: index 1 with mask 0x20 gives 288, index 2 with mask 0x01
        // gives 513. As each key must exceed the last, a repeated row fails too.
        const int key = row.index * 256 + row.mask;
        EXPECT_GT(key, previous) << "rows out of pass order at " << 312 + row.index;
        previous = key;
        // A row with two bits would pass the comparison of the collected masks below, so it is
        // caught here.
        EXPECT_EQ(__builtin_popcount(row.mask), 1);
        seen[312 + row.index] |= row.mask;
    }
    // Fails both for a listed bit without a row and for a row on a bit not listed.
    EXPECT_EQ(seen, watched);
}

TEST(AlarmTable, CodesAndTextsAreWellFormed) {
    for (const AlarmRow& row : AlarmRows()) {
        SCOPED_TRACE(std::to_string(312 + row.index) + "." + std::to_string(row.mask));
        const std::string code = row.code;
        // An empty code is allowed: such a row writes no event line.
        if (!code.empty()) {
            ASSERT_EQ(code.size(), 4u);
            for (char c : code) EXPECT_TRUE(std::isdigit(c) || (c >= 'A' && c <= 'F'));
        }
        ASSERT_EQ(row.textRaised == nullptr, row.textCleared == nullptr);
        if (row.textRaised == nullptr) continue;
        const std::string raised = row.textRaised, cleared = row.textCleared;
        ASSERT_LT(cleared.size(), 50u);  // fits the record's info field with its NUL
        // Either the name with a blank and "recovered", or a fixed pair of texts.
        if (raised.back() == ' ') EXPECT_EQ(cleared, raised + "recovered");
        else EXPECT_TRUE(cleared == raised + " recovered" || row.index == 0) << cleared;
        EXPECT_TRUE(row.ocpp16);
    }
}

TEST(AlarmTable, EventCodesAreUniqueAndTrapsFollowTheTable) {
    // The rows that send no trap, from the alarm table; every other row traps.
    const std::set<std::pair<unsigned, unsigned>> noTrap = {
        {312, 0x02}, {312, 0x04}, {312, 0x08}, {312, 0x80}, {340, 0x40},
    };
    std::map<std::string, unsigned> codes;
    std::set<std::string> oids;
    for (const AlarmRow& row : AlarmRows()) {
        const unsigned byte = 312 + row.index;
        SCOPED_TRACE(std::to_string(byte) + "." + std::to_string(row.mask));
        EXPECT_EQ(row.trap, noTrap.count({byte, row.mask}) == 0);
        const std::string code = row.code;
        if (!code.empty()) {
            // The value kept with a code names its row if the code turns up again: byte 312 with
            // mask 0x10 is 79888, which the message splits back into 312.16.
            const auto [it, fresh] = codes.emplace(code, byte * 256 + row.mask);
            EXPECT_TRUE(fresh) << "code " << code << " also on " << it->second / 256 << "." << it->second % 256;
        }
        // Only CcsStopByEV reports under another OID, and no two trapped rows share one.
        EXPECT_EQ(row.oid != nullptr, byte == 320 && row.mask == 0x02);
        if (row.trap) {
            EXPECT_TRUE(oids.insert(row.oid ? row.oid : AlarmOid(row.index, row.mask)).second);
        }
    }
    // Nor does any code of the CHAdeMO alarms or the system and DIN events,
    // whose lines land in the same file, stand twice.
    auto others = [&](const char (*table)[7], std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::string code = table[i];
            if (code != "000000") {
                EXPECT_TRUE(codes.emplace(code.substr(2), 0).second) << code;
            }
        }
    };
    others(common::pu8ChaDeMoAlarmCode, common::kChaDeMoAlarmCount);
    others(common::pu8SysAlarmCode, common::kSysEvtCount);
    others(common::pu8DINAlarmCode, common::kDINEvtCount);
}

TEST(AlarmTable, ForcedRowsHaveDistinctForceBitsInTheForceBlock) {
    std::map<unsigned, unsigned> bits;
    int forced = 0;
    for (const AlarmRow& row : AlarmRows()) {
        if (row.rule != Rule::Forced) continue;
        ++forced;
        EXPECT_TRUE(row.forceByte == 21526 || row.forceByte == 21527);
        // Looked at before the mask is added, so a bit already taken by an earlier row shows up.
        // The full masks at the end, eight bits and two, match the ten rows.
        EXPECT_EQ(bits[row.forceByte] & row.forceMask, 0u);
        bits[row.forceByte] |= row.forceMask;
        EXPECT_EQ(row.code[0], 'D');  // CHAdeMO group
    }
    EXPECT_EQ(forced, 10);
    EXPECT_EQ(bits[21526], 0xFFu);
    EXPECT_EQ(bits[21527], 0x03u);
}

TEST(AlarmTable, ChademoCodesMirrorTheirRecoveryCodes) {
    for (std::size_t i = 0; i < common::kChaDeMoAlarmCount; ++i) {
        SCOPED_TRACE(i);
        const std::string raise = common::pu8ChaDeMoAlarmCode[i], clear = common::pu8ChaDeMoAlarmCodeRcvr[i];
        // These entries have no code, and both tables must agree on that.
        if (i == 6 || i == 7 || i == 15) {
            EXPECT_EQ(raise, "000000");
            EXPECT_EQ(clear, "000000");
            continue;
        }
        EXPECT_EQ(raise.substr(0, 3), "00D");
        // Only the first two digits differ between raise and clear: "00D00E" clears as "10D00E".
        EXPECT_EQ(clear, "10" + raise.substr(2));
    }
}

}  // namespace
