/*
 * Turns numbered session events into system-log lines filled with the register values and vehicle
 * signals of the moment. systemLogHandle builds the text, marks the event's bit in the alarm
 * memory and queues the text; nothing reaches the log until writeSysLog drains the queue,
 * splitting a frame dump into tagged lines. trapAlarm29LogHandle drives both for alarm bits that
 * have newly risen, and remembers the byte it last saw.
 */
#include "session_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "regmap_chademo.h"
#include "syslog.h"

namespace chademo {

using namespace regmap;

namespace {

// Re-announce bit of each code in pChaDeMoAlarmMem (byte, mask).
struct Mem { std::uint8_t byte, mask; };
// Indexed by code, so the order must follow the cases of Message: code 13 finds byte 1, mask 0x02.
// An entry missing at the end would be zero-filled and mark nothing.
constexpr Mem kMem[kLogCodeCount] = {
    {3, 0x01}, {3, 0x02}, {3, 0x04}, {3, 0x08}, {3, 0x10}, {3, 0x20}, {3, 0x40}, {3, 0x80}, {4, 0x01}, {4, 0x02},
    {0, 0x01}, {0, 0x02}, {1, 0x01}, {1, 0x02}, {1, 0x04}, {1, 0x08}, {1, 0x10}, {2, 0x01}, {2, 0x02}, {2, 0x04},
    {2, 0x08}, {2, 0x10}, {0, 0x04}, {0, 0x08}, {1, 0x20}, {1, 0x40}, {0, 0x10}, {0, 0x20}};

// The attribute makes the compiler check the arguments against the format; GCC accepts it on a
// declaration but not on a definition.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // A longer text is cut at 767 characters and still terminated.
    char text[768];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    return text;
}

// The lines of a message in the system log: the frame dump's lines
// ("\n\t" each) become lines of their own, after the message's tag
// ("[Corvane][nnnnn]"), since the log would keep a line break inside a line
// only escaped.
std::vector<std::string> LogLines(const std::string& message) {
    std::string tag;
    // The tag ends at the second closing bracket. With no bracket at all, npos + 1 wraps to 0 and
    // the second search fails too, so the tag stays empty.
    const std::size_t tagEnd = message.find(']', message.find(']') + 1);
    if (message.rfind("[Corvane][", 0) == 0 && tagEnd != std::string::npos) tag = message.substr(0, tagEnd + 1) + ' ';
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = message.find('\n', start);
        std::string line = message.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!lines.empty()) {
            // For continuation lines the dump's tab gives way to the tag: the EV100 line of number
            // 12 starts with "[Corvane][00012] EV100".
            if (!line.empty() && line.front() == '\t') line.erase(0, 1);
            line.insert(0, tag);
        }
        lines.push_back(std::move(line));
        // The last piece is pushed even when empty, so an empty message still gives one line.
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

}  // namespace

