/*
 * Carries out two transfers as state machines stepped from the main loop: FwUpdateMgmt fetches a
 * firmware image and follows its installation, GetDiagMgmt packs logs and uploads them. Each
 * starts curl as a child process and polls it on later calls, so a pid kept in Quillon means a
 * transfer is running. The shared map brings the requests and takes the results: a status value is
 * set, then its pending bit in byte 445, and a new attempt or step waits while that bit stands.
 * FwUpdateMgmt starts nothing until TakeFirmwareRequest or ResumeFirmwareRequest has filled q.fw.
 */
#include "transfers.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <cstring>
#include <filesystem>

#include "clock.h"
#include "command.h"
#include "command_area.h"
#include "files.h"
#include "paths.h"
#include "program.h"
#include "shared_bytes.h"
#include "syslog.h"

namespace ocpps {

namespace {

constexpr std::uint8_t kFirmwareStatusPending = 0x80;  // byte 445
enum : std::uint8_t { kDownloaded = 0, kDownloadFailed = 1, kInstallationFailed = 2, kInstalled = 3 };

// The status goes in before the pending bit, so a reader that acts on the bit finds the value it
// announces.
void Report(Quillon& q, std::uint8_t status) {
    q.map.set(cmd::FW_STATUS, status);
    // Byte 445 also carries the diagnostics bit 0x40, hence a bit operation and not a write of the
    // whole byte.
    common::SetBits(q.map, 445, kFirmwareStatusPending);
}

// Ends an update whatever its outcome. q.fw may be reset only after the location slot has been
// compared with it, and the state is written last, when request, record and counters are already
// cleared.
void Finish(Quillon& q, std::uint8_t finalState) {
    platform::RunCommand(std::string("umount ") + kFirmwareDir, {"umount", platform::SystemPath(kFirmwareDir)});
    q.map.set(cmd::FW_RETRIEVE_DATE, 0);
    q.map.set(cmd::FW_RETRIES, 0);
    q.map.set(cmd::FW_RETRY_INTERVAL, 0);
    // The location slot is cleared only while it still holds this update's
    // location and no DataTransfer waits on it.
    if ((common::ReadShared(q.map, command::DataTransfer.byte) & command::DataTransfer.bit) == 0 &&
        q.map.get(cmd::LOCATION_DATA) == q.fw.location) {
        q.map.clear(cmd::LOCATION_DATA);
    }
    q.fw = FirmwareRequest{};
    std::error_code ec;
    std::filesystem::remove(platform::SystemPath(kFirmwareRecordFile), ec);
    q.u8Cnt = 0;
    q.tTmStart = 0;
    q.u8Step = 0;
    q.map.set(cmd::FW_STATE, finalState);
}

// A failed attempt: again after the retry interval while retries are left.
void Failed(Quillon& q, std::int64_t now) {
    std::error_code ec;
    if (!q.fwFile.empty()) std::filesystem::remove(q.fwFile, ec);
    // u8Cnt counts failed attempts. With retries = 2 the first two failures bring it to 1 and 2
    // and wait for another try; the third brings 3 and ends the update. With retries of 0 the
    // first failure is final.
    if (++q.u8Cnt <= q.fw.retries) {
        q.tTmStart = now;
        return;
    }
    common::RecordSysLog("[Quillon]main:Firmware download failed");
    Report(q, kDownloadFailed);
    Finish(q, 0);
}

void StartDownload(Quillon& q, std::int64_t now) {
    const std::string& location = q.fw.location;
    const std::string name = FirmwareFileName(location);
    if (name.empty()) {
        // Not a file name to write: no attempt can do better.
        common::RecordSysLog("[Quillon]main:Firmware location has no plain file name");
        // Uses up the retries: with retries = 3 the count becomes 3, Failed raises it to 4 and
        // ends the update at once.
        q.u8Cnt = q.fw.retries;
        Failed(q, now);
        return;
    }
    std::error_code ec;
    const std::string dir = platform::SystemPath(kFirmwareDir);
    std::filesystem::create_directories(dir, ec);
    platform::RunCommand(std::string("mount -t tmpfs tmpfs ") + kFirmwareDir, {"mount", "-t", "tmpfs", "tmpfs", dir});
    q.fwFile = dir + "/" + name;
    // A file left by an earlier attempt would pass the access test in PollDownload even if this
    // one wrote nothing.
    std::filesystem::remove(q.fwFile, ec);
    const pid_t pid = platform::StartProgram(FirmwareDownloadCommand(location, q.fwFile));
    // A child that could not be started costs a retry like any failed download.
    if (pid <= 0) {
        Failed(q, now);
        return;
    }
    q.fwPid = pid;
}

void PollDownload(Quillon& q, std::int64_t now) {
    int code = 0;
    if (platform::PollProgram(q.fwPid, &code) == platform::ProgramState::Running) return;
    // Cleared before the outcome is judged: with a pid left here FwUpdateMgmt would go on polling
    // and never start the retry.
    q.fwPid = 0;
    // Exit code 0 is not enough: the image must also exist and be readable.
    if (code != 0 || ::access(q.fwFile.c_str(), R_OK) != 0) {
        Failed(q, now);
        return;
    }
    common::RecordSysLog("[Quillon]main:Firmware downloaded");
    Report(q, kDownloaded);
    q.map.set(cmd::FW_STATE, 2);
    q.tTmInstall = now;
    q.u8Step = 1;
}

}  // namespace

namespace {

// Copies the request out of the map, so that later writes to the shared location slot do not
// change the update under way. Zeroed counters give it all its retries and a first attempt without
// a retry wait.
void HoldRequest(Quillon& q) {
    q.fw.held = true;
    q.fw.retrieveDate = q.map.get(cmd::FW_RETRIEVE_DATE);
    q.fw.location = GetText(q.map, cmd::LOCATION_DATA);
    q.fw.retries = q.map.get(cmd::FW_RETRIES);
    q.fw.retryInterval = q.map.get(cmd::FW_RETRY_INTERVAL);
    q.u8Step = 0;
    q.u8Cnt = 0;
    q.tTmStart = 0;
    if (!platform::ReplaceFile(platform::SystemPath(kFirmwareRecordFile), FirmwareRecordText(q.fw), 0600)) {
        common::RecordSysLog("[Quillon]main:Firmware request not recorded: it will not survive a restart");
    }
}

// A decimal int32 of the whole text.
bool Int32Of(const std::string& text, std::int32_t* out) {
    const char* end = text.data() + text.size();
    // from_chars stops at the first character that does not fit, so the end is compared too: "60"
    // and "-5" pass, "60s" is refused, and so is a number beyond int32.
    const auto [p, ec] = std::from_chars(text.data(), end, *out);
    return ec == std::errc() && p == end && !text.empty();
}

}  // namespace

bool TakeFirmwareRequest(Quillon& q) {
    const std::uint8_t state = q.map.get(cmd::FW_STATE);
    if (state >= 2 && state <= 4) return false;
    if (q.fwPid > 0) {
        platform::StopProgram(q.fwPid);
        q.fwPid = 0;
        std::error_code ec;
        std::filesystem::remove(q.fwFile, ec);
    }
    // The record is written before the state becomes 1, because a restart that finds state 1 looks
    // for that record.
    HoldRequest(q);
    q.map.set(cmd::FW_STATE, 1);
    return true;
}

// The location comes last because it may itself hold a line end: ParseFirmwareRecord takes
// everything up to the final one.
std::string FirmwareRecordText(const FirmwareRequest& fw) {
    return "retrieveDate=" + std::to_string(fw.retrieveDate) + "\nretries=" + std::to_string(fw.retries) +
           "\nretryInterval=" + std::to_string(fw.retryInterval) + "\nlocation=" + fw.location + "\n";
}

// Fields are stored as they are read, so *fw may be half filled after false; ResumeFirmwareRequest
// parses into a local and copies it only on success.
bool ParseFirmwareRecord(const std::string& text, FirmwareRequest* fw) {
    // Three numbers in their order, then the location up to the last line end.
    static const char* const keys[] = {"retrieveDate=", "retries=", "retryInterval="};
    std::int32_t* const values[] = {&fw->retrieveDate, &fw->retries, &fw->retryInterval};
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t key = std::strlen(keys[i]);
        const std::size_t eol = text.find('\n', at);
        // The key is compared before the number is cut out: once it matches, eol cannot lie before
        // at + key, so the length does not wrap. For "retries=3\n" with at = 0, key is 8 and eol
        // is 9, which leaves one character.
        if (eol == std::string::npos || text.compare(at, key, keys[i]) != 0 ||
            !Int32Of(text.substr(at + key, eol - at - key), values[i])) {
            return false;
        }
        at = eol + 1;
    }
    constexpr std::string_view kLocation = "location=";
    if (text.compare(at, kLocation.size(), kLocation) != 0 || text.empty() || text.back() != '\n') return false;
    fw->location = text.substr(at + kLocation.size(), text.size() - 1 - at - kLocation.size());
    if (fw->location.empty() || fw->location.size() > cmd::LOCATION_DATA.size) return false;
    fw->held = true;
    return true;
}

