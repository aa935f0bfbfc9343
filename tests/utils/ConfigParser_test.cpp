/*
 * Tests ConfigParser, which stacks JSON configuration files as layers and answers typed lookups by
 * dotted key, newest layer first. Each test writes its files into a TempDir through the fixture
 * and captures standard output to check the warnings and errors the parser prints. The cases cover
 * layering and value conversion, rejected files, the bound on nesting depth, warnings for unknown
 * keys and wrong types, on/off switches and the log mask, per-subclass lookups in lists, tag maps,
 * and the default layer that only files inside the installation directory may set.
 */
#include "utils/ConfigParser.h"

#include "utils/Log.h"
#include "tests/common/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using vexa::ConfigParser;
using vexa_test::TempDir;

class ConfigParserTest : public ::testing::Test {
protected:
    // Resets the log mask before each test so the warnings and errors captured below are printed
    // whatever an earlier test set.
    void SetUp() override { vexa::setLogLevel(vexa::kDefaultLogMask); }

    std::string write(const std::string& name, const std::string& json) { return dir_.write(name, json); }

    // Runs fn with stdout captured by gtest and returns what it printed; the parser's messages are
    // checked from this text.
    template <typename Fn>
    static std::string capture(Fn fn) {
        testing::internal::CaptureStdout();
        fn();
        return testing::internal::GetCapturedStdout();
    }

    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        // Each search restarts one past the last hit, so overlapping occurrences count: "aa" in
        // "aaa" counts 2.
        for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
            ++n;
        }
        return n;
    }

    TempDir dir_;
};

TEST_F(ConfigParserTest, LaterLayerWinsAndBadValuesFallBack) {
    // An empty installation directory: no file counts as the default layer here.
    ConfigParser parser("");
    ASSERT_TRUE(parser.appendConfigFile(write("a.json", R"({
        "s": { "max": 7, "both_bad": "x", "ratio": 1.5, "flag": true, "name": "first",
               "later_bad": 3, "fourpoint": 2 } })"),
                                        true));
    // This second file is the newer layer; lookups try it first and fall back to the first file
    // when its value is missing or does not convert.
    ASSERT_TRUE(parser.appendConfigFile(write("b.json", R"({
        "s": { "max": 9, "both_bad": "y", "later_bad": "many", "fourpoint": 4.0,
               "one": 1, "exp": "1e3", "spaced": " 12 ", "obj": { "k": 1 }, "big": 3000000000 } })"),
                                        true));

    struct IntCase {
        const char* key;
        int expected;
    };
    // Numeric text converts, so " 12 " reads as 12 despite its spaces; a missing intermediate
    // object, as in missing.deep.key, gives the default rather than an error.
    const IntCase ints[] = {
        {"s.max", 9},                       // newest layer
        {"s.later_bad", 3},                 // newer text is not a number: older value
        {"s.both_bad", -1},                 // nothing converts: default
        {"s.fourpoint", 2},                 // 4.0 is not an int
        {"s.spaced", 12},   {"s.big", -1},  // outside 32 bits
        {"s.missing", -1},  {"missing.deep.key", -1},
    };
    for (const IntCase& c : ints) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(parser.parseIntegerFromConfigList(c.key, -1), c.expected);
    }
    EXPECT_TRUE(parser.parseBooleanFromConfigList("s.one", false));  // 1 converts
    EXPECT_TRUE(parser.parseBooleanFromConfigList("s.flag", false));
    EXPECT_FALSE(parser.parseBooleanFromConfigList("s.max", false));  // 9 is not a bool
    // The text "1e3" converts to 1000.0, while a text holding no number, s.name, gives the default
    // 2.5.
    EXPECT_DOUBLE_EQ(parser.parseDoubleFromConfigList("s.exp", 0.0), 1000.0);
    EXPECT_DOUBLE_EQ(parser.parseDoubleFromConfigList("s.ratio", 0.0), 1.5);
    EXPECT_DOUBLE_EQ(parser.parseDoubleFromConfigList("s.name", 2.5), 2.5);
    EXPECT_EQ(parser.parseStringFromConfigList("s.name", "d"), "first");
    // An object asked for as a string gives empty text, not the default, unlike the missing
    // s.none, which gives "d".
    EXPECT_EQ(parser.parseStringFromConfigList("s.obj", "d"), "");
    EXPECT_EQ(parser.parseStringFromConfigList("s.none", "d"), "d");
}

