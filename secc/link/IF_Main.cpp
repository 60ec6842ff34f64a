/*
 * Runs the charging station's side of a vehicle session as one polling loop in the parent process,
 * while a forked driver process runs the modem. Each pass stamps the loop's progress, checks the
 * driver, handles frames and then either advances the session through SLAC, IPv6, SDP, TCP and V2G
 * or, with no vehicle present, keeps the modem's management requests going. The processes meet in
 * two shared memory segments, the register map and the frame segment; ordinary globals become
 * separate copies at the fork. Steps talk through request flags, time stamps and nSystemStatus,
 * which is both the published status and the selector of the next timeout.
 */
#include "IF_Main.h"

#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "IF_HPCC_GreenPHY.h"
#include "IF_SPI_App.h"
#include "clock.h"
#include "gpio.h"
#include "instance_lock.h"
#include "link_seams.h"
#include "priority.h"
#include "ram_drv.h"
#include "regmap_chain.h"
#include "regmap_fields.h"
#include "shm.h"
#include "syslog.h"

namespace plc {

std::uint8_t* MeterSMPtr = nullptr;
// Phase in the top byte, MMTYPE in the middle two, result in the lowest. 0x01606400 is phase 1,
// message 0x6064, result 0. A result of 0xFE marks a timeout and 0xFF another failure.
std::uint32_t nSystemStatus = 0;
// Stage of the session: 0 waiting, 1 SLAC, 2 IPv6, 3 SDP, 4 listen, 5 wait for the TCP connection,
// 6 V2G, 7, 8 and 10 closing, 255 failed. DIN_Controller has no way out of 10 and 255;
// DIN_State_reset takes the session back to 0.
std::uint8_t DINState = 0;
std::uint16_t QCA7k_PowerOn = 0;
std::uint8_t bChargingFlow = 0;
// 1 makes the next RearmModemManagement, once the software version is confirmed, generate and send
// a new key. It starts at 1, and is set again after a match so that the next vehicle gets another
// key.
std::uint8_t bupdate_CM_Set_Key = 1;
std::uint8_t fgVSSWVER_Req = 0, fgVSSWVER_Cnf = 0, fgVSSWVER_Cnt = 0;
std::uint8_t fgVSNWINFO_Req = 0, fgVSNWINFO_Cnf = 0, fgVSNWINFO_Cnt = 0;
std::uint8_t fg_CMSETKEYReqSend = 0, fg_CMSETKEYCnfSend = 0, fg_CMSETKEYReqSendCnt = 0;
std::uint8_t V2GPhase = 0;
std::uint8_t isHandshake = 1;
// 1 once the vehicle accepted the attenuation report, 2 once the match confirmation was encoded.
// At 2 the decoder stops taking SLAC messages other than a repeated match request and lets IPv6
// through.
std::uint8_t EVSE_State = 0;
std::uint32_t nUDP_Timeout = 60000, nTCP_Timeout = 60000;
std::uint32_t nSessionResetCnt = 0;
std::uint8_t EVSE_ChainBroken = 0;

std::uint8_t fgCMSLACPARMReqSend = 0, fgCMSTARTATTENCHARIndSend = 0, fgCMMNBCSOUNDIndSend = 0,
             fgVSATTENCHARIndSend = 0, fgCMATTENPROFILEIndSend = 0, fgCMATTNCHARRspSend = 0, fgSLACMATCHReqSend = 0;
std::uint8_t nCM_SLAC_PARM_CNF_Cnt = 0, nCM_ATTN_CHAR_IND_Cnt = 0;

common::TimeStamp nPilotStime, QCA7K_Reset_ST, TickTime;
common::TimeStamp nTT_EVSE_SLAC_INIT, nTP_MATCH_RESPONSE, nTT_MATCH_SEQUENCE, nTT_EVSE_MATCH_MNBC, nTT_MATCH_RESPONSE,
    nTT_EVSE_MATCH_SESSION, nTT_MATCH_JOIN;
common::TimeStamp TCP_MSG_StartTime, V2G_MSG_Sequence_StartTime;
common::TimeStamp nVS_SW_VER_ST, nVS_NW_INFO_ST, nCM_SET_KEY_ST;

namespace {

bool g_pilot_active = false;
regmap::CcsPermit g_permit{regmap::CcsPermit::Program::Marlet};
bool g_stallSeen = false;  // a stall the loop's own lease saw, not yet acted on
std::uint16_t g_seen_leaves = 0;  // the driver's own leaves of running accounted for

regmap::RegisterMap Map() { return regmap::RegisterMap(MeterSMPtr); }
common::TimeStamp Now() { return common::MonotonicNow(); }
std::int64_t Since(common::TimeStamp t) { return common::ElapsedMs(t); }
void Sleep(std::int64_t ms) { platform::GetClock().SleepMs(ms); }

// Stores the version most significant byte first: 0x01020304 would become the bytes 1, 2, 3, 4. It
// has to run again after each clearing of the frame segment.
void WriteVersion() {
    for (int i = 0; i < 4; ++i) PLCShmPtr[kVersionAt + i] = static_cast<std::uint8_t>(_PLC_FW_MODULE_VERSION_ >> (24 - 8 * i));
}

// Raises the next standby request after a reset: the software version until
// it was confirmed, else a new key when one is due, else the network check.
void RearmModemManagement(bool pauseAfterKey) {
    if (!fgVSSWVER_Cnf) {
        RaiseRequest(fgVSSWVER_Req, fgVSSWVER_Cnt);
        nSystemStatus = 0x0BA00000;
    } else if (bupdate_CM_Set_Key == 1) {
        NID_Generator();
        if (pauseAfterKey) PauseLoop(300);
        fg_CMSETKEYReqSend = 1;
        fg_CMSETKEYCnfSend = 0;
        ++fg_CMSETKEYReqSendCnt;
        nSystemStatus = 0x0B600800;
        // Cleared as soon as the request is raised, so a later rearm asks for the network check
        // unless something marks the key as due again.
        bupdate_CM_Set_Key = 0;
    } else {
        RaiseRequest(fgVSNWINFO_Req, fgVSNWINFO_Cnt);
    }
}

// Asks the driver for a modem reset and gives it time to act.
void RequestModemReset() {
    // DIN_State_reset clears this flag, so a caller that needs both must reset the state first and
    // ask for the modem reset afterwards. The pause goes through PauseLoop to keep the progress
    // stamp fresh for the whole 7 seconds.
    StoreWord(kResetFlag, 1);
    PauseLoop(7000);
    QCA7K_Reset_ST = Now();
}

// The frame segment carries the network key on its way to the modem: one
// found already there (made earlier or by someone else) is made private to
// this program's user, and one of another user is refused.
bool MakeSegmentPrivate(int key, std::string* error) {
    shmid_ds ds{};
    // Size 0 and no flags look up an existing segment without creating one.
    int id = shmget(key, 0, 0);
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) {
        *error = "segment gone";
        return false;
    }
    // Owner and creator are both compared, because System V grants the owner's access rights to
    // either of them.
    if (ds.shm_perm.uid != geteuid() || ds.shm_perm.cuid != geteuid()) {
        *error = "segment of another user";
        return false;
    }
    if ((ds.shm_perm.mode & 0777) == 0600) return true;
    // Only the nine permission bits are replaced; status bits kept in the same field stay as they
    // were.
    ds.shm_perm.mode = static_cast<decltype(ds.shm_perm.mode)>((ds.shm_perm.mode & ~0777u) | 0600);
    if (shmctl(id, IPC_SET, &ds) != 0) {
        *error = "segment mode cannot be set";
        return false;
    }
    return true;
}

// TT_match_response: how long a vehicle waits for CM_SLAC_PARM.CNF.
constexpr std::int64_t kParmAnswerWithinMs = 200;

// Three hours. The division drops the fraction, so 10,800,999 ms still counts as 10800 and the
// limit is passed at 10,801,000 ms.
bool ResetAgeExceeded() { return Since(QCA7K_Reset_ST) / 1000 > 10800; }

// Begins SLAC again without leaving state 1: pending answers are dropped and the vehicle gets a
// new 50 second wait for its first message.
void RestartSlac() {
    nSystemStatus = 0x01000000;
    SLAC_Param_Reset();
    nTT_EVSE_SLAC_INIT = Now();
}

void SetResult(std::uint8_t result) { nSystemStatus = (nSystemStatus & 0xFFFFFF00u) | result; }

// SLAC supervision of state 1, by the MMTYPE field.
void SlacSupervision() {
    switch (StatusMMType()) {
    case 0x0000:
        if (Since(nTT_EVSE_SLAC_INIT) > 50000) {
            SetResult(0xFE);
            DINState = 255;
        }
        break;
    case 0x6064:
        // The transmit handler clears the flag when it answers, so a flag still up after 100 ms
        // means the confirmation never went out.
        if (Since(nTP_MATCH_RESPONSE) > 100 && fgCMSLACPARMReqSend) RestartSlac();
        break;
    case 0x6065:
        // The longer limit is tested first, since a wait of 1300 ms would also satisfy the 100 ms
        // test. Between the two, the confirmation is queued again, and sending it restarts
        // nTT_MATCH_SEQUENCE.
        if (Since(nTT_MATCH_SEQUENCE) > 1200) {
            nSystemStatus = 0x01000000;
            DINState = 0;
            nCM_SLAC_PARM_CNF_Cnt = 0;
            nTT_EVSE_SLAC_INIT = Now();
        } else if (Since(nTT_MATCH_SEQUENCE) > 100) {
            fgCMSLACPARMReqSend = 1;
            fgCMSTARTATTENCHARIndSend = 0;
            nTT_EVSE_MATCH_MNBC = Now();
        }
        break;
    case 0x606A:
    case 0x6076:
    case 0x6086:
    case 0xA14E:
        if (Since(nTT_EVSE_MATCH_MNBC) > 600) {
            // The sounding time is over. If a valid start message was seen, the missing flags are
            // forced so that the report goes out with what has arrived: with 7 profiles,
            // AttenuationAverages divides by 7, and with none it reports zeros.
            if (fgCMSTARTATTENCHARIndSend) {
                fgCMMNBCSOUNDIndSend = 1;
                fgCMATTENPROFILEIndSend = 1;
            } else {
                fgCMSTARTATTENCHARIndSend = fgCMMNBCSOUNDIndSend = fgCMATTENPROFILEIndSend = 0;
                DINState = 0;
            }
        }
        break;
    case 0x606E:
        if (Since(nTT_MATCH_RESPONSE) > 200) {
            // The count rises with each report sent. Unanswered reports are repeated at counts 1,
            // 2 and 3; at 4 the session fails, so the vehicle gets four reports in total.
            if (nCM_ATTN_CHAR_IND_Cnt > 3) {
                SetResult(0xFE);
                DINState = 255;
            } else {
                // The transmit handler sends the report only when all three flags are up, and
                // clears them together afterwards.
                fgCMSTARTATTENCHARIndSend = fgCMMNBCSOUNDIndSend = fgCMATTENPROFILEIndSend = 1;
                nTT_MATCH_RESPONSE = Now();
            }
        }
        break;
    case 0x606F:
        if (Since(nTT_EVSE_MATCH_SESSION) > 10000) RestartSlac();
        break;
    case 0x607C:
        if (Since(nTT_MATCH_JOIN) > 100) RestartSlac();
        break;
    case 0x607D:
        if (Since(nTP_MATCH_RESPONSE) > 12000) {
            RestartSlac();
        } else if (EVSE_State == 2) {
            // The match is confirmed, so the session moves on to IPv6. The key used for this
            // vehicle is marked for replacement at the next rearm.
            DINState = 2;
            nSystemStatus = 0x02000000;
            bupdate_CM_Set_Key = 1;
        }
        break;
    default:
        break;
    }
}

}  // namespace

