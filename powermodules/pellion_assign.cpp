// Pellion's address assignment and go-operational, as steps of the loop.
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

// The end of a run that addressed every module found and made each one
// operational: the new table replaces the old one.
void Pellion::AssignmentDone() {
    for (int i = 0; i < kTableSize; ++i) SmrAddrMsn[i] = run_.table[i];
    std::fill(std::begin(hardwareFault_), std::end(hardwareFault_), false);
    map_.set(SHRMEM_RECTIFIER_QTY, static_cast<std::uint8_t>(run_.qty));
    run_ = AssignmentRun{};
    if (!Operational(0)) return;
    // Modules that have just been addressed have not been switched on: the
    // next set-point must switch them on again.
    PCMOnOff = commanded = kOff;
    unconfirmedSince_ = -1;
    map_.set(SHRMEM_PCM_ONOFF, kOff);
    tempPollAt_ = NowMs();
    SetAlarm(ALARM_SMR_COMM, false);
    ModuleConnection(-1);
    GetVersion(0);
    GetVersion(1);
    for (int m = 0; m < 2; ++m)
        for (unsigned c = 0; c < 3; ++c) ReadRequest(m, kTemp1 + c);
    // The default set-point of a fresh bank, 500.0 V and 60.0 A, goes to
    // the modules while they are off; the mailbox keeps what its writers put
    // there: a set-point armed meanwhile is applied as it was written.
    map_.set(SHRMEM_SET_POWER, static_cast<std::uint16_t>(map_.get(SHRMEM_MAX_OUTPUT_POWER) * 5));
    SendSetPoint(-1, 5000, 600);
    GetAvaliableCurrent(-1);
    EnergyON(-1);
}

// A run that addressed fewer modules than answered, or could not make one
// operational: every module is asked to start again.
void Pellion::AssignmentFailed() {
    run_ = AssignmentRun{};
    ResetTable();
    Send(MakeFrame(kAnnounce));
}

void Pellion::OpenWindow(AssignStep step, std::uint32_t request) {
    if (request) Send(MakeFrame(request));
    run_.step = step;
    run_.until = NowMs() + kWindowMs;
}

void Pellion::PutWord(int word, std::uint16_t w) {
    run_.serial[word * 2] = static_cast<std::uint8_t>(w);
    run_.serial[word * 2 + 1] = static_cast<std::uint8_t>(w >> 8);
}

// ---- Address assignment --------------------------------------------------------
//
// The assignment runs as steps of the polling loop: each window of the
// exchange is a deadline that the loop's passes check, and the frames it
// waits for are taken from the loop's receive step. Meanwhile the loop goes
// on applying the mailbox and the stop inputs, and the modules keep the
// table they had until the new one is complete.

void Pellion::StartAssignment() {
    if (run_.step != AssignStep::Idle) return;
    run_ = AssignmentRun{};
    run_.step = AssignStep::Settle;
    run_.until = NowMs() + kSettleMs;
}

int Pellion::SmrIdAssign() {
    const std::int64_t now = NowMs();
    if (now <= run_.until) return -1;
    switch (run_.step) {
    case AssignStep::Settle:
        run_.lowest = 0xFFFF;
        OpenWindow(AssignStep::Word0, kSerialWord0);
        return -1;
    case AssignStep::Word0:
        PutWord(0, run_.lowest);
        if (run_.found == 0) return 0;
        // The table holds four modules; more are not addressed.
        run_.found = std::min(run_.found, kTableSize);
        for (int i = 0; i < run_.found; ++i) run_.table[i].state = 1;
        OpenWindow(AssignStep::Word1, kSerialWord0 + 0x100);
        return -1;
    case AssignStep::Word1: OpenWindow(AssignStep::Word2, kSerialWord0 + 0x200); return -1;
    case AssignStep::Word2: OpenWindow(AssignStep::Word3, kSerialWord0 + 0x300); return -1;
    default: break;
    }
    // A window that ended without its frame ends the exchange.
    if (run_.assigned < run_.found) return 0;
    run_.qty = run_.found;
    common::PrintLinef("[Pellion] ID assign FIN, Current SMR Quatity:%d", run_.qty);
    return run_.assigned;
}

