/*
 * Drives GPIO lines through small text files under the station root and hands out one Gpio that
 * can be swapped for another. Write and ReadChar go through LineOf, which keeps each line's value
 * path and the descriptor ReadChar leaves open; mutex_ guards that store. Export and SetDirection
 * work out their paths afresh and take no lock.
 */
#include "gpio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "paths.h"

namespace platform {
namespace {

bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::out | std::ios::trunc);
    if (!f) return false;
    f << text << '\n';
    return static_cast<bool>(f.flush());
}

SysfsGpio g_sysfs;
Gpio* g_gpio = &g_sysfs;

}  // namespace

std::string SysfsGpio::LineDir(int line) { return SystemPath("/sys/class/gpio/gpio" + std::to_string(line)); }

SysfsGpio::~SysfsGpio() { CloseAll(); }

void SysfsGpio::CloseAll() {
    for (auto& [number, line] : values_)
        if (line.fd >= 0) close(line.fd);
    values_.clear();
}

// The caller holds mutex_. The reference lasts until a change of root clears the map, so it must
// not be used after the lock is released.
SysfsGpio::Line& SysfsGpio::LineOf(int line) {
    const char* given = std::getenv("STATION_ROOT");
    // An unset STATION_ROOT compares as the empty string.
    if (root_ != (given ? given : "")) {
        CloseAll();
        root_ = given ? given : "";
    }
    auto it = values_.find(line);
    if (it == values_.end()) it = values_.emplace(line, Line{LineDir(line) + "/value"}).first;
    return it->second;
}

bool SysfsGpio::Export(int line) {
    std::string dir = LineDir(line);
    if (!IsSandboxRoot()) {
        struct stat st{};
        // The kernel refuses to export a line twice, so a folder already there counts as success.
        if (stat(dir.c_str(), &st) == 0) return true;  // already exported
        return WriteText(SystemPath("/sys/class/gpio/export"), std::to_string(line));
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return false;
    WriteText(SystemPath("/sys/class/gpio/export"), std::to_string(line));
    for (const char* f : {"/direction", "/value"}) {
        std::string p = dir + f;
        // The letter after the slash picks the starting text. Files already there are left alone,
        // so a repeated export does not reset a line.
        if (!std::filesystem::exists(p)) WriteText(p, f[1] == 'd' ? "in" : "0");
    }
    return true;
}

bool SysfsGpio::SetDirection(int line, const std::string& direction) {
    return WriteText(LineDir(line) + "/direction", direction);
}

bool SysfsGpio::Write(int line, int value) {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The path is copied so that the file is written with the lock released.
        path = LineOf(line).path;
    }
    return WriteText(path, value ? "1" : "0");
}

std::optional<char> SysfsGpio::ReadChar(int line) {
    std::lock_guard<std::mutex> lock(mutex_);
    Line& l = LineOf(line);
    char text[16];
    ssize_t n = -1;
    // A file removed, or replaced by one renamed over it (a simulated
    // board's inputs change so), is not the line's any more.
    struct stat st{};
    if (l.fd >= 0 && (fstat(l.fd, &st) != 0 || st.st_nlink == 0)) {
        close(l.fd);
        l.fd = -1;
    }
    // A failed read closes the descriptor and the second pass opens the path anew. An empty file
    // gives n == 0, which ends the loop without a retry and returns nothing.
    for (int attempt = 0; attempt < 2 && n < 0; ++attempt) {
        if (l.fd < 0) l.fd = open(l.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (l.fd < 0) return std::nullopt;
        do n = pread(l.fd, text, sizeof text, 0);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            close(l.fd);
            l.fd = -1;
        }
    }
    // The first character that is not blank, as the value's text gives it.
    for (ssize_t i = 0; i < n; ++i)
        if (!std::isspace(static_cast<unsigned char>(text[i]))) return text[i];
    return std::nullopt;
}

Gpio& GetGpio() { return *g_gpio; }

Gpio* SetGpio(Gpio* gpio) {
    Gpio* prev = g_gpio;
    g_gpio = gpio ? gpio : &g_sysfs;
    return prev;
}

}  // namespace platform
