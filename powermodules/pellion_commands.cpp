// Pellion's commands, requests and replies, status reports and object access.
#include "pellion.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "clock.h"
#include "contactor.h"
#include "crc.h"
#include "files.h"
#include "instance_lock.h"
#include "paths.h"
#include "pellion_internal.h"
#include "priority.h"
#include "regmap_power.h"
#include "shm.h"
#include "smr_protocol.h"
#include "syslog.h"

namespace pellion {

using platform::CanFrame;
using namespace regmap;
using namespace smr;
using namespace detail;

// ---- Commands, requests and replies --------------------------------------------

// An on/off command is the modules' state only once a module confirmed
// it: a read sent right behind each copy of the command, answered, shows
// that the command was on the bus and heard. Until then the command is
// sent again every kResendMs, and a command unconfirmed for
// kModulesAnswerMs is a module bus that no longer carries, whatever the
// program believed it commanded.
void Pellion::SwitchPCM(int index, int code) {
    // A single module gets one copy, and only if it is operational. None of the pending-command
    // state below changes, so such a command is neither confirmed nor counted as unconfirmed.
    if (index >= 0) {
        if (Operational(index)) Send(MakeFrame(Addressed(kSwitch, index), {static_cast<std::uint8_t>(code)}));
        return;
    }
    const std::int64_t now = NowMs();
    // Only the first copy starts this clock. A resend must not restart it, or the time without
    // confirmation would never add up.
    if (unconfirmedSince_ < 0) unconfirmedSince_ = now;
    commanded = code;
    // NoteConfirmation compares lastCopyAt_ with the time of the last temperature poll, so every
    // copy of the command has to renew it.
    lastCopyAt_ = lastResendMs_ = now;
    // No reads follow a copy that Send did not accept, because an answer to them would say nothing
    // about the command.
    if (!Send(MakeFrame(Addressed(kSwitch, index), {static_cast<std::uint8_t>(code)}))) return;
    // Both reads go out behind the command, so an answer from either of the first two modules is
    // enough to confirm it. PCMOnOff keeps its old value until then.
    ReadRequest(0, kTemp1);
    ReadRequest(1, kTemp1);
}

// A module answered a read sent after the latest copy of the command.
void Pellion::Confirmed() {
    // Temperature answers also come in when no command is pending, and those must change nothing.
    if (unconfirmedSince_ < 0) return;
    unconfirmedSince_ = -1;
    // This holds only for a real change to on. Confirming a repeated on command leaves the report
    // times and mute flags alone, so a module that has gone silent gets no fresh second.
    if (commanded == kOn && PCMOnOff != kOn) {
        // Each module has a second from here to report.
        lastReport_[0] = lastReport_[1] = NowMs();
        mute_[0] = mute_[1] = false;
    }
    // The state and its copy in shared memory change here and not when the command is sent, so
    // readers of SHRMEM_PCM_ONOFF see what a module confirmed.
    PCMOnOff = commanded;
    map_.set(SHRMEM_PCM_ONOFF, static_cast<std::uint8_t>(commanded));
}

// A temperature answer confirms the command when no temperature read but
// the command's own went out since the command.
void Pellion::NoteConfirmation(const CanFrame& f) {
    // The filter passes only control-class frames with bit 17 set, bit 20 clear and a command from
    // 0x0C to 0x0E, the three temperature values that DecodeReply stores.
    const std::uint32_t id = FrameId(f);
    if (Class(id) != kClassControl || !(id & (1u << 17)) || (id & (1u << 20)) || Command(id) < 0x0C ||
        Command(id) > 0x0E)
        return;
    const int entry = EntryOfAddress(Address(id));
    if (entry < 0 || entry > 1 || (id & kKindMask) != PresentModule) return;
    // With a poll at 1000 ms and the command at 1200 ms, an answer confirms. After another poll at
    // 1500 ms it no longer does, since it could belong to that poll, and confirmation waits for
    // the next copy. Equal times do not confirm.
    if (lastCopyAt_ > tempPollAt_) Confirmed();
}

void Pellion::ReleasePCM(int index) {
    // A negative index skips the check and addresses the bank, while a single module must be
    // operational.
    if (index >= 0 && !Operational(index)) return;
    Send(MakeFrame(Addressed(kRelease, index)));
}

void Pellion::ResetPCM(int index) {
    // A reset goes to one module, never to the whole bank.
    if (!Operational(index)) return;
    Send(MakeFrame(Addressed(kReset, index)));
}

void Pellion::EnergyON(int index) { Send(MakeFrame(Addressed(kEnergyOn, index), {0})); }
void Pellion::ModuleConnection(int index) { Send(MakeFrame(Addressed(kModuleConnection, index), {1})); }

// Only sends the request and does not wait. The answer arrives later as an ordinary frame and is
// sorted by its command number in DecodeReply. An entry that is not operational is skipped
// silently, so callers may loop over the whole table.
void Pellion::ReadRequest(int index, unsigned command) {
    if (!Operational(index)) return;
    // The command number sits in bits 8 to 15 of the identifier: command 0x0C adds 0x0C00.
    Send(MakeFrame(Addressed(kRead | command << 8, index)));
}

// Sends the mailbox's set-point, in tenths of a volt and tenths of an ampere. AssignmentDone calls
// SendSetPoint directly instead, so that its default values do not overwrite the mailbox.
void Pellion::SetOutputVoltByPercentage(int index) {
    SendSetPoint(index, map_.get(SHRMEM_SET_V1), map_.get(SHRMEM_SET_I1));
}

// The current goes out as a share of what the modules reported as available, not in amperes. setV
// and setI are in tenths, so 5000 and 600 mean 500.0 V and 60.0 A.
void Pellion::SendSetPoint(int index, std::uint32_t setV, std::uint32_t setI) {
    const std::uint32_t override = map_.get(SHRMEM_SMR_VOLT_OVERRIDE);
    // The override is in whole volts and setV in tenths, hence the factor of 10. An override of 0
    // means there is none.
    const std::uint16_t voltage = EncodeVoltage(override ? override * 10 : setV);
    const std::uint32_t volts = override ? override : setV / 10;
    std::uint32_t share = 0;
    // At zero volts the share stays 0 and SHRMEM_SMR_CURRENT_LIMIT keeps its last value.
    if (volts != 0) {
        std::uint64_t e = std::uint64_t{TotalAvaliableCurrent[0]} + TotalAvaliableCurrent[1];
        // Before any module has reported, 82.00 A stands in for the total. It also keeps the
        // division below from dividing by zero.
        if (e == 0) e = 8200;
        std::uint64_t g = e / 100;
        // From here on g is in whole amperes: the available current, cut to the station's maximum
        // and then to the cap. A cap of 0 therefore gives a share of 0.
        g = std::min<std::uint64_t>(g, map_.get(mainb::SHRMEM_MAX_OUTPUT_CURRENT));
        g = std::min<std::uint64_t>(g, map_.get(SHRMEM_SMR_CURRENT_CAP));
        map_.set(SHRMEM_SMR_CURRENT_LIMIT, static_cast<std::uint8_t>(g));
        const std::uint64_t l = std::min<std::uint64_t>(setI / 10, g);
        // The share is in hundredths of a percent. With e = 8200 and 60 A requested and allowed,
        // 60 * 1000000 / 8200 = 7317, or 73.17 %; the full 82 A gives 10000.
        share = static_cast<std::uint32_t>(l * 1000000 / e);
    }
    // This is the same product that AssignmentDone stores in SHRMEM_SET_POWER, but taken from the
    // station's maximum, so a changed SHRMEM_SET_POWER has no effect on this frame.
    const std::uint16_t power = EncodeCurrent(map_.get(SHRMEM_MAX_OUTPUT_POWER) * 5u);
    // The first source that is not zero sets the voltage limit: CHAdeMO present voltage plus 5 V,
    // CHAdeMO target, measured output, then the set-point. The CHAdeMO values are whole volts and
    // the others tenths, so a present voltage of 350 gives (350 + 5) * 10 = 3550.
    std::uint64_t limit;
    if (const std::uint32_t p = map_.get(SHRMEM_CHADEMO_PRESENT_VOLTAGE)) limit = (std::uint64_t{p} + 5) * 10;
    else if (const std::uint32_t t = map_.get(SHRMEM_CHADEMO_TARGET_VOLTAGE)) limit = std::uint64_t{t} * 10;
    else if (const std::uint32_t v = map_.get(SHRMEM_GET_V1)) limit = v;
    else limit = setV;
    // The limit is computed in 64 bits and clamped before the cast, so a huge value cannot wrap
    // round to a small one.
    const std::uint16_t vlimit = EncodeVoltage(static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, 0xFFFFFFFF)));
    const std::uint16_t s16 = Sat16(share);
    // The frame carries four 16-bit values, high byte first: voltage, current share, power and
    // voltage limit.
    Send(MakeFrame(Addressed(kSetPoint, index),
                   {static_cast<std::uint8_t>(voltage >> 8), static_cast<std::uint8_t>(voltage),
                    static_cast<std::uint8_t>(s16 >> 8), static_cast<std::uint8_t>(s16),
                    static_cast<std::uint8_t>(power >> 8), static_cast<std::uint8_t>(power),
                    static_cast<std::uint8_t>(vlimit >> 8), static_cast<std::uint8_t>(vlimit)}));
}

