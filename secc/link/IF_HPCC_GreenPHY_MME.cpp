// Management messages between the controller and its own modem: software
// version, key setting and network information. The SLAC messages of a
// vehicle session are decoded through MMEDecode_Session.
#include <cstring>

#include "IF_HPCC_GreenPHY.h"
#include "IF_Main.h"
#include "clock.h"
#include "link_seams.h"
#include "ram_drv.h"

namespace plc {

namespace {
// Locally administered address, used until the modem has told its own.
constexpr std::uint16_t kDefaultMac[3] = {0x0256, 0x5400, 0x0001};
constexpr std::uint8_t kModemLocalMac[6] = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x01};
constexpr std::uint8_t kVendorOui[3] = {0x00, 0xB0, 0x52};
}  // namespace

// The same address is held twice, here as words and in MAC_EVSE as bytes: 0x0256 stands for the
// bytes 02 56. MME_LoadDefaults and OnSwVerCnf set both together, and they must stay equal.
std::uint16_t MACAddress[3] = {kDefaultMac[0], kDefaultMac[1], kDefaultMac[2]};
std::uint8_t MAC_EVSE[6] = {0x02, 0x56, 0x54, 0x00, 0x00, 0x01};
std::uint16_t EV_MACAddress[3] = {0xFFFF, 0xFFFF, 0xFFFF};
// One build buffer serves every management message. Encode_Packet copies it into a transmit slot,
// so the next message may be built as soon as that call returns.
std::uint8_t SPI_MMEsFormatHeader[130];
std::uint8_t VSSWVER_CNFMsgForm[300];
std::uint8_t VSNWINFO_CNFMsgForm[88];
std::uint8_t CM_SETKEYCNF_Form[14];
std::uint8_t CM_SLAC_MATCHREQ_Form[66];

void MME_LoadDefaults() {
    std::memcpy(MACAddress, kDefaultMac, sizeof(MACAddress));
    for (int i = 0; i < 3; ++i) {
        MAC_EVSE[2 * i] = static_cast<std::uint8_t>(kDefaultMac[i] >> 8);
        MAC_EVSE[2 * i + 1] = static_cast<std::uint8_t>(kDefaultMac[i]);
    }
    // Back to broadcast, with the stored match request cleared, so that nothing of the previous
    // vehicle carries over.
    std::memset(EV_MACAddress, 0xFF, sizeof(EV_MACAddress));
    std::memset(CM_SLAC_MATCHREQ_Form, 0, sizeof(CM_SLAC_MATCHREQ_Form));
}

