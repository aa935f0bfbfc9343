// property_tree pulls in the old global bind placeholders.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include "utils/ConfigParser.h"

#include "utils/FileHelper.h"
#include "utils/Log.h"

#include <boost/filesystem.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace vexa {

namespace pt = boost::property_tree;

namespace {

const ConfigKey& logRow(LogLevelSetting name) {
    return logLevelSetting(name);
}

// A row's default as the lookups want it.
int defaultInteger(const ConfigKey& row) {
    // Digits are read up to the first non-digit, and a text without leading digits gives 0; "12"
    // gives 12.
    return static_cast<int>(std::strtol(row.defaultValue, nullptr, 10));
}

bool defaultFlag(const ConfigKey& row) {
    // Only the exact text "true" is true; "True" or "1" give false.
    return std::string(row.defaultValue) == "true";
}

// "list[].member" split into its list and its member.
std::pair<std::string, std::string> listMember(const ConfigKey& row) {
    const std::string key = row.key;
    // Example: "units[].rate" gives ("units", "rate"); a key without "[]." gives an empty list and
    // the whole key as member.
    const std::string::size_type at = key.find("[].");
    if (at == std::string::npos) {
        return {std::string(), key};
    }
    return {key.substr(0, at), key.substr(at + 3)};
}

// Read once: the installation directory does not change while the process runs.
const std::string& processInstallDir() {
    // A function-local static is initialised once even with several threads, so every Impl built
    // without a directory sees the same value.
    static const std::string dir = [] {
        const char* value = std::getenv("VEXA_INSTALL_DIR");
        return std::string(value == nullptr ? "" : value);
    }();
    return dir;
}

// The path with every link, "." and ".." resolved; empty when it cannot be
// resolved (missing, no access).
std::string canonicalPath(const std::string& path) {
    boost::system::error_code error;
    // The error_code overload reports failure instead of throwing.
    boost::filesystem::path resolved = boost::filesystem::canonical(path, error);
    return error ? std::string() : resolved.string();
}

// Both paths canonical: "DIR/../x" or a link inside DIR that leads elsewhere
// is outside, and a user's file whose path merely contains DIR's text too.
bool isInsideDir(const std::string& canonicalFile, const std::string& canonicalDir) {
    // Example: dir /opt/vexa contains /opt/vexa/config/a.json but not /opt/vexa2/a.json, since the
    // character after the prefix must be '/'. A dir ending in '/', such as the root, matches any
    // path it prefixes.
    if (canonicalFile.empty() || canonicalDir.empty() ||
        canonicalFile.compare(0, canonicalDir.size(), canonicalDir) != 0) {
        return false;
    }
    return canonicalDir.back() == '/' || canonicalFile.size() == canonicalDir.size() ||
           canonicalFile[canonicalDir.size()] == '/';
}

std::string stripRemarks(std::istream& in) {
    std::string text;
    std::string line;
    // Everything from the first "//" on a line is dropped, and each line keeps its newline so line
    // breaks stay where they were.
    while (std::getline(in, line)) {
        const std::string::size_type remark = line.find("//");
        if (remark != std::string::npos) {
            line.erase(remark);
        }
        text += line;
        text += '\n';
    }
    return text;
}

// The deepest nesting of objects and arrays in JSON text; brackets inside
// strings do not count.
int nestingDepth(const std::string& text) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (std::string::size_type i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // A backslash skips the next character, so an escaped quote does not end the string.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            // Example: {"a":[{}]} reaches depth 3.
            deepest = std::max(deepest, ++depth);
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return deepest;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    // -1 marks any character that is not a hex digit, which parseDigits rejects.
    return -1;
}

// The bounds of `text` without its surrounding blanks; false when nothing
// else is there.
bool trimBlanks(const std::string& text, std::string::size_type* begin, std::string::size_type* end) {
    const char* const kBlanks = " \t\r\n";
    *begin = text.find_first_not_of(kBlanks);
    if (*begin == std::string::npos) {
        return false;
    }
    *end = text.find_last_not_of(kBlanks) + 1;
    return true;
}

// The digits text[begin, end) in `base` (at most 16), when there are some
// and their value is at most `max`.
bool parseDigits(const std::string& text, std::string::size_type begin, std::string::size_type end, unsigned base,
                 unsigned long max, unsigned long* value) {
    if (begin == end) {
        return false;
    }
    unsigned long result = 0;
    for (std::string::size_type i = begin; i < end; ++i) {
        const int digit = hexDigit(text[i]);
        // Digits valid in hex but not in the base, such as 'A' in base 10, are rejected.
        if (digit < 0 || static_cast<unsigned>(digit) >= base) {
            return false;
        }
        // Checks before multiplying so result never exceeds max. With max 255 and base 10, after
        // 25 the digit 5 passes because 25 <= (255-5)/10 = 25, while 6 fails because 25 > 24.
        if (result > (max - static_cast<unsigned long>(digit)) / base) {
            return false;
        }
        result = result * base + static_cast<unsigned long>(digit);
    }
    *value = result;
    return true;
}

// Decimal digits only (surrounding blanks allowed), within unsigned long.
bool parseUnsigned(const std::string& text, unsigned long* value) {
    std::string::size_type begin = 0;
    std::string::size_type end = 0;
    // Signs, a "0x" prefix and inner blanks are all rejected, since only decimal digits may lie
    // between the trimmed bounds; " 42 " gives 42.
    return trimBlanks(text, &begin, &end) &&
           parseDigits(text, begin, end, 10, std::numeric_limits<unsigned long>::max(), value);
}

bool isScalar(const pt::ptree& node) {
    // property_tree stores a leaf value as data with no children, so a node without children
    // counts as a scalar; that includes an empty {} or [].
    return node.empty();
}

template <typename T>
boost::optional<T> lookup(const pt::ptree& tree, const char* key) {
    try {
        // A value that does not convert gives none, and any exception thrown while reading is
        // treated as absent too.
        return tree.get_optional<T>(key);
    } catch (const std::exception&) {
        return boost::none;
    }
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

std::string defaultText(int value) {
    return std::to_string(value);
}
std::string defaultText(bool value) {
    return boolText(value);
}

}  // namespace

class ConfigParser::Impl {
public:
    // Without an explicit directory, $VEXA_INSTALL_DIR is read at the first
    // load of the process.
    Impl() : useProcessDir_(true) {}
    explicit Impl(std::string installDir) : useProcessDir_(false), installDir_(std::move(installDir)) {}

