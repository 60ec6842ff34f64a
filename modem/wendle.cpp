/*
 * Finds the cellular module by its tty nodes, keeps it identified and dialled, power-cycles it
 * when it stays away, and hands over to the factory tests when the test command byte asks.
 * RunWendle dispatches on that byte; NormalMode detects the module, opens its AT port, reads its
 * identity and runs InnerPass until the module goes or a test begins. The steps share one Wendle:
 * ModuleModel chooses the ports, ttyFd is the open AT port, and IdentityMask tells which identity
 * reads succeeded. A successful IMSI read starts the dial, so clearing the mask after a power
 * reset brings the dial round again.
 */
#include "wendle.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "at_transport.h"
#include "auto_apn.h"
#include "clock.h"
#include "command.h"
#include "files.h"
#include "gpio.h"
#include "paths.h"
#include "queries.h"
#include "regmap_fields.h"
#include "rf_test.h"
#include "syslog.h"

namespace modem {

using namespace regmap;
using namespace regmap::mainb;

namespace {

// Station models of this prefix carry no cellular module: no power resets.
constexpr std::string_view kNoModemModelPrefix = "DSYE";

// Bits of the charger state during which the module is never power-cycled:
// charging, unavailable, preparing, finishing.
constexpr std::uint8_t kBusyCharger = 0x39;

// The family of a model text, or kNoModel.
std::uint8_t Classify(std::string_view model) {
    if (Holds(model, "SARA-U201")) return 1;
    if (Holds(model, "TOBY-L210") || Holds(model, "TOBY-R202")) return 2;
    for (const char* m : {"PLS8-X", "PLS8-E", "PLS8-J", "PLS83"}) {
        if (Holds(model, m)) return 3;
    }
    return kNoModel;
}

// CheckWendle comes here again on repeated passes, so a line is logged only when the family really
// changes.
void SetModel(Wendle& w, std::uint8_t model) {
    if (w.ModuleModel != model) common::RecordSysLogf("[Wendle]Modem model from %d to %d", w.ModuleModel, model);
    w.ModuleModel = model;
}

// Asked before the power resets of an absent module in NormalMode. InnerPass tests the charger
// bits alone, as a module has already been found there.
bool BusyOrNoModem(const Wendle& w) {
    return (w.map.get(SHRMEM_CHARGER_STATE) & kBusyCharger) != 0 ||
           Holds(w.map.get(SHRMEM_MODEL_NAME), kNoModemModelPrefix);
}

}  // namespace

// The added second keeps 0 free to mean "not set" in absentSince and wsDownSince: at 400 ms on the
// clock the result is 1, not 0.
std::int64_t NowSeconds() { return platform::GetClock().MonotonicMs() / 1000 + 1; }

// For families 0 to 3 this node differs from the one of PppPort, so AT queries can go on while
// pppd holds the other. An unknown family gives an empty name, which InitFdtty turns into a failed
// open.
std::string AtPort(std::uint8_t model) {
    switch (model) {
        case 0: return "/dev/ttyUSB2";
        case 1:
        case 2: return "/dev/ttyACM2";
        case 3: return "/dev/ttyACM1";
        default: return "";
    }
}

std::string PppPort(std::uint8_t model) {
    switch (model) {
        case 0: return "/dev/ttyUSB0";
        case 1:
        case 2:
        case 3: return "/dev/ttyACM0";
        default: return "";
    }
}

// Sets ModuleModel and returns true when a module is there. Cheap signs come first: the USB node
// pair means family 0, then the model text already in the register map is classified. Only without
// a usable text is a port opened to ask the module, so calling this on repeated passes costs
// little.
bool CheckWendle(Wendle& w) {
    if (w.io->Readable("/dev/ttyUSB0") && w.io->Readable("/dev/ttyUSB2")) {
        SetModel(w, 0);
        return true;
    }
    if (!w.io->Readable("/dev/ttyACM2")) return false;
    // While the model text stays in the map, the module is not asked and its operation mode is not
    // checked again. ConnectionStart clears that text, so a failed model read there leads the next
    // call down the longer path below.
    if (std::uint8_t m = Classify(w.map.get(SHRMEM_3G_MODEL)); m != kNoModel) {
        SetModel(w, m);
        return true;
    }
    int fd = -1;
    // From here on fd is open and belongs to this function: each way out must close it, either
    // directly or through resetModemByCmd.
    if (!identifyModem(w, fd)) return false;
    const std::string model = w.map.get(SHRMEM_3G_MODEL);
    const std::uint8_t m = Classify(model);
    if (m == kNoModel) {
        w.io->Close(fd);
        return false;
    }
    SetModel(w, m);
    if (m == 3 && !Holds(model, "PLS83")) {
        // Both non-zero results lead to the reset: 2 (mode just changed) and 1 (change failed).
        // The call returns true whatever the reset gives, because the module was identified.
        if (checkGemaltoOpMode(w, fd) != 0) {
            resetModemByCmd(w, fd);
            return true;
        }
    }
    w.io->Close(fd);
    return true;
}

// On success the port stays open and passes to the caller; on failure it is closed and fd is -1.
// The port is fixed because the family, which AtPort needs, is not known yet.
bool identifyModem(Wendle& w, int& fd) {
    fd = w.io->Open("/dev/ttyACM1");
    if (fd <= 0) return false;
    if (GetModelName(w, fd)) return true;
    w.io->Close(fd);
    fd = -1;
    return false;
}

// Returns 0 when the module already is in mode 2, 2 when it was switched now, and 1 when the
// switch failed. The port stays open in all three cases.
int checkGemaltoOpMode(Wendle& w, int fd) {
    std::string a;
    // The answer must hold the whole mode text: "2" or "SET" alone is no
    // answer of a module in mode 2.
    if (Ask(*w.io, fd, "AT^SSRVSET=\"actSrvSet\"", a) == Exchange::Ok && Holds(a, "^SSRVSET: 2")) {
        common::RecordSysLog("[Wendle] Gemalto modem operation mode correct");
        return 0;
    }
    common::RecordSysLog("[Wendle] Gemalto modem operation mode wrong");
    Sleep(1);
    switch (Ask(*w.io, fd, "AT^SSRVSET=\"actSrvSet\",2", a)) {
        case Exchange::Ok:
            common::RecordSysLog("[Wendle] Set Gemalto modem operation mode to 2 OK");
            Sleep(1);
            common::RecordSysLog("[Wendle] Gemalto modem operation mode set OK");
            return 2;
        case Exchange::RecvFailed: common::RecordSysLog("[Wendle] Set Gemalto modem operation mode receive failed"); break;
        case Exchange::SendFailed: common::RecordSysLog("[Wendle] Set Gemalto modem operation mode send failed"); break;
    }
    common::RecordSysLog("[Wendle] Gemalto modem operation mode set failed");
    return 1;
}

// Takes over fd and closes it on success and failure alike, so the caller must not use it
// afterwards. An exchange that went through can still carry a refusal, hence the look for "+CME
// ERROR:" before success is reported.
bool resetModemByCmd(Wendle& w, int fd) {
    common::RecordSysLog("[Wendle] Reset Gemalto modem by command start");
    std::string a;
    bool ok = false;
    switch (Ask(*w.io, fd, "AT+CFUN=1,1", a)) {
        case Exchange::SendFailed: common::RecordSysLog("[Wendle] Reset modem fail (Send cmd fail)"); break;
        case Exchange::RecvFailed: common::RecordSysLog("[Wendle] Reset modem fail (Recv response fail)"); break;
        case Exchange::Ok:
            if (Holds(a, "+CME ERROR:")) {
                common::RecordSysLog("[Wendle] Reset modem fail (ERROR:" + CmeText(a) + ")");
            } else {
                ok = true;
            }
    }
    w.io->Close(fd);
    if (!ok) {
        common::RecordSysLog("[Wendle] Reset Gemalto modem fail");
        return false;
    }
    // The port is already closed for this wait, so no descriptor is held while the module
    // restarts.
    Sleep(35);
    common::RecordSysLog("[Wendle] Reset Gemalto modem done");
    return true;
}

// A descriptor of 0 counts as failure too, since the main loop uses ttyFd 0 for "no port open".
bool InitFdtty(Wendle& w, int& fd) {
    const std::string port = AtPort(w.ModuleModel);
    fd = port.empty() ? -1 : w.io->Open(port);
    return fd > 0;
}

// Waits for the module's first port, looking every 10 s, and gives up at the first look more than
// 300 s after the start. It then sorts by the nodes present: three ACM ports need nothing, the USB
// node needs nothing, and a lone first ACM port may be a module still to be switched. After a
// timeout the checks below find no node and the function returns.
void board_init(Wendle& w) {
    auto& io = *w.io;
    const std::int64_t start = NowSeconds();
    while (!io.Readable("/dev/ttyACM0") && !io.Readable("/dev/ttyUSB0")) {
        Sleep(10);
        if (NowSeconds() - start > 300) {
            std::puts("[Wendle] Timeout. Charger can't access 3G modem interface");
            break;
        }
    }
    auto allAcm = [&] {
        return io.Readable("/dev/ttyACM0") && io.Readable("/dev/ttyACM1") && io.Readable("/dev/ttyACM2");
    };
    if (allAcm()) {
        std::puts("[Wendle] ACM port test OK!");
        Sleep(10);
        return;
    }
    if (io.Readable("/dev/ttyUSB0")) {
        std::puts("[Wendle] Bypass process (MU709/609)");
        return;
    }
    if (!io.Readable("/dev/ttyACM0")) return;
    int fd = io.Open("/dev/ttyACM0");
    if (fd <= 0) return;
    std::string model;
    const bool read = ReadModelText(w, fd, model);
    model.resize(std::min<std::size_t>(model.size(), 19));
    // Only a TOBY-L210 shows its first port alone until it is switched to
    // the three-port USB profile; the name must hold the whole model text.
    if (!read || !Holds(model, "TOBY-L210") || io.Readable("/dev/ttyACM1")) {
        io.Close(fd);
        return;
    }
    auto writeLine = [&](std::string_view line) {
        SendCmd(io, fd, line);
    };
    // The profile is chosen first and the restart that follows makes the module come up with it.
    // The port is closed before the 15 s wait because its node may go away, and allAcm then judges
    // the result by the nodes alone.
    writeLine("AT+UUSBCONF=2");
    Sleep(2);
    writeLine("AT+CFUN=16");
    io.Close(fd);
    Sleep(15);
    std::puts(allAcm() ? "[Wendle] TOBY-L210 board init compelete" : "[Wendle] TOBY-L210 board init fail");
}

// Blocks for about 32 s on the first pin sequence and 40 s on the second, including the final 30 s
// wait. Callers must have closed the AT port before; pppd is ended here, ahead of the pin changes.
void resetWendle(Wendle& w) {
    common::RecordSysLog("[Wendle] Reset modem by power pin");
    StopPpp();
    auto& gpio = platform::GetGpio();
    gpio.Export(74);
    gpio.SetDirection(74, "in");
    // Pin 74 is read as an input before it is ever driven, since its level selects the sequence. A
    // failed read takes the same branch as '0', where pin 74 stays an input.
    std::optional<char> type = gpio.ReadChar(74);
    gpio.Export(69);
    gpio.SetDirection(69, "out");
    if (type && *type != '0') {
        gpio.SetDirection(74, "out");
        gpio.Write(74, 1);
        gpio.Write(69, 1);
        Sleep(1);
        gpio.Write(74, 0);
        Sleep(1);
        gpio.Write(69, 0);
    } else {
        Sleep(10);
        gpio.Write(69, 1);
    }
    // The module may come back in another cell, so the band lock is allowed again: SetAllBand and
    // SetBandLock both stop while this flag is set.
    w.LockBandDone = false;
    Sleep(30);
}

// ---- PPP link ------------------------------------------------------------------

void StopPpp() {
    // pppd is ended by the pid it wrote, never by its name: another program
    // of that name is none of ours. A pid file left from before a reboot or
    // a crash may name any process by now, so the pid must still be pppd.
    const std::string pid = platform::ReadTextFile(platform::SystemPath("/var/run/ppp0.pid"), 32);
    char* end = nullptr;
    long n = std::strtol(pid.c_str(), &end, 10);
    // Values of 1 and below are refused because the kill convention gives 0 and negative numbers
    // to process groups and 1 is init. The upper bound is the largest pid limit of 64-bit Linux,
    // 4194304.
    if (end == pid.c_str() || n <= 1 || n >= 4194304) return;
    std::string comm = platform::ReadTextFile("/proc/" + std::to_string(n) + "/comm", 64);
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != "pppd") {
        common::RecordSysLogf("[Wendle] /var/run/ppp0.pid names process %ld, which is not pppd: left alone", n);
        return;
    }
    platform::TerminateProcess(static_cast<int>(n));
}

