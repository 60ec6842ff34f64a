// The DC charging services of the V2G session against a vehicle played by
// the test: what each request leaves in the CCS status block, what each
// answer carries from it, the order of the status word's steps over a whole
// charge, and the PowerDelivery stop wait on a stepped clock.
#include <functional>
#include <initializer_list>

#include "regmap_chain.h"
#include "session_rig.h"
#include "stepped_clock.h"

namespace {

using namespace v2grig;

// Unit codes as the messages carry them. kW and kWh stand for plain watts and watt-hours, the
// thousand coming from the multiplier: PV(3, kW, 50) is 50 kW, PV(0, kW, 500) is 500 W, and PV(0,
// kWh, 20999) is 20,999 Wh.
constexpr std::int32_t kA = 3, kV = 5, kW = 7, kWh = 9, kH = 0, kMin = 1, kS = 2;

// The value is v x 10^m, so PV(2, kW, 455) is 45,500 W and PV(-1, kV, 3980) is 398 V. isUsed marks
// the unit as present; a test that wants a value without a unit clears it afterwards.
PhysicalValueType PV(std::int8_t m, std::int32_t unit, std::int16_t v) {
    PhysicalValueType p{};
    p.Multiplier = m;
    p.Unit = unit;
    p.Value = v;
    p.isUsed = 1;
    return p;
}

// A ready vehicle without error. Tests pass another state of charge where they want to tell the
// byte this request stores from the 40 an earlier one left.
void EvStatus(DC_EVStatusType& st, std::int8_t soc = 40) {
    st.EVReady = 1;
    st.EVErrorCode = 0;
    st.EVRESSSOC = soc;
}

// A DC ChargeParameterDiscoveryReq with every optional element left out.
void DcParameters(DinMessageStore& s) {
    s.chargeParameterDiscoveryReq.EVRequestedEnergyTransferType = 2;  // DC_core
    // Chooses the DC parameters, which are filled in a store member of their own. The presence
    // bits of that member stay untouched here, so a case adds an optional value with |=: 0x1
    // power, 0x2 capacity, 0x4 energy request, 0x8 full and 0x10 bulk state of charge.
    s.chargeParameterDiscoveryReq.isUsed = 0x2;
    DC_EVChargeParameterType& p = s.dcEVChargeParameter;
    EvStatus(p.DC_EVStatus);
    p.EVMaximumCurrentLimit = PV(0, kA, 100);
    p.EVMaximumVoltageLimit = PV(0, kV, 450);
}

class DcServiceTest : public SessionTest {
protected:
    regmap::RegisterMap Map() { return regmap::RegisterMap(map.data()); }
    std::uint32_t Byte(std::uint32_t at) const { return map[at]; }
    // Two-byte values lie in the map with the high byte first: 398 V at 2184 is 0x01 followed by
    // 0x8E.
    std::uint32_t Word(std::uint32_t at) const { return static_cast<std::uint32_t>(map[at] << 8 | map[at + 1]); }
    // Moves only the step in the status word, as if the request of that step had just been
    // answered. What the session remembers besides, such as a finished authorisation, a valid
    // isolation test or a running charge, is not set by it; the helpers below earn those with real
    // requests.
    void AtStep(std::uint8_t step) { plc::nSystemStatus = 0x06000000u | static_cast<std::uint32_t>(step) << 16; }

    // The station's side of the block as the stand-in would leave it.
    void StationValues(std::uint16_t volts, std::uint8_t amps, std::uint8_t maxKw, std::uint8_t maxAmps = 125,
                       std::uint16_t maxVolts = 500) {
        // Writes the values that the answers quote and the targets are held to. The power is in
        // whole kilowatts, the rest in volts and amperes.
        regmap::RegisterMap m = Map();
        m.set(regmap::SHRMEM_CCS_EVSE_PRESENT_VOLTAGE, volts);
        m.set(regmap::SHRMEM_CCS_EVSE_PRESENT_CURRENT, amps);
        m.set(regmap::SHRMEM_CCS_EVSE_MAX_POWER, maxKw);
        m.set(regmap::SHRMEM_CCS_EVSE_MAX_CURRENT, maxAmps);
        m.set(regmap::SHRMEM_CCS_EVSE_MAX_VOLTAGE, maxVolts);
    }

    // The station's own ContractAuthentication answer: finished.
    void Authorised() {
        // The station's part has to stand in the map before the request, since the answer is built
        // from it: 0 is Finished. Only a Finished answer opens ChargeParameterDiscovery.
        Map().set(regmap::SHRMEM_CCS_EVSE_PROCESSING, 0);
        AtStep(plc::kStepServicePaymentSelection);
        ASSERT_TRUE(Ask(kContractAuthentication));
        ASSERT_EQ(answer.store->contractAuthenticationRes.ResponseCode, plc::kRespOK);
    }

    // The station's own CableCheck answer: finished, the isolation valid.
    void IsolationTested() {
        // Both bytes are needed. Finished with an isolation that is not valid leaves the way to
        // PreCharge shut, and so does a valid isolation while the check is Ongoing.
        Map().set(regmap::SHRMEM_CCS_EVSE_PROCESSING, 0);
        Map().set(regmap::SHRMEM_CCS_EVSE_ISOLATION, 1);
        AtStep(plc::kStepChargeParameterDiscovery);
        ASSERT_TRUE(Ask(kCableCheck, [](DinMessageStore& s) { EvStatus(s.cableCheckReq.DC_EVStatus); }));
        ASSERT_EQ(answer.store->cableCheckRes.ResponseCode, plc::kRespOK);
    }

    // A fresh session whose vehicle declared `declared` (its limits) and has
    // had its isolation tested; the pilot as it stands.
    void Tested(const std::function<void(DC_EVChargeParameterType&)>& declared = nullptr) {
        // The order is that of a real charge, because each step opens the next. The declared
        // changes run after DcParameters, so they replace its 100 A and 450 V or add an optional
        // limit; without them those defaults are what the vehicle's targets are held to.
        NewSession();
        Authorised();
        ASSERT_TRUE(Ask(kChargeParameterDiscovery, [&](DinMessageStore& s) {
            DcParameters(s);
            if (declared) declared(s.dcEVChargeParameter);
        }));
        ASSERT_EQ(answer.store->chargeParameterDiscoveryRes.ResponseCode, plc::kRespOK);
        IsolationTested();
    }
    bool PreCharge(std::int16_t volts) {
        return Ask(kPreCharge, [volts](DinMessageStore& s) {
            EvStatus(s.preChargeReq.DC_EVStatus);
            s.preChargeReq.EVTargetVoltage = PV(0, kV, volts);
            // 2 A is also what a pre-charge is held to, so in tests using this helper only the
            // voltage can be cut.
            s.preChargeReq.EVTargetCurrent = PV(0, kA, 2);
        });
    }
    bool Deliver(bool start) {
        return Ask(kPowerDelivery, [start](DinMessageStore& s) {
            s.powerDeliveryReq.ReadyToChargeState = start ? 1 : 0;
            s.powerDeliveryReq.isUsed = 0x2;
            EvStatus(s.dcEVPowerDeliveryParameter.DC_EVStatus);
            // ChargingComplete goes with the stop: a start stores 0 and a stop 1, so byte 2191
            // shows afterwards which of the two came last.
            s.dcEVPowerDeliveryParameter.ChargingComplete = start ? 0 : 1;
        });
    }