    bool append(const std::string& path, bool reportMissing);

    template <typename T>
    T scalar(const char* key, const T& defaultValue) const;
    // The newest text at `key` that `convert` takes, else `defaultValue`.
    template <typename T, typename Convert>
    T scalar(const char* key, const T& defaultValue, Convert convert) const;

    template <typename T>
    T withSubclass(const char* list, const char* key, int subclass, const T& defaultValue) const;

    bool tagMap(const char* list, const char* key, int subclass, std::map<std::string, unsigned long>& map) const;

    void warnUnknownKeys(const std::map<std::string, ConfigType>& known) const;

    const pt::ptree& defaultTree() const { return defaultTree_; }

private:
    // The first element of `list` in `tree` whose "subclass" is `subclass`;
    // null when the list is missing, an element has no usable "subclass"
    // before a match, or nothing matches.
    static const pt::ptree* findSubclass(const pt::ptree& tree, const char* list, int subclass);

    const std::string& installDir() const { return useProcessDir_ ? processInstallDir() : installDir_; }

    const bool useProcessDir_;
    const std::string installDir_;
    // Kept in load order and searched from the back, so a file appended later overrides an earlier
    // one for every key it sets.
    std::vector<pt::ptree> trees_;
    // Parallel to trees_: each path as it was given, used in messages.
    std::vector<std::string> paths_;
    // The last loaded file whose resolved path lies inside the install directory; empty until one
    // does.
    pt::ptree defaultTree_;
};

bool ConfigParser::Impl::append(const std::string& path, bool reportMissing) {
    const std::string dir = installDir();
    // A missing file is logged only when reportMissing is set; either way nothing is added.
    if (path.empty() || !FileHelper::exist(path)) {
        if (reportMissing) {
            LOGE("Error: config file '%s' is not exist", path);
        }
        return false;
    }
    // The file read is the one judged below, even if a link on the way is
    // swapped meanwhile.
    const std::string resolved = canonicalPath(path);
    std::ifstream file(resolved);
    // Fails when the path cannot be resolved or the resolved file cannot be opened.
    if (resolved.empty() || !file.is_open()) {
        LOGE("Error: failed to open '%s'", path);
        return false;
    }
    pt::ptree tree;
    const std::string stripped = stripRemarks(file);
    // The JSON reader recurses once per level: a deep file would exhaust the stack.
    if (nestingDepth(stripped) > ConfigParser::kMaxNestingDepth) {
        LOGE("Error: config file '%s' nests objects and arrays deeper than %d levels", path,
             ConfigParser::kMaxNestingDepth);
        return false;
    }
    try {
        std::istringstream text(stripped);
        // Parsing runs on the stripped text, so remarks never reach the JSON reader; any parse
        // error ends the load without adding the file.
        pt::read_json(text, tree);
    } catch (const std::exception&) {
        LOGE("Error: config file '%s' is not in json format", path);
        return false;
    }
    // A file holding only {} is refused.
    if (tree.empty()) {
        LOGE("Error: config file '%s' is empty", path);
        return false;
    }
    // The tree is copied into trees_ here because it may be moved into defaultTree_ below.
    trees_.push_back(tree);
    paths_.push_back(path);
    // The same file then serves both ordinary lookups and parseStringFromDefaultConfigFile; a
    // later file inside the directory replaces an earlier one.
    if (isInsideDir(resolved, canonicalPath(dir))) {
        defaultTree_ = std::move(tree);
    }
    return true;
}

template <typename T>
T ConfigParser::Impl::scalar(const char* key, const T& defaultValue) const {
    if (key == nullptr) {
        return defaultValue;
    }
    // Newest file first: the first file where the key converts to T wins, so a file with a value
    // of the wrong type falls through to older ones.
    for (auto tree = trees_.rbegin(); tree != trees_.rend(); ++tree) {
        if (boost::optional<T> value = lookup<T>(*tree, key)) {
            return *value;
        }
    }
    return defaultValue;
}

template <typename T, typename Convert>
T ConfigParser::Impl::scalar(const char* key, const T& defaultValue, Convert convert) const {
    if (key == nullptr) {
        return defaultValue;
    }
    for (auto tree = trees_.rbegin(); tree != trees_.rend(); ++tree) {
        // The raw node is fetched instead of a typed lookup so that convert sees the text itself.
        const boost::optional<const pt::ptree&> node = tree->get_child_optional(key);
        T value = defaultValue;
        // Only leaf nodes are offered to convert; an object or array at the key is skipped like a
        // missing key.
        if (node && isScalar(*node) && convert(node->data(), &value)) {
            return value;
        }
    }
    return defaultValue;
}

const pt::ptree* ConfigParser::Impl::findSubclass(const pt::ptree& tree, const char* list, int subclass) {
    const auto elements = tree.get_child_optional(list);
    if (!elements) {
        return nullptr;
    }
    // Elements are scanned in order, and a missing or non-integer subclass stops the scan at that
    // element.
    for (const auto& element : *elements) {
        const boost::optional<int> value = lookup<int>(element.second, "subclass");
        if (!value) {
            return nullptr;
        }
        if (*value == subclass) {
            return &element.second;
        }
    }
    return nullptr;
}

template <typename T>
T ConfigParser::Impl::withSubclass(const char* list, const char* key, int subclass, const T& defaultValue) const {
    if (list == nullptr || key == nullptr) {
        return defaultValue;
    }
    // Unlike findSubclass, every element with the matching subclass in every file is tried, newest
    // file first, until one holds the key.
    for (auto tree = trees_.rbegin(); tree != trees_.rend(); ++tree) {
        const auto elements = tree->get_child_optional(list);
        if (!elements) {
            continue;
        }
        for (const auto& element : *elements) {
            const boost::optional<int> value = lookup<int>(element.second, "subclass");
            if (!value) {
                // An element without a usable subclass ends the search in this file only; older
                // files are still searched.
                break;
            }
            if (*value != subclass) {
                continue;
            }
            if (boost::optional<T> found = lookup<T>(element.second, key)) {
                return *found;
            }
            // A matching element without the key is reported, and the search goes on to later
            // elements and older files, so one lookup may log this more than once.
            LOGW("Warning: Cannot find key, path=%s.%s subclass=%d, use default value: %s.", list, key, subclass,
                 defaultText(defaultValue));
        }
    }
    return defaultValue;
}

namespace {

const char* typeText(ConfigType type) {
    switch (type) {
        case ConfigType::Integer:
            return "an integer";
        case ConfigType::Flag:
            return "a flag (true or false)";
        case ConfigType::Number:
            return "a number";
        case ConfigType::Text:
        case ConfigType::Switch:
            return "a text";
        case ConfigType::Hexadecimal:
            return "a hexadecimal number";
        case ConfigType::Map:
            return "an object";
        case ConfigType::List:
            return "a list of objects";
    }
    return "";
}

bool hasType(const pt::ptree& node, ConfigType type) {
    int hex = 0;
    switch (type) {
        case ConfigType::Integer:
            // Each scalar type is checked by a trial conversion of the leaf's text, while Text and
            // Switch accept any leaf.
            return isScalar(node) && static_cast<bool>(node.get_value_optional<int>());
        case ConfigType::Flag:
            return isScalar(node) && static_cast<bool>(node.get_value_optional<bool>());
        case ConfigType::Number:
            return isScalar(node) && static_cast<bool>(node.get_value_optional<double>());
        case ConfigType::Hexadecimal:
            return isScalar(node) && ConfigParser::parseHexadecimal(node.data(), &hex);
        case ConfigType::Text:
        case ConfigType::Switch:
            return isScalar(node);
        case ConfigType::Map:
        case ConfigType::List:
            // An empty object or array reads as an empty text.
            return !isScalar(node) || node.data().empty();
    }
    return false;
}

void warnMistyped(const std::string& key, const std::string& file, const char* type, const pt::ptree& node) {
    // A non-empty leaf has its value quoted through StringHelper::loggable; objects, arrays and
    // empty values are named without one.
    if (isScalar(node) && !node.data().empty()) {
        LOGW("Warning: key '%s' in config file '%s' is not %s; it is ignored (value '%s')", key, file, type,
             StringHelper::loggable(node.data()));
        return;
    }
    LOGW("Warning: key '%s' in config file '%s' is not %s; it is ignored", key, file, type);
}

// Walks one loaded file: `prefix` names `node`; `containers` are the keys
// that only hold other known keys.
void checkNode(const pt::ptree& node, const std::string& prefix, const std::string& file,
               const std::map<std::string, ConfigType>& known, const std::set<std::string>& containers) {
    for (const auto& child : node) {
        // property_tree gives list elements an empty key, so they are checked under the list's
        // name plus "[]", which matches known keys such as "list[].member".
        if (child.first.empty()) {
            // An element of a list.
            if (isScalar(child.second)) {
                warnMistyped(prefix, file, typeText(ConfigType::List), child.second);
            } else {
                checkNode(child.second, prefix + "[]", file, known, containers);
            }
            continue;
        }
        const std::string key = prefix.empty() ? child.first : prefix + "." + child.first;
        auto type = known.find(key);
        if (type != known.end()) {
            // A known key of the wrong type is warned about and not descended into; only a correct
            // List is walked further, for its elements.
            if (!hasType(child.second, type->second)) {
                warnMistyped(key, file, typeText(type->second), child.second);
            } else if (type->second == ConfigType::List) {
                checkNode(child.second, key, file, known, containers);
            }
        } else if (containers.count(key) > 0) {
            // A container must be an object: a non-empty leaf there is mistyped, while an empty
            // one reads as {} and is walked without effect.
            if (isScalar(child.second) && !child.second.data().empty()) {
                warnMistyped(key, file, "an object", child.second);
            } else {
                checkNode(child.second, key, file, known, containers);
            }
        } else {
            // Anything neither known nor a prefix of a known key is unknown, including members of
            // a list element not declared as "list[].member".
            LOGW("Warning: unknown key '%s' in config file '%s'", key, file);
        }
    }
}

}  // namespace

void ConfigParser::Impl::warnUnknownKeys(const std::map<std::string, ConfigType>& known) const {
    // Every dotted prefix of a known key holds known keys.
    std::set<std::string> containers;
    for (const auto& entry : known) {
        const std::string& key = entry.first;
        // Example: for "a.b[].c" the prefix "a" becomes a container, while "a.b[]" is skipped
        // because it ends in ']' and names list elements rather than an object key.
        for (std::string::size_type dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1)) {
            if (key[dot - 1] != ']') {
                containers.insert(key.substr(0, dot));
            }
        }
    }
    for (size_t i = 0; i < trees_.size(); ++i) {
        checkNode(trees_[i], "", paths_[i], known, containers);
    }
}

