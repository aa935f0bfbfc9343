// Files of the source tree, as the documentation tests read them.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace vexa_test {

// The text of `relative` under the source tree; a failed expectation and ""
// when it cannot be read.
inline std::string readSource(const std::string& relative) {
    std::ifstream in(std::string(VEXA_SOURCE_DIR) + "/" + relative, std::ios::binary);
    EXPECT_TRUE(in.good()) << relative;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vexa_test
