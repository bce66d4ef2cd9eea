#include "qyn/base/utc_time.hpp"

#include <chrono>
#include <cstdio>

namespace qyn {
namespace {

constexpr std::int64_t seconds_per_day = 86400;

// Floor division: a moment before the epoch belongs to the day that started before it.
constexpr std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
    const std::int64_t quotient = value / divisor;
    return (value % divisor < 0) ? quotient - 1 : quotient;
}

}  // namespace

UtcTime utc_time(std::int64_t seconds_since_epoch) {
    const std::int64_t days = floor_div(seconds_since_epoch, seconds_per_day);
    const std::int64_t second_of_day = seconds_since_epoch - days * seconds_per_day;

    // Days to civil date in 400-year eras that start on 1 March, so that the leap day is
    // the last day of its year (H. Hinnant's civil_from_days); exact for any 64-bit count.
    const std::int64_t shifted = days + 719468;
    const std::int64_t era = floor_div(shifted, 146097);
    const std::int64_t day_of_era = shifted - era * 146097;
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;

    UtcTime time;
    time.day = static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
    time.month =
        static_cast<int>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
    time.year = year_of_era + era * 400 + (time.month <= 2 ? 1 : 0);
    time.hour = static_cast<int>(second_of_day / 3600);
    time.minute = static_cast<int>(second_of_day / 60 % 60);
    time.second = static_cast<int>(second_of_day % 60);
    return time;
}

std::string format_utc_timestamp(std::int64_t seconds_since_epoch) {
    const UtcTime time = utc_time(seconds_since_epoch);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d UTC",
                  static_cast<long long>(time.year), time.month, time.day, time.hour, time.minute,
                  time.second);
    return text;
}

std::int64_t current_unix_seconds() {
    using namespace std::chrono;
    // floor, not a cast: a clock before the epoch must stay negative rather than round to 0.
    return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

}  // namespace qyn