// Unlike SendSetPoint, this sends an absolute current for each module and ignores both the voltage
// override and the reported available current.
void Pellion::SetOutputVolt(int index) {
    const std::uint16_t voltage = EncodeVoltage(map_.get(SHRMEM_SET_V1));
    std::uint32_t current = map_.get(SHRMEM_SET_I1);
    const std::uint32_t qty = map_.get(SHRMEM_RECTIFIER_QTY);
    // The set current is split evenly between the modules. The test also keeps a quantity of 0
    // from dividing.
    if (qty > 1) current /= qty;
    // Each module gets at most 41.7 A. For two modules, 600 becomes 300 and is sent as it is,
    // while 1000 becomes 500 and is cut to 417.
    const std::uint16_t share = EncodeCurrent(std::min<std::uint32_t>(current, 417));
    const std::uint16_t power = EncodeCurrent(map_.get(SHRMEM_SET_POWER));
    Send(MakeFrame(Addressed(kSetOutputVolt, index),
                   {static_cast<std::uint8_t>(voltage >> 8), static_cast<std::uint8_t>(voltage),
                    static_cast<std::uint8_t>(share >> 8), static_cast<std::uint8_t>(share),
                    static_cast<std::uint8_t>(power >> 8), static_cast<std::uint8_t>(power), 0, 0}));
}

