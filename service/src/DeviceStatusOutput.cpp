/*
 * Turns per-device status rows into several outputs: device entries for VexaStatus, device entries
 * for the protobuf InfoPackage, plain FPS and utilization text, and a boxed snapshot table.
 * SnapshotWriter writes each row either as a list, with a label and a value in every device's
 * cell, or as a table, with a heading column and then one cell per device. Its borders match the
 * widths of the chosen layout. The snapshot writes the per-device rows first, then one block of
 * rows for each clone index up to the largest slaveNum. Cell values are lambdas over a row, so one
 * definition serves both layouts. Durations are measured against a `now` passed in by the caller.
 */
#include "service/src/DeviceStatusOutput.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <sstream>

#include "protocol/vexa_message.pb.h"
#include "service/src/GraphStatusOutput.h"
#include "service/src/VexaStatus.h"
#include "utils/StringHelper.h"
#include "utils/TimeHelper.h"

namespace vexa {

namespace {

using Clock = std::chrono::system_clock;

long secondsBetween(Clock::time_point from, Clock::time_point to) {
    // Truncates to whole seconds, and is negative when `to` lies before `from`.
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

// Writes the snapshot's rows in one of its two layouts.
class SnapshotWriter {
public:
    using Value = std::function<std::string(const DeviceStatusRow&)>;

    // Keeps a reference to the rows, so they must outlive the writer.
    SnapshotWriter(bool listLayout, const std::vector<DeviceStatusRow>& rows) : list_(listLayout), rows_(rows) {}

    // Width to which cut texts are shortened.
    unsigned long cutWidth() const { return list_ ? 18 : 17; }

    void row(const std::string& listLabel, const std::string& heading, const Value& value) {
        if (list_) {
            text_ << "|";
            for (const DeviceStatusRow& r : rows_) {
                // A list cell is a 14-wide label plus an 18-wide value, which gives the 32 dashes
                // per device in border().
                text_ << StringHelper::alignRight(listLabel, 14) << StringHelper::alignLeft(value(r), 18) << "|";
            }
        } else {
            // The table's heading column is 1 + 11 + 1 = 13 wide, and each device cell is 1 + 17 +
            // 1 = 19 wide, as in border().
            text_ << "| " << StringHelper::alignLeft(heading, 11) << " |";
            for (const DeviceStatusRow& r : rows_) {
                text_ << " " << StringHelper::alignLeft(value(r), 17) << " |";
            }
        }
        text_ << "\n";
    }

    void border() {
        if (list_) {
            text_ << "+";
            for (size_t i = 0; i < rows_.size(); ++i) {
                text_ << std::string(32, '-') << "+";
            }
        } else {
            text_ << "+" << std::string(13, '-') << "+";
            for (size_t i = 0; i < rows_.size(); ++i) {
                text_ << std::string(19, '-') << "+";
            }
        }
        text_ << "\n";
    }

    std::ostringstream& text() { return text_; }

private:
    const bool list_;
    const std::vector<DeviceStatusRow>& rows_;
    std::ostringstream text_;
};

// A cell's text, escaped for the log and cut to `width`.
std::string cut(const std::string& text, unsigned long width) {
    // Escapes first and then shortens, so the width limits the escaped text.
    return StringHelper::shortenText(StringHelper::loggable(text), width);
}

std::string utilizationCell(float utilization) {
    // The utilization is scaled by 100 for display. Zero or negative values print as "0.0 %".
    return utilization > 0 ? StringHelper::fixed2(static_cast<float>(100 * utilization)) + " %" : "0.0 %";
}

std::string deviceIdCell(unsigned id) {
    char text[48];
    // The '#' flag adds "0x" only to nonzero values, and the width of 2 pads with zeros: id 10
    // gives "10(0xa)" and id 0 gives "0(00)".
    std::snprintf(text, sizeof(text), "%u(%#02x)", id, id);
    return text;
}

void writeDeviceRows(SnapshotWriter& out, const DeviceSnapshotStyle& style) {
    unsigned long width = out.cutWidth();
    // The device rows always come in this fixed order. With style.full, one row per cache slot
    // follows.
    out.row("deviceId: ", "deviceId", [](const DeviceStatusRow& r) { return deviceIdCell(r.deviceId); });
    out.row("device: ", "device", [width](const DeviceStatusRow& r) { return cut(r.name, width); });
    out.row("util%: ", "util%", [](const DeviceStatusRow& r) { return utilizationCell(r.utilization); });
    out.row("thermal: ", "thermal", [](const DeviceStatusRow& r) {
        return StringHelper::fixed2(r.thermal) + "(" + std::to_string(r.throttlingLevel) + ")";
    });
    out.row("scheduler: ", "scheduler", [](const DeviceStatusRow& r) { return r.scheduler; });
    out.row("comment: ", "comment", [](const DeviceStatusRow& r) { return StringHelper::loggable(r.comment); });
    out.row("resetTimes: ", "resetTimes", [](const DeviceStatusRow& r) { return std::to_string(r.resetTimes); });
    out.row("cacheNum: ", "cacheNum", [](const DeviceStatusRow& r) { return std::to_string(r.cachedGraphs.size()); });
    if (!style.full) {
        return;
    }
    // There is one row per slot up to maxCachedGraphNum. A device caching fewer graphs shows empty
    // cells, and names are cut to 17 in both layouts.
    for (unsigned long k = 0; k < style.maxCachedGraphNum; ++k) {
        std::string heading = "cacheGraph" + std::to_string(k);
        out.row(heading + ": ", heading, [k](const DeviceStatusRow& r) {
            return k < r.cachedGraphs.size() ? cut(r.cachedGraphs[k], 17) : std::string();
        });
    }
}

// A slave-row value of clone i, empty when the work thread has no such clone.
SnapshotWriter::Value ofClone(size_t i, std::function<std::string(const DeviceCloneRow&)> value) {
    // Captures `value` by copy, so the returned cell function does not depend on the caller's
    // objects.
    return [i, value](const DeviceStatusRow& r) { return i < r.clones.size() ? value(r.clones[i]) : std::string(); };
}

std::string timeCell(bool has, Clock::time_point t) {
    return has ? TimeHelper::putTime(t, "%Y%m%d %T") : "";
}

void writeSlaveRows(SnapshotWriter& out, const DeviceSnapshotStyle& style, size_t i, Clock::time_point now) {
    unsigned long width = out.cutWidth();
    // States are read at the same slave index i. A device with fewer states shows an empty cell.
    auto status = [i](const DeviceStatusRow& r) { return i < r.states.size() ? r.states[i] : std::string(); };
    auto curGraph = ofClone(i, [width](const DeviceCloneRow& c) { return cut(c.currentGraph, width); });
    auto priority = ofClone(i, [](const DeviceCloneRow& c) {
        return c.currentGraph.empty() ? std::string() : std::to_string(c.runtimePriority);
    });
    auto fps =
        ofClone(i, [](const DeviceCloneRow& c) { return c.fps > 0 ? StringHelper::fixed2(c.fps) : std::string(); });
    out.row("status: ", "status", status);
    // The list layout puts fps after curGraph and rPriority, while the table puts it first.
    if (style.listLayout) {
        out.row("curGraph: ", "curGraph", curGraph);
        out.row("rPriority: ", "rPriority", priority);
        out.row("fps: ", "fps", fps);
    } else {
        out.row("fps: ", "fps", fps);
        out.row("curGraph: ", "curGraph", curGraph);
        out.row("rPriority: ", "rPriority", priority);
    }
    if (!style.full) {
        return;
    }
    // Full style adds the current clone's timing, then the previous graph's name, times and
    // inference count.
    out.row("loadTime: ", "loadTime",
            ofClone(i, [](const DeviceCloneRow& c) { return timeCell(c.hasLoadTime, c.loadTime); }));
    out.row("runTime: ", "runTime", ofClone(i, [now](const DeviceCloneRow& c) {
                // Whole seconds from load until `now`. The cell is empty without a load time.
                return c.hasLoadTime ? formatDurationString(secondsBetween(c.loadTime, now)) : std::string();
            }));
    out.row("inference#: ", "inference", ofClone(i, [](const DeviceCloneRow& c) {
                return c.currentGraph.empty() ? std::string() : std::to_string(c.currentInferenceCount);
            }));
    out.row("prevGraph: ", "prevGraph",
            ofClone(i, [width](const DeviceCloneRow& c) { return cut(c.previousGraph, width); }));
    out.row("loadTime: ", "loadTime",
            ofClone(i, [](const DeviceCloneRow& c) { return timeCell(c.hasPreviousLoadTime, c.previousLoadTime); }));
    out.row("unloadTime: ", "unloadTime", ofClone(i, [](const DeviceCloneRow& c) {
                return timeCell(c.hasPreviousUnloadTime, c.previousUnloadTime);
            }));
    out.row("runTime: ", "runTime", ofClone(i, [](const DeviceCloneRow& c) {
                // Run time needs both the previous load time and the previous unload time.
                // Otherwise the cell stays empty.
                return c.hasPreviousLoadTime && c.hasPreviousUnloadTime
                           ? formatDurationString(secondsBetween(c.previousLoadTime, c.previousUnloadTime))
                           : std::string();
            }));
    out.row("inference#: ", "inference", ofClone(i, [](const DeviceCloneRow& c) {
                return c.hasPreviousLoadTime ? std::to_string(c.previousInferenceCount) : std::string();
            }));
}

VexaStatusGraphEntry graphEntryOf(const DeviceCloneRow& clone, Clock::time_point now) {
    VexaStatusGraphEntry entry;
    entry.graphName = clone.currentGraph;
    entry.fps = clone.fps;
    entry.inferenceCount = static_cast<int>(clone.currentInferenceCount);
    entry.runtimePriority = clone.runtimePriority;
    if (clone.hasLoadTime) {
        // The load time and the run time are filled only when a load time exists. Otherwise they
        // keep VexaStatusGraphEntry's defaults.
        entry.loadTimeNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(clone.loadTime.time_since_epoch()).count();
        entry.runTimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - clone.loadTime).count();
    }
    return entry;
}

}  // namespace

// An empty tag gives -1. strtol reads leading base-10 digits, so "12abc" gives 12 and "abc" gives
// 0. Out-of-range values give -1, which an input of "-1" also yields.
int groupIdOfTag(const std::string& groupTag) {
    if (groupTag.empty()) {
        return -1;
    }
    // errno is cleared first because strtol only sets it on error, so a stale ERANGE would reject
    // a valid tag.
    errno = 0;
    long value = std::strtol(groupTag.c_str(), nullptr, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return -1;
    }
    return static_cast<int>(value);
}

void appendDeviceStatus(VexaStatus& status, const std::vector<DeviceStatusRow>& rows, const std::string& groupTag,
                        int subclass, Clock::time_point now) {
    // Rows beyond kMaxDevicesInStatus are dropped. The group id is parsed once and shared by all
    // devices.
    size_t n = std::min(rows.size(), kMaxDevicesInStatus);
    int groupId = groupIdOfTag(groupTag);
    for (size_t p = 0; p < n; ++p) {
        const DeviceStatusRow& row = rows[p];
        VexaStatusDevice device;
        device.groupId = groupId;
        device.id = static_cast<int>(row.deviceId);
        device.name = row.name;
        device.tag = row.deviceTag;
        device.graphTag = row.graphTag;
        device.streamId = row.streamId;
        device.fps = row.totalFps;
        device.temperature = row.thermal;
        device.subclass = subclass;
        device.utilization = row.utilization;
        device.memoryUsed = static_cast<int>(row.memoryUsed);
        device.memoryTotal = static_cast<int>(row.memoryTotal);
        // Each device lists at most kMaxGraphsPerDeviceInStatus clones, in clone order.
        for (size_t i = 0; i < row.clones.size() && i < kMaxGraphsPerDeviceInStatus; ++i) {
            device.graphs.push_back(graphEntryOf(row.clones[i], now));
        }
        status.devices.push_back(std::move(device));
    }
}

void appendInfoDevices(InfoPackage* package, const std::vector<DeviceStatusRow>& rows) {
    for (const DeviceStatusRow& row : rows) {
        InfoDevice* device = package->add_devices();
        device->set_device_id(row.deviceId);
        device->set_thermal(row.thermal);
        device->set_thermal_throttling_level(row.throttlingLevel);
        // Only clones with a current graph add current fields, and only those with a previous
        // graph add previous fields. Load and unload times are added only when present, so these
        // repeated fields can be shorter than the name lists.
        for (const DeviceCloneRow& clone : row.clones) {
            if (!clone.currentGraph.empty()) {
                device->add_current_graph_name(clone.currentGraph);
                if (clone.hasLoadTime) {
                    device->add_current_graph_load_time(TimeHelper::putTime(clone.loadTime, "%T"));
                }
                device->add_current_inference_count(clone.currentInferenceCount);
                device->add_current_fps(clone.fps);
                device->add_current_figure(90.5f);
            }
            if (!clone.previousGraph.empty()) {
                device->add_previous_graph_name(clone.previousGraph);
                if (clone.hasPreviousLoadTime) {
                    device->add_previous_graph_load_time(TimeHelper::putTime(clone.previousLoadTime, "%T"));
                }
                if (clone.hasPreviousUnloadTime) {
                    device->add_previous_graph_unload_time(TimeHelper::putTime(clone.previousUnloadTime, "%T"));
                }
                device->add_previous_inference_count(clone.previousInferenceCount);
            }
        }
    }
}

// Prints one line per current graph. A device without any prints a single NoGraph line with 0.0.
std::string deviceFpsText(const std::vector<DeviceStatusRow>& rows) {
    std::ostringstream text;
    text << "DeviceFps(count=" << rows.size() << "):\n";
    for (const DeviceStatusRow& row : rows) {
        bool any = false;
        for (const DeviceCloneRow& clone : row.clones) {
            if (!clone.currentGraph.empty()) {
                any = true;
                text << "[" << row.name << "@" << StringHelper::loggable(clone.currentGraph)
                     << "].Fps = " << StringHelper::fixed2(clone.fps) << "\n";
            }
        }
        if (!any) {
            text << "[" << row.name << "@NoGraph].Fps = 0.0\n";
        }
    }
    return text.str();
}

// Each current graph name is appended after '@'. A device without any gets a lone '@', and
// utilization is scaled by 100.
std::string deviceUtilizationText(const std::vector<DeviceStatusRow>& rows) {
    std::ostringstream text;
    text << "DeviceUtilization(count=" << rows.size() << "):\n";
    for (const DeviceStatusRow& row : rows) {
        text << "[" << row.name;
        bool any = false;
        for (const DeviceCloneRow& clone : row.clones) {
            if (!clone.currentGraph.empty()) {
                any = true;
                text << "@" << StringHelper::loggable(clone.currentGraph);
            }
        }
        if (!any) {
            text << "@";
        }
        text << "] = " << StringHelper::fixed2(static_cast<float>(100 * row.utilization)) << "\n";
    }
    return text.str();
}

std::string deviceSnapshotText(const DeviceSnapshotStyle& style, const std::vector<DeviceStatusRow>& rows,
                               Clock::time_point now) {
    // With no rows, even the header is left out.
    if (rows.empty()) {
        return "";
    }
    SnapshotWriter out(style.listLayout, rows);
    out.text() << "DeviceSnapshot(subclass=" << style.subclass;
    if (!style.groupTag.empty()) {
        out.text() << ", groupTag=" << StringHelper::loggable(style.groupTag);
    }
    out.text() << "):\n";
    writeDeviceRows(out, style);
    out.border();
    // Every device gets as many slave blocks as the largest slaveNum, and missing clones print as
    // empty cells. Each block ends with a border.
    int slaves = 0;
    for (const DeviceStatusRow& row : rows) {
        slaves = std::max(slaves, row.slaveNum);
    }
    for (int i = 0; i < slaves; ++i) {
        writeSlaveRows(out, style, static_cast<size_t>(i), now);
        out.border();
    }
    return out.text().str();
}

}  // namespace vexa