void ResumeFirmwareRequest(Quillon& q) {
    const std::uint8_t state = q.map.get(cmd::FW_STATE);
    if (state < 1 || state > 4) return;
    std::string text;
    FirmwareRequest fw;
    // A record written whole or not at all: anything else is none.
    if (!platform::ReadFileAtMost(platform::SystemPath(kFirmwareRecordFile), 2048, &text) ||
        !ParseFirmwareRecord(text, &fw)) {
        common::RecordSysLog("[Quillon]main:Firmware update under way has no record of its request: ended");
        q.fw.held = true;
        // In state 1 there was no image yet, so the download failed and the state returns to 0; in
        // 2 to 4 the installation failed and the state ends at 5.
        Report(q, state == 1 ? kDownloadFailed : kInstallationFailed);
        Finish(q, state == 1 ? 0 : 5);
        return;
    }
    q.fw = fw;
    q.u8Cnt = 0;
    q.tTmStart = 0;
    // Downloaded before the restart: the image is in /UsbFlash, and only its
    // installation is waited for.
    q.u8Step = state == 1 ? 0 : 1;
    // The record holds no download time, so the full two hours of kInstallWaitMs start again here.
    q.tTmInstall = platform::GetClock().MonotonicMs();
}

// "host/fw/a.bin" gives "a.bin"; "host/fw/" gives an empty name, which StartDownload treats as a
// final failure.
std::string FirmwareFileName(const std::string& location) {
    const std::size_t slash = location.rfind('/');
    std::string name = slash == std::string::npos ? location : location.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name.size() > 63) return "";
    for (char c : name) {
        // Compared as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative
        // and count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "";
    }
    return name;
}