void Pellion::SetMaxFanRPM(int index, unsigned value, std::uint16_t word) {
    // The voltage sent along is the CHAdeMO target if set, else the CCS target, else the
    // set-point. The two targets are whole volts and are scaled to the tenths that SHRMEM_SET_V1
    // already uses.
    std::uint32_t v;
    if (const std::uint32_t t = map_.get(SHRMEM_CHADEMO_TARGET_VOLTAGE)) v = t * 10;
    else if (const std::uint32_t c = map_.get(SHRMEM_CCS_EV_TARGET_VOLTAGE)) v = c * 10;
    else v = map_.get(SHRMEM_SET_V1);
    const std::uint16_t voltage = EncodeVoltage(v);
    Send(MakeFrame(Addressed(kMaxFanSpeed, index),
                   {0, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(word >> 8),
                    static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(voltage >> 8),
                    static_cast<std::uint8_t>(voltage), 0, 0}));
}

// Blocks for up to 2000 ms while waiting for the reply. Returns 1 only when a value was stored;
// otherwise SHRMEM_GET_P1 keeps its previous value.
int Pellion::GetOutputPower(int index) {
    if (!Operational(index)) return 0;
    ReadRequest(index, kInputVolt1);
    CanFrame got;
    if (!WaitFor(Addressed(kReply | kInputVolt1 << 8, index), 2000, &got) || got.len < 2) return 0;
    // Mantissa x (10^exponent / 1000) x 100.
    map_.set(SHRMEM_GET_P1, Sat16(DecodeAvailableCurrent(Be16(got.data))));
    return 1;
}

void Pellion::SetFanRPM(int index) {
    // Both bytes are read once, so the test and the frame work on the same pair.
    const std::uint8_t value = map_.get(SHRMEM_FAN_SPEED_VALUE), cmd = map_.get(SHRMEM_FAN_SPEED_CMD);
    // Bit 7 is set in the frame whatever the mailbox holds there: cmd 0x05 with value 40 goes out
    // as 0x85, 40. Only cmd 0x80 with value 0 takes the other branch and sends two zeros.
    if (value != 0 || cmd != 0x80)
        Send(MakeFrame(Addressed(kFanSpeed, index), {static_cast<std::uint8_t>(0x80 | (cmd & 0x7F)), value}));
    else
        Send(MakeFrame(Addressed(kFanSpeed, index), {0, 0}));
    // Only bit 7 is cleared, atomically, so the low seven bits stay as their writer left them.
    SetBitsAtomic(map_, Bits{SHRMEM_FAN_SPEED_CMD.offset, 0x80}, false);
}

