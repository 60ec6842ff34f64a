/*
 * Carries out a firmware update in small steps, so the caller's loop is never held up by a
 * download or an installation. UpdateFirmwareConf() copies the request out of the exchange
 * segment, and repeated calls of FwUpdateMgmt() then move `step_` through mounting a RAM folder,
 * downloading with curl, installing and cleaning up. Progress is reported through a status text
 * and a bit in the exchange segment, and no step is taken while that bit is still set. The
 * installation is done elsewhere: the two sides meet in `fwInstallState`.
 */
#include "firmware.h"

#include <atomic>
#include <cstring>
#include <filesystem>

#include "clock.h"
#include "command.h"
#include "messages.h"
#include "ocpp_time.h"
#include "paths.h"
#include "program.h"

namespace ocppj {

namespace {

// Owns a child process. `pid_` is 0 once it has ended or been stopped, so later polls return the
// remembered result and an ended process id is not used again. A stopped transfer counts as
// failed.
class ProgramTransfer final : public Transfer {
public:
    explicit ProgramTransfer(pid_t pid) : pid_(pid) {}
    ~ProgramTransfer() override { Stop(); }
    State Poll() override {
        if (pid_ <= 0) return ok_ ? State::Succeeded : State::Failed;
        int code = -1;
        if (platform::PollProgram(pid_, &code) == platform::ProgramState::Running) return State::Running;
        pid_ = 0;
        ok_ = code == 0;
        return ok_ ? State::Succeeded : State::Failed;
    }
    void Stop() override {
        if (pid_ > 0) platform::StopProgram(pid_);
        pid_ = 0;
    }

private:
    pid_t pid_;
    bool ok_ = false;
};

}  // namespace

UpdateFirmwareSlot& FirmwareSlot(Exchange& x) {
    return *reinterpret_cast<UpdateFirmwareSlot*>(reinterpret_cast<std::uint8_t*>(&x) + kUpdateFirmwareSlot);
}

std::unique_ptr<Transfer> StartProgramTransfer(const std::vector<std::string>& argv) {
    const pid_t pid = platform::StartProgram(argv);
    if (pid <= 0) return nullptr;
    return std::make_unique<ProgramTransfer>(pid);
}

// Keeps the last path segment without query or fragment and drops characters outside the allowed
// set: "/fw/app v1.bin?x=1" gives "appv1.bin". A location ending in a slash, or a segment of "."
// or "..", gives "firmware.bin", so the result always names a file.
std::string ImageNameFromLocation(const std::string& location) {
    std::string s = location.substr(0, location.find_first_of("?#"));
    const std::size_t slash = s.find_last_of('/');
    if (slash != std::string::npos) s = s.substr(slash + 1);
    std::string name;
    for (char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
            c == '-')
            name += c;
    }
    if (name.empty() || name == "." || name == "..") name = "firmware.bin";
    return name;
}

std::string MaskLocation(const std::string& location) {
    const std::size_t scheme = location.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t end = location.find('/', start);
    // The last '@' before the path is taken, so a password may itself contain one, and an '@' in
    // the path is not mistaken for the end of the credentials. "user:pw@host/a" becomes
    // "user:****@host/a"; without a password the text is unchanged.
    const std::size_t at = location.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start) return location;
    const std::size_t colon = location.find(':', start);
    if (colon == std::string::npos || colon > at) return location;
    return location.substr(0, colon + 1) + "****" + location.substr(at);
}