std::vector<std::string> FirmwareDownloadCommand(const std::string& location, const std::string& path) {
    // The location is one argument after "--": no text of it is an option.
    return {"curl", "-s", "-S", "-f", "--proto", "=ftp", "-m", std::to_string(kTransferMaxS),
            "-o", path, "--", "ftp://" + location};
}

void FwUpdateMgmt(Quillon& q) {
    const std::int64_t now = platform::GetClock().MonotonicMs();
    // A running child is polled before the other conditions, so its end is noticed even if the
    // charger state has changed meanwhile.
    if (q.fwPid > 0) {
        PollDownload(q, now);
        return;
    }
    const std::uint8_t fwState = q.map.get(cmd::FW_STATE);
    const std::uint8_t state = q.map.get(cmd::CHARGER_STATE);
    if (!q.fw.held || fwState < 1 || fwState > 4 || (state != 0 && state != 8)) return;
    if ((common::ReadShared(q.map, 445) & kFirmwareStatusPending) != 0) return;
    switch (q.u8Step) {
    case 0: {
        // The retrieve date is calendar time; the retry interval runs on the monotonic clock, so
        // setting the wall clock does not stretch or shorten it.
        if (platform::GetClock().WallSeconds() < q.fw.retrieveDate) return;
        // Widened before multiplying: 3000000 s are 3000000000 ms, beyond int32. A negative
        // interval counts as 0.
        const std::int64_t interval = static_cast<std::int64_t>(std::max(q.fw.retryInterval, 0)) * 1000;
        if (q.tTmStart != 0 && now - q.tTmStart < interval) return;
        StartDownload(q, now);
        return;
    }
    case 1:
        // The time limit is tested first: after two hours the update is reported failed even if
        // the state is 3 by then.
        if (now - q.tTmInstall >= kInstallWaitMs || fwState == 4) {
            Report(q, kInstallationFailed);
        } else if (fwState == 3) {
            Report(q, kInstalled);
        } else {
            return;
        }
        // The clean-up is left to a later call, which the pending bit test above lets through only
        // once the status has been taken.
        q.u8Step = 2;
        return;
    default:
        // 5 lies outside 1 to 4, so later calls return early and TakeFirmwareRequest accepts a new
        // request.
        Finish(q, 5);
        return;
    }
}

namespace {

constexpr std::uint8_t kDiagStatusPending = 0x40;  // byte 445

// The secret of a file that only root can read, its first line.
bool ReadSecret(std::string* secret, std::string* why) {
    const std::string path = platform::SystemPath(kDiagSecretFile);
    struct stat st {};
    // One permission bit for group or others refuses the file: 0640 & 077 leaves 040, while 0600
    // leaves 0.
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) != 0 || st.st_uid != 0) {
        *why = std::string("no archive secret readable by root alone in ") + kDiagSecretFile;
        return false;
    }
    std::string text = platform::ReadTextFile(path, 256);
    text = text.substr(0, text.find_first_of("\r\n"));
    if (text.empty()) {
        *why = "the archive secret is empty";
        return false;
    }
    *secret = text;
    return true;
}