void Pellion::GetAvaliableCurrent(int index) {
    // The prepare frame has to go out before the reads, with a short pause between them. The
    // values come back later through the kAvailable case of DecodeReply.
    Send(MakeFrame(Addressed(kAvailablePrepare, index), {1}));
    platform::GetClock().SleepMs(5);
    const int qty = map_.get(SHRMEM_RECTIFIER_QTY);
    // An index outside the bank means every module. The loop may cover the whole table because
    // ReadRequest drops entries that are not operational.
    if (index < 0 || index >= qty) {
        for (int i = 0; i < kTableSize; ++i) ReadRequest(i, kAvailable);
    } else {
        ReadRequest(index, kAvailable);
    }
}

// The address must be 1 or 2, as any value but 1 lands in the second module's slot. The shared
// output voltage holds whichever module was heard last.
void Pellion::StoreOutputVoltage(unsigned address, std::uint16_t raw) {
    const std::uint16_t v = Sat16(DecodeVoltage(raw));
    map_.set(SHRMEM_RECTIFIER_OUTPUT_VOLT, v);
    map_.set(address == 1 ? SHRMEM_SMR_VOUT1 : SHRMEM_SMR_VOUT2, v);
}

// The address must be 1 or 2, because address - 1 is used as an array index. The sum is renewed
// with each module's value, using the other module's last known current.
void Pellion::StoreOutputCurrent(unsigned address, std::uint16_t raw) {
    const std::uint16_t i = Sat16(DecodeCurrent(raw));
    map_.set(address == 1 ? SHRMEM_SMR_IOUT1 : SHRMEM_SMR_IOUT2, i);
    TotalOutputCurrent[address - 1] = i;
    SumOutputCurrent();
}

void Pellion::SumOutputCurrent() {
    const std::uint32_t sum = std::uint32_t{TotalOutputCurrent[0]} + TotalOutputCurrent[1];
    map_.set(SHRMEM_GET_I1, Sat16(sum));
    // The CCS field holds whole amperes in one byte, so the sum in tenths is rounded and capped:
    // 604 gives 60, 605 gives 61, and anything from 2545 up gives 255.
    map_.set(SHRMEM_CCS_EVSE_PRESENT_CURRENT, static_cast<std::uint8_t>(std::min<std::uint32_t>((sum + 5) / 10, 255)));
}

void Pellion::DecodeReply(const CanFrame& f) {
    const std::uint32_t id = FrameId(f);
    const unsigned a = Address(id);
    const int entry = EntryOfAddress(a);
    // Replies come only from the first two modules of the table, and only
    // in the form of the module kind that was addressed.
    if (entry < 0 || entry > 1 || (id & kKindMask) != PresentModule || f.len < 2) return;
    // Any valid reply counts as a sign of life, even one whose command is not decoded below.
    Heard(entry);
    // The answer that confirms a command may be the one that ends the fault.
    NoteConfirmation(f);
    BusBack();
    const unsigned cmd = Command(id);
    const std::uint16_t raw = Be16(f.data);
    switch (cmd) {
    case 0x03: case 0x04: case 0x05: {
        // Each module has three input voltages, so the slots run from 0 to 5. Command 0x04 from
        // entry 1 gives slot 3 + 1 = 4 and sets bit 0x10 in the seen mask.
        const unsigned slot = static_cast<unsigned>(entry) * 3 + (cmd - 0x03);
        map_.set(SmrInputVolt(slot), Sat16(DecodeInputVoltage(raw)));
        SetBitsAtomic(map_, Bits{SHRMEM_SMR_INPUT_SEEN.offset, static_cast<std::uint8_t>(1u << slot)}, true);
        return;
    }
    case kAvailable: {
        // This reply holds two values, current in bytes 0 and 1 and power in bytes 2 and 3, so the
        // two-byte check above is not enough.
        if (f.len < 4) return;
        TotalAvaliablePower[a - 1] = DecodeAvailablePower(Be16(f.data + 2));
        TotalAvaliableCurrent[a - 1] = DecodeAvailableCurrent(raw);
        // The sums are taken in 64 bits so that adding two 32-bit values cannot overflow.
        const std::uint64_t current = std::uint64_t{TotalAvaliableCurrent[0]} + TotalAvaliableCurrent[1];
        const std::uint64_t power = std::uint64_t{TotalAvaliablePower[0]} + TotalAvaliablePower[1];
        // The total is in hundredths of an ampere and is stored in whole amperes. A total below 1
        // A, as before the first report, shows the station's maximum instead, and 0x7FFF is the
        // most the signed field can hold.
        map_.set(SHRMEM_SMR_AVAIL_CURRENT,
                 static_cast<std::int16_t>(current / 100 ? std::min<std::uint64_t>(current / 100, 0x7FFF)
                                                         : map_.get(mainb::SHRMEM_MAX_OUTPUT_CURRENT)));
        map_.set(SHRMEM_SMR_AVAIL_POWER, Sat16(power));
        const std::uint64_t station = map_.get(SHRMEM_MAX_OUTPUT_POWER) * 1000ull;
        // The published power never exceeds the station's own rating, and a total of 0 counts as
        // not yet known and shows the rating too.
        map_.set(SHRMEM_AVAILABLE_POWER, Sat16(power == 0 || power >= station ? station : power));
        return;
    }
    // The temperatures are copied as raw bytes in bus order, high byte first, without decoding.
    // Readers of these fields have to interpret them that way.
    case 0x0C: map_.bytes(SHRMEM_SMR_TEMP1)[0] = f.data[0], map_.bytes(SHRMEM_SMR_TEMP1)[1] = f.data[1]; return;
    case 0x0D: map_.bytes(SHRMEM_SMR_TEMP2)[0] = f.data[0], map_.bytes(SHRMEM_SMR_TEMP2)[1] = f.data[1]; return;
    case 0x0E: map_.bytes(SHRMEM_SMR_TEMP3)[0] = f.data[0], map_.bytes(SHRMEM_SMR_TEMP3)[1] = f.data[1]; return;
    case kOutputAmp: StoreOutputCurrent(a, raw); return;
    case kOutputVolt: StoreOutputVoltage(a, raw); return;
    default: return;
    }
}

