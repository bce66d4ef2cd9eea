// UTC civil time as the shell prints it in its log banners and reports.
#pragma once

#include <cstdint>
#include <string>

namespace qyn {

/// A moment as UTC civil date and time on the proleptic Gregorian calendar.
struct UtcTime {
    std::int64_t year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
};

/// The civil date and time of a count of seconds since the Unix epoch (negative counts too).
UtcTime utc_time(std::int64_t seconds_since_epoch);

/// "YYYY-MM-DD hh:mm:ss UTC", every field zero-padded to its width.
std::string format_utc_timestamp(std::int64_t seconds_since_epoch);

/// The system clock as whole seconds since the Unix epoch; negative before the epoch.
std::int64_t current_unix_seconds();

}  // namespace qyn
