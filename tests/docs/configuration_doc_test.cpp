// docs/configuration.md names exactly the keys the configuration parsers read.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

namespace {

std::string readSource(const std::string& relative) {
    std::ifstream in(std::string(VEXA_SOURCE_DIR) + "/" + relative, std::ios::binary);
    EXPECT_TRUE(in.good()) << relative;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> matches(const std::string& text, const std::regex& pattern, const std::string& prefix = "") {
    std::set<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
        out.insert(prefix + (*it)[1].str());
    }
    return out;
}

// Dotted keys in string literals, and the members looked up per subclass.
std::set<std::string> parserKeys() {
    const std::regex dotted("\"([a-z_]+(?:\\.[a-z_]+)+)\"");
    std::set<std::string> keys;
    for (const char* source :
         {"service/src/ServiceConfigParser.cpp", "api/src/ApiConfigParser.cpp", "utils/ConfigParser.cpp"}) {
        const std::string text = readSource(source);
        keys.merge(matches(text, dotted));
        keys.merge(matches(text, std::regex("kSchedulerConfig, \"([a-z_]+)\""), "scheduler_config[]."));
    }
    return keys;
}

// The first cell of each table row, when it is a key in backticks.
std::set<std::string> documentedKeys() {
    return matches(readSource("docs/configuration.md"), std::regex("\\n\\| `([a-z_\\[\\]]+(?:\\.[a-z_]+)+)` \\|"));
}

TEST(ConfigurationDocTest, NamesEveryKeyTheParsersRead) {
    const std::set<std::string> read = parserKeys();
    const std::set<std::string> documented = documentedKeys();
    ASSERT_TRUE(read.count("service_settings.max_pending_graph_data_mb")) << "the parser sources were not read";
    ASSERT_TRUE(read.count("scheduler_config[].graph_tag_map"));
    for (const std::string& key : read)
        EXPECT_TRUE(documented.count(key)) << key << " is not documented";
    for (const std::string& key : documented)
        EXPECT_TRUE(read.count(key)) << key << " is read by no parser";
}

}  // namespace