std::string SessionLog::Message(unsigned code, unsigned n) const {
    const RegisterMap& m = map_;
    const int target = m.get(SHRMEM_CHADEMO_TARGET_VOLTAGE);
    const int batteryMax = m.get(EV100_MAX_BATTERY_VOLTAGE);
    // Taken as unsigned 16 bits, so a limit with the top bit set does not print as negative.
    const int threshold = static_cast<std::uint16_t>(m.get(LIMIT_VOLT));
    const int availableV = m.get(CP108_AVAILABLE_VOLTAGE);
    const int request = m.get(EV102_CURRENT_REQUEST);
    const int availableI = m.get(CP108_AVAILABLE_CURRENT);
    const int status = m.get(EV102_STATUS);
    const int relay = m.get(SHRMEM_RECTIFIER2_RELAY);
    // Registers in tenths lose their fraction here, so a limit passed by less than a volt looks
    // equal in the log: 105 (10.5 V) prints as "10V > 10V" in code 19.
    const int smrVout = m.get(SHRMEM_RECTIFIER_OUTPUT_VOLT) / 10;
    const int presentV = m.get(SHRMEM_GET_V1) / 10;
    const double presentI = m.get(SHRMEM_GET_I1) / 10.0;
    const int vcmd = m.get(SHRMEM_SET_V1) / 10;
    const int icmd = m.get(SHRMEM_SET_I1) / 10;
    // Both readers run for every code, also for those that print neither. An unset reader gives 0,
    // which for j is the same figure as permission given.
    const int j = signals_.permission ? signals_.permission() : 0;
    const int lock = signals_.lockDetect ? signals_.lockDetect() : 0;
    const std::string P = Format("SMR AvailPwr:%dW, SMR AvailCurr:%dA, Vcmd:%dV, Icmd:%dA, Vout:%dV, Iout:%.1fA",
                                 static_cast<int>(static_cast<std::int16_t>(m.get(SHRMEM_SMR_AVAIL_POWER))),
                                 static_cast<int>(m.get(SHRMEM_SMR_AVAIL_CURRENT)), vcmd, icmd, presentV, presentI);
    std::string F;
    const std::pair<const char*, Bytes> frames[] = {{"EV100", EV100}, {"EV101", EV101}, {"EV102", EV102},
                                                    {"CP108", CP108}, {"CP109", CP109}};
    // The frames are read one after another from the live map, so the dump is not a single
    // snapshot of the bus.
    for (const auto& [name, field] : frames) {
        const std::uint8_t* b = m.bytes(field);
        F += Format("\n\t%s(Hex 0-7): %02x %02x %02x %02x %02x %02x %02x %02x", name, b[0], b[1], b[2], b[3], b[4],
                    b[5], b[6], b[7]);
    }
    const char* p = P.c_str();
    const char* f = F.c_str();
    switch (code) {
    case 0: return Format("[Corvane][%05u][EV] No permission; Opto-coupler(j):%d, %s%s", n, j, p, f);
    case 1: return Format("[Corvane][%05u][EVSE] CHG_MX(%dV) > LIMIT_V(%dV);%s", n, target, availableV, f);
    case 2: return Format("[Corvane][%05u][EV] Battery undervoltage; %s%s", n, p, f);
    case 3: return Format("[Corvane][%05u][EV] Battery overvoltage; %s%s", n, p, f);
    case 4: return Format("[Corvane][%05u][EV] Battery current deviation error; %s%s", n, p, f);
    case 5: return Format("[Corvane][%05u][EV] High battery temperature; %s%s", n, p, f);
    case 6: return Format("[Corvane][%05u][EV] Battery voltage deviation error; %s%s", n, p, f);
    case 7: return Format("[Corvane][%05u][EV] Vehicle shift position; %s", n, f);
    case 8: return Format("[Corvane][%05u][EV] Charging system error; %s%s", n, p, f);
    case 9: return Format("[Corvane][%05u][EVSE] CHAdeMO connector lock is broken; Detect status:%d", n, lock);
    case 10: return Format("[Corvane][%05u][EVSE] CHG_MX(%dV) > BAT_MX(%dV); %s", n, target, batteryMax, f);
    case 11:
        return Format("[Corvane][%05u][EVSE] Target current(%dA) > Available current(%dA); %s", n, request, availableI, f);
    case 12: return Format("[Corvane][%05u][EVSE] Timeout error - Start of Vehicle CAN data", n);
    case 13: return Format("[Corvane][%05u][EVSE] Timeout error - CAN communication fault", n);
    case 14: return Format("[Corvane][%05u][EVSE] Timeout error - Charging enable; %s%s", n, p, f);
    case 15: return Format("[Corvane][%05u][EVSE] Timeout error - EV contactor close; %s%s", n, p, f);
    case 16: return Format("[Corvane][%05u][EVSE] Timeout error - Charging current request; %s%s", n, p, f);
    // The printed limit is worked out from the voltage set-point as it stands now: 5000 gives 500
    // V and a limit of 480 V. Zeroing the set-point before logging would therefore print -20 V.
    case 17:
        return Format("[Corvane][%05u][EVSE] Insulation error - SMR Vout(%dV) < %dV(Target volt - 20V); %s", n, smrVout,
                      vcmd - 20, p);
    case 18: return Format("[Corvane][%05u][EVSE] Insulation error - SMR Vout(%dV) > 20V; %s", n, smrVout, p);
    case 19:
        return Format("[Corvane][%05u][EVSE] Insulation error - Output voltage(%dV) > 10V before insulation test; "
                      "Output relay status:0x%x, SMR Vout:%dV", n, presentV, relay, smrVout);
    case 20:
        return Format("[Corvane][%05u][EVSE] Insulation error - Output voltage(%dV) > 20V after insulation test; %s", n,
                      presentV, p);
    case 21: return Format("[Corvane][%05u][EVSE] Insulation error - Output current(%.1fA) > 2A; %s", n, presentI, p);
    case 22:
        return Format("[Corvane][%05u][EVSE] Vehicle voltage error - Output voltage(%dV) > 10V after charging; "
                      "Output relay status:0x%x, SMR Vout:%dV", n, presentV, relay, smrVout);
    case 23: return Format("[Corvane][%05u][EVSE] CHAdeMO system error - process", n);
    case 24:
        return Format("[Corvane][%05u][EVSE] Timeout error - Permission off after charging; Opto-coupler(j):%d, %s", n,
                      j, f);
    case 25:
        return Format("[Corvane][%05u][EVSE] Timeout error - EV contactor open after charging; EV102.5:0x%02x, %s", n,
                      status, f);
    case 26:
        return Format("[Corvane][%05u][EVSE] Output OVP: Output voltage(%dV) > LIMIT_VOLT(%dV); %s%s", n, presentV,
                      threshold, p, f);
    case 27:
        return Format("[Corvane][%05u][EV] EV enable charging before sending CAN message; Opto-coupler(j):%d, %s", n, j,
                      f);
    default: return "";
    }
}