// Writes straight into the register map and leaves nSystemStatus alone, so the value stands only
// until the next UpdateSystemStatus overwrites it.
void SetSystemStatus(std::uint8_t phase, std::uint8_t mid1, std::uint8_t mid0, std::uint8_t result) {
    if (!MeterSMPtr) return;
    std::uint8_t* p = MeterSMPtr + regmap::SHRMEM_CCS_PLC_STATUS.offset;
    p[0] = phase;
    p[1] = mid1;
    p[2] = mid0;
    p[3] = result;
}

void UpdateSystemStatus() { Map().set(regmap::SHRMEM_CCS_PLC_STATUS, nSystemStatus); }

void UpdateCCSMacStatus() {
    auto map = Map();
    // The address is published once per vehicle, while the status is exactly 0x03000000. The valid
    // mark is set after the six bytes, and standby clears it for the next vehicle.
    if (nSystemStatus != 0x03000000 || map.get(regmap::ccsb::SHRMEM_CCS_PEV_MAC_VALID) != 0) return;
    std::uint8_t* mac = map.bytes(regmap::ccsb::SHRMEM_CCS_PEV_MAC);
    std::memcpy(mac, CM_SLAC_MATCHREQ_Form + 21, 6);
    map.set(regmap::ccsb::SHRMEM_CCS_PEV_MAC_VALID, 1);
    common::PrintLinef("[Marlet][%d]Mac id: %d:%d:%d:%d:%d:%d ", 891, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// Drops pending SLAC answers and retry counts only. Time stamps, EVSE_State and nSystemStatus are
// left to the caller.
void SLAC_Param_Reset() {
    fgCMSLACPARMReqSend = fgCMSTARTATTENCHARIndSend = fgCMMNBCSOUNDIndSend = fgVSATTENCHARIndSend = 0;
    fgCMATTENPROFILEIndSend = fgCMATTNCHARRspSend = fgSLACMATCHReqSend = 0;
    nCM_SLAC_PARM_CNF_Cnt = nCM_ATTN_CHAR_IND_Cnt = 0;
}

void System_Var_Reset() {
    for (std::size_t off : {kTxBufIdx, kTxExeIdx, kTxBufNum, kRxBufIdx, kRxExeIdx, kRxBufNum}) StoreByte(off, 0);
    Ring_Clear();
    StoreWord(kResetCount, 0);
    timer_init();
    g_pilot_active = false;
    fgVSSWVER_Cnt = fgVSNWINFO_Cnt = fg_CMSETKEYReqSendCnt = 0;
    SLAC_Param_Reset();
    Flag_CloseTCP = 0;
    isHandshake = 1;
    StoreWord(kPhyState, PHY_START);
    StoreWord(kResetFlag, 0);
    DINState = 0;
    Ipv6State = 0;
    QCA7k_PowerOn = 0;
}

void System_Var_Init() {
    fgVSNWINFO_Req = 0;
    fgVSSWVER_Req = 0;
    nIntCause = 0;
    bChargingFlow = 0;
    QCA7K_Reset_ST = Now();
    System_Var_Reset();
}

// Ends whatever session there was and clears the whole frame segment, including the values
// System_Var_Reset has just stored there. fgVSSWVER_Cnf and bupdate_CM_Set_Key are not touched
// here, because RearmModemManagement picks the next request from them.
void DIN_State_reset() {
    ++nSessionResetCnt;
    g_seen_leaves = 0;  // the clear below zeroes the driver's count
    v6_memory_assign();
    System_Var_Reset();
    mdbcln_conn_init();
    SDPcln_conn_init();
    std::memset(PLCShmPtr, 0, kFrameSegmentSize);
    DINState = EVSE_State = Ipv6State = SECC_State = V2GPhase = 0;
    // Whatever ended the session, nothing of it stays armed for the next vehicle.
    V2G_SessionReset();
    nSystemStatus = 0x0B000000;
    isHandshake = 1;
    nUDP_Timeout = nTCP_Timeout = 60000;
    WriteVersion();
}

// Tells whether a vehicle is present, bridging pilot drops of up to one second, and tears the
// session down when the drop lasts longer. If the pilot was last good at 5000 ms, a bad reading at
// 5800 still returns 1, while one at 6001 resets everything and returns 0. Callers must expect
// this side effect, including the pause of a modem reset.
int DIN_GetChargingStatus() {
    std::uint8_t pilot = Map().get(regmap::SHRMEM_CCS_PILOT_STATE);
    if (pilot >= 3 && pilot <= 5) {
        g_pilot_active = true;
        nPilotStime = Now();
        return 1;
    }
    if (!g_pilot_active) return 0;
    if (Since(nPilotStime) <= 1000) return 1;

    // The vehicle is gone.
    g_pilot_active = false;
    // The result is saved because the reset overwrites the status: 0x030000FE becomes 0x0B000000
    // and then 0x0B0000FE. It also decides whether the failed session calls for a modem reset.
    std::uint8_t result = static_cast<std::uint8_t>(nSystemStatus);
    DIN_State_reset();
    nSystemStatus = (nSystemStatus & 0xFFFFFF00u) | result;
    if (result == 0xFE || result == 0xFF || ResetAgeExceeded()) RequestModemReset();
    RearmModemManagement(true);
    return 0;
}

// Repeats an unanswered management request after its own wait and zeroes its count once it is
// confirmed. More than ten tries, or a modem running too long since its last reset, lead to a full
// reset below.
void Task_Standby() {
    switch (StatusMMType()) {
    case 0x0000:
        if (!fgVSSWVER_Cnf) RaiseRequest(fgVSSWVER_Req, fgVSSWVER_Cnt);
        break;
    case 0x6008:
        if (Since(nCM_SET_KEY_ST) > 300 && !fg_CMSETKEYReqSend && !fg_CMSETKEYCnfSend)
            RaiseRequest(fg_CMSETKEYReqSend, fg_CMSETKEYReqSendCnt);
        break;
    case 0x6009: fg_CMSETKEYReqSendCnt = 0; break;
    case 0xA000:
        if (Since(nVS_SW_VER_ST) > 200) RaiseRequest(fgVSSWVER_Req, fgVSSWVER_Cnt);
        break;
    case 0xA001: fgVSSWVER_Cnt = 0; break;
    case 0xA038:
        if (Since(nVS_NW_INFO_ST) > 400) RaiseRequest(fgVSNWINFO_Req, fgVSNWINFO_Cnt);
        break;
    case 0xA039:
        if (fgVSNWINFO_Cnf) {
            fgVSNWINFO_Cnf = 0;
            fgVSNWINFO_Cnt = 0;
            nSystemStatus = 0x0B000000;
        }
        break;
    default: break;
    }

    bool due = fgVSSWVER_Cnt > 10 || fgVSNWINFO_Cnt > 10 || fg_CMSETKEYReqSendCnt > 10 ||
               (QCA7k_PowerOn == 1 && ResetAgeExceeded());
    if (!due) return;
    // When the key request or the network check got no answer, the old key is not relied on and a
    // new one is made after the reset.
    if (fgVSNWINFO_Cnt > 10 || fg_CMSETKEYReqSendCnt > 10) {
        bupdate_CM_Set_Key = 1;
        fgVSNWINFO_Req = 0;
    }
    DIN_State_reset();
    RequestModemReset();
    RearmModemManagement(false);
}

void DIN_Controller() {
    switch (DINState) {
    case 0:
        if (QCA7k_PowerOn == 1 && DIN_GetChargingStatus() == 1) {
            // The vehicle's first CM_SLAC_PARM.REQ may have been decoded in
            // this very pass, before the charging flow was on: it is still
            // answered when it is fresh (within the vehicle's wait for the
            // confirmation), so SLAC starts on the first request.
            bool parmPending = fgCMSLACPARMReqSend && Since(nTP_MATCH_RESPONSE) <= kParmAnswerWithinMs;
            DINState = 1;
            nSystemStatus = 0x01000000;
            // This also clears the request flag, which is why parmPending was worked out
            // beforehand and the flag and its status are put back after it.
            SLAC_Param_Reset();
            if (parmPending) {
                fgCMSLACPARMReqSend = 1;
                nSystemStatus = 0x01606400;
            }
            nTT_EVSE_SLAC_INIT = Now();
        } else if (QCA7k_PowerOn == 0) {
            std::uint16_t phy = LoadWord(kPhyState);
            if (phy == PHY_SYNC) nSystemStatus = 0x09000000;
            else if (phy == PHY_RUN) nSystemStatus = 0;
        }
        break;
    case 1:
        nSystemStatus |= 0x01000000;
        // A result byte set elsewhere ends SLAC here. A vehicle that rejects the attenuation
        // report, for example, leaves 0x01606FFF, and the state becomes 255.
        if ((nSystemStatus & 0xFF) == 0xFE || (nSystemStatus & 0xFF) == 0xFF) {
            DINState = 255;
            SLAC_Param_Reset();
        } else {
            SlacSupervision();
        }
        break;
    case 2:
        IPv6_StatMachine();
        if (Ipv6State == 6) {
            DINState = 3;
            nSystemStatus = 0x03000000;
        }
        break;
    case 3:
        SECC_StateMachine();
        if (SECC_State == 3 && Since(UDP_MSG_StartTime) > static_cast<std::int64_t>(nUDP_Timeout)) {
            DINState = 255;
            nSystemStatus = 0x030000FE;
            SECC_State = 255;
        } else if (SECC_State == 254) {
            DINState = 4;
            nSystemStatus = 0x04000000;
        } else if (SECC_State == 255) {
            DINState = 255;
            nSystemStatus = 0x030000FF;
        }
        break;
    case 4:
        SECC_StateMachine();
        // Listening is tried once: a nonzero return fails the session, and zero starts the wait
        // for the connection.
        if (V2G_TCP_Listen() != 0) {
            DINState = 255;
            nSystemStatus = 0x030000FF;
        } else {
            DINState = 5;
            nSystemStatus = 0x05000000;
            TCP_MSG_StartTime = Now();
        }
        break;
    case 5:
        SECC_StateMachine();
        if (V2G_TCP_WaitConnection() != 0) {
            DINState = 6;
            nSystemStatus = 0x06000000;
            SDP_ReleaseUdpPort();
            V2G_MSG_Sequence_StartTime = Now();
        } else if (Since(TCP_MSG_StartTime) > static_cast<std::int64_t>(nTCP_Timeout)) {
            DINState = 255;
            nSystemStatus = 0x050000FE;
        }
        break;
    case 6:
        // The V2G side reports its end through V2GPhase: 21 leads to the orderly close, 253 to 255
        // to the failed state.
        if (V2GPhase == 253 || V2GPhase == 254 || V2GPhase == 255) DINState = 255;
        else if (V2GPhase == 21) DINState = 7;
        break;
    case 7:
        nSystemStatus = 0x07000000;
        Flag_CloseTCP = 1;
        DINState = 8;
        break;
    case 8:
        nSystemStatus = 0x08000000;
        if (Flag_CloseTCP) DINState = 10;
        break;
    case 10:
        // The session rests here, with SLAC answers suppressed, until the pilot shows that the
        // vehicle has left.
        nSystemStatus = 0x0A000000;
        SLAC_Param_Reset();
        break;
    default:  // 255 failed
        SLAC_Param_Reset();
        break;
    }
}

namespace {

// The driver left its running state on its own (failed transfer, lost
// signature): the chip may have started afresh, so the modem is taken through
// the whole management chain again, as at start-up. The driver counts these
// leaves in the segment, so one that came and went while this process slept
// (the decoder waits seconds for the modem) is not missed.
void WatchDriver() {
    std::uint16_t leaves = LoadWord(kDriverLeaves);
    // Compared for inequality, not order, so a counter that wraps around is still noticed.
    if (leaves == g_seen_leaves) return;
    g_seen_leaves = leaves;
    // Without power-on and confirmations no new SLAC can start, and the rearm has to begin with
    // the software version.
    QCA7k_PowerOn = 0;
    fgVSSWVER_Cnf = 0;
    fg_CMSETKEYCnfSend = 0;
    fgVSNWINFO_Cnf = 0;
    RearmModemManagement(false);
}

}  // namespace

namespace {

// A pause of `ms` that stamps `stamp` at least every kPauseSliceMs.
constexpr std::int64_t kPauseSliceMs = 20;
void PauseStamping(std::int64_t ms, void (*stamp)()) {
    // The end is fixed once and the rest recomputed from the clock, so oversleeping does not add
    // up. A pause of 50 ms is slept as 20, 20 and 10. The stamp is also made once at the end, even
    // for a pause of zero.
    const std::int64_t end = platform::GetClock().MonotonicMs() + ms;
    for (std::int64_t left = ms; left > 0; left = end - platform::GetClock().MonotonicMs()) {
        stamp();
        Sleep(std::min(left, kPauseSliceMs));
    }
    stamp();
}

}  // namespace

// Renews the loop's lease and rechecks the permit. It also runs inside long pauses, where no
// session can be ended, so a stall is only remembered here and WatchChain acts on it.
void StampLoopProgress() {
    if (!MeterSMPtr) return;
    auto map = Map();
    const std::int64_t now = platform::GetClock().MonotonicMs();
    regmap::StampProgress(map, regmap::MARLET_PROGRESS, now);
    // Whatever broke the permit under a vehicle, the session answers
    // EVSE_EmergencyShutdown while it stays broken.
    EVSE_ChainBroken = regmap::Broken(g_permit.Check(map, now)) ? 1 : 0;
    if (g_permit.Inputs() == regmap::PermitBreak::OwnStall) g_stallSeen = true;
}

void PauseLoop(std::int64_t ms) { PauseStamping(ms, StampLoopProgress); }

// The driver process stamps a field of its own, so a stall of one process is not hidden by the
// other still running.
void StampDriverProgress() {
    if (!MeterSMPtr) return;
    regmap::RegisterMap map(MeterSMPtr);
    regmap::StampProgress(map, regmap::MARLET_DRIVER_PROGRESS, platform::GetClock().MonotonicMs());
}

void PauseDriver(std::int64_t ms) { PauseStamping(ms, StampDriverProgress); }

// The remembered stall is consumed whatever the state, so one seen outside a running V2G session
// cannot end a later session.
void WatchChain() {
    if (!MeterSMPtr) return;
    StampLoopProgress();
    // Held off longer than the lease, the loop finds its peers took the
    // chain as broken: the session does not go on where it stopped.
    if (std::exchange(g_stallSeen, false) && DINState == 6 && V2GPhase == 0) {
        V2G_SessionReset();
        nSystemStatus = (nSystemStatus & 0xFFFFFF00u) | 0xFFu;
        V2GPhase = 255;
        Flag_CloseTCP = 1;
        common::PrintLine("[Marlet] Held off longer than the lease: V2G session ended");
    }
}

void Task_Schedular(int /*fd*/) {
    WatchChain();
    WatchDriver();
    IF_GreenPHY_Handler();
    if (DIN_GetChargingStatus() == 1) {
        // The first pass with a vehicle drops the standby status. That also wipes the status of a
        // request decoded just before, which DIN_Controller restores.
        if (QCA7k_PowerOn == 1 && bChargingFlow == 0) {
            bChargingFlow = 1;
            nSystemStatus = 0;
        }
        V2G_Service();
        if (Ipv6State != 0) knet_rutine();
        UDP_Data_Decode();
        DIN_Controller();
        if (Since(TickTime) > 9) {
            TickTime = Now();
            Excep_TMR0_CMIA0();
        }
        UpdateSystemStatus();
        UpdateCCSMacStatus();
        Sleep(2);
        return;
    }
    if (LoadWord(kPhyState) == PHY_RUN) {
        Task_Standby();
        UpdateSystemStatus();
        auto map = Map();
        // The valid mark goes before the address it vouches for. The copy in the match request is
        // cleared too, so the last vehicle's address is not published again.
        map.set(regmap::ccsb::SHRMEM_CCS_PEV_MAC_VALID, 0);
        std::memset(map.bytes(regmap::ccsb::SHRMEM_CCS_PEV_MAC), 0, 6);
        std::memset(CM_SLAC_MATCHREQ_Form + 21, 0, 6);
    } else {
        QCA7k_PowerOn = 0;
    }
    bChargingFlow = 0;
    // Without a vehicle the loop runs at a slower pace: 50 ms between passes instead of 2.
    Sleep(50);
}

// Pulls the modem's reset line low, lets it go and waits for the modem to start. The pauses add up
// to at most 20 + 100 + 500 + 120 + 5000 = 5740 ms, which fits in the 7000 ms of
// RequestModemReset.
void PLC_Reset() {
    // A segment cleared meanwhile keeps its state 0: the driver then starts afresh.
    if (std::uint16_t phy = LoadWord(kPhyState); phy == PHY_RUN) MovePhyState(PHY_RUN, PHY_SYNC);
    // Atomic, because both processes have the frame segment mapped.
    SegWord(kResetCount).fetch_add(1, std::memory_order_acq_rel);
    auto& gpio = platform::GetGpio();
    gpio.Write(QCA7K_GPIO_RESET, 0);
    bool readable = gpio.ReadChar(QCA7K_GPIO_RESET).has_value();
    PauseDriver(20);
    if (!readable) {
        SetSystemStatus(9, 0, 0, 255);
        return;
    }
    // The level is read back and written again up to five times, since a single write may not have
    // taken effect.
    for (int i = 0; i < 5; ++i) {
        if (gpio.ReadChar(QCA7K_GPIO_RESET) == '0') break;
        gpio.Write(QCA7K_GPIO_RESET, 0);
        PauseDriver(20);
    }
    PauseDriver(500);
    for (int i = 0; i < 6; ++i) {
        gpio.Write(QCA7K_GPIO_RESET, 1);
        PauseDriver(20);
        // The sixth try is not read back; the start-up wait follows in either case.
        if (i == 5 || gpio.ReadChar(QCA7K_GPIO_RESET) == '1') break;
    }
    PauseDriver(5000);
    QCA7K_SYNC_StartTime = Now();
}

void Marlet_LoadDefaults() {
    nSystemStatus = 0;
    DINState = 0;
    QCA7k_PowerOn = 0;
    bChargingFlow = 0;
    bupdate_CM_Set_Key = 1;
    fgVSSWVER_Req = fgVSSWVER_Cnf = fgVSSWVER_Cnt = 0;
    fgVSNWINFO_Req = fgVSNWINFO_Cnf = fgVSNWINFO_Cnt = 0;
    fg_CMSETKEYReqSend = fg_CMSETKEYCnfSend = fg_CMSETKEYReqSendCnt = 0;
    Flag_CloseTCP = V2GPhase = EVSE_State = SECC_State = Ipv6State = 0;
    isHandshake = 1;
    nUDP_Timeout = nTCP_Timeout = 60000;
    SLAC_Param_Reset();
    g_pilot_active = false;
    g_seen_leaves = 0;
    EVSE_ChainBroken = 0;
    g_permit = regmap::CcsPermit{regmap::CcsPermit::Program::Marlet};
    g_stallSeen = false;
    PLC_State_Machine = 0;
    nIntCause = 0;
    nLinkCounters = LinkCounters{};
    MME_LoadDefaults();
    knet_LoadDefaults();
}

// The pointers are bound first because the resets write through them. System_Var_Init comes after
// DIN_State_reset, which leaves the segment zeroed, so that the driver finds PHY_START there.
void Marlet_Setup(std::uint8_t* registerMap, std::uint8_t* frameSegment) {
    MeterSMPtr = registerMap;
    FrameSegment_Bind(frameSegment);
    Knet_BindLink();
    std::memset(PLCShmPtr, 0, kFrameSegmentSize);
    v6_memory_assign();
    DIN_State_reset();
    System_Var_Init();
    mdbcln_conn_init();
    SDPcln_conn_init();
    WriteVersion();
}

int Marlet_Main(const MarletStart& start) {
    std::string error;
    // The lock is taken before any shared memory is touched, so a second instance cannot clear the
    // segment of a running one.
    if (start.instanceName && !platform::HoldInstanceLock(start.instanceName, &error)) {
        common::PrintLinef("[Marlet]%s", error.c_str());
        return 1;
    }
    std::uint8_t* map = platform::AttachSegment(start.mapKey, regmap::kMapSize, false, 0777, &error);
    if (!map) {
        platform::ReportInitFailure("SharedRegisterMap", error);
        return 1;
    }
    std::uint8_t* segment = platform::AttachSegment(start.segmentKey, kFrameSegmentSize, true, 0600, &error);
    if (!segment || !MakeSegmentPrivate(start.segmentKey, &error)) {
        platform::ReportInitFailure("ModemFrameSegment", error);
        return 1;
    }
    // Both processes (the driver is forked below) vouch for the CCS
    // outlet's energy: they run at the power path's priority.
    platform::EnterPowerPath();
    int fd = SPI_init();
    if (fd < 0) return -1;
    Marlet_Setup(map, segment);
    platform::GetGpio().Write(QCA7K_GPIO_RESET, 1);
    NID_Generator();
    // Forked only after setup, so the child inherits the attached segments and the prepared
    // values. Later changes to plain globals stay within the process that makes them.
    pid_t child = GreenPHY_StateMachine(fd, start.forkFn ? start.forkFn : ::fork);
    if (child < 0) {
        SPI_close();
        platform::ReportInitFailure("fork", "no driver process");
        return 1;
    }
    SPI_close();  // the driver process has its own
    TickTime = Now();
    for (;;) Task_Schedular(fd);
}

}  // namespace plc
