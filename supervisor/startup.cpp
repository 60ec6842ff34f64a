/*
 * Brings the board up, then gives the running loop its temperature and proximity readings. StartUp
 * fills the register map from flash or defaults first, since the network set-up and the rate table
 * are read from it, and leaves the ADC and the serial line in Supervisor for LoopPass. An ADC or
 * serial line that cannot be had raises ALARM_INIT_FAIL, and start-up goes on.
 */
#include "startup.h"

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "clock.h"
#include "command.h"
#include "files.h"
#include "gpio.h"
#include "link_slave.h"
#include "netinfo.h"
#include "paths.h"
#include "regmap_chain.h"
#include "regmap_fields.h"
#include "serial.h"
#include "settings.h"
#include "syslog.h"

namespace supervisor {

using namespace regmap;
using platform::Command;

namespace {

// Takes cwd before out, while Command is filled with out before cwd. No result is looked at, so
// the caller does not learn from here that a command failed.
void Run(const std::string& text, std::vector<std::string> argv, const std::string& cwd = "",
         const std::string& out = "", bool background = false, bool powerPath = false) {
    Command cmd{text, std::move(argv), out, cwd, background};
    cmd.powerPath = powerPath;
    platform::Runner().Run(cmd);
}

void Print(const std::string& text) { common::PrintLine("[Halvard] " + text); }

}  // namespace

// Works in steps of five degrees: 1389 gives 65, stored as 13. Below zero the result wraps: 1200
// gives -40, then -8, stored as 65528.
std::uint16_t ConvertPlugTemperature(std::int32_t r) {
    // Wide enough that no 32-bit reading can overflow the arithmetic.
    const std::int64_t celsius = (5 * std::int64_t{r} - 6945) / 9 + 65;
    return static_cast<std::uint16_t>(celsius / 5);
}

void PlugTemperature::Sample(RegisterMap& map, std::int32_t r) {
    // Cut to 16 bits at each step, so wrapped negative samples still add up: 65528 + 10 gives 2,
    // as -8 + 10 does.
    sum_ = static_cast<std::uint16_t>(sum_ + ConvertPlugTemperature(r));
    // count_ is 5 when the sixth sample arrives; at a steady 1389 the map gets 6 * 13 = 78.
    if (count_ == 5) {
        map.set(ccsb::SHRMEM_CCS_PLUG_TEMP_SUM, sum_);
        sum_ = 0;
        count_ = 0;
    } else {
        ++count_;
    }

    Zone seen;
    // The fault test comes first, or 2400 would count as over-temperature. Samples from 1390 to
    // 1406 leave before the counter and so do not break a run: nine hot samples, one of 1400 and a
    // tenth hot one still raise the alarm.
    if (r > 2399 || r <= 150) seen = kSensorFault;
    else if (r > 1406) seen = kOverTemperature;
    else if (r <= 1389) seen = kNormal;
    else return;  // hysteresis band: nothing changes

    if (seen != zone_) {
        zone_ = seen;
        counter_ = 0;
    }
    // Stops at 10, so every further sample in the same zone writes both alarms again. A new zone
    // must gather ten samples of its own before the alarms change.
    if (counter_ < 10) ++counter_;
    if (counter_ < 10) return;
    map.set(ALARM_CONNECTOR_SENSOR_BROKEN, zone_ == kSensorFault);
    map.set(ALARM_CONNECTOR_OTP, zone_ == kOverTemperature);
}

bool ProximitySampler::Look(std::int64_t nowMs) {
    if (lastLook_ >= 0 && nowMs - lastLook_ < kLookMs) return false;
    lastLook_ = nowMs;
    const std::optional<char> c = platform::GetGpio().ReadChar(78);
    if (!c) {
        // An unreadable pin settles as 1 at once, and the run of equal readings starts over.
        same_ = 0;
        value_ = 1;
        settledAt_ = nowMs;
        return true;
    }
    same_ = *c == last_ ? same_ + 1 : 1;
    last_ = *c;
    // From the fifth equal reading on, each one renews settledAt_, which keeps a steady input from
    // going stale. One odd reading restarts the run while the old value stands.
    if (same_ < 5) return false;
    // The pin reads as a character: '0' is 0x30 and '1' is 0x31, so the lowest bit is the value.
    value_ = static_cast<std::uint8_t>(*c & 1);
    settledAt_ = nowMs;
    return true;
}

std::uint8_t ProximitySampler::Value(std::int64_t nowMs) const {
    return settledAt_ >= 0 && nowMs - settledAt_ <= kStaleMs ? value_ : 1;
}

// Blocks the caller. It starts a sampler of its own, so a readable input needs five looks, about
// 40 ms, and one that keeps changing gives 1 after 3 s.
int ProxiDisconn() {
    platform::Clock& clock = platform::GetClock();
    const std::int64_t start = clock.MonotonicMs();
    ProximitySampler p;
    for (std::int64_t now = start; now - start < ProximitySampler::kStaleMs; now = clock.MonotonicMs()) {
        if (p.Look(now)) return p.Value(now);
        clock.SleepMs(ProximitySampler::kLookMs);
    }
    return 1;
}

int GetEth0Info(RegisterMap& map) {
    const std::string addressFile = platform::SystemPath("/sys/class/net/eth0/address");
    std::uint8_t mac[17];
    ssize_t n = platform::ReadFileBytes(addressFile, mac, sizeof mac);
    if (n < 0) {
        map.set(ALARM_INIT_FAIL, true);
        return 0;
    }
    map.clear(SHRMEM_ETH0_MAC);
    map.set(SHRMEM_ETH0_MAC, std::string(reinterpret_cast<const char*>(mac), static_cast<std::size_t>(n)));
    // 0 means DHCP is in use. Otherwise the address, mask and gateway in the map are the settings
    // StartUp applied, and they stay as they are.
    if (map.get(SHRMEM_DHCP) != 0) return 0;
    if (n == 0) {
        map.set(ALARM_INIT_FAIL, true);
        return 0;
    }

    auto ip = platform::InterfaceIpv4("eth0");
    if (!ip) {
        map.set(ALARM_INIT_FAIL, true);
        return 0;
    }
    map.set(SHRMEM_ETH0_IP, ip->address);
    map.set(SHRMEM_ETH0_NETMASK, ip->netmask);

    // Used when the link is not up or the kernel has no default route.
    std::uint32_t fallback = 0;
    ParseIpv4("192.168.1.254", fallback);
    std::string operstate = platform::ReadTextFile(platform::SystemPath("/sys/class/net/eth0/operstate"));
    if (operstate.find("up") == std::string::npos) {
        map.set(SHRMEM_ETH0_GATEWAY, fallback);
        return 0;
    }
    map.set(SHRMEM_ETH0_GATEWAY, platform::KernelDefaultGateway().value_or(fallback));
    return 0;
}

// The entry counts tenths: 291 is 0x0123, stored as 1 and 35 and returned as 29.1.
float GetRateOfHour(RegisterMap& map) {
    const unsigned hour = static_cast<unsigned>(common::LocalNow().tm_hour);
    const std::uint16_t rate = map.get(RateTableEntry(hour));
    map.set(SHRMEM_RATE_NOW_HIGH, rate >> 8);
    map.set(SHRMEM_RATE_NOW_LOW, rate & 0xFF);
    return static_cast<float>(rate) / 10.0f;
}

void StartUp(Supervisor& s, platform::Adc& adc) {
    RegisterMap& map = s.map;
    platform::Gpio& gpio = platform::GetGpio();
    platform::Clock& clock = platform::GetClock();

    // Board outputs.
    gpio.Output(87, 1);
    gpio.Output(78, 0);
    gpio.Output(72, 0);
    gpio.Output(73, 0);

    Run("cd /root;./Tavish", {"/root/Tavish"}, "/root");
    Run("sync", {"sync"});

    if (FlashToShrMem(map) == 1) {
        Print("Settings restored from flash");
    } else {
        Print("No settings in flash: writing defaults");
        WriteDefaults(map);
    }
    ClearCcsRunTimeFields(map);
    // The flash image reaches past the settings into the progress stamps:
    // whatever it held there is no program's progress.
    std::memset(map.bytes(SHRMEM_CCS_CHAIN_BLOCK), 0, SHRMEM_CCS_CHAIN_BLOCK.size);
    // Must follow the clearing above, which would wipe the stamp.
    StampProgress(map, HALVARD_PROGRESS, platform::GetClock().MonotonicMs());
    // A supervisor that starts under a running session (its predecessor
    // died under it) takes that session as one the chain broke under: the
    // vehicle stays told to stop until the session has ended.
    map.set(SHRMEM_CCS_CHAIN_BROKEN, 1);
    GetSettingsIntake().chainBroken = true;
    // A set-point armed and a pilot state saved with the image belong to a
    // session that ended with the last run.
    map.set(SHRMEM_SET_PENDING, 0);
    map.set(SHRMEM_CCS_PILOT_STATE, 0);

    if (clock.WallSeconds() <= kClockValidAfter) {
        Run("date -s \"1970.01.01-00:00:00\"", {"date", "-s", "1970.01.01-00:00:00"});
        map.set(SHRMEM_CLOCK_CHANGED, 1);
    }

    const std::string ip = map.ipv4Text(SHRMEM_ETH0_IP);
    const std::string mask = map.ipv4Text(SHRMEM_ETH0_NETMASK);
    const std::string gw = map.ipv4Text(SHRMEM_ETH0_GATEWAY);
    // Set even when DHCP is on, so eth0 has an address if no lease comes; -n makes udhcpc quit in
    // that case.
    Run("/sbin/ifconfig eth0 " + ip + " netmask " + mask, {"/sbin/ifconfig", "eth0", ip, "netmask", mask});
    Run("route add default gw " + gw + " eth0", {"route", "add", "default", "gw", gw, "eth0"});
    clock.SleepMs(2000);
    if (map.get(SHRMEM_DHCP) == 0) {
        std::error_code ec;
        std::filesystem::remove(platform::SystemPath("/etc/resolv.conf"), ec);
        Run("/sbin/udhcpc -i eth0 -n -s /root/simple.script",
            {"/sbin/udhcpc", "-i", "eth0", "-n", "-s", platform::SystemPath("/root/simple.script")});
    }

    map.set(SHRMEM_SUPERVISOR_STARTED, 0x80);
    // The lowest byte is replaced by 1: 0x010C0302 is stored as 0x010C0301.
    map.set(SHRMEM_FW_VERSION, (kFirmwareVersion & 0xFFFFFF00u) | 1u);
    // Runs after the DHCP client, so that a leased address is the one copied to the map.
    GetEth0Info(map);
    map.set(SHRMEM_CHARGER_STATE, 0);
    GetRateOfHour(map);
    s.temperature.Reset();

    // Temperature ADC.
    gpio.Export(43);
    s.adc = &adc;
    static const std::uint32_t kChannel[] = {1, 0, 2500, 0, 0, 1000000, 0};
    static const std::uint32_t kSampling[] = {5, 0, 1000000, 0};
    if (!adc.Open(platform::SystemPath("/dev/adc5")) || !adc.Configure(kAdcConfigRequest, kChannel, std::size(kChannel)) ||
        !adc.Configure(kAdcConfigRequest, kSampling, std::size(kSampling))) {
        adc.Close();
        map.set(ALARM_INIT_FAIL, true);
    }

    // Board link line.
    s.line = platform::OpenSerial(platform::SystemPath("/dev/ttyS2"));
    if (s.line < 1) {
        map.set(ALARM_INIT_FAIL, true);
    } else {
        platform::FlushInput(s.line);
    }

    gpio.Output(72, 1);
    gpio.Output(73, 0);
    gpio.Output(79, 1);
    gpio.Output(67, 0);
    gpio.Output(45, 1);
    // Driven low since the start of StartUp; ProximitySampler reads this pin, so it has to be an
    // input before the loop begins.
    gpio.SetDirection(78, "in");

    map.set(ccsb::SHRMEM_CCS_BOARD_ALARM, 0);
    // The model maximum current (defEVSEmodelMaxCur) caps the settings frame in the link's hooks.
    map.set(SHRMEM_CCS_SELECTED, 0);

    // Marlet vouches for the CCS energy with Halvard: it shares Halvard's
    // session and so its scheduling weight.
    Run("/root/Marlet &", {"/root/Marlet"}, "", "", true, true);
    Run("/root/Grisel > /dev/ttyS0 &", {"/root/Grisel"}, "", "/dev/ttyS0", true);

    s.lastSample = common::MonotonicNow();
    map.set(SHRMEM_CCS_EV_PROXIMITY, 1);
    Print("Start-up done, serving the board link");
}

void SampleTemperatureIfDue(Supervisor& s) {
    const common::TimeStamp now = common::MonotonicNow();
    if (common::DiffTimeb(now, s.lastSample) / 1000 <= 9) return;
    // Set before the ADC is tried, so a failed read waits a full period too instead of being
    // repeated in each pass.
    s.lastSample = now;
    if (s.adc == nullptr) return;
    // A failed read gives no sample rather than a made-up one.
    if (auto r = s.adc->Read()) s.temperature.Sample(s.map, *r);
}

void LoopPass(Supervisor& s) {
    SampleTemperatureIfDue(s);
    ServeBoardLink(s.map, s.line);
}

}  // namespace supervisor