namespace {

// Destination, our source address, EtherType, MMV and MMTYPE; the rest zero.
void BuildHeader(const std::uint8_t dest[6], std::uint8_t mmv, std::uint16_t mmtype) {
    // The requests are sent as 60 bytes but fill fewer. Without this, bytes of the previous
    // message, the network key among them, would go out in the rest.
    std::memset(SPI_MMEsFormatHeader, 0, sizeof(SPI_MMEsFormatHeader));
    std::memcpy(SPI_MMEsFormatHeader, dest, 6);
    for (int i = 0; i < 3; ++i) {
        SPI_MMEsFormatHeader[6 + 2 * i] = static_cast<std::uint8_t>(MACAddress[i] >> 8);
        SPI_MMEsFormatHeader[7 + 2 * i] = static_cast<std::uint8_t>(MACAddress[i]);
    }
    SPI_MMEsFormatHeader[12] = 0x88;
    SPI_MMEsFormatHeader[13] = 0xE1;
    SPI_MMEsFormatHeader[14] = mmv;
    // MMTYPE goes low byte first, unlike the EtherType above: 0x6008 is sent as 08 60.
    SPI_MMEsFormatHeader[15] = static_cast<std::uint8_t>(mmtype);
    SPI_MMEsFormatHeader[16] = static_cast<std::uint8_t>(mmtype >> 8);
}

// VS_SW_VER.CNF: the modem's address becomes the station's own.
void OnSwVerCnf(std::uint32_t status, std::size_t copyLen, bool standby, const std::uint8_t* frame) {
    nSystemStatus = status;
    // The source address is saved first, because frame points into the receive slot and
    // MMEPacketCP releases that slot.
    std::uint8_t src[6];
    std::memcpy(src, frame + 6, 6);
    MMEPacketCP(VSSWVER_CNFMsgForm, 17, copyLen);
    for (int i = 0; i < 3; ++i) MACAddress[i] = static_cast<std::uint16_t>(src[2 * i] << 8 | src[2 * i + 1]);
    std::memcpy(MAC_EVSE, src, 6);
    // The address is taken over even when this returns. In standby only the first confirmation
    // goes on to request the key setting; with a vehicle present, each one does.
    if (MACAddress[0] == 0 || (standby && fgVSSWVER_Cnf)) return;
    fgVSSWVER_Cnf = 1;
    fgVSSWVER_Cnt = 0;
    RaiseRequest(fg_CMSETKEYReqSend, fg_CMSETKEYReqSendCnt);
}

void OnNwInfoCnf(std::uint32_t status) {
    nSystemStatus = status;
    MMEPacketCP(VSNWINFO_CNFMsgForm, 19, sizeof(VSNWINFO_CNFMsgForm));
    // The modem is ready once it reports our network identifier; until then the query is repeated
    // after a pause.
    if (std::memcmp(VSNWINFO_CNFMsgForm + 9, NID, sizeof(NID)) == 0) {
        fgVSNWINFO_Cnf = 1;
        QCA7k_PowerOn = 1;
        fgVSNWINFO_Cnt = 0;
        return;
    }
    PauseLoop(2000);
    RaiseRequest(fgVSNWINFO_Req, fgVSNWINFO_Cnt);
}

void OnSetKeyCnf(std::uint32_t status) {
    nSystemStatus = status;
    MMEPacketCP(CM_SETKEYCNF_Form, 19, sizeof(CM_SETKEYCNF_Form));
    // Here 1 counts as acceptance, and a repeated one returns before the long wait. Any other
    // value sends the key request again after a short pause.
    if (CM_SETKEYCNF_Form[0] == 1) {
        if (fg_CMSETKEYCnfSend) return;
        fg_CMSETKEYCnfSend = 1;
        RaiseRequest(fgVSNWINFO_Req, fgVSNWINFO_Cnt);
        fg_CMSETKEYReqSendCnt = 0;
        PauseLoop(7000);  // the modem applies the key
        return;
    }
    PauseLoop(200);
    fg_CMSETKEYCnfSend = 0;
    RaiseRequest(fg_CMSETKEYReqSend, fg_CMSETKEYReqSendCnt);
}

std::uint32_t g_seen_resets = 0;

}  // namespace

void Encode_VSSWVER_REQ_MME() {
    BuildHeader(kModemLocalMac, 0, MMTYPE_VS_SW_VER_REQ);
    // With MMV 0 the payload starts right after MMTYPE, at byte 17. The MMV 1 messages carry two
    // more header bytes, left zero, and start at 19.
    std::memcpy(SPI_MMEsFormatHeader + 17, kVendorOui, 3);
    // Encode_Packet does not pad, so the length given is already the 60 bytes the chip needs at
    // least.
    Encode_Packet(60);
}

void Encode_VSNWINFO_REQ_MME() {
    BuildHeader(kModemLocalMac, 1, MMTYPE_VS_NW_INFO_REQ);
    std::memcpy(SPI_MMEsFormatHeader + 19, kVendorOui, 3);
    Encode_Packet(60);
}

