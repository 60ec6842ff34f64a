// Date-time texts of OCPP and the OCPP log file shared by Fennick and Tarnet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fennick_app.h"
#include "timeutil.h"

namespace ocppj {

// Epoch seconds (negative before 1970) of a date-time text as
// common::ParseDateTime reads it; nullopt for any text that is no date-time.
std::optional<std::int64_t> UtcToEpoch(std::string_view text);
// The date-time in the one UTC form the slots and files hold (at most 24
// characters, so it fits every date field); nullopt for no date-time.
std::optional<std::string> NormalDateTime(std::string_view text);
using common::EpochToUTC;

// Appends "YYYY.MM.DD hh:mm:ss-<text>\n" (local time) to
// "<ocppLogDir>[YYYY.MM]Fennick_Log.csv", creating the directory. Returns 1.
int RecordFennickLog(const fennick::FennickApp& app, std::string_view text);

}  // namespace ocppj
