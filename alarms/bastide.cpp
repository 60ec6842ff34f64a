/*
 * Turns changes of alarm and event bits in the shared register map into event log lines, SNMP
 * traps and OCPP status records. StartUp runs once, then Pass repeatedly: it rebuilds the trap
 * target, lets the bridge refresh the charge point status, sends a waiting OCPP 1.5 record and
 * then walks the alarm map, the CHAdeMO alarms and the two event blocks. Each walk compares live
 * bits with a remembered copy in Bastide and reports the differences. OCPP 1.5 records go through
 * a queue into a single slot, OCPP 1.6 records into a ring, as SelectedTarget decides.
 */
#include "bastide.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "alarm_tables.h"
#include "clock.h"
#include "command.h"
#include "regmap_fields.h"
#include "shared_bytes.h"
#include "syslog.h"

namespace alarms {

using namespace regmap;

namespace {

// Four alarm bytes, 21517 to 21520, are compared with trapDataOld. An alarm index counts bits from
// the first of them, so index 9 is bit 1 of byte 21518.
constexpr std::uint32_t kChaDeMoAlarm = 21517;     // pChaDeMoAlarm
// The six bytes are 21523 to 21528. ReportChaDeMoAlarms uses the first three, because its highest
// index is 20 and 20 / 8 is 2. The Forced rows of the alarm table use 21526 and 21527, so the two
// walks never take each other's force bits.
constexpr std::uint32_t kChaDeMoAlarmMem = 21523;  // pChaDeMoAlarmMem, six force bytes
constexpr std::uint32_t kSysEvt = 21529;
constexpr std::uint32_t kDINEvt = 21533;
// WriteOcpp15Status sets this bit once the slot is filled, and while it stays set FlushOcpp15Queue
// leaves the slot alone.
constexpr std::uint8_t kOcpp15StatusPending = 0x08;  // byte 445
constexpr std::uint8_t kOcpp15Online = 0x80;         // byte 448
// This is the same bit as the table row with index 0 and mask 0x02, so switching traps off or on
// is itself logged as a change with code 6007.
constexpr std::uint8_t kTrapsMuted = 0x02;           // byte 312: no trap for any alarm

// The order in which one CHAdeMO alarm is picked per pass: the order of
// their raise codes.
constexpr std::uint8_t kChaDeMoOrder[] = {0, 1, 8, 9, 10, 11, 12, 16, 17, 18, 19, 20, 2, 3, 13, 14, 4, 5};
// Bits of 21517-21520 that carry a CHAdeMO alarm.
constexpr std::uint8_t kChaDeMoAlarmBits[4] = {0x3F, 0x7F, 0x1F, 0x00};

// Takes the place of a null b.bridge, so that Pass can call the bridge without testing the pointer
// before each call.
OcppBridge g_no_bridge;

// The three helpers below are the way this code reads, sets and takes single bits of the map,
// which other programs change at the same time. A value read here can be out of date by the next
// line, so code that needs one consistent value keeps it in a local.
std::uint8_t Read(Bastide& b, std::uint32_t offset) { return common::ReadShared(b.map, offset); }
void FetchOr(Bastide& b, std::uint32_t offset, std::uint8_t mask) { common::SetBits(b.map, offset, mask); }
// Clears the bits of mask. Callers treat a nonzero result as proof that the force bit was set, so
// testing and consuming it are one step and a bit set in between is not lost.
std::uint8_t TakeBits(Bastide& b, std::uint32_t offset, std::uint8_t mask) { return common::TakeBits(b.map, offset, mask); }

// Reporting needs both bit 0 of the enable byte and a URL whose first byte is not zero. Only that
// one byte is fetched, since an empty text starts with its terminator.
bool OcppReporting(const RegisterMap& map) {
    return (map.get(SHRMEM_OCPP_ENABLE) & 0x01) != 0 && map.bytes(Bytes{SHRMEM_OCPP_URL.offset, 1})[0] != 0;
}

std::int64_t NowSeconds() { return platform::GetClock().WallSeconds(); }

// The serial number is read from the map for each line, so a change to it shows in the next line
// written.
void WriteEventLine(Bastide& b, const std::string& code) {
    common::RecordEvtLog(b.map.get(SHRMEM_SERIAL_NUMBER), code);
}

// snprintf cuts text that is too long to size - 1 characters and ends it with a zero byte, so a
// fixed field of a ring slot can't be overrun. The text goes through "%s", so a percent sign in it
// is copied as it stands.
void CopyText(char* dst, std::size_t size, const std::string& text) {
    std::snprintf(dst, size, "%s", text.c_str());
}

// An event of the CHAdeMO or event blocks: its line and its status record.
void ReportEvent(Bastide& b, const char* code, bool raised, std::uint8_t status, std::uint8_t connectorId,
                 std::uint8_t ocpp15ErrorCode) {
    // An entry without an event code produces neither a log line nor a status record. The callers
    // update their remembered copy all the same, so such a bit is not looked at again until it
    // changes.
    if (!common::HasEventCode(code)) return;
    WriteEventLine(b, code);
    switch (SelectedTarget(b.map)) {
    case OcppTarget::Ocpp15:
        // The record carries connector 0 whatever connectorId says; that argument reaches only the
        // OCPP 1.6 branch. The event code serves both as info and as vendor error code.
        PostOcpp15Status(b, Ocpp15Status{0, status, ocpp15ErrorCode, code, static_cast<std::int32_t>(NowSeconds()), code});
        break;
    case OcppTarget::Ocpp16:
        // OCPP 1.6 takes its error code from raised and ignores ocpp15ErrorCode, which only the
        // branch above uses.
        FennickPrepStsNotify(b, connectorId, raised ? fennick::kErrOtherError : fennick::kErrNoError, code, status, code);
        break;
    case OcppTarget::None:
        break;
    }
}

void SendTrap(Bastide& b, const AlarmRow& row, bool raised) {
    // Muting is tested for each trap and stops only the trap; the event line before it and the
    // status record after it are still written.
    if ((Read(b, kAlarmMapFirst) & kTrapsMuted) != 0) return;
    // BuildTrapTarget sets or clears trapRefusal at the start of each pass, so a corrected setting
    // takes effect in the next pass. Traps met while it is set are logged and dropped, not kept
    // for later.
    if (!b.trapRefusal.empty()) {
        b.trapRefusedLog.Record("[Bastide] SNMP trap not sent: " + b.trapRefusal);
        return;
    }
    // A row with its own oid overrides the derived one. The CcsStopByEV row, index 8 and mask
    // 0x02, sends ...5.30.10 where AlarmOid would give ...5.8.2.
    const std::string oid = row.oid ? row.oid : AlarmOid(row.index, row.mask);
    // A raise sends the mask as a decimal number and a recovery sends 0. For mask 0x80 the values
    // are 128 and 0, so the receiver can tell the two apart although the OID is the same.
    const std::string value = std::to_string(raised ? row.mask : 0);
    platform::Command cmd;
    // The OID appears twice on purpose: first as the identity of the trap, then as the name of the
    // integer variable that carries the value. Text and argv describe the same call and have to be
    // changed together.
    cmd.text = "/root/snmptrap -v 2c -r 0 -t 1 -c " + b.trapCommunity + " " + b.trapHost + " \"\" " + oid + " " +
               oid + " i " + value;
    cmd.argv = {"/root/snmptrap", "-v", "2c", "-r", "0", "-t", "1", "-c", b.trapCommunity, b.trapHost, "",
                oid, oid, "i", value};
    // The command is moved into b.traps, which Pass pumps after its reports, so cmd must not be
    // used after this line.
    b.traps.Post(std::move(cmd));
}

// Reports one change in a fixed order: event line, then trap, then the status record for the OCPP
// version in use. Each part depends on its own field of the row, so a row can have a code and no
// trap, or a trap and no OCPP text. Examine has already updated the remembered copy, so a change
// reported here is not found again in the next pass.
void ReportAlarmChange(Bastide& b, const AlarmRow& row, bool raised) {
    // Numbers the bits of the alarm map from 0: index 3 with mask 0x80 gives 3 * 8 + 7 = 31. The
    // mask must not be zero, because __builtin_ctz has no defined result for it.
    const std::size_t entry = row.index * 8u + static_cast<unsigned>(__builtin_ctz(row.mask));
    std::int32_t connectorId = 0;
    if (row.rule == Rule::GfdPreWarning || row.rule == Rule::Gfd) {
        // The connector in use is stored at the raise and read back at the recovery, so both
        // records name the same connector even if another one has become active in between. A
        // recovery without an earlier raise since StartUp gets connector 0.
        if (raised) b.u8AlarmConnID[entry] = getAlarmConnID(b);
        connectorId = b.u8AlarmConnID[entry];
    }

    // The prefix tells a raise from a recovery: code 9001 is logged as 009001 when raised and as
    // 109001 when cleared.
    if (row.code[0] != '\0') WriteEventLine(b, std::string(raised ? "00" : "10") + row.code);
    if (row.trap) SendTrap(b, row, raised);

    switch (SelectedTarget(b.map)) {
    case OcppTarget::Ocpp15: {
        if (row.textRaised == nullptr) break;
        // vendorOid is used as it stands, while an oid or a derived OID loses its leading point.
        // Index 3 with mask 0x80 gives 1.3.6.1.4.1.4291.1.8.5.3.80, and the next line adds (1) for
        // a raise or (0) for a recovery.
        std::string vendor = row.vendorOid ? row.vendorOid
                                           : (row.oid ? std::string(row.oid + 1) : AlarmOid(row.index, row.mask).substr(1));
        vendor += raised ? "(1)" : "(0)";
        // The info text is picked without a test of textCleared, which is why a row needs both
        // texts or neither. The connector is 0 also for the two rules that remember one.
        PostOcpp15Status(b, Ocpp15Status{0, b.u8CpSts, 12, raised ? row.textRaised : row.textCleared,
                                         static_cast<std::int32_t>(NowSeconds()), vendor});
        break;
    }
    case OcppTarget::Ocpp16: {
        if (!row.ocpp16) break;
        const std::string code = std::string(raised ? "00" : "10") + row.code;
        std::uint8_t errorCode = raised ? fennick::kErrOtherError : fennick::kErrNoError;
        // The status is the one the bridge gave in this pass. When Pass calls neither bridge
        // branch, it is the value of an earlier pass, or 0 after StartUp.
        std::uint8_t status = b.u8CpSts;
        // Only the raise is turned into a ground failure with status faulted. The recovery goes
        // out with no error and the current status, so it doesn't leave the connector reported as
        // faulted.
        if (raised && row.rule == Rule::Gfd) {
            errorCode = fennick::kErrGroundFailure;
            status = fennick::kStsFaulted;
        }
        // An emergency button raise forces the faulted status but keeps the general error code
        // chosen above.
        if (raised && row.rule == Rule::EmergencyButton) status = fennick::kStsFaulted;
        FennickPrepStsNotify(b, connectorId, errorCode, code.c_str(), status, code.c_str());
        break;
    }
    case OcppTarget::None:
        break;
    }
}

// The letters of kProductModelPrefix count wherever they stand in the model name. The name is read
// at each call, so a changed name takes effect at once.
bool ModelHasProductPrefix(Bastide& b) {
    return b.map.get(SHRMEM_MODEL_NAME).find(kProductModelPrefix) != std::string::npos;
}

// One watched bit: the change test, the row's rule, the remembered copy and the report.
void Examine(Bastide& b, const AlarmRow& row) {
    const std::uint32_t offset = kAlarmMapFirst + row.index;
    // A reference into the remembered map, so the assignment further down updates b.tOldAlarm
    // itself. The byte is shared by up to eight rows, each of which may touch only its own bit.
    std::uint8_t& old = b.tOldAlarm[row.index];
    // The masks have a single bit, so current is either 0 or equal to the mask, and the comparison
    // with the masked old value is a test of that one bit.
    const std::uint8_t current = Read(b, offset) & row.mask;
    bool changed = current != (old & row.mask);

    switch (row.rule) {
    case Rule::ModemComm:
        // Leaving without touching old keeps the difference. If the condition ends while the bit
        // still differs, the next pass finds the change and reports it then.
        if (ModelHasProductPrefix(b)) return;
        break;
    case Rule::EmergencyButton:
        // With charge step 0 the button is ignored for raises and recoveries alike. A button
        // pressed before and still active when a charge step begins is reported in the first pass
        // that sees the step.
        if (b.map.get(SHRMEM_CHARGE_STEP) == 0) return;
        break;
    case Rule::SmrInputUvp: {
        // The bit is back at its remembered value, so a running measurement is dropped. A dip
        // shorter than the waiting time leaves no report, and the next one starts from zero.
        if (!changed) {
            b.smrUvpTiming = false;
            return;
        }
        // The monotonic clock is used because a correction of the wall clock would shorten or
        // lengthen the wait.
        const std::int64_t now = platform::GetClock().MonotonicMs() / 1000;
        if (!b.smrUvpTiming) {
            b.smrUvpTiming = true;
            b.tSmrUVP = now;
        }
        // Times are whole seconds: a change first seen at second 100 is still held back at 103 and
        // passes at 104. The wait applies to recoveries as well as raises. While ALARM_GFD is set
        // the start time is kept, so a change that has waited long enough is reported in the first
        // pass after that alarm clears.
        if (now - b.tSmrUVP <= 3 || b.map.get(ALARM_GFD)) return;
        // The next change is timed from its own start, also when it follows
        // this report in the very next pass.
        b.smrUvpTiming = false;
        break;
    }
    case Rule::Forced:
        // A set force bit counts as a change even when the alarm bit equals its remembered value.
        // This catches an alarm that came and went between two passes.
        changed = changed || (Read(b, row.forceByte) & row.forceMask) != 0;
        break;
    default:
        break;
    }
    if (!changed) return;

    std::uint8_t now = current;
    // Taking the force bit makes this a raise whatever the alarm bit says. With force bit 0x08 of
    // byte 21526 set and bit 0 of byte 341 clear, the row of index 29 remembers 0x01 and reports a
    // raise; the next pass then sees 0 against 0x01 and reports the recovery. A raise thus gets
    // its recovery even if the alarm was too short to be seen.
    if (row.rule == Rule::Forced && TakeBits(b, row.forceByte, row.forceMask) != 0) now = row.mask;
    // Replaces only the row's own bit. Copying the whole byte would hide changes of the
    // neighbouring bits, whose rows come later in the same pass. With old 0x05, mask 0x04 and now
    // 0, the result is 0x01.
    old = static_cast<std::uint8_t>((old & ~row.mask) | now);
    if (row.rule == Rule::TrackOnly) return;
    ReportAlarmChange(b, row, now != 0);
}

}  // namespace

// The mask is written in hexadecimal without a prefix: index 8 and mask 0x10 give
// .1.3.6.1.4.1.4291.1.8.5.8.10, and mask 0x80 ends in 80, not 128. Receivers match on these texts,
// so the format is part of the interface. The longest result, with a three-digit index and a
// two-digit mask, has 30 characters and fits the buffer.
std::string AlarmOid(std::uint8_t index, std::uint8_t mask) {
    char buf[48];
    std::snprintf(buf, sizeof buf, ".1.3.6.1.4.1.4291.1.8.5.%u.%x", static_cast<unsigned>(index),
                  static_cast<unsigned>(mask));
    return buf;
}

// Modes 0 and 1 select OCPP 1.5, modes 2 and 3 select OCPP 1.6, and higher values select no
// target, as does switched-off reporting. It is evaluated for each report, so a record follows the
// settings at that moment.
OcppTarget SelectedTarget(const RegisterMap& map) {
    if (!OcppReporting(map)) return OcppTarget::None;
    const std::uint8_t mode = map.get(SHRMEM_OCPP_MODE);
    if (mode <= 1) return OcppTarget::Ocpp15;
    if (mode <= 3) return OcppTarget::Ocpp16;
    return OcppTarget::None;
}

// Adds the record at the back and drops the front one if the queue has grown past its limit, so
// under a long outage the newest records survive. The flush at the end may send an older record
// than the one just added, since the order of arrival is kept.
void PostOcpp15Status(Bastide& b, Ocpp15Status record) {
    b.ocpp15Queue.push_back(std::move(record));
    if (b.ocpp15Queue.size() > kOcpp15QueueLimit) {
        b.ocpp15Queue.pop_front();
        b.ocpp15DropLog.Record("[Bastide] OCPP 1.5 status records waiting too long: the oldest is dropped");
    }
    FlushOcpp15Queue(b);
}

// Fills the single status slot and sets the pending bit last; set earlier, it could make the agent
// send a half-written record. The caller has to check first that the slot is free, as
// FlushOcpp15Queue does.
void WriteOcpp15Status(RegisterMap& map, const Ocpp15Status& r) {
    map.set(OCPP15_STS_CONNECTOR, r.connectorId);
    map.set(OCPP15_STS_STATUS, r.status);
    map.set(OCPP15_STS_ERROR_CODE, r.errorCode);
    // The text fields are cleared before they are written, so the end of a longer earlier text
    // can't remain behind a shorter new one.
    map.clear(OCPP15_STS_INFO);
    map.set(OCPP15_STS_INFO, r.info);
    map.set(OCPP15_STS_TIMESTAMP, r.timestamp);
    map.clear(OCPP15_STS_VENDOR_ERROR);
    map.set(OCPP15_STS_VENDOR_ERROR, r.vendorErrorCode);
    common::SetBits(map, SHRMEM_OCPP15_CP_REQUEST.offset, kOcpp15StatusPending);
}

// Moves at most one record, because writing it sets the pending bit that blocks the next. Returns
// true only if a record was moved. Pass calls it each time, so waiting records drain even when no
// new alarm arrives.
bool FlushOcpp15Queue(Bastide& b) {
    if (b.ocpp15Queue.empty()) return false;
    // The agent has not sent the record in the slot yet, or cannot reach its
    // central system: the record waits rather than replacing another.
    if ((Read(b, SHRMEM_OCPP15_CP_REQUEST.offset) & kOcpp15StatusPending) != 0) return false;
    if ((Read(b, SHRMEM_OCPP15_CS_REQUEST2.offset) & kOcpp15Online) == 0) return false;
    WriteOcpp15Status(b.map, b.ocpp15Queue.front());
    b.ocpp15Queue.pop_front();
    return true;
}

// Writes one record to the slot at the write index and then publishes the index. Only the write
// index is advanced here; the read index is just looked at for counting losses.
void FennickPrepStsNotify(Bastide& b, std::int32_t connectorId, std::uint8_t errorCode, const char* info,
                          std::uint8_t status, const char* vendorErrorCode) {
    // Without the shared block there is no ring, and the record is dropped without a message;
    // StartUp signals that state through ALARM_INIT_FAIL.
    if (b.app == nullptr) return;
    const std::uint8_t n = fennick::LoadRingWriteIndex(*b.app);
    // The ring has no full state: a record written while all its slots hold
    // records Tarnet has not taken takes the place of the oldest of them.
    // That loss is counted. Unread are the records since Tarnet's read index;
    // while that index stands still, each record Bastide writes adds one (the
    // indices alone cannot tell 256 unread from none). A ring cleared or
    // written by another is counted anew from the two indices.
    const std::uint8_t read = fennick::LoadRingReadIndex(*b.app);
    // A negative ringUnread means that nothing has been counted yet. The other two tests notice
    // that the reader has moved on, or that the write index is not where the last call left it.
    if (b.ringUnread < 0 || read != b.ringReadSeen || n != b.ringNext) {
        // The cast makes the difference wrap at 256 like the indices: write index 3 and read index
        // 250 give 9 unread records, not -247.
        b.ringUnread = static_cast<std::uint8_t>(n - read);
        b.ringReadSeen = read;
    }
    // When the ring is full the count stays where it is, since one record is lost for each one
    // added. The new record is still written, so the latest status gets through.
    if (b.ringUnread >= static_cast<int>(fennick::kStatusRingSlots)) {
        b.ringLostLog.Record("[Bastide] OCPP 1.6J status record overwritten before Tarnet took it");
    } else {
        ++b.ringUnread;
    }
    // The index wraps by itself: after slot 255 comes slot 0.
    b.ringNext = static_cast<std::uint8_t>(n + 1);
    fennick::CpStatus& slot = b.app->statusRing[n];
    // The slot still holds an old record; zeroing it removes leftovers behind shorter texts and in
    // fields that are not set below.
    std::memset(&slot, 0, sizeof slot);
    slot.connectorId = connectorId;
    slot.errorCode = errorCode;
    CopyText(slot.info, sizeof slot.info, info);
    slot.status = status;
    CopyText(slot.timestamp, sizeof slot.timestamp, EpochToUTC(NowSeconds()));
    CopyText(slot.vendorId, sizeof slot.vendorId, "Vanto Electronics");
    CopyText(slot.vendorErrorCode, sizeof slot.vendorErrorCode, vendorErrorCode);
    // Has to stay the last step: the reader takes slots up to this index, so publishing it before
    // the fields are filled would expose an incomplete record.
    fennick::PublishRingWriteIndex(*b.app, static_cast<std::uint8_t>(n + 1));
}

// Reads the trap settings anew in each pass and checks them before a trap can use them. The result
// is left in trapHost, trapCommunity and trapRefusal; an empty trapRefusal means that traps may be
// sent. If both port and community are bad, only the port is named.
void BuildTrapTarget(Bastide& b) {
    const std::string port = b.map.get(SHRMEM_SNMP_TRAP_PORT);
    b.trapHost = FormatIpv4(b.map.get(SHRMEM_SNMP_TRAP_IP)) + ":" + port;
    // At most 31 characters are kept, and the check further down looks at this shortened text.
    b.trapCommunity = b.map.get(SHRMEM_SNMP_COMMUNITY).substr(0, 31);
    b.trapRefusal.clear();

    // The limit of five characters and the digit test come before the conversion, because
    // std::stoul throws on text without a number and on values out of range. 162 passes, while 0,
    // 65536 and an empty port are refused.
    bool portOk = !port.empty() && port.size() <= 5;
    for (char c : port) portOk = portOk && c >= '0' && c <= '9';
    if (portOk) {
        const unsigned long p = std::stoul(port);
        portOk = p >= 1 && p <= 65535;
    }
    if (!portOk) {
        b.trapRefusal = "the trap port is not a port number";
        return;
    }
    bool communityOk = !b.trapCommunity.empty();
    // Accepts the printable ASCII range from space to tilde. Bytes of 0x80 and above fail whether
    // char is signed or not, being either negative or too large.
    for (char c : b.trapCommunity) communityOk = communityOk && c >= 0x20 && c < 0x7F;
    if (!communityOk) b.trapRefusal = "the community is empty or holds control characters";
}

// Returns the active connector at the moment of the call; ReportAlarmChange stores it, because it
// may have changed by the time of the recovery.
std::uint8_t getAlarmConnID(const Bastide& b) { return b.map.get(SHRMEM_ACTIVE_CONNECTOR); }

// Handles the table one byte at a time: k is the first row of a byte and end the first row after
// it. For each byte it first drops force bits that are no longer needed and then examines the rows
// in table order.
void ReportAlarmMap(Bastide& b) {
    const auto rows = AlarmRows();
    for (std::size_t k = 0; k < rows.size();) {
        std::size_t end = k;
        while (end < rows.size() && rows[end].index == rows[k].index) ++end;
        // A forced raise already reported drops its force bit before the byte is examined.
        for (std::size_t r = k; r < end; ++r) {
            const AlarmRow& row = rows[r];
            if (row.rule == Rule::Forced && (b.tOldAlarm[row.index] & row.mask) != 0) {
                // The remembered bit is set, so the raise has already gone out. Left in place, the
                // force bit would make Examine see a change and report the same raise again.
                TakeBits(b, row.forceByte, row.forceMask);
            }
        }
        for (std::size_t r = k; r < end; ++r) Examine(b, rows[r]);
        k = end;
    }
}

// Drops the force bits of CHAdeMO alarms whose raise is already remembered and returns 1 if a
// force bit for another alarm is still set. The loop doesn't stop at the first one found, since
// the rest still have to be cleaned up.
std::uint8_t checkAlarmMem(Bastide& b) {
    bool pending = false;
    for (std::uint8_t index : kChaDeMoOrder) {
        const std::uint32_t byte = index / 8u;
        // Splits the alarm index into byte and bit: index 19 is byte 2, mask 0x08.
        const auto mask = static_cast<std::uint8_t>(1u << (index % 8u));
        if ((b.trapDataOld[byte] & mask) != 0) TakeBits(b, kChaDeMoAlarmMem + byte, mask);
        if ((Read(b, kChaDeMoAlarmMem + byte) & mask) != 0) pending = true;
    }
    return pending ? 1 : 0;
}

// Reports at most one CHAdeMO alarm per pass, the first in kChaDeMoOrder that has changed or is
// forced. The others keep their difference from trapDataOld and follow in later passes: if alarms
// 2 and 16 rise together, 16 is reported first and 2 in the next pass.
void ReportChaDeMoAlarms(Bastide& b) {
    std::uint8_t current[4];
    for (std::uint32_t i = 0; i < 4; ++i) current[i] = Read(b, kChaDeMoAlarm + i);
    // Equal bytes alone are not enough to leave, since a force bit can stand for an alarm that has
    // already gone again.
    if (std::memcmp(current, b.trapDataOld, sizeof current) == 0 && checkAlarmMem(b) == 0) return;

    for (std::uint8_t index : kChaDeMoOrder) {
        const std::uint32_t byte = index / 8u;
        const auto mask = static_cast<std::uint8_t>(1u << (index % 8u));
        const std::uint8_t bit = Read(b, kChaDeMoAlarm + byte) & mask;
        const bool forced = (Read(b, kChaDeMoAlarmMem + byte) & mask) != 0;
        if (bit == (b.trapDataOld[byte] & mask) && !forced) continue;
        std::uint8_t now = bit;
        // A forced alarm is remembered as set even if its bit is clear, so the next comparison
        // finds a difference and the recovery is reported after the raise.
        if (TakeBits(b, kChaDeMoAlarmMem + byte, mask) != 0) now = mask;
        b.trapDataOld[byte] = static_cast<std::uint8_t>((b.trapDataOld[byte] & ~mask) | now);
        handleTrapAlarm(b, now != 0 ? 1 : 0, index, b.u8CpSts, 0);
        // Ends the pass for this block after one report; the adoption of other bits below is
        // reached only when no alarm is left to report.
        return;
    }
    // The difference lies in bits without an alarm: take those over. Alarm
    // bits keep their remembered value, so one that rose since the walk is
    // still reported in the next pass.
    for (std::uint32_t i = 0; i < 4; ++i) {
        // For byte 0 the kept bits are 0x3F. With 0x01 remembered and 0xC1 read, the result is
        // 0x01 | 0xC0 = 0xC1, so the comparison at the top matches next time. Without this step a
        // bit that carries no alarm would cause a full walk in each pass. The fourth byte keeps
        // nothing and is taken over whole.
        const std::uint8_t keep = kChaDeMoAlarmBits[i];
        b.trapDataOld[i] = static_cast<std::uint8_t>((b.trapDataOld[i] & keep) | (current[i] & ~keep));
    }
}

void handleTrapAlarm(Bastide& b, std::uint8_t raised, std::uint8_t index, std::uint8_t status,
                     std::uint8_t connectorId) {
    // The index goes straight into the two code tables, so a value past their end is ignored.
    if (index >= common::kChaDeMoAlarmCount) return;
    const char* code = raised ? common::pu8ChaDeMoAlarmCode[index] : common::pu8ChaDeMoAlarmCodeRcvr[index];
    ReportEvent(b, code, raised != 0, status, connectorId, 12);
}

// Reports a bit of the event blocks. The last argument is the OCPP 1.5 error code, which differs
// between raise and recovery here, while handleTrapAlarm passes 12 for both.
void SaveEvtAndSendSts(Bastide& b, bool raised, std::uint8_t status, const char* code, std::uint8_t connectorId) {
    ReportEvent(b, code, raised, status, connectorId, raised ? 12 : 3);
}

// Compares the two event blocks with their remembered bytes and reports each changed bit in the
// same pass, unlike the CHAdeMO block. The return value is 1 in every case and carries no result.
int AlarmCodeMgmt(Bastide& b, std::uint8_t status) {
    struct Block {
        std::uint32_t offset;
        std::uint8_t* remembered;
        std::size_t bytes;
        const char (*codes)[7];
        const char (*recovery)[7];
    };
    // The number of bytes comes from the size of the remembered arrays, so enlarging one means
    // that its two code tables need eight more entries for each added byte.
    const Block blocks[] = {
        {kSysEvt, b.tOldSysEvt, sizeof b.tOldSysEvt, common::pu8SysAlarmCode, common::pu8SysAlarmCodeRcvr},
        {kDINEvt, b.tOldDINEvt, sizeof b.tOldDINEvt, common::pu8DINAlarmCode, common::pu8DINAlarmCodeRcvr},
    };
    for (const Block& blk : blocks) {
        for (std::size_t i = 0; i < blk.bytes; ++i) {
            // The byte is read once and used for the comparison, the direction and the new
            // remembered value. A bit that changes during the reports is therefore still a
            // difference in the next pass.
            const std::uint8_t now = Read(b, blk.offset + static_cast<std::uint32_t>(i));
            // XOR leaves the bits that differ: remembered 0x05 and now 0x06 give 0x03, so bit 0 is
            // reported as recovered and bit 1 as raised.
            const std::uint8_t changed = now ^ blk.remembered[i];
            for (unsigned bit = 0; bit < 8; ++bit) {
                if ((changed & (1u << bit)) == 0) continue;
                // The tables hold one entry per bit, lowest bit first: byte 1, bit 2 is entry 10.
                const std::size_t entry = i * 8 + bit;
                const bool raised = (now & (1u << bit)) != 0;
                SaveEvtAndSendSts(b, raised, status, raised ? blk.codes[entry] : blk.recovery[entry], 0);
            }
            blk.remembered[i] = now;
        }
    }
    return 1;
}

// Has to run before the first Pass. Because the remembered alarm map starts at zero, alarms
// already standing then are found as raises in the passes that follow, subject to the rules of
// their rows.
void StartUp(Bastide& b) {
    b.u8CpSts = 0;
    std::memset(b.u8AlarmConnID, 0, sizeof b.u8AlarmConnID);
    // Force bits set before this start belong to reports nobody is waiting for.
    for (std::uint32_t i = 0; i < 6; ++i) {
        std::atomic_ref<std::uint8_t>(common::MapByte(b.map, kChaDeMoAlarmMem + i)).store(0, std::memory_order_relaxed);
    }
    std::memset(b.tOldAlarm, 0, sizeof b.tOldAlarm);
    // Without the shared block no OCPP 1.6 record can be written, so the fault is put into the
    // alarm map, from where the normal walk can report it.
    if (b.app == nullptr) FetchOr(b, ALARM_INIT_FAIL.offset, ALARM_INIT_FAIL.mask);
}

// Runs one round, and the order matters. The trap target comes first because SendTrap relies on
// it, and the bridge comes before the walks because their records carry the status it returns. The
// trap commands are pumped after the walks have posted theirs.
void Pass(Bastide& b) {
    OcppBridge& bridge = b.bridge ? *b.bridge : g_no_bridge;
    BuildTrapTarget(b);

    const bool reporting = OcppReporting(b.map);
    const std::uint8_t mode = b.map.get(SHRMEM_OCPP_MODE);
    // The OCPP 1.6 calls wait for the ready flag and the shared block; the OCPP 1.5 calls below
    // need neither. In other cases u8CpSts keeps its last value, and the alarm walks run
    // regardless.
    if (reporting && (mode == 2 || mode == 3) && b.map.get(mainb::SHRMEM_SYSTEM_READY) == 1 && b.app != nullptr) {
        b.u8CpSts = bridge.FennickStsMgmt();
        bridge.FennickMeterValMgmt();
        bridge.sync_OCPP16Conf_with_SysConf();
        bridge.Local_update_OCPP16Conf();
        bridge.FennickCmdMgmt();
        bridge.FennickUpdateLimit();
    }
    if (reporting && mode <= 1) {
        b.u8CpSts = bridge.OCPP15SStsMgmt();
        bridge.OCPP15SCmdMgmt();
    }
    // Gives a record from an earlier pass its chance at the slot before this pass adds new ones.
    FlushOcpp15Queue(b);

    ReportAlarmMap(b);
    ReportChaDeMoAlarms(b);
    AlarmCodeMgmt(b, b.u8CpSts);
    b.traps.Pump();
    // Counts of drops held back go out within a minute of the last.
    common::FlushRepeatLogs();
}

}  // namespace alarms