// Ends the old pppd, writes the SETAPN line and runs the dial script, in that order, so the line
// is in place when the script starts. It blocks until the script returns or reaches its limit. The
// family test also stops kNoModel (255), for which there is no PPP port.
void wirlessConnect(Wendle& w) {
    if (w.ModuleModel > 3) return;
    StopPpp();
    bool setApn = true;
    // Family 3 writes 0 here and has its APN handled by autoAPN instead; family 0 writes 1. For
    // families 1 and 2 three dials in a row write 1, 0, 1, so a dial that fails with one setting
    // is followed by one with the other.
    if (w.ModuleModel == 3) {
        setApn = false;
    } else if (w.ModuleModel != 0) {
        setApn = w.setApnNext;
        w.setApnNext = !w.setApnNext;
    }
    platform::ReplaceFile(platform::SystemPath("/root/ppp/set_apn_temp"), setApn ? "SETAPN=1\n" : "SETAPN=0\n");
    const std::string port = PppPort(w.ModuleModel);
    platform::Command c;
    c.text = "/root/ppp/Dunmore " + port;
    c.argv = {"/root/ppp/Dunmore", port};
    c.limitMs = kDialLimitMs;
    if (platform::Runner().Run(c) == platform::kCommandTimedOut) {
        w.dialLog.Record("[Wendle] Dial script did not end within 120 s: ended");
    }
}