bool ConfigParser::Impl::tagMap(const char* list, const char* key, int subclass,
                                std::map<std::string, unsigned long>& map) const {
    // The map is cleared first, so it is empty after a null argument; on failure it holds only
    // what was read before the bad value.
    map.clear();
    if (list == nullptr || key == nullptr) {
        return true;
    }
    // Only the newest file with a matching element that has `key` is used; maps from older files
    // are not merged in.
    for (auto tree = trees_.rbegin(); tree != trees_.rend(); ++tree) {
        const pt::ptree* element = findSubclass(*tree, list, subclass);
        const auto members = element == nullptr ? boost::none : element->get_child_optional(key);
        if (!members) {
            continue;
        }
        for (const auto& member : *members) {
            // Nested objects and arrays are skipped, but each leaf must be a decimal number: " 5 "
            // gives 5, while "-1" or "5x" fails the whole call.
            if (!member.second.empty()) {
                continue;  // nested object or array
            }
            unsigned long value = 0;
            if (!parseUnsigned(member.second.data(), &value)) {
                LOGE("Error: invalid key-value pair, subclass=%d key=%s", subclass, member.first);
                return false;
            }
            // emplace keeps the first value when a member name repeats.
            map.emplace(member.first, value);
        }
        return true;
    }
    return true;
}

