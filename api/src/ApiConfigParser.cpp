#include "api/src/ApiConfigParser.h"

#include <climits>

#include "utils/CommonHelper.h"
#include "utils/Log.h"

namespace vexa {

namespace {

constexpr int kDefaultMaxCacheTask = 50;
constexpr int kDefaultTimeoutSeconds = 60;
// The callers wait timeout x 1000 milliseconds.
constexpr int kMaxTimeoutSeconds = INT_MAX / 1000;

}  // namespace

ApiConfigParser::ApiConfigParser() : installDir_(CommonHelper::getVexaInstallDir()) {}

ApiConfigParser::ApiConfigParser(const std::string& installDir) : ConfigParser(installDir), installDir_(installDir) {}

std::string ApiConfigParser::getConfigFilePath() const {
    return installDir_.empty() ? std::string() : installDir_ + "/config/vexa_api.config";
}

bool ApiConfigParser::loadConfigFile() {
    std::string path = getConfigFilePath();
    if (path.empty()) {
        LOGE("Error: VEXA_INSTALL_DIR is not set, the client configuration cannot be found.");
        return false;
    }
    if (!appendConfigFile(path, true)) {
        return false;
    }
    warnUnknownKeys({{"api_settings.max_cache_task", ConfigType::Integer},
                     {"api_settings.timeout", ConfigType::Integer},
                     {"api_settings.service_user", ConfigType::Text}});
    return true;
}

int ApiConfigParser::getMaxCacheTaskNum() const {
    return parseIntegerFromConfigList("api_settings.max_cache_task", kDefaultMaxCacheTask);
}

int ApiConfigParser::getTimeout() const {
    int seconds = parseIntegerFromConfigList("api_settings.timeout", kDefaultTimeoutSeconds);
    if (seconds < 1) {
        // 0 would fail every inference at once and a negative value would
        // wait for a result without limit.
        LOGW("Warning: api_settings.timeout %d is not a positive number of seconds, %d is used.", seconds,
             kDefaultTimeoutSeconds);
        return kDefaultTimeoutSeconds;
    }
    if (seconds > kMaxTimeoutSeconds) {
        LOGW("Warning: api_settings.timeout %d is too large, %d is used.", seconds, kMaxTimeoutSeconds);
        return kMaxTimeoutSeconds;
    }
    return seconds;
}

std::string ApiConfigParser::getServiceUser() const {
    return parseStringFromConfigList("api_settings.service_user", "");
}

}  // namespace vexa