// ---- Status reports -------------------------------------------------------------

void Pellion::DecodeStatusReport(const CanFrame& f) {
    const std::uint32_t id = FrameId(f);
    const unsigned a = Address(id);
    const int entry = EntryOfAddress(a);
    // Category and cause are in bytes 6 and 7, so a shorter frame is dropped whole and does not
    // count as a sign of life.
    if (entry < 0 || f.len < 8) return;
    Heard(entry);
    BusBack();
    // Reports from other addresses still reach the alarm handling below, but output values have
    // slots for two modules only.
    if (a <= 2) {
        StoreOutputVoltage(a, Be16(f.data));
        StoreOutputCurrent(a, Be16(f.data + 2));
    }
    const unsigned category = f.data[6] & 0x0F, cause = f.data[7];
    const std::uint8_t contactor = map_.get(SHRMEM_AC_CONTACTOR);
    auto raise = [&](Bits bit, int number, const char* text) {
        // The module's defect is noted before the early return. If the alarm is already up because
        // of one module, a second defect must still be recorded, or Acknowledge would clear the
        // alarm when the first module recovers.
        if (bit.offset == ALARM_SMR_HARDWARE.offset && bit.mask == ALARM_SMR_HARDWARE.mask) hardwareFault_[entry] = true;
        // Only a newly raised alarm is logged, so a report repeated while the alarm stands does
        // not fill the log.
        if (Alarm(bit)) return;
        SetAlarm(bit, true);
        common::RecordSysLogf("[Pellion][%d]main:#%d - %s", number, a, text);
    };
    bool statusRead = false;
    switch (category) {
    case 0:
        // The flags collect healthy reports across calls. Module 1 sets bit 1, module 2 sets bit
        // 2, and only at 3 are the alarms cleared and the count restarted, so one healthy module
        // cannot clear them alone.
        if (SmrAddrMsn[0].address == a) smrOKflag |= 1;
        if (SmrAddrMsn[1].address == a) smrOKflag |= 2;
        if ((smrOKflag & 3) == 3) {
            SetAlarm(ALARM_SMR_TEMPORARY_315, false);
            SetAlarm(ALARM_SMR_OUTPUT_UVP, false);
            SetAlarm(ALARM_SMR_INPUT_OVP, false);
            smrOKflag = 0;
        }
        break;
    case 2:
        if (cause == 0) {
            // While the GFD alarm stands, low input voltage clears its alarm instead of raising
            // it. Otherwise it is raised only when SHRMEM_AC_CONTACTOR is not 0.
            if (Alarm(ALARM_GFD)) SetAlarm(ALARM_SMR_INPUT_UVP, false);
            else if (contactor != 0) raise(ALARM_SMR_INPUT_UVP, 8433, "SMR input voltage too low");
        } else if (cause >= 1 && cause <= 3) {
            static const char* const kText[3] = {"SMR input voltage too high", "One line outside range",
                                                 "Two lines outside range"};
            static const int kNumber[3] = {8464, 8495, 8526};
            if (contactor != 0) raise(ALARM_SMR_INPUT_OVP, kNumber[cause - 1], kText[cause - 1]);
        } else if (cause == 4) {
            // Cause 4 withdraws both input voltage alarms at once, whichever module reports it.
            SetAlarm(ALARM_SMR_INPUT_OVP, false);
            SetAlarm(ALARM_SMR_INPUT_UVP, false);
        }
        break;
    case 3:
        if (cause == 0) raise(ALARM_SMR_AMBIENT_OTP, 8579, "Temporary OTP");
        if (cause == 1) raise(ALARM_SMR_OUTPUT_OVP, 8610, "Temporary OVP");
        if (cause == 2) raise(ALARM_SMR_FAN, 8640, "SMR fan NG");
        break;
    case 4:
        // Temporary and latched faults share one alarm bit. If a temporary OTP has already raised
        // it, the latched one finds it set and writes no log line of its own.
        if (cause == 0) raise(ALARM_SMR_AMBIENT_OTP, 8687, "SMR latched by OTP ");
        if (cause == 1) raise(ALARM_SMR_OUTPUT_OVP, 8718, "SMR latched by OVP ");
        if (cause == 2) raise(ALARM_SMR_FAN, 8749, "SMR latched by fan NG ");
        if (cause == 3) raise(ALARM_SMR_HARDWARE, 8780, "SMR latched by hardware defect");
        break;
    case 5:
        if (cause == 0) raise(ALARM_SMR_AMBIENT_OTP, 8818, "SMR latched by OTP");
        if (cause == 1) {
            raise(ALARM_SMR_OUTPUT_OVP, 8848, "SMR latched by OVP");
            // This sits outside raise, so the release is sent for each such report and not just
            // for the one that raised the alarm.
            ReleasePCM(entry);
        }
        if (cause == 2) raise(ALARM_SMR_FAN, 8878, "SMR latched by fan NG");
        if (cause == 3 || cause == 4 || cause == 5 || cause == 8) {
            static const char* const kText[] = {"SMR latched by hardware defect", "SMR latched by PFC defect",
                                                "SMR latched by DCDC defect"};
            // Cause 8 needs its own branch because kText has entries only for causes 3 to 5, at
            // index cause - 3.
            if (cause == 8) raise(ALARM_SMR_HARDWARE, 9001, "SMR latched by unknow");
            else raise(ALARM_SMR_HARDWARE, cause == 3 ? 8906 : cause == 4 ? 8937 : 8968, kText[cause - 3]);
            statusRead = true;
        }
        break;
    case 6: {
        static const char* const kText[] = {"SMR latched by Converter", "SMR latched by PFC defect",
                                            "SMR latched by DCDC defect", "SMR latched by output Fuse blown",
                                            "SMR latched by input Fuse blown", "SMR latched by output power too high"};
        static const int kNumber[] = {9040, 9071, 9103, 9135, 9167, 9199};
        if (cause >= 3 && cause <= 8) {
            // raise has to come before the plain SetAlarm below, which would make the alarm look
            // already raised and suppress the log line.
            raise(ALARM_SMR_HARDWARE, kNumber[cause - 3], kText[cause - 3]);
            statusRead = true;
        }
        // Every report of this category counts as a hardware defect, including causes outside 3 to
        // 8 that have no text.
        hardwareFault_[entry] = true;
        SetAlarm(ALARM_SMR_HARDWARE, true);
        // The zeros must follow the stores at the top of the method, which have just written
        // SHRMEM_GET_I1 from this same report.
        map_.set(SHRMEM_GET_V1, 0);
        map_.set(SHRMEM_GET_I1, 0);
        break;
    }
    default:
        break;
    }
    // The object access blocks, so it runs after the switch, when the alarms are already set.
    if (statusRead) {
        // A module that never completes the object access is given up after
        // a few tries: the loop must keep supervising the other module.
        for (int tries = 0; tries < kMaxStatusReads && GetGroup21(entry) == 0; ++tries)
            Pause(1000);
    }
}

