// Folding of the service's result codes into the library's public statuses.
#pragma once

#include "protocol/VexaError.h"

namespace vexa {

// -11..-1 -> -1; -101, -100 -> -2; -106..-102 -> -3; -121..-107 and -134 ->
// -4; -125..-122 and -135 -> -5; -129..-126 -> -6; -130 -> -7; -131 -> -8;
// -132 -> -9; -133 -> -10; anything else (0 and positive values included)
// unchanged. Pure; thread-safe.
int errorCodeMap(int code);

}  // namespace vexa
