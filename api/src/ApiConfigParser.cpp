#include "api/src/ApiConfigParser.h"

namespace vexa {

ApiConfigParser::ApiConfigParser() = default;

ApiConfigParser::ApiConfigParser(const std::string& installDir) : ConfigParser(installDir), installDir_(installDir) {}

std::string ApiConfigParser::getConfigFilePath() const { return std::string(); }

bool ApiConfigParser::loadConfigFile() { return false; }

int ApiConfigParser::getMaxCacheTaskNum() const {
    return parseIntegerFromConfigList("api_settings.max_cache_task", 50);
}

int ApiConfigParser::getTimeout() const {
    return parseIntegerFromConfigList("api_settings.timeout", 60);
}

}  // namespace vexa
