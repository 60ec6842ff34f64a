#include "modem_io.h"

#include <unistd.h>

#include "paths.h"
#include "serial.h"

namespace modem {

bool SerialModemIo::Readable(const std::string& node) { return platform::NodeReadable(platform::SystemPath(node)); }

// Only a terminal is a port: a regular file or a pipe in the node's place
// opens, but no module answers there.
int SerialModemIo::Open(const std::string& node) {
    const int fd = platform::OpenLine(platform::SystemPath(node));
    if (fd > 0 && isatty(fd) == 0) {
        platform::CloseLine(fd);
        return -1;
    }
    return fd;
}

void SerialModemIo::Close(int fd) { platform::CloseLine(fd); }

ssize_t SerialModemIo::Write(int fd, const std::uint8_t* data, std::size_t len) {
    return platform::WriteSome(fd, data, len);
}

ssize_t SerialModemIo::Read(int fd, std::uint8_t* buf, std::size_t len, int timeoutMs) {
    return platform::ReadWithTimeout(fd, buf, len, timeoutMs);
}

}  // namespace modem
