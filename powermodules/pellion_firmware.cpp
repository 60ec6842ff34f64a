// Pellion's firmware update of the modules.
#include "pellion.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "clock.h"
#include "contactor.h"
#include "crc.h"
#include "files.h"
#include "instance_lock.h"
#include "paths.h"
#include "pellion_internal.h"
#include "priority.h"
#include "regmap_power.h"
#include "shm.h"
#include "smr_protocol.h"
#include "syslog.h"

namespace pellion {

using platform::CanFrame;
using namespace regmap;
using namespace smr;
using namespace detail;

// ---- Firmware update ----------------------------------------------------------------

namespace {

// Reads an image whole; empty when it is missing, unreadable or too large.
std::vector<std::uint8_t> ReadImage(const char* systemPath) {
    // The extra byte exposes a file larger than the limit: a read of kMaxImage + 1 bytes is
    // refused below, where a buffer of exactly kMaxImage could not tell it from one that fits.
    std::vector<std::uint8_t> buf(kMaxImage + 1);
    const ssize_t n = platform::ReadFileBytes(platform::SystemPath(systemPath), buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) > kMaxImage) return {};
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

}  // namespace

// Sends the parameter CRC, high byte first, to the modules behind the one about to be updated.
// With four modules and index 1, frames go to 2 and 3; for the last module the loop sends nothing.
void Pellion::PreUpdateFrames(int index) {
    const int qty = std::min<int>(map_.get(SHRMEM_RECTIFIER_QTY), kTableSize);
    const std::uint16_t crc = map_.get(SHRMEM_PARAM_CRC);
    for (int j = index + 1; j < qty; ++j) {
        Send(MakeFrame(kPreUpdate + static_cast<std::uint32_t>(j),
                       {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)}));
        // One receive follows each send; the frame it yields is not looked at here.
        CanFrame f;
        Recv(f);
    }
}

// Sends the step again on each round, since a single lost frame would otherwise cost the whole
// wait. Gives up once kBootWaitMs has passed without the module's flag reaching the wanted state.
bool Pellion::StepUntil(int index, std::uint8_t step, int state) {
    const std::int64_t t0 = NowMs();
    while (NowMs() - t0 <= kBootWaitMs) {
        Send(MakeFrame(Addressed(kBootStep, index), {step}));
        if (GetSmrBootLoaderAckFlag(index) == state) return true;
        platform::GetClock().SleepMs(kBootPollPauseMs);
    }
    return false;
}

