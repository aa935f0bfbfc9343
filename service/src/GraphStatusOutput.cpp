/*
 * Builds the graph manager's log texts from GraphStatusRow values. read copies one graph's getters
 * into a row, graphFpsText writes one line per row, and graphSnapshotText lays the rows out as a
 * table with one column per graph and one line per field. Every table line goes through appendRow,
 * which pads the label and each cell to a fixed width, so the columns line up only while the cells
 * fit in kCellWidth. formatDurationString gives the clock text of the pendingTime line.
 */
#include "service/src/GraphStatusOutput.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <iomanip>
#include <sstream>

#include "service/src/VexaGraph.h"
#include "utils/StringHelper.h"

namespace vexa {

namespace {

// Both widths also set the closing rule in graphSnapshotText, which counts the two spaces around
// each padded label or cell.
constexpr unsigned long kLabelWidth = 12;
constexpr unsigned long kCellWidth = 17;

using Cell = std::function<std::string(const GraphStatusRow&)>;

// Writes "| label |" and then " cell |" for each row in order, so the cell order matches the row
// order on every line of the table.
void appendRow(std::ostringstream& text, const char* label, const std::vector<GraphStatusRow>& rows, const Cell& cell) {
    text << "| " << StringHelper::alignLeft(label, kLabelWidth) << " |";
    for (const GraphStatusRow& row : rows) {
        text << " " << StringHelper::alignLeft(cell(row), kCellWidth) << " |";
    }
    text << "\n";
}

}  // namespace

GraphStatusRow GraphStatusRow::read(VexaGraph& graph) {
    GraphStatusRow row;
    row.id = graph.getId();
    row.name = graph.getName();
    row.fpsIn = graph.getFpsIn();
    row.fpsOut = graph.getFpsOut();
    row.inferTimes = graph.getInferenceTimes();
    row.waitTaskNum = graph.getNumWaitTasks();
    std::chrono::system_clock::time_point since;
    // A row counts as pending only when the graph is pending and it also reports a start time.
    // Otherwise pendingSeconds stays 0.
    row.pending = graph.isPending() && graph.getStartPendingTime(since);
    if (row.pending) {
        // The system clock can step back, so this can be negative; formatDurationString turns that
        // into 00:00:00.
        row.pendingSeconds = static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - since).count());
    }
    row.outCycleNum = graph.getOutCycleNum();
    row.avgInferTime = graph.getAvgInferTime();
    row.devReqNum = graph.getDevReqNum();
    row.runningDevices = graph.getRunningDeviceNum();
    row.cachedDevices = graph.getCachedDeviceNum();
    row.tag = graph.getTag();
    row.streamId = graph.getStreamId();
    return row;
}

std::string graphFpsText(const std::vector<GraphStatusRow>& rows) {
    std::ostringstream text;
    text << "GraphFps(count=" << rows.size() << "):\n";
    for (const GraphStatusRow& row : rows) {
        text << " [" << StringHelper::loggable(row.name) << "] = (in) " << StringHelper::fixed2(row.fpsIn) << " (out) "
             << StringHelper::fixed2(row.fpsOut) << "\n";
    }
    return text.str();
}

std::string graphSnapshotText(const char* title, const std::vector<GraphStatusRow>& rows) {
    // With no rows, not even the title is written.
    if (rows.empty()) {
        return "";
    }
    // Escapes first and shortens afterwards, so the shortened, escaped text is what has to fit the
    // cell width.
    auto cut = [](const std::string& text) {
        return StringHelper::shortenText(StringHelper::loggable(text), kCellWidth);
    };
    std::ostringstream text;
    text << "GraphSnapshot(" << (title != nullptr ? title : "") << "):\n";
    appendRow(text, "graphId", rows, [](const GraphStatusRow& r) { return std::to_string(r.id); });
    appendRow(text, "graphName", rows, [&](const GraphStatusRow& r) { return cut(r.name); });
    appendRow(text, "fpsIn", rows, [](const GraphStatusRow& r) { return StringHelper::fixed2(r.fpsIn); });
    appendRow(text, "fpsOut", rows, [](const GraphStatusRow& r) { return StringHelper::fixed2(r.fpsOut); });
    appendRow(text, "inferTimes", rows, [](const GraphStatusRow& r) { return std::to_string(r.inferTimes); });
    appendRow(text, "waitTaskNum", rows, [](const GraphStatusRow& r) { return std::to_string(r.waitTaskNum); });
    appendRow(text, "isPending", rows, [](const GraphStatusRow& r) { return r.pending ? "True" : "False"; });
    appendRow(text, "pendingTime", rows,
              [](const GraphStatusRow& r) { return formatDurationString(r.pending ? r.pendingSeconds : 0); });
    appendRow(text, "outCycleNum", rows, [](const GraphStatusRow& r) { return std::to_string(r.outCycleNum); });
    appendRow(text, "avgInferTime", rows, [](const GraphStatusRow& r) { return StringHelper::fixed2(r.avgInferTime); });
    appendRow(text, "devReqNum", rows, [](const GraphStatusRow& r) { return StringHelper::fixed2(r.devReqNum); });
    appendRow(text, "deviceNum", rows, [](const GraphStatusRow& r) {
        return std::to_string(r.runningDevices) + " / " + std::to_string(r.cachedDevices);
    });
    appendRow(text, "graphTag", rows, [&](const GraphStatusRow& r) { return cut(r.tag); });
    appendRow(text, "streamId", rows, [&](const GraphStatusRow& r) { return cut(r.streamId); });
    // The label part is "| " plus 12 characters plus " |", which is 14 characters between the
    // bars, so the rule has kLabelWidth + 2 dashes; each cell likewise gets kCellWidth + 2. No
    // line feed follows the rule.
    text << "+" << std::string(kLabelWidth + 2, '-') << "+";
    for (size_t i = 0; i < rows.size(); ++i) {
        text << std::string(kCellWidth + 2, '-') << "+";
    }
    return text.str();
}

std::string formatDurationString(long seconds) {
    if (seconds < 0) {
        seconds = 0;
    }
    long hours = seconds / 3600;
    // Example: 3725 s gives hours 1, minutes 62 - 60 = 2 and seconds 5, so the text is "01:02:05".
    // Hours are not capped, so 360000 s prints "100:00:00".
    long minutes = seconds / 60 - hours * 60;
    char text[48];
    std::snprintf(text, sizeof(text), "%02ld:%02ld:%02ld", hours, minutes, seconds % 60);
    return text;
}

}  // namespace vexa
