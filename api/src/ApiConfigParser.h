// The client library's configuration: $VEXA_INSTALL_DIR/config/vexa_api.config.
#pragma once

#include "utils/ConfigParser.h"

namespace vexa {

// Keys: api_settings.max_cache_task (50), api_settings.timeout (seconds, 60)
// and the log_level switches read by ConfigParser. A missing key or a value
// that is not an integer gives the default.
//
// Thread-safety: as ConfigParser. VexaClientImpl loads the file during its
// initialisation, before any other thread reads.
class ApiConfigParser : public ConfigParser {
public:
    ApiConfigParser() = default;
    ~ApiConfigParser() override = default;

    // api_settings.max_cache_task: bound on the process's asynchronous tasks;
    // plus 5, the queue bound of each dispatcher's event pool.
    int getMaxCacheTaskNum() const;
    // api_settings.timeout: how long an inference waits for its response and
    // a synchronous inference for its result, in seconds.
    int getTimeout() const;
};

}  // namespace vexa