// ---- Object access ----------------------------------------------------------------

int Pellion::ObjectOpen(int index) {
    Send(MakeFrame(Addressed(kObjectOpen, index)));
    const std::uint32_t ok = Addressed(kObjectAccepted, index), no = Addressed(kObjectRefused, index);
    // The result is 1 for accepted, 0 for refused and -1 for no answer in time. GetVersion and
    // ReadGroup carry on after a refusal, while GetGroup21, GetFanSpeed and
    // GetSmrBootLoaderAckFlag need a 1.
    int result = -1;
    Window(kWindowMs, [&](std::uint32_t id, const CanFrame&) {
        if (id == ok) result = 1;
        else if (id == no) result = 0;
        return result >= 0;
    });
    return result;
}

int Pellion::ObjectClose(int index) {
    Send(MakeFrame(Addressed(kObjectClose, index)));
    const std::uint32_t ok = Addressed(kObjectAccepted, index), no = Addressed(kObjectRefused, index);
    // Either answer counts as closed, so 0 means that the module stayed silent.
    return Window(kWindowMs, [&](std::uint32_t id, const CanFrame&) { return id == ok || id == no; }) ? 1 : 0;
}

bool Pellion::ObjectRead(int index, std::uint8_t group, std::uint8_t object, std::int64_t waitMs, std::uint8_t* value) {
    Send(MakeFrame(Addressed(kObjectRead, index), {group, object}));
    CanFrame got;
    // On a timeout the buffer is left untouched, so callers may use it only after a true result.
    if (!WaitFor(Addressed(kObjectValue, index), waitMs, &got)) return false;
    // value must have room for 8 bytes. Clearing it first makes the missing bytes of a short
    // answer read as 0.
    std::memset(value, 0, 8);
    std::memcpy(value, got.data, got.len);
    return true;
}