std::string PingTarget() {
    std::string t = platform::ReadTextFile(platform::SystemPath("/root/ppp/ping_host"), 64);
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ' || t.back() == '\r')) t.pop_back();
    std::uint32_t ip = 0;
    // Text that does not parse as an IPv4 address never reaches the ping command; the public
    // address takes its place.
    return regmap::ParseIpv4(t, ip) ? t : "8.8.8.8";
}

// ping ends with 0 as soon as one of its ten requests was answered, so a lossy link still passes.
// With a request a second, the caller is held for roughly ten seconds.
bool PingTest() {
    platform::Command c;
    const std::string target = PingTarget();
    c.text = "/bin/ping -c 10 " + target;
    c.argv = {"/bin/ping", "-c", "10", target};
    c.discardOutput = true;
    return platform::Runner().Run(c) == 0;
}

// ---- 4G band lock ----------------------------------------------------------------

std::string BandLockCommand(int band) {
    if (band == 255) return "AT^SCFG=\"radio/band/4g\",\"0a0e18df\",\"2000001a0\"";
    std::uint64_t first = 0, second = 0;
    // Bit 0 stands for the first band of each mask. Band 3 gives 1 << 2, so the masks read "4" and
    // "0"; band 40 gives 1 << 7 in the second, so they read "0" and "80". A band outside 1 to 96
    // leaves both at 0.
    if (band >= 1 && band <= 32) first = std::uint64_t{1} << (band - 1);
    else if (band >= 33 && band <= 96) second = std::uint64_t{1} << (band - 33);
    // Both masks are 64 bits wide: bands above 64 sit beyond a 32-bit long.
    char cmd[96];
    std::snprintf(cmd, sizeof cmd, "AT^SCFG=\"radio/band/4g\",\"%" PRIx64 "\",\"%" PRIx64 "\"", first, second);
    return cmd;
}