ConfigParser::ConfigParser() : impl_(new Impl()) {}

ConfigParser::ConfigParser(const std::string& installDir) : impl_(new Impl(installDir)) {}

ConfigParser::~ConfigParser() = default;

bool ConfigParser::appendConfigFile(const std::string& path, bool reportMissing) {
    return impl_->append(path, reportMissing);
}

void ConfigParser::warnUnknownKeys(const std::vector<ConfigKey>& known) const {
    std::map<std::string, ConfigType> types;
    // Log-level rows are always known, so config files may set them without a warning; a row in
    // `known` with the same key overrides the type.
    for (const ConfigKey& row : kLogLevelSettings) {
        types[row.key] = row.type;
    }
    for (const ConfigKey& key : known) {
        types[key.key] = key.type;
    }
    impl_->warnUnknownKeys(types);
}

std::string ConfigParser::parseStringFromConfigList(const char* key, const std::string& defaultValue) const {
    // Also reads numbers and booleans as text, since property_tree keeps every leaf as text.
    return impl_->scalar<std::string>(key, defaultValue);
}

int ConfigParser::parseIntegerFromConfigList(const char* key, int defaultValue) const {
    return impl_->scalar<int>(key, defaultValue);
}

bool ConfigParser::parseBooleanFromConfigList(const char* key, bool defaultValue) const {
    // Boost's bool conversion decides which texts count; a leaf it cannot read falls through to
    // older files, then to the default.
    return impl_->scalar<bool>(key, defaultValue);
}