int Pellion::GetGroup21(int index) {
    if (index < 0) return -1;
    // A result of 0 makes DecodeStatusReport try again, up to kMaxStatusReads times; -1 does not.
    if (!Operational(index)) return 0;
    if (ObjectOpen(index) != 1) return 0;
    const unsigned a = SmrAddrMsn[index].address;
    struct Object { std::uint8_t number; const char* text; const char* const* names; int count; };
    // Text and count belong together: a 32-bit entry is logged with six arguments, the address,
    // four bytes and a name, and a 16-bit entry with four. A new entry must have matching
    // placeholders.
    static const Object kObjects[] = {
        {70, "[Pellion]GetGroup21:%d - SecondaryEventStatus_t(21.70)=0x%x,0x%x,0x%x,0x%x - %s ", kSecondaryEventStatus, 32},
        {100, "[Pellion]GetGroup21:#%d - PrimaryFastStatus_t(21.100)=0x%x,0x%x - %s ", kPrimaryFastStatus, 16},
        {106, "[Pellion]GetGroup21:#%d - PrimarySlowStatus_t(21.106)=0x%x,0x%x - %s", kPrimarySlowStatus, 16},
        {115, "[Pellion]GetGroup21:#%d - PrimaryFastStatus_t(21.115)=0x%x,0x%x - %s", kPrimaryFastStatus, 16},
        {121, "[Pellion]GetGroup21:#%d - PrimarySlowStatus_t(21.121)=0x%x,0x%x - %s", kPrimarySlowStatus, 16},
        {130, "[Pellion]GetGroup21:#%d - PrimaryFastStatus_t(21.130)=0x%x,0x%x - %s", kPrimaryFastStatus, 16},
        {136, "[Pellion]GetGroup21:#%d - PrimarySlowStatus_t(21.136)=0x%x,0x%x - %s", kPrimarySlowStatus, 16},
    };
    bool last = false;
    for (const Object& o : kObjects) {
        std::uint8_t v[8];
        last = ObjectRead(index, 21, o.number, kWindowMs, v);
        if (!last) {
            // A timeout is logged and the loop goes on, so one silent object does not hide the
            // others.
            common::RecordSysLogf("[Pellion]GetGroup21:#%d - Get 21.%d Timeout", a, o.number);
        } else if (o.count == 32) {
            common::RecordSysLogf(o.text, a, v[0], v[1], v[2], v[3], LowestBitName(Be32(v), o.names, 32));
        } else {
            common::RecordSysLogf(o.text, a, v[0], v[1], LowestBitName(Be16(v), o.names, 16));
        }
    }
    // Only the last object's read counts here. Earlier timeouts do not turn the result into 0.
    return (ObjectClose(index) == 1 || last) ? 1 : 0;
}