bool SetBand_4G(Wendle& w, int fd, int band) {
    const std::string cmd = BandLockCommand(band);
    common::RecordSysLog(cmd);
    std::string a;
    switch (Ask(*w.io, fd, cmd, a)) {
        case Exchange::SendFailed: common::RecordSysLog("[Wendle] AT^SCFG Send Error)"); return false;
        case Exchange::RecvFailed: common::RecordSysLog("[Wendle] AT^SCFG Rec Error)"); return false;
        case Exchange::Ok: break;
    }
    // A completed exchange is not enough: the answer must name ^SCFG, so a bare error text counts
    // as failure.
    if (!Holds(a, "^SCFG")) return false;
    if (band == 255) common::RecordSysLog("[Wendle] All band setting");
    else common::RecordSysLogf("[Wendle] Lock band : %d", band);
    return true;
}

// Reads the serving 4G band from the monitor answer. With "^SMONI: 4G,6300,20,10" the digits
// between the second and third comma after "4G" give 20. An empty field yields band 0 with a true
// result, which SetBandLock treats as no band. An answer without "4G" returns false.
bool GetSMONI(Wendle& w, int fd, std::uint8_t& band) {
    std::string a;
    if (Ask(*w.io, fd, "AT^SMONI", a) != Exchange::Ok) return false;
    std::size_t at = a.find("^SMONI:");
    if (at == std::string::npos) return false;
    common::RecordSysLog("[Wendle] AT^SMONI = " + a.substr(at + 7));
    std::size_t g = a.find("4G");
    if (g == std::string::npos) return false;
    int commas = 0, digits = 0, value = 0;
    for (std::size_t i = g + 2; i < a.size(); ++i) {
        char c = a[i];
        if (c == ',') {
            if (++commas == 3) break;
        } else if (commas == 2 && c >= '0' && c <= '9' && digits < 3) {
            value = value * 10 + (c - '0');
            ++digits;
        }
    }
    band = static_cast<std::uint8_t>(value);
    return true;
}