// Takes one module through the bootloader: enter, steps 1 and 3, the image in blocks of 256 bytes,
// step 6, leave. Once the module has entered, a failure only clears ok, which skips the remaining
// transfer but still runs the closing steps, so the module is asked to leave the bootloader either
// way.
bool Pellion::PrimaryUpdateModule(int index, const std::uint8_t* image, std::size_t size) {
    auto& clock = platform::GetClock();
    // Enter is 1 to go in and 0 to come out. Up to three tries of 2 s each; any frame with the
    // answer's identifier counts, as its data is not examined.
    auto bootloader = [&](std::uint8_t enter) {
        for (int tries = 0; tries < 3; ++tries) {
            Send(MakeFrame(Addressed(kBootloader, index), {enter}));
            Send(MakeFrame(Addressed(kBootloaderCompanion, index)));
            if (WaitFor(Addressed(kBootloaderAnswer, index), 2000)) return true;
        }
        return false;
    };
    if (!bootloader(1)) return false;
    bool ok = true;
    for (int i = 0; i < 3; ++i) {
        Send(MakeFrame(Addressed(kBootStep, index), {0}));
        clock.SleepMs(100);
    }
    // Step 3 goes out only after step 1 has brought the flag to 8.
    ok = StepUntil(index, 1, 8) && StepUntil(index, 3, 10);
    // An image of 600 bytes goes as blocks of 256, 256 and 88; the first block not accepted ends
    // the loop.
    for (std::size_t offset = 0; ok && offset < size; offset += 256) {
        const std::size_t n = std::min<std::size_t>(size - offset, 256);
        for (std::size_t sent = 0; sent < n; sent += 8) {
            Send(MakeFrame(Addressed(kPrimaryData, index), image + offset + sent,
                           static_cast<unsigned>(std::min<std::size_t>(n - sent, 8))));
            // Data frames are not acknowledged one by one, so this pause alone paces them: a full
            // block is 32 frames, at least 640 ms.
            clock.SleepMs(20);
        }
        // The address advances by one for every two bytes: the block at offset 256 goes to 0x1800
        // + 128 = 0x1880.
        const std::uint32_t address = 0x1800 + static_cast<std::uint32_t>(offset / 2);
        std::uint8_t header[8] = {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                                  static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        // The CRC runs over the block's data followed by the six header bytes of address and
        // length, and then fills the header's last two bytes.
        std::vector<std::uint8_t> covered(image + offset, image + offset + n);
        covered.insert(covered.end(), header, header + 6);
        const std::uint16_t crc = common::Crc16Arc(covered.data(), covered.size());
        header[6] = static_cast<std::uint8_t>(crc >> 8);
        header[7] = static_cast<std::uint8_t>(crc);
        Send(MakeFrame(Addressed(kPrimaryHeader, index), header, 8));
        const std::int64_t t0 = NowMs();
        bool accepted = false;
        // Only the flag is polled here; neither the block nor its header is sent again.
        while (!accepted && NowMs() - t0 <= kBootWaitMs) {
            accepted = GetSmrBootLoaderAckFlag(index) == 11;
            if (!accepted) clock.SleepMs(kBootPollPauseMs);
        }
        ok = accepted;
    }
    if (ok) ok = StepUntil(index, 6, 12);
    for (int i = 0; i < 3; ++i) {
        Send(MakeFrame(Addressed(kBootStep, index), {0}));
        clock.SleepMs(100);
    }
    // The call stands before ok because && would otherwise skip leaving the bootloader after a
    // failed transfer.
    return bootloader(0) && ok;
}

// No usable image means nothing to do, without alarm or log. A module that fails raises the alarm
// and the loop goes on to the next, so the result is 0 in every case.
int Pellion::PCMPrimaryFirmwareUP() {
    const std::vector<std::uint8_t> image = ReadImage("/mnt/SMR_PRIMARY_FW");
    if (image.empty()) return 0;
    const int qty = std::min<int>(map_.get(SHRMEM_RECTIFIER_QTY), kTableSize);
    for (int i = 0; i < qty; ++i) {
        const unsigned a = SmrAddrMsn[i].address;
        PreUpdateFrames(i);
        if (PrimaryUpdateModule(i, image.data(), image.size())) {
            common::RecordSysLogf("[Pellion][%d]SMR:#%d - FW update primary OK", 1147, a);
        } else {
            SetAlarm(ALARM_SMR_UPDATE, true);
            common::RecordSysLogf("[Pellion][%d]SMR:#%d - FW update primary NG", 1123, a);
        }
    }
    return 0;
}

// Returns null on success, otherwise the text for the log. The caller picks its log number by
// comparing that text with "Comm failed", so the wording must stay the same in both places.
const char* Pellion::SecondaryUpdateModule(int index, const std::uint8_t* payload, std::uint32_t length) {
    const std::uint8_t lb[4] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    Send(MakeFrame(Addressed(kSecondaryStart, index), lb, 4));
    CanFrame accepted;
    // Be32 below reads four bytes, so a shorter answer is refused.
    if (!WaitFor(Addressed(kSecondaryAccepted, index), 5000, &accepted) || accepted.len < 4)
        return "Enter update FW failed";
    const std::uint32_t block = Be32(accepted.data);
    // A block size of zero would never advance the image.
    if (block == 0) return "Enter update FW failed";
    const std::uint32_t ack = Addressed(kSecondaryAck, index), blockDone = Addressed(kSecondaryBlockDone, index),
                        complete = Addressed(kSecondaryComplete, index);
    bool done = false;
    // One block, or the tail: a first segment of up to 8 bytes, middle
    // segments of 8 while more than 8 remain, and a last one with the rest;
    // a block of 8 bytes or fewer is one last segment.
    auto sendBlock = [&](const std::uint8_t* p, std::uint32_t n) -> bool {
        std::uint32_t sent = 0;
        while (sent < n) {
            const std::uint32_t left = n - sent;
            std::uint32_t base;
            if (left <= 8) base = kSecondaryLast;
            else base = sent == 0 ? kSecondaryFirst : kSecondaryMiddle;
            // A block of 20 bytes goes as first 8, middle 8 and last 4; one of 16 as first 8 and
            // last 8.
            const std::uint32_t len = std::min<std::uint32_t>(left, 8);
            Send(MakeFrame(Addressed(base, index), p + sent, len));
            sent += len;
            // Each segment must be acknowledged before the next; a missing acknowledgement ends
            // the update without a resend.
            if (!WaitFor(ack, kBootWaitMs)) return false;
        }
        return Window(kBootWaitMs, [&](std::uint32_t id, const CanFrame&) {
            if (id == complete) done = true;
            return id == complete || id == blockDone;
        });
    };
    std::uint32_t pos = 0;
    // pos grows only while a whole block remains, so the unsigned difference cannot wrap. Length
    // 1000 with block 256 sends three blocks here and leaves a tail of 232.
    while (!done && length - pos >= block) {
        if (!sendBlock(payload + pos, block)) return "Comm failed";
        pos += block;
    }
    if (!done && pos < length) {
        if (!sendBlock(payload + pos, length - pos)) return "Comm failed";
    } else if (!done) {
        // Without a tail, as with length 512 and block 256, the last block may have ended on
        // blockDone, so completion is awaited separately.
        if (!WaitFor(complete, kBootWaitMs)) return "Comm failed";
        done = true;
    }
    return done ? nullptr : "Comm failed";
}

int Pellion::PCMSecondaryFirmwareUP() {
    // Failures found before the loop concern no single module and are logged under the first one's
    // address.
    const unsigned first = SmrAddrMsn[0].address;
    auto failed = [&](int number, unsigned a, const char* text) {
        SetAlarm(ALARM_SMR_UPDATE, true);
        common::RecordSysLogf("[Pellion][%d]SMR:#%d - FW update secondary failed:%s", number, a, text);
    };
    std::error_code ec;
    if (!std::filesystem::is_regular_file(platform::SystemPath("/mnt/SMR_SECONDARY_FW"), ec)) {
        failed(1220, first, "Open failed");
        return 0;
    }
    // An empty result fails the size test below, which also has to come first: it keeps the read
    // at byte 134 in bounds and the subtraction of 158 from wrapping.
    const std::vector<std::uint8_t> image = ReadImage("/mnt/SMR_SECONDARY_FW");
    // The payload length must lie inside the file that carries it.
    if (image.size() < 158 || Be32(&image[134]) > image.size() - 158) {
        failed(1247, first, "Read image failed");
        return 0;
    }
    const std::uint32_t length = Be32(&image[134]);
    const int qty = std::min<int>(map_.get(SHRMEM_RECTIFIER_QTY), kTableSize);
    for (int i = 0; i < qty; ++i) {
        const unsigned a = SmrAddrMsn[i].address;
        PreUpdateFrames(i);
        if (const char* error = SecondaryUpdateModule(i, image.data() + 158, length)) {
            failed(std::strcmp(error, "Comm failed") == 0 ? 1626 : 1606, a, error);
        } else {
            common::RecordSysLogf("[Pellion][%d]SMR:#%d - FW update secondary OK", 1645, a);
        }
    }
    return 0;
}

}  // namespace pellion