TEST_F(ConfigParserTest, RemarksAndRejectedFiles) {
    ConfigParser parser("");
    // A // remark after a value is accepted and the file loads with a.b = 5.
    EXPECT_TRUE(parser.appendConfigFile(write("remark.json", "{\n \"a\": { \"b\": 5 } // five\n}\n"), true));
    EXPECT_EQ(parser.parseIntegerFromConfigList("a.b", 0), 5);

    struct Case {
        std::string path;
        bool report;
        std::string error;  // empty: rejected silently
    };
    // A string holding "//" is refused with the same not-in-json-format error as garbage, and {}
    // is refused as empty; a missing file prints only when report is true, and an empty path is
    // refused silently.
    const Case cases[] = {
        {write("url.json", R"({ "a": { "b": "http://x" } })"), true, "is not in json format"},
        {write("empty.json", "{}"), true, "is empty"},
        {write("garbage.json", "not json"), true, "is not in json format"},
        {dir_.file("missing.json"), true, "Error: config file '" + dir_.file("missing.json") + "' is not exist"},
        {dir_.file("missing.json"), false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        bool loaded = true;
        // loaded starts true so EXPECT_FALSE proves the call itself returned false.
        const std::string out = capture([&] { loaded = parser.appendConfigFile(c.path, c.report); });
        EXPECT_FALSE(loaded);
        if (c.error.empty()) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_NE(out.find(c.error), std::string::npos) << out;
        }
    }
    // Rejected files leave the loaded layer in force.
    EXPECT_EQ(parser.parseIntegerFromConfigList("a.b", 0), 5);
}

// Objects and arrays nested this deep, with `leaf` innermost.
std::string nested(int depth, const std::string& leaf = "1") {
    // Even levels open an object with key k and odd levels an array, closed in reverse: nested(3)
    // is {"k":[{"k":1}]}.
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += i % 2 == 0 ? "{\"k\":" : "[";
    }
    text += leaf;
    for (int i = depth - 1; i >= 0; --i) {
        text += i % 2 == 0 ? "}" : "]";
    }
    return text;
}

// The reader recurses per level: a deep file is refused before it is read,
// however deep, and never takes the process down.
TEST_F(ConfigParserTest, NestingIsBounded) {
    // kMaxNestingDepth levels load and one level more is refused, pinning the bound exactly.
    const int kMax = ConfigParser::kMaxNestingDepth;
    struct Case {
        const char* what;
        std::string json;
        bool loaded;
    } cases[] = {
        {"at the bound", nested(kMax), true},
        {"one level over", nested(kMax + 1), false},
        {"a million levels", nested(1000000), false},
        {"a million unclosed", std::string(1000000, '['), false},
        {"brackets inside a string do not count", "{\"k\": \"" + std::string(1000, '[') + "\"}", true},
        {"quoted quote in a string", "{\"k\": \"\\\"[[[[\"}", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigParser parser("");
        // loaded starts opposite to the expectation so a call that never assigned it cannot pass.
        bool loaded = !c.loaded;
        // Each case rewrites deep.json in the fixture's directory and loads it into a fresh
        // parser.
        const std::string out = capture([&] { loaded = parser.appendConfigFile(write("deep.json", c.json), true); });
        EXPECT_EQ(c.loaded, loaded) << out;
        if (!c.loaded) {
            // Refusals must be reported because report is true.
            EXPECT_NE(std::string::npos, out.find("Error: config file")) << out;
        }
    }
}

// Misspelt keys and values of the wrong type are named; known keys of the
// right type, free map members and the log switches are not.
TEST_F(ConfigParserTest, UnknownKeysAndWrongTypesAreNamed) {
    using vexa::ConfigType;
    // Known keys with their types; list[] stands for any element of the list, and a Map member's
    // contents are not checked against the list.
    const std::vector<vexa::ConfigKey> known = {
        {"s.count", ConfigType::Integer},   {"s.on", ConfigType::Flag},        {"s.ratio", ConfigType::Number},
        {"s.name", ConfigType::Text},       {"s.deep.n", ConfigType::Integer}, {"list", ConfigType::List},
        {"list[].id", ConfigType::Integer}, {"list[].tags", ConfigType::Map},  {"s.vid", ConfigType::Hexadecimal},
    };
    const std::string file = write("keys.json", R"({
        "s": { "count": 3, "on": true, "ratio": 2.5, "name": "x", "deep": { "n": 1 }, "vid": "0x1f" },
        "list": [ { "id": 1, "tags": { "free": 1, "any": { "x": 2 } } } ],
        "log_level": { "log_info": "on" } })");
    // mistakes.json holds one error of each kind; the loop below finds each message by its key
    // text.
    const std::string mistakes = write("mistakes.json", R"({
        "s": { "count": "many", "on": "yes", "ratio": "fast", "name": { "o": 1 }, "cuont": 4,
               "deep": 7, "vid": "zz" },
        "list": [ { "id": 1.5, "tags": 3, "extra": 1 }, 4 ],
        "log_level": { "log_infoo": "on" },
        "unknown_section": { "a": 1 } })");

    ConfigParser good("");
    ASSERT_TRUE(good.appendConfigFile(file, true));
    // The well-formed file prints nothing, including for the log_level switch and the members
    // under tags.
    std::string out = capture([&] { good.warnUnknownKeys(known); });
    EXPECT_EQ("", out);

    ConfigParser bad("");
    ASSERT_TRUE(bad.appendConfigFile(mistakes, true));
    out = capture([&] { bad.warnUnknownKeys(known); });
    const struct {
        const char* key;
        const char* says;
    } named[] = {
        {"s.count", "is not an integer; it is ignored (value 'many')"},
        {"s.vid", "is not a hexadecimal number; it is ignored (value 'zz')"},
        {"s.on", "is not a flag"},
        {"s.ratio", "is not a number"},
        {"s.name", "is not a text"},
        {"s.cuont", "unknown key"},
        {"s.deep", "is not an object"},
        {"list[].id", "is not an integer"},
        {"list[].tags", "is not an object"},
        {"list[].extra", "unknown key"},
        {"list", "is not a list of objects"},
        {"log_level.log_infoo", "unknown key"},
        {"unknown_section", "unknown key"},
    };
    for (const auto& n : named) {
        SCOPED_TRACE(n.key);
        // Each message names the key and the file; the line holding it must carry the matching
        // explanation.
        const std::string key = std::string("key '") + n.key + "' in config file '" + mistakes + "'";
        const auto at = out.find(key);
        ASSERT_NE(std::string::npos, at) << out;
        // If the key is on the first line rfind returns npos, and npos + 1 wraps to 0, the start
        // of the output.
        const auto lineStart = out.rfind('\n', at) + 1;
        const std::string line = out.substr(lineStart, out.find('\n', at) - lineStart);
        EXPECT_NE(std::string::npos, line.find(n.says)) << line;
    }
    EXPECT_EQ(0, count(out, "unknown_section.a")) << "an unknown section is named once";
    // The lookups are unchanged: bad values still fall back.
    EXPECT_EQ(-1, bad.parseIntegerFromConfigList("s.count", -1));
    // The key carries the default "0x10": the unparsable "zz" gives that default, 16, while the
    // good file's "0x1f" gives 31.
    const vexa::ConfigKey vid = {"s.vid", ConfigType::Hexadecimal, "0x10"};
    EXPECT_EQ(16, bad.hexadecimalSetting(vid)) << "a text that is no number is not read as 0";
    EXPECT_EQ(31, good.hexadecimalSetting(vid));
}

