/*
 * Reads environment variables as strings, giving an empty string when a variable is unset or the
 * name is null.
 */
#include "utils/CommonHelper.h"

#include <cstdlib>

std::string CommonHelper::getEnvironmentVariable(const char* name) {
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    return value != nullptr ? std::string(value) : std::string();
}

std::string CommonHelper::getVexaInstallDir() {
    return getEnvironmentVariable("VEXA_INSTALL_DIR");
}
