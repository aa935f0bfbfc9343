// Reading the load configuration of a graph into its create-graph message.
#include "api/src/GraphLoadConfig.h"

#include <climits>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace {

using Config = std::map<std::string, std::string>;
using vexa::readLoadConfig;
using vexa::VexaMsgReqCreateGraph;

// Checks readLoadConfig, which reads a string-keyed load configuration into a
// VexaMsgReqCreateGraph and returns 0, or -1 with an exact error text. The refusal table covers
// tag conflicts, USE_SGAD values, the three device-tag keys and SUBCLASS numbers. The accepting
// tables show how BIND_DEVICE, RUNTIME_PRIORITY and UPDATE_RUNTIME_PRIORITY combine, how numbers
// are parsed, and which fields are set even when their keys are absent. This text is shared by
// each pair of GRAPH_TAG, STREAM_ID and DEVICE_TAG given non-empty values.
const char* const kConflict =
    "Error: Only one scheduler type can be set at one time: stream or tag or bypass or default: suqeeze";

TEST(GraphLoadConfigTest, EveryRefusalHasItsCodeAndText) {
    struct Case {
        Config config;
        std::string text;
    };
    // USE_SGAD takes words only, so "1" is refused like "maybe", while "Yes" in the last test is
    // accepted. A priority outside int, such as 2147483648 (INT_MAX + 1), is refused, and so is
    // one with no digits, such as "-". An UPDATE_RUNTIME_PRIORITY that is true with no usable
    // priority is reported with the update's own value under the RUNTIME_PRIORITY name.
    const Case cases[] = {
        {{{"GRAPH_TAG", "g"}, {"STREAM_ID", "s"}}, kConflict},
        {{{"GRAPH_TAG", "g"}, {"DEVICE_TAG", "d"}}, kConflict},
        {{{"STREAM_ID", "s"}, {"DEVICE_TAG", "d"}}, kConflict},
        {{{"USE_SGAD", "maybe"}}, "Error: Invalid parameter: config USE_SGAD : maybe"},
        {{{"USE_SGAD", "1"}}, "Error: Invalid parameter: config USE_SGAD : 1"},
        {{{"DEVICE_TAG", "d"}, {"BIND_DEVICE", "on"}}, "Error: Invalid parameter: config BIND_DEVICE: on"},
        {{{"DEVICE_TAG", "d"}, {"RUNTIME_PRIORITY", "high"}},
         "Error: Invalid parameter: config RUNTIME_PRIORITY: high"},
        {{{"DEVICE_TAG", "d"}, {"RUNTIME_PRIORITY", "-"}}, "Error: Invalid parameter: config RUNTIME_PRIORITY: -"},
        {{{"DEVICE_TAG", "d"}, {"RUNTIME_PRIORITY", "2147483648"}},
         "Error: Invalid parameter: config RUNTIME_PRIORITY: 2147483648"},
        {{{"DEVICE_TAG", "d"}, {"RUNTIME_PRIORITY", "99999999999999999999999"}},
         "Error: Invalid parameter: config RUNTIME_PRIORITY: 99999999999999999999999"},
        // Asking for an update without a priority names the update's value.
        {{{"DEVICE_TAG", "d"}, {"UPDATE_RUNTIME_PRIORITY", "TRUE"}},
         "Error: Invalid parameter: config RUNTIME_PRIORITY: TRUE"},
        {{{"DEVICE_TAG", "d"}, {"UPDATE_RUNTIME_PRIORITY", "yes"}, {"RUNTIME_PRIORITY", ""}},
         "Error: Invalid parameter: config RUNTIME_PRIORITY: yes"},
        {{{"DEVICE_TAG", "d"}, {"UPDATE_RUNTIME_PRIORITY", "sometimes"}},
         "Error: Invalid parameter: config UPDATE_RUNTIME_PRIORITY: sometimes"},
        {{{"SUBCLASS", "x1"}}, "Error: Invalid parameter: config SUBCLASS: x1"},
        {{{"SUBCLASS", "-2147483649"}}, "Error: Invalid parameter: config SUBCLASS: -2147483649"},
    };
    // Each case gets a fresh message and error string, so a text left by an earlier case cannot
    // make a later one pass.
    for (const Case& c : cases) {
        VexaMsgReqCreateGraph message;
        std::string error;
        EXPECT_EQ(readLoadConfig(c.config, &message, &error), -1) << c.text;
        EXPECT_EQ(error, c.text);
    }
}

