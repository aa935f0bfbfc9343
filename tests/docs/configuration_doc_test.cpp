// docs/configuration.md names exactly the settings rows the configuration
// parsers read, with their types and defaults, and the shipped configuration
// files hold those defaults.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "api/src/ApiSettings.h"
#include "service/src/ServiceSettings.h"
#include "tests/docs/support/SourceFile.h"
#include "utils/ConfigParser.h"

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vexa_test::readSource;

// Every settings row of the service, the library and the log switches.
std::vector<vexa::ConfigKey> settingRows() {
    std::vector<vexa::ConfigKey> rows;
    rows.insert(rows.end(), std::begin(vexa::kServiceSettings), std::end(vexa::kServiceSettings));
    rows.insert(rows.end(), std::begin(vexa::kApiSettings), std::end(vexa::kApiSettings));
    rows.insert(rows.end(), std::begin(vexa::kLogLevelSettings), std::end(vexa::kLogLevelSettings));
    return rows;
}

// The list itself and its elements' selector are described in the text.
bool documentedAsText(const vexa::ConfigKey& row) {
    return row.type == vexa::ConfigType::List || std::string(row.key) == "scheduler_config[].subclass";
}

// The word of the Type column.
std::string typeWord(vexa::ConfigType type) {
    switch (type) {
        case vexa::ConfigType::Integer:
            return "integer";
        case vexa::ConfigType::Flag:
            return "flag";
        case vexa::ConfigType::Number:
            return "double";
        case vexa::ConfigType::Text:
            return "text";
        case vexa::ConfigType::Switch:
            return "switch";
        case vexa::ConfigType::Hexadecimal:
            return "hexadecimal";
        case vexa::ConfigType::Map:
            return "object";
        case vexa::ConfigType::List:
            return "list";
    }
    return "";
}

struct DocumentedRow {
    std::string type;
    std::string defaultValue;  // without the quotes of a text value
};

// Key to the Type and Default cells of its row.
std::map<std::string, DocumentedRow> documentedRows() {
    const std::string doc = readSource("docs/configuration.md");
    const std::regex row("\\n\\| `([a-z_\\[\\]]+(?:\\.[a-z_]+)+)` \\| ([^|]+) \\| \"?([^|\"]*)\"? \\|");
    std::map<std::string, DocumentedRow> rows;
    for (std::sregex_iterator it(doc.begin(), doc.end(), row), end; it != end; ++it)
        rows[(*it)[1].str()] = DocumentedRow{(*it)[2].str(), (*it)[3].str()};
    return rows;
}

std::map<std::string, std::string> documentedDefaults() {
    std::map<std::string, std::string> defaults;
    for (const auto& [key, row] : documentedRows())
        defaults[key] = row.defaultValue;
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

// The documentation's tables and the parsers' rows agree key by key, in
// type and in default.
TEST(ConfigurationDocTest, DocumentsEverySettingRowWithItsTypeAndDefault) {
    const std::map<std::string, DocumentedRow> documented = documentedRows();
    ASSERT_TRUE(documented.count("service_settings.max_pending_graph_data_mb")) << "the tables were not read";
    std::set<std::string> rowKeys;
    for (const vexa::ConfigKey& row : settingRows()) {
        if (documentedAsText(row))
            continue;
        rowKeys.insert(row.key);
        const auto doc = documented.find(row.key);
        if (doc == documented.end()) {
            ADD_FAILURE() << row.key << " is not documented";
            continue;
        }
        EXPECT_EQ(typeWord(row.type), doc->second.type) << row.key;
        EXPECT_EQ(row.defaultValue, doc->second.defaultValue) << row.key;
    }
    ASSERT_TRUE(rowKeys.count("scheduler_config[].graph_tag_map"));
    for (const auto& entry : documented)
        EXPECT_TRUE(rowKeys.count(entry.first)) << entry.first << " is read by no parser";
}

}  // namespace