namespace {
bool BandLockModel(const Wendle& w) {
    const std::string m = w.map.get(SHRMEM_3G_MODEL);
    return m == "PLS8-X" || m == "PLS8-E" || m == "PLS8-J" || m == "PLS83-W";
}
}  // namespace

// First half of the band lock: opens all bands so the module can register freely, then arms
// SetBandLock through LockBandEnable. InnerPass calls it after the model read, which precedes the
// IMSI read in kIdentity, so the bands are open before LinkStart tries to lock one.
void SetAllBand(Wendle& w, int fd) {
    if (w.map.get(SHRMEM_3G_BAND_LOCK) == 0 || !BandLockModel(w) || w.LockBandDone || w.LockBandEnable) return;
    w.ModuleModel = 3;
    Sleep(1);
    SetBand_4G(w, fd, 255);
    w.LockBandEnable = true;
}

// Second half of the band lock, run ahead of a dial: narrows the module to the band it is
// registered on. Without a band, or when the command fails, LockBandEnable stays set and the next
// LinkStart tries again.
void SetBandLock(Wendle& w, int fd) {
    if (w.map.get(SHRMEM_3G_BAND_LOCK) == 0 || !w.LockBandEnable || w.ModuleModel != 3) return;
    std::uint8_t band = 0;
    if (!GetSMONI(w, fd, band) || w.LockBandDone || band == 0) return;
    if (SetBand_4G(w, fd, band)) {
        w.LockBandDone = true;
        w.LockBandEnable = false;
        common::RecordSysLog("[Wendle] Lock band is successful");
    }
}

// ---- Main loop -------------------------------------------------------------------

void StartValues(Wendle& w) {
    w.map.set(SHRMEM_3G_RF_RX_POWER, static_cast<std::uint8_t>(kRxTestInvalidRead));
    w.map.set(SHRMEM_3G_RF_TX_RESULT, 0);
}

