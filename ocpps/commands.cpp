// The main process's half of the central system's commands: each command
// the server process raised is claimed, executed on the station's bytes,
// answered in the command area and finished (bit cleared, online bit set).
#include "commands.h"

#include <strings.h>

#include <cstring>
#include <ctime>

#include "clock.h"
#include "command_area.h"
#include "config_keys.h"
#include "gpio.h"
#include "local_list.h"
#include "regmap_fields.h"
#include "requests.h"
#include "store_flash.h"
#include "syslog.h"
#include "transfers.h"

namespace ocpps {

using namespace regmap;

namespace {

// The four numbers used here split into two places: 80 is written to move the lock, 85 is read to
// learn where it ended up.
constexpr int kLockLine = 80;      // drives the connector lock, 0 releases
constexpr int kLockFeedback = 85;  // '0' when locked

void CommandLog(const std::string& message) { common::RecordSysLog("[Quillon]main:" + message); }

std::uint8_t State(RegisterMap map) { return map.get(cmd::CHARGER_STATE); }
// Three separate state values count as a session here, and ServeCommands tests the same three as
// the bit mask 0x31 (1 + 16 + 32). A new session state has to be added in both places.
bool InSession(std::uint8_t s) { return s == 1 || s == 16 || s == 32; }
bool Faulted(std::uint8_t s) { return s == 2 || s == 4; }

// A charge that runs is stopped before the connector is given up.
void StopRunningCharge(RegisterMap map, int number) {
    const std::uint8_t s = State(map);
    // State 32 belongs to InSession but raises no stop here: the request is written for 1 and 16
    // alone.
    if (s != 1 && s != 16) return;
    map.set(cmd::STOP_CHARGING, 6);
    common::RecordSysLogf("[Quillon][%d] Remote stop by backend(OCPP15S)", number);
}

void ZeroReservation(RegisterMap map) { std::memset(map.bytes(cmd::RESERVATION), 0, cmd::RESERVATION.size); }

// The expanded format must fit in 31 characters plus the terminator, since strftime leaves the
// buffer unspecified when it does not. The one format in use, "%Y.%m.%d-%H.%M_", gives 17
// characters.
std::string LocalStamp(const char* format) {
    const std::time_t now = static_cast<std::time_t>(platform::GetClock().WallSeconds());
    std::tm t{};
    localtime_r(&now, &t);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &t);
    return buf;
}

void CancelReservation(Quillon& q) {
    RegisterMap& map = q.map;
    // Both tests are needed: with RESERVED not 1, the id in RSV_ID may be a stale or zero value,
    // and a cancel carrying the same number would otherwise be accepted.
    const bool match = map.get(cmd::RESERVED) == 1 && map.get(cmd::RSV_ID) == map.get(cmd::CANCEL_RSV_ID);
    if (match) {
        ZeroReservation(map);
        QueueOwnStatus(q, 0, "Charging Point Reservation Canceled");
    }
    map.set(cmd::CANCEL_RSV_STATUS, match ? 0 : 1);
    CommandLog(match ? "CancelReservation Accepted" : "CancelReservation Rejected");
}

void ChangeAvailability(Quillon& q) {
    RegisterMap& map = q.map;
    const std::uint8_t s = State(map);
    std::uint8_t status = 0;  // Accepted
    // AVAILABILITY holds the opposite sense of the request: type 1 stores 0, any other type stores
    // 1.
    if (map.get(cmd::AVAIL_TYPE) == 1) {  // Operative
        // The charger state is consulted only when the station is not marked unavailable. Coming
        // back from AVAILABILITY 1 is answered 0 whatever the state.
        if (map.get(cmd::AVAILABILITY) != 1) {
            if (Faulted(s) || s == 8) status = 1;
            else if (InSession(s)) status = 2;
        }
        map.set(cmd::AVAILABILITY, 0);
        CommandLog("ChangeAvailability to unlock");
    } else {
        // Status 2 is OCPP's Scheduled: a session is still going on while the new availability is
        // recorded.
        if (InSession(s)) status = 2;
        map.set(cmd::AVAILABILITY, 1);
        CommandLog("ChangeAvailability to Lock");
    }
    map.set(cmd::AVAIL_STATUS, status);
    // StoreFlash gets an offset and a length but no value, so the byte has to be in the map before
    // this call. One byte is persisted; the status is not.
    common::StoreFlash(map, static_cast<std::int32_t>(cmd::AVAILABILITY.offset), 1);
}

void ReserveNow(Quillon& q) {
    RegisterMap& map = q.map;
    const std::uint8_t s = State(map);
    int status = -1;  // a state outside the known ones: the last answer stands
    // An existing reservation is examined before the charger state, so a second request in state 0
    // is answered 2 and does not replace the first. A fault drops the reservation that was held.
    if (map.get(cmd::RESERVED) != 0) {
        if (Faulted(s)) {
            ZeroReservation(map);
            status = 1;
        } else {
            status = 2;
        }
    } else if (Faulted(s)) {
        status = 1;
    } else if (s == 8) {
        status = 3;
    } else if (InSession(s)) {
        // The occupied answer is shared by a running session and by a reservation already held.
        status = 2;
    } else if (s == 0) {
        status = 0;
        map.set(cmd::RESERVED, 1);
        QueueOwnStatus(q, 4, "Charging Point Reserved");
    }
    if (status >= 0) map.set(cmd::RSV_STATUS, static_cast<std::uint8_t>(status));
    // The status is read back from the map, so when no state matched, the log shows the answer
    // that was left standing.
    CommandLog(common::FormatLogText("Reserve Now:%d", map.get(cmd::RSV_STATUS)));
}

void GetDiagnostics(Quillon& q) {
    RegisterMap& map = q.map;
    // The serial number becomes part of a file name: no folder, no control characters.
    PutText(map, cmd::DIAG_FILE_NAME,
            LocalStamp("%Y.%m.%d-%H.%M_") + common::EventFileName(map.get(SHRMEM_SERIAL_NUMBER)) + "_OCPP15SDiag.zip");
    CommandLog("GetDiagnostics OK");
}

}  // namespace

