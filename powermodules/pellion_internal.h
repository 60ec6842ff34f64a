// What the parts of Pellion share: the timing of its waits and the names of
// the modules' status bits. Private to the power-module manager.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pellion::detail {

inline constexpr const char* kSecondaryEventStatus[32] = {
    "OuputHWOVP", "FixedOVP", "VoHighShutDown", "VoHighShutDownLatch", "VoHighAlarm", "OuputCurrentLimited",
    "OuputOCP", "OuputOPP", "NoOutput", "OutputCurrentOutOfControl", "TambOTP", "TambUTP", "VaoHigh",
    "TsecCOTP", "TsecCUTP", "OutputShort", "PSKillOff", "IMBUSOff", "SecSCIFail", "FanFail", "TsecAOTP",
    "TsecAUTP", "TsecBOTP", "TsecBUTP", "ExtremeFail", "D2D_On_Cmd", "latched", "D2DEn3S", "InputUnBal",
    "RemoteOnIn5sFlag", "Reserve", "Reserve"};
inline constexpr const char* kPrimaryFastStatus[16] = {
    "AC_UVP", "AC_OVP", "AC_FAST_UVP", "AC_TOO_LOW", "PFC_OVP", "PFC_UVP", "PFC_TOOTOO_LOW", "AC_DROP",
    "PS_KILL_OFF", "PFC_HW_OVP", "PFC_HW_OCP", "POWER_UP_STAGE", "RELAY_ON_OK", "STARTUP_STAGE", "SCI_FAIL",
    "PFC_OK"};
inline constexpr const char* kPrimarySlowStatus[16] = {
    "Relay_Ready_1", "PFC_OTP", "PFC_UTP", "reserved", "reserved", "LLC_OK", "reserved", "reserved",
    "reserved", "VIN_DC_MODE", "reserved", "NO_MAIN_POWER", "reserved", "reserved", "reserved", "reserved"};

// The name of the lowest set bit, or "OK".
inline const char* LowestBitName(std::uint32_t value, const char* const* names, int count) {
    for (int n = 0; n < count; ++n)
        if (value & (1u << n)) return names[n];
    return "OK";
}

inline constexpr std::int64_t kWindowMs = 100;
inline constexpr std::size_t kHeldFrames = 64;       // frames kept from a wait for the loop
inline constexpr std::int64_t kCrcWaitMs = 3500;
inline constexpr std::int64_t kSettleMs = 5000;       // modules asking together are all on the bus
inline constexpr std::int64_t kSegmentWaitMs = 200;   // twenty reads for a segment's acknowledgement
inline constexpr std::int64_t kFanRiseMs = 10000;     // for the modules to reach 40 V for the fan command
inline constexpr std::int64_t kBootWaitMs = 20000;
inline constexpr std::int64_t kBootPollPauseMs = 100;
inline constexpr std::int64_t kResendMs = 100;        // an on/off command no module confirmed yet
// A guard that could not be started is tried again this often; one that
// runs this long after an end clears its alarm (a guard that keeps ending
// keeps it raised, one alarm, not one per start).
inline constexpr std::int64_t kGuardRetryMs = 100;
inline constexpr std::int64_t kGuardSteadyMs = 1000;


}  // namespace pellion::detail
