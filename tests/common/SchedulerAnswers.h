// What a device scheduler plans and answers, in forms tests compare: plan
// lines as text, answers by graph id and work-thread serial so the record
// keeps no graph or work thread alive.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/src/DeviceSchedulerBase.h"
#include "service/src/StatusChangeOperation.h"
#include "service/src/VexaGraph.h"
#include "service/src/WorkThread.h"

namespace vexa_test {

// A pass's plan: "load <graph> <worker>", "unload <graph> <worker>",
// "plugout <worker>" in plan order; "?" for any other operation.
inline std::vector<std::string> planTexts(const std::vector<vexa::StatusChangeOperationPtr>& operations) {
    std::vector<std::string> out;
    for (const auto& op : operations) {
        if (auto load = std::dynamic_pointer_cast<vexa::LoadGraphOperation>(op)) {
            out.push_back("load " + load->getGraph()->getName() + " " + load->getWorkThread()->getName());
        } else if (auto unload = std::dynamic_pointer_cast<vexa::UnloadGraphOperation>(op)) {
            out.push_back("unload " + unload->getGraph()->getName() + " " + unload->getWorkThread()->getName());
        } else if (auto plugout = std::dynamic_pointer_cast<vexa::PlugoutWorkerOperation>(op)) {
            out.push_back("plugout " + plugout->getWorkThread()->getName());
        } else {
            out.push_back("?");
        }
    }
    return out;
}

class SchedulerAnswers {
public:
    using Loads = std::vector<std::pair<unsigned long, int>>;

    // Report callbacks that record into this object; it must outlive the
    // scheduler they are given to.
    vexa::DeviceSchedulerBase::Reports reports() {
        return {[this](vexa::GraphPtr graph, int code) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    loads_.emplace_back(graph->getId(), code);
                },
                [this](vexa::GraphPtr graph) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    unloads_.push_back(graph->getId());
                },
                [this](vexa::WorkThreadPtr worker) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    removed_.push_back(worker->getSerial());
                }};
    }

    // Everything, in report order.
    Loads loads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return loads_;
    }
    std::vector<unsigned long> unloads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return unloads_;
    }
    std::vector<uint64_t> removed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return removed_;
    }

    // The codes reported for graph `id`, in order.
    std::vector<int> loads(unsigned long id) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int> codes;
        for (const auto& entry : loads_) {
            if (entry.first == id) {
                codes.push_back(entry.second);
            }
        }
        return codes;
    }
    int unloads(unsigned long id) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (unsigned long u : unloads_) {
            n += u == id ? 1 : 0;
        }
        return n;
    }
    int removals(const vexa::WorkThreadPtr& worker) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (uint64_t r : removed_) {
            n += r == worker->getSerial() ? 1 : 0;
        }
        return n;
    }
    size_t total() {
        std::lock_guard<std::mutex> lock(mutex_);
        return loads_.size() + unloads_.size() + removed_.size();
    }

private:
    std::mutex mutex_;
    Loads loads_;
    std::vector<unsigned long> unloads_;
    std::vector<uint64_t> removed_;
};

}  // namespace vexa_test
