// Searching what applications and services wrote to a client environment's
// capture (ClientEnvironment::output()).
#pragma once

#include <string>

namespace vexa_api_e2e {

// The library's line when it finds no service running and starts one.
constexpr const char* kNotRunning = "Info: Found VEXA Service is not running. To start VEXA Service ...";

inline bool contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

}  // namespace vexa_api_e2e
