// docs/configuration.md names exactly the keys the configuration parsers read,
// and the shipped configuration files hold what it gives as defaults.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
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

// Key to the text of its Default cell, without the quotes of a text value.
std::map<std::string, std::string> documentedDefaults() {
    const std::string doc = readSource("docs/configuration.md");
    const std::regex row("\\n\\| `([a-z_\\[\\]]+(?:\\.[a-z_]+)+)` \\| [^|]+ \\| \"?([^|\"]*)\"? \\|");
    std::map<std::string, std::string> defaults;
    for (std::sregex_iterator it(doc.begin(), doc.end(), row), end; it != end; ++it)
        defaults[(*it)[1].str()] = (*it)[2].str();
    return defaults;
}

// Every value of a shipped file by dotted key; the members of the elements
// of an array as "array[].member".
void collectValues(const boost::property_tree::ptree& tree, const std::string& prefix,
                   std::map<std::string, std::string>& values) {
    for (const auto& child : tree) {
        const bool element = child.first.empty();
        const std::string key = element ? prefix + "[]" : (prefix.empty() ? "" : prefix + ".") + child.first;
        if (child.second.empty())
            values[key] = child.second.data();
        else
            collectValues(child.second, key, values);
    }
}

std::map<std::string, std::string> shippedValues(const std::string& relative) {
    // The parsers drop "//" remarks, line by line, before reading the JSON.
    std::istringstream raw(readSource(relative));
    std::string text;
    std::string line;
    while (std::getline(raw, line))
        text += line.substr(0, line.find("//")) + "\n";
    std::istringstream in(text);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    std::map<std::string, std::string> values;
    collectValues(tree, "", values);
    return values;
}

TEST(ConfigurationDocTest, ShippedFilesHoldTheDocumentedDefaults) {
    const std::map<std::string, std::string> defaults = documentedDefaults();
    ASSERT_EQ("-1", defaults.at("service_settings.wait_seconds_before_exit")) << "the Default column was not read";
    // The element's selector is described in the text.
    const std::set<std::string> notSettings = {"scheduler_config[].subclass"};
    std::set<std::string> compared;
    for (const char* file : {"config/vexa_service.config", "config/vexa_api.config"}) {
        for (const auto& [key, value] : shippedValues(file)) {
            if (notSettings.count(key))
                continue;
            const auto documented = defaults.find(key);
            if (documented == defaults.end()) {
                ADD_FAILURE() << file << " holds " << key << ", which is not documented";
                continue;
            }
            EXPECT_EQ(documented->second, value) << file << ": " << key;
            compared.insert(key);
        }
    }
    // The ids a machine must change are where a wrong default misleads most.
    EXPECT_TRUE(compared.count("device_settings.device_vid"));
    EXPECT_TRUE(compared.count("device_settings.device_pid"));
    EXPECT_TRUE(compared.count("api_settings.service_user"));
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
