// A scripted device with a graph cache, for tests of device schedulers and
// their operations: the master keeps every graph allocated through it or its
// clones until a deep release, lists them like the accelerator's cache does,
// keeps the graphs' cached and running device sets as the real device kinds
// do, records the keepCached flag of every release and can be told to throw
// from a release.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "service/src/VexaGraph.h"
#include "tests/common/ScriptedDevice.h"
#include "utils/ThreadAnnotations.h"

namespace vexa_test {

// Shared by a master and its clones (and by several masters where a test
// wants one record of their releases). Thread-safe.
class GraphCache {
public:
    struct Release {
        unsigned long graphId;
        bool keepCached;
    };

    // Cached without an allocation, as if left by an earlier holder.
    void seed(const vexa::GraphPtr& graph, const std::string& device) EXCLUDES(mutex_) {
        vexa::MutexLock lock(mutex_);
        insertLocked(graph);
        graph->appendCachedDevice(device);
    }
    std::vector<vexa::GraphPtr> list() EXCLUDES(mutex_) {
        vexa::MutexLock lock(mutex_);
        return graphs_;
    }
    // Allocations of a graph that was already cached.
    int hits() EXCLUDES(mutex_) {
        vexa::MutexLock lock(mutex_);
        return hits_;
    }
    std::vector<Release> releases() EXCLUDES(mutex_) {
        vexa::MutexLock lock(mutex_);
        return releases_;
    }
    // The keepCached flag of each release, in order.
    std::vector<bool> keepCachedFlags() EXCLUDES(mutex_) {
        vexa::MutexLock lock(mutex_);
        std::vector<bool> flags;
        for (const Release& r : releases_) {
            flags.push_back(r.keepCached);
        }
        return flags;
    }

    // While set, a release throws before it changes anything.
    std::atomic<bool> throwOnRelease{false};

    void allocated(const vexa::GraphPtr& graph, const std::string& device) EXCLUDES(mutex_) {
        vexa::MutexLock lock(mutex_);
        hits_ += insertLocked(graph) ? 0 : 1;
        graph->appendCachedDevice(device);
        graph->appendRunningDevice(device);
    }
    void released(const vexa::GraphPtr& graph, bool keepCached, const std::string& device) EXCLUDES(mutex_) {
        vexa::MutexLock lock(mutex_);
        releases_.push_back({graph->getId(), keepCached});
        graph->removeRunningDevice(device);
        if (!keepCached) {
            graphs_.erase(std::remove(graphs_.begin(), graphs_.end(), graph), graphs_.end());
            graph->removeCachedDevice(device);
        }
    }

private:
    // False when it was cached already.
    bool insertLocked(const vexa::GraphPtr& graph) REQUIRES(mutex_) {
        if (std::find(graphs_.begin(), graphs_.end(), graph) != graphs_.end()) {
            return false;
        }
        graphs_.push_back(graph);
        return true;
    }

    vexa::Mutex mutex_;
    std::vector<vexa::GraphPtr> graphs_ GUARDED_BY(mutex_);  // arrival order
    int hits_ GUARDED_BY(mutex_) = 0;
    std::vector<Release> releases_ GUARDED_BY(mutex_);
};

class GraphCacheDevice : public ScriptedDevice {
public:
    explicit GraphCacheDevice(std::string name, std::shared_ptr<DeviceScript> script = std::make_shared<DeviceScript>(),
                              std::shared_ptr<GraphCache> cache = std::make_shared<GraphCache>())
        : ScriptedDevice(std::move(name), std::move(script)), cache_(std::move(cache)) {}
    explicit GraphCacheDevice(const std::shared_ptr<GraphCacheDevice>& master)
        : ScriptedDevice(std::static_pointer_cast<ScriptedDevice>(master)), cache_(master->cache_) {}

    std::shared_ptr<vexa::VexaDeviceBase> clone() override {
        return std::make_shared<GraphCacheDevice>(std::static_pointer_cast<GraphCacheDevice>(shared_from_this()));
    }
    std::vector<vexa::GraphPtr> getCachedGraphList() override { return cache_->list(); }

    const std::shared_ptr<GraphCache>& cache() const { return cache_; }

protected:
    int allocateGraphImpl(const vexa::GraphPtr& graph) override {
        const int rc = ScriptedDevice::allocateGraphImpl(graph);
        if (rc == 0) {
            cache_->allocated(graph, getName());
        }
        return rc;
    }
    int deallocateGraphImpl(const vexa::GraphPtr& graph, bool keepCached) override {
        if (cache_->throwOnRelease.load()) {
            throw std::runtime_error("release failed");
        }
        cache_->released(graph, keepCached, getName());
        return ScriptedDevice::deallocateGraphImpl(graph, keepCached);
    }

private:
    const std::shared_ptr<GraphCache> cache_;
};

}  // namespace vexa_test