namespace {

void NormalModeEntry(Wendle& w) {
    board_init(w);
    w.map.setShared(ALARM_3G_DISCONNECTED, false);
    platform::ReplaceFile(platform::SystemPath("/root/ppp/set_apn_temp"), "SETAPN=1\n");
    // 99 and 255 are the same start values as lastRssi, lastRsrq and lastRsrp in Wendle.
    w.map.set(SHRMEM_3G_MODEM_RSSI, 99);
    w.map.set(SHRMEM_3G_MODEM_RSRQ, 255);
    w.map.set(SHRMEM_3G_MODEM_RSRP, 255);
    w.map.clear(SHRMEM_3G_OPERATOR);
    w.map.set(SHRMEM_3G_OPERATOR, "No Connect");
    w.map.clear(SHRMEM_3G_ACCESS_TECH);
}

void LinkStart(Wendle& w) {
    SetBandLock(w, w.ttyFd);
    Sleep(2);
    wirlessConnect(w);
    // The default route over eth0 is removed only once ppp0 has an address; done earlier, a failed
    // dial could leave the station without a default route.
    std::optional<std::string> addr = w.board.ppp0Address ? w.board.ppp0Address() : std::nullopt;
    if (addr && !addr->empty()) {
        const std::string gw = w.map.ipv4Text(SHRMEM_ETH0_GATEWAY);
        platform::RunCommand("route del default gw " + gw + " eth0", {"route", "del", "default", "gw", gw, "eth0"});
    }
}

using Query = bool (*)(Wendle&, int);
struct IdentityRead {
    std::uint8_t bit;
    Query query;
    regmap::Text field;
};
// The order matters: the model comes first because SetAllBand depends on its text, and the IMSI
// comes later because its read triggers LinkStart. The bits are also used by number elsewhere:
// 0x08 for the dial, 0x18 for "the SIM was read".
const IdentityRead kIdentity[] = {
    {0x01, GetModelName, SHRMEM_3G_MODEL}, {0x02, GetVersion, SHRMEM_3G_REVISION},
    {0x04, GetIMEI, SHRMEM_3G_IMEI},       {0x08, GetIMSI, SHRMEM_3G_MODEM_IMSI},
    {0x10, GetICCID, SHRMEM_3G_ICCID},
};

// Starts a fresh connection on the newly opened port. Fields are cleared before each read, so a
// failed query leaves an empty field rather than the value of an earlier module. Failed reads are
// tried again by InnerPass.
void ConnectionStart(Wendle& w) {
    w.IdentityMask = 0;
    w.lastPppAddress.clear();
    for (const auto& r : kIdentity) {
        w.map.clear(r.field);
        if (r.query(w, w.ttyFd)) w.IdentityMask |= r.bit;
    }
    // Both timers start now: the first poll comes after more than 5 s, and the link has 90 s to
    // come up before a power reset is considered.
    w.lastPollTime = w.pppUpTime = NowSeconds();
    w.resetTries = 0;
}

// Texts are compared whole, so an empty or unlisted status counts as good and BackendRecovery goes
// on to test the link.
bool BadNetworkOrSim(const Wendle& w) {
    const std::string status = w.map.get(SHRMEM_3G_SERVICE_STATUS);
    const std::string sim = w.map.get(SHRMEM_3G_SIM_STATE);
    for (const char* s : {"Restricted services", "No services", "Service denied", "Search new service",
                          "Restricted regional services"}) {
        if (status == s) return true;
    }
    for (const char* s : {"Invalid SIM card", "Invalid SIM card in CS", "Invalid SIM card in PS",
                          "Invalid SIM card in CS and PS", "Unknown SIM state", "No SIM card is found"}) {
        if (sim == s) return true;
    }
    return false;
}

// With OCPP 1.5 the websocket flag stays 0 for good: the OCPP 1.5 agent's
// "central system answers" bit tells whether the backend is reached.
bool BackendReached(const Wendle& w) {
    if (w.map.get(SHRMEM_OCPP_MODE) < 2) return (w.map.get(SHRMEM_OCPP15_CS_REQUEST2) & 0x80) != 0;
    return w.board.websocketConnected && w.board.websocketConnected();
}

// Acts after the backend has been away for 301 s without a break, then starts the count again, so
// attempts are at least that far apart. With a usable network and SIM it redials only when the
// ping fails: a backend that is down behind a working link does not cause a redial. Otherwise one
// line is logged, until a later attempt finds network and SIM good.
void BackendRecovery(Wendle& w) {
    if (w.map.get(SHRMEM_SYSTEM_READY) != 1 || BackendReached(w)) {
        w.wsDownSince = 0;
        return;
    }
    const std::int64_t now = NowSeconds();
    if (w.wsDownSince == 0) w.wsDownSince = now;
    if (std::llabs(now - w.wsDownSince) < 301) return;
    if (!BadNetworkOrSim(w)) {
        w.backendErrorLogged = false;
        if (!PingTest()) wirlessConnect(w);
    } else if (!w.backendErrorLogged) {
        common::RecordSysLog("[Wendle] Can not recover backend error");
        w.backendErrorLogged = true;
    }
    w.wsDownSince = 0;
}

// The port is closed before the power goes. Once it is open again, the empty mask makes InnerPass
// repeat the identity reads, and the IMSI among them dials anew.
void PowerResetInLoop(Wendle& w) {
    w.io->Close(w.ttyFd);
    w.ttyFd = 0;
    resetWendle(w);
    if (InitFdtty(w, w.ttyFd)) {
        w.IdentityMask = 0;
    } else {
        std::puts("[Wendle] Open TTY fail after modem reset");
    }
}

// One pass of the connected inner loop; false when the loop ends.
bool InnerPass(Wendle& w) {
    if (w.map.get(SHRMEM_3G_RF_TEST_CMD) != 0) return false;
    // At least 6 whole seconds pass between polls, but the loop wakes each second so that a test
    // command is noticed soon. lastPollTime is taken at the end of a poll, so a long dial or reset
    // does not eat into the pause.
    if (NowSeconds() - w.lastPollTime <= 5) {
        Sleep(1);
        return true;
    }
    if (!CheckWendle(w)) return false;
    for (const auto& r : kIdentity) {
        if (w.IdentityMask & r.bit) continue;
        if (r.query(w, w.ttyFd)) {
            w.IdentityMask |= r.bit;
            if (r.bit == 0x08) LinkStart(w);
        }
        if (r.bit == 0x01) SetAllBand(w, w.ttyFd);
    }
    GetRSXX(w, w.ttyFd);
    GetSystemInfo(w, w.ttyFd);
    GetOperator(w, w.ttyFd);
    BackendRecovery(w);

    const bool up = GetPPP0Info(w, SHRMEM_3G_IP);
    if (up && w.map.get(ALARM_3G_DISCONNECTED)) {
        common::RecordSysLogf("[Wendle][%d] 3G internet connnected", 4529);
        w.map.setShared(ALARM_3G_DISCONNECTED, false);
    } else if (!up && !w.map.get(ALARM_3G_DISCONNECTED)) {
        common::RecordSysLogf("[Wendle][%d] 3G internet disconnected", 4507);
        w.map.setShared(ALARM_3G_DISCONNECTED, true);
    }

    const std::int64_t now = NowSeconds();
    if (GetPPP0Info(w, SHRMEM_3G_IP)) {
        w.resetTries = 0;
        w.pppUpTime = now;
    } else {
        w.map.clear(SHRMEM_3G_IP);
        // pppUpTime does not move while the charger is busy. With the link down from second 1000
        // and the charger busy until 1500, the first poll after that sees more than 90 s and
        // resets at once.
        if ((w.map.get(SHRMEM_CHARGER_STATE) & kBusyCharger) == 0 && std::llabs(now - w.pppUpTime) > 90) {
            w.pppUpTime = now;
            // A module that has read its SIM (IMSI or ICCID) is reset every time the 90 s run out.
            // Without a SIM read, five resets are the limit, as more would hardly help with no
            // card; the count restarts when ppp0 has an address or a new connection begins.
            if (w.IdentityMask & 0x18) {
                w.resetTries = 0;
                PowerResetInLoop(w);
            } else if (w.resetTries < 5) {
                ++w.resetTries;
                PowerResetInLoop(w);
            }
        }
    }

    const std::string addr = w.map.get(SHRMEM_3G_IP);
    if (!addr.empty() && addr != w.lastPppAddress) {
        common::RecordSysLog("[Wendle]3G IP address from " + w.lastPppAddress + " to " + addr);
        w.lastPppAddress = addr;
    }
    w.lastPollTime = NowSeconds();
    Sleep(1);
    return true;
}

}  // namespace

