/*
 * Checks a firmware image on disk and sends it to the CCS board over the link port, returning 1 on
 * success and 0 on failure. The version bytes in the register map pick one of two paths, which
 * share a single heap buffer and the same checksum test. The raw path streams the image itself
 * after an acknowledged command and then waits for a result frame. The loader path zips the image,
 * reads the archive back into the same buffer and hands it to the block loader. The order matters:
 * the checksum covers the unpacked image, so it must run before the buffer is reused.
 */
#include "firmware_push.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "clock.h"
#include "command.h"
#include "files.h"
#include "link_frames.h"
#include "paths.h"
#include "serial_loader.h"
#include "syslog.h"

namespace boardlink {

using regmap::RegisterMap;

namespace {

// Always returns 0, the failure value of the transfer functions, so a caller can log and give up
// in one return statement.
int upFailLogSaving(unsigned number, const char* text) {
    common::RecordSysLogf("[Scrivet][%u] FW update of CCS board failed:%s", number, text);
    return 0;
}

// Numbers of the preparation failures, per method.
struct PrepNumbers {
    unsigned open, read, sum;
};
// The same failure logs a different number per method: a wrong checksum gives 896 on the raw path
// and 966 on the loader path.
constexpr PrepNumbers kRawNumbers{853, 873, 896};
constexpr PrepNumbers kLoaderNumbers{923, 943, 966};

// Reads a whole file into the buffer: its length, 0 when it is empty, -1 when
// it cannot be opened, -2 when it is larger than the buffer (never cut to fit).
long ReadInto(const std::string& systemPath, std::uint8_t* buf) {
    std::error_code ec;
    // The error_code overload reports a missing file through ec instead of throwing, which becomes
    // -1 here.
    const auto size = std::filesystem::file_size(platform::SystemPath(systemPath), ec);
    if (ec) return -1;
    // A file of exactly 16777216 bytes still fits; one byte more is refused before anything is
    // read.
    if (size > kPushBuffer) return -2;
    const ssize_t n = platform::ReadFileBytes(platform::SystemPath(systemPath), buf, kPushBuffer);
    return n < 0 ? -1 : static_cast<long>(n);
}

int LoaderTransfer(linkwire::LinkPort& port, std::uint8_t* archive, std::uint32_t len) {
    const int ch = linkwire::openSerialPack(0, linkwire::kLoaderChannelSize);
    if (ch < 0) return upFailLogSaving(1267, "Open failed");
    linkwire::LoaderParams p;
    p.channel = ch;
    p.mode = linkwire::kLoaderMaster;
    p.id = linkwire::kLoaderIdBoardLink;
    p.packSize = linkwire::kLoaderPackSize;
    p.image = archive;
    p.imageLen = len;
    const int r = linkwire::mobzCAloader(port, p);
    // Closed before the result is looked at, so every outcome of the transfer releases the
    // channel.
    linkwire::closeSerialPack(ch);
    struct Failure {
        int result;
        unsigned number;
        const char* text;
    };
    static constexpr Failure kFailures[] = {
        {-1, 1292, "Malloc failed"},
        {1, 1294, "Enter update FW failed(timeout)"},
        {2, 1296, "Comm failed(Remaining size wrong)"},
        {3, 1298, "Comm failed(Timeout)"},
        {4, 1300, "FlashBuild failed"},
        {5, 1302, "FlashBuild timeout"},
        {6, 1304, "Image Check sum failed(Ack)"},
        {7, 1306, "File broken(Ack)"},
        {linkwire::kLoaderResendFail, 1308, "Comm failed(Resend limit reached)"},
    };
    if (r == linkwire::kLoaderSuccess) return 1;
    for (const Failure& f : kFailures) {
        if (f.result == r) return upFailLogSaving(f.number, f.text);
    }
    return 0;
}

// Gathers an 8-byte answer within `windowMs`.
std::size_t GatherAnswer(linkwire::LinkPort& port, std::uint8_t* answer, int windowMs) {
    return linkwire::GatherFrame(port, answer, linkwire::kCommandSize, windowMs);
}

int RawTransfer(linkwire::LinkPort& port, const std::uint8_t* image, std::uint32_t len) {
    const linkwire::LinkCommandFrame cmd = linkwire::MakeCommandFrame(linkwire::kCmdRawImage, len);
    // The command carries the image length, and no image byte is sent until the board has
    // acknowledged it.
    linkwire::WriteFrame(port, cmd.data(), cmd.size(), kRawAckWindowMs);
    std::uint8_t ack[linkwire::kCommandSize] = {};
    if (GatherAnswer(port, ack, kRawAckWindowMs) < sizeof ack) return upFailLogSaving(1070, "Enter update FW failed(timeout)");
    if (ack[0] != linkwire::kFrameStart || ack[1] != linkwire::kCmdRawImage || ack[7] != linkwire::kFrameEnd) {
        return upFailLogSaving(1255, "Enter update FW failed(ack wrong)");
    }

    platform::Clock& clock = platform::GetClock();
    std::size_t sent = 0;
    // Time of the last accepted bytes. It restarts with each successful write, so the limit bounds
    // a stall and not the whole transfer.
    std::int64_t progress = clock.MonotonicMs();
    while (sent < len) {
        const ssize_t n = port.Write(image + sent, std::min<std::size_t>(kRawPiece, len - sent));
        if (n > 0) {
            // A write may take less than the piece offered; the next one continues from the bytes
            // really accepted.
            sent += static_cast<std::size_t>(n);
            progress = clock.MonotonicMs();
            continue;
        }
        if (clock.MonotonicMs() - progress > kRawWriteIdleMs) return upFailLogSaving(1157, "Comm failed(Timeout)");
        clock.SleepMs(10);
    }
    if (sent != len) return upFailLogSaving(1236, "Update data failed(Length Error)");
    // Pending output is drained first, so that the result window starts after the image has left.
    port.Drain();

    std::uint8_t result[linkwire::kCommandSize] = {};
    if (GatherAnswer(port, result, kRawResultWindowMs) < sizeof result) return upFailLogSaving(1191, "FlashBuild timeout");
    if (result[2] != 1) return upFailLogSaving(1217, "FlashBuild failed");
    return 1;
}

}  // namespace

// Example: byte 520 = 0x11 gives n = 1 and h = 1, so with byte 519 = 8 the loader is used; 0xA1
// with the same 8 gives h = 0xA and the raw transfer.
int UseLoader(const RegisterMap& map) {
    const std::uint8_t b520 = map.get(regmap::U8{520});
    const std::uint8_t m = map.get(regmap::U8{519});
    const std::uint8_t n = b520 & 0x0F;
    const std::uint8_t h = b520 >> 4;
    if (n >= 2) return 1;
    if (n == 1 && m >= 9) return 1;
    if (n == 1 && m == 8 && h != 0xA && h != 0xB && h != 0xC) return 1;
    return 0;
}

int UpdateCAImage(RegisterMap& map, linkwire::LinkPort& port) {
    const int loader = UseLoader(map);
    common::PrintLinef("[Scrivet] CCS board update method: %d", loader);
    const PrepNumbers& numbers = loader ? kLoaderNumbers : kRawNumbers;

    std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[kPushBuffer]());
    if (!buf) return upFailLogSaving(828, "Malloc failed");
    long len = ReadInto(kPushImage, buf.get());
    if (len == -1) return upFailLogSaving(numbers.open, "Open failed");
    // Catches both the empty file (0) and the oversized one (-2), which share the read number.
    if (len < 1) return upFailLogSaving(numbers.read, "Read image failed");
    if (linkwire::checkImgSum(buf.get(), static_cast<std::size_t>(len)) != 1) {
        return upFailLogSaving(numbers.sum, "Image check sum failed");
    }
    common::PrintLine("Image checksum OK");
    if (!loader) return RawTransfer(port, buf.get(), static_cast<std::uint32_t>(len));

    // A stale archive would keep members of an earlier image beside the new one.
    std::error_code ec;
    // With ec passed, an archive that does not exist is no error and nothing is thrown.
    std::filesystem::remove(platform::SystemPath(kPushArchive), ec);
    platform::Command zip{"cd /mnt;zip 7301882650K.zip 7301882650K", {"zip", "7301882650K.zip", "7301882650K"}, "", "/mnt",
                          false};
    zip.limitMs = platform::kCommandImageLimitMs;
    if (platform::Runner().Run(zip) != 0) {
        return upFailLogSaving(983, "zip file failed");
    }
    // The buffer still holds the unpacked image; clearing it leaves only zeros behind the
    // archive's last byte.
    std::memset(buf.get(), 0, kPushBuffer);
    len = ReadInto(kPushArchive, buf.get());
    if (len == -1) return upFailLogSaving(1003, "Open failed");
    if (len < 1) return upFailLogSaving(1023, "Read image failed");
    return LoaderTransfer(port, buf.get(), static_cast<std::uint32_t>(len));
}

}  // namespace boardlink
