// The application's handle on the inference service.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "vexa/VexaApiExport.h"
#include "vexa/VexaGraph.h"
#include "vexa/VexaInferData.h"
#include "vexa/VexaQuery.h"
#include "vexa/VexaTypes.h"

namespace vexa {

class VexaClientImpl;
class VexaImplAccess;

// A device group as groupDevice asks the service to build it: `deviceNum`
// reserved devices of interface `subclass`, scheduled by the settings below
// instead of the service's per-subclass ones. Graphs reach the group through
// the GROUP_TAG load key.
struct GroupDeviceParams {
    std::string groupTag;  // must not be empty
    uint32_t deviceNum = 0;
    int32_t subclass = 0;
    std::map<std::string, uint32_t> graphTagMap;  // graph tag -> devices for it
    uint32_t streamDeviceNum = 0;
    uint32_t byPassDeviceNum = 0;
    uint32_t sgadDeviceNum = 0;
    bool useSGADByDefault = false;
    int32_t scheduleInterval = 0;  // milliseconds
    int32_t maxGraphNumPerDevice = 0;
    int32_t maxPendingCycle = 0;
    int32_t maxPendingTaskNum = 0;
};

// Creating a client starts the service when none runs, connects to it and
// registers under the client's name; checkInitStatus tells whether that
// worked. Every operation returns a VexaApiStatus code, and -9 while the
// client is not initialised. A process may hold several clients; each has
// its own connection.
//
// Thread-safety: operations may be called from several threads at once;
// construction and destruction must not overlap with other calls. Not
// copyable.
//
// Completion callbacks (VexaInferData::setCallback) run on one of the
// client's three event threads, one task at a time per thread. A callback
// may read its inference data, call this client's operations and destroy
// the client; after destroying it, it must not use it again. waitTask on its
// own task returns that task's status at once, and cancelTask on it changes
// nothing. A callback that blocks (a long waitTask or inferTaskSync, a lock,
// I/O) holds its event thread: other tasks' callbacks wait for a free one,
// and once all three are held and the library's queue of finished tasks is
// full, answers to this client stop being read until one returns. The
// destructor waits for callbacks running on other threads, so a callback
// must never wait for the thread that destroys its client.
class VEXA_API VexaClient {
public:
    // A null name registers as "unnamed", an empty one as "Unnamed"; names
    // longer than 32 characters are refused (-1). `config` is kept, unused.
    VexaClient(const char* name, std::map<std::string, std::string> config);
    VexaClient(std::string name, std::map<std::string, std::string> config);
    // Unregisters (when initialised) and closes the connection. Every
    // asynchronous task still outstanding then finishes with the
    // lost-connection status (-2) and its callback runs once; callbacks of
    // this client all have returned when the destructor does (except the
    // one calling it, when a callback destroys its client). Once the
    // destruction has begun, every operation a callback calls on this client
    // returns -2 at once. Graphs still loaded are not unloaded by this.
    ~VexaClient();

    VexaClient(const VexaClient&) = delete;
    VexaClient& operator=(const VexaClient&) = delete;

    // 0 when the client is usable, else the status of the step that failed:
    // -2 no VEXA_INSTALL_DIR, service not started or not reachable; -1 no
    // client configuration file or a name that is too long; or the service's
    // refusal of the registration, folded: -5 when the service has no room
    // for another connection of this user (each user may hold only a share
    // of them; closing this user's other clients helps). A refusal writes
    // one error line naming its reason.
    int checkInitStatus();

    // Graph loading. `config` keys (absent and empty values are the same):
    // GROUP_TAG, GRAPH_TAG, STREAM_ID, DEVICE_TAG (texts; at most one of the
    // last three), USE_SGAD (true/yes/false/no, any case), SUBCLASS (decimal
    // int) and, only with DEVICE_TAG, BIND_DEVICE, RUNTIME_PRIORITY,
    // UPDATE_RUNTIME_PRIORITY. On return `graph` holds a new graph object
    // (empty after a priority update, which changes a loaded graph only).
    // -4 unreadable path, null data or size 0; -1 name over 512 characters,
    // empty file, conflicting or invalid keys; -2 no response; else the
    // service's code, folded. A graph the service answered (whatever the
    // code) is listed as loaded by this client.
    // -5 is one of two refusals: the service is busy receiving other
    // clients' graphs or holds as many graphs as it may (a limit reached,
    // not -4: it may be retried later), or the graph is larger than every
    // device's memory, by its size or by the device memory it needs (a
    // retry will not help). -1 also when no device is set
    // up for the graph, or no accelerator is present yet (the service serves
    // one once it is plugged in; a later load may pass). Every refusal by
    // the service writes one error line naming its reason, the code
    // returned and the service's own code.
    int loadGraph(std::shared_ptr<VexaGraph>& graph, std::string name, std::string path,
                  std::map<std::string, std::string> config);
    // From memory: the bytes are not copied and must stay valid until the
    // call returns. -1 also when they cannot all be read (an unmapped
    // buffer, a size past its end) or are more than a graph may be
    // (2 GiB - 1): the "Error: " line names the buffer and its size, nothing
    // is sent and the client stays usable.
    int loadGraph(std::shared_ptr<VexaGraph>& graph, std::string name, const void* data, unsigned long size,
                  std::map<std::string, std::string> config);
    // Unloads a graph this client loaded; `config` may carry DEVICE_TAG. -4
    // null graph; -1 a graph not loaded by this client (or already
    // unloaded); -2 no response; else the service's code, folded. Loading
    // the same graph again gives another handle with the same id; each stays
    // usable until it is unloaded itself. Without DEVICE_TAG, unloading one
    // of them while others remain sends nothing and answers 0: the service
    // keeps the graph for this client until the last one is unloaded.
    int unloadGraph(std::shared_ptr<VexaGraph> graph, std::map<std::string, std::string> config);

