// Implementation of VexaGraph.
#pragma once

#include <atomic>
#include <string>

#include "vexa/VexaTypes.h"

namespace vexa {

// One graph as loaded by a client. The client initialises it from a file or
// from memory, sends its bytes with the create-graph request and fills in
// what the service answered.
//
// Thread-safety: none but the unloaded mark. The client fills it on one
// thread before anyone else sees it; afterwards it is only read, and marked
// unloaded once.
class VexaGraphImpl {
public:
    VexaGraphImpl() = default;
    // Frees the bytes when they were read from a file.
    ~VexaGraphImpl();

    VexaGraphImpl(const VexaGraphImpl&) = delete;
    VexaGraphImpl& operator=(const VexaGraphImpl&) = delete;

    // From a file: stores name and path and reads the whole file into a
    // buffer the graph owns. False with "Error: graph file %s doesn't
    // exist." or "Error: graph file (%s) read error, errno = %d[%s].".
    // Either init releases bytes an earlier init read.
    bool init(const std::string& name, const std::string& path);
    // From memory: stores name, pointer and size; the bytes are not copied
    // and stay the caller's, who keeps them valid until the create-graph
    // request has been written. Always true.
    bool init(const std::string& name, const void* data, unsigned long size);

    void setGraphHandle(unsigned long handle) { handle_ = handle; }
    void setInputSize(unsigned long size) { inputSize_ = size; }
    void setOutputSize(unsigned long size) { outputSize_ = size; }
    void setAuxBufferSize(unsigned long debugSize, unsigned long timeTakenSize, unsigned long thermalSize);

    const std::string& getName() const { return name_; }
    const std::string& getPath() const { return path_; }
    const void* getData() const { return data_; }
    unsigned long getDataSize() const { return dataSize_; }
    unsigned long getGraphHandle() const { return handle_; }
    unsigned long getInputSize() const { return inputSize_; }
    unsigned long getOutputSize() const { return outputSize_; }
    // Sum of the part sizes whose bits are in `types` (4 debug, 1 time
    // taken, 2 thermal).
    unsigned long getAuxSize(int types) const;
    bool ownsData() const { return ownsData_; }

    // Set when the client's unload took this handle out of its list; other
    // handles of the same graph stay usable, this one is refused from then
    // on. Any thread.
    void markUnloaded() { unloaded_.store(true); }
    bool isUnloaded() const { return unloaded_.load(); }

private:
    void releaseData();

    std::string name_;
    std::string path_;
    const void* data_ = nullptr;
    unsigned long dataSize_ = 0;
    bool ownsData_ = false;  // data_ came from FileHelper::readFile (malloc)
    unsigned long inputSize_ = 0;
    unsigned long outputSize_ = 0;
    unsigned long debugSize_ = 0;
    unsigned long timeTakenSize_ = 0;
    unsigned long thermalSize_ = 0;
    unsigned long handle_ = 0;
    std::atomic<bool> unloaded_{false};
};

}  // namespace vexa
