// Texts of the graph manager's periodic prints, built from plain rows so they
// can be checked without a running manager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexa {

class VexaGraph;

// What the prints show of one loaded graph, read once through the record's
// locked getters.
struct GraphStatusRow {
    unsigned long id = 0;
    std::string name;
    float fpsIn = 0;
    float fpsOut = 0;
    uint64_t inferTimes = 0;
    unsigned waitTaskNum = 0;
    bool pending = false;
    long pendingSeconds = 0;  // whole seconds since it became pending
    int outCycleNum = 0;
    float avgInferTime = 0;
    float devReqNum = 0;
    size_t runningDevices = 0;
    size_t cachedDevices = 0;
    std::string tag;
    std::string streamId;

    // Reads the row from the record (the device-requirement estimate writes
    // its own process line when the record's switch is on).
    static GraphStatusRow read(VexaGraph& graph);
};

// Both texts are for the log: names and tags in them are escaped.

// "GraphFps(count=N):\n" and one " [name] = (in) x (out) y\n" per graph.
std::string graphFpsText(const std::vector<GraphStatusRow>& rows);

// The snapshot table titled `title`: fourteen rows, one column per graph, and
// a closing rule without a line feed. "" without graphs.
std::string graphSnapshotText(const char* title, const std::vector<GraphStatusRow>& rows);

// "HH:MM:SS" with at least two digits each; hours take what they need.
// Negative input counts as 0.
std::string formatDurationString(long seconds);

}  // namespace vexa