bool Pellion::AssignmentFrame(const CanFrame& f) {
    const std::uint32_t id = FrameId(f);
    auto isWord = [&](unsigned word) { return (id & 0xFFFF0000u) == (kSerialReport | word << 16); };
    switch (run_.step) {
    case AssignStep::Word0:
        if (!isWord(0)) return false;
        ++run_.found;
        run_.lowest = std::min<std::uint16_t>(run_.lowest, id & 0xFFFF);
        return true;
    case AssignStep::Word1:
    case AssignStep::Word2: {
        const unsigned word = run_.step == AssignStep::Word1 ? 1 : 2;
        if (!isWord(word)) return false;
        PutWord(static_cast<int>(word), id & 0xFFFF);
        return true;
    }
    case AssignStep::Word3:
        if (!isWord(3)) return false;
        PutWord(3, id & 0xFFFF);
        OpenWindow(AssignStep::Answer, kAssignRequest);
        return true;
    case AssignStep::Answer: {
        const std::uint32_t base = id & 0xFFFFFF00u;
        if (base != (kAssignAnswer | KindBits(10)) && base != (kAssignAnswer | KindBits(11))) return false;
        if (run_.assigned >= kTableSize) {
            run_.until = 0;   // the run ends at the next pass
            return true;
        }
        PresentModule = id & kKindMask;
        const auto address = static_cast<std::uint8_t>(run_.assigned + 1);
        Send(MakeFrame(kTakeAddress | PresentModule | address));
        SmrEntry& e = run_.table[run_.assigned];
        e.state = 2;
        e.address = address;
        const std::uint8_t* n = run_.serial;
        if (map_.get(U8{SHRMEM_SMR1_FW_VERSION.offset}) == 0 || map_.get(U8{SHRMEM_SMR2_FW_VERSION.offset}) == 0)
            common::RecordSysLogf("[Pellion]SmrIdAssign:#%d-MSN:%02x%02x%02x%02x%02x%02x%02x%02x", address, n[0], n[1],
                                  n[2], n[3], n[4], n[5], n[6], n[7]);
        std::memset(run_.serial, 0, sizeof run_.serial);
        run_.lowest = 0xFFFF;
        ++run_.assigned;
        OpenWindow(AssignStep::NextWord0, kSerialWord0);
        return true;
    }
    case AssignStep::NextWord0:
        if (!isWord(0)) return false;
        PutWord(0, id & 0xFFFF);
        OpenWindow(AssignStep::Word1, kSerialWord0 + 0x100);
        return true;
    case AssignStep::Crc:
    case AssignStep::Accept:
    case AssignStep::Segment: return GoOpFrame(f);
    default: return false;
    }
}

void Pellion::CrcCheck() {
    const SmrEntry& e = run_.table[run_.entry];
    const std::uint16_t crc = map_.get(SHRMEM_PARAM_CRC);
    Send(MakeFrame(kCrcCheck | PresentModule | e.address,
                   {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)}));
    run_.step = AssignStep::Crc;
    run_.crcFrom = NowMs();
    run_.until = run_.crcFrom + kCrcWaitMs;
}

// The next entry waiting for its parameter check, or the end of the run.
int Pellion::NextGoOpEntry() {
    while (run_.entry < run_.qty && run_.table[run_.entry].state != 2) ++run_.entry;
    if (run_.entry < run_.qty) {
        run_.downloads = 0;
        CrcCheck();
        return -1;
    }
    for (int j = 0; j < run_.qty; ++j)
        if (run_.table[j].state != 4) return 0;
    return 1;
}

void Pellion::SendSegment() {
    const std::uint8_t* p = map_.bytes(SHRMEM_MODULE_PARAMS);
    const std::uint8_t a = run_.table[run_.entry].address;
    const int k = run_.segment;
    if (k == 0) Send(MakeFrame(kDownloadFirst | PresentModule | a, p, 8));
    else if (k < 5) Send(MakeFrame(kDownloadMiddle | PresentModule | a, p + 8 * k, 8));
    else Send(MakeFrame(kDownloadLast | PresentModule | a, p + 40, 6));
    run_.step = AssignStep::Segment;
    run_.until = NowMs() + kSegmentWaitMs;
}

