// Every setting the client library reads from its own file (besides the
// log_level switches of ConfigParser), one row each: key, type and default
// (as docs/configuration.md writes it). ApiConfigParser's getters, the check
// of the loaded file for unknown keys and the documentation test read them.
#pragma once

#include "utils/ConfigParser.h"

// ROW(name, key, type, default)
#define VEXA_API_SETTINGS(ROW)                                      \
    ROW(MaxCacheTask, "api_settings.max_cache_task", Integer, "50") \
    ROW(Timeout, "api_settings.timeout", Integer, "60")             \
    ROW(ServiceUser, "api_settings.service_user", Text, "")

namespace vexa {

VEXA_SETTINGS_TABLE(VEXA_API_SETTINGS, ApiSetting, kApiSettings, apiSetting)

}  // namespace vexa
