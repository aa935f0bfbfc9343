// Layered JSON configuration files with typed lookups by dotted key.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vexa {

// What a settings key holds, for the check of loaded files.
enum class ConfigType {
    Integer,      // decimal, 32 bits
    Flag,         // true, false, 1, 0
    Number,       // decimal floating point
    Text,         // any scalar
    Switch,       // any scalar; on only for exactly "on"
    Hexadecimal,  // a base-16 number, "0x" optional, within 31 bits
    Map,          // an object whose members are free (graph_tag_map)
    List,         // an array of objects, their members named "list[].member"
};

// One setting: the row of a settings table.
struct ConfigKey {
    const char* key;  // dotted; a list's members as "scheduler_config[].subclass"
    ConfigType type;
    // As the documentation writes it: "10", "true", "1.0", "polling", "off";
    // "" where a row has none (a list, a selector, an empty text).
    const char* defaultValue = "";
};

// ROW(name, key, type, default): the log switches every parser reads.
#define VEXA_LOG_LEVEL_SETTINGS(ROW)                          \
    ROW(LogFrequent, "log_level.log_frequent", Switch, "off") \
    ROW(LogProcess, "log_level.log_process", Switch, "off")   \
    ROW(LogDebug, "log_level.log_debug", Switch, "off")       \
    ROW(LogInfo, "log_level.log_info", Switch, "on")          \
    ROW(LogWarn, "log_level.log_warn", Switch, "on")          \
    ROW(LogError, "log_level.log_error", Switch, "on")        \
    ROW(LogFatal, "log_level.log_fatal", Switch, "on")

// From a table of ROW(name, key, type, default) rows: the enum `Names` of
// the row names, the array `rows` in that order and `row(Names)`.
#define VEXA_SETTING_NAME(name, key, type, defaultValue) name,
#define VEXA_SETTING_ROW(name, key, type, defaultValue) {key, ConfigType::type, defaultValue},
#define VEXA_SETTINGS_TABLE(TABLE, Names, rows, row)               \
    enum class Names { TABLE(VEXA_SETTING_NAME) };                 \
    inline constexpr ConfigKey rows[] = {TABLE(VEXA_SETTING_ROW)}; \
    constexpr const ConfigKey& row(Names name) {                   \
        return rows[static_cast<int>(name)];                       \
    }

VEXA_SETTINGS_TABLE(VEXA_LOG_LEVEL_SETTINGS, LogLevelSetting, kLogLevelSettings, logLevelSetting)

// Files are loaded in layers: a lookup walks them from the last loaded to the
// first and takes the first value that converts to the wanted type; a key
// missing or unusable everywhere gives the caller's default. A file may hold
// "//" remarks: everything from the first "//" of a line to its end is
// dropped before parsing (also inside strings).
//
// Thread-safety: none of its own. Load every file before other threads read;
// afterwards lookups only read and may run on any thread. Nothing throws.
class ConfigParser {
public:
    // The installation directory is $VEXA_INSTALL_DIR, read once per process,
    // at the first load of any file.
    ConfigParser();
    // Uses `installDir` as the installation directory ("" for none).
    explicit ConfigParser(const std::string& installDir);
    virtual ~ConfigParser();

    ConfigParser(const ConfigParser&) = delete;
    ConfigParser& operator=(const ConfigParser&) = delete;

    // Deepest nesting of objects and arrays a file may have; no setting is
    // nested more than four levels.
    static constexpr int kMaxNestingDepth = 32;

    // Loads one more layer. False, leaving the loaded layers as they were,
    // when the file is missing ("Error: config file '%s' is not exist", only
    // when `reportMissing`), cannot be opened ("Error: failed to open '%s'"),
    // nests deeper than kMaxNestingDepth, is not JSON ("Error: config file
    // '%s' is not in json format") or has no members ("Error: config file
    // '%s' is empty"). A file inside the
    // installation directory also becomes the default layer; inside is
    // judged on canonical paths (every link, "." and ".." resolved), so
    // "DIR/../x" or a link in DIR to a file elsewhere is outside.
    bool appendConfigFile(const std::string& path, bool reportMissing);