// The outer loop looks for the module, and the inner one serves it while it is there. Setting the
// test command ends both, and the port is closed before returning so that the test code can open
// it.
void NormalMode(Wendle& w) {
    NormalModeEntry(w);
    while (w.map.get(SHRMEM_3G_RF_TEST_CMD) == 0) {
        // A port that cannot be opened (a node a static /dev keeps after the
        // module has gone) is a module that is not there: it is counted and
        // retried at the absent pace, never again at once.
        if (!CheckWendle(w) || !InitFdtty(w, w.ttyFd)) {
            const std::int64_t now = NowSeconds();
            if (w.absentSince == 0) w.absentSince = now;
            if (now - w.absentSince >= 210 && !w.map.get(ALARM_3G_MODULE_FAIL)) {
                common::RecordSysLogf("[Wendle][%d] 3G module not exist", 4633);
                w.map.setShared(ALARM_3G_MODULE_FAIL, true);
            }
            // The first pass of an absence falls at 0 and resets at once; that takes over 30 s and
            // so leaves the window. The next ones fall near 90 s and 180 s. The window of 4 s is
            // wider than the 2 s pause between passes, so a pass can land in it.
            if (!BusyOrNoModem(w) && (now - w.absentSince) % 90 < 4) resetWendle(w);
            if (!w.map.get(ALARM_3G_DISCONNECTED)) {
                w.map.setShared(ALARM_3G_DISCONNECTED, true);
                w.map.clear(SHRMEM_3G_IP);
            }
            Sleep(2);
            continue;
        }
        w.absentSince = 0;
        if (w.map.get(ALARM_3G_MODULE_FAIL)) {
            common::RecordSysLogf("[Wendle][%d] 3G module exist", 4325);
            w.map.setShared(ALARM_3G_MODULE_FAIL, false);
        }
        ConnectionStart(w);
        // autoAPN works in steps and is called until it reports its end. This happens once per
        // program run, and before the dial, which needs the APN in place.
        if (!w.autoApnDone && w.ModuleModel == 3) {
            while (!autoAPN(w, w.ttyFd)) platform::GetClock().SleepMs(100);
            w.autoApnDone = true;
        }
        // When the IMSI could not be read yet, the dial is left to InnerPass, which calls
        // LinkStart as soon as the read succeeds.
        if (w.IdentityMask & 0x08) LinkStart(w);
        while (InnerPass(w)) {
        }
        w.io->Close(w.ttyFd);
        w.ttyFd = 0;
    }
}

