// The service's record of one graph. Only what the request path needs yet:
// identity, name and buffer sizes, and the count of its live tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vexa {

// Owned by the graph manager. The sizes are set before the record is shared
// and read without a lock afterwards; the task count is atomic.
class VexaGraph {
public:
    VexaGraph(unsigned long id, const std::string& name) : id_(id), name_(name) {}

    unsigned long getId() const { return id_; }
    const std::string& getName() const { return name_; }

    uint64_t getInputBufferSize() const { return inputBufferSize_; }
    uint64_t getOutputBufferSize() const { return outputBufferSize_; }
    uint64_t getTimeTakensSize() const { return timeTakensSize_; }
    uint64_t getDebugBufferSize() const { return debugBufferSize_; }
    uint64_t getThermalBufferSize() const { return thermalBufferSize_; }
    void setInputBufferSize(uint64_t size) { inputBufferSize_ = size; }
    void setOutputBufferSize(uint64_t size) { outputBufferSize_ = size; }
    void setTimeTakensSize(uint64_t size) { timeTakensSize_ = size; }
    void setDebugBufferSize(uint64_t size) { debugBufferSize_ = size; }
    void setThermalBufferSize(uint64_t size) { thermalBufferSize_ = size; }

    void increaseTaskCount() { ++taskCount_; }
    void decreaseTaskCount() { --taskCount_; }
    int getTaskCount() const { return taskCount_.load(); }

private:
    const unsigned long id_;
    const std::string name_;
    uint64_t inputBufferSize_ = 0;
    uint64_t outputBufferSize_ = 0;
    uint64_t timeTakensSize_ = 0;
    uint64_t debugBufferSize_ = 0;
    uint64_t thermalBufferSize_ = 0;
    std::atomic<int> taskCount_{0};
};

}  // namespace vexa