double ConfigParser::parseDoubleFromConfigList(const char* key, double defaultValue) const {
    return impl_->scalar<double>(key, defaultValue);
}

std::string ConfigParser::parseStringFromDefaultConfigFile(const char* key, const std::string& defaultValue) const {
    if (key == nullptr) {
        return defaultValue;
    }
    // Reads only the tree from inside the install directory and ignores any override loaded after
    // it.
    boost::optional<std::string> value = lookup<std::string>(impl_->defaultTree(), key);
    return value ? *value : defaultValue;
}

bool ConfigParser::isSwitchTurnedOn(const char* key, const std::string& defaultValue) const {
    // Only the exact text "on" turns a switch on; "ON" or "true" leave it off.
    return parseStringFromConfigList(key, defaultValue) == "on";
}

int ConfigParser::integerSetting(const ConfigKey& row) const {
    return parseIntegerFromConfigList(row.key, defaultInteger(row));
}

int ConfigParser::integerSetting(const ConfigKey& row, int subclass) const {
    // Example: row "units[].rate" with subclass 2 reads member "rate" of the units element whose
    // subclass is 2, falling back to the row's default.
    const auto [list, member] = listMember(row);
    return parseIntegerFromConfigListWithSubclass(list.c_str(), member.c_str(), subclass, defaultInteger(row));
}

bool ConfigParser::flagSetting(const ConfigKey& row) const {
    return parseBooleanFromConfigList(row.key, defaultFlag(row));
}

bool ConfigParser::flagSetting(const ConfigKey& row, int subclass) const {
    const auto [list, member] = listMember(row);
    return parseBooleanFromConfigListWithSubclass(list.c_str(), member.c_str(), subclass, defaultFlag(row));
}

double ConfigParser::numberSetting(const ConfigKey& row) const {
    // strtod gives 0.0 for a default with no leading number.
    return parseDoubleFromConfigList(row.key, std::strtod(row.defaultValue, nullptr));
}