    // A fresh session that has started energy transfer (after PreCharge).
    void Charging() {
        NewSession();
        // Jumps to the step after the pre-charge, where a start is in order, so neither
        // authorisation nor isolation test is played. The accepted start is real and is what lets
        // CurrentDemand through; setting the step alone would not.
        AtStep(plc::kStepPreCharge);
        ASSERT_TRUE(Ask(kPowerDelivery, [](DinMessageStore& s) {
            s.powerDeliveryReq.ReadyToChargeState = 1;
            s.powerDeliveryReq.isUsed = 0x2;
            EvStatus(s.dcEVPowerDeliveryParameter.DC_EVStatus);
        }));
        ASSERT_EQ(answer.store->powerDeliveryRes.ResponseCode, plc::kRespOK);
    }
};

// The bytes the session writes for the vehicle.
bool VehicleByte(std::uint32_t at) { return (at >= 2163 && at <= 2173) || (at >= 2184 && at <= 2186) || (at >= 2189 && at <= 2195); }

// ------------------------------------------------- ChargeParameterDiscovery

TEST_F(DcServiceTest, ChargeParameterDiscoveryStoresTheEvLimitsConverted) {
    ToSessionSetup();
    // Values are scaled, cut to whole units and kept inside their field: 1250 x 10^-1 A is 125,
    // 45,500 W is 45 kW, 999 W is 0, 300 A ends at 255 and 70,000 V at 65535. A negative or absent
    // value leaves the bytes alone.
    struct Case {
        const char* what;
        std::function<void(DC_EVChargeParameterType&)> set;
        std::uint32_t at;
        int width;         // 1 or 2 bytes
        std::int64_t want;  // -1: left as it was
    } cases[] = {
        {"current 1250 x 10^-1", [](auto& p) { p.EVMaximumCurrentLimit = PV(-1, kA, 1250); }, 2166, 1, 125},
        {"current wider than the byte saturates", [](auto& p) { p.EVMaximumCurrentLimit = PV(0, kA, 300); }, 2166, 1, 255},
        {"negative current is not stored", [](auto& p) { p.EVMaximumCurrentLimit = PV(0, kA, -1); }, 2166, 1, -1},
        {"power 50 kW", [](auto& p) { p.EVMaximumPowerLimit = PV(3, kW, 50); p.isUsed |= 0x1; }, 2167, 1, 50},
        {"power 500 W", [](auto& p) { p.EVMaximumPowerLimit = PV(0, kW, 500); p.isUsed |= 0x1; }, 2167, 1, 0},
        {"power 999 W", [](auto& p) { p.EVMaximumPowerLimit = PV(0, kW, 999); p.isUsed |= 0x1; }, 2167, 1, 0},
        {"power 1000 W", [](auto& p) { p.EVMaximumPowerLimit = PV(0, kW, 1000); p.isUsed |= 0x1; }, 2167, 1, 1},
        {"power 45,500 W", [](auto& p) { p.EVMaximumPowerLimit = PV(2, kW, 455); p.isUsed |= 0x1; }, 2167, 1, 45},
        {"power 300 kW saturates", [](auto& p) { p.EVMaximumPowerLimit = PV(3, kW, 300); p.isUsed |= 0x1; }, 2167, 1, 255},
        {"power absent", [](auto&) {}, 2167, 1, -1},
        {"voltage 4100 x 10^-1", [](auto& p) { p.EVMaximumVoltageLimit = PV(-1, kV, 4100); }, 2168, 2, 410},
        {"voltage 70 kV saturates", [](auto& p) { p.EVMaximumVoltageLimit = PV(1, kV, 7000); }, 2168, 2, 65535},
        {"negative voltage is not stored", [](auto& p) { p.EVMaximumVoltageLimit = PV(0, kV, -400); }, 2168, 2, -1},
        {"capacity 60 kWh", [](auto& p) { p.EVEnergyCapacity = PV(3, kWh, 60); p.isUsed |= 0x2; }, 2170, 1, 60},
        {"capacity absent", [](auto&) {}, 2170, 1, -1},
        {"request 20,999 Wh", [](auto& p) { p.EVEnergyRequest = PV(0, kWh, 20999); p.isUsed |= 0x4; }, 2171, 1, 20},
        {"request absent", [](auto&) {}, 2171, 1, -1},
        {"full SOC", [](auto& p) { p.FullSOC = 95; p.isUsed |= 0x8; }, 2172, 1, 95},
        {"bulk SOC", [](auto& p) { p.BulkSOC = 80; p.isUsed |= 0x10; }, 2173, 1, 80},
        {"state of charge", [](auto& p) { p.DC_EVStatus.EVRESSSOC = 37; }, 2165, 1, 37},
        {"error code", [](auto& p) { p.DC_EVStatus.EVErrorCode = 6; }, 2164, 1, 6},
    };
    for (const Case& c : cases) {
        // Fills the eleven bytes 2163 to 2173 with a pattern, so that an untouched field can be
        // told from a stored 0. It may come before Authorised because ContractAuthentication
        // carries no vehicle status and writes none of them.
        std::fill(map.begin() + 2163, map.begin() + 2174, 0xA5);
        Authorised();
        ASSERT_TRUE(Ask(kChargeParameterDiscovery, [&](DinMessageStore& s) {
            DcParameters(s);
            c.set(s.dcEVChargeParameter);
        })) << c.what;
        std::int64_t got = c.width == 1 ? Byte(c.at) : Word(c.at);
        // A want of -1 becomes the pattern in the field's width, 0xA5 or 0xA5A5; any other number
        // is the stored value itself.
        std::int64_t want = c.want >= 0 ? c.want : (c.width == 1 ? 0xA5 : 0xA5A5);
        EXPECT_EQ(got, want) << c.what;
        // The answer's code is the station's whatever the values were.
        EXPECT_EQ(answer.store->chargeParameterDiscoveryRes.ResponseCode, plc::kRespOK) << c.what;
    }
}

TEST_F(DcServiceTest, ChargeParameterDiscoveryAnswersTheStationLimitsAndBothSchedules) {
    ToSessionSetup();
    regmap::RegisterMap m = Map();
    m.set(regmap::SHRMEM_CCS_EVSE_MAX_CURRENT, 125);
    m.set(regmap::SHRMEM_CCS_EVSE_MAX_POWER, 70);
    m.set(regmap::SHRMEM_CCS_EVSE_MAX_VOLTAGE, 500);
    m.set(regmap::SHRMEM_CCS_EVSE_MIN_CURRENT, 2);
    m.set(regmap::SHRMEM_CCS_EVSE_MIN_VOLTAGE, 50);
    m.set(regmap::SHRMEM_CCS_EVSE_ENERGY_TO_DELIVER, 33);
    m.set(regmap::SHRMEM_CCS_EVSE_ISOLATION, 1);
    m.set(regmap::SHRMEM_CCS_EVSE_STATUS_CODE, 1);
    // ChargeParameterDiscovery has a processing byte of its own. Set to 1 while the general one is
    // 0, it shows which of the two the answer takes.
    m.set(regmap::SHRMEM_CCS_CPD_PROCESSING, 1);
    m.set(regmap::SHRMEM_CCS_EVSE_PROCESSING, 0);
    Authorised();
    ASSERT_TRUE(Ask(kChargeParameterDiscovery, DcParameters));
    const ChargeParameterDiscoveryResType& r = answer.store->chargeParameterDiscoveryRes;
    EXPECT_EQ(r.ResponseCode, plc::kRespOK);
    EXPECT_EQ(r.EVSEProcessing, 1);  // from 2203: the vehicle asks again
    // Of the two lowest bits only the DC one may be set: the answer carries DC parameters and no
    // AC ones.
    EXPECT_EQ(r.isUsed & 0x3, 0x2u);
    const DC_EVSEChargeParameterType& dc = answer.store->dcEVSEChargeParameter;
    EXPECT_EQ(dc.DC_EVSEStatus.EVSEIsolationStatus, 1);
    EXPECT_EQ(dc.DC_EVSEStatus.EVSEStatusCode, 1);
    EXPECT_EQ(dc.DC_EVSEStatus.NotificationMaxDelay, 100u);
    struct Value {
        const char* what;
        // A reference into the answer store, not a copy. No other request may be asked between
        // building this table and checking it, or the values would be those of the later answer.
        const PhysicalValueType& got;
        std::int8_t m;
        std::int32_t unit;
        std::int16_t v;
    } values[] = {
        {"max current", dc.EVSEMaximumCurrentLimit, 0, kA, 125}, {"max power", dc.EVSEMaximumPowerLimit, 3, kW, 70},
        {"max voltage", dc.EVSEMaximumVoltageLimit, 0, kV, 500}, {"min current", dc.EVSEMinimumCurrentLimit, 0, kA, 2},
        {"min voltage", dc.EVSEMinimumVoltageLimit, 0, kV, 50},  {"ripple", dc.EVSEPeakCurrentRipple, -1, kA, 1},
        {"energy", dc.EVSEEnergyToBeDelivered, 3, kWh, 33},
    };
    for (const Value& v : values) {
        EXPECT_EQ(v.got.Multiplier, v.m) << v.what;
        EXPECT_EQ(v.got.Unit, v.unit) << v.what;
        EXPECT_EQ(v.got.Value, v.v) << v.what;
    }
    // Bit 0x1 is the maximum power limit and 0x4 the energy to be delivered; the 0x2 between them
    // stays clear.
    EXPECT_EQ(dc.isUsed, 0x5u);  // no regulation tolerance
    const auto& tuples = r.SAScheduleList.SAScheduleTuple;
    ASSERT_EQ(tuples.arrayLen, 2u);
    // Each offer has two entries: full power from 0 and 0 W from start1 on. Tuple 10 allows 20,000
    // W for the first 1200 s and tuple 15 allows 10,000 W for 1800 s.
    struct Tuple {
        std::int16_t id, schedule;
        std::uint32_t start1;
        std::int16_t pmax0;
    } want[] = {{10, 20, 1200, 20000}, {15, 30, 1800, 10000}};
    for (std::uint32_t i = 0; i < 2; ++i) {
        const SAScheduleTupleType& t = tuples.array[i];
        EXPECT_EQ(t.SAScheduleTupleID, want[i].id);
        EXPECT_EQ(t.PMaxSchedule.PMaxScheduleID, want[i].schedule);
        ASSERT_EQ(t.PMaxSchedule.PMaxScheduleEntry.arrayLen, 2u);
        EXPECT_EQ(t.PMaxSchedule.PMaxScheduleEntry.array[0].RelativeTimeInterval.start, 0u);
        EXPECT_EQ(t.PMaxSchedule.PMaxScheduleEntry.array[0].PMax, want[i].pmax0);
        EXPECT_EQ(t.PMaxSchedule.PMaxScheduleEntry.array[1].RelativeTimeInterval.start, want[i].start1);
        EXPECT_EQ(t.PMaxSchedule.PMaxScheduleEntry.array[1].PMax, 0);
        // The second entry has a start but no duration.
        EXPECT_EQ(t.PMaxSchedule.PMaxScheduleEntry.array[1].RelativeTimeInterval.isUsed, 0u);
        EXPECT_EQ(t.isUsed, 0u);  // no SalesTariff
    }
    // Authorised left 0 here, so the 1 was written while ChargeParameterDiscovery was answered.
    // Without it the Finished of the authorisation would be read as the end of an isolation test
    // that has not begun.
    EXPECT_EQ(Byte(2201), 1u);  // CableCheck reports Ongoing until the isolation test is done
    EXPECT_EQ(Byte(2204), 1u);
    EXPECT_EQ(plc::nSystemStatus, 0x06060000u);
}

TEST_F(DcServiceTest, MapValuesAreKeptInsideTheirTypesBeforeEncoding) {
    ToSessionSetup();
    regmap::RegisterMap m = Map();
    // Each value lies outside what its message type can carry. Expected are 3 for the isolation, 6
    // for the status code, 32767 for the voltage, since the value is a signed 16-bit number, 1 for
    // the processing and FAILED for the response code.
    m.set(regmap::SHRMEM_CCS_EVSE_ISOLATION, 9);
    m.set(regmap::SHRMEM_CCS_EVSE_STATUS_CODE, 200);
    m.set(regmap::SHRMEM_CCS_EVSE_MAX_VOLTAGE, 40000);
    m.set(regmap::SHRMEM_CCS_CPD_PROCESSING, 7);
    m.set(regmap::SHRMEM_CCS_RESPONSE_CODE, 99);
    Authorised();
    ASSERT_TRUE(Ask(kChargeParameterDiscovery, DcParameters));
    const DC_EVSEChargeParameterType& dc = answer.store->dcEVSEChargeParameter;
    EXPECT_EQ(dc.DC_EVSEStatus.EVSEIsolationStatus, 3);  // Fault
    EXPECT_EQ(dc.DC_EVSEStatus.EVSEStatusCode, 6);       // EVSE_Malfunction
    EXPECT_EQ(dc.EVSEMaximumVoltageLimit.Value, 32767);
    EXPECT_EQ(answer.store->chargeParameterDiscoveryRes.EVSEProcessing, 1);
    EXPECT_EQ(answer.store->chargeParameterDiscoveryRes.ResponseCode, plc::kRespFAILED);

    // The same bound in another answer: 65535 V in the map becomes 32767. Only the voltage is
    // checked, not the answer's code.
    m.set(regmap::SHRMEM_CCS_EVSE_PRESENT_VOLTAGE, 65535);
    AtStep(plc::kStepCableCheck);
    ASSERT_TRUE(Ask(kPreCharge, [](DinMessageStore& s) {
        s.preChargeReq.EVTargetVoltage = PV(0, kV, 400);
        s.preChargeReq.EVTargetCurrent = PV(0, kA, 2);
    }));
    EXPECT_EQ(answer.store->preChargeRes.EVSEPresentVoltage.Value, 32767);

    // The status codes of the type pass as they are, up to its last.
    for (std::uint8_t code : {0, 6, 7, 11, 12, 13}) {
        m.set(regmap::SHRMEM_CCS_EVSE_STATUS_CODE, code);
        AtStep(plc::kStepPowerDelivery);
        ASSERT_TRUE(Ask(kWeldingDetection));
        // Codes up to 11 go out unchanged, 12 and 13 become 6. The row has both neighbours of the
        // bound, so a shift by one in either direction fails.
        EXPECT_EQ(answer.store->weldingDetectionRes.DC_EVSEStatus.EVSEStatusCode, code <= 11 ? code : 6) << int(code);
    }
}

TEST_F(DcServiceTest, AnswersWithTheLargestMapValuesStillFitTheAnswerBuffer) {
    ToSessionSetup();
    regmap::RegisterMap m = Map();
    m.set(regmap::SHRMEM_CCS_RESPONSE_CODE, 23);  // one past the type's last code
    m.set(regmap::SHRMEM_CCS_EVSE_ISOLATION, 255);
    m.set(regmap::SHRMEM_CCS_EVSE_STATUS_CODE, 255);
    m.set(regmap::SHRMEM_CCS_EVSE_PROCESSING, 255);
    m.set(regmap::SHRMEM_CCS_CPD_PROCESSING, 255);
    for (regmap::U8 f : {regmap::SHRMEM_CCS_EVSE_MAX_CURRENT, regmap::SHRMEM_CCS_EVSE_MAX_POWER,
                         regmap::SHRMEM_CCS_EVSE_MIN_CURRENT, regmap::SHRMEM_CCS_EVSE_ENERGY_TO_DELIVER,
                         regmap::SHRMEM_CCS_EVSE_PRESENT_CURRENT}) {
        m.set(f, 255);
    }
    for (regmap::U16 f : {regmap::SHRMEM_CCS_EVSE_MAX_VOLTAGE, regmap::SHRMEM_CCS_EVSE_MIN_VOLTAGE,
                          regmap::SHRMEM_CCS_EVSE_PRESENT_VOLTAGE}) {
        m.set(f, 65535);
    }
    // With 255 A and 65535 V standing in the map the output never looks down, so the stop has to
    // wait until it gives up. On this clock that costs no real time.
    SteppedClock stepped;  // the stop wait gives up on the present values
    platform::ScopedClock use{stepped};
    // Taken before the loop wipes the map. Each round first needs harmless values to get a charge
    // accepted and then puts this copy back for the request under test.
    std::vector<std::uint8_t> largest = map;
    struct Case {
        std::uint8_t at;
        int bit;
    } cases[] = {
        {plc::kStepContractAuthentication, kChargeParameterDiscovery}, {plc::kStepChargeParameterDiscovery, kCableCheck},
        {plc::kStepCableCheck, kPreCharge}, {plc::kStepPreCharge, kPowerDelivery},
        {plc::kStepPowerDelivery, kCurrentDemand}, {plc::kStepCurrentDemand, kPowerDelivery},
        {plc::kStepPowerDelivery, kWeldingDetection}, {plc::kStepWeldingDetection, kSessionStop},
    };
    for (const Case& c : cases) {
        // Every refusal ends the session: each request comes in a session of
        // its own, charging where it must.
        map.assign(262144, 0);
        // 4 is pilot state C. The wipe has just cleared it, and the large values copied in further
        // down bring back an old one, so it is set both times.
        map[2160] = 4;
        Map().set(regmap::SHRMEM_CCS_EVSE_MAX_VOLTAGE, 500);
        Map().set(regmap::SHRMEM_CCS_EVSE_MAX_CURRENT, 125);
        Map().set(regmap::SHRMEM_CCS_EVSE_MAX_POWER, 255);
        Charging();
        // Only now, with the charge running, do the largest values come in. Both assignments must
        // leave the vector's buffer where it is, because m still points into it and is used after
        // the loop.
        map = largest;
        map[2160] = 4;
        AtStep(c.at);
        EXPECT_TRUE(Ask(c.bit, [](DinMessageStore& s) {
            DcParameters(s);
            // Both optional parts at once, charging profile and DC parameters. The same filling
            // serves all the requests, since only the body chosen by the bit is encoded.
            s.powerDeliveryReq.isUsed = 0x3;
            s.powerDeliveryReq.ChargingProfile.SAScheduleTupleID = 10;
            s.powerDeliveryReq.ChargingProfile.ProfileEntry.arrayLen = 1;
            s.currentDemandReq.EVTargetVoltage = PV(0, kV, 400);
        })) << c.bit;
    }
    // The last case was SessionStop: 23 lies past the last code and is answered as FAILED. The 22
    // set below is still a code of the type and comes through as it is.
    EXPECT_EQ(answer.store->sessionStopRes.ResponseCode, plc::kRespFAILED);
    NewSession();
    m.set(regmap::SHRMEM_CCS_RESPONSE_CODE, 22);
    ASSERT_TRUE(Ask(kSessionStop));
    EXPECT_EQ(answer.store->sessionStopRes.ResponseCode, plc::kRespFAILED_WrongEnergyTransferType);
}

TEST_F(DcServiceTest, AcRequestIsRefusedWithThePlaceholderAndItsOwnSessionId) {
    ToSessionSetup();
    std::uint8_t other[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // Fills the whole block with one pattern, so that any byte the refusal writes or clears stands
    // out against the copy taken next.
    std::fill(map.begin() + 2160, map.begin() + 2221, 0x5A);
    std::vector<std::uint8_t> before = map;
    ASSERT_TRUE(Ask(kChargeParameterDiscovery, [](DinMessageStore& s) {
        s.chargeParameterDiscoveryReq.EVRequestedEnergyTransferType = 1;  // AC_three_phase_core
        s.chargeParameterDiscoveryReq.isUsed = 0x1;
        s.acEVChargeParameter.EAmount = PV(0, kWh, 100);
        s.acEVChargeParameter.EVMaxVoltage = PV(0, kV, 400);
        s.acEVChargeParameter.EVMaxCurrent = PV(0, kA, 32);
        s.acEVChargeParameter.EVMinCurrent = PV(0, kA, 6);
    }, other));
    const ChargeParameterDiscoveryResType& r = answer.store->chargeParameterDiscoveryRes;
    // The session ID is wrong as well, yet the code names the energy transfer type: that check
    // comes first. The answer carries the ID from the request and not the session's own.
    EXPECT_EQ(r.ResponseCode, plc::kRespFAILED_WrongEnergyTransferType);
    EXPECT_EQ(r.EVSEProcessing, 0);
    EXPECT_EQ(r.isUsed & 0x3, 0x1u);
    // Fixed numbers of the placeholder, 200 here and 123 below. The map holds the pattern at this
    // time, so they cannot have been taken from it.
    EXPECT_EQ(answer.store->acEVSEChargeParameter.EVSEMaxVoltage.Value, 200);
    EXPECT_EQ(answer.store->acEVSEChargeParameter.AC_EVSEStatus.NotificationMaxDelay, 123u);
    ASSERT_EQ(r.SAScheduleList.SAScheduleTuple.arrayLen, 1u);
    EXPECT_EQ(r.SAScheduleList.SAScheduleTuple.array[0].SAScheduleTupleID, 10);
    EXPECT_EQ(answer.store->salesTariff[0].SalesTariffID, 20);
    EXPECT_EQ(std::memcmp(AnswerHeader().SessionID.bytes, other, 8), 0);
    // The refusal ends the session: of the block only the vehicle's bytes change.
    for (std::uint32_t at = 2160; at <= 2220; ++at) EXPECT_EQ(map[at], VehicleByte(at) ? 0 : before[at]) << at;
    EXPECT_EQ(plc::V2GPhase, plc::kV2gPhaseStopped);
}

// ------------------------------------------------- order of the DC steps

TEST_F(DcServiceTest, OnlyRequestsInOrderAreActedOn) {
    // Each row jumps to a step and sends one request. The two flags tell what the session has to
    // remember beyond the step: the same CurrentDemand after PowerDelivery is accepted with a
    // charge running and refused without, and a repeated PreCharge needs the finished isolation
    // test.
    struct Case {
        const char* what;
        std::uint8_t at;
        int bit;
        std::int32_t ready;  // PowerDelivery's ReadyToChargeState
        std::int32_t code;
        std::uint8_t stepAfter;
        bool charging = false;  // after an accepted start of energy transfer
        bool tested = false;    // after the station's CableCheck finished with a valid isolation
    } cases[] = {
        {"CableCheck after ChargeParameterDiscovery", plc::kStepChargeParameterDiscovery, kCableCheck, 0, plc::kRespOK, 0x07},
        {"CableCheck repeated", plc::kStepCableCheck, kCableCheck, 0, plc::kRespOK, 0x07},
        {"CableCheck after payment selection", plc::kStepServicePaymentSelection, kCableCheck, 0,
         plc::kRespFAILED_SequenceError, 0x0C},
        {"PreCharge repeated", plc::kStepPreCharge, kPreCharge, 0, plc::kRespOK, 0x08, false, true},
        {"PreCharge repeated, isolation never tested", plc::kStepPreCharge, kPreCharge, 0,
         plc::kRespFAILED_SequenceError, 0x0C},
        {"PreCharge after ChargeParameterDiscovery", plc::kStepChargeParameterDiscovery, kPreCharge, 0,
         plc::kRespFAILED_SequenceError, 0x0C},
        {"CurrentDemand after PreCharge", plc::kStepPreCharge, kCurrentDemand, 0, plc::kRespFAILED_SequenceError, 0x0C},
        {"CurrentDemand after a start", plc::kStepPowerDelivery, kCurrentDemand, 0, plc::kRespOK, 0x0A, true},
        {"CurrentDemand after a stop", plc::kStepPowerDelivery, kCurrentDemand, 0, plc::kRespFAILED_SequenceError, 0x0C},
        {"start after PreCharge", plc::kStepPreCharge, kPowerDelivery, 1, plc::kRespOK, 0x09},
        {"start after SessionSetup", plc::kStepSessionSetup, kPowerDelivery, 1, plc::kRespFAILED_SequenceError, 0x0C},
        {"start after ChargeParameterDiscovery", plc::kStepChargeParameterDiscovery, kPowerDelivery, 1,
         plc::kRespFAILED_SequenceError, 0x0C},
        {"start after CableCheck", plc::kStepCableCheck, kPowerDelivery, 1, plc::kRespFAILED_SequenceError, 0x0C},
        {"start while charging", plc::kStepCurrentDemand, kPowerDelivery, 1, plc::kRespFAILED_SequenceError, 0x0C, true},
        {"stop after SessionSetup", plc::kStepSessionSetup, kPowerDelivery, 0, plc::kRespOK, 0x09},
        {"stop after CableCheck", plc::kStepCableCheck, kPowerDelivery, 0, plc::kRespOK, 0x09},
        {"WeldingDetection after ServiceDiscovery", plc::kStepServiceDiscovery, kWeldingDetection, 0, plc::kRespOK, 0x0B},
        {"ChargeParameterDiscovery after discovery", plc::kStepServiceDiscovery, kChargeParameterDiscovery, 0,
         plc::kRespFAILED_SequenceError, 0x0C},
    };
    for (const Case& c : cases) {
        if (c.charging) {
            Charging();
        } else {
            NewSession();
        }
        // Goes before AtStep, because the helper asks a CableCheck and so moves the step itself.
        if (c.tested) IsolationTested();
        // The helpers have stored a state of charge of 40. Cleared here, the byte shows 61 only if
        // the request under test was acted on.
        map[2165] = 0;
        AtStep(c.at);
        ASSERT_TRUE(Ask(c.bit, [&](DinMessageStore& s) {
            // All request bodies are filled alike and only the one for c.bit is sent. Wherever a
            // status is carried the state of charge is 61, so one check serves every row.
            DcParameters(s);
            EvStatus(s.cableCheckReq.DC_EVStatus, 61);
            EvStatus(s.preChargeReq.DC_EVStatus, 61);
            s.preChargeReq.EVTargetVoltage = PV(0, kV, 380);
            s.preChargeReq.EVTargetCurrent = PV(0, kA, 2);
            EvStatus(s.currentDemandReq.DC_EVStatus, 61);
            s.currentDemandReq.EVTargetVoltage = PV(0, kV, 380);
            s.currentDemandReq.EVTargetCurrent = PV(0, kA, 50);
            s.powerDeliveryReq.ReadyToChargeState = c.ready;
            s.powerDeliveryReq.isUsed = 0x2;
            EvStatus(s.dcEVPowerDeliveryParameter.DC_EVStatus, 61);
            EvStatus(s.weldingDetectionReq.DC_EVStatus, 61);
            s.dcEVChargeParameter.DC_EVStatus.EVRESSSOC = 61;
        })) << c.what;
        // Each answer type keeps its code in its own member, so the pointer picks the one that
        // belongs to the request sent.
        const std::int32_t* code = nullptr;
        switch (c.bit) {
            case kCableCheck: code = &answer.store->cableCheckRes.ResponseCode; break;
            case kPreCharge: code = &answer.store->preChargeRes.ResponseCode; break;
            case kCurrentDemand: code = &answer.store->currentDemandRes.ResponseCode; break;
            case kPowerDelivery: code = &answer.store->powerDeliveryRes.ResponseCode; break;
            case kWeldingDetection: code = &answer.store->weldingDetectionRes.ResponseCode; break;
            default: code = &answer.store->chargeParameterDiscoveryRes.ResponseCode; break;
        }
        const bool ok = c.code == plc::kRespOK;
        EXPECT_EQ(*code, c.code) << c.what;
        EXPECT_EQ(Step(), c.stepAfter) << c.what;
        // A refused request leaves nothing: the session ends with nothing armed.
        EXPECT_EQ(Byte(2165), ok ? 61u : 0u) << c.what;
        // An accepted PowerDelivery leaves what it asked for, 1 or 0; another accepted request
        // during a charge leaves the 1 of the start; in all other rows, refusals among them, the
        // flag is 0.
        EXPECT_EQ(Byte(2189), ok && c.bit == kPowerDelivery ? std::uint32_t(c.ready) : ok && c.charging ? 1u : 0u)
            << c.what;
        // Only PreCharge and CurrentDemand carry a target voltage, so 380 V may stand there after
        // one of them was accepted and nowhere else.
        EXPECT_EQ(Word(2184), ok && c.bit == kPreCharge ? 380u : ok && c.bit == kCurrentDemand ? 380u : 0u) << c.what;
        EXPECT_EQ(plc::V2GPhase, ok ? 0 : plc::kV2gPhaseStopped) << c.what;
    }
}

// An answer that said Ongoing is followed by the same request; the
// parameters come only after the station's finished authorisation, the
// output only after its finished isolation test with a valid result.
// Anything else is refused, stores nothing and ends the session.
TEST_F(DcServiceTest, TheStationsOwnFinishedOpensTheNextStep) {
    struct Case {
        const char* what;
        int first;                  // request answered first (-1: none)
        std::uint8_t processing;    // 2201 (2203 for ChargeParameterDiscovery) when it is answered
        std::uint8_t isolation;     // 2174
        int next;
        std::int32_t code;          // the answer to `next`
    } cases[] = {
        {"parameters after authorisation Ongoing", kContractAuthentication, 1, 0, kChargeParameterDiscovery,
         plc::kRespFAILED_SequenceError},
        {"parameters after authorisation Finished", kContractAuthentication, 0, 0, kChargeParameterDiscovery, plc::kRespOK},
        {"authorisation again after Ongoing", kContractAuthentication, 1, 0, kContractAuthentication, plc::kRespOK},
        {"cable check after parameters Ongoing", kChargeParameterDiscovery, 1, 0, kCableCheck,
         plc::kRespFAILED_SequenceError},
        {"parameters again after Ongoing", kChargeParameterDiscovery, 1, 0, kChargeParameterDiscovery, plc::kRespOK},
        {"cable check after parameters Finished", kChargeParameterDiscovery, 0, 0, kCableCheck, plc::kRespOK},
        {"precharge after cable check Ongoing", kCableCheck, 1, 1, kPreCharge, plc::kRespFAILED_SequenceError},
        {"stop after cable check Ongoing", kCableCheck, 1, 1, kPowerDelivery, plc::kRespFAILED_SequenceError},
        {"precharge after Finished, isolation invalid", kCableCheck, 0, 0, kPreCharge, plc::kRespFAILED_SequenceError},
        {"precharge after Finished, isolation fault", kCableCheck, 0, 3, kPreCharge, plc::kRespFAILED_SequenceError},
        {"precharge after Finished, isolation valid", kCableCheck, 0, 1, kPreCharge, plc::kRespOK},
        {"precharge after Finished, isolation warning", kCableCheck, 0, 2, kPreCharge, plc::kRespOK},
        {"cable check again after Ongoing", kCableCheck, 1, 1, kCableCheck, plc::kRespOK},
    };
    // ReadyToChargeState is not set here, so the PowerDelivery it fills asks for a stop. The row
    // with the stop after an Ongoing cable check depends on that.
    auto fill = [](DinMessageStore& s) {
        DcParameters(s);
        EvStatus(s.cableCheckReq.DC_EVStatus, 61);
        EvStatus(s.preChargeReq.DC_EVStatus, 61);
        s.preChargeReq.EVTargetVoltage = PV(0, kV, 380);
        s.preChargeReq.EVTargetCurrent = PV(0, kA, 2);
        s.powerDeliveryReq.isUsed = 0x2;
        EvStatus(s.dcEVPowerDeliveryParameter.DC_EVStatus, 61);
        s.dcEVChargeParameter.DC_EVStatus.EVRESSSOC = 61;
    };
    // Reads the code out of the store at the time of the call, so it has to be used after each Ask
    // and before the next one.
    auto code = [&](int bit) {
        switch (bit) {
            case kContractAuthentication: return answer.store->contractAuthenticationRes.ResponseCode;
            case kChargeParameterDiscovery: return answer.store->chargeParameterDiscoveryRes.ResponseCode;
            case kCableCheck: return answer.store->cableCheckRes.ResponseCode;
            case kPreCharge: return answer.store->preChargeRes.ResponseCode;
            default: return answer.store->powerDeliveryRes.ResponseCode;
        }
    };
    for (const Case& c : cases) {
        NewSession();
        // The early steps are really asked instead of jumped to with AtStep, since this test is
        // about what the session learned from its own answers.
        ASSERT_TRUE(Ask(kServiceDiscovery));
        ASSERT_TRUE(Ask(kServicePaymentSelection, [](DinMessageStore& s) {
            s.servicePaymentSelectionReq.SelectedPaymentOption = 1;
            s.servicePaymentSelectionReq.SelectedServiceList.SelectedService.array[0].ServiceID = 1;
            s.servicePaymentSelectionReq.SelectedServiceList.SelectedService.arrayLen = 1;
        }));
        // Each step before `first` is answered Finished, as a patient vehicle sees it.
        for (int bit : {kContractAuthentication, kChargeParameterDiscovery, kCableCheck}) {
            const bool last = bit == c.first;
            // Authorisation and cable check share one processing byte, and
            // ChargeParameterDiscovery has another. The value under test goes only into the byte
            // of the request the row is about; the rest stay Finished, so the way there is open.
            Map().set(regmap::SHRMEM_CCS_EVSE_PROCESSING, last && bit != kChargeParameterDiscovery ? c.processing : 0);
            Map().set(regmap::SHRMEM_CCS_CPD_PROCESSING, last && bit == kChargeParameterDiscovery ? c.processing : 0);
            Map().set(regmap::SHRMEM_CCS_EVSE_ISOLATION, last ? c.isolation : 1);
            ASSERT_TRUE(Ask(bit, fill)) << c.what;
            // Ongoing is no refusal. The first request is answered OK in every row, and only the
            // following one shows the difference.
            ASSERT_EQ(code(bit), plc::kRespOK) << c.what;
            if (last) break;
        }
        // Earlier requests have stored their own state of charge, so it is cleared to see whether
        // the next request stores its 61.
        map[2165] = 0;
        ASSERT_TRUE(Ask(c.next, fill)) << c.what;
        EXPECT_EQ(code(c.next), c.code) << c.what;
        const bool ok = c.code == plc::kRespOK;
        EXPECT_EQ(Byte(2165), ok && c.next != kContractAuthentication ? 61u : 0u) << c.what;  // it carries no status
        EXPECT_EQ(Word(2184), ok && c.next == kPreCharge ? 380u : 0u) << c.what;
        EXPECT_EQ(plc::V2GPhase, ok ? 0 : plc::kV2gPhaseStopped) << c.what;
    }
}

// ----------------------------------------------------- CableCheck, PreCharge

TEST_F(DcServiceTest, CableCheckReportsTheStationsProcessingAndIsolation) {
    ToSessionSetup();
    regmap::RegisterMap m = Map();
    for (std::uint8_t processing : {1, 0}) {
        m.set(regmap::SHRMEM_CCS_EVSE_PROCESSING, processing);
        m.set(regmap::SHRMEM_CCS_EVSE_ISOLATION, processing ? 0 : 1);
        // The status word is put at CableCheck itself, since a repeated CableCheck is in order.
        // The two rounds play a station that is still testing and then one that has finished with
        // a valid result.
        AtStep(plc::kStepCableCheck);
        ASSERT_TRUE(Ask(kCableCheck, [](DinMessageStore& s) { EvStatus(s.cableCheckReq.DC_EVStatus); }));
        const CableCheckResType& r = answer.store->cableCheckRes;
        EXPECT_EQ(r.ResponseCode, plc::kRespOK);
        EXPECT_EQ(r.EVSEProcessing, processing);
        EXPECT_EQ(r.DC_EVSEStatus.EVSEIsolationStatus, processing ? 0 : 1);
        // The isolation element is sent in both rounds, with 0 for not tested while the check is
        // Ongoing, so the vehicle gets a value each time.
        EXPECT_EQ(r.DC_EVSEStatus.isUsed, 1u);
    }
}

TEST_F(DcServiceTest, PreChargeHoldsTheTargetsToTheLimitsAndRefusesImpossibleOnes) {
    // Two bounds are at work. A target above the station's limit is cut, 900 V to 500 V, but one
    // no vehicle can mean is refused, as 1501 V and 1001 A are. A current is cut to 2 A however
    // high it is: 40 x 10^1 A is 400 A and is stored as 2.
    struct Case {
        PhysicalValueType volts, amps;
        std::int32_t code;
        std::uint32_t storedVolts, storedAmps;
    } cases[] = {
        {PV(-1, kV, 4000), PV(0, kA, 2), plc::kRespOK, 400, 2},
        {PV(0, kV, 400), PV(-1, kA, -20), plc::kRespFAILED_WrongChargeParameter, 0, 0},
        {PV(0, kV, -1), PV(0, kA, 3), plc::kRespFAILED_WrongChargeParameter, 0, 0},
        {PV(0, kV, 350), PV(1, kA, 40), plc::kRespOK, 350, 2},  // pre-charge: 400 A held to 2 A
        {PV(0, kV, 900), PV(0, kA, 2), plc::kRespOK, 500, 2},     // held to the station's 500 V
        {PV(3, kV, 32767), PV(0, kA, 2), plc::kRespFAILED_WrongChargeParameter, 0, 0},
        {PV(0, kV, 1501), PV(0, kA, 2), plc::kRespFAILED_WrongChargeParameter, 0, 0},
        {PV(0, kV, 400), PV(0, kA, 1001), plc::kRespFAILED_WrongChargeParameter, 0, 0},
    };
    for (const Case& c : cases) {
        NewSession();
        IsolationTested();
        StationValues(123, 0, 255);
        // The pattern lies over both targets before the request, so the 0 expected after a refusal
        // proves that they were cleared and not merely left alone.
        std::fill(map.begin() + 2184, map.begin() + 2187, 0xA5);
        ASSERT_TRUE(Ask(kPreCharge, [&](DinMessageStore& s) {
            EvStatus(s.preChargeReq.DC_EVStatus);
            s.preChargeReq.EVTargetVoltage = c.volts;
            s.preChargeReq.EVTargetCurrent = c.amps;
        }));
        const PreChargeResType& r = answer.store->preChargeRes;
        EXPECT_EQ(r.ResponseCode, c.code) << c.volts.Value;
        EXPECT_EQ(Word(2184), c.storedVolts) << c.volts.Value;
        EXPECT_EQ(Byte(2186), c.storedAmps) << c.volts.Value;
        // The present voltage is that of the map in each answer, also in those that refuse the
        // target.
        EXPECT_EQ(r.EVSEPresentVoltage.Value, 123);
        EXPECT_EQ(r.EVSEPresentVoltage.Unit, kV);
        // A refusal moves the step on to SessionStop, as it ends the session.
        EXPECT_EQ(Step(), c.code == plc::kRespOK ? plc::kStepPreCharge : plc::kStepSessionStop);
    }
}

// ------------------------------------------------------------ PowerDelivery

TEST_F(DcServiceTest, PowerDeliveryTakesTheOfferedSchedulesOnly) {
    ToSessionSetup();
    Map().set(regmap::SHRMEM_CCS_RESPONSE_CODE, 0);
    struct Case {
        bool profile;
        std::int16_t tuple;
        std::int32_t code;
    } cases[] = {
        {false, 0, plc::kRespOK},
        {true, 10, plc::kRespOK},
        {true, 15, plc::kRespOK},  // offered by ChargeParameterDiscovery
        {true, 11, plc::kRespFAILED_TariffSelectionInvalid},
    };
    // Each case gets a session of its own, since an accepted start or a refusal would change what
    // the next one may do.
    for (const Case& c : cases) {
        NewSession();
        AtStep(plc::kStepPreCharge);
        ASSERT_TRUE(Ask(kPowerDelivery, [&](DinMessageStore& s) {
            PowerDeliveryReqType& r = s.powerDeliveryReq;
            r.ReadyToChargeState = 1;
            r.isUsed = 0x2 | (c.profile ? 0x1 : 0);
            r.ChargingProfile.SAScheduleTupleID = c.tuple;
            // The same 20,000 W goes with each tuple, though tuple 15 offers only 10,000 W, and it
            // is still accepted: what this test shows to be judged is the tuple's ID.
            r.ChargingProfile.ProfileEntry.array[0].ChargingProfileEntryMaxPower = 20000;
            r.ChargingProfile.ProfileEntry.arrayLen = 1;
            EvStatus(s.dcEVPowerDeliveryParameter.DC_EVStatus);
            s.dcEVPowerDeliveryParameter.ChargingComplete = 0;
        }));
        const PowerDeliveryResType& r = answer.store->powerDeliveryRes;
        EXPECT_EQ(r.ResponseCode, c.code) << c.tuple;
        // The DC status is chosen in the refusal too, so the vehicle gets the answer form it asked
        // in.
        EXPECT_EQ(r.isUsed & 0x3, 0x2u);
        EXPECT_EQ(Byte(2189), c.code == plc::kRespOK ? 1u : 0u);
    }
}

TEST_F(DcServiceTest, PowerDeliveryWithoutDcParametersTouchesNothing) {
    ToSessionSetup();
    AtStep(plc::kStepPreCharge);
    // A copy of the whole map. AtStep does not disturb it, because the status word is a variable
    // of its own and not part of these bytes.
    std::vector<std::uint8_t> before = map;
    ASSERT_TRUE(Ask(kPowerDelivery, [](DinMessageStore& s) { s.powerDeliveryReq.ReadyToChargeState = 1; }));
    EXPECT_EQ(answer.store->powerDeliveryRes.ResponseCode, plc::kRespOK);
    // Without DC parameters in the request the answer chooses the AC status, bit 0x1, in place of
    // 0x2.
    EXPECT_EQ(answer.store->powerDeliveryRes.isUsed & 0x3, 0x1u);
    EXPECT_EQ(map, before);
}

// A stop without DC parameters stops the energy as any stop does: nothing
// stays armed, the answer waits for the output to come down, and the
// vehicle's next CurrentDemand is refused.
TEST_F(DcServiceTest, PowerDeliveryStopWithoutDcParametersStopsTheEnergy) {
    SteppedClock stepped;
    platform::ScopedClock use{stepped};
    Charging();
    ASSERT_TRUE(Ask(kCurrentDemand, [](DinMessageStore& s) {
        EvStatus(s.currentDemandReq.DC_EVStatus);
        s.currentDemandReq.EVTargetVoltage = PV(0, kV, 400);
        s.currentDemandReq.EVTargetCurrent = PV(0, kA, 50);
    }));
    // Makes sure that a target is armed, as the zeros checked after the stop would otherwise prove
    // nothing.
    ASSERT_EQ(Word(2184), 400u);
    Map().set(regmap::SHRMEM_CCS_EVSE_PRESENT_CURRENT, 50);
    std::int64_t start = stepped.ms;
    // Plays the power electronics: the clock calls this as the session sleeps, and once 300 ms
    // have gone the current in the map drops to 0. Without it the stop would wait until it gives
    // up.
    stepped.onSleep = [&] {
        if (stepped.ms - start >= 300) Map().set(regmap::SHRMEM_CCS_EVSE_PRESENT_CURRENT, 0);
    };
    ASSERT_TRUE(Ask(kPowerDelivery, [](DinMessageStore& s) { s.powerDeliveryReq.ReadyToChargeState = 0; }));
    // Removed once the stop is answered, so that a later sleep does not go on changing the map.
    stepped.onSleep = nullptr;
    EXPECT_EQ(answer.store->powerDeliveryRes.ResponseCode, plc::kRespOK);
    EXPECT_EQ(Byte(2189), 0u);
    EXPECT_EQ(Word(2184), 0u);
    EXPECT_EQ(Byte(2186), 0u);
    EXPECT_GE(stepped.ms - start, 300);
    // The same demand that was accepted before the stop. It has to be refused now, and the target
    // must not come back into the map.
    ASSERT_TRUE(Ask(kCurrentDemand, [](DinMessageStore& s) {
        EvStatus(s.currentDemandReq.DC_EVStatus);
        s.currentDemandReq.EVTargetVoltage = PV(0, kV, 400);
        s.currentDemandReq.EVTargetCurrent = PV(0, kA, 50);
    }));
    EXPECT_EQ(answer.store->currentDemandRes.ResponseCode, plc::kRespFAILED_SequenceError);
    EXPECT_EQ(Word(2184), 0u);
}

TEST_F(DcServiceTest, StopWaitsForTheCcsBoardsPresentValuesToFall) {
    ToSessionSetup();
    SteppedClock stepped;
    platform::ScopedClock use{stepped};
    // The output counts as down at 5 A and 9 V, while 6 A or 10 V alone still holds the answer.
    // The ranges allow one polling step of 10 ms after the fall. In the last row the wait ends
    // only after more than 1500 ms, so 1501 is the least.
    struct Case {
        const char* what;
        std::uint8_t amps;
        std::uint16_t volts;
        std::int64_t fallsAfterMs;  // -1: never
        std::int64_t minMs, maxMs;
    } cases[] = {
        {"5 A and 9 V: down already", 5, 9, -1, 0, 0},
        {"6 A: waits until it falls", 6, 0, 200, 200, 210},
        {"10 V: waits until it falls", 0, 10, 700, 700, 710},
        {"never falls: gives up after 1500 ms", 100, 400, -1, 1501, 1510},
    };
    plc::WatchChain();  // the loop's own lease starts on this clock
    for (const Case& c : cases) {
        regmap::RegisterMap m = Map();
        m.set(regmap::SHRMEM_CCS_EVSE_PRESENT_CURRENT, c.amps);
        m.set(regmap::SHRMEM_CCS_EVSE_PRESENT_VOLTAGE, c.volts);
        // The output bytes 1-2 and 5-6 are not the CCS outlet's: high there
        // must not hold the answer.
        m.set(regmap::SHRMEM_GET_V1, 4000);
        map[5] = 0x03;
        map[6] = 0xE8;
        std::int64_t start = stepped.ms;
        // Clears both values at once when the row's time has come. A row with -1 keeps them, so
        // either the output was down from the start or the wait has to run out.
        stepped.onSleep = [&] {
            if (c.fallsAfterMs >= 0 && stepped.ms - start >= c.fallsAfterMs) {
                m.set(regmap::SHRMEM_CCS_EVSE_PRESENT_CURRENT, 0);
                m.set(regmap::SHRMEM_CCS_EVSE_PRESENT_VOLTAGE, 0);
            }
        };
        // No charge was started. The stop is still in order from this step, and it waits on the
        // present values alone.
        AtStep(plc::kStepCurrentDemand);
        ASSERT_TRUE(Ask(kPowerDelivery, [](DinMessageStore& s) {
            s.powerDeliveryReq.ReadyToChargeState = 0;
            s.powerDeliveryReq.isUsed = 0x2;
            EvStatus(s.dcEVPowerDeliveryParameter.DC_EVStatus);
            s.dcEVPowerDeliveryParameter.ChargingComplete = 1;
        })) << c.what;
        // Measured on the stepped clock, so it counts the time the session slept and not how long
        // the test ran.
        std::int64_t took = stepped.ms - start;
        EXPECT_GE(took, c.minMs) << c.what;
        EXPECT_LE(took, c.maxMs) << c.what;
        EXPECT_EQ(Byte(2189), 0u);
        EXPECT_EQ(Byte(2191), 1u);
        // The function holds references to the case and the start time of this round, so it must
        // be gone before either goes out of scope.
        stepped.onSleep = nullptr;
        // The wait is the loop's progress, not a stall: its stamp is fresh
        // for the supervisor, and the session goes on.
        EXPECT_LE(regmap::ProgressAge(m, regmap::SHRMEM_MARLET_PROGRESS, stepped.ms), 10) << c.what;
        // Run straight after a wait of up to 1.5 s. The watch must not take that time for a
        // stalled loop and end the session.
        plc::WatchChain();
        EXPECT_EQ(plc::V2GPhase, 0) << c.what;
    }
}

// The vehicle is told EVSE_EmergencyShutdown whenever the chain breaks under
// its session, whatever the board's own software keeps in 2175: when
// Halvard says so (67660), when Halvard itself shows no progress (and the
// link it keeps with it), when the modem driver shows none, and when the
// main board's stop input (412 bit 3) stands.
TEST_F(DcServiceTest, AChainBrokenUnderTheSessionIsAnsweredEmergencyShutdown) {
    regmap::RegisterMap m = Map();
    // Stamps the progress of whichever parts are alive. Halvard's own stamp and that of the link
    // it keeps go together, since both stop when it does.
    auto board = [&](bool halvard, bool driver) {
        if (halvard) regmap::StampProgress(m, regmap::SHRMEM_HALVARD_PROGRESS, clock.MonotonicMs());
        if (halvard) regmap::StampProgress(m, regmap::SHRMEM_CCS_LINK_PROGRESS, clock.MonotonicMs());
        if (driver) regmap::StampProgress(m, regmap::SHRMEM_MARLET_DRIVER_PROGRESS, clock.MonotonicMs());
    };
    // The chain has to be whole before the charge starts: both stamps are fresh and the watch has
    // seen them once.
    board(true, true);
    plc::WatchChain();
    Charging();
    m.set(regmap::SHRMEM_CCS_EVSE_STATUS_CODE, 1);  // EVSE_Ready, as the board's own software keeps it
    // The rows share one charging session, and those with everything back check that the shutdown
    // code is not held once its cause has gone. The two ages lie 20 ms, one pass of the loop, on
    // either side of the lease.
    const struct {
        const char* what;
        std::uint8_t broken;       // Halvard's word
        std::int64_t halvardAge;   // ms since Halvard's last progress
        std::int64_t driverAge;    // ms since the driver's
        std::uint8_t stops;        // 412
        std::int32_t code;
    } cases[] = {
        {"the chain holds", 0, 0, 0, 0, 1},
        {"Halvard says it broke", 1, 0, 0, 0, 5},
        {"Halvard's progress within the lease", 0, regmap::kChainLeaseMs - 20, 0, 0, 1},
        {"Halvard without progress past the lease", 0, regmap::kChainLeaseMs + 20, 0, 0, 5},
        {"Halvard back", 0, 0, 0, 0, 1},
        {"the driver without progress past the lease", 0, 0, regmap::kChainLeaseMs + 20, 0, 5},
        {"the main board's stop input", 0, 0, 0, 0x08, 5},
        {"all back", 0, 0, 0, 0, 1},
    };
    for (const auto& c : cases) {
        m.set(regmap::SHRMEM_CCS_CHAIN_BROKEN, c.broken);
        m.set(regmap::SHRMEM_STOP_BUTTON, c.stops);
        // The loop passes every 20 ms meanwhile, Halvard and the driver
        // stamp until their ages begin.
        const std::int64_t stampedAt = clock.MonotonicMs();
        // Everybody stamps once at the start, so the ages of the row are counted from here and
        // nothing is left of the row before.
        board(true, true);
        while (clock.MonotonicMs() - stampedAt < std::max(c.halvardAge, c.driverAge)) {
            clock.Advance(20);
            // A part with age 0 is stamped on each pass; one with a real age gets false both
            // before and after its time is reached, so it stays silent. With Halvard's age 20 ms
            // past the lease the driver keeps stamping, and the cause is plain.
            board(clock.MonotonicMs() - stampedAt < c.halvardAge ? false : c.halvardAge == 0,
                  clock.MonotonicMs() - stampedAt < c.driverAge ? false : c.driverAge == 0);
            plc::WatchChain();
        }
        // Needed for the rows whose ages are both 0: the loop above does not run for them, so this
        // is the pass that sees the changed map.
        plc::WatchChain();
        AtStep(plc::kStepCurrentDemand);
        ASSERT_TRUE(Ask(kCurrentDemand, [](DinMessageStore& s) {
            EvStatus(s.currentDemandReq.DC_EVStatus);
            s.currentDemandReq.EVTargetCurrent = PV(0, kA, 50);
            s.currentDemandReq.EVTargetVoltage = PV(0, kV, 400);
        })) << c.what;
        EXPECT_EQ(answer.store->currentDemandRes.DC_EVSEStatus.EVSEStatusCode, c.code) << c.what;
        EXPECT_EQ(Byte(2175), 1u) << c.what << ": the board's own status is left alone";
    }
}

// ------------------------------------------------------------ CurrentDemand

TEST_F(DcServiceTest, CurrentDemandLimitsAchievedFromThePresentValues) {
    ToSessionSetup();
    // Each flag compares a present value with its limit, and reaching it is enough: 400 V x 100 A
    // is 40,000 W against 40 kW, while 99 A gives 39,600 W and no flag. The last row multiplies
    // 65535 by 255, about 16.7 million, which a 16-bit product would lose.
    struct Case {
        std::uint16_t volts;
        std::uint8_t amps, maxKw, maxAmps;
        std::uint16_t maxVolts;
        bool power, current, voltage;
    } cases[] = {
        {400, 100, 40, 125, 500, true, false, false},
        {400, 99, 40, 125, 500, false, false, false},
        {500, 150, 70, 200, 500, true, false, true},  // 75,000 W against 70,000 W
        {300, 125, 255, 125, 500, false, true, false},
        {65535, 255, 255, 255, 65535, true, true, true},
    };
    for (const Case& c : cases) {
        Charging();
        // Set after Charging has started its session, so these are the values that stand when the
        // request comes.
        StationValues(c.volts, c.amps, c.maxKw, c.maxAmps, c.maxVolts);
        AtStep(plc::kStepCurrentDemand);
        ASSERT_TRUE(Ask(kCurrentDemand, [](DinMessageStore& s) {
            EvStatus(s.currentDemandReq.DC_EVStatus);
            // 400 V and 100 A go beyond none of the limits in the rows. Nothing has to be cut, and
            // the flags can come only from the present values.
            s.currentDemandReq.EVTargetVoltage = PV(0, kV, 400);
            s.currentDemandReq.EVTargetCurrent = PV(0, kA, 100);
        }));
        const CurrentDemandResType& r = answer.store->currentDemandRes;
        EXPECT_EQ(r.EVSEPowerLimitAchieved, c.power) << c.volts << " V " << int(c.amps) << " A";
        EXPECT_EQ(r.EVSECurrentLimitAchieved, c.current) << c.volts << " V " << int(c.amps) << " A";
        EXPECT_EQ(r.EVSEVoltageLimitAchieved, c.voltage) << c.volts << " V " << int(c.amps) << " A";
        EXPECT_EQ(r.EVSEPresentCurrent.Value, c.amps);
        EXPECT_EQ(r.EVSEMaximumPowerLimit.Multiplier, 3);
        EXPECT_EQ(r.EVSEMaximumPowerLimit.Unit, kW);
        EXPECT_EQ(r.EVSEMaximumPowerLimit.Value, c.maxKw);
        EXPECT_EQ(r.isUsed, 0x7u);
    }
}

// Targets above the station's present limits are held to them and the
// answer says the limit is achieved; targets no DC vehicle can mean are
// refused and leave nothing armed.
TEST_F(DcServiceTest, CurrentDemandHoldsTheTargetsToTheStationsLimits) {
    // The power limit is met by lowering the current and keeping the voltage: 450 V x 120 A is 54
    // kW, 50,000 / 450 is 111.1, and 111 A is stored. In that row only the power flag is set, not
    // the current flag.
    struct Case {
        const char* what;
        PhysicalValueType volts, amps;
        std::int32_t code;
        std::uint32_t storedVolts, storedAmps;
        bool voltage, current, power;
    } cases[] = {
        {"inside the limits", PV(0, kV, 400), PV(0, kA, 100), plc::kRespOK, 400, 100, false, false, false},
        {"300 A at a 125 A station", PV(0, kV, 400), PV(0, kA, 300), plc::kRespOK, 400, 125, false, true, false},
        {"600 V at a 500 V station", PV(0, kV, 600), PV(0, kA, 10), plc::kRespOK, 500, 10, true, false, false},
        {"54 kW at a 50 kW station", PV(0, kV, 450), PV(0, kA, 120), plc::kRespOK, 450, 111, false, false, true},
        {"32767 kV", PV(3, kV, 32767), PV(0, kA, 10), plc::kRespFAILED_WrongChargeParameter, 0, 0, false, false, false},
        {"1001 A", PV(0, kV, 400), PV(0, kA, 1001), plc::kRespFAILED_WrongChargeParameter, 0, 0, false, false, false},
        {"negative current", PV(0, kV, 400), PV(0, kA, -1), plc::kRespFAILED_WrongChargeParameter, 0, 0, false, false,
         false},
    };
    for (const Case& c : cases) {
        Charging();
        // No present voltage or current, so a flag in the answer can come only from a target that
        // was cut.
        StationValues(0, 0, 50, 125, 500);
        AtStep(plc::kStepCurrentDemand);
        ASSERT_TRUE(Ask(kCurrentDemand, [&](DinMessageStore& s) {
            EvStatus(s.currentDemandReq.DC_EVStatus);
            s.currentDemandReq.EVTargetVoltage = c.volts;
            s.currentDemandReq.EVTargetCurrent = c.amps;
        })) << c.what;
        const CurrentDemandResType& r = answer.store->currentDemandRes;
        EXPECT_EQ(r.ResponseCode, c.code) << c.what;
        EXPECT_EQ(Word(2184), c.storedVolts) << c.what;
        EXPECT_EQ(Byte(2186), c.storedAmps) << c.what;
        // A refusal takes the ready flag away too, though the charge was running until then.
        EXPECT_EQ(Byte(2189), c.code == plc::kRespOK ? 1u : 0u) << c.what;
        EXPECT_EQ(r.EVSEVoltageLimitAchieved, c.voltage) << c.what;
        EXPECT_EQ(r.EVSECurrentLimitAchieved, c.current) << c.what;
        EXPECT_EQ(r.EVSEPowerLimitAchieved, c.power) << c.what;
    }
}

// No target above the vehicle's own declared limits (ChargeParameterDiscovery,
// then each CurrentDemand that carries them) nor the station's: held to the
// lowest of them, in the map the set-point follows, and the answer says the
// limit is achieved, as for the station's own limits.
TEST_F(DcServiceTest, TargetsAreHeldToTheVehiclesOwnLimits) {
    using Declare = std::function<void(DC_EVChargeParameterType&)>;
    using Demand = std::function<void(CurrentDemandReqType&)>;
    // The newest declaration counts, not the lowest ever made: 50 A declared first and 80 A in the
    // demand gives 80 A. A limit in power is turned into current, 20,000 W / 400 V = 50 A, and
    // sets the power flag. In the last row 100 A meets a limit of 100 A, which is no cut and sets
    // no flag.
    struct Case {
        const char* what;
        Declare declared;
        std::int16_t preVolts;  // pre-charge asked
        Demand demand;          // CurrentDemand asks 400 V 100 A unless changed here
        std::uint32_t storedPre, volts, amps;
        bool voltage, current, power;
    } cases[] = {
        {"450 V asked after a pre-charge to 200 V, at most 300 V",
         [](auto& p) { p.EVMaximumVoltageLimit = PV(0, kV, 300); }, 200,
         [](auto& r) { r.EVTargetVoltage = PV(0, kV, 450); r.EVTargetCurrent = PV(0, kA, 50); }, 200, 300, 50, true,
         false, false},
        {"pre-charge to 380 V, at most 300 V", [](auto& p) { p.EVMaximumVoltageLimit = PV(-1, kV, 3000); }, 380,
         [](auto&) {}, 300, 300, 100, true, false, false},
        {"100 A asked, at most 50 A", [](auto& p) { p.EVMaximumCurrentLimit = PV(-1, kA, 500); }, 380, [](auto&) {}, 380,
         400, 50, false, true, false},
        {"at most 20 kW", [](auto& p) { p.EVMaximumPowerLimit = PV(3, kW, 20); p.isUsed |= 0x1; }, 380, [](auto&) {},
         380, 400, 50, false, false, true},
        {"a lower voltage limit in the CurrentDemand itself", nullptr, 380,
         [](auto& r) { r.EVMaximumVoltageLimit = PV(0, kV, 250); r.isUsed |= 0x1; }, 380, 250, 100, true, false, false},
        {"a current limit raised in the CurrentDemand holds", [](auto& p) { p.EVMaximumCurrentLimit = PV(0, kA, 50); },
         380, [](auto& r) { r.EVMaximumCurrentLimit = PV(0, kA, 80); r.isUsed |= 0x2; }, 380, 400, 80, false, true,
         false},
        {"the station's 125 A below the vehicle's 200 A", [](auto& p) { p.EVMaximumCurrentLimit = PV(0, kA, 200); }, 380,
         [](auto& r) { r.EVTargetCurrent = PV(0, kA, 300); }, 380, 400, 125, false, true, false},
        {"a negative current limit leaves nothing to deliver",
         [](auto& p) { p.EVMaximumCurrentLimit = PV(0, kA, -10); }, 380, [](auto&) {}, 380, 400, 0, false, true, false},
        {"inside every limit", nullptr, 380, [](auto&) {}, 380, 400, 100, false, false, false},
    };
    for (const Case& c : cases) {
        // The station's own limits stand before the vehicle declares its own. At 100 kW its power
        // limit is far off, so a power flag in a row stems from the vehicle's.
        StationValues(0, 0, 100, 125, 500);
        Tested(c.declared);
        ASSERT_TRUE(PreCharge(c.preVolts)) << c.what;
        EXPECT_EQ(answer.store->preChargeRes.ResponseCode, plc::kRespOK) << c.what;
        // Checked before the start, because the CurrentDemand further down writes its own target
        // over the pre-charge voltage.
        EXPECT_EQ(Word(2184), c.storedPre) << c.what;
        ASSERT_TRUE(Deliver(true)) << c.what;
        ASSERT_TRUE(Ask(kCurrentDemand, [&](DinMessageStore& s) {
            CurrentDemandReqType& r = s.currentDemandReq;
            EvStatus(r.DC_EVStatus);
            r.EVTargetVoltage = PV(0, kV, 400);
            r.EVTargetCurrent = PV(0, kA, 100);
            // Runs after the defaults of 400 V and 100 A, so a row changes only what it names.
            c.demand(r);
        })) << c.what;
        const CurrentDemandResType& r = answer.store->currentDemandRes;
        EXPECT_EQ(r.ResponseCode, plc::kRespOK) << c.what;
        EXPECT_EQ(Word(2184), c.volts) << c.what;
        EXPECT_EQ(Byte(2186), c.amps) << c.what;
        EXPECT_EQ(r.EVSEVoltageLimitAchieved, c.voltage) << c.what;
        EXPECT_EQ(r.EVSECurrentLimitAchieved, c.current) << c.what;
        EXPECT_EQ(r.EVSEPowerLimitAchieved, c.power) << c.what;
    }
}

// Requests in one segment whose answers do not all fit the transmit block:
// each is taken only once its answer has room, the rest wait in the slot
// (the vehicle's window shut) until the vehicle has acknowledged the answers
// before them; every one is answered, in order, and none is acted on before.
TEST_F(DcServiceTest, RequestsWaitForRoomForTheirAnswers) {
    Charging();
    Bytes bytes;
    for (std::int16_t amps = 11; amps <= 25; ++amps) {
        // A separate message for each request, all with the session's ID. The currents rise by 1 A
        // from 11 to 25, so the stored target tells which request was acted on last.
        Din d;
        EvStatus(d.store->currentDemandReq.DC_EVStatus);
        d.store->currentDemandReq.EVTargetVoltage = PV(0, kV, 400);
        d.store->currentDemandReq.EVTargetCurrent = PV(0, kA, amps);
        const Bytes m = d.Encode(kCurrentDemand, sessionId, 8);
        bytes.insert(bytes.end(), m.begin(), m.end());
    }
    // They have to fit the receive block of 500 bytes together, or it would not be the single
    // segment the test means.
    ASSERT_LE(bytes.size(), 500u);
    plc::ClnConn& slot = plc::mdbcln_conn[0];
    // Puts the segment into the slot's receive buffer by hand, as if it had just arrived; length,
    // state and the new-data flag below complete the picture.
    std::memcpy(plc::mdb_conn->rx, bytes.data(), bytes.size());
    slot.rxlen = static_cast<std::uint16_t>(bytes.size());
    slot.state = 2;
    slot.flags = plc::CLN_OPEN | plc::CLN_CONNECTED | plc::CLN_NEWDATA;
    plc::mdb_conn->txlen = 0;
    // The transmit side starts empty, so that whatever lies there after a pass is what this pass
    // has answered.
    slot.txlen = slot.txdone = slot.txinflight = 0;
    // The answers queued in the transmit block, each a CurrentDemandRes OK.
    auto answers = [&] {
        int n = 0;
        // Walks from message to message: each is its 8 header bytes plus the length in bytes 4 to
        // 7, high byte first. It ends exactly at txlen when the answers lie there whole and
        // without gaps.
        for (std::uint32_t at = 0; at < slot.txlen; ++n) {
            const std::uint8_t* a = slot.txdata + at;
            const std::uint32_t len = 8u + (a[4] << 24 | a[5] << 16 | a[6] << 8 | a[7]);
            EXPECT_TRUE(answer.Decode(Bytes(a, a + len)));
            EXPECT_EQ(answer.store->currentDemandRes.ResponseCode, plc::kRespOK);
            at += len;
        }
        return n;
    };
    int answered = 0;
    // The bound on the passes keeps a session that stops answering from looping for ever; the
    // total is checked after the loop.
    for (int pass = 0; pass < 5 && answered < 15; ++pass) {
        plc::V2G_Service();
        const int now = answers();
        // With room in the transmit block each pass has to answer at least one request, or the
        // vehicle would wait without end.
        ASSERT_GT(now, 0) << pass;
        answered += now;
        // Acted on exactly those answered, in order.
        EXPECT_EQ(Byte(2186), 10u + static_cast<std::uint32_t>(answered)) << pass;
        // No room is offered while requests still wait in the slot, and the full 500 bytes once
        // the last one has been taken.
        EXPECT_EQ(plc::mdbcln_rx_room(0), answered < 15 ? 0 : 500) << pass;
        // A pass before the vehicle has acknowledged them takes nothing more.
        slot.state = 3;
        // The answers are out but not acknowledged in this state. The target must not move, for a
        // request acted on without room for its answer could not be answered.
        plc::V2G_Service();
        EXPECT_EQ(Byte(2186), 10u + static_cast<std::uint32_t>(answered)) << pass;
        // The vehicle acknowledges them: the slot is ready again.
        slot.txdone = slot.txlen;
        // Acknowledged and ready again. On the next pass the following requests are taken from
        // those still in the receive buffer.
        slot.state = 2;
    }
    EXPECT_EQ(answered, 15);
    EXPECT_EQ(slot.flags & plc::CLN_NEWDATA, 0);
    EXPECT_EQ(plc::V2GPhase, 0);
}

TEST_F(DcServiceTest, CurrentDemandStoresTheEvValuesAndRefusesNegativeOnes) {
    ToSessionSetup();
    // Times are stored in seconds: 2 h is 7200, 20 h would be 72,000 and ends at 65535, and 30000
    // x 10^3 h is past even 32 bits. A time to full of -1 s is stored as 300, while a negative
    // time to bulk is refused.
    struct Case {
        const char* what;
        std::function<void(CurrentDemandReqType&)> set;
        std::uint32_t at;
        int width;
        std::int64_t want;  // -1: left as it was
        std::int32_t code;
    } cases[] = {
        {"target voltage", [](auto&) {}, 2184, 2, 398, plc::kRespOK},
        {"target current", [](auto&) {}, 2186, 1, 87, plc::kRespOK},
        {"negative target current", [](auto& r) { r.EVTargetCurrent = PV(0, kA, -5); }, 2186, 1, 0,
         plc::kRespFAILED_WrongChargeParameter},
        {"negative target current: no voltage armed", [](auto& r) { r.EVTargetCurrent = PV(0, kA, -5); }, 2184, 2, 0,
         plc::kRespFAILED_WrongChargeParameter},
        {"max voltage", [](auto& r) { r.EVMaximumVoltageLimit = PV(-1, kV, 4100); r.isUsed |= 0x1; }, 2168, 2, 410,
         plc::kRespOK},
        {"max current", [](auto& r) { r.EVMaximumCurrentLimit = PV(0, kA, 120); r.isUsed |= 0x2; }, 2166, 1, 120,
         plc::kRespOK},
        {"max power 45.5 kW", [](auto& r) { r.EVMaximumPowerLimit = PV(2, kW, 455); r.isUsed |= 0x4; }, 2167, 1, 45,
         plc::kRespOK},
        {"negative max power", [](auto& r) { r.EVMaximumPowerLimit = PV(0, kW, -1); r.isUsed |= 0x4; }, 2167, 1, 0,
         plc::kRespFAILED_WrongChargeParameter},
        {"bulk complete", [](auto& r) { r.BulkChargingComplete = 1; r.isUsed |= 0x8; }, 2190, 1, 1, plc::kRespOK},
        {"bulk complete absent", [](auto&) {}, 2190, 1, -1, plc::kRespOK},
        {"charging complete", [](auto& r) { r.ChargingComplete = 1; }, 2191, 1, 1, plc::kRespOK},
        {"full in -1 s is five minutes", [](auto& r) { r.RemainingTimeToFullSoC = PV(0, kS, -1); r.isUsed |= 0x10; },
         2192, 2, 300, plc::kRespOK},
        {"full in 2 h", [](auto& r) { r.RemainingTimeToFullSoC = PV(0, kH, 2); r.isUsed |= 0x10; }, 2192, 2, 7200,
         plc::kRespOK},
        {"full in 3 min", [](auto& r) { r.RemainingTimeToFullSoC = PV(0, kMin, 3); r.isUsed |= 0x10; }, 2192, 2, 180,
         plc::kRespOK},
        {"full in 20 h saturates", [](auto& r) { r.RemainingTimeToFullSoC = PV(0, kH, 20); r.isUsed |= 0x10; }, 2192, 2,
         65535, plc::kRespOK},
        {"full in 30000 kh saturates", [](auto& r) { r.RemainingTimeToFullSoC = PV(3, kH, 30000); r.isUsed |= 0x10; },
         2192, 2, 65535, plc::kRespOK},
        {"full absent", [](auto&) {}, 2192, 2, -1, plc::kRespOK},
        {"full in 5 without a unit is 5 s", [](auto& r) {
             r.RemainingTimeToFullSoC = PV(0, kH, 5);
             // Takes the unit away although the field still says hours. The 5 is then counted as
             // seconds and not as 18,000.
             r.RemainingTimeToFullSoC.isUsed = 0;
             r.isUsed |= 0x10;
         }, 2192, 2, 5, plc::kRespOK},
        {"bulk in 90 s", [](auto& r) { r.RemainingTimeToBulkSoC = PV(0, kS, 90); r.isUsed |= 0x20; }, 2194, 2, 90,
         plc::kRespOK},
        {"bulk in -1 s", [](auto& r) { r.RemainingTimeToBulkSoC = PV(0, kS, -1); r.isUsed |= 0x20; }, 2194, 2, 0,
         plc::kRespFAILED_WrongChargeParameter},
        {"bulk in -1 s: nothing armed", [](auto& r) { r.RemainingTimeToBulkSoC = PV(0, kS, -1); r.isUsed |= 0x20; },
         2189, 1, 0, plc::kRespFAILED_WrongChargeParameter},
    };
    for (const Case& c : cases) {
        Charging();
        // Laid down after the charge has started, as the start itself writes into this range.
        // Refused rows expect 0 in place of the pattern, since the end of the session clears the
        // vehicle's bytes.
        std::fill(map.begin() + 2163, map.begin() + 2197, 0xA5);
        AtStep(plc::kStepCurrentDemand);
        ASSERT_TRUE(Ask(kCurrentDemand, [&](DinMessageStore& s) {
            CurrentDemandReqType& r = s.currentDemandReq;
            EvStatus(r.DC_EVStatus);
            // 3980 x 10^-1 is 398 V. The rows about the targets change nothing and so check these
            // defaults, the scaling included.
            r.EVTargetVoltage = PV(-1, kV, 3980);
            r.EVTargetCurrent = PV(0, kA, 87);
            c.set(r);
        })) << c.what;
        std::int64_t got = c.width == 1 ? Byte(c.at) : Word(c.at);
        std::int64_t want = c.want >= 0 ? c.want : (c.width == 1 ? 0xA5 : 0xA5A5);
        EXPECT_EQ(got, want) << c.what;
        EXPECT_EQ(answer.store->currentDemandRes.ResponseCode, c.code) << c.what;
    }
}

// --------------------------------------------------------- the whole charge

TEST_F(DcServiceTest, AWholeChargeStepsTheStatusWordInOrderAndEndsTheSession) {
    ToSessionSetup();
    // Begins with the word as SessionSetup left it; each answered request adds one more, so the
    // whole path can be judged at the end.
    std::vector<std::uint32_t> words{plc::nSystemStatus};
    auto ask = [&](int bit, const std::function<void(DinMessageStore&)>& fill) {
        ASSERT_TRUE(Ask(bit, fill)) << bit;
        words.push_back(plc::nSystemStatus);
    };
    ask(kServiceDiscovery, nullptr);
    ask(kServicePaymentSelection, [](DinMessageStore& s) {
        s.servicePaymentSelectionReq.SelectedPaymentOption = 1;
        s.servicePaymentSelectionReq.SelectedServiceList.SelectedService.array[0].ServiceID = 1;
        s.servicePaymentSelectionReq.SelectedServiceList.SelectedService.arrayLen = 1;
    });
    ask(kContractAuthentication, nullptr);  // Ongoing: the station has not authorised yet
    // The station's release. The vehicle repeats its request, since after an Ongoing only the same
    // request is in order.
    Map().set(regmap::SHRMEM_CCS_EVSE_PROCESSING, 0);
    ask(kContractAuthentication, nullptr);
    ask(kChargeParameterDiscovery, DcParameters);
    ask(kCableCheck, [](DinMessageStore& s) { EvStatus(s.cableCheckReq.DC_EVStatus); });  // Ongoing
    // Has to be set again: answering ChargeParameterDiscovery turned the byte back to 1, which is
    // why the CableCheck above was still Ongoing.
    Map().set(regmap::SHRMEM_CCS_EVSE_PROCESSING, 0);
    Map().set(regmap::SHRMEM_CCS_EVSE_ISOLATION, 1);
    ask(kCableCheck, [](DinMessageStore& s) { EvStatus(s.cableCheckReq.DC_EVStatus); });
    ask(kPreCharge, [](DinMessageStore& s) {
        EvStatus(s.preChargeReq.DC_EVStatus);
        s.preChargeReq.EVTargetVoltage = PV(0, kV, 380);
        s.preChargeReq.EVTargetCurrent = PV(0, kA, 2);
    });
    auto deliver = [](std::int32_t ready) {
        return [ready](DinMessageStore& s) {
            s.powerDeliveryReq.ReadyToChargeState = ready;
            s.powerDeliveryReq.isUsed = 0x2;
            EvStatus(s.dcEVPowerDeliveryParameter.DC_EVStatus);
            // A stop says that charging is complete, a start that it is not; byte 2191 is checked
            // for the 1 after the stop.
            s.dcEVPowerDeliveryParameter.ChargingComplete = !ready;
        };
    };
    ask(kPowerDelivery, deliver(1));
    // Voltage and state of charge rise with the current: 20 A goes with 384 V and 52 %, 95 A with
    // 399 V and 59 %. The block checked after the loop must hold the last set.
    for (std::int16_t amps : {20, 60, 95}) {
        ask(kCurrentDemand, [amps](DinMessageStore& s) {
            EvStatus(s.currentDemandReq.DC_EVStatus, static_cast<std::int8_t>(50 + amps / 10));
            s.currentDemandReq.EVTargetVoltage = PV(0, kV, static_cast<std::int16_t>(380 + amps / 5));
            s.currentDemandReq.EVTargetCurrent = PV(0, kA, amps);
        });
        EXPECT_EQ(answer.store->currentDemandRes.ResponseCode, plc::kRespOK);
    }
    // The block holds what the last requests carried.
    EXPECT_EQ(Word(2184), 399u);
    EXPECT_EQ(Byte(2186), 95u);
    EXPECT_EQ(Byte(2189), 1u);
    ask(kPowerDelivery, deliver(0));
    // Stopped: nothing armed any more.
    EXPECT_EQ(Word(2184), 0u);
    EXPECT_EQ(Byte(2186), 0u);
    EXPECT_EQ(Byte(2189), 0u);
    EXPECT_EQ(Byte(2191), 1u);
    ask(kWeldingDetection, [](DinMessageStore& s) { EvStatus(s.weldingDetectionReq.DC_EVStatus, 59); });
    // Neither the stop nor the welding check ends the session; only the SessionStop asked next
    // does.
    EXPECT_EQ(plc::V2GPhase, 0);
    ask(kSessionStop, nullptr);
    EXPECT_EQ(plc::V2GPhase, plc::kV2gPhaseStopped);
    EXPECT_EQ(answer.store->sessionStopRes.ResponseCode, plc::kRespOK);

    std::vector<std::uint8_t> steps;
    for (std::uint32_t w : words) {
        // The mask covers all but the step byte. The family has to be 0x06 and the low half 0 in
        // each word, so a step never disturbs its neighbours.
        EXPECT_EQ(w & 0xFF00FFFFu, 0x06000000u);
        // Keeps a step once for repeats in a row: two authorisations, two cable checks and three
        // demands give one entry each, while the second PowerDelivery counts again because 0x0A
        // lies between.
        if (steps.empty() || steps.back() != static_cast<std::uint8_t>(w >> 16)) steps.push_back(static_cast<std::uint8_t>(w >> 16));
    }
    EXPECT_EQ(steps, (std::vector<std::uint8_t>{0x02, 0x03, 0x05, 0x04, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x09, 0x0B, 0x0C}));
    // The session's end clears every byte it wrote for the vehicle.
    for (std::uint32_t at = 2160; at <= 2200; ++at) {
        if (VehicleByte(at)) {
            EXPECT_EQ(Byte(at), 0u) << at;
        }
    }
}

// The pilot leaving C/D while energy is asked for ends the session in the
// next pass: nothing stays armed for a vehicle that is gone.
TEST_F(DcServiceTest, PilotLeavingStateCWhileChargingEndsTheSession) {
    for (std::uint8_t pilot : {3, 2, 0, 6}) {
        Charging();
        // Changed with no request under way. The next pass has to notice it by itself and not only
        // when the vehicle speaks again.
        map[2160] = pilot;
        plc::V2G_Service();
        EXPECT_EQ(plc::V2GPhase, plc::kV2gPhaseLost) << int(pilot);
        EXPECT_EQ(Byte(2189), 0u) << int(pilot);
        EXPECT_EQ(plc::nSystemStatus, 0x060C0000u) << int(pilot);
        // Back to C before the next round, whose session has to start from a normal pilot.
        map[2160] = 4;
    }
    // In state D it goes on.
    Charging();
    map[2160] = 5;
    plc::V2G_Service();
    EXPECT_EQ(plc::V2GPhase, 0);
    EXPECT_EQ(Byte(2189), 1u);
}

// From the cable check on, the pilot leaving C/D ends the session in the
// next pass, before any energy was asked for too; after the vehicle's stop
// its pilot may go back to B for the welding check.
TEST_F(DcServiceTest, PilotLeavingFromTheCableCheckOnEndsTheSession) {
    auto precharge = [](DinMessageStore& s) {
        EvStatus(s.preChargeReq.DC_EVStatus);
        s.preChargeReq.EVTargetVoltage = PV(0, kV, 380);
        s.preChargeReq.EVTargetCurrent = PV(0, kA, 2);
    };
    for (std::uint8_t pilot : {3, 2, 0}) {
        NewSession();
        // Keeps the cable check Ongoing, so the pilot leaves in the middle of the isolation test
        // and no target has been stored yet.
        Map().set(regmap::SHRMEM_CCS_EVSE_PROCESSING, 1);
        AtStep(plc::kStepChargeParameterDiscovery);
        ASSERT_TRUE(Ask(kCableCheck, [](DinMessageStore& s) { EvStatus(s.cableCheckReq.DC_EVStatus); }));
        map[2160] = pilot;  // during the isolation test
        plc::V2G_Service();
        EXPECT_EQ(plc::V2GPhase, plc::kV2gPhaseLost) << int(pilot);
        EXPECT_EQ(plc::Flag_CloseTCP, 1) << int(pilot);
        map[2160] = 4;
        // The request to close the connection was only recorded, as no network loop takes it here.
        // It is cleared so that the next session starts without it.
        plc::Flag_CloseTCP = 0;

        NewSession();
        IsolationTested();
        ASSERT_TRUE(Ask(kPreCharge, precharge));
        // The target has to be armed at this point for the zeros after the pass to mean that it
        // was taken away.
        ASSERT_EQ(Word(2184), 380u);
        map[2160] = pilot;  // during the precharge
        plc::V2G_Service();
        EXPECT_EQ(plc::V2GPhase, plc::kV2gPhaseLost) << int(pilot);
        EXPECT_EQ(Word(2184), 0u) << int(pilot);
        EXPECT_EQ(Byte(2186), 0u) << int(pilot);
        map[2160] = 4;
        plc::Flag_CloseTCP = 0;
    }
    // Before the pilot was seen in C or D in the session, B is not the
    // session's business: a car may keep it until its cable check.
    map[2160] = 3;
    NewSession();
    // The session has seen no C or D so far, so B alone gives the pass nothing to end.
    plc::V2G_Service();
    EXPECT_EQ(plc::V2GPhase, 0);
    map[2160] = 4;
    // After the stop, B for the welding check goes on.
    Charging();
    ASSERT_TRUE(Ask(kPowerDelivery, [](DinMessageStore& s) {
        s.powerDeliveryReq.ReadyToChargeState = 0;
        s.powerDeliveryReq.isUsed = 0x2;
        EvStatus(s.dcEVPowerDeliveryParameter.DC_EVStatus);
    }));
    // The same change from C to B that ends a running charge; what differs is only the stop
    // accepted just before.
    map[2160] = 3;
    plc::V2G_Service();
    EXPECT_EQ(plc::V2GPhase, 0);
    ASSERT_TRUE(Ask(kWeldingDetection, [](DinMessageStore& s) { EvStatus(s.weldingDetectionReq.DC_EVStatus); }));
    EXPECT_EQ(answer.store->weldingDetectionRes.ResponseCode, plc::kRespOK);
}

// A car that keeps B through SLAC and ChargeParameterDiscovery and closes
// its switch only after its first CableCheckReq: while the pilot is B the
// cable check has not begun (the status word stays at the step before, so
// the station's software starts no isolation test), the answer is Ongoing
// with the isolation not tested whatever the map holds, and nothing further
// is in order; once the pilot is C the cable check runs as for any car, and
// from then on the pilot may not leave C.
TEST_F(DcServiceTest, ACarKeepingBUntilItsCableCheckCharges) {
    map[2160] = 3;
    NewSession();
    Authorised();
    // A pass with the pilot at B, so that the watch on the pilot has had its chance to end the
    // session too early.
    plc::V2G_Service();
    EXPECT_EQ(plc::V2GPhase, 0);
    ASSERT_TRUE(Ask(kChargeParameterDiscovery, DcParameters));
    // A station that left Finished and a valid isolation from before.
    Map().set(regmap::SHRMEM_CCS_EVSE_PROCESSING, 0);
    // Set after ChargeParameterDiscovery, which would have turned the processing byte back to
    // Ongoing. The map now claims a finished and valid test, and the answers below must not pass
    // that on.
    Map().set(regmap::SHRMEM_CCS_EVSE_ISOLATION, 1);
    auto cableCheck = [this] {
        return Ask(kCableCheck, [](DinMessageStore& s) { EvStatus(s.cableCheckReq.DC_EVStatus); });
    };
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(cableCheck()) << i;
        const CableCheckResType& r = answer.store->cableCheckRes;
        EXPECT_EQ(r.ResponseCode, plc::kRespOK) << i;
        EXPECT_EQ(r.EVSEProcessing, 1) << i;
        EXPECT_EQ(r.DC_EVSEStatus.EVSEIsolationStatus, 0) << i;
        // The step stays at ChargeParameterDiscovery although CableCheck was answered OK: that is
        // how the station's side can tell that no test is wanted yet.
        EXPECT_EQ(Step(), plc::kStepChargeParameterDiscovery) << i;
        EXPECT_EQ(plc::V2GPhase, 0) << i;
    }
    // Going on without the cable check is out of order.
    {
        // A session of its own, because the refused PreCharge ends it and the car's charge further
        // down needs one that is still open.
        NewSession();
        Authorised();
        ASSERT_TRUE(Ask(kChargeParameterDiscovery, DcParameters));
        ASSERT_TRUE(cableCheck());
        ASSERT_TRUE(PreCharge(380));
        EXPECT_EQ(answer.store->preChargeRes.ResponseCode, plc::kRespFAILED_SequenceError);
        EXPECT_EQ(Word(2184), 0u);
    }
    // The pilot is still B here. The whole way is asked again so that the switch closes between
    // two CableChecks of one session.
    NewSession();
    Authorised();
    ASSERT_TRUE(Ask(kChargeParameterDiscovery, DcParameters));
    ASSERT_TRUE(cableCheck());
    EXPECT_EQ(answer.store->cableCheckRes.EVSEProcessing, 1);
    map[2160] = 4;  // the switch closed
    ASSERT_TRUE(cableCheck());
    EXPECT_EQ(Step(), plc::kStepCableCheck);
    // Ongoing now comes from the map, where answering ChargeParameterDiscovery left a 1, and no
    // longer from the pilot. Finished takes a new entry by the station.
    EXPECT_EQ(answer.store->cableCheckRes.EVSEProcessing, 1);  // the station's test begins
    Map().set(regmap::SHRMEM_CCS_EVSE_PROCESSING, 0);
    Map().set(regmap::SHRMEM_CCS_EVSE_ISOLATION, 1);
    ASSERT_TRUE(cableCheck());
    EXPECT_EQ(answer.store->cableCheckRes.EVSEProcessing, 0);
    ASSERT_TRUE(PreCharge(380));
    EXPECT_EQ(answer.store->preChargeRes.ResponseCode, plc::kRespOK);
    EXPECT_EQ(Word(2184), 380u);
    // The pilot was C during the cable check, so the B that was allowed before is now a departure
    // and takes the armed 380 V with it.
    map[2160] = 3;
    plc::V2G_Service();
    EXPECT_EQ(plc::V2GPhase, plc::kV2gPhaseLost);
    EXPECT_EQ(Word(2184), 0u);
}

// From the first pass that sees the pilot in C or D in a session, leaving
// C/D ends the session at once: to A, E, F or unknown at any step, to B
// before the vehicle's stop. D is C with ventilation; after the stop B is
// the welding check.
TEST_F(DcServiceTest, PilotLeavingCOrDOnceSeenEndsTheSession) {
    // Each entry brings a new session to one point of the charge with the pilot at C; stopped
    // tells whether the vehicle's stop has been accepted by then.
    struct Phase {
        const char* what;
        std::function<void()> reach;
        bool stopped;
    } phases[] = {
        {"set up", [this] { NewSession(); plc::V2G_Service(); }, false},
        {"cable check Ongoing", [this] {
             NewSession();
             Authorised();
             ASSERT_TRUE(Ask(kChargeParameterDiscovery, DcParameters));
             Map().set(regmap::SHRMEM_CCS_EVSE_PROCESSING, 1);
             ASSERT_TRUE(Ask(kCableCheck, [](DinMessageStore& s) { EvStatus(s.cableCheckReq.DC_EVStatus); }));
         }, false},
        {"pre-charge", [this] { Tested(); ASSERT_TRUE(PreCharge(380)); }, false},
        {"charging", [this] { Charging(); }, false},
        {"after the stop", [this] { Charging(); ASSERT_TRUE(Deliver(false)); }, true},
    };
    for (const Phase& p : phases) {
        for (std::uint8_t pilot : {0, 1, 2, 3, 5, 6, 7}) {
            // Pilot and close flag are put right before reach, as it plays real requests that
            // would be refused or cut off with the values left by the round before.
            map[2160] = 4;
            plc::Flag_CloseTCP = 0;
            p.reach();
            ASSERT_EQ(plc::V2GPhase, 0) << p.what;
            map[2160] = pilot;
            plc::V2G_Service();
            // 5 is state D and good at any point. 2 and 3 are let through only after the stop,
            // where the vehicle opens its switch for the welding check; 0, 1, 6 and 7 end the
            // session in each phase.
            const bool stays = pilot == 5 || (p.stopped && (pilot == 2 || pilot == 3));
            EXPECT_EQ(plc::V2GPhase, stays ? 0 : plc::kV2gPhaseLost) << p.what << ", pilot " << int(pilot);
            EXPECT_EQ(plc::Flag_CloseTCP, stays ? 0 : 1) << p.what << ", pilot " << int(pilot);
            if (!stays) {
                EXPECT_EQ(Word(2184), 0u) << p.what << ", pilot " << int(pilot);
                // Together with the target voltage this shows the output disarmed, also in the
                // phases where energy was being asked for.
                EXPECT_EQ(Byte(2189), 0u) << p.what << ", pilot " << int(pilot);
            }
        }
    }
    map[2160] = 4;
}

TEST_F(DcServiceTest, SessionStopWithAWrongIdIsRefusedButEndsTheSession) {
    ToSessionSetup();
    std::uint8_t other[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    AtStep(plc::kStepWeldingDetection);
    ASSERT_TRUE(Ask(kSessionStop, nullptr, other));
    EXPECT_EQ(answer.store->sessionStopRes.ResponseCode, plc::kRespFAILED_UnknownSession);
    // Although the ID is refused, the phase is the one of a normal stop and not Lost.
    EXPECT_EQ(plc::V2GPhase, plc::kV2gPhaseStopped);
    // The answer carries the session's own ID, unlike the refusal of an AC request, which repeats
    // the one it was sent.
    EXPECT_EQ(std::memcmp(AnswerHeader().SessionID.bytes, sessionId, 8), 0);
}

TEST_F(DcServiceTest, WeldingDetectionAnswersThePresentVoltage) {
    ToSessionSetup();
    Map().set(regmap::SHRMEM_CCS_EVSE_PRESENT_VOLTAGE, 37);
    Map().set(regmap::SHRMEM_CCS_EVSE_STATUS_CODE, 2);
    // The welding check is asked straight after PowerDelivery, the usual place for it. 37 V stands
    // for an output that has not quite discharged, and the answer has to report it as measured.
    AtStep(plc::kStepPowerDelivery);
    ASSERT_TRUE(Ask(kWeldingDetection, [](DinMessageStore& s) { EvStatus(s.weldingDetectionReq.DC_EVStatus, 77); }));
    EXPECT_EQ(answer.store->weldingDetectionRes.ResponseCode, plc::kRespOK);
    EXPECT_EQ(answer.store->weldingDetectionRes.EVSEPresentVoltage.Value, 37);
    EXPECT_EQ(answer.store->weldingDetectionRes.DC_EVSEStatus.EVSEStatusCode, 2);
    // The request stores its state of charge like the others do, so the block stays current even
    // after the energy has stopped.
    EXPECT_EQ(Byte(2165), 77u);
    EXPECT_EQ(Step(), plc::kStepWeldingDetection);
}

}  // namespace