// After each segment: the next one on its acknowledgement or after the wait
// (a missing acknowledgement does not stop the download), then a new check.
void Pellion::SegmentDone() {
    if (++run_.segment < 6) return SendSegment();
    run_.table[run_.entry].state = 3;
    CrcCheck();
}

bool Pellion::GoOpFrame(const CanFrame& f) {
    const std::uint32_t id = FrameId(f);
    SmrEntry& e = run_.table[run_.entry];
    const std::uint32_t k = PresentModule | e.address;
    if (run_.step == AssignStep::Crc && id == (kCrcAnswer | k)) {
        const std::uint16_t crc = map_.get(SHRMEM_PARAM_CRC);
        if (f.len >= 2 && Be16(f.data) == crc) {
            Send(MakeFrame(kGoOperational | k));
            e.state = 4;
            ++run_.entry;
            run_.step = AssignStep::GoOpNext;
            run_.until = 0;
        } else if (++run_.downloads > kMaxDownloads) {
            // A module that keeps its old block after every download is
            // given up instead of being downloaded for ever.
            ++run_.entry;
            run_.step = AssignStep::GoOpNext;
            run_.until = 0;
        } else {
            Send(MakeFrame(kDownloadStart | k));
            run_.step = AssignStep::Accept;
            run_.until = NowMs() + kCrcWaitMs;
        }
        return true;
    }
    if (run_.step == AssignStep::Accept && id == (kDownloadAccepted | k)) {
        run_.segment = 0;
        SendSegment();
        return true;
    }
    if (run_.step == AssignStep::Segment && id == (kDownloadAck | k)) {
        SegmentDone();
        return true;
    }
    return false;
}

int Pellion::SmrGoOpState() {
    switch (run_.step) {
    case AssignStep::GoOpNext: return NextGoOpEntry();
    case AssignStep::Segment:
        if (NowMs() > run_.until) SegmentDone();
        return -1;
    case AssignStep::Crc:
    case AssignStep::Accept:
        // No answer within the check's time: this entry stays where it is.
        if (NowMs() - run_.crcFrom > kCrcWaitMs && NowMs() > run_.until) {
            ++run_.entry;
            return NextGoOpEntry();
        }
        return -1;
    default: return -1;
    }
}

// One step of the assignment sequence per pass of the loop.
void Pellion::AssignmentStep() {
    if (run_.step == AssignStep::Idle) return;
    if (run_.step < AssignStep::GoOpNext) {
        const int r = SmrIdAssign();
        if (r < 0) return;
        if (r == 0) {
            // Nobody answered the serial-number request: whatever asked for
            // an address was no module of this bank, and the table stands.
            if (run_.found == 0 && run_.step == AssignStep::Word0) {
                common::RecordSysLogf("[Pellion] Address request without a module answering: ignored");
                run_ = AssignmentRun{};
                return;
            }
            return AssignmentFailed();
        }
        run_.entry = 0;
        run_.step = AssignStep::GoOpNext;
    }
    const int r = SmrGoOpState();
    if (r < 0) return;
    if (r == 0) return AssignmentFailed();
    AssignmentDone();
}

void Pellion::Acknowledge(const CanFrame& f) {
    const unsigned a = Address(FrameId(f));
    // Only modules of the table are supervised.
    if (EntryOfAddress(a) < 0) return;
    BusBack();
    if (a == 1) ackFlag_[0] = true;
    if (a == 2) ackFlag_[1] = true;
    if ((reportedFlag_[0] || ackFlag_[0]) && (reportedFlag_[1] || ackFlag_[1])) {
        ackFlag_[0] = ackFlag_[1] = false;
        lastAck_ = NowS();
    }
    // A module that answers again is supervised again.
    if (a == 1 || a == 2) reportedFlag_[a - 1] = false;
    // The hardware alarm is one bit for all modules: a healthy answer of one
    // module clears it only when no other module's defect holds it.
    if (f.len >= 2 && f.data[1] == 0) {
        hardwareFault_[EntryOfAddress(a)] = false;
        if (std::none_of(std::begin(hardwareFault_), std::end(hardwareFault_), [](bool b) { return b; }))
            SetAlarm(ALARM_SMR_HARDWARE, false);
    }
}

}  // namespace pellion
