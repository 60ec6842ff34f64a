// Marlet's controller: the standby chain against the emulated modem, the
// modem reset policy, the pilot test and the session state machine.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "link_rig.h"
#include "link_seams.h"

using namespace plc;

namespace {

// The tests use this as the RunUntil condition for a finished standby chain. Those that read
// rig.StatusWord() after it run one more Pass first.
bool PowerOn() { return QCA7k_PowerOn == 1; }

std::vector<std::uint8_t> ModemMac(const LinkRig& rig) {
    return std::vector<std::uint8_t>(rig.modem->config().mac, rig.modem->config().mac + 6);
}

// MACAddress holds 16-bit words, high byte first: a first word of 0x00B0 gives the bytes 00 B0.
// The result can then be compared with the byte-wise address of the emulator.
std::vector<std::uint8_t> StationMac() {
    std::vector<std::uint8_t> m;
    for (auto w : MACAddress) {
        m.push_back(static_cast<std::uint8_t>(w >> 8));
        m.push_back(static_cast<std::uint8_t>(w));
    }
    return m;
}

bool SawReset(const LinkRig& rig) {
    for (auto [line, v] : rig.gpio->writes)
        if (line == 79 && v == 0) return true;
    return false;
}

TEST(Controller, StandbyChainCompletesAgainstTheModem) {
    LinkRig rig;
    rig.SetPilot(0);
    ASSERT_TRUE(rig.RunUntil(PowerOn));
    rig.Pass();
    EXPECT_EQ(StationMac(), ModemMac(rig));
    EXPECT_EQ(std::vector<std::uint8_t>(MAC_EVSE, MAC_EVSE + 6), ModemMac(rig));
    EXPECT_EQ(rig.StatusWord(), 0x0B000000u);
    // The modem runs on our key.
    EXPECT_EQ(std::memcmp(rig.modem->nid(), NID, 7), 0);
    EXPECT_EQ(std::memcmp(rig.modem->nmk(), test_NMK, 16), 0);
    // The version and key requests have to succeed at the first attempt. The network request may
    // be repeated before the modem is confirmed, so it only has a lower bound.
    EXPECT_EQ(rig.modem->mgmtRequests[0xA000], 1u);
    EXPECT_EQ(rig.modem->mgmtRequests[0x6008], 1u);
    EXPECT_GE(rig.modem->mgmtRequests[0xA038], 1u);
    EXPECT_EQ(rig.modem->frameErrors + rig.modem->protocolErrors, 0u);
    EXPECT_FALSE(SawReset(rig));
    // Standby stays quiet once the modem is confirmed.
    auto requests = rig.modem->mgmtRequests;
    // The counters were copied before these passes and are compared as a whole, so one more
    // request of any type makes the test fail.
    for (int i = 0; i < 100; ++i) rig.Pass();
    EXPECT_EQ(rig.modem->mgmtRequests, requests);
    EXPECT_EQ(rig.StatusWord(), 0x0B000000u);
}

// The chip stops answering in confirmed standby: its transfers fail (the
// emulator is gone) or it drops out of running (held in reset, signature
// lost). The driver leaves its running state, the status says so instead of
// "configured", and once the chip answers again the controller takes it
// through the management chain, so a vehicle plugged in afterwards starts SLAC.
TEST(Controller, ModemThatStopsAnsweringIsNoticedAndConfiguredAgain) {
    for (bool failTransfers : {true, false}) {
        SCOPED_TRACE(failTransfers ? "transfers fail" : "chip drops out");
        LinkRig rig;
        rig.SetPilot(0);
        ASSERT_TRUE(rig.RunUntil(PowerOn));
        rig.Pass();
        ASSERT_EQ(rig.StatusWord(), 0x0B000000u);
        auto requests = rig.modem->mgmtRequests;
        // With failing transfers the driver gets no answer at all. With the reset line low the
        // transfers still work, but the signature register reads 0, so the driver has to notice a
        // chip that is reachable and yet not running.
        if (failTransfers) rig.bus->failing = true;
        else rig.modem->SetResetLine(0);
        // Waits for the driver to leave PHY_RUN before the controller's state is looked at. The
        // Pass that follows gives the controller its chance to drop QCA7k_PowerOn and change the
        // status.
        ASSERT_TRUE(rig.RunUntil([&] { return rig.PhyState() != PHY_RUN; }, 100));
        rig.Pass();
        EXPECT_EQ(QCA7k_PowerOn, 0);
        EXPECT_EQ(rig.map[2197], 0x09);
        // Both causes are undone whichever of them was set, so the two variants share the rest of
        // the loop body.
        rig.bus->failing = false;
        rig.modem->SetResetLine(1);
        ASSERT_TRUE(rig.RunUntil(PowerOn));
        rig.Pass();
        EXPECT_EQ(rig.StatusWord(), 0x0B000000u);
        // Exactly one more version request: the chain starts again from its first step, and the
        // answer to the first attempt is accepted.
        EXPECT_EQ(rig.modem->mgmtRequests[0xA000], requests[0xA000] + 1);
        EXPECT_EQ(std::memcmp(rig.modem->nid(), NID, 7), 0);
        // Pilot state 4 counts as a connected vehicle, and DINState 1 is the SLAC state. Reaching
        // it within the limit of 10 shows that the recovered modem no longer holds the controller
        // in standby.
        rig.SetPilot(4);
        ASSERT_TRUE(rig.RunUntil([] { return DINState == 1; }, 10));
    }
}

// The controller sleeps seconds inside the decoder (the modem applies a key):
// a chip that drops out and comes back meanwhile is still taken through the
// management chain again.
TEST(Controller, ModemThatDropsOutWhileTheControllerSleepsIsConfiguredAgain) {
    LinkRig rig;
    rig.SetPilot(0);
    ASSERT_TRUE(rig.RunUntil(PowerOn));
    auto requests = rig.modem->mgmtRequests;
    rig.bus->failing = true;
    // DriverStep moves the driver alone. The controller gets no pass while the driver is out of
    // PHY_RUN, so it can't learn of the drop-out by looking at the current driver state later.
    for (int i = 0; i < 10 && rig.PhyState() == PHY_RUN; ++i) rig.DriverStep();
    rig.bus->failing = false;
    ASSERT_TRUE(rig.SyncDriver());  // back before the controller's next pass
    // QCA7k_PowerOn may still be 1 from the first chain, as the controller has not run since.
    // Waiting for PowerOn at once could succeed without any new configuration, so a new version
    // request is awaited first.
    ASSERT_TRUE(rig.RunUntil([&] { return rig.modem->mgmtRequests[0xA000] > requests[0xA000]; }, 100));
    ASSERT_TRUE(rig.RunUntil(PowerOn));
    EXPECT_EQ(std::memcmp(rig.modem->nid(), NID, 7), 0);
}

TEST(Controller, SilentModemIsResetAfterTenUnansweredRequests) {
    greenphy::ModemConfig c;
    c.managementSilent = true;
    LinkRig rig(c);
    rig.SetPilot(0);
    ASSERT_TRUE(rig.RunUntil([&] { return SawReset(rig); }));
    // The request counter stands at 1 with the first request, so ten requests go out in all. The
    // time-out after the tenth resets the modem in place of sending another.
    EXPECT_EQ(rig.modem->mgmtRequests[0xA000], 10u);
    // The reset completes and the chain starts over.
    ASSERT_TRUE(rig.RunUntil([&] { return rig.modem->mgmtRequests[0xA000] > 10u; }));
    EXPECT_EQ(rig.modem->resets, 1u);
    EXPECT_EQ(rig.gpio->writes.back(), std::make_pair(79, 1));
    EXPECT_EQ(QCA7k_PowerOn, 0);
}

TEST(Controller, RefusedKeyIsRetriedAndForcesANewKeyWithAReset) {
    greenphy::ModemConfig c;
    c.setKeyResult = 0;  // taken as a refusal
    LinkRig rig(c);
    rig.SetPilot(0);
    ASSERT_TRUE(rig.RunUntil([&] { return SawReset(rig); }, 20000));
    EXPECT_EQ(rig.modem->mgmtRequests[0x6008], 10u);
    // The network is asked for only after an accepted key. Ten refusals therefore leave this count
    // at 0.
    EXPECT_EQ(rig.modem->mgmtRequests[0xA038], 0u);
    EXPECT_EQ(QCA7k_PowerOn, 0);
    // A new key is due: after the reset the key request comes first.
    ASSERT_TRUE(rig.RunUntil([&] { return rig.modem->mgmtRequests[0x6008] == 11u; }));
    // The version confirmed before the reset stays valid, so no second version request is sent.
    // The restarted chain begins at the key, and the network request still waits for its
    // acceptance.
    EXPECT_EQ(rig.modem->mgmtRequests[0xA000], 1u);
    EXPECT_EQ(rig.modem->mgmtRequests[0xA038], 0u);
    EXPECT_EQ(bupdate_CM_Set_Key, 0);
}

TEST(Controller, PilotStatesThreeToFiveCountAsConnected) {
    LinkRig rig;
    for (std::uint8_t v = 0; v < 8; ++v) {
        SCOPED_TRACE(int(v));
        // Pilot 0 for 1001 ms, followed by a call, ends the vehicle of the previous round. Without
        // this, v = 6 right after v = 5 would still return 1, because a drop of up to one second
        // is bridged.
        rig.SetPilot(0);
        rig.clock.Advance(1001);
        DIN_GetChargingStatus();  // any earlier vehicle is gone
        rig.SetPilot(v);
        EXPECT_EQ(DIN_GetChargingStatus(), (v >= 3 && v <= 5) ? 1 : 0);
    }
}

TEST(Controller, PilotDropUpToOneSecondKeepsTheSessionLongerResetsOnce) {
    LinkRig rig;
    rig.SetPilot(4);
    ASSERT_EQ(DIN_GetChargingStatus(), 1);
    DINState = 3;
    auto resets = nSessionResetCnt;
    rig.SetPilot(2);
    rig.clock.SetWallSeconds(0);  // a calendar clock jump moves no time-out
    // Exactly 1000 ms without a connected pilot still counts as the same session. The next
    // millisecond, 1001 in all, ends it.
    rig.clock.Advance(1000);
    EXPECT_EQ(DIN_GetChargingStatus(), 1);
    EXPECT_EQ(DINState, 3);
    EXPECT_EQ(nSessionResetCnt, resets);
    rig.clock.Advance(1);
    EXPECT_EQ(DIN_GetChargingStatus(), 0);
    EXPECT_EQ(DINState, 0);
    EXPECT_EQ(nSessionResetCnt, resets + 1);
    // The vehicle is already gone, so later calls must return 0 without another session reset,
    // however long the pilot stays away.
    rig.clock.Advance(5000);
    EXPECT_EQ(DIN_GetChargingStatus(), 0);
    EXPECT_EQ(nSessionResetCnt, resets + 1);
    // The reset cleared the frame segment and put the version back.
    EXPECT_EQ(rig.segment[24572], 0x00);
    EXPECT_EQ(rig.segment[24573], 0x08);
    EXPECT_EQ(rig.segment[24574], 0x17);
    EXPECT_EQ(rig.segment[24575], 0x00);
}

TEST(Controller, SilentVehicleFailsSlacAndTheModemIsResetAtUnplug) {
    LinkRig rig;
    rig.SetPilot(0);
    ASSERT_TRUE(rig.RunUntil(PowerOn));
    rig.SetPilot(4);
    ASSERT_TRUE(rig.RunUntil([] { return DINState == 1; }));
    EXPECT_EQ(rig.StatusWord() >> 24, 0x01u);
    // The wait for the vehicle's first SLAC request is limited to 50000 ms, so 50001 is the first
    // value that fails it. The status then keeps 0x01 for the state in its top byte and has 0xFE
    // in its low byte.
    rig.clock.Advance(50001);
    ASSERT_TRUE(rig.RunUntil([] { return DINState == 255; }, 10));
    rig.Pass();
    EXPECT_EQ(rig.StatusWord(), 0x010000FEu);
    // It stays until the vehicle leaves.
    rig.clock.Advance(100000);
    rig.Pass();
    EXPECT_EQ(rig.StatusWord(), 0x010000FEu);
    EXPECT_FALSE(SawReset(rig));
    // Pilot 1 does not count as connected, and 1001 ms is just past the bridged second. The 0xFE
    // left in the status by the failed SLAC is what makes this unplug ask for a modem reset.
    rig.SetPilot(1);
    rig.clock.Advance(1001);
    rig.Pass();
    ASSERT_TRUE(rig.RunUntil([&] { return SawReset(rig); }, 10));
    EXPECT_EQ(DINState, 0);
    // The confirmed modem is asked for its network again after the reset.
    ASSERT_TRUE(rig.RunUntil(PowerOn));
}

struct StepCase {
    std::uint8_t state;
    std::uint8_t v2gPhase;
    std::uint8_t nextState;
    // Because 0 means unchanged, a row can't expect a status of 0. The test presets 0x06000000 for
    // every row and compares with that value instead.
    std::uint32_t status;  // 0: unchanged
};

TEST(Controller, SessionEndStates) {
    const StepCase cases[] = {
        {6, 0, 6, 0},          {6, 21, 7, 0},         {6, 253, 255, 0},     {6, 255, 255, 0},
        {7, 0, 8, 0x07000000}, {8, 0, 10, 0x08000000}, {10, 0, 10, 0x0A000000},
    };
    LinkRig rig;
    rig.SetPilot(4);
    // The status belongs to the state that was handled, not to the one entered: the row for state
    // 7 ends with DINState 8 but status 0x07000000. In state 6 the phase decides: 0 stays, 21 goes
    // on to 7, while 253 and 255 fail the session with the status left alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.state) * 1000 + c.v2gPhase);
        DINState = c.state;
        V2GPhase = c.v2gPhase;
        nSystemStatus = 0x06000000;
        // State 8 is run with the close flag already raised, so the step on to 10 is tested only
        // for that situation.
        if (c.state == 8) Flag_CloseTCP = 1;
        DIN_Controller();
        EXPECT_EQ(DINState, c.nextState);
        EXPECT_EQ(nSystemStatus, c.status ? c.status : 0x06000000u);
    }
}

