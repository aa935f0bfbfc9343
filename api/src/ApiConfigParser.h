// The client library's configuration: $VEXA_INSTALL_DIR/config/vexa_api.config.
#pragma once

#include <string>

#include "utils/ConfigParser.h"

namespace vexa {

// Keys, types and defaults: the rows of ApiSettings.h, and the log_level
// switches read by ConfigParser. A missing key or a value that does not
// convert gives the default.
//
// Thread-safety: as ConfigParser. VexaClientImpl loads the file during its
// initialisation, before any other thread reads.
class ApiConfigParser : public ConfigParser {
public:
    // The installation directory is $VEXA_INSTALL_DIR.
    ApiConfigParser();
    // Uses `installDir` as the installation directory ("" for none).
    explicit ApiConfigParser(const std::string& installDir);
    ~ApiConfigParser() override = default;

    // "<installation directory>/config/vexa_api.config"; "" when there is no
    // installation directory.
    std::string getConfigFilePath() const;
    // Appends that file and names its unknown keys and mistyped values in
    // warnings. False, with the getters left at their defaults (and "Error: "
    // lines from ConfigParser), when there is no installation directory or
    // the file is missing, unreadable, not JSON or empty.
    bool loadConfigFile();

    // api_settings.max_cache_task: bound on the process's asynchronous tasks
    // (0 or below: no bound); plus 5, the queue bound of each dispatcher's
    // event pool.
    int getMaxCacheTaskNum() const;
    // api_settings.timeout: how long an inference waits for its response and
    // a synchronous inference for its result, in seconds. A value below 1
    // gives the default and one above 2147483 is cut to 2147483, so the
    // time-out in milliseconds fits an int; both with a warning.
    int getTimeout() const;
    // api_settings.service_user: the user (name or uid) the service may run
    // as besides root, the client's own user and the members of the
    // installation's group; "" (the default) for none. Lock files and a
    // socket of any other user are refused.
    std::string getServiceUser() const;

private:
    const std::string installDir_;
};

}  // namespace vexa