    // Writes one warning for each key of the loaded files that is not in
    // `known` ("Warning: unknown key '%s' in config file '%s'") and for each
    // known key whose value is not of its type ("Warning: key '%s' in config
    // file '%s' is not <type>; it is ignored", followed by " (value '%s')"
    // for a text or number), so a misspelt or mistyped setting does not pass
    // for its default unnoticed. The log_level switches are known to every
    // parser. Lookups are not changed by it.
    void warnUnknownKeys(const std::vector<ConfigKey>& known) const;

    // Typed lookups by dotted key ("a.b.c"). int: decimal within 32 bits;
    // bool: "true", "false", "1", "0"; double: decimal floating point.
    std::string parseStringFromConfigList(const char* key, const std::string& defaultValue) const;
    int parseIntegerFromConfigList(const char* key, int defaultValue) const;
    bool parseBooleanFromConfigList(const char* key, bool defaultValue) const;
    double parseDoubleFromConfigList(const char* key, double defaultValue) const;

    // Looks only in the default layer (the last file loaded from inside the
    // installation directory).
    std::string parseStringFromDefaultConfigFile(const char* key, const std::string& defaultValue) const;

    // True only when the text at `key` (or the default) is exactly "on".
    bool isSwitchTurnedOn(const char* key, const std::string& defaultValue) const;

    // A settings row's value, looked up as its type says, with the row's
    // default. A "list[].member" row takes the subclass of the element.
    int integerSetting(const ConfigKey& row) const;
    int integerSetting(const ConfigKey& row, int subclass) const;
    bool flagSetting(const ConfigKey& row) const;
    bool flagSetting(const ConfigKey& row, int subclass) const;
    double numberSetting(const ConfigKey& row) const;
    // Text and Switch rows (the text itself).
    std::string textSetting(const ConfigKey& row) const;
    // Hexadecimal rows: the newest value that converts, else the row's default.
    int hexadecimalSetting(const ConfigKey& row) const;

    // The conversion of every Hexadecimal value: base-16 digits with an
    // optional "0x" or "0X", blanks around them allowed, at most 0x7fffffff.
    // False for anything else ("zz", "", "0x", "-1", "12zz"), leaving `value`
    // alone: such a text is not a number, so it never reads as 0.
    static bool parseHexadecimal(const std::string& text, int* value);
    bool switchSetting(const ConfigKey& row) const;

    // `key` inside the element of the array at `list` whose "subclass" equals
    // `subclass`. A matching element without a usable `key` logs a warning
    // and the search goes on; an element without a usable "subclass" ends the
    // search in that file.
    int parseIntegerFromConfigListWithSubclass(const char* list, const char* key, int subclass, int defaultValue) const;
    bool parseBooleanFromConfigListWithSubclass(const char* list, const char* key, int subclass,
                                                bool defaultValue) const;

    // Fills `map` (cleared first) from the object at `key` in the newest
    // layer's matching element of `list`: tag -> non-negative decimal number;
    // nested objects and arrays are skipped; a repeated tag keeps its first
    // value. A value that is not such a number: "Error: invalid key-value
    // pair, subclass=%d key=%s", false, `map` keeps the members before it.
    // No layer with the key: empty map, true.
    bool parseTagMapFromConfigList(const char* list, const char* key, int subclass,
                                   std::map<std::string, unsigned long>& map) const;

    // The log switches under "log_level" (process, debug, frequent default
    // "off"; info, warn, error, fatal default "on").
    bool isLogFrequentEnabled() const;
    bool isLogProcessEnabled() const;
    bool isLogDebugEnabled() const;
    bool isLogInfoEnabled() const;
    bool isLogWarnEnabled() const;
    bool isLogErrorEnabled() const;
    bool isLogFatalEnabled() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// The log mask from the seven switches of `parser`; 0xcc with every switch at
// its default (also for a null parser). Bit 0x20 is never set here.
unsigned getLogLevel(const ConfigParser* parser);

}  // namespace vexa
