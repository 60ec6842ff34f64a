/*
 * Reads the platform clock for time stamps and local time, and converts between date-time texts
 * and seconds since 1970. ParseDateTime takes the text apart with Digits and Expect, checks each
 * field and then builds the instant through DaysFromCivil. FormatDateTime goes the other way
 * through CivilFromDays. Both conversions are plain integer arithmetic in UTC, so the station's
 * time zone affects LocalNow alone.
 */
#include "timeutil.h"

#include <cstdio>

#include "clock.h"

namespace common {

TimeStamp MonotonicNow() { return TimeStamp{platform::GetClock().MonotonicMs()}; }

std::tm LocalNow() {
    std::time_t t = static_cast<std::time_t>(platform::GetClock().WallSeconds());
    std::tm out{};
    localtime_r(&t, &out);
    return out;
}

namespace {

constexpr std::int64_t kDay = 86400;

bool Leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(std::int64_t y, int m) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // `m` must be 1 to 12, as it indexes the table; ParseDateTime tests the month before it calls
    // this.
    return m == 2 && Leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian), negative
// before it: the calendar's own arithmetic, no C library normalisation that
// would roll a 30th of February into March.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last in its year.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // (153 * mp + 2) / 5 is the number of days before month mp, with March as 0: April gives 31,
    // May 61, January 306. For 1970-01-01 the era is 4, yoe 369 and doe 135080; 584388 + 135080 -
    // 719468 is 0.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t* y, int* m, int* d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term keeps day 146096, the leap day
    // that closes an era, in year 399 instead of 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

// Rounds towards minus infinity, where C++ division rounds towards zero: second -1 falls on day -1
// with 86399 seconds of day, which is 1969-12-31T23:59:59Z.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

// Reads exactly `n` digits. `pos` moves only on success, and a text that is too short fails before
// any character is read.
bool Digits(std::string_view t, std::size_t& pos, int n, int& out) {
    if (pos + static_cast<std::size_t>(n) > t.size()) return false;
    out = 0;
    for (int i = 0; i < n; ++i) {
        const char c = t[pos + static_cast<std::size_t>(i)];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    pos += static_cast<std::size_t>(n);
    return true;
}

bool Expect(std::string_view t, std::size_t& pos, char a, char b = '\0') {
    if (pos >= t.size() || (t[pos] != a && (b == '\0' || t[pos] != b))) return false;
    ++pos;
    return true;
}

// The earliest and the latest instants written with four year digits.
const std::int64_t kFirst = DaysFromCivil(0, 1, 1) * kDay;
const std::int64_t kLast = DaysFromCivil(9999, 12, 31) * kDay + kDay - 1;

}  // namespace

std::optional<DateTime> ParseDateTime(std::string_view t) {
    std::size_t p = 0;
    int y, mo, d, h, mi, s;
    if (!Digits(t, p, 4, y) || !Expect(t, p, '-') || !Digits(t, p, 2, mo) || !Expect(t, p, '-') ||
        !Digits(t, p, 2, d) || !Expect(t, p, 'T', 't') || !Digits(t, p, 2, h) || !Expect(t, p, ':') ||
        !Digits(t, p, 2, mi) || !Expect(t, p, ':') || !Digits(t, p, 2, s))
        return std::nullopt;
    // The order matters: DaysInMonth is reached only with a valid month.
    if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || s > 60) return std::nullopt;
    int millis = 0;
    if (p < t.size() && t[p] == '.') {
        ++p;
        const std::size_t start = p;
        int scale = 100;
        // Digits after the third are read but add nothing, as `scale` has fallen to 0: ".1239"
        // gives 100 + 20 + 3 = 123.
        for (; p < t.size() && t[p] >= '0' && t[p] <= '9'; ++p, scale /= 10) millis += (t[p] - '0') * scale;
        if (p == start) return std::nullopt;
    }
    std::int64_t offset = 0;
    if (p < t.size()) {
        const char z = t[p++];
        if (z == '+' || z == '-') {
            int oh, om;
            if (!Digits(t, p, 2, oh) || !Expect(t, p, ':') || !Digits(t, p, 2, om) || oh > 23 || om > 59)
                return std::nullopt;
            // The offset is how far the written time is ahead of UTC, so it is subtracted below:
            // 12:00+02:00 becomes 10:00Z.
            offset = (z == '+' ? 1 : -1) * (oh * 3600 + om * 60);
        } else if (z != 'Z' && z != 'z') {
            return std::nullopt;
        }
    }
    if (p != t.size()) return std::nullopt;
    // A leap second stands at the end of a UTC day only.
    const std::int64_t minute = DaysFromCivil(y, mo, d) * kDay + h * 3600 + mi * 60 - offset;
    // The double modulo keeps the second of day positive before 1970. The test is made after the
    // offset is applied, so 01:59:60+02:00 passes as 23:59:60Z.
    if (s == 60 && ((minute % kDay) + kDay) % kDay != kDay - 60) return std::nullopt;
    // Second 60 gives the same instant as 00:00:00 of the next day.
    const std::int64_t seconds = minute + s;
    if (seconds < kFirst || seconds > kLast) return std::nullopt;
    return DateTime{seconds, millis};
}

std::string FormatDateTime(const DateTime& t) {
    const std::int64_t days = FloorDiv(t.seconds, kDay);
    const std::int64_t sod = t.seconds - days * kDay;
    std::int64_t y;
    int m, d;
    CivilFromDays(days, &y, &m, &d);
    char buf[64];
    const int h = static_cast<int>(sod / 3600), mi = static_cast<int>(sod / 60 % 60), s = static_cast<int>(sod % 60);
    if (t.millis != 0)
        std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<long long>(y), m, d, h,
                      mi, s, t.millis);
    else
        std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02dZ", static_cast<long long>(y), m, d, h, mi, s);
    return buf;
}

std::string EpochToUTC(std::int64_t epochSeconds) { return FormatDateTime(DateTime{epochSeconds, 0}); }

}  // namespace common
