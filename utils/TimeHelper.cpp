/*
 * Formats system-clock time points as local-time text. splitTime floors a point into whole seconds
 * plus nanoseconds. withFraction prints those seconds as HH:MM:SS through putTime and appends a
 * truncated fraction. putTime converts seconds with localtime_r and strftime into a 24-byte
 * buffer.
 */
#include "utils/TimeHelper.h"

#include <cstdio>

namespace {

using Clock = std::chrono::system_clock;

// Splits a time point into whole seconds and the nanoseconds within that
// second (0..999999999), also for points before the epoch.
void splitTime(Clock::time_point t, long* seconds, long* nanos) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    long s = static_cast<long>(ns / 1000000000);
    long rest = static_cast<long>(ns % 1000000000);
    // Floors negative times: -1 ns gives rest -1, so rest becomes 999999999 and s becomes -1.
    if (rest < 0) {
        rest += 1000000000;
        --s;
    }
    *seconds = s;
    *nanos = rest;
}

std::string withFraction(Clock::time_point t, long unitNanos, const char* fractionFormat) {
    long seconds = 0;
    long nanos = 0;
    splitTime(t, &seconds, &nanos);
    char fraction[16];
    // Truncates rather than rounds: 123456789 ns gives 1234 in 100 us units (".1234") or 123 in
    // milliseconds (".123").
    std::snprintf(fraction, sizeof(fraction), fractionFormat, nanos / unitNanos);
    return TimeHelper::putTime(seconds, "%T") + fraction;
}

}  // namespace

std::string TimeHelper::getCurrentTime() {
    return formatTimeTenthMilli(Clock::now());
}

std::string TimeHelper::formatTimeTenthMilli(Clock::time_point t) {
    return withFraction(t, 100000, ".%04ld");
}

std::string TimeHelper::formatTimeMilli(Clock::time_point t) {
    return withFraction(t, 1000000, ".%03ld");
}

std::string TimeHelper::putTime(Clock::time_point t, const char* format) {
    long seconds = 0;
    long nanos = 0;
    splitTime(t, &seconds, &nanos);
    return putTime(seconds, format);
}

std::string TimeHelper::putTime(long seconds, const char* format) {
    std::tm local{};
    if (format == nullptr || !localtimeSafe(&seconds, &local)) {
        return std::string();
    }
    char buffer[24] = {0};
    // A zero return also covers a format that yields no text, and that case likewise returns "".
    const size_t n = std::strftime(buffer, sizeof(buffer), format, &local);
    // strftime leaves the buffer undefined when the text does not fit.
    return n == 0 ? std::string() : std::string(buffer, n);
}

bool TimeHelper::localtimeSafe(const long* seconds, std::tm* out) {
    if (seconds == nullptr || out == nullptr) {
        return false;
    }
    const std::time_t value = static_cast<std::time_t>(*seconds);
    return localtime_r(&value, out) != nullptr;
}