void Encode_CM_SET_KEY_REQ_MME() {
    std::uint8_t dest[6];
    for (int i = 0; i < 3; ++i) {
        dest[2 * i] = static_cast<std::uint8_t>(MACAddress[i] >> 8);
        dest[2 * i + 1] = static_cast<std::uint8_t>(MACAddress[i]);
    }
    // This request goes to the address in MACAddress, which the version confirmation supplies,
    // hence the version query comes first.
    BuildHeader(dest, 1, MMTYPE_CM_SET_KEY_REQ);
    std::uint8_t* p = SPI_MMEsFormatHeader + 19;
    p[0] = 1;   // key type: NMK
    p[9] = 4;   // PID
    p[13] = 1;  // CCo capability
    std::memcpy(p + 14, NID, sizeof(NID));
    p[21] = 1;  // new EKS
    // The key starts at frame byte 19 + 22 = 41. MirrorCopy blanks 16 bytes from that same offset,
    // so the two must change together.
    std::memcpy(p + 22, test_NMK, sizeof(test_NMK));
    Encode_Packet(60);
}

void MMEDecode() {
    std::uint8_t idx = LoadByte(kRxExeIdx) % kRxSlots;
    const std::uint8_t* f = RxSlot(idx);
    std::uint16_t etherType = static_cast<std::uint16_t>(f[12] << 8 | f[13]);
    std::uint16_t mmtype = static_cast<std::uint16_t>(f[15] | f[16] << 8);

    // The count is taken before the status call, which may reset the session. If it changed, the
    // slot must not be released: that would advance the read index of a segment already cleared.
    g_seen_resets = nSessionResetCnt;
    int vehicle = DIN_GetChargingStatus();
    // A session reset clears the whole segment, this frame with it.
    if (g_seen_resets != nSessionResetCnt) return;

    if (!vehicle) {
        if (etherType != ETH_TYPE_HPAV || EVSE_State == 2) {
            MMECleanRX_Packet();
            return;
        }
        // The handlers release the slot through MMEPacketCP, so the default case must do it
        // itself, or the same frame would be decoded again on the next pass.
        switch (mmtype) {
        case MMTYPE_VS_SW_VER_CNF: OnSwVerCnf(0x0BA00100, 88, true, f); break;
        case MMTYPE_VS_NW_INFO_CNF: OnNwInfoCnf(0x0BA03900); break;
        case MMTYPE_CM_SET_KEY_CNF: OnSetKeyCnf(0x0B600900); break;
        default: MMECleanRX_Packet(); break;
        }
        return;
    }
    if (etherType == ETH_TYPE_HPAV && EVSE_State != 2) {
        switch (mmtype) {
        case MMTYPE_CM_SET_KEY_CNF: OnSetKeyCnf(0x01600900); return;
        case MMTYPE_VS_SW_VER_CNF: OnSwVerCnf(0x01A00100, 300, false, f); return;
        case MMTYPE_VS_NW_INFO_CNF: OnNwInfoCnf(0x01A03900); return;
        default: break;
        }
    }
    MMEDecode_Session(etherType, mmtype);
}

void IF_GreenPHY_TxHandler() {
    // Each flag is cleared before its message is built, so one request gives one attempt to send.
    if (fgVSSWVER_Req) {
        fgVSSWVER_Req = 0;
        nSystemStatus = 0x0BA00000;
        Encode_VSSWVER_REQ_MME();
        nVS_SW_VER_ST = common::MonotonicNow();
    }
    if (fgVSNWINFO_Req) {
        fgVSNWINFO_Req = 0;
        nSystemStatus = 0x0BA03800;
        Encode_VSNWINFO_REQ_MME();
        nVS_NW_INFO_ST = common::MonotonicNow();
    }
    if (fg_CMSETKEYReqSend) {
        fg_CMSETKEYReqSend = 0;
        nSystemStatus = 0x0B600800;
        Encode_CM_SET_KEY_REQ_MME();
        nCM_SET_KEY_ST = common::MonotonicNow();
    }
    // The modem's own requests above go out in any flow; the SLAC messages only while
    // bChargingFlow is 1.
    if (bChargingFlow != 1) return;
    IF_GreenPHY_TxHandler_SLAC();
}

}  // namespace plc