TEST_F(ConfigParserTest, SwitchesOnlyExactlyOn) {
    ConfigParser parser("");
    ASSERT_TRUE(parser.appendConfigFile(write("sw.json", R"({ "sw": {
        "on": "on", "upper": "ON", "yes": "yes", "json_true": true, "blank": " on" } })"),
                                        true));
    struct Case {
        const char* key;
        const char* defaultValue;
        bool expected;
    };
    // Only the exact text "on" turns a switch on: upper case, "yes", JSON true and a leading space
    // are all off. A missing key judges its default text the same way.
    const Case cases[] = {
        {"sw.on", "off", true},        {"sw.upper", "on", false}, {"sw.yes", "on", false},
        {"sw.json_true", "on", false}, {"sw.blank", "on", false}, {"sw.missing", "on", true},
        {"sw.missing", "off", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(parser.isSwitchTurnedOn(c.key, c.defaultValue), c.expected);
    }
}

TEST_F(ConfigParserTest, LogMaskFromSwitches) {
    ConfigParser none("");
    // With no switches set, or with no parser at all, the mask is the same 0xcc.
    EXPECT_EQ(vexa::getLogLevel(&none), 0xccu);
    EXPECT_EQ(vexa::getLogLevel(nullptr), 0xccu);

    ConfigParser parser("");
    // log_warn is "On", not exact, so warn stays off; error and fatal have no switch here and stay
    // on.
    ASSERT_TRUE(parser.appendConfigFile(write("log.json", R"({ "log_level": {
        "log_process": "on", "log_frequent": "on", "log_info": "off", "log_warn": "On" } })"),
                                        true));
    EXPECT_TRUE(parser.isLogProcessEnabled());
    EXPECT_TRUE(parser.isLogFrequentEnabled());
    EXPECT_FALSE(parser.isLogDebugEnabled());
    EXPECT_FALSE(parser.isLogInfoEnabled());
    EXPECT_FALSE(parser.isLogWarnEnabled());
    EXPECT_TRUE(parser.isLogErrorEnabled());
    EXPECT_TRUE(parser.isLogFatalEnabled());
    // The four bits combine to 0xd1.
    EXPECT_EQ(vexa::getLogLevel(&parser), 0x01u | 0x10u | 0x40u | 0x80u);
}