std::size_t SessionLog::systemLogHandle(unsigned code, unsigned number) {
    std::string line = Message(code, number);
    if (code < kLogCodeCount) {
        const Mem mem = kMem[code];
        // The OR is atomic so that a change another process makes to a neighbouring bit of the
        // same byte is not lost.
        OrByteAtomic(map_, U8{SHRMEM_CHADEMO_ALARM_MEM.offset + mem.byte}, mem.mask);
    }
    // The length is taken before the move, which leaves the string's content unspecified.
    const std::size_t n = line.size();
    pending_.push_back(std::move(line));
    return n;
}

void SessionLog::writeSysLog() {
    while (!pending_.empty()) {
        for (std::string& line : LogLines(pending_.front())) Write(std::move(line));
        pending_.pop_front();
    }
}

void SessionLog::Write(std::string text) { common::RecordSysLog(text); }

// Compares the alarm byte with the one seen last and logs only rising bits: from 0x01 to 0x05 only
// bit 2 is new, which gives code 4. A bit that falls is forgotten, so its next rise is logged
// again.
void SessionLog::trapAlarm29LogHandle(unsigned number) {
    const std::uint8_t now = map_.get(SHRMEM_CHADEMO_EV_ALARM);
    if (now == uTrapAlarm29_) return;
    // Codes by bit number; bits 0 and 1 map to 3 and 2, not in rising order.
    static constexpr unsigned kCode[8] = {3, 2, 4, 5, 6, 7, 8, 9};
    const std::uint8_t raised = static_cast<std::uint8_t>(now & ~uTrapAlarm29_);
    for (int bit = 0; bit < 8; ++bit) {
        if (!(raised & (1u << bit))) continue;
        systemLogHandle(kCode[bit], number);
        // This also writes lines queued earlier by other callers, ahead of this one.
        writeSysLog();
    }
    // Stores the value read at the start, so a bit raised while the lines were being written is
    // still new to the next call.
    uTrapAlarm29_ = now;
}

}  // namespace chademo
