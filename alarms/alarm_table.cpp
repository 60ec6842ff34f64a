/*
 * Holds the constant list of watched alarm bits and hands it out as a read-only view. A row stands
 * for one bit: index plus 312 gives the byte of the map, mask has exactly one bit set, and the
 * other fields say which reports a change produces. Rows are sorted by byte and then by mask, and
 * that order is also the order of reporting, because ReportAlarmMap walks them from front to back
 * and takes a run of rows with equal index as one byte. New rows therefore belong inside the run
 * of their byte.
 */
#include "alarm_table.h"

namespace alarms {
namespace {

// Each row names its fields; one left out takes its default (see AlarmRow):
// no OCPP 1.5 texts, no trap, no CpStatus record, the bit's own OIDs, no rule.
constexpr AlarmRow kRows[] = {
    {.index = 0, .mask = 0x01, .code = "4007", .textRaised = "System filter need to be replaced", .textCleared = "System filter already be replaced", .trap = true, .ocpp16 = true},  // 312
    {.index = 0, .mask = 0x02, .code = "6007"},  // 312
    {.index = 0, .mask = 0x04, .code = "6008"},  // 312
    {.index = 0, .mask = 0x08, .code = "6009"},  // 312
    {.index = 0, .mask = 0x10, .code = "500D", .textRaised = "RFID reader error", .textCleared = "RFID reader error recovered", .trap = true, .ocpp16 = true},  // 312
    {.index = 0, .mask = 0x20, .code = "5007", .textRaised = "Quorzel communication error", .textCleared = "Quorzel communication error recovered", .trap = true, .ocpp16 = true},  // 312
    {.index = 0, .mask = 0x40, .code = "5006", .textRaised = "SMR communication error", .textCleared = "SMR communication error recovered", .trap = true, .ocpp16 = true},  // 312
    {.index = 0, .mask = 0x80, .code = "", .rule = Rule::TrackOnly},  // 312
    {.index = 1, .mask = 0x01, .code = "7001", .textRaised = "SMR hardware error", .textCleared = "SMR hardware error recovered", .trap = true, .ocpp16 = true},  // 313
    {.index = 1, .mask = 0x02, .code = "B005", .textRaised = "Pevrane update error ", .textCleared = "Pevrane update error recovered", .trap = true, .ocpp16 = true},  // 313
    {.index = 1, .mask = 0x04, .code = "B004", .textRaised = "Quorzel update error ", .textCleared = "Quorzel update error recovered", .trap = true, .ocpp16 = true},  // 313
    {.index = 1, .mask = 0x08, .code = "B006", .textRaised = "SMR update error ", .textCleared = "SMR update error recovered", .trap = true, .ocpp16 = true},  // 313
    {.index = 1, .mask = 0x10, .code = "B003", .textRaised = "LCM update error ", .textCleared = "LCM update error recovered", .trap = true, .ocpp16 = true},  // 313
    {.index = 1, .mask = 0x20, .code = "500C", .textRaised = "LCM communicaion error ", .textCleared = "LCM communicaion error recovered", .trap = true, .ocpp16 = true},  // 313
    {.index = 2, .mask = 0x01, .code = "4003", .textRaised = "System Output OVP ", .textCleared = "System Output OVP recovered", .trap = true, .ocpp16 = true},  // 314
    {.index = 2, .mask = 0x02, .code = "4004", .textRaised = "System Output OCP ", .textCleared = "System Output OCP recovered", .trap = true, .ocpp16 = true},  // 314
    {.index = 2, .mask = 0x04, .code = "4022", .textRaised = "System Input Drop ", .textCleared = "System Input Drop recovered", .trap = true, .ocpp16 = true},  // 314
    {.index = 2, .mask = 0x08, .code = "4023", .textRaised = "System InputL1 UVP ", .textCleared = "System InputL1 UVP recovered", .trap = true, .ocpp16 = true},  // 314
    {.index = 2, .mask = 0x20, .code = "4005", .textRaised = "System Ambient OTP ", .textCleared = "System Ambient OTP recovered", .trap = true, .ocpp16 = true},  // 314
    {.index = 2, .mask = 0x40, .code = "4013", .textRaised = "System Ambient UTP ", .textCleared = "System Ambient UTP recovered", .trap = true, .ocpp16 = true},  // 314
    {.index = 2, .mask = 0x80, .code = "9003", .textRaised = "GFD Pre-Warning ", .textCleared = "GFD Pre-Warning recovered", .trap = true, .ocpp16 = true, .rule = Rule::GfdPreWarning},  // 314
    {.index = 3, .mask = 0x01, .code = "7006", .textRaised = "Smr Ambient OTP ", .textCleared = "Smr Ambient OTP recovered", .trap = true, .ocpp16 = true},  // 315
    {.index = 3, .mask = 0x02, .code = "7007", .textRaised = "Smr Ambient UTP ", .textCleared = "Smr Ambient UTP recovered", .trap = true, .ocpp16 = true},  // 315
    {.index = 3, .mask = 0x04, .code = "7008", .textRaised = "Smr Pfc OTP ", .textCleared = "Smr Pfc OTP recovered", .trap = true, .ocpp16 = true},  // 315
    {.index = 3, .mask = 0x08, .code = "7009", .textRaised = "Smr Pfc UTP ", .textCleared = "Smr Pfc UTP recovered", .trap = true, .ocpp16 = true},  // 315
    {.index = 3, .mask = 0x10, .code = "700C", .textRaised = "Smr Fan broken ", .textCleared = "Smr Fan broken recovered", .trap = true, .ocpp16 = true},  // 315
    {.index = 3, .mask = 0x20, .code = "700A", .textRaised = "Smr DcDc OTP ", .textCleared = "Smr DcDc OTP recovered", .trap = true, .ocpp16 = true},  // 315
    {.index = 3, .mask = 0x40, .code = "700B", .textRaised = "Smr DcDc UTP ", .textCleared = "Smr DcDc UTP recovered", .trap = true, .ocpp16 = true},  // 315
    {.index = 3, .mask = 0x80, .code = "9001", .textRaised = "GFD alarm ", .textCleared = "GFD alarm recovered", .trap = true, .ocpp16 = true, .rule = Rule::Gfd},  // 315
    {.index = 4, .mask = 0x01, .code = "7004", .textRaised = "Smr Output OVP ", .textCleared = "Smr Output OVP recovered", .trap = true, .ocpp16 = true},  // 316
    {.index = 4, .mask = 0x02, .code = "7005", .textRaised = "Smr Output UVP ", .textCleared = "Smr Output UVP recovered", .trap = true, .ocpp16 = true},  // 316
    {.index = 4, .mask = 0x04, .code = "7002", .textRaised = "Smr Input OVP ", .textCleared = "Smr Input OVP recovered", .trap = true, .ocpp16 = true},  // 316
    {.index = 4, .mask = 0x08, .code = "7003", .textRaised = "Smr Input UVP ", .textCleared = "Smr Input UVP recovered", .trap = true, .ocpp16 = true, .rule = Rule::SmrInputUvp},  // 316
    {.index = 4, .mask = 0x10, .code = "400A", .textRaised = "Emergency Button alarm ", .textCleared = "Emergency Button alarm recovered", .trap = true, .ocpp16 = true, .rule = Rule::EmergencyButton},  // 316
    {.index = 4, .mask = 0x20, .code = "700D", .textRaised = "Smr Output Oring Diod Fail ", .textCleared = "Smr Output Oring Diod Fail recovered", .trap = true, .ocpp16 = true},  // 316
    {.index = 4, .mask = 0x40, .code = "4021", .trap = true},  // 316
    {.index = 4, .mask = 0x80, .code = "4014", .trap = true},  // 316
    {.index = 5, .mask = 0x01, .code = "4001", .textRaised = "System Input OVP ", .textCleared = "System Input OVP recovered", .trap = true, .ocpp16 = true},  // 317
    {.index = 5, .mask = 0x02, .code = "4002", .textRaised = "System Input UVP ", .textCleared = "System Input UVP recovered", .trap = true, .ocpp16 = true},  // 317
    {.index = 5, .mask = 0x04, .code = "700E", .textRaised = "Isolation test fail ", .textCleared = "Isolation test fail recovered", .trap = true, .ocpp16 = true},  // 317
    {.index = 5, .mask = 0x08, .code = "8003", .textRaised = "Aux5vCsu OVP ", .textCleared = "Aux5vCsu OVP recovered", .trap = true, .ocpp16 = true},  // 317
    {.index = 5, .mask = 0x10, .code = "8009", .textRaised = "Aux5vCsu UVP ", .textCleared = "Aux5vCsu UVP recovered", .trap = true, .ocpp16 = true},  // 317
    {.index = 5, .mask = 0x20, .code = "8007", .textRaised = "Aux12vEv OVP ", .textCleared = "Aux12vEv OVP recovered", .trap = true, .ocpp16 = true},  // 317
    {.index = 5, .mask = 0x40, .code = "800D", .textRaised = "Aux12vEv UVP ", .textCleared = "Aux12vEv UVP recovered", .trap = true, .ocpp16 = true},  // 317
    {.index = 5, .mask = 0x80, .code = "8006", .textRaised = "Aux12vSys OVP ", .textCleared = "Aux12vSys OVP recovered", .trap = true, .ocpp16 = true},  // 317
    {.index = 6, .mask = 0x01, .code = "800C", .textRaised = "Aux12vSys UVP ", .textCleared = "Aux12vSys UVP recovered", .trap = true, .ocpp16 = true},  // 318
    {.index = 6, .mask = 0x02, .code = "8004", .textRaised = "Aux5vSys OVP ", .textCleared = "Aux5vSys OVP recovered", .trap = true, .ocpp16 = true},  // 318
    {.index = 6, .mask = 0x04, .code = "800A", .textRaised = "Aux5vSys UVP ", .textCleared = "Aux5vSys UVP recovered", .trap = true, .ocpp16 = true},  // 318
    {.index = 6, .mask = 0x08, .code = "8014", .textRaised = "Aux12vEv OCP ", .textCleared = "Aux12vEv OCP recovered", .trap = true, .ocpp16 = true},  // 318
    {.index = 6, .mask = 0x10, .code = "8019", .textRaised = "AuxAmbient OTP ", .textCleared = "AuxAmbient OTP recovered", .trap = true, .ocpp16 = true},  // 318
    {.index = 6, .mask = 0x20, .code = "8016", .textRaised = "Aux12vEv OTP ", .textCleared = "Aux12vEv OTP recovered", .trap = true, .ocpp16 = true},  // 318
    {.index = 6, .mask = 0x40, .code = "8017", .textRaised = "Aux5vSys OTP ", .textCleared = "Aux5vSys OTP recovered", .trap = true, .ocpp16 = true},  // 318
    {.index = 6, .mask = 0x80, .code = "8018", .textRaised = "Aux2415vRelay OTP ", .textCleared = "Aux2415vRelay OTP recovered", .trap = true, .ocpp16 = true},  // 318
    {.index = 7, .mask = 0x10, .code = "4008", .textRaised = "System Fan Error ", .textCleared = "System Fan Error recovered", .trap = true, .ocpp16 = true},  // 319
    {.index = 7, .mask = 0x20, .code = "5009", .textRaised = "Relay board communication error ", .textCleared = "Relay board communication error recovered", .trap = true, .ocpp16 = true},  // 319
    {.index = 7, .mask = 0x40, .code = "5008", .textRaised = "Aux. board communication error ", .textCleared = "Aux. board communication error recovered", .trap = true, .ocpp16 = true},  // 319
    {.index = 7, .mask = 0x80, .code = "8015", .textRaised = "Aux2415vRelay OCP ", .textCleared = "Aux2415vRelay OCP recovered", .trap = true, .ocpp16 = true},  // 319
    {.index = 8, .mask = 0x02, .code = "C003", .textRaised = "CcsStopByEV ", .textCleared = "CcsStopByEV recovered", .trap = true, .ocpp16 = true, .oid = ".1.3.6.1.4.1.4291.1.8.5.30.10"},  // 320
    {.index = 8, .mask = 0x04, .code = "4010", .textRaised = "System Output Fuse1 Error ", .textCleared = "System Output Fuse1 Error recovered", .trap = true, .ocpp16 = true},  // 320
    {.index = 8, .mask = 0x08, .code = "4011", .textRaised = "System Output Fuse2 Error ", .textCleared = "System Output Fuse2 Error recovered", .trap = true, .ocpp16 = true},  // 320
    {.index = 8, .mask = 0x10, .code = "5005", .textRaised = "CCS EV communication Fail ", .textCleared = "CCS EV communication Fail recovered", .trap = true, .ocpp16 = true},  // 320
    {.index = 8, .mask = 0x20, .code = "C001", .textRaised = "PLC module error ", .textCleared = "PLC module error recovered", .trap = true, .ocpp16 = true},  // 320
    {.index = 8, .mask = 0x40, .code = "B001", .textRaised = "Aux.Power board update fail ", .textCleared = "Aux.Power board update fail recovered", .trap = true, .ocpp16 = true},  // 320
    {.index = 8, .mask = 0x80, .code = "B002", .textRaised = "Relay board update fail ", .textCleared = "Relay board update fail recovered", .trap = true, .ocpp16 = true},  // 320
    {.index = 9, .mask = 0x01, .code = "400D", .textRaised = "System Inlet Sensor Broken ", .textCleared = "System Inlet Sensor Broken recovered", .trap = true, .ocpp16 = true},  // 321
    {.index = 9, .mask = 0x02, .code = "400E", .textRaised = "System Critical Sensor Broken ", .textCleared = "System Critical Sensor Broken recovered", .trap = true, .ocpp16 = true},  // 321
    {.index = 9, .mask = 0x04, .code = "4012", .textRaised = "System Connector Sensor Broken ", .textCleared = "System Connector Sensor Broken recovered", .trap = true, .ocpp16 = true},  // 321
    {.index = 9, .mask = 0x08, .code = "4006", .textRaised = "System Connector OTP ", .textCleared = "System Connector OTP recovered", .trap = true, .ocpp16 = true},  // 321
    {.index = 9, .mask = 0x10, .code = "C002", .textRaised = "CcsProximityDisconnection ", .textCleared = "CcsProximityDisconnection recovered", .trap = true, .ocpp16 = true},  // 321
    {.index = 9, .mask = 0x20, .code = "D00C", .textRaised = "ChademoProximityDisconn ", .textCleared = "ChademoProximityDisconn recovered", .trap = true, .ocpp16 = true},  // 321
    {.index = 10, .mask = 0x01, .code = "9002", .textRaised = "Relay Board Diod OTP ", .textCleared = "Relay Board Diod OTP recovered", .trap = true, .ocpp16 = true},  // 322
    {.index = 10, .mask = 0x02, .code = "8011", .textRaised = "Aux5vSys OCP ", .textCleared = "Aux5vSys OCP recovered", .trap = true, .ocpp16 = true},  // 322
    {.index = 10, .mask = 0x04, .code = "8012", .textRaised = "Aux5vCan OCP ", .textCleared = "Aux5vCan OCP recovered", .trap = true, .ocpp16 = true},  // 322
    {.index = 10, .mask = 0x08, .code = "8013", .textRaised = "Aux12vSys OCP ", .textCleared = "Aux12vSys OCP recovered", .trap = true, .ocpp16 = true},  // 322
    {.index = 10, .mask = 0x10, .code = "8008", .textRaised = "Aux2415vRelay OVP ", .textCleared = "Aux2415vRelay OVP recovered", .trap = true, .ocpp16 = true},  // 322
    {.index = 10, .mask = 0x20, .code = "800E", .textRaised = "Aux2415vRelay UVP ", .textCleared = "Aux2415vRelay UVP recovered", .trap = true, .ocpp16 = true},  // 322
    {.index = 10, .mask = 0x40, .code = "8005", .textRaised = "Aux5vCan OVP ", .textCleared = "Aux5vCan OVP recovered", .trap = true, .ocpp16 = true},  // 322
    {.index = 10, .mask = 0x80, .code = "800B", .textRaised = "Aux5vCan UVP ", .textCleared = "Aux5vCan UVP recovered", .trap = true, .ocpp16 = true},  // 322
    {.index = 11, .mask = 0x01, .code = "A001", .textRaised = "Input Contactor1 Welding ", .textCleared = "Input Contactor1 Welding recovered", .trap = true, .ocpp16 = true},  // 323
    {.index = 11, .mask = 0x02, .code = "A002", .textRaised = "Input Contactor1 Drive Error ", .textCleared = "Input Contactor1 Drive Error recovered", .trap = true, .ocpp16 = true},  // 323
    {.index = 11, .mask = 0x04, .code = "A003", .textRaised = "Input Contactor2 Welding ", .textCleared = "Input Contactor2 Welding recovered", .trap = true, .ocpp16 = true},  // 323
    {.index = 11, .mask = 0x08, .code = "A004", .textRaised = "Input Contactor2 Drive Error ", .textCleared = "Input Contactor2 Drive Error recovered", .trap = true, .ocpp16 = true},  // 323
    {.index = 11, .mask = 0x10, .code = "A005", .textRaised = "Output Relay1P Welding ", .textCleared = "Output Relay1P Welding recovered", .trap = true, .ocpp16 = true},  // 323
    {.index = 11, .mask = 0x20, .code = "A006", .textRaised = "Output Relay1P Drive Error ", .textCleared = "Output Relay1P Drive Error recovered", .trap = true, .ocpp16 = true},  // 323
    {.index = 11, .mask = 0x40, .code = "A007", .textRaised = "Output Relay2P Welding ", .textCleared = "Output Relay2P Welding recovered", .trap = true, .ocpp16 = true},  // 323
    {.index = 11, .mask = 0x80, .code = "A008", .textRaised = "Output Relay2P Drive Error ", .textCleared = "Output Relay2P Drive Error recovered", .trap = true, .ocpp16 = true},  // 323
    {.index = 12, .mask = 0x01, .code = "A009", .textRaised = "Output Relay1N Welding ", .textCleared = "Output Relay1N Welding recovered", .trap = true, .ocpp16 = true},  // 324
    {.index = 12, .mask = 0x02, .code = "A00A", .textRaised = "Output Relay1N Drive Error ", .textCleared = "Output Relay1N Drive Error recovered", .trap = true, .ocpp16 = true},  // 324
    {.index = 12, .mask = 0x04, .code = "A00B", .textRaised = "Output Relay2N Welding ", .textCleared = "Output Relay2N Welding recovered", .trap = true, .ocpp16 = true},  // 324
    {.index = 12, .mask = 0x08, .code = "A00C", .textRaised = "Output Relay2N Drive Error ", .textCleared = "Output Relay2N Drive Error recovered", .trap = true, .ocpp16 = true},  // 324
    {.index = 27, .mask = 0x01, .code = "500E", .textRaised = "3G Module communication fail ", .textCleared = "3G Module communication fail recovered", .trap = true, .ocpp16 = true, .rule = Rule::ModemComm},  // 339
    {.index = 27, .mask = 0x02, .code = "6001", .textRaised = "3G disconnected from APN ", .textCleared = "3G disconnected from APN recovered", .trap = true, .ocpp16 = true},  // 339
    {.index = 27, .mask = 0x04, .code = "6002", .textRaised = "3G disconnected from Internet ", .textCleared = "3G disconnected from Internet recovered", .trap = true, .ocpp16 = true},  // 339
    {.index = 27, .mask = 0x08, .code = "6003", .textRaised = "3G disconnected from backend ", .textCleared = "3G disconnected from backend recovered", .trap = true, .ocpp16 = true},  // 339
    {.index = 27, .mask = 0x10, .code = "500F", .textRaised = "WiFi module communication fail ", .textCleared = "WiFi module communication fail recovered", .trap = true, .ocpp16 = true},  // 339
    {.index = 27, .mask = 0x20, .code = "6004", .textRaised = "WiFi disconnected from AP ", .textCleared = "WiFi disconnected from AP recovered", .trap = true, .ocpp16 = true},  // 339
    {.index = 27, .mask = 0x40, .code = "6005", .textRaised = "WiFi disconnected from Internet ", .textCleared = "WiFi disconnected from Internet recovered", .trap = true, .ocpp16 = true},  // 339
    {.index = 27, .mask = 0x80, .code = "6006", .textRaised = "WiFi disconnected from backend ", .textCleared = "WiFi disconnected from backend recovered", .trap = true, .ocpp16 = true},  // 339
    {.index = 28, .mask = 0x02, .code = "4015", .textRaised = "CCS connector need to be replaced ", .textCleared = "CCS connector need to be replaced recovered", .trap = true, .ocpp16 = true},  // 340
    {.index = 28, .mask = 0x04, .code = "4016", .textRaised = "CHAdeMO connector need to be replaced ", .textCleared = "CHAdeMO connector need to be replaced recovered", .trap = true, .ocpp16 = true},  // 340
    {.index = 28, .mask = 0x08, .code = "4017", .textRaised = "SystemPluginTimeout ", .textCleared = "SystemPluginTimeout recovered", .trap = true, .ocpp16 = true},  // 340
    {.index = 28, .mask = 0x10, .code = "4018", .textRaised = "SystemChargingTimesUp ", .textCleared = "SystemChargingTimesUp recovered", .trap = true, .ocpp16 = true},  // 340
    {.index = 28, .mask = 0x20, .code = "D001", .textRaised = "ChademoNoPermission ", .textCleared = "ChademoNoPermission recovered", .trap = true, .ocpp16 = true, .rule = Rule::Forced, .forceByte = 21526, .forceMask = 0x01},  // 340
    {.index = 28, .mask = 0x40, .code = "", .rule = Rule::TrackOnly},  // 340
    {.index = 28, .mask = 0x80, .code = "D003", .textRaised = "ChademoBattIncompatibility ", .textCleared = "ChademoBattIncompatibility recovered", .trap = true, .ocpp16 = true, .rule = Rule::Forced, .forceByte = 21526, .forceMask = 0x02},  // 340
    {.index = 29, .mask = 0x01, .code = "D005", .textRaised = "ChademoBattOVP ", .textCleared = "ChademoBattOVP recovered", .trap = true, .ocpp16 = true, .rule = Rule::Forced, .forceByte = 21526, .forceMask = 0x08},  // 341
    {.index = 29, .mask = 0x02, .code = "D004", .textRaised = "ChademoBattUVP ", .textCleared = "ChademoBattUVP recovered", .trap = true, .ocpp16 = true, .rule = Rule::Forced, .forceByte = 21526, .forceMask = 0x04},  // 341
    {.index = 29, .mask = 0x04, .code = "D006", .textRaised = "ChademoBattCurrentDiff ", .textCleared = "ChademoBattCurrentDiff recovered", .trap = true, .ocpp16 = true, .rule = Rule::Forced, .forceByte = 21526, .forceMask = 0x10},  // 341
    {.index = 29, .mask = 0x08, .code = "D007", .textRaised = "ChademoBattOTP ", .textCleared = "ChademoBattOTP recovered", .trap = true, .ocpp16 = true, .rule = Rule::Forced, .forceByte = 21526, .forceMask = 0x20},  // 341
    {.index = 29, .mask = 0x10, .code = "D008", .textRaised = "ChademoBattVoltageDiff ", .textCleared = "ChademoBattVoltageDiff recovered", .trap = true, .ocpp16 = true, .rule = Rule::Forced, .forceByte = 21526, .forceMask = 0x40},  // 341
    {.index = 29, .mask = 0x20, .code = "D009", .textRaised = "ChademoShiftPosition ", .textCleared = "ChademoShiftPosition recovered", .trap = true, .ocpp16 = true, .rule = Rule::Forced, .forceByte = 21526, .forceMask = 0x80},  // 341
    {.index = 29, .mask = 0x40, .code = "D00A", .textRaised = "ChademoOtherFaults ", .textCleared = "ChademoOtherFaults recovered", .trap = true, .ocpp16 = true, .rule = Rule::Forced, .forceByte = 21527, .forceMask = 0x01},  // 341
    {.index = 29, .mask = 0x80, .code = "D00B", .textRaised = "Chademo Connector Error ", .textCleared = "Chademo Connector Error recovered", .trap = true, .ocpp16 = true, .rule = Rule::Forced, .forceByte = 21527, .forceMask = 0x02},  // 341
    {.index = 30, .mask = 0x01, .code = "400B", .textRaised = "SystemAuthByBackendPnCFail ", .textCleared = "SystemAuthByBackendPnCFail recovered", .trap = true, .ocpp16 = true, .vendorOid = ".1.3.6.1.4.1.4291.1.8.5.30.1"},  // 342
    {.index = 30, .mask = 0x02, .code = "400C", .trap = true},  // 342
    {.index = 31, .mask = 0x02, .code = "400F", .textRaised = "SPD alarm ", .textCleared = "SPD alarm recovered", .trap = true, .ocpp16 = true},  // 343
    {.index = 31, .mask = 0x20, .code = "4019", .textRaised = "Memory leakage ", .textCleared = "Memory leakage recovered", .trap = true, .ocpp16 = true},  // 343
    {.index = 31, .mask = 0x40, .code = "4009", .textRaised = "Initialization fail ", .textCleared = "Initialization fail recovered", .trap = true, .ocpp16 = true},  // 343
    {.index = 31, .mask = 0x80, .code = "4020", .textRaised = "Unknow fault ", .textCleared = "Unknow fault recovered", .trap = true, .ocpp16 = true},  // 343
};

}  // namespace

// The span points into kRows and copies nothing; the array has static storage, so the view stays
// valid for the whole run, and its length follows the array when rows are added. As an example,
// the row with code D005 has index 29 and mask 0x01, so it watches bit 0 of byte 341, and its
// force bit is 0x08 of byte 21526. A row with textRaised must also have textCleared, since only
// textRaised is tested for null before one of the two is used.
std::span<const AlarmRow> AlarmRows() { return kRows; }

}  // namespace alarms
