// The load configuration of VexaClient::loadGraph: text keys read into a
// create-graph message.
#pragma once

#include <map>
#include <string>

#include "protocol/vexa_message.pb.h"

namespace vexa {

// The value of `key`, or empty text when absent (absent and empty mean the
// same).
std::string parseConfig(const std::map<std::string, std::string>& config, const std::string& key);

// "true"/"yes" -> true, "false"/"no" -> false, in any case. False for any
// other text, *value unchanged.
bool parseConfigBool(const std::string& text, bool* value);

// Decimal int: leading blanks and a sign accepted, reading stops at the
// first non-digit. False (no exception) when there is no digit or the value
// does not fit a 32-bit int; *value unchanged then.
bool parseConfigInt(const std::string& text, int* value);

// Sets the group tag, stream id, graph tag, device tag, use-SGAD, subclass
// and, with DEVICE_TAG, the bind-device, priority and update-priority
// fields of `message` from `config`. 0, or -1 for conflicting scheduler keys
// or an invalid value, with the "Error: " text to log in *error. Pure:
// logs nothing, sends nothing. Thread-safe.
int readLoadConfig(const std::map<std::string, std::string>& config, VexaMsgReqCreateGraph* message,
                   std::string* error);

}  // namespace vexa
