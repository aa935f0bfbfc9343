// A scripted device that also keeps each graph's list of caching devices, as
// the real device kinds do, so the device side's "is the graph on a device"
// checks see its loads. It records the keepCached flag of every release and
// can be told to throw from a release.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "service/src/VexaGraph.h"
#include "tests/common/ScriptedDevice.h"

namespace vexa_test {

// Shared by a master and its clones. Thread-safe.
struct ReleaseRecord {
    std::mutex mutex;
    std::vector<bool> keepCached;  // one per release, in order
    std::atomic<bool> throwOnRelease{false};

    std::vector<bool> flags() {
        std::lock_guard<std::mutex> lock(mutex);
        return keepCached;
    }
};

class CachingDevice : public ScriptedDevice {
public:
    CachingDevice(std::string name, std::shared_ptr<DeviceScript> script, std::shared_ptr<ReleaseRecord> record)
        : ScriptedDevice(std::move(name), std::move(script)), record_(std::move(record)) {}
    explicit CachingDevice(const std::shared_ptr<CachingDevice>& master)
        : ScriptedDevice(std::static_pointer_cast<ScriptedDevice>(master)), record_(master->record_) {}

    std::shared_ptr<vexa::VexaDeviceBase> clone() override {
        return std::make_shared<CachingDevice>(std::static_pointer_cast<CachingDevice>(shared_from_this()));
    }

protected:
    int allocateGraphImpl(const vexa::GraphPtr& graph) override {
        const int rc = ScriptedDevice::allocateGraphImpl(graph);
        if (rc == 0) {
            graph->appendCachedDevice(getName());
        }
        return rc;
    }
    int deallocateGraphImpl(const vexa::GraphPtr& graph, bool keepCached) override {
        if (record_->throwOnRelease.load()) {
            throw std::runtime_error("release failed");
        }
        {
            std::lock_guard<std::mutex> lock(record_->mutex);
            record_->keepCached.push_back(keepCached);
        }
        const int rc = ScriptedDevice::deallocateGraphImpl(graph, keepCached);
        if (!keepCached) {
            graph->removeCachedDevice(getName());
        }
        return rc;
    }

private:
    const std::shared_ptr<ReleaseRecord> record_;
};

}  // namespace vexa_test