TEST(Controller, V2GPortThatCannotBeOpenedFailsTheSession) {
    LinkRig rig;
    rig.SetPilot(4);
    // The first call opens the port and moves on to state 5. The port is left open on purpose,
    // since it is what makes the second attempt fail.
    DINState = 4;
    DIN_Controller();
    EXPECT_EQ(DINState, 5);
    EXPECT_EQ(nSystemStatus, 0x05000000u);
    DINState = 4;  // the slot is open already: a second listen is refused
    DIN_Controller();
    EXPECT_EQ(DINState, 255);
    // The low byte is 0xFF here, where the session time-outs leave 0xFE. Both count as a failure
    // when the vehicle leaves and then cause a modem reset.
    EXPECT_EQ(nSystemStatus, 0x030000FFu);
}

TEST(Controller, EvMacIsPublishedWhenSdpStartsAndClearedInStandby) {
    LinkRig rig;
    ASSERT_TRUE(rig.SyncDriver());
    const std::uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    // UpdateCCSMacStatus takes the vehicle's address from bytes 21 to 26 of the stored match
    // request.
    std::memcpy(CM_SLAC_MATCHREQ_Form + 21, mac, 6);
    nSystemStatus = 0x02000000;
    UpdateCCSMacStatus();
    EXPECT_EQ(rig.map[2207], 0);
    nSystemStatus = 0x03000000;
    // Two calls with the same address must print one line only, so the captured text also shows
    // that the address is not reported again on every pass.
    testing::internal::CaptureStdout();
    UpdateCCSMacStatus();
    UpdateCCSMacStatus();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Marlet][891]Mac id: 1:2:3:4:5:6 \n");
    EXPECT_EQ(rig.map[2207], 1);
    EXPECT_EQ(std::memcmp(&rig.map[2208], mac, 6), 0);
    rig.SetPilot(0);
    // One standby pass clears the flag at 2207 and all six address bytes, so the address of a
    // vehicle that has left does not stay visible.
    rig.Pass();
    EXPECT_EQ(rig.map[2207], 0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(rig.map[2208 + i], 0);
}


