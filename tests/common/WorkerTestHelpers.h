// Helpers for tests that run work threads over test devices with a fake task
// manager, and change the service's configuration for a test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "service/src/ServiceConfigParser.h"
#include "service/src/VexaGraph.h"
#include "service/src/WorkThread.h"
#include "tests/common/FakeTaskManager.h"
#include "tests/common/TempDir.h"
#include "utils/Singleton.h"

namespace vexa_test {

// Makes `tm` confirm at once every request for work a work thread withdraws,
// as an unload waits for that confirmation.
inline void confirmWithdrawals(FakeTaskManager& tm) {
    tm.onDescheduleWorker = [](vexa::WorkThreadRef ref, vexa::GraphPtr graph) {
        if (auto worker = ref.lock()) {
            worker->enqueueAbortApplyTaskDone(graph);
        }
    };
}

// Appends a layer to the process's configuration (later layers win).
inline void useServiceConfig(const std::string& json) {
    TempDir dir;
    ASSERT_TRUE(vexa::Singleton<vexa::ServiceConfigParser>::instance()->appendConfigFile(
        dir.write("service.config", json), true));
}

}  // namespace vexa_test
