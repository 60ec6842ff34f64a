/*
 * Turns request bits in the shared register map into calls to the central system and writes the
 * outcome back to the map. StartUp comes first, since it creates the Requests object the other
 * steps call; BootStep is then repeated until it returns 0, which sets the Heartbeat interval and
 * its starting time for Pass. State that outlives a pass is kept in the Quillon struct, while
 * requests, answers and the reservation live in the map. Quillon's own status records take the
 * same way as foreign ones: queued, put into the record slot, then sent by ServeRequests.
 */
#include "quillon.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "clock.h"
#include "command_area.h"
#include "commands.h"
#include "transfers.h"
#include "regmap_fields.h"
#include "shared_bytes.h"
#include "syslog.h"

namespace ocpps {

using namespace regmap;

namespace {

constexpr std::uint8_t kOnline = 0x80;
constexpr std::int64_t kAnsweredPauseMs = 30000;
constexpr std::int64_t kRejectedPauseMs = 600000;
constexpr std::int64_t kRetryFirstMs = 5000;
constexpr std::int64_t kRetryMaxMs = 300000;

// Reservation held by the central system (ReserveNow).
constexpr Bytes kReservation{7335, 54};  // 7335-7388, its active byte last
// Expiry, idTag and id lie inside kReservation, at 7339-7342, 7343-7362 and 7383-7386, so zeroing
// that block clears them together with the active byte.
constexpr S32Le kReservationExpiry{7339};
constexpr Bytes kReservationIdTag{7343, 20};
constexpr S32Le kReservationId{7383};

std::uint8_t Load(Quillon& q, std::uint32_t offset) { return common::ReadShared(q.map, offset); }
// Request bytes have four writers in three programs: every change is atomic.
void SetBits(Quillon& q, std::uint32_t offset, std::uint8_t mask) { common::SetBits(q.map, offset, mask); }
void ClearBits(Quillon& q, std::uint32_t offset, std::uint8_t mask) { common::ClearBits(q.map, offset, mask); }
bool Online(Quillon& q) { return (Load(q, slot::ONLINE.offset) & kOnline) != 0; }
void SetOnline(Quillon& q, bool on) {
    if (on) SetBits(q, slot::ONLINE.offset, kOnline); else ClearBits(q, slot::ONLINE.offset, kOnline);
}

void Log(const std::string& message) { common::RecordSysLog("[Quillon]main:" + message); }

void Zero(Quillon& q, Bytes b) { std::memset(q.map.bytes(b), 0, b.size); }

void SetClockFrom(Quillon& q, std::time_t currentTime) {
    platform::GetClock().SetWallSeconds(currentTime);
    q.map.set(SHRMEM_CLOCK_CHANGED, 1);
}

// Monotonic, so that setting the wall clock in SetClockFrom does not shift the intervals measured
// with it.
std::int64_t NowMs() { return platform::GetClock().MonotonicMs(); }

// Answer of an Authorize, StartTransaction or StopTransaction.
void Outcome(Quillon& q, int result, const char* name) {
    // A failure of one of these three calls takes the station offline at once; the next success of
    // one of them, or of a Heartbeat, brings it back.
    SetOnline(q, result == 0);
    Log(std::string(name) + (result == 0 ? " OK" : " NG"));
}

void ServeStatusNotification(Quillon& q) {
    bool answered = true;
    if ((q.map.get(OCPP15_STS_CONNECTOR) & 0xFF) != 0) {
        // One record for both connectors; connector 2 is left in the slot.
        for (std::int32_t c : {1, 2}) {
            q.map.set(OCPP15_STS_CONNECTOR, c);
            // The call stands before answered in the condition, so connector 2 is still sent when
            // connector 1 failed.
            answered = q.requests->cmdStatusNtf() == 0 && answered;
        }
    } else {
        answered = q.requests->cmdStatusNtf() == 0;
    }
    if (answered) Log("StatusNotification OK");
}

void ClearReservation(Quillon& q) {
    Zero(q, kReservation);
}

bool ReservationActive(Quillon& q) { return q.map.get(SHRMEM_OCPP15_RESERVED) == 1; }

void ServeRequests(Quillon& q) {
    const std::uint32_t request = slot::REQUEST.offset;
    // The byte is loaded again for each bit, so a higher bit raised during a slow call is still
    // served in this pass.
    for (unsigned bit = 0; bit < 8; ++bit) {
        const auto mask = static_cast<std::uint8_t>(1u << bit);
        if ((Load(q, request) & mask) == 0) continue;
        switch (mask) {
        case 0x01:
            // The answer fields are emptied before the call, so a failed request does not leave
            // the previous answer's expiry and parent for the requester to read.
            Zero(q, Bytes{slot::AUTH_EXPIRY.offset, 4});
            Zero(q, slot::AUTH_PARENT);
            Outcome(q, q.requests->cmdAuthorize(), "Authorize");
            break;
        case 0x02: {
            // The reserving idTag starts: its reservation is used up.
            const std::string user = q.map.get(SHRMEM_ID_TAG);
            // strnlen stops at 20 because an idTag that fills the field has no terminating zero.
            const std::string reserved(reinterpret_cast<const char*>(q.map.bytes(kReservationIdTag)),
                                       strnlen(reinterpret_cast<const char*>(q.map.bytes(kReservationIdTag)), 20));
            if (ReservationActive(q) && strcasecmp(reserved.c_str(), user.c_str()) == 0) {
                // Copied before ClearReservation, which zeroes the id as well.
                q.map.set(slot::START_RESERVATION, q.map.get(kReservationId));
                ClearReservation(q);
            }
            Zero(q, Bytes{slot::START_EXPIRY.offset, 4});
            Zero(q, slot::START_PARENT);
            Outcome(q, q.requests->cmdStartTransaction(), "StartTransaction");
            break;
        }
        case 0x04:
            Zero(q, Bytes{slot::STOP_EXPIRY.offset, 4});
            Zero(q, slot::STOP_PARENT);
            Outcome(q, q.requests->cmdStopTransaction(), "StopTransaction");
            break;
        case 0x08:
            ServeStatusNotification(q);
            break;
        case 0x10:
            // No call is made for this bit; MeterValues sends on its own interval.
            Log("MeterValue OK");
            break;
        case 0x40:
            Log(q.requests->cmdDiagnosticsStatusNtf() == 0 ? "DiagStatusNotification OK" : "DiagStatusNotification NG");
            break;
        case 0x80:
            Log(q.requests->cmdFirmwareStatusNtf() == 0 ? "FirmwareStatusNotification OK"
                                                        : "FirmwareStatusNotification NG");
            break;
        default:
            break;
        }
        // The answer fields are written; the requester may read them now.
        ClearBits(q, request, mask);
    }
}

// Periodic meter values while a session charges; a failed request waits for
// the next interval like a sent one.
void MeterValues(Quillon& q) {
    if (q.meterIntervalS <= 0 || q.map.get(SHRMEM_CHARGER_STATE) != 1) return;
    const std::int64_t now = NowMs();
    // The initial -1 lets the first sample of the process go out without waiting an interval.
    if (q.lastMeterValuesMs >= 0 && now - q.lastMeterValuesMs < q.meterIntervalS * 1000LL) return;
    q.requests->cmdMeterValues(ReadMeter(q.map, &q.lastEnergyWh));
    q.lastMeterValuesMs = NowMs();
}

void Heartbeat(Quillon& q) {
    const std::string address = OwnAddress(q.map);
    const std::int64_t now = NowMs();
    // A changed address triggers a Heartbeat at once, ahead of both the interval and the back-off.
    const bool moved = address != q.lastAddress;
    const bool due = q.heartbeatRetryMs > 0 ? now - q.lastHeartbeatMs >= q.heartbeatRetryMs
                                            : now - q.lastHeartbeatMs >= q.heartbeatIntervalS * 1000LL;
    if (!moved && !due) return;
    q.lastAddress = address;
    q.requests->SetOwnEndpoint(OwnEndpoint(q.map, address));
    std::time_t currentTime = 0;
    if (q.requests->cmdHeartbeat(&currentTime) == 0) {
        // The clock is left alone while bit 0, 4 or 5 of the charger state is set: state 1 skips
        // the setting, state 2 does not.
        if ((q.map.get(SHRMEM_CHARGER_STATE) & 0x31) == 0) SetClockFrom(q, currentTime);
        // Online still gives the previous state here, so the log gets a line on a change and not
        // on each Heartbeat.
        if (!Online(q)) Log(common::FormatLogText("[RSSI=%d]Heartbeat has response", q.map.bytes(Bytes{1985, 1})[0]));
        SetOnline(q, true);
        q.heartbeatRetryMs = 0;
    } else {
        if (Online(q)) Log(common::FormatLogText("[RSSI=%d]Heartbeat has no response", q.map.bytes(Bytes{1985, 1})[0]));
        SetOnline(q, false);
        // The pauses run 5, 10, 20, 40, 80, 160 and then 300 s until a Heartbeat succeeds.
        q.heartbeatRetryMs = q.heartbeatRetryMs == 0 ? kRetryFirstMs : std::min(q.heartbeatRetryMs * 2, kRetryMaxMs);
    }
    q.lastHeartbeatMs = NowMs();
}

void ExpireReservation(Quillon& q) {
    if (!ReservationActive(q)) return;
    const std::int64_t now = platform::GetClock().WallSeconds();
    // The expiry is a point in wall time, so NowMs cannot serve here. The reservation ends in the
    // very second it names.
    if (now < q.map.get(kReservationExpiry)) return;
    ClearReservation(q);
    QueueOwnStatus(q, 0, "Charging Point Reservation Time Out");
}

// Quillon's own records go out once the slot is free.
void PostOwnStatus(Quillon& q) {
    // Bit 0x08 marks the slot as taken until ServeRequests has dealt with the record, so at most
    // one own record is posted per pass.
    if (q.ownStatus.empty() || (Load(q, slot::REQUEST.offset) & 0x08) != 0) return;
    const OwnStatus& s = q.ownStatus.front();
    q.map.set(OCPP15_STS_STATUS, s.status);
    q.map.set(OCPP15_STS_ERROR_CODE, 3);
    q.map.clear(OCPP15_STS_INFO);
    q.map.set(OCPP15_STS_INFO, s.info);
    q.map.set(OCPP15_STS_TIMESTAMP, s.timestamp);
    q.map.clear(OCPP15_STS_VENDOR_ERROR);
    q.map.set(OCPP15_STS_VENDOR_ERROR, "No Error");
    // Raised only after the fields are filled, as the bit is what offers the record for sending.
    SetBits(q, slot::REQUEST.offset, 0x08);
    q.ownStatus.pop_front();
}

}  // namespace

void QueueOwnStatus(Quillon& q, std::uint8_t status, std::string info) {
    q.ownStatus.push_back({status, std::move(info), static_cast<std::int32_t>(platform::GetClock().WallSeconds())});
}

bool StartUp(Quillon& q) {
    for (std::uint32_t b = 445; b <= 449; ++b) std::atomic_ref<std::uint8_t>(common::MapByte(q.map, b)).store(0);
    ClearHandOver(q.map);
    std::string why;
    Endpoints e;
    e.centralSystem = CentralSystemUrl(q.map, &why);
    q.lastAddress = OwnAddress(q.map);
    e.own = OwnEndpoint(q.map, q.lastAddress);
    Log("Server Endpoint:" + e.centralSystem);
    Log("Client Endpoint:" + e.own);
    Log("Charge Box ID:" + q.map.get(slot::CHARGE_BOX_ID));
    if (e.centralSystem.empty()) {
        Log("no central system: " + why);
        return false;
    }
    FlashRW(false, kMeterIntervalFile, &q.meterIntervalS);
    ResumeFirmwareRequest(q);
    q.requests = std::make_unique<Requests>(q.map, e);
    if (!q.requests->SetUpTls(&why)) {
        Log("soap_ssl_client_context failure: " + why);
        return false;
    }
    return true;
}

std::int64_t BootStep(Quillon& q, int failures) {
    BootAnswer answer;
    // cmdBootNtf reports an answer with 1, unlike the other calls here, whose success is 0.
    if (q.requests->cmdBootNtf(&answer) != 1) {
        // Not answered: the address may have changed; try again after a
        // growing pause instead of at once.
        q.lastAddress = OwnAddress(q.map);
        q.requests->SetOwnEndpoint(OwnEndpoint(q.map, q.lastAddress));
        std::int64_t wait = kRetryFirstMs;
        // 0 failures give 5 s and 3 give 40 s; at 6 the 320 s are cut to 300. The loop ends at the
        // maximum, so a large count cannot overflow. The count from main includes rejected
        // answers.
        for (int i = 0; i < failures && wait < kRetryMaxMs; ++i) wait *= 2;
        return std::min(wait, kRetryMaxMs);
    }
    // A rejection waits 30 s + 600 s, 630000 ms in all, whatever the failure count.
    if (!answer.accepted) return kAnsweredPauseMs + kRejectedPauseMs;
    platform::GetClock().SleepMs(kAnsweredPauseMs);
    SetClockFrom(q, answer.currentTime);
    q.heartbeatIntervalS = answer.heartbeatInterval;
    // The first Heartbeat interval starts here, after the pause.
    q.lastHeartbeatMs = NowMs();
    SetOnline(q, true);
    return 0;
}

// ExpireReservation stands before PostOwnStatus, so a record it queues can take a free slot in the
// same pass; ServeRequests sends it in the next. The steps run one after the other, so a slow
// request delays those behind it.
void Pass(Quillon& q) {
    ServeRequests(q);
    ServeCommands(q);
    MeterValues(q);
    Heartbeat(q);
    ExpireReservation(q);
    PostOwnStatus(q);
    GetDiagMgmt(q);
    FwUpdateMgmt(q);
}

}  // namespace ocpps