// The three device-tag fields that a successful read is expected to leave in the message.
struct Fields {
    bool bind;
    int priority;
    bool update;
};

TEST(GraphLoadConfigTest, DeviceTagKeysFollowTheirRules) {
    struct Case {
        Config config;
        Fields expected;
    };
    // An update request turns binding on, and a bound graph with no update drops the given
    // priority to 0. Priorities accept leading blanks and a sign, and trailing letters end the
    // number ("12abc" gives 12). The whole range from INT_MIN to INT_MAX is kept.
    const Case cases[] = {
        {{{"DEVICE_TAG", "d"}}, {false, 0, false}},
        // A bound graph without a priority update loads at priority 0.
        {{{"DEVICE_TAG", "d"}, {"BIND_DEVICE", "YES"}, {"RUNTIME_PRIORITY", "7"}}, {true, 0, false}},
        {{{"DEVICE_TAG", "d"}, {"BIND_DEVICE", "no"}, {"RUNTIME_PRIORITY", "7"}}, {false, 7, false}},
        {{{"DEVICE_TAG", "d"}, {"UPDATE_RUNTIME_PRIORITY", "true"}, {"RUNTIME_PRIORITY", "5"}}, {true, 5, true}},
        {{{"DEVICE_TAG", "d"}, {"UPDATE_RUNTIME_PRIORITY", "No"}, {"RUNTIME_PRIORITY", "5"}}, {false, 5, false}},
        {{{"DEVICE_TAG", "d"}, {"RUNTIME_PRIORITY", "12abc"}}, {false, 12, false}},
        {{{"DEVICE_TAG", "d"}, {"RUNTIME_PRIORITY", "  -3"}}, {false, -3, false}},
        {{{"DEVICE_TAG", "d"}, {"RUNTIME_PRIORITY", "+2147483647"}}, {false, INT_MAX, false}},
        {{{"DEVICE_TAG", "d"}, {"RUNTIME_PRIORITY", "-2147483648"}}, {false, INT_MIN, false}},
        // Without a device tag these keys are not even looked at.
        {{{"BIND_DEVICE", "bogus"}, {"RUNTIME_PRIORITY", "x"}, {"UPDATE_RUNTIME_PRIORITY", "?"}}, {false, 0, false}},
    };
    for (const Case& c : cases) {
        VexaMsgReqCreateGraph message;
        std::string error;
        ASSERT_EQ(readLoadConfig(c.config, &message, &error), 0) << error;
        EXPECT_EQ(message.bind_device(), c.expected.bind);
        EXPECT_EQ(message.runtime_priority(), c.expected.priority);
        EXPECT_EQ(message.update_runtime_priority(), c.expected.update);
    }
}

TEST(GraphLoadConfigTest, TextsSgadAndSubclassReachTheirFields) {
    VexaMsgReqCreateGraph message;
    std::string error;
    // An empty GRAPH_TAG next to a STREAM_ID is no conflict. Keys are matched case-sensitively, so
    // "use_sgad" and "OTHER" are ignored. SUBCLASS " 18" parses despite its leading blank.
    Config config = {{"GROUP_TAG", "vm1"}, {"STREAM_ID", "cam-3"}, {"GRAPH_TAG", ""}, {"USE_SGAD", "Yes"},
                     {"SUBCLASS", " 18"},  {"use_sgad", "bogus"},  {"OTHER", "x"}};
    ASSERT_EQ(readLoadConfig(config, &message, &error), 0) << error;
    EXPECT_EQ(message.group_tag(), "vm1");
    EXPECT_EQ(message.stream_id(), "cam-3");
    // graph_tag is present even when empty, and device_tag is set although no DEVICE_TAG key was
    // given. Without DEVICE_TAG, bind_device stays unset.
    EXPECT_TRUE(message.has_graph_tag());
    EXPECT_EQ(message.graph_tag(), "");
    EXPECT_TRUE(message.has_device_tag());
    EXPECT_TRUE(message.use_sgad());
    EXPECT_EQ(message.subclass(), 18u);
    EXPECT_FALSE(message.has_bind_device());

    // An empty configuration still sets use_sgad explicitly to false and leaves subclass at 0.
    VexaMsgReqCreateGraph plain;
    ASSERT_EQ(readLoadConfig({}, &plain, &error), 0);
    EXPECT_FALSE(plain.use_sgad());
    EXPECT_TRUE(plain.has_use_sgad());
    EXPECT_EQ(plain.subclass(), 0u);
}

}  // namespace
