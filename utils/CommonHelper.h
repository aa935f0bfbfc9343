// Environment, installation directory and descriptor limit.
#pragma once

#include <string>

// Static helper group; stateless and thread-safe (the environment must not be
// changed concurrently, as with getenv).
class CommonHelper {
public:
    // The variable's value; empty when it is not set (or name is null).
    static std::string getEnvironmentVariable(const char* name);
    // The value of VEXA_INSTALL_DIR; empty when unset (callers decide).
    static std::string getVexaInstallDir();
    // Raises the soft limit of open descriptors to the hard limit. False when
    // reading or setting the limit fails (no log; callers warn).
    static bool liftMaxOpenFileLimit();
};