std::string FirmwareUpdate::Dir() const {
    std::string dir = FieldText(app_.fwDownloadDir);
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

std::vector<std::string> CurlCommand(const fennick::FennickApp& app, std::vector<std::string> options,
                                     const std::string& location) {
    // With -f an HTTP error gives a non-zero exit code, which ProgramTransfer reads as failure;
    // otherwise the error page would pass for an image.
    std::vector<std::string> argv = {"curl", "-s", "-S", "-f", "--proto", "=http,https,ftp,ftps"};
    argv.insert(argv.end(), options.begin(), options.end());
    const std::string ca = FieldText(app.caCertPath);
    if (!ca.empty()) {
        argv.push_back("--cacert");
        argv.push_back(platform::SystemPath(ca));
    }
    // Ends the options, so a location that begins with '-' is still taken as a location.
    argv.push_back("--");
    argv.push_back(location);
    return argv;
}

std::vector<std::string> FirmwareUpdate::DownloadCommand(const std::string& path) const {
    return CurlCommand(app_, {"-o", path}, location_);
}

void FirmwareUpdate::UpdateFirmwareConf() {
    UpdateFirmwareSlot& slot = FirmwareSlot(x_);
    // The length is bounded by the field, since a full field may have no terminator.
    location_ = std::string(slot.location, strnlen(slot.location, sizeof slot.location));
    retries_ = slot.retries < 0 ? 0 : slot.retries;
    // Checked on receipt: a slot without a date-time never gets here.
    retrieveDate_ = UtcToEpoch(std::string(slot.retrieveDate, strnlen(slot.retrieveDate, sizeof slot.retrieveDate)))
                        .value_or(0);
    retryIntervalMs_ = slot.retryInterval < 0 ? 0 : static_cast<std::int64_t>(slot.retryInterval) * 1000;
    step_ = 0;
    attempts_ = 0;
    retryWait_ = false;
    fwUpdateReq_ = true;
    log_("[Info] UpdateFirmware location=" + MaskLocation(location_));
}

// The text is complete before the bit announces it. FwUpdateMgmt() then waits for the bit to
// clear, so one status does not overwrite another.
void FirmwareUpdate::Status(const char* status) {
    std::memset(x_.firmwareStatus.status, 0, sizeof x_.firmwareStatus.status);
    PutText(x_.firmwareStatus.status, status);
    SetBit(x_, kBitFirmwareStatus);
}

void FirmwareUpdate::MountFolder() {
    const std::string dir = Dir();
    std::error_code ec;
    std::filesystem::create_directories(platform::SystemPath(dir), ec);
    platform::Command cmd;
    cmd.text = "mount -t tmpfs tmpfs " + dir;
    cmd.argv = {"mount", "-t", "tmpfs", "tmpfs", platform::SystemPath(dir)};
    // One folder helper at a time: an unmount still running is waited for.
    mountStarted_ = helpers_.Start("folder", cmd);
}

bool FirmwareUpdate::InitDownloadFw() {
    const std::string dir = Dir();
    std::error_code ec;
    path_ = dir + ImageNameFromLocation(location_);
    // An old image of the same name would otherwise be measured as progress of the new download.
    std::filesystem::remove(platform::SystemPath(path_), ec);
    const std::vector<std::string> argv = DownloadCommand(platform::SystemPath(path_));
    log_("[Info] FW download: curl -o " + path_ + " " + MaskLocation(location_));
    transfer_ = starter_(argv);
    // Below any real size, so the first check counts even a missing or empty file as growth and
    // starts the stall time there.
    lastSize_ = -1;
    grewAtMs_ = platform::GetClock().MonotonicMs();
    return transfer_ != nullptr;
}

// Returns 0 for failed, 1 for still running and 2 for downloaded. A running transfer fails only
// when its file has not grown for kStallMs, so a slow download may take as long as it needs.
int FirmwareUpdate::CheckDownloadFwStatus() {
    if (!transfer_) return 0;
    const Transfer::State state = transfer_->Poll();
    if (state == Transfer::State::Succeeded) {
        transfer_.reset();
        return 2;
    }
    if (state == Transfer::State::Failed) {
        transfer_.reset();
        return 0;
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(platform::SystemPath(path_), ec);
    const std::int64_t now = platform::GetClock().MonotonicMs();
    const std::int64_t current = ec ? 0 : static_cast<std::int64_t>(size);
    if (current > lastSize_) {
        lastSize_ = current;
        grewAtMs_ = now;
        return 1;
    }
    if (now - grewAtMs_ < kStallMs) return 1;
    // Stalled: the transfer is ended by its own id and counts as failed.
    transfer_->Stop();
    transfer_.reset();
    return 0;
}

// The transfer is stopped before the unmount, as a process still writing there would keep the
// folder busy. The folder is a tmpfs, so the image is gone once it is unmounted.
void FirmwareUpdate::End() {
    if (transfer_) {
        transfer_->Stop();
        transfer_.reset();
    }
    step_ = 0;
    attempts_ = 0;
    retryWait_ = false;
    fwUpdateReq_ = false;
    // A finished update, failed or not, leaves no connector Unavailable.
    std::atomic_ref<std::int32_t>(app_.fwInstallState).store(0);
    const std::string dir = Dir();
    platform::Command cmd;
    cmd.text = "umount " + dir;
    cmd.argv = {"umount", platform::SystemPath(dir)};
    if (!helpers_.Start("folder", cmd)) log_("[Info] FW folder still being mounted, " + cmd.text + " left out");
}

void FirmwareUpdate::FwUpdateMgmt() {
    // Polled even without an update, because the unmount started by End() is still running after
    // the request is cleared.
    helpers_.Poll();
    if (!fwUpdateReq_) return;
    const std::int64_t now = platform::GetClock().MonotonicMs();
    if (TestBit(x_, kBitFirmwareStatus)) return;
    // Only starting a download and starting an installation wait for transactions, the retrieve
    // date and the retry interval. A download already under way goes on during a transaction.
    if (step_ == 0 || step_ == 2) {
        if (transactionRunning_ && transactionRunning_()) return;
        if (platform::GetClock().WallSeconds() < retrieveDate_) return;
        if (retryWait_ && now - retryStartMs_ < retryIntervalMs_) return;
    }
    std::atomic_ref<std::int32_t> install(app_.fwInstallState);
    switch (step_) {
    case 0: {
        log_("[Info] FW Downloading");
        Status("Downloading");
        MountFolder();
        step_ = 6;
        break;
    }
    case 6:
        // The mount runs beside the pass; the download follows its end.
        if (helpers_.Running("folder")) break;
        // The mount was refused because another folder helper, such as the last unmount, was still
        // running. It is started now and looked at on the next pass.
        if (!mountStarted_) {
            MountFolder();
            break;
        }
        step_ = InitDownloadFw() ? 1 : 5;  // 5: a try that could not start
        break;
    case 1:
    case 5: {
        const int r = step_ == 1 ? CheckDownloadFwStatus() : 0;
        if (r == 1) break;
        if (r == 2) {
            log_("[Info] FW Downloaded");
            Status("Downloaded");
            step_ = 2;
            break;
        }
        ++attempts_;
        log_("[Info] FW DownloadFailed");
        Status("DownloadFailed");
        // `retries_` counts the tries after the first: with 2, failures one and two go back to
        // step 0 and the third ends the update.
        if (attempts_ <= retries_) {
            step_ = 0;
            retryWait_ = true;
            retryStartMs_ = now;
        } else {
            step_ = 4;
        }
        break;
    }
    case 2:
        log_("[Info] FW Installing");
        Status("Installing");
        // 1 asks for the installation; the installing side answers 2 for done or 3 for failed.
        install.store(1);
        installStartMs_ = now;
        step_ = 3;
        break;
    case 3:
        if (install.load() == 2) {
            log_("[Info] FW Installed");
            Status("Installed");
            step_ = 4;
        } else if (install.load() == 3 || now - installStartMs_ >= kInstallMs) {
            log_("[Info] FW InstallationFailed");
            Status("InstallationFailed");
            // Matters for the timeout, where the state is still not 3. End() sets it to 0 on a
            // later pass, once the status has been taken.
            install.store(3);
            step_ = 4;
        }
        break;
    default:
        End();
        break;
    }
}

}  // namespace ocppj
