// Time-stamp texts for log lines, task records and status prints.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

// Static helper group; stateless, every function is thread-safe.
class TimeHelper {
public:
    // Now, local time, "HH:MM:SS.dddd" (dddd: whole 100 us units, 0000-9999).
    static std::string getCurrentTime();
    // `t` in local time as "HH:MM:SS.dddd" (the form of getCurrentTime).
    static std::string formatTimeTenthMilli(std::chrono::system_clock::time_point t);
    // `t` in local time as "HH:MM:SS.mmm".
    static std::string formatTimeMilli(std::chrono::system_clock::time_point t);
    // The whole seconds of `t` in local time formatted by strftime with
    // `format`; at most 23 characters. "" when the result does not fit, the
    // format is null or the conversion fails.
    static std::string putTime(std::chrono::system_clock::time_point t, const char* format);
    // The same for seconds since the epoch.
    static std::string putTime(long seconds, const char* format);
    // Thread-safe local-time conversion; false when a pointer is null or the
    // conversion fails.
    static bool localtimeSafe(const long* seconds, std::tm* out);
};