TEST_F(ConfigParserTest, PerSubclassLookups) {
    ConfigParser parser("");
    ASSERT_TRUE(parser.appendConfigFile(write("old.json", R"({ "scheduler_config": [
        { "subclass": 2, "n": 11, "b": true },
        { "subclass": 3, "n": 33 } ] })"),
                                        true));
    // The newer file holds two subclass-0 elements, then an element without subclass, then
    // subclass 3.
    ASSERT_TRUE(parser.appendConfigFile(write("new.json", R"({ "scheduler_config": [
        { "subclass": 0 },
        { "subclass": 0, "n": 5, "b": 1 },
        { "n": 99 },
        { "subclass": 3, "n": 77 } ] })"),
                                        true));

    std::string out;
    int value = 0;
    // The newer file is searched first: the first subclass-0 element has no n, which prints one
    // warning naming the default, and the second gives 5.
    out = capture([&] { value = parser.parseIntegerFromConfigListWithSubclass("scheduler_config", "n", 0, -1); });
    EXPECT_EQ(value, 5);  // first matching element lacks the key: one warning, second wins
    EXPECT_EQ(count(out, "Warning: Cannot find key, path=scheduler_config.n subclass=0, use default value: -1."), 1)
        << out;

    // The element without "subclass" ends the search in the newest file.
    EXPECT_EQ(parser.parseIntegerFromConfigListWithSubclass("scheduler_config", "n", 3, -1), 33);
    // Subclass 2 exists only in the older file, which yields 11; subclass 9 is in neither and
    // gives -1, and a missing list gives its default -4.
    EXPECT_EQ(parser.parseIntegerFromConfigListWithSubclass("scheduler_config", "n", 2, -1), 11);
    EXPECT_EQ(parser.parseIntegerFromConfigListWithSubclass("scheduler_config", "n", 9, -1), -1);
    EXPECT_EQ(parser.parseIntegerFromConfigListWithSubclass("no_list", "n", 0, -4), -4);

    bool flag = false;
    // For b in subclass 0 the first element again lacks the key and warns with default false, and
    // the second holds 1, read as true.
    out = capture([&] { flag = parser.parseBooleanFromConfigListWithSubclass("scheduler_config", "b", 0, false); });
    EXPECT_TRUE(flag);
    EXPECT_NE(out.find("use default value: false."), std::string::npos) << out;
    EXPECT_TRUE(parser.parseBooleanFromConfigListWithSubclass("scheduler_config", "b", 2, false));
}

