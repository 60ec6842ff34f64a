// Tarnet's answers to the central system's reservations, availability, cache,
// data transfer, remote start and stop, triggers and unlocks. Each handler
// reads its slot, acts and writes the answer before the dispatcher clears the
// command's bit.
#include <algorithm>
#include <cstring>

#include "clock.h"
#include "command_slots.h"
#include "messages.h"
#include "tarnet.h"

namespace ocppj {

// The result tells the caller whether the command is finished. Of the handlers here only
// UnlockConnectorConf can report false, while it waits for the station, and it must then be called
// again with its slot untouched. A command outside the table counts as finished and gets no answer
// text.
bool Tarnet::ServeCommand(int command) {
    switch (command) {
    case kCmdCancelReservation: CancelReservationConf(); break;
    case kCmdChangeAvailability: ChangeAvailabilityConf(); break;
    case kCmdClearCache: ClearCacheConf(); break;
    case kCmdClearChargingProfile: ClearChargingProfileConf(); break;
    case kCmdDataTransfer: DataTransferConf(); break;
    case kCmdGetCompositeSchedule: GetCompositeScheduleConf(); break;
    case kCmdGetLocalListVersion: GetLocalListVersionConf(); break;
    case kCmdRemoteStartTransaction: RemoteStartTransactionConf(); break;
    case kCmdRemoteStopTransaction: RemoteStopTransactionConf(); break;
    case kCmdReserveNow: ReserveNowConf(); break;
    case kCmdSendLocalList: SendLocalListConf(); break;
    case kCmdSetChargingProfile: SetChargingProfileConf(); break;
    case kCmdTriggerMessage: TriggerMessageConf(); break;
    case kCmdUnlockConnector: return UnlockConnectorConf();
    default: break;
    }
    return true;
}

void Tarnet::CancelReservationConf() {
    CancelReservationSlot& s = CancelReservationOf(*x_);
    // Written first, so that an id of 0 or one that no connector holds leaves this answer
    // standing.
    PutText(s.status, "Rejected");
    if (s.reservationId == 0) return;  // 0 is the mark of a connector without reservation
    for (int c = 1; c <= connectors_; ++c) {
        Reservation& r = runtime_[c - 1].reservation;
        if (r.reservationId != s.reservationId) continue;
        // Zeroing the record also sets its reservationId back to 0. The connector's reserved flag
        // has to go with it, since ReserveNowConf answers Occupied while that flag is set, even on
        // an available connector.
        std::memset(&r, 0, sizeof r);
        fennick::ConnectorRec(*app_, c).reserved = 0;
        PutText(s.status, "Accepted");
        return;
    }
}

// Works in two passes: the first only checks, the second changes flags and files, so a rejection
// leaves every connector as it was. With connector 0 and two connectors, a Preparing connector 2
// refuses an Inoperative request before connector 1 is touched.
void Tarnet::ChangeAvailabilityConf() {
    ChangeAvailabilitySlot& s = ChangeAvailabilityOf(*x_);
    const int c = s.connectorId;
    if (c < 0 || c > connectors_) {
        PutText(s.status, "Rejected");
        return;
    }
    // Any type other than Inoperative is handled as a return to service.
    const bool inoperative = FieldText(s.type) == "Inoperative";
    const int first = c == 0 ? 1 : c, last = c == 0 ? connectors_ : c;
    // A connector being prepared cannot be taken out, a faulted one not put back.
    const std::uint8_t blocking = inoperative ? fennick::kStsPreparing : fennick::kStsFaulted;
    bool busy = false;
    for (int k = first; k <= last; ++k) {
        const std::uint8_t status = fennick::ConnectorRec(*app_, k).status;
        if (status == blocking) {
            PutText(s.status, "Rejected");
            return;
        }
        busy = busy || fennick::IsChargingStatus(status);
    }
    for (int k = first; k <= last; ++k) {
        fennick::ConnectorRec(*app_, k).unavailable = inoperative ? 1 : 0;
        // The stored value is 1 for out of service and 0 for in service, the reverse of what the
        // file name suggests.
        if (!WriteValueFile(StorageDir() + "Cnntr" + std::to_string(k) + "/", "StsAvail", inoperative ? "1" : "0"))
            Log("[Error][Tarnet] StsAvail write failed, connector " + std::to_string(k));
    }
    // A charging connector delays only the way out of service: with connector 1 charging,
    // Inoperative gives Scheduled and a return to service gives Accepted.
    PutText(s.status, inoperative && busy ? "Scheduled" : "Accepted");
}

void Tarnet::ClearCacheConf() {
    ClearCacheSlot& s = ClearCacheOf(*x_);
    std::memset(s.status, 0, sizeof s.status);
    cache_.Clear();
    PutText(s.status, "Accepted");
}

// The request is not read: every vendor gets the same refusal.
void Tarnet::DataTransferConf() { PutText(DataTransferCmdOf(*x_).status, "UnknownVendorId"); }

// Finishing is decided by the station's own flag alone; the general startable test applies to the
// other states.
bool Tarnet::StartableByRemote(int c) const {
    const std::uint8_t status = fennick::ConnectorRec(*app_, c).status;
    if (status == fennick::kStsFinishing) return app_->remoteStartOnFinishingBlocked == 0;
    return fennick::IsStartableStatus(status);
}

// Starts nothing itself: it puts the tag in the station's card mailbox, and AuthMgmt decides it
// like a presented card. AuthMgmt knows the remote start by this slot's Accepted status and
// matching idTag, so both must stay in the slot after acceptance.
void Tarnet::RemoteStartTransactionConf() {
    RemoteStartSlot& s = RemoteStartOf(*x_);
    const std::string idTag = FieldText(s.idTag);
    const std::string purpose = ProfileBodyPurpose(s.profile);
    const int c = s.connectorId;
    // A connector that already carries a card's tag, as AuthMgmt's grant writes it, is not offered
    // for another start.
    auto holdsTag = [&](int k) {
        if (fennick::ConnectorRec(*app_, k).idTag[0] == '\0') return false;
        Log("[Info][Tarnet] receive remotestart when connector idTag has value");
        return true;
    };
    bool accepted = false;
    if (idTag.empty() || app_->authIdTag[0] != '\0') {
        // No card to start with, or the station's own card request is still
        // in the mailbox: it is not overwritten.
    } else if (c >= 1 && c <= connectors_) {
        if (!holdsTag(c) && StartableByRemote(c)) {
            // The profile is set only after the connector has passed its checks, so a start
            // refused there leaves no profile behind. A profile of another purpose, or one
            // SetChgProfile does not take, refuses the whole start.
            if (purpose.empty()) {
                accepted = true;
            } else if (purpose == "TxProfile" && SetChgProfile(c, s.profile) == 1) {
                // Kept at 1 or more, so that a clock reading of 0 still gives a nonzero time.
                runtime_[c - 1].txProfileHoldSince = std::max<std::int64_t>(1, platform::GetClock().MonotonicMs());
                accepted = true;
            }
        }
    } else if (c == -1) {
        // One startable connector is enough here, and a profile sent along is not looked at.
        // Connector 0 matches neither branch and is rejected.
        for (int k = 1; k <= connectors_ && !accepted; ++k)
            if (!holdsTag(k) && StartableByRemote(k)) accepted = true;
    }
    if (!accepted) {
        PutText(s.status, "Rejected");
        std::memset(s.idTag, 0, sizeof s.idTag);
        return;
    }
    // AuthMgmt takes a non-empty authIdTag as a waiting card, so the kind and the connector must
    // be in place along with it.
    app_->authKind = 0;
    // The mailbox uses 0 for no particular connector: -1 becomes 0, and AuthMgmt then grants the
    // card on each startable connector, while 2 stays 2.
    app_->authConnectorId = c == -1 ? 0 : c;
    PutText(app_->authIdTag, idTag);
    PutText(s.status, "Accepted");
    Log("[Info] RemoteStartTransaction trigger authorzied");
}

void Tarnet::RemoteStopTransactionConf() {
    RemoteStopSlot& s = RemoteStopOf(*x_);
    PutText(s.status, "Rejected");
    for (ConnectorRuntime& r : runtime_) {
        // Only a running transaction can be stopped: an idle connector's 0
        // is no transaction.
        if (r.txnStartTime == 0 || r.transactionId != s.transactionId) continue;
        // Only leaves a request on the connector; Accepted means that the running transaction was
        // found, not that it has ended.
        r.remoteStopReq = 1;
        PutText(s.status, "Accepted");
        return;
    }
}

void Tarnet::ReserveNowConf() {
    Reservation& s = ReserveNowOf(*x_);
    const int c = s.connectorId;
    if (c < 1 || c > connectors_) {
        PutText(s.status, "Rejected");
        return;
    }
    Reservation& r = runtime_[c - 1].reservation;
    fennick::ConnectorRecord& cr = fennick::ConnectorRec(*app_, c);
    auto reserve = [&] {
        r = s;
        // The slot has the same type as the connector's record and is copied whole, so the answer
        // field is blanked in the copy.
        std::memset(r.status, 0, sizeof r.status);
        cr.reserved = 1;
        PutText(s.status, "Accepted");
    };
    // Must come before the status checks, or a repeated id would be refused by its own
    // reservation. If the connector holds 7, a new request with 7 replaces it, while 8 gets
    // Occupied. An id of 0 is kept out because it marks a connector without reservation.
    if (s.reservationId != 0 && r.reservationId == s.reservationId) return reserve();
    if (cr.status == fennick::kStsFaulted) PutText(s.status, "Faulted");
    else if (cr.status == fennick::kStsUnavailable) PutText(s.status, "Unavailable");
    // A reservation just made holds the connector before its status says so.
    else if (cr.status != fennick::kStsAvailable || cr.reserved != 0) PutText(s.status, "Occupied");
    else reserve();
}

void Tarnet::TriggerMessageConf() {
    TriggerMessageSlot& s = TriggerMessageOf(*x_);
    const std::string message = FieldText(s.requestedMessage);
    const std::int32_t c = s.connectorId;
    const char* status = "Accepted";
    if (message == "BootNotification") SetBit(*x_, kBitBootNotification);
    else if (message == "DiagnosticsStatusNotification") SetBit(*x_, kBitDiagnosticsStatus);
    else if (message == "FirmwareStatusNotification") SetBit(*x_, kBitFirmwareStatus);
    else if (message == "Heartbeat") SetBit(*x_, kBitHeartbeat);
    else if (message == "MeterValues") {
        // Meter values are refused for connector 0, unlike the status notification below, which
        // takes it; both let -1 through.
        if (c == 0 || c < -1 || c > connectors_) {
            status = "Rejected";
        } else {
            TriggerMeterValues(c);
        }
    } else if (message == "StatusNotification") {
        if (c < -1 || c > connectors_) status = "Rejected";
        else TriggerStatusNotification(c);
    } else {
        status = "NotImplemented";
    }
    PutText(s.status, status);
}

// Runs over several passes. A nonzero unlockConnector_ marks a request under way, so the slot's
// connector is checked and the request raised only in the first pass; later passes look for the
// station's reaction or the end of the wait.
bool Tarnet::UnlockConnectorConf() {
    UnlockConnectorSlot& s = UnlockConnectorOf(*x_);
    platform::Clock& clock = platform::GetClock();
    if (unlockConnector_ == 0) {
        const int c = s.connectorId;
        if (c < 1 || c > connectors_ || fennick::Rating(*app_, c).hasConnectorLock == 0) {
            PutText(s.status, "NotSupported");
            return true;
        }
        std::atomic_ref<std::uint8_t>(fennick::ConnectorRec(*app_, c).unlockReq).store(1, std::memory_order_release);
        unlockConnector_ = c;
        unlockSinceMs_ = clock.MonotonicMs();
    }
    // Unlocked only once the station has taken the request; one it never
    // takes is withdrawn, so no unlock comes long after the answer.
    std::atomic_ref<std::uint8_t> req(fennick::ConnectorRec(*app_, unlockConnector_).unlockReq);
    // Stays null while nothing is decided, and the handler then returns false without writing an
    // answer.
    const char* status = nullptr;
    if (req.load(std::memory_order_acquire) == 0) {
        status = "Unlocked";
    } else if (clock.MonotonicMs() - unlockSinceMs_ >= kUnlockWaitMs) {
        std::uint8_t one = 1;
        // The station may take the request between the load above and this exchange. The exchange
        // withdraws it only if it is still 1; when it fails, the station was first and the answer
        // is Unlocked.
        status = req.compare_exchange_strong(one, 0, std::memory_order_acq_rel) ? "UnlockFailed" : "Unlocked";
    }
    if (status == nullptr) return false;
    PutText(s.status, status);
    Log(std::string("[Info][Tarnet] UnlockConnector ") + std::to_string(unlockConnector_) + ": " + status);
    // Without this reset the next unlock command would skip its checks and be answered for the old
    // connector.
    unlockConnector_ = 0;
    return true;
}

}  // namespace ocppj
