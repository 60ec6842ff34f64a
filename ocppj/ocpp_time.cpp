/*
 * Turns date-time texts into epoch seconds or one normal form by way of common::DateTime, and
 * appends time-stamped lines to a monthly log under the directory named in the app block.
 */
#include "ocpp_time.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "clock.h"
#include "files.h"
#include "paths.h"
#include "syslog.h"
#include "timeutil.h"

namespace ocppj {
std::optional<std::int64_t> UtcToEpoch(std::string_view t) {
    const std::optional<common::DateTime> d = common::ParseDateTime(t);
    if (!d) return std::nullopt;
    return d->seconds;
}

std::optional<std::string> NormalDateTime(std::string_view t) {
    const std::optional<common::DateTime> d = common::ParseDateTime(t);
    if (!d) return std::nullopt;
    return common::FormatDateTime(*d);
}

// The result is 1 on every path, even when an empty or relative directory means that no line is
// written.
int RecordFennickLog(const fennick::FennickApp& app, std::string_view text) {
    // The scan also stops at the field's end, in case the directory fills it without a NUL.
    std::size_t n = 0;
    while (n < sizeof app.ocppLogDir && app.ocppLogDir[n]) ++n;
    std::string dir(app.ocppLogDir, n);
    if (dir.empty() || dir.front() != '/') return 1;
    if (dir.back() != '/') dir += '/';
    std::tm tm = common::LocalNow();
    char name[64];
    std::snprintf(name, sizeof name, "[%04d.%02d]Fennick_Log.csv", tm.tm_year + 1900, tm.tm_mon + 1);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d.%02d.%02d %02d:%02d:%02d-", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::string line = stamp;
    line.append(common::EscapeForLog(text));
    line += '\n';
    // The trailing '/' makes the loop below create the last directory too: "/a/b/" gives mkdir of
    // "/a", then "/a/b".
    std::string path = platform::SystemPath(dir);
    // mkdir -p of the log directory
    for (std::size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
    platform::AppendToFile(path + name, line);
    return 1;
}

}  // namespace ocppj
