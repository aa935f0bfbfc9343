/*
 * Finds the client library's settings file under the installation directory, loads it through
 * ConfigParser and hands out its values, each falling back to its table default. Call
 * loadConfigFile before the getters, or they give only defaults.
 */
#include "api/src/ApiConfigParser.h"

#include <climits>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "api/src/ApiSettings.h"
#include "utils/CommonHelper.h"
#include "utils/Log.h"

namespace vexa {

namespace {

constexpr const ConfigKey& row(ApiSetting name) {
    return apiSetting(name);
}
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
    // Any key not among the rows of kApiSettings is named in a warning.
    warnUnknownKeys(std::vector<ConfigKey>(std::begin(kApiSettings), std::end(kApiSettings)));
    return true;
}

int ApiConfigParser::getMaxCacheTaskNum() const {
    return integerSetting(row(ApiSetting::MaxCacheTask));
}

int ApiConfigParser::getTimeout() const {
    // The fallback comes from the table's text default, so "60" gives 60 seconds.
    const int defaultSeconds = std::atoi(row(ApiSetting::Timeout).defaultValue);
    int seconds = integerSetting(row(ApiSetting::Timeout));
    if (seconds < 1) {
        // 0 would fail every inference at once and a negative value would
        // wait for a result without limit.
        LOGW("Warning: api_settings.timeout %d is not a positive number of seconds, %d is used.", seconds,
             defaultSeconds);
        return defaultSeconds;
    }
    // For example, 3000000 is cut to 2147483, and 2147483 x 1000 still fits in an int for the
    // callers' millisecond wait.
    if (seconds > kMaxTimeoutSeconds) {
        LOGW("Warning: api_settings.timeout %d is too large, %d is used.", seconds, kMaxTimeoutSeconds);
        return kMaxTimeoutSeconds;
    }
    return seconds;
}

std::string ApiConfigParser::getServiceUser() const {
    return textSetting(row(ApiSetting::ServiceUser));
}

}  // namespace vexa
