// The client library's configuration file: where it is read from, its
// defaults and what becomes of values that cannot be used as they are.
#include "api/src/ApiConfigParser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/common/TempDir.h"

namespace {

using vexa::ApiConfigParser;

// Each test gets a fresh temporary directory that stands as the installation root, and the parser
// looks for config/vexa_api.config under it.
class ApiConfigParserTest : public testing::Test {
protected:
    // Writes the configuration file of the temporary installation directory.
    void writeConfig(const std::string& content) {
        // The config directory must exist before the file is written. Repeated calls in one test
        // are harmless and simply overwrite the file.
        std::filesystem::create_directories(dir_.file("config"));
        dir_.write("config/vexa_api.config", content);
    }

    vexa_test::TempDir dir_;
};

// A missing file makes loadConfigFile return false, and the getters then give the defaults: a
// cache limit of 50, a timeout of 60, an empty service user and a log level of 0xcc.
TEST_F(ApiConfigParserTest, DefaultsWhenTheFileOrTheDirectoryIsMissing) {
    ApiConfigParser noFile(dir_.path());
    EXPECT_EQ(dir_.path() + "/config/vexa_api.config", noFile.getConfigFilePath());
    EXPECT_FALSE(noFile.loadConfigFile());
    EXPECT_EQ(50, noFile.getMaxCacheTaskNum());
    EXPECT_EQ(60, noFile.getTimeout());
    EXPECT_EQ("", noFile.getServiceUser());
    EXPECT_EQ(0xccu, vexa::getLogLevel(&noFile));

    // An empty installation directory yields an empty config path, and the same defaults as a
    // missing file.
    ApiConfigParser noDirectory("");
    EXPECT_EQ("", noDirectory.getConfigFilePath());
    EXPECT_FALSE(noDirectory.loadConfigFile());
    EXPECT_EQ(50, noDirectory.getMaxCacheTaskNum());
    EXPECT_EQ(60, noDirectory.getTimeout());
}

TEST_F(ApiConfigParserTest, ReadsTheInstalledFile) {
    writeConfig(R"({"api_settings": {"max_cache_task": 7, "timeout": 15, "service_user": "vexa"},
                    "log_level": {"log_process": "on", "log_info": "off"}})");
    ApiConfigParser parser(dir_.path());
    ASSERT_TRUE(parser.loadConfigFile());
    EXPECT_EQ(7, parser.getMaxCacheTaskNum());
    EXPECT_EQ(15, parser.getTimeout());
    EXPECT_EQ("vexa", parser.getServiceUser());
    // Turning log_process on and log_info off moves the level from the default 0xcc to 0xc9.
    EXPECT_EQ(0xc9u, vexa::getLogLevel(&parser));
}

// The load still succeeds here, and each unusable value falls back on its own. A cache limit of 0
// or a negative one is kept as given. A timeout of 0 or below keeps 60, and 2147483647 reads back
// as 2147483. Non-integers, and integers beyond 32 bits, keep the defaults.
TEST_F(ApiConfigParserTest, UnusableValues) {
    struct Case {
        const char* label;
        const char* settings;
        int maxCacheTask;
        int timeout;
    };
    const Case cases[] = {
        {"missing_keys", R"({"other": 1})", 50, 60},
        {"not_integers", R"({"max_cache_task": "many", "timeout": 2.5})", 50, 60},
        {"limit_off", R"({"max_cache_task": 0, "timeout": 1})", 0, 1},
        {"negative_limit", R"({"max_cache_task": -3})", -3, 60},
        {"zero_timeout", R"({"timeout": 0})", 50, 60},
        {"negative_timeout", R"({"timeout": -5})", 50, 60},
        {"huge_timeout", R"({"timeout": 2147483647})", 50, 2147483},
        {"beyond_32_bits", R"({"max_cache_task": 99999999999})", 50, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row overwrites the same file and builds a new parser, so no value carries over from
        // an earlier row.
        writeConfig(std::string(R"({"api_settings": )") + c.settings + "}");
        ApiConfigParser parser(dir_.path());
        ASSERT_TRUE(parser.loadConfigFile());
        EXPECT_EQ(c.maxCacheTask, parser.getMaxCacheTaskNum());
        EXPECT_EQ(c.timeout, parser.getTimeout());
    }
}

TEST_F(ApiConfigParserTest, FileThatIsNotJsonKeepsTheDefaults) {
    writeConfig("{ not json");
    ApiConfigParser parser(dir_.path());
    // A file that is not JSON fails the load and leaves every default in place.
    EXPECT_FALSE(parser.loadConfigFile());
    EXPECT_EQ(50, parser.getMaxCacheTaskNum());
    EXPECT_EQ(60, parser.getTimeout());
}

// A misspelt key or a value of the wrong type is named when the file loads.
TEST_F(ApiConfigParserTest, UnknownKeysAndWrongTypesAreNamed) {
    writeConfig(R"({"api_settings": {"max_cache_tasks": 7, "timeout": "soon", "service_user": "vexa"},
                    "log_level": {"log_info": "on"}})");
    ApiConfigParser parser(dir_.path());
    // The warnings go to standard output, so the capture must start before loadConfigFile runs.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(parser.loadConfigFile());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string file = dir_.file("config/vexa_api.config");
    EXPECT_NE(std::string::npos, out.find("unknown key 'api_settings.max_cache_tasks' in config file '" + file + "'"))
        << out;
    EXPECT_NE(std::string::npos, out.find("key 'api_settings.timeout' in config file '" + file + "' is not an integer"))
        << out;
    // Keys that are spelt correctly and have the right type produce no message.
    EXPECT_EQ(std::string::npos, out.find("service_user")) << out;
    EXPECT_EQ(std::string::npos, out.find("log_info")) << out;
}

// The reader recurses per level: a deep file is refused, not a crash.
TEST_F(ApiConfigParserTest, DeeplyNestedFileIsRefused) {
    // Nesting a million levels deep fails the whole load, so even the valid timeout of 15 in that
    // file is not applied.
    writeConfig(R"({"api_settings": {"timeout": 15}, "x": )" + std::string(1000000, '[') + "}");
    ApiConfigParser parser(dir_.path());
    EXPECT_FALSE(parser.loadConfigFile());
    EXPECT_EQ(60, parser.getTimeout());
}

}  // namespace
