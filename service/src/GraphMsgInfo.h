// Parameters of one create-graph request, from the message dispatcher to the
// graph manager.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "utils/StringHelper.h"

namespace vexa {

// What goes with a load or unload to the device side: "DeviceTag",
// "RuntimePriority" and "UpdateRuntimePriority" for a load; only
// "DeviceTag" for the unload of one tag; nothing for a graph being freed.
using GraphPlacementConfig = std::map<std::string, std::string>;

// The "DeviceTag" of a load or unload; empty when it names none.
inline std::string deviceTagOf(const GraphPlacementConfig& config) {
    auto found = config.find("DeviceTag");
    return found == config.end() ? std::string() : found->second;
}

struct GraphMsgInfo {
    std::string path;  // graph file; empty when the graph came in memory
    std::string name;
    // Graph bytes received after the request (a buffer of the framing's
    // GraphBuffers), null for a file graph. Shared so that copies of the info
    // never free it twice; its deleter frees it (a received buffer goes back
    // to its GraphBuffers) when the last holder lets go.
    std::shared_ptr<unsigned char> data;
    uint64_t dataSize = 0;
    std::string groupTag;
    std::string graphTag;
    std::string streamId;
    std::string deviceTag;
    bool bindDevice = false;
    int32_t runtimePriority = 0;
    bool updateRuntimePriority = false;
    bool useSGAD = false;
    int32_t subclass = 0;
    int32_t expectDeviceNumber = 0;
    // The client's texts as they may stand in a log line (see
    // setLogCopies); the texts above stay raw for matching and answers.
    std::string logPath;
    std::string logName;

    // Makes the log copies; once, where the request enters.
    void setLogCopies() {
        logPath = StringHelper::loggable(path);
        logName = StringHelper::loggable(name);
    }

    // Takes over a buffer from malloc (null allowed).
    void adoptData(void* bytes, uint64_t size) {
        data.reset(static_cast<unsigned char*>(bytes), [](unsigned char* p) { std::free(p); });
        dataSize = size;
    }
};

}  // namespace vexa