// One supervised time-out: the state it is armed in, the time stamp it runs
// from and its length; nothing happens at the limit, `acted` holds one
// millisecond later.
struct TimeoutCase {
    const char* name;
    std::uint8_t state;
    // Within state 1 the status tells which SLAC step is waiting, and so which time stamp and
    // limit apply. Rows with the same DINState differ by this value.
    std::uint32_t status;
    common::TimeStamp* since;
    std::int64_t limitMs;
    // Sets the flags or counters a row needs besides its state and status. It runs before the time
    // stamp is taken and must not make `acted` true by itself, as that is checked to be false at
    // the limit.
    std::function<void()> arm;
    std::function<bool()> acted;
};

// Back at the start of SLAC, waiting for the vehicle's first request again. This differs from the
// rows that fail with 255 or go to state 0.
bool SlacRestarted() { return DINState == 1 && nSystemStatus == 0x01000000u; }

TEST(Controller, SessionTimeoutsActOneMillisecondAfterTheirLimit) {
    // The counters choose between rows that share a status. An attenuation result is sent again at
    // count 3 but given up at 4, which puts 0xFE into the low byte: 0x01606E00 becomes 0x01606EFE.
    // A parameter answer is repeated after 100 ms, but at count 5 the wait is 1200 ms and the
    // session then goes to state 0.
    const TimeoutCase cases[] = {
        {"no CM_SLAC_PARM.REQ", 1, 0x01000000, &nTT_EVSE_SLAC_INIT, 50000, [] {},
         [] { return DINState == 255 && nSystemStatus == 0x010000FEu; }},
        {"PARM.CNF not sent", 1, 0x01606400, &nTP_MATCH_RESPONSE, 100, [] { fgCMSLACPARMReqSend = 1; }, SlacRestarted},
        {"PARM.CNF resent", 1, 0x01606500, &nTT_MATCH_SEQUENCE, 100, [] {}, [] { return fgCMSLACPARMReqSend == 1; }},
        {"no START_ATTEN_CHAR", 1, 0x01606500, &nTT_MATCH_SEQUENCE, 1200, [] { nCM_SLAC_PARM_CNF_Cnt = 5; },
         [] { return DINState == 0 && nSystemStatus == 0x01000000u && nCM_SLAC_PARM_CNF_Cnt == 0; }},
        {"sounding ends, accepted", 1, 0x01607600, &nTT_EVSE_MATCH_MNBC, 600, [] { fgCMSTARTATTENCHARIndSend = 1; },
         [] { return fgCMMNBCSOUNDIndSend == 1 && fgCMATTENPROFILEIndSend == 1 && DINState == 1; }},
        {"sounding ends, not accepted", 1, 0x01608600, &nTT_EVSE_MATCH_MNBC, 600, [] {},
         [] { return DINState == 0; }},
        {"ATTEN_CHAR.IND resent", 1, 0x01606E00, &nTT_MATCH_RESPONSE, 200, [] { nCM_ATTN_CHAR_IND_Cnt = 3; },
         [] { return fgCMSTARTATTENCHARIndSend && fgCMMNBCSOUNDIndSend && fgCMATTENPROFILEIndSend; }},
        {"ATTEN_CHAR.IND given up", 1, 0x01606E00, &nTT_MATCH_RESPONSE, 200, [] { nCM_ATTN_CHAR_IND_Cnt = 4; },
         [] { return DINState == 255 && nSystemStatus == 0x01606EFEu; }},
        {"no MATCH.REQ", 1, 0x01606F00, &nTT_EVSE_MATCH_SESSION, 10000, [] {}, SlacRestarted},
        {"MATCH.CNF not sent", 1, 0x01607C00, &nTT_MATCH_JOIN, 100, [] {}, SlacRestarted},
        {"match not joined", 1, 0x01607D00, &nTP_MATCH_RESPONSE, 12000, [] {}, SlacRestarted},
        {"no SDP request", 3, 0x03000000, &UDP_MSG_StartTime, 60000, [] { SECC_State = 3; },
         [] { return DINState == 255 && nSystemStatus == 0x030000FEu && SECC_State == 255; }},
        {"no TCP connection", 5, 0x05000000, &TCP_MSG_StartTime, 60000, [] {},
         [] { return DINState == 255 && nSystemStatus == 0x050000FEu; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkRig rig;
        // With a connected pilot DIN_Controller works on the session state set below; with none it
        // would be in standby and the armed time-out would not be tested.
        rig.SetPilot(4);
        DINState = c.state;
        nSystemStatus = c.status;
        c.arm();
        *c.since = common::MonotonicNow();
        rig.clock.Advance(c.limitMs);
        DIN_Controller();
        EXPECT_FALSE(c.acted());
        EXPECT_EQ(DINState, c.state);
        rig.clock.Advance(1);
        DIN_Controller();
        EXPECT_TRUE(c.acted());
    }
}

TEST(Controller, ConfirmedMatchMovesToAddressSetUpAndAsksForANewKey) {
    LinkRig rig;
    rig.SetPilot(4);
    DINState = 1;
    nSystemStatus = 0x01607D00;
    nTP_MATCH_RESPONSE = common::MonotonicNow();
    // This value separates the test from the "match not joined" row, which has the same status
    // 0x01607D00. With it the controller goes on to state 2; without it SLAC starts over once
    // 12000 ms have passed. The fresh time stamp keeps that limit out of play.
    EVSE_State = 2;
    bupdate_CM_Set_Key = 0;
    DIN_Controller();
    EXPECT_EQ(DINState, 2);
    EXPECT_EQ(nSystemStatus, 0x02000000u);
    // The key has now been given to a vehicle, so the next standby has to make another one. Here
    // the need is only marked; the running session keeps its key.
    EXPECT_EQ(bupdate_CM_Set_Key, 1);
}

// A standby request that got no answer: raised again after its interval,
// and a reset of the modem once its counter passes 10.
struct RetryCase {
    const char* name;
    std::uint32_t status;
    common::TimeStamp* sentAt;
    std::int64_t intervalMs;
    // Task_Standby raises this flag when the request is due. Nothing in the test sends the frame,
    // so the test lowers the flag itself between the two attempts.
    std::uint8_t* request;
    std::uint8_t* counter;
    // Also tells how far the chain has come: the key and network steps follow a confirmed version,
    // so the test sets fgVSSWVER_Cnf for exactly these rows.
    bool forcesNewKey;
};

TEST(Controller, StandbyRequestsAreRetriedAndTheEleventhAttemptResetsTheModem) {
    const RetryCase cases[] = {
        {"VS_SW_VER", 0x0BA00000, &nVS_SW_VER_ST, 200, &fgVSSWVER_Req, &fgVSSWVER_Cnt, false},
        {"CM_SET_KEY", 0x0B600800, &nCM_SET_KEY_ST, 300, &fg_CMSETKEYReqSend, &fg_CMSETKEYReqSendCnt, true},
        {"VS_NW_INFO", 0x0BA03800, &nVS_NW_INFO_ST, 400, &fgVSNWINFO_Req, &fgVSNWINFO_Cnt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkRig rig;
        fgVSSWVER_Cnf = c.forcesNewKey ? 1 : 0;
        bupdate_CM_Set_Key = 0;
        // A copy of the key's network id from before the attempts. It shows later whether the
        // reset also changed the key.
        std::vector<std::uint8_t> nid(NID, NID + 7);
        nSystemStatus = c.status;
        *c.counter = 9;
        *c.sentAt = common::MonotonicNow();
        // At exactly the interval nothing may happen yet. For VS_SW_VER this means no retry at 200
        // ms and one at 201 ms, which takes the counter from 9 to 10.
        rig.clock.Advance(c.intervalMs);
        Task_Standby();
        EXPECT_EQ(*c.request, 0);
        EXPECT_EQ(*c.counter, 9);
        rig.clock.Advance(1);
        Task_Standby();
        EXPECT_EQ(*c.request, 1);
        EXPECT_EQ(*c.counter, 10);
        EXPECT_EQ(LoadWord(kResetFlag), 0);

        // The tenth retry is the eleventh attempt.
        *c.request = 0;
        rig.clock.Advance(c.intervalMs + 1);
        Task_Standby();
        // The counter was already 10, so this time-out raises the reset flag instead of sending
        // once more. The same call then starts the chain again, which is why the counters below
        // read 1 and not 11 or 0.
        EXPECT_EQ(LoadWord(kResetFlag), 1);
        EXPECT_EQ(DINState, 0);
        if (c.forcesNewKey) {
            // A new key is made and set into the modem first.
            EXPECT_NE(std::vector<std::uint8_t>(NID, NID + 7), nid);
            EXPECT_EQ(fg_CMSETKEYReqSend, 1);
            EXPECT_EQ(fg_CMSETKEYReqSendCnt, 1);
            // The network request stays down even in the row that began with it, because the modem
            // does not have the new key yet.
            EXPECT_EQ(fgVSNWINFO_Req, 0);
            EXPECT_EQ(nSystemStatus, 0x0B600800u);
        } else {
            // A missing version answer says nothing against the key, so the key is kept and only
            // the version is asked for again.
            EXPECT_EQ(std::vector<std::uint8_t>(NID, NID + 7), nid);
            EXPECT_EQ(fgVSSWVER_Req, 1);
            EXPECT_EQ(fgVSSWVER_Cnt, 1);
            EXPECT_EQ(nSystemStatus, 0x0BA00000u);
        }
    }
}

// When the vehicle leaves, the modem is reset after a failed session or
// when its last reset is more than three hours old.
struct UnplugCase {
    // Goes into the low byte of the status. 0xFE and 0xFF are failures and cause a reset, while
    // 0x00 and 0x01 do not.
    std::uint8_t result;
    // Three hours are 10800000 ms, but the change lies between 10800999 and 10801000: 10800 full
    // seconds are not enough, 10801 are.
    std::int64_t sinceResetMs;
    bool reset;
};

TEST(Controller, UnplugResetsTheModemAfterAFailureOrThreeHours) {
    const UnplugCase cases[] = {
        {0x00, 0, false},         {0xFE, 0, true}, {0xFF, 0, true}, {0x01, 0, false},
        {0x00, 10800999, false}, {0x00, 10801000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.result) << " after " << c.sinceResetMs);
        LinkRig rig;
        rig.SetPilot(4);
        // The vehicle must first be seen as connected, otherwise there is no departure for the
        // later calls to detect.
        ASSERT_EQ(DIN_GetChargingStatus(), 1);
        // The last reset is `sinceResetMs` old when the vehicle counts as gone.
        QCA7K_Reset_ST = common::TimeStamp{common::MonotonicNow().ms + 1001 - c.sinceResetMs};
        DINState = 255;
        nSystemStatus = 0x03000000u | c.result;
        rig.SetPilot(1);
        ASSERT_EQ(DIN_GetChargingStatus(), 1);
        // This step also brings the reset stamp to its intended age. With T as the time before it,
        // a stamp of T + 1001 - 10801000 read at T + 1001 is 10801000 ms old.
        rig.clock.Advance(1001);
        EXPECT_EQ(DIN_GetChargingStatus(), 0);
        EXPECT_EQ(DINState, 0);
        EXPECT_EQ(LoadWord(kResetFlag), c.reset ? 1 : 0);
        if (c.reset) {
            // The reset takes a new time stamp, and the test clock stands still in between, so the
            // elapsed time is exactly 0. The three-hour row proves this, as its stamp was old
            // before.
            EXPECT_EQ(common::ElapsedMs(QCA7K_Reset_ST), 0);
        }
    }
}

TEST(Controller, CompletedSessionLeavesANewKeyForTheNextVehicle) {
    LinkRig rig;
    rig.SetPilot(0);
    ASSERT_TRUE(rig.RunUntil(PowerOn));
    std::vector<std::uint8_t> firstNid(NID, NID + 7);
    auto requests = rig.modem->mgmtRequests;
    rig.SetPilot(4);
    ASSERT_TRUE(rig.RunUntil([] { return DINState == 1; }));
    // As a completed session leaves it: SessionStop answered, key used up.
    DINState = 10;
    bupdate_CM_Set_Key = 1;
    rig.Pass();
    EXPECT_EQ(rig.StatusWord(), 0x0A000000u);
    rig.SetPilot(0);
    rig.clock.Advance(1001);
    rig.Pass();
    ASSERT_TRUE(rig.RunUntil(PowerOn));
    EXPECT_NE(std::vector<std::uint8_t>(NID, NID + 7), firstNid);
    EXPECT_EQ(std::memcmp(rig.modem->nid(), NID, 7), 0);
    EXPECT_EQ(std::memcmp(rig.modem->nmk(), test_NMK, 16), 0);
    // A used key alone costs one key request and a new look at the network. The version stays
    // confirmed and the modem is not reset, unlike after a refused key.
    EXPECT_EQ(rig.modem->mgmtRequests[0x6008], requests[0x6008] + 1);
    EXPECT_GT(rig.modem->mgmtRequests[0xA038], requests[0xA038]);
    EXPECT_EQ(rig.modem->mgmtRequests[0xA000], requests[0xA000]);
    EXPECT_FALSE(SawReset(rig));
    EXPECT_EQ(bupdate_CM_Set_Key, 0);
}


using Bytes = std::vector<std::uint8_t>;

// Joins the parts and fills up with zeros to 60 bytes, the shortest Ethernet frame without its
// checksum. The version request has 6 + 6 + 8 = 20 bytes of content and gets 40 zeros; longer
// input is not cut.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    b.resize(std::max<std::size_t>(b.size(), 60), 0);
    return b;
}

TEST(Controller, StandbyRequestsAreBuiltByteForByte) {
    LinkRig rig;
    MACAddress[0] = 0x00B0;
    MACAddress[1] = 0x5211;
    MACAddress[2] = 0x2233;
    const Bytes station = {0x00, 0xB0, 0x52, 0x11, 0x22, 0x33};
    // The version and network requests go to this fixed address. The key request goes to the
    // station address instead, which the standby chain has taken over from the modem.
    const Bytes modemLocal = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x01};
    const Bytes nid(NID, NID + 7), nmk(test_NMK, test_NMK + 16);
    struct Case {
        const char* name;
        void (*encode)();
        Bytes want;
    };
    // The message type is sent low byte first, so 0xA038 appears as 38 A0. The key request fills
    // the frame exactly: 19 bytes of header, 14 of fields, 7 of network id, 1 more, 16 of key and
    // 3 zeros make 60.
    const Case cases[] = {
        {"VS_SW_VER.REQ", Encode_VSSWVER_REQ_MME, Cat({modemLocal, station, {0x88, 0xE1, 0x00, 0x00, 0xA0, 0x00, 0xB0, 0x52}})},
        {"VS_NW_INFO.REQ", Encode_VSNWINFO_REQ_MME,
         Cat({modemLocal, station, {0x88, 0xE1, 0x01, 0x38, 0xA0, 0x00, 0x00, 0x00, 0xB0, 0x52}})},
        {"CM_SET_KEY.REQ", Encode_CM_SET_KEY_REQ_MME,
         Cat({station, station, {0x88, 0xE1, 0x01, 0x08, 0x60, 0x00, 0x00},
              {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0, 0, 0, 0x01}, nid, {0x01}, nmk, {0, 0, 0}})},
    };
    std::size_t slot = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Checks the table itself: Cat only fills up, so a mistyped row with too many bytes would
        // be longer than 60.
        ASSERT_EQ(c.want.size(), 60u);
        c.encode();
        EXPECT_EQ(QueuedFrame(slot++), c.want);
    }
}