// Clearing location and name marks the request as done: GetDiagMgmt starts nothing while either is
// empty, and would otherwise repeat the upload.
void EndDiagnostics(Quillon& q, bool uploaded) {
    std::error_code ec;
    if (!q.diagArchive.empty()) std::filesystem::remove(q.diagArchive, ec);
    q.diagArchive.clear();
    q.map.set(cmd::DIAG_STATUS, uploaded ? 0 : 1);
    common::SetBits(q.map, 445, kDiagStatusPending);
    q.map.clear(cmd::DIAG_LOCATION);
    q.map.clear(cmd::DIAG_FILE_NAME);
    q.map.set(cmd::DIAG_START_TIME, 0);
    common::RecordSysLog(uploaded ? "[Quillon]main:Diagnostics uploaded" : "[Quillon]main:Diagnostics upload failed");
}

}  // namespace

bool PackDiagnostics(const std::string& archive, const std::string& password, std::string* why) {
    int error = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (za == nullptr) {
        *why = "cannot create " + archive;
        return false;
    }
    bool ok = true;
    auto add = [&](const std::string& systemPath) {
        const std::string file = platform::SystemPath(systemPath);
        std::error_code ec;
        // A missing file is skipped without failing the archive; a directory that cannot be opened
        // likewise yields no names.
        if (!std::filesystem::is_regular_file(file, ec)) return;
        // libzip reads the file only in zip_close, so one that disappears before then makes the
        // close fail and the whole archive is given up.
        zip_source_t* src = zip_source_file(za, file.c_str(), 0, -1);
        const zip_int64_t index = src ? zip_file_add(za, systemPath.c_str() + 1, src, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            // The archive owns the source once zip_file_add succeeds; after a failure it is still
            // the caller's to free.
            if (src) zip_source_free(src);
            ok = false;
            return;
        }
        if (zip_file_set_encryption(za, static_cast<zip_uint64_t>(index), ZIP_EM_TRAD_PKWARE, password.c_str()) != 0) ok = false;
    };
    for (const char* dir : {"/Storage/SystemLog", "/Storage/Events", "/Storage/ChargingInfo"}) {
        std::error_code ec;
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(platform::SystemPath(dir), ec)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) add(std::string(dir) + "/" + n);
    }
    add("/Storage/DownloadConfiguration");
    if (!ok) {
        zip_discard(za);
    } else if (zip_close(za) != 0) {
        // A failed zip_close leaves the handle open, so it still has to be discarded.
        zip_discard(za);
        ok = false;
    }
    if (!ok) {
        std::error_code ec;
        std::filesystem::remove(archive, ec);
        *why = "the archive could not be written";
    }
    return ok;
}

void GetDiagMgmt(Quillon& q) {
    if (q.diagPid > 0) {
        int code = 0;
        if (platform::PollProgram(q.diagPid, &code) == platform::ProgramState::Running) return;
        q.diagPid = 0;
        EndDiagnostics(q, code == 0);
        return;
    }
    std::string location = q.map.get(cmd::DIAG_LOCATION);
    const std::string name = q.map.get(cmd::DIAG_FILE_NAME);
    if (location.empty() || name.empty()) return;
    if ((common::ReadShared(q.map, 445) & kDiagStatusPending) != 0) return;
    if (platform::GetClock().WallSeconds() < q.map.get(cmd::DIAG_START_TIME)) return;
    std::string secret, why;
    const std::string dir = platform::SystemPath(kDiagArchiveDir);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    q.diagArchive = dir + "/" + name;
    // The secret is read first, so without one nothing is packed. Packing runs inside this call; a
    // failure ends the request without a retry.
    if (!ReadSecret(&secret, &why) || !PackDiagnostics(q.diagArchive, secret, &why)) {
        common::RecordSysLog("[Quillon]main:Diagnostics not packed: " + why);
        EndDiagnostics(q, false);
        return;
    }
    // With a URL that ends in '/', curl stores the upload under the local file's name: "host/logs"
    // becomes "host/logs/" plus the archive's name.
    if (location.back() != '/') location += '/';
    const pid_t pid = platform::StartProgram({"curl", "-s", "-S", "-f", "--proto", "=ftp", "-m",
                                              std::to_string(kTransferMaxS), "-T", q.diagArchive, "--",
                                              "ftp://" + location});
    if (pid <= 0) {
        EndDiagnostics(q, false);
        return;
    }
    q.diagPid = pid;
}

}  // namespace ocpps
