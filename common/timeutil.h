// Time stamps for durations (monotonic), local calendar time for log lines,
// and the date-time texts of OCPP.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// A point on the monotonic clock, in milliseconds.
struct TimeStamp {
    std::int64_t ms = 0;
};

// Now, on the monotonic clock of the platform clock.
TimeStamp MonotonicNow();

// Milliseconds from `earlier` to `later`.
inline std::int64_t DiffTimeb(TimeStamp later, TimeStamp earlier) { return later.ms - earlier.ms; }

// Milliseconds since `since`, on the monotonic clock.
inline std::int64_t ElapsedMs(TimeStamp since) { return DiffTimeb(MonotonicNow(), since); }

// Local calendar time of the platform clock's wall time.
std::tm LocalNow();

// An instant: seconds since 1970 (negative before it) and milliseconds.
struct DateTime {
    std::int64_t seconds = 0;
    int millis = 0;
};

// A date-time text as OCPP carries it: "YYYY-MM-DDThh:mm:ss", an optional
// fraction of any length, and "Z" or an offset "+hh:mm" / "-hh:mm" ("t" and
// "z" in either case; no zone at all is taken as UTC). The date must be one:
// the day within its month (leap years counted), hours to 23, minutes and
// seconds to 59, a leap second only as 23:59:60 in UTC, an offset within a
// day; the instant lies in the years 0000-9999. Anything else is nullopt.
std::optional<DateTime> ParseDateTime(std::string_view text);

// The instant as "YYYY-MM-DDThh:mm:ssZ", or "YYYY-MM-DDThh:mm:ss.mmmZ" when it
// has milliseconds: the UTC form every reader here takes back unchanged.
std::string FormatDateTime(const DateTime& t);

// "YYYY-MM-DDThh:mm:ssZ" of epoch seconds: the UTC time, as the "Z" says,
// whatever zone the station is set to.
std::string EpochToUTC(std::int64_t epochSeconds);

}  // namespace common
