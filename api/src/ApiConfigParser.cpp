#include "api/src/ApiConfigParser.h"

namespace vexa {

int ApiConfigParser::getMaxCacheTaskNum() const {
    return parseIntegerFromConfigList("api_settings.max_cache_task", 50);
}

int ApiConfigParser::getTimeout() const {
    return parseIntegerFromConfigList("api_settings.timeout", 60);
}

}  // namespace vexa