int ConnectorLock(int mode) {
    platform::Gpio& gpio = platform::GetGpio();
    gpio.Export(kLockLine);
    gpio.Export(kLockFeedback);
    gpio.SetDirection(kLockFeedback, "in");
    // Another mode, such as -1, leaves the lock line undriven and turns the call into a plain
    // query of the feedback.
    if (mode == 0 || mode == 1) {
        gpio.SetDirection(kLockLine, "out");
        gpio.Write(kLockLine, mode);
    }
    // The feedback is read after a short pause, because the lock needs time to follow the line
    // just written.
    platform::GetClock().SleepMs(5);
    const auto feedback = gpio.ReadChar(kLockFeedback);
    // A feedback line that cannot be read yields 0, the same result as an open lock.
    return feedback && *feedback == '0' ? 1 : 0;
}

// The tests are independent, so one pass can serve several raised commands in this fixed order.
// The order shows in results: a ChangeConfiguration raised together with a GetConfiguration runs
// first, and the table then carries the new value.
void ServeCommands(Quillon& q) {
    RegisterMap& map = q.map;
    if (ClaimCommand(map, command::CancelReservation)) {
        CancelReservation(q);
        FinishCommand(map, command::CancelReservation);
    }
    if (ClaimCommand(map, command::ChangeAvailability)) {
        ChangeAvailability(q);
        FinishCommand(map, command::ChangeAvailability);
    }
    if (ClaimCommand(map, command::ChangeConfiguration)) {
        // The intervals are passed by address so that an accepted change takes effect in the
        // running process. The returned status can be dropped, as it has already been written to
        // CONFIG_STATUS.
        ChangeConfiguration(map, &q.heartbeatIntervalS, &q.meterIntervalS);
        CommandLog("ChangeConfiguration:" + map.get(cmd::CONFIG_KEY));
        FinishCommand(map, command::ChangeConfiguration);
    }
    if (ClaimCommand(map, command::ClearCache)) {
        // The local list is the central system's, not a cache: it stays.
        map.set(cmd::CLEAR_CACHE_STATUS, 0);
        FinishCommand(map, command::ClearCache);
        CommandLog("ClearCache OK");
    }
    if (ClaimCommand(map, command::DataTransfer)) {
        DataTransfer(map);
        FinishCommand(map, command::DataTransfer);
    }
    if (ClaimCommand(map, command::GetConfiguration)) {
        // The table must be complete before FinishCommand, which hands it over as the answer.
        BuildConfigTable(map, q.heartbeatIntervalS, q.meterIntervalS);
        FinishCommand(map, command::GetConfiguration);
        CommandLog("GetConfiguration OK");
    }
    if (ClaimCommand(map, command::GetDiagnostics)) {
        GetDiagnostics(q);
        FinishCommand(map, command::GetDiagnostics);
    }
    if (ClaimCommand(map, command::GetLocalListVersion)) {
        FinishCommand(map, command::GetLocalListVersion);
        CommandLog("Get Local List Version OK");
    }
    if (ClaimCommand(map, command::RemoteStartTransaction)) {
        // The state is sampled once, so the start request, the answer and the log agree even if
        // the charger state changes in between.
        const bool idle = State(map) == 0;
        if (idle) map.set(cmd::REMOTE_START, 10000);
        map.set(cmd::RSTART_STATUS, idle ? 0 : 1);
        FinishCommand(map, command::RemoteStartTransaction);
        CommandLog(idle ? "RemoteStartTransaction Accepted" : "RemoteStartTransaction Rejected");
    }
    if (ClaimCommand(map, command::RemoteStopTransaction)) {
        // A stop needs a session and the matching transaction id. State 16 gives 16 & 0x31 = 16
        // and passes; state 8 gives 0 and is rejected, as is a stop that names another
        // transaction.
        const bool running = (State(map) & 0x31) != 0 && map.get(slot::TRANSACTION_ID) == map.get(cmd::RSTOP_TXN_ID);
        if (running) {
            map.set(cmd::STOP_CHARGING, 6);
            common::RecordSysLogf("[Quillon][%d] Remote stop by backend(OCPP15S)", 2644);
        }
        map.set(cmd::RSTOP_STATUS, running ? 0 : 1);
        FinishCommand(map, command::RemoteStopTransaction);
        CommandLog("RemoteStopTransaction OK");
    }
    if (ClaimCommand(map, command::ReserveNow)) {
        ReserveNow(q);
        FinishCommand(map, command::ReserveNow);
    }
    if (ClaimCommand(map, command::Reset)) {
        StopRunningCharge(map, 2751);
        map.set(cmd::RESET_STATUS, 0);
        // Finished before RESET_PENDING is raised below, so the answer is in place before the
        // reset can begin.
        FinishCommand(map, command::Reset);
        // Bastide carries the reset out.
        map.set(cmd::RESET_PENDING, 1);
        CommandLog(std::string("reset:") + (map.get(cmd::RESET_TYPE) != 0 ? "Soft" : "Hard"));
    }
    if (ClaimCommand(map, command::SendLocalList)) {
        // The list the server prepared is applied here, where the answer is
        // decided: a command withdrawn never changes it.
        const std::uint8_t status = CommitLocalList(map);
        map.set(cmd::SEND_LIST_STATUS, status);
        FinishCommand(map, command::SendLocalList);
        CommandLog(status == kUpdateAccepted ? "SendLocalList OK"
                   : status == kUpdateVersionMismatch ? "SendLocalList VersionMismatch"
                                                      : "SendLocalList Failed");
    }
    if (ClaimCommand(map, command::UnlockConnector)) {
        StopRunningCharge(map, 2819);
        ConnectorLock(0);
        map.set(cmd::UNLOCK_STATUS, 0);
        FinishCommand(map, command::UnlockConnector);
        CommandLog("UnlockConnector OK");
    }
    if (ClaimCommand(map, command::UpdateFirmware)) {
        // The result decides the answer and the log text alike; a refused request is still
        // finished, so its bit does not stay raised.
        const bool taken = TakeFirmwareRequest(q);
        map.set(cmd::FW_REQUEST_STATUS, taken ? 0 : 1);
        FinishCommand(map, command::UpdateFirmware);
        CommandLog(taken ? "UpdateFirmware OK" : "UpdateFirmware refused: an image waits to be installed");
    }
}

}  // namespace ocpps