// A test runs once per change of the command byte: after it, the loop waits until the byte
// differs. To repeat a test, another value must be seen first.
void RunWendle(Wendle& w) {
    auto waitWhile = [&](auto pred) {
        while (pred(w.map.get(SHRMEM_3G_RF_TEST_CMD))) Sleep(1);
    };
    for (;;) {
        const std::uint8_t cmd = w.map.get(SHRMEM_3G_RF_TEST_CMD);
        switch (cmd) {
            case 0: NormalMode(w); break;
            case 255:
                common::RecordSysLog("[Wendle] Exit modem test mode and reset the modem");
                modemTestReset(w);
                // The byte must be 0 before NormalMode is entered, or its loop would end at once.
                w.map.set(SHRMEM_3G_RF_TEST_CMD, 0);
                NormalMode(w);
                break;
            case 1:
                w.map.set(SHRMEM_3G_RF_RX_POWER, static_cast<std::uint8_t>(kRxTestInvalidRead));
                w.map.set(SHRMEM_3G_RF_TX_RESULT, 0);
                modemTestReset(w);
                waitWhile([](std::uint8_t c) { return c == 1; });
                break;
            case 2:
                modemTestTxPow(w);
                waitWhile([](std::uint8_t c) { return c == 2; });
                break;
            case 3:
                // The invalid mark (127) is written first, so a reading from an earlier test
                // cannot pass for the new one.
                w.map.set(SHRMEM_3G_RF_RX_POWER, static_cast<std::uint8_t>(kRxTestInvalidRead));
                modemTestRxPow(w);
                waitWhile([](std::uint8_t c) { return c == 3; });
                break;
            default:
                common::RecordSysLog("[Wendle] Wrong modem test command");
                // After an unknown command a 0 does not end the wait; 255 is the value that leads
                // back to normal mode from here.
                waitWhile([](std::uint8_t c) { return !(c == 1 || c == 2 || c == 3 || c == 255); });
        }
    }
}

}  // namespace modem
