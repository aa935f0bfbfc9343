/*
 * Turns a load configuration's text keys into a create-graph message, with each failure reported
 * as an "Error: " text and -1. readLoadConfig is the entry point. It copies the four tag keys
 * first, then rejects more than one scheduler key among STREAM_ID, GRAPH_TAG and DEVICE_TAG. Next
 * it reads USE_SGAD, then the device-tag keys (only when DEVICE_TAG is given), then SUBCLASS. The
 * parse helpers (parseConfig, parseConfigBool, parseConfigInt) read each value. On an early
 * return, fields set before the failure stay set in the message.
 */
#include "api/src/GraphLoadConfig.h"

#include <cstdint>
#include <limits>

#include "utils/StringHelper.h"

namespace vexa {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A given key is a key with a non-empty value.
int countGiven(const std::map<std::string, std::string>& config, std::initializer_list<const char*> keys) {
    int given = 0;
    for (const char* key : keys) {
        if (!parseConfig(config, key).empty()) {
            ++given;
        }
    }
    return given;
}

// An absent boolean key reads as false.
bool readBool(const std::map<std::string, std::string>& config, const char* key, const char* errorText, bool* value,
              std::string* error) {
    std::string text = parseConfig(config, key);
    *value = false;
    if (text.empty() || parseConfigBool(text, value)) {
        return true;
    }
    *error = StringHelper::format(errorText, text);
    return false;
}

// An absent integer key reads as 0.
bool readInt(const std::map<std::string, std::string>& config, const char* key, const char* errorText, int* value,
             std::string* error) {
    std::string text = parseConfig(config, key);
    *value = 0;
    if (text.empty() || parseConfigInt(text, value)) {
        return true;
    }
    *error = StringHelper::format(errorText, text);
    return false;
}

// BIND_DEVICE, RUNTIME_PRIORITY and UPDATE_RUNTIME_PRIORITY, read only for
// a graph bound to a device tag.
int readDeviceTagKeys(const std::map<std::string, std::string>& config, VexaMsgReqCreateGraph* message,
                      std::string* error) {
    bool bind = false;
    if (!readBool(config, "BIND_DEVICE", "Error: Invalid parameter: config BIND_DEVICE: %s", &bind, error)) {
        return -1;
    }
    int priority = 0;
    if (!readInt(config, "RUNTIME_PRIORITY", "Error: Invalid parameter: config RUNTIME_PRIORITY: %s", &priority,
                 error)) {
        return -1;
    }
    std::string updateText = parseConfig(config, "UPDATE_RUNTIME_PRIORITY");
    bool update = false;
    // UPDATE_RUNTIME_PRIORITY is read by hand rather than with readBool, but with the same rules:
    // absent means false, and any text other than true/yes/false/no is an error.
    if (!updateText.empty() && !parseConfigBool(updateText, &update)) {
        *error = StringHelper::format("Error: Invalid parameter: config UPDATE_RUNTIME_PRIORITY: %s", updateText);
        return -1;
    }
    // With an update, RUNTIME_PRIORITY must be given and bind is forced on. Without an update, a
    // bound graph drops its priority to 0. With neither, the priority read above is kept as is.
    if (update) {
        if (parseConfig(config, "RUNTIME_PRIORITY").empty()) {
            *error = StringHelper::format("Error: Invalid parameter: config RUNTIME_PRIORITY: %s", updateText);
            return -1;
        }
        bind = true;
    } else if (bind) {
        // A bound graph that asks for no priority update loads at priority 0.
        priority = 0;
    }
    message->set_bind_device(bind);
    message->set_runtime_priority(priority);
    message->set_update_runtime_priority(update);
    return 0;
}

}  // namespace

std::string parseConfig(const std::map<std::string, std::string>& config, const std::string& key) {
    auto it = config.find(key);
    return it == config.end() ? std::string() : it->second;
}

bool parseConfigBool(const std::string& text, bool* value) {
    if (StringHelper::equalIgnoreCase(text, "true") || StringHelper::equalIgnoreCase(text, "yes")) {
        *value = true;
        return true;
    }
    if (StringHelper::equalIgnoreCase(text, "false") || StringHelper::equalIgnoreCase(text, "no")) {
        *value = false;
        return true;
    }
    return false;
}

bool parseConfigInt(const std::string& text, int* value) {
    size_t at = 0;
    while (at < text.size() && isBlank(text[at])) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    if (at >= text.size() || !isDigit(text[at])) {
        return false;
    }
    // One past INT_MAX is the magnitude of INT_MIN.
    const int64_t limit = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + (negative ? 1 : 0);
    int64_t magnitude = 0;
    for (; at < text.size() && isDigit(text[at]); ++at) {
        magnitude = magnitude * 10 + (text[at] - '0');
        // Checking after every digit keeps the int64 magnitude at or below ten times the limit
        // plus 9, so it cannot overflow however long the digit run is. Text after the digits is
        // ignored: "12abc" yields 12.
        if (magnitude > limit) {
            return false;
        }
    }
    *value = static_cast<int>(negative ? -magnitude : magnitude);
    return true;
}

int readLoadConfig(const std::map<std::string, std::string>& config, VexaMsgReqCreateGraph* message,
                   std::string* error) {
    message->set_group_tag(parseConfig(config, "GROUP_TAG"));
    message->set_stream_id(parseConfig(config, "STREAM_ID"));
    message->set_graph_tag(parseConfig(config, "GRAPH_TAG"));
    message->set_device_tag(parseConfig(config, "DEVICE_TAG"));
    // The tags are already in the message when this check fails, so the caller must not send a
    // message this function refused.
    if (countGiven(config, {"STREAM_ID", "GRAPH_TAG", "DEVICE_TAG"}) > 1) {
        *error = "Error: Only one scheduler type can be set at one time: stream or tag or bypass or default: suqeeze";
        return -1;
    }
    bool useSgad = false;
    if (!readBool(config, "USE_SGAD", "Error: Invalid parameter: config USE_SGAD : %s", &useSgad, error)) {
        return -1;
    }
    message->set_use_sgad(useSgad);
    // The device-tag keys are read only when DEVICE_TAG is non-empty. Otherwise the bind, priority
    // and update fields are not set here at all.
    if (!message->device_tag().empty() && readDeviceTagKeys(config, message, error) != 0) {
        return -1;
    }
    int subclass = 0;
    if (!readInt(config, "SUBCLASS", "Error: Invalid parameter: config SUBCLASS: %s", &subclass, error)) {
        return -1;
    }
    // A negative SUBCLASS wraps in the unsigned cast: -1 becomes 4294967295.
    message->set_subclass(static_cast<uint32_t>(subclass));
    return 0;
}

}  // namespace vexa