TEST_F(ConfigParserTest, TagMap) {
    ConfigParser parser("");
    ASSERT_TRUE(parser.appendConfigFile(write("old.json", R"({ "scheduler_config": [
        { "subclass": 1, "graph_tag_map": { "old": 1 } },
        { "subclass": 4, "graph_tag_map": { "kept": 8 } } ] })"),
                                        true));
    ASSERT_TRUE(parser.appendConfigFile(write("new.json", R"({ "scheduler_config": [
        { "subclass": 1, "graph_tag_map": { "a": 2, "nested": { "x": 1 }, "b": "3", "a": 9 } },
        { "subclass": 2, "graph_tag_map": { "ok": 1, "bad": "many", "after": 2 } },
        { "subclass": 3, "graph_tag_map": { "neg": -1 } },
        { "subclass": 4 } ] })"),
                                        true));

    std::map<std::string, unsigned long> map{{"stale", 1}};
    // The map is cleared before filling, so stale is gone; of the duplicate key a the value 2 is
    // kept, the nested object is left out, and the text "3" converts.
    EXPECT_TRUE(parser.parseTagMapFromConfigList("scheduler_config", "graph_tag_map", 1, map));
    EXPECT_EQ(map, (std::map<std::string, unsigned long>{{"a", 2}, {"b", 3}}));

    std::string out =
        capture([&] { EXPECT_FALSE(parser.parseTagMapFromConfigList("scheduler_config", "graph_tag_map", 2, map)); });
    EXPECT_EQ(map, (std::map<std::string, unsigned long>{{"ok", 1}}));
    EXPECT_NE(out.find("Error: invalid key-value pair, subclass=2 key=bad"), std::string::npos) << out;

    // A negative value is refused as well; the captured output is not checked.
    capture([&] { EXPECT_FALSE(parser.parseTagMapFromConfigList("scheduler_config", "graph_tag_map", 3, map)); });

    // Newest file's element has no map: the older file's map is used.
    EXPECT_TRUE(parser.parseTagMapFromConfigList("scheduler_config", "graph_tag_map", 4, map));
    EXPECT_EQ(map, (std::map<std::string, unsigned long>{{"kept", 8}}));

    map = {{"stale", 1}};
    // A subclass in neither file returns true and leaves the map empty, with the stale entry
    // cleared.
    EXPECT_TRUE(parser.parseTagMapFromConfigList("scheduler_config", "graph_tag_map", 7, map));
    EXPECT_TRUE(map.empty());
}

TEST_F(ConfigParserTest, DefaultLayerOnlyFromInstallDir) {
    TempDir install;
    const std::string installConfig = install.write("vexa_service.config", R"({ "security_settings": {
        "user_group": "installers" } })");
    // A user's file whose path merely contains the directory's text.
    TempDir user;
    // Appending the install path under another directory gives a path containing the install
    // path's text without lying inside it.
    const std::string lookalikeDir = user.path() + install.path();
    ASSERT_TRUE(std::filesystem::create_directories(lookalikeDir));
    const std::string lookalike = lookalikeDir + "/user.config";
    std::ofstream(lookalike) << R"({ "security_settings": { "user_group": "intruders" } })";
    const std::string plainUser = user.write("home.config", R"({ "security_settings": { "user_group": "home" } })");

    ConfigParser parser(install.path());
    ASSERT_TRUE(parser.appendConfigFile(installConfig, true));
    ASSERT_TRUE(parser.appendConfigFile(plainUser, true));
    ASSERT_TRUE(parser.appendConfigFile(lookalike, true));
    // Only the file inside the install directory sets the default layer; the normal lookup still
    // returns the newest layer's value.
    EXPECT_EQ(parser.parseStringFromDefaultConfigFile("security_settings.user_group", "users"), "installers");
    EXPECT_EQ(parser.parseStringFromConfigList("security_settings.user_group", "users"), "intruders");
    EXPECT_EQ(parser.parseStringFromDefaultConfigFile("security_settings.other", "users"), "users");

    ConfigParser noInstall("");
    ASSERT_TRUE(noInstall.appendConfigFile(installConfig, true));
    // With no installation directory even the same file is not a default layer.
    EXPECT_EQ(noInstall.parseStringFromDefaultConfigFile("security_settings.user_group", "users"), "users");
}