std::string ConfigParser::textSetting(const ConfigKey& row) const {
    return parseStringFromConfigList(row.key, row.defaultValue);
}

int ConfigParser::hexadecimalSetting(const ConfigKey& row) const {
    // A default that is not hexadecimal leaves the fallback at 0.
    int fallback = 0;
    parseHexadecimal(row.defaultValue, &fallback);
    // The lambda makes the lookup accept only texts that parseHexadecimal takes, so "0x1F" reads
    // as 31, and a plain JSON number is read as hex too: 10 gives 16.
    return impl_->scalar<int>(row.key, fallback,
                              [](const std::string& text, int* value) { return parseHexadecimal(text, value); });
}

bool ConfigParser::parseHexadecimal(const std::string& text, int* value) {
    std::string::size_type begin = 0;
    std::string::size_type end = 0;
    if (!trimBlanks(text, &begin, &end)) {
        return false;
    }
    // A 0x or 0X prefix is dropped only when digits follow it, so "0x" alone fails on the 'x'.
    if (end - begin > 2 && text[begin] == '0' && (text[begin + 1] == 'x' || text[begin + 1] == 'X')) {
        begin += 2;
    }
    unsigned long result = 0;
    // The limit is the largest int, so the cast below cannot overflow: "7FFFFFFF" passes and
    // "80000000" fails.
    if (!parseDigits(text, begin, end, 16, static_cast<unsigned long>(std::numeric_limits<int>::max()), &result)) {
        return false;
    }
    *value = static_cast<int>(result);
    return true;
}

bool ConfigParser::switchSetting(const ConfigKey& row) const {
    return isSwitchTurnedOn(row.key, row.defaultValue);
}

int ConfigParser::parseIntegerFromConfigListWithSubclass(const char* list, const char* key, int subclass,
                                                         int defaultValue) const {
    return impl_->withSubclass<int>(list, key, subclass, defaultValue);
}

bool ConfigParser::parseBooleanFromConfigListWithSubclass(const char* list, const char* key, int subclass,
                                                          bool defaultValue) const {
    return impl_->withSubclass<bool>(list, key, subclass, defaultValue);
}

bool ConfigParser::parseTagMapFromConfigList(const char* list, const char* key, int subclass,
                                             std::map<std::string, unsigned long>& map) const {
    return impl_->tagMap(list, key, subclass, map);
}

// Each log check reads its row's switch, falling back to the row's default text.
bool ConfigParser::isLogFrequentEnabled() const {
    return switchSetting(logRow(LogLevelSetting::LogFrequent));
}
bool ConfigParser::isLogProcessEnabled() const {
    return switchSetting(logRow(LogLevelSetting::LogProcess));
}
bool ConfigParser::isLogDebugEnabled() const {
    return switchSetting(logRow(LogLevelSetting::LogDebug));
}
bool ConfigParser::isLogInfoEnabled() const {
    return switchSetting(logRow(LogLevelSetting::LogInfo));
}
bool ConfigParser::isLogWarnEnabled() const {
    return switchSetting(logRow(LogLevelSetting::LogWarn));
}
bool ConfigParser::isLogErrorEnabled() const {
    return switchSetting(logRow(LogLevelSetting::LogError));
}
bool ConfigParser::isLogFatalEnabled() const {
    return switchSetting(logRow(LogLevelSetting::LogFatal));
}

unsigned getLogLevel(const ConfigParser* parser) {
    if (parser == nullptr) {
        // Without a parser the built-in mask is used rather than an empty one.
        return kDefaultLogMask;
    }
    // Each enabled level adds its bit; with only info and error switched on, the mask is LOG_INFO
    // | LOG_ERROR.
    unsigned mask = 0;
    mask |= parser->isLogFrequentEnabled() ? LOG_FREQUENT : 0u;
    mask |= parser->isLogProcessEnabled() ? LOG_PROCESS : 0u;
    mask |= parser->isLogDebugEnabled() ? LOG_DEBUG : 0u;
    mask |= parser->isLogInfoEnabled() ? LOG_INFO : 0u;
    mask |= parser->isLogWarnEnabled() ? LOG_WARN : 0u;
    mask |= parser->isLogErrorEnabled() ? LOG_ERROR : 0u;
    mask |= parser->isLogFatalEnabled() ? LOG_FATAL : 0u;
    return mask;
}

}  // namespace vexa
