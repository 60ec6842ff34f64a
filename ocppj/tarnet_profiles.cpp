// Tarnet's charging profiles: SetChargingProfile, ClearChargingProfile and
// GetCompositeSchedule, the table's file, and once a second the housekeeping
// of transaction profiles and each connector's limits.
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "clock.h"
#include "files.h"
#include "messages.h"
#include "paths.h"
#include "tarnet.h"

namespace ocppj {

namespace {

// Keeps one table of charging profiles, profiles_, which requests change and a periodic pass turns
// into limits for each connector. A set request is checked against the connector's running
// transaction before it takes a slot; a clear request zeroes slots, and an empty purpose marks a
// slot as free. Changes are made in memory first and then written to the file as a whole table.
// The periodic pass first ties transaction profiles to their transactions or drops them, then
// computes the limits from what remains.
template <std::size_t N>
bool FieldIs(const char (&field)[N], const std::string& text) {
    return FieldText(field) == text;
}

}  // namespace

// The order is that of runtime_: element 0 is connector 1, so the index is the connector number
// less one.
std::vector<ConnectorTxn> Tarnet::Txns() const {
    std::vector<ConnectorTxn> txns;
    for (const ConnectorRuntime& r : runtime_) txns.push_back(ConnectorTxn{r.transactionId, r.txnStartTime});
    return txns;
}

// The table goes out as raw bytes, so the layout of profiles_ is the file format. A directory
// error is not looked at here, because the write that follows reports the failure.
bool Tarnet::WriteProfiles() {
    const std::string path = platform::SystemPath(StorageDir() + "ChgProfile");
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (platform::ReplaceFile(path, &profiles_, sizeof profiles_)) return true;
    Log("[Error][Tarnet] ChgProfile write failed");
    return false;
}

// Returns 1 when the profile took a slot and 0 when it was refused. The body must hold
// kProfileBodySize bytes; the connector is passed apart because it lies outside them.
int Tarnet::SetChgProfile(std::int32_t connectorId, const std::uint8_t* body) {
    ChgProfile p{};
    p.connectorId = connectorId;
    std::memcpy(reinterpret_cast<std::uint8_t*>(&p) + kProfileBodyOffset, body, kProfileBodySize);
    std::memset(p.zero, 0, sizeof p.zero);

    float lo = 0, hi = 0;
    ProfileRange(*app_, connectors_, connectorId, FieldText(p.chargingRateUnit), &lo, &hi);
    // A limit out of range is only logged and the profile is still stored. A startPeriod of -1
    // marks an unused period, which is skipped.
    for (const SchedulePeriod& sp : p.chargingSchedulePeriod)
        if (sp.startPeriod != -1 && (sp.limit > hi || sp.limit < lo)) Log("[Info] Profile period limit is over range\n");
    if (p.stackLevel > kMaxStackLevel || p.stackLevel < 0) {
        Log("[Info] Profile stack level is overflow \n");
        return 0;
    }
    // Three passes choose the slot, and the first hit stands: the same profile id, then the same
    // purpose and stack level, then a free slot. With id 7 stored as TxDefaultProfile at level 1,
    // a new id 9 of that purpose and level replaces it rather than taking a free slot.
    ChgProfile* target = nullptr;
    for (ChgProfile& s : profiles_.slot)
        if (!target && s.chargingProfilePurpose[0] && s.chargingProfileId == p.chargingProfileId) target = &s;
    for (ChgProfile& s : profiles_.slot)
        if (!target && s.chargingProfilePurpose[0] && s.stackLevel == p.stackLevel &&
            FieldIs(s.chargingProfilePurpose, FieldText(p.chargingProfilePurpose)))
            target = &s;
    for (ChgProfile& s : profiles_.slot)
        if (!target && s.chargingProfilePurpose[0] == '\0') target = &s;
    if (!target) {
        Log("[Info] Profile buffer is full\n");
        return 0;
    }
    *target = p;
    WriteProfiles();
    return 1;
}

void Tarnet::SetChargingProfileConf() {
    SetChargingProfileSlot& s = SetChargingProfileOf(*x_);
    std::int32_t connectorId = 0, transactionId = 0;
    // The slot holds the profile as bytes in the layout of ChgProfile, connectorId first, so the
    // fields are copied out instead of read through a cast pointer.
    std::memcpy(&connectorId, s.profile, sizeof connectorId);
    std::memcpy(&transactionId, s.profile + offsetof(ChgProfile, transactionId), sizeof transactionId);
    const std::string purpose = ProfileBodyPurpose(s.profile + kProfileBodyOffset);
    const char* refusal = nullptr;
    if (purpose == "ChargePointMaxProfile") {
        if (connectorId != 0) refusal = "[Info] Connector ID is not 0 in MaxProfile";
    } else if (purpose == "TxDefaultProfile") {
        if (connectorId < 0 || connectorId > connectors_)
            refusal = "[Info] Connector ID is over upper limit in TxDefaultProfile";
    } else if (purpose == "TxProfile") {
        // The range is checked before runtime_ is indexed with connectorId - 1; 0 or a number
        // above connectors_ must never reach the later tests.
        if (connectorId == 0) refusal = "[Info] Connector ID is 0 in TxProfile";
        else if (connectorId < 0 || connectorId > connectors_)
            refusal = "[Info] Connector ID is over upper limit in TxProfile";
        else if (runtime_[connectorId - 1].txnStartTime == 0)
            refusal = "[Info] No transaction is alive for the connector ID in TxProfile";
        else if (transactionId != runtime_[connectorId - 1].transactionId)
            refusal = "[Info] TansactionId from the TxProfile does not match the specific transaction of connector";
    } else {
        refusal = "[Info] ChargingProfilePurpose is not correct";
    }
    if (refusal) Log(refusal);
    // A refusal keeps SetChgProfile from running, so a rejected request leaves the table and file
    // as they were.
    const bool stored = !refusal && SetChgProfile(connectorId, s.profile + kProfileBodyOffset) == 1;
    PutText(s.status, stored ? "Accepted" : "Rejected");
}

void Tarnet::ClearChargingProfileConf() {
    ClearChargingProfileSlot& s = ClearChargingProfileOf(*x_);
    const std::string purpose = FieldText(s.chargingProfilePurpose);
    // With -1 in each number and no purpose, no criterion was given: the whole table is cleared
    // and the answer is Accepted even if it was already empty.
    if (s.id == -1 && s.connectorId == -1 && s.stackLevel == -1 && purpose.empty()) {
        std::memset(&profiles_, 0, sizeof profiles_);
        WriteProfiles();
        Log("[Info][Tarnet] clear all profile");
        PutText(s.status, "Accepted");
        return;
    }
    // Every profile that meets each criterion given goes; a connector absent
    // or 0 means any connector.
    int removed = 0;
    // Without an id, a connector above connectors_ matches nothing and the answer is Unknown.
    if (s.id != -1 || s.connectorId <= connectors_) {
        for (ChgProfile& p : profiles_.slot) {
            if (p.chargingProfilePurpose[0] == '\0') continue;
            // A given id decides alone. Otherwise the criteria combine: connector 1 with level 2
            // and no purpose removes the profiles of connector 1 at level 2, whatever their
            // purpose.
            const bool match = s.id != -1
                                   ? p.chargingProfileId == s.id
                                   : (s.connectorId <= 0 || p.connectorId == s.connectorId) &&
                                         (purpose.empty() || FieldIs(p.chargingProfilePurpose, purpose)) &&
                                         (s.stackLevel == -1 || p.stackLevel == s.stackLevel);
            if (!match) continue;
            std::memset(&p, 0, sizeof p);
            ++removed;
        }
    }
    if (removed) WriteProfiles();
    PutText(s.status, removed ? "Accepted" : "Unknown");
}

void Tarnet::GetCompositeScheduleConf() {
    CompositeSchedule(profiles_, Txns(), app_->connectorRatings, platform::GetClock().WallSeconds(),
                      GetCompositeScheduleOf(*x_));
}

void Tarnet::ChgProfileMgmt() {
    const std::int64_t now = platform::GetClock().WallSeconds();
    // Holds are timed on the monotonic clock, so a step of the wall clock neither shortens nor
    // stretches them; the schedules use wall time.
    const std::int64_t nowMs = platform::GetClock().MonotonicMs();
    // Two seconds beyond the configured timeout: a ConnectionTimeOut of 60 lets a hold last 62
    // seconds, compared below as 62000 ms.
    const std::int64_t holdLimit = std::atoll(config_.Value("ConnectionTimeOut").c_str()) + 2;
    bool changed = false;
    for (ChgProfile& p : profiles_.slot) {
        if (!FieldIs(p.chargingProfilePurpose, "TxProfile") || p.connectorId < 1 || p.connectorId > connectors_)
            continue;
        const ConnectorRuntime& r = runtime_[p.connectorId - 1];
        // While the hold stands, the profile survives without a transaction. Once one starts, the
        // profile takes its id, and takes it again if that id changes.
        if (r.txProfileHoldSince != 0) {
            // A remote start's profile belongs to the transaction that start opened.
            if (r.txnStartTime != 0 && p.transactionId != r.transactionId) {
                p.transactionId = r.transactionId;
                changed = true;
            }
        } else if (r.txnStartTime == 0) {
            std::memset(&p, 0, sizeof p);
            changed = true;
        }
    }
    // Holds are released only after the profiles were visited: the pass that first sees the
    // transaction's id must copy it before the hold ends, since the copy is made only under a
    // hold.
    for (ConnectorRuntime& r : runtime_) {
        if (r.txProfileHoldSince == 0) continue;
        // Held until the transaction has its id from the central system.
        if ((r.txnStartTime != 0 && r.transactionId != 0) || nowMs - r.txProfileHoldSince >= holdLimit * 1000)
            r.txProfileHoldSince = 0;
    }
    // One write covers all changes of the pass, and a pass without changes leaves the file alone.
    if (changed) WriteProfiles();

    const std::vector<ConnectorTxn> txns = Txns();
    for (int c = 1; c <= connectors_; ++c) {
        const ConnectorLimits l = CombinedLimits(profiles_, c, txns, now);
        // The limits are written to the connector's record on each pass, changed or not, so a
        // cleared or expired profile shows there by the next one.
        fennick::ConnectorRecord& cr = fennick::ConnectorRec(*app_, c);
        cr.currentLimitA = l.limitA;
        cr.currentMinRate = l.rateA;
        cr.powerLimitW = l.limitW;
        cr.powerMinRate = l.rateW;
    }
}

}  // namespace ocppj