    // Runs one inference and waits for its result. *taskId (when not null)
    // receives the task id, all ones when none was given. -4 null graph or
    // data, or a graph handle unloaded already; -1 blobs missing or unallocated, an auxiliary type set other
    // than 1, 2, 4 or 7, or one the graph reports no part sizes for (nothing
    // is sent then); -2 no response; -3 no result within the time-out (or
    // the connection died while waiting);
    // else the task's status, folded. The completion callback, if any, has
    // run before this returns.
    // -1 also when a blob's descriptor was closed behind the library: the
    // "Error: " line names it, nothing is sent and the client stays usable.
    // After -3 the task still runs at the service: its blobs and `data` stay
    // in use until it has ended (its result still lands in the blobs, its
    // status in `data`, and its callback runs).
    // It has ended once waitTask(*taskId, timeout) returns anything but 2;
    // give those blobs and `data` to another inference only then. When that
    // waitTask returns -2 instead, or this call returned -2, the end can no
    // longer be learned: treat them as after cancelTask.
    int inferTaskSync(std::shared_ptr<VexaGraph> graph, std::shared_ptr<VexaInferData> data, unsigned long* taskId);
    // Submits one inference and returns once the service accepted it; the
    // result lands in `data` and its callback runs once, on one of the
    // client's event threads (also with the lost-connection status -2 when
    // the connection dies or the client is destroyed first; never for a
    // canceled task). Codes as inferTaskSync, plus -5 when too many tasks are
    // outstanding (nothing sent). Blobs and `data` must stay alive until the
    // callback ran or waitTask reported completion.
    // -1 also when a blob's descriptor was closed behind the library, as for
    // inferTaskSync.
    // After cancelTask the task's blobs stay in use as that call says; after
    // -2 likewise, as the request may have reached the service.
    int inferTaskAsync(std::shared_ptr<VexaGraph> graph, std::shared_ptr<VexaInferData> data, unsigned long* taskId);
    // Waits up to `timeout` ms (0 polls, negative without limit) for a task
    // of this client. 0 finished, canceled or unknown; 2 still running; -4
    // an id above every id received; -2 dead connection; else the task's
    // status, folded. Waiters wake only after the task's callback returned;
    // called from that very callback it returns the task's status at once.
    int waitTask(unsigned long taskId, long timeout);
    // Stops waiting for a task: its callback never runs and waitTask no
    // longer finds it. The service still runs it. Always 0. While the task's
    // callback runs on another thread this waits for it to return; from
    // within that callback it changes nothing.
    // The task's blobs stay in use until the service has ended it: its
    // result is still written to them later, and no call of this library
    // tells when. Give the next inference other blobs (and another
    // VexaInferData), and do not read those as any inference's result.
    int cancelTask(unsigned long taskId);

    // Resets one device, or every device for id 0xDEAD; answered once the
    // reset is done. The service's code, folded (-1 for an id no device
    // has); -2 no response.
    int resetDevice(unsigned int deviceId);
    int resetAllDevices();
    // Builds a device group. -4 empty tag (nothing sent); -5 not enough free
    // reserved devices; -7 the group could not be made; -2 no response.
    int groupDevice(const GroupDeviceParams& params);
    // Gives a group back. 0; 2 while a device of the group holds a graph
    // (try again later); -4 a tag that is not grouped, or grouped by another
    // client while that client is registered; -2 no response.
    int ungroupDevice(const std::string& groupTag);
    // Fills `*result` (rows are appended: clear() a reused result first).
    // -1 null result or no bit of QueryType in `type`; -2 no response; else
    // the service's code, folded.
    int query(QueryType type, VexaQuery* result);
    // As above; a failed query gives a result whose isValid() is false.
    VexaQuery query(QueryType type);

    // Whether an accelerator is present and usable, without any service or
    // client: 0 yes, -1 no.
    static int checkDeviceWithoutBoot();

private:
    friend class VexaImplAccess;
    VexaClientImpl* impl_;  // owned
};

}  // namespace vexa
