// Sets of auxiliary-info types as tests write them: bit masks.
#pragma once

#include "vexa/VexaTypes.h"

namespace vexa_api_test {

// The set whose members are the bits of `bits`.
inline vexa::VexaAuxInfoType auxTypes(int bits) {
    return static_cast<vexa::VexaAuxInfoType>(bits);
}

}  // namespace vexa_api_test