// A VS_SW_VER.CNF in the current receive slot, from `source`.
void ReceiveSwVerCnf(const Bytes& source) {
    Bytes f = Cat({{0x02, 0x56, 0x54, 0x00, 0x00, 0x01}, source, {0x88, 0xE1, 0x00, 0x01, 0xA0, 0x00, 0xB0, 0x52}});
    std::uint8_t idx = LoadByte(kRxBufIdx);
    std::memcpy(RxSlot(idx), f.data(), f.size());
    // The contents and length are stored before the slot is flagged, the index moved on and the
    // count raised, so everything MMEDecode looks at describes a complete frame.
    StoreWord(RxSlotLength(idx), static_cast<std::uint16_t>(f.size()));
    StoreWord(RxSlotFlag(idx), 1);
    StoreByte(kRxBufIdx, static_cast<std::uint8_t>(idx + 1));
    CountUp(kRxBufNum);
}

TEST(Controller, ModemAddressWithAZeroFirstWordDoesNotConfirmTheVersion) {
    const struct {
        Bytes source;
        bool confirms;
    } cases[] = {{{0x00, 0x00, 0x52, 0x01, 0x02, 0x03}, false}, {{0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, true},
                 {{0x00, 0xB0, 0x52, 0x01, 0x02, 0x03}, true}};
    // Only the first address word decides. 00 01 followed by zeros confirms the version, while 00
    // 00 52 01 02 03 does not, although its other words are set. The address is taken over and the
    // status moves on in both cases, but only a confirmed version raises the key request.
    for (const auto& c : cases) {
        LinkRig rig;
        rig.SetPilot(0);
        ReceiveSwVerCnf(c.source);
        MMEDecode();
        EXPECT_EQ(StationMac(), c.source);
        EXPECT_EQ(nSystemStatus, 0x0BA00100u);
        EXPECT_EQ(fgVSSWVER_Cnf, c.confirms ? 1 : 0);
        EXPECT_EQ(fg_CMSETKEYReqSend, c.confirms ? 1 : 0);
        EXPECT_EQ(LoadByte(kRxBufNum), 0);  // the slot was taken
    }
}


TEST(Controller, ConfirmedModemIsResetInStandbyAfterThreeHours) {
    const struct {
        std::uint16_t powerOn;
        std::int64_t sinceResetMs;
        bool reset;
    } cases[] = {{1, 10800999, false}, {1, 10801000, true}, {0, 20000000, false}};
    // An unconfirmed modem is not reset for its age, even after 20000000 ms. For a confirmed one
    // the limit is the same as at unplug: 10800 full seconds are kept, 10801 are not.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.powerOn << " after " << c.sinceResetMs);
        LinkRig rig;
        fgVSSWVER_Cnf = 1;
        bupdate_CM_Set_Key = 0;
        QCA7k_PowerOn = c.powerOn;
        nSystemStatus = 0x0B000000;
        QCA7K_Reset_ST = common::TimeStamp{common::MonotonicNow().ms - c.sinceResetMs};
        Task_Standby();
        EXPECT_EQ(LoadWord(kResetFlag), c.reset ? 1 : 0);
        if (c.reset) {
            // Reset over, the modem's network is checked again.
            EXPECT_EQ(QCA7k_PowerOn, 0);
            // The network request comes first and not the key request, since no new key is due and
            // the one in use is kept.
            EXPECT_EQ(fgVSNWINFO_Req, 1);
            EXPECT_EQ(common::ElapsedMs(QCA7K_Reset_ST), 0);
        }
    }
}

}  // namespace