int Pellion::GetFanSpeed(int index) {
    if (index < 0) return -1;
    if (!Operational(index) || ObjectOpen(index) != 1) return 0;
    std::uint8_t v[8];
    if (ObjectRead(index, 21, 73, kWindowMs, v)) map_.set(index == 0 ? SHRMEM_FAN_SPEED1 : SHRMEM_FAN_SPEED2, Be16(v));
    // The value of object 74 is read but not stored.
    ObjectRead(index, 21, 74, kWindowMs, v);
    return ObjectClose(index);
}

int Pellion::GetVersion(int index) {
    if (!Operational(index)) return 0;
    if (ObjectOpen(index) < 0) return 0;
    std::uint8_t v[8];
    // This read may block for up to 60 seconds.
    const bool read = ObjectRead(index, 0, 23, 60000, v);
    if (read) {
        std::uint8_t* slot = map_.bytes(index == 0 ? SHRMEM_SMR1_FW_VERSION : SHRMEM_SMR2_FW_VERSION);
        // The comparison must come before the copy, so that an unchanged version is not logged
        // again at each read.
        const bool changed = std::memcmp(slot, v, 8) != 0;
        std::memcpy(slot, v, 8);
        if (changed) {
            // The version is the module's text: only printable characters reach the log.
            std::string text;
            // The text may fill all 8 bytes without a closing zero, so the loop is bounded by the
            // array and stops early at a zero.
            for (std::uint8_t c : v) {
                if (c == 0) break;
                text.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
            }
            common::RecordSysLogf("[Pellion]GetVersion:#%d - version=%s", SmrAddrMsn[index].address, text.c_str());
        }
    } else {
        std::memset(map_.bytes(SHRMEM_SMR_VERSION_STATUS), 0, SHRMEM_SMR_VERSION_STATUS.size);
    }
    return (ObjectClose(index) == 1 || read) ? 1 : 0;
}

int Pellion::ReadGroup(int index, std::uint8_t group, std::initializer_list<std::uint8_t> objects,
                       const std::function<void(std::uint8_t, const std::uint8_t*)>& use) {
    // The callback runs only for objects that were read, and its pointer is valid only during the
    // call. Each silent object can cost 60 seconds, so a long list can block for minutes.
    if (!Operational(index)) return 0;
    if (ObjectOpen(index) < 0) return 0;
    bool last = false;
    for (std::uint8_t o : objects) {
        std::uint8_t v[8];
        last = ObjectRead(index, group, o, 60000, v);
        if (last) use(o, v);
    }
    return (ObjectClose(index) == 1 || last) ? 1 : 0;
}

int Pellion::GetGroup1(int index) {
    // Object 7 is in hundredths: 1000 sets NodeLifeTime to 10, while 99 divides to 0 and changes
    // nothing.
    return ReadGroup(index, 1, {0, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21},
                     [&](std::uint8_t o, const std::uint8_t* v) {
                         // A module that gives no life time keeps the station's.
                         if (o == 7 && Be16(v) / 100 > 0) NodeLifeTime = Be16(v) / 100;
                         if (o == 10) map_.set(SHRMEM_SMR_GROUP1_VOLT, Sat16(DecodeVoltage(Be16(v))));
                         // This replaces the set current in the mailbox, which
                         // SetOutputVoltByPercentage and SetOutputVolt send to the modules.
                         if (o == 11) map_.set(SHRMEM_SET_I1, Sat16(DecodeCurrent(Be16(v))));
                         if (o == 12) map_.set(SHRMEM_SET_POWER, Sat16(DecodeCurrent(Be16(v))));
                     });
}

int Pellion::GetGroup2(int index) {
    // The values are read and dropped, so only the return value tells the caller anything.
    return ReadGroup(index, 2, {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                     [](std::uint8_t, const std::uint8_t*) {});
}

int Pellion::GetGroup3(int index) {
    return ReadGroup(index, 3, {0, 1, 2, 10}, [](std::uint8_t, const std::uint8_t*) {});
}

int Pellion::GetSmrBootLoaderAckFlag(int index) {
    if (index < 0) return -1;
    if (!Operational(index)) return 0;
    if (ObjectOpen(index) != 1) return -1;
    std::uint8_t v[8];
    // Byte 0 of the object is the result and -1 stands for a timeout. A module that is not
    // operational also returns 0, the same as a byte of 0.
    const int state = ObjectRead(index, 21, 61, 1000, v) ? v[0] : -1;
    // The access is closed after a failed read too, so that it does not stay open on the module.
    ObjectClose(index);
    return state;
}

}  // namespace pellion
