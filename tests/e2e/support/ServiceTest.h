// Fixture of the tests that drive a running service: a private install
// copy, no other service on the fixed paths, and a clean SIGUSR1 stop of
// whatever the test left running.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "tests/e2e/support/ServiceHarness.h"

namespace e2e {

class ServiceTest : public testing::Test {
protected:
    static constexpr int kServiceTimeoutMs = 30000;
    static constexpr const char* kReadyLine = kServiceReadyLine;

    void SetUp() override {
        ASSERT_TRUE(harness_.ok()) << harness_.setupError();
        ASSERT_TRUE(ServiceHarness::isLockFree(kServiceAliveLock)) << "another service is running";
    }

    // Whatever the test left connected, the stop must be clean.
    void TearDown() override {
        if (harness_.pid() > 0 && harness_.waitExit(0) == -1 && harness_.signal(SIGUSR1)) {
            EXPECT_EQ(0, harness_.waitExit(kServiceTimeoutMs)) << logTail();
        }
    }

    // Starts the service on simulated devices and waits until it is ready.
    void startService(const std::string& extraServiceSettings = "") {
        harness_.writeServiceConfig(simulatedDeviceConfig(extraServiceSettings));
        ASSERT_TRUE(harness_.start({}));
        ASSERT_TRUE(harness_.waitForLog(kReadyLine, kServiceTimeoutMs)) << logTail();
    }

    // The end of the service's log, small enough for a failure message.
    std::string logTail() const {
        std::string log = harness_.log();
        const size_t keep = 20000;
        return log.size() > keep ? log.substr(log.size() - keep) : log;
    }

    ServiceHarness harness_;
};

}  // namespace e2e