// Inside the installation directory is judged on canonical paths, both of
// the file and of the directory.
TEST_F(ConfigParserTest, DefaultLayerJudgedOnCanonicalPaths) {
    namespace fs = std::filesystem;
    const std::string root = dir_.path();
    const std::string install = root + "/install";
    ASSERT_TRUE(fs::create_directories(install + "/config"));
    ASSERT_TRUE(fs::create_directories(root + "/installx"));
    const auto groupFile = [](const std::string& path) {
        std::ofstream(path) << R"({ "security_settings": { "user_group": "staff" } })";
        return path;
    };
    const std::string inside = groupFile(install + "/config/vexa_service.config");
    const std::string outside = groupFile(root + "/outside.config");
    const std::string lookalike = groupFile(root + "/installx/vexa_service.config");
    fs::create_symlink(outside, install + "/config/link.config");
    fs::create_symlink(install, root + "/install-link");
    fs::create_symlink(inside, root + "/link-to-inside.config");

    struct Case {
        const char* label;
        std::string installDir;
        std::string file;
        bool setsGroup;
    };
    // Each case pairs an install directory with a file path; setsGroup says whether the canonical
    // file lies inside the canonical directory.
    const Case cases[] = {
        {"file_in_subdirectory", install, inside, true},
        {"dot_dot_leaves_the_directory", install, install + "/../outside.config", false},
        {"dot_dot_back_inside", install, install + "/config/../config/vexa_service.config", true},
        {"link_inside_pointing_outside", install, install + "/config/link.config", false},
        {"link_outside_pointing_inside", install, root + "/link-to-inside.config", true},
        {"directory_name_is_a_prefix", install, lookalike, false},
        {"directory_with_trailing_slash", install + "/", inside, true},
        {"directory_through_a_link", root + "/install-link", inside, true},
        {"file_through_the_directory_link", install, root + "/install-link/config/vexa_service.config", true},
        {"directory_missing", root + "/no-such-dir", inside, false},
        {"no_directory", "", inside, false},
    };
    for (const Case& c : cases) {
        // A new parser per case keeps one case's layers out of the next.
        ConfigParser parser(c.installDir);
        ASSERT_TRUE(parser.appendConfigFile(c.file, true)) << c.label;
        EXPECT_EQ(parser.parseStringFromConfigList("security_settings.user_group", "users"), "staff") << c.label;
        EXPECT_EQ(parser.parseStringFromDefaultConfigFile("security_settings.user_group", "users"),
                  c.setsGroup ? "staff" : "users")
            << c.label;
    }
}

// $VEXA_INSTALL_DIR counts as it is at the first load, not at construction.
// Runs in a freshly started child: the directory is read once per process.
TEST(ConfigParserInstallDir, ReadAtFirstLoad) {
    // The threadsafe style runs the child by re-executing the test binary, so the child begins
    // with no installation directory read yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir install;
    const std::string config = install.write("vexa_service.config", R"({ "security_settings": {
        "user_group": "installers" } })");
    // Unset at construction, set at the first load, unset again before a second parser loads: both
    // must still take the file as the default layer.
    EXPECT_EXIT(
        {
            ::unsetenv("VEXA_INSTALL_DIR");
            ConfigParser parser;
            ::setenv("VEXA_INSTALL_DIR", install.path().c_str(), 1);
            const bool loaded = parser.appendConfigFile(config, true);
            ::unsetenv("VEXA_INSTALL_DIR");
            ConfigParser later;
            const bool laterLoaded = later.appendConfigFile(config, true);
            const bool ok =
                loaded && laterLoaded &&
                parser.parseStringFromDefaultConfigFile("security_settings.user_group", "users") == "installers" &&
                later.parseStringFromDefaultConfigFile("security_settings.user_group", "users") == "installers";
            std::error_code ignored;
            std::filesystem::remove_all(install.path(), ignored);  // exit skips the destructor
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
