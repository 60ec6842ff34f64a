/*
 * Start-up and the periodic round of the charge-point logic. Init has to run before Pass: it sets
 * the pointers to the two shared blocks and creates the firmware and diagnostics objects that Pass
 * dereferences. A command arrives as a set bit in the exchange; its handler fills the answer
 * fields of the slot, and clearing the bit hands them back. The charge point's own requests, such
 * as the heartbeat, start the other way round, by raising a bit. A connector's nonzero
 * txnStartTime marks a transaction, which holds back a reset and is reported to the firmware
 * update.
 */
#include "tarnet.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "clock.h"
#include "command.h"
#include "files.h"
#include "instance_lock.h"
#include "messages.h"
#include "ocpp_time.h"
#include "paths.h"
#include "reset.h"

namespace ocppj {

namespace {

// A configured count of 0 or less still leaves one connector, so runtime_ is never empty after
// Init.
int ClampConnectors(int n) { return n < 1 ? 1 : (n > fennick::kMaxConnectors ? fennick::kMaxConnectors : n); }

}  // namespace

std::string ReadValueFile(const std::string& dir, const std::string& name) {
    std::string text = platform::ReadTextFile(platform::SystemPath(dir + name), 127);
    std::size_t lf = text.find('\n');
    if (lf != std::string::npos) text.resize(lf);
    return text;
}

// A failure to create the directory is not reported on its own; the result is that of ReplaceFile.
bool WriteValueFile(const std::string& dir, const std::string& name, const std::string& value) {
    std::error_code ec;
    std::filesystem::create_directories(platform::SystemPath(dir), ec);
    return platform::ReplaceFile(platform::SystemPath(dir + name), value + "\n");
}

void Tarnet::Log(const std::string& text) { RecordFennickLog(*app_, text); }

std::string Tarnet::StorageDir() const {
    std::string dir = FieldText(app_->storagePath);
    // Callers append file names directly, so the slash is added here. An empty path stays empty
    // and does not turn into "/".
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

bool Tarnet::Init(fennick::FennickApp& app, Exchange& x) {
    // Set before anything else because Log and StorageDir both read app_, and Init uses them
    // further down.
    app_ = &app;
    x_ = &x;
    restoring_ = true;
    config_.Init(app);
    connectors_ = ClampConnectors(config_.ConnectorCount());
    runtime_.assign(connectors_, ConnectorRuntime{});
    const std::string dir = StorageDir();
    queue_.Init(dir);
    if (const char* kill = std::getenv("TARNET_KILL_AT_STEP")) killAtStep_ = std::atoi(kill);
    if (const char* pause = std::getenv("TARNET_PAUSE_AT_STEP")) {
        // "N" or "N,M,...": each step a pause.
        for (const char* p = pause; *p != '\0';) {
            char* end = nullptr;
            // "3,7" yields 3 and then 7. An entry without a number ends the list, so "3,x" keeps
            // only the 3.
            const long step = std::strtol(p, &end, 10);
            if (end == p) break;
            pauseAtSteps_.push_back(static_cast<int>(step));
            p = *end == ',' ? end + 1 : end;
        }
    }
    if (const std::optional<std::string> torn = queue_.SetAsideTornTail())
        Log("[Info][Tarnet] queue line cut short, set aside: " + *torn);
    localList_.Init(dir);
    localListVersion_ = localList_.ReadVersion();
    // The profile table comes back only as a whole: a short file is none of ours.
    std::memset(&profiles_, 0, sizeof profiles_);
    // The file is read into a separate copy, so a partial read never leaves half a table in
    // profiles_.
    ProfileTable stored{};
    if (platform::ReadFileBytes(platform::SystemPath(dir + "ChgProfile"), reinterpret_cast<std::uint8_t*>(&stored),
                                sizeof stored) == static_cast<ssize_t>(sizeof stored))
        profiles_ = stored;

    // Everything from ctrlVersion on belongs to this run of Tarnet; what the
    // last run left there is only a witness for a record the store lost. But
    // what the station has not taken yet stays: the answer to its card
    // (which it may not have read when the last run ended) and each
    // connector's requests to it.
    previousRecords_.assign(app.connectorRecords, app.connectorRecords + connectors_);
    // The records were copied just above because the zeroing below wipes most of each one; the
    // copy is released after RestoreRecords.
    auto* base = reinterpret_cast<std::uint8_t*>(&app);
    // The range is half open: `to` is the first byte kept. The two calls below therefore spare
    // everything from authResult up to clockSetFlag.
    auto zero = [base](std::size_t from, std::size_t to) { std::memset(base + from, 0, to - from); };
    zero(offsetof(fennick::FennickApp, ctrlVersion), offsetof(fennick::FennickApp, authResult));
    zero(offsetof(fennick::FennickApp, clockSetFlag), offsetof(fennick::FennickApp, connectorRecords));
    for (fennick::ConnectorRecord& r : app.connectorRecords) {
        // Offsets within a record are added to its place in the app block. The fields from
        // stopChargingReq up to txnRunning lie between the two ranges and survive.
        const std::size_t at = static_cast<std::size_t>(reinterpret_cast<std::uint8_t*>(&r) - base);
        zero(at, at + offsetof(fennick::ConnectorRecord, stopChargingReq));
        zero(at + offsetof(fennick::ConnectorRecord, txnRunning), at + sizeof r);
    }
    std::memcpy(app.ctrlVersion, kCtrlVersion, std::strlen(kCtrlVersion) + 1);
    for (int c = 1; c <= connectors_; ++c) {
        fennick::ConnectorRecord& r = fennick::ConnectorRec(app, c);
        r.currentLimitA = -1.0f;
        r.powerLimitW = -1.0f;
        const std::string cdir = dir + "Cnntr" + std::to_string(c) + "/";
        // A missing or empty file reads as "", which atoi turns into 0, so the connector starts
        // with unavailable at 0.
        r.unavailable = static_cast<std::uint8_t>(std::atoi(ReadValueFile(cdir, "StsAvail").c_str()));
    }
    cache_.Init(dir);
    RestoreRecords();
    previousRecords_.clear();
    ReconcileAnswers();
    ReconcileTransactions();
    ResumeStatusRing();
    measurandSupport_.clear();
    for (std::size_t i = 0; i < fennick::kMeasurandCount; ++i)
        if (app.measurandSupport[i] == 1) measurandSupport_.push_back(fennick::MeterMeasurandDefTable[i]);
    restoring_ = false;
    // What the store has not taken, and the records set aside, are written
    // now; what it still refuses is written once it takes writes.
    bool pending = globalDirty_ || queue_.Failing() || queue_.KeptLines() != 0;
    for (const ConnectorRuntime& rt : runtime_) pending = pending || rt.dirty;
    if (pending) {
        // The alarm the run before raised stands until everything is written.
        storeAlarm_ = storeFailedBefore_ || queue_.KeptLines() != 0;
        if (WritePending()) {
            StoreWritten();
        } else {
            storeAlarm_ = false;
            StoreFailed();
        }
    }
    SaveRecords();
    heartbeatStartMs_ = platform::GetClock().MonotonicMs();
    // The callbacks capture this object, so it must stay at the same address for as long as
    // firmware_ and diagnostics_ live. The second one answers whether any connector has a
    // transaction.
    firmware_ = std::make_unique<FirmwareUpdate>(
        app, x, [this](const std::string& t) { Log(t); },
        [this] {
            for (const ConnectorRuntime& r : runtime_)
                if (r.txnStartTime != 0) return true;
            return false;
        });
    diagnostics_ = std::make_unique<Diagnostics>(app, x, [this](const std::string& t) { Log(t); });
    FennickWatchdog();  // starts the transport once the answers it holds are taken
    Log(std::string("[Info] Fennick FW version:") + kCtrlVersion);
    return true;
}

// Commands are served before the jobs, so a Reset answered in this pass reaches ResetMgmt in the
// same pass, after TransactionMgmt has had its turn.
void Tarnet::Pass() {
    StoreWritten();
    ConfCommandHandling();
    CheckBackendCnnt();
    AnswerWaitMgmt();
    AuthMgmt();
    TransactionMgmt();
    StatusNotifMgmt();
    RsrvNowMgmt();
    ChgProfileMgmt();
    diagnostics_->GetDiagnosticsMgmt();
    firmware_->FwUpdateMgmt();
    MeterValueMgmt();
    HeartBeatMgmt();
    TxnMsgQueueBufMgmt();
    ResetMgmt();
    FennickWatchdog();
}

void Tarnet::ChangeConfigurationConf() {
    auto& slot = x_->changeConfiguration;
    std::string key = FieldText(slot.key);
    std::string logLine;
    std::string status = config_.Change(key, FieldText(slot.value), measurandSupport_, &logLine);
    if (!logLine.empty()) Log(logLine);
    PutText(slot.status, status);
    Log("[Info][Tarnet]ChangeConfiguration:key=" + key + ",status=" + status);
}

void Tarnet::GetConfigurationConf() { config_.Get(*x_); }

// Serves at most one command per flag byte in a pass, the lowest set bit first; the others wait
// for later passes. A command that ServeCommand cannot finish yet keeps its bit and so also holds
// up the higher bits of its byte, but not the other bytes.
void Tarnet::ConfCommandHandling() {
    for (std::uint8_t byte = 1; byte <= 3; ++byte) {
        std::uint8_t flags = FlagByte(*x_, byte).load(std::memory_order_acquire);
        int limit = byte == 3 ? 3 : 8;  // byte 3 bits 3 and 4 are requests, not commands
        for (int bit = 0; bit < limit; ++bit) {
            if (!(flags & (1u << bit))) continue;
            // Bytes count from 1 and bits from 0: byte 2, bit 5 gives 8 + 5 = 13, which is
            // kCmdReset.
            const int command = (byte - 1) * 8 + bit;
            if (command == kCmdChangeConfiguration) {
                ChangeConfigurationConf();
                config_.SyncIn(*app_);
            } else if (command == kCmdGetConfiguration) {
                GetConfigurationConf();
            } else if (command == kCmdUpdateFirmware) {
                firmware_->UpdateFirmwareConf();
            } else if (command == kCmdGetDiagnostics) {
                diagnostics_->GetDiagnosticsConf();
            } else if (command == kCmdReset) {
                ResetConf();
            } else if (!ServeCommand(command)) {
                break;  // the answer waits for the station; the bit stays
            }
            ClearBit(*x_, CommandBit(command));  // the answer fields are complete before the bit falls
            break;
        }
    }
}

void Tarnet::HeartBeatMgmt() {
    const std::int64_t now = platform::GetClock().MonotonicMs();
    if (Load(x_->bootAccepted)) {
        if (x_->boot.interval > 0) {
            config_.Change("HeartbeatInterval", std::to_string(x_->boot.interval), measurandSupport_, nullptr);
            app_->configValues.HeartbeatInterval = x_->boot.interval;
            // Stored after the interval with release order, so a reader that loads the flag with
            // acquire and sees 1 also sees the new value.
            std::atomic_ref<std::uint8_t>(app_->configChangedFlag).store(1, std::memory_order_release);
            heartbeatStartMs_ = now;
        }
        Store(x_->bootAccepted, 0);
    }
    // Moving the start along on each pass makes the first heartbeat come a full interval after
    // acceptance, not at once.
    if (FieldText(x_->boot.status) != "Accepted") {
        heartbeatStartMs_ = now;  // no heartbeat before acceptance
        return;
    }
    // Read anew on each pass, so a changed interval counts from the next one. With 300, a
    // heartbeat is due after 300000 ms. If the previous one still has its bit set, the start time
    // stays put and the new one goes out as soon as that bit is clear.
    const std::int64_t interval = std::atoll(config_.Value("HeartbeatInterval").c_str());
    if (now - heartbeatStartMs_ < interval * 1000 || TestBit(*x_, kBitHeartbeat)) return;
    SetBit(*x_, kBitHeartbeat);
    heartbeatStartMs_ = now;
}

// A type left in the slot marks a reset still to be handed over, so nothing else has to remember
// it between passes.
void Tarnet::ResetMgmt() {
    ResetSlot& slot = ResetSlotOf(*x_);
    const std::string type = FieldText(slot.type);
    if (type.empty() || FieldText(slot.status) != "Accepted") return;
    // Returning here leaves the slot untouched, so the reset is tried again on each pass until no
    // connector has a transaction.
    for (const ConnectorRuntime& r : runtime_)
        if (r.txnStartTime != 0) return;  // transactions are stopped first
    std::uint8_t& req = type == "Hard" ? app_->hardResetReq : app_->softResetReq;
    std::atomic_ref<std::uint8_t>(req).store(1, std::memory_order_release);
    // Without this the request would be raised again on the next pass. The status stays as it was
    // answered.
    std::memset(slot.type, 0, sizeof slot.type);
}

void Tarnet::FennickWatchdog() {
    const std::int64_t now = platform::GetClock().MonotonicMs();
    if (watchdogAtMs_ >= 0 && now < watchdogAtMs_) return;
    // The next check is fixed before the outcome is known, so a failed start is retried after
    // kWatchdogMs, not on every pass.
    watchdogAtMs_ = now + kWatchdogMs;
    if (platform::InstanceRunning("Fennick")) return;
    platform::Command cmd;
    cmd.text = "/root/Fennick &";
    cmd.argv = {"/root/Fennick"};
    cmd.background = true;
    if (platform::Runner().Run(cmd) != 0) Log("[Error][Tarnet]Fennick start failed");
}

}  // namespace ocppj
