#ifndef VEXA_PROTOCOL_REQUEST_READER_H
#define VEXA_PROTOCOL_REQUEST_READER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "protocol/vexa_message.pb.h"

namespace IPC {
class ConnectionBase;
}

// Incremental reader of request frames (see vexa_protocol.h for the layout)
// that never waits: a peer that sends half a frame, or sends slowly, costs the
// reading thread nothing while other connections are served.

namespace vexa {

// What one request frame gave.
//
// A Request entry owns what arrived with its message until `request` is moved
// out: the malloc'ed graph buffer in create_graph().graph_data_addr() (release
// with free()) and the descriptors in the fd field of each ION or
// shared-memory buffer of an infer request. Destroying the entry with
// `request` still in it frees and closes them; whoever moves `request` out
// takes them over.
struct ReceivedRequest {
    enum Kind {
        // A whole request and what followed it.
        Request,
        // A create-graph request announcing more than kVexaMaxGraphBytes: it
        // comes with graph_data_addr 0 so that it can be answered with an
        // error. No graph bytes are read after it (a sender refuses such a
        // graph once its frame went out).
        GraphTooLarge,
        // A create-graph request announcing more than the reader's
        // GraphBudget has left while other graphs are being received: the
        // same, but its graph bytes are read and dropped, as its sender does
        // write them. The graph itself may be fine; sent again later, it may
        // fit.
        GraphOverBudget,
        // A length above kVexaMaxRequestFrameBytes: `request` is null and the
        // read that gave it ends Broken.
        FrameTooLarge,
    };

    ReceivedRequest() = default;
    ReceivedRequest(Kind kind, std::unique_ptr<VexaMsgReqBase> request);
    ReceivedRequest(ReceivedRequest&& other) noexcept;
    ReceivedRequest& operator=(ReceivedRequest&& other) noexcept;
    ~ReceivedRequest();

    Kind kind = Request;
    std::unique_ptr<VexaMsgReqBase> request;
};

// The bytes of graphs being received, across every reader that shares it.
// A graph's whole announced size is held from its frame until its last byte
// arrives or the reader drops it. The limit bounds graphs received together:
// a graph that comes while none is held is taken whatever its size (the
// reader bounds each graph on its own). Thread-safe.
class GraphBudget {
public:
    explicit GraphBudget(uint64_t limitBytes) : m_limit(limitBytes) {}
    GraphBudget(const GraphBudget&) = delete;
    GraphBudget& operator=(const GraphBudget&) = delete;

    // false, holding nothing, when others are held and `bytes` more would
    // pass the limit.
    bool reserve(uint64_t bytes);
    void release(uint64_t bytes);
    uint64_t held() const { return m_held.load(); }
    uint64_t limit() const { return m_limit; }

private:
    const uint64_t m_limit;
    std::atomic<uint64_t> m_held{0};
};

enum class ReadStatus {
    Open,        // keep reading when the connection is readable again
    PeerClosed,  // the peer closed; any partial frame was dropped
    Broken,      // the stream is out of step or failed: close the connection
};

// One object per connection, used by one thread at a time.
class RequestReader {
public:
    // Most bytes one readAvailable takes from the socket, so that one busy
    // peer cannot hold the reading thread.
    static constexpr size_t kReadBudgetBytes = 256 * 1024;

    // Graphs are bounded by `budget` when one is given (shared by the readers
    // of all connections), else only by kVexaMaxGraphBytes.
    explicit RequestReader(std::shared_ptr<GraphBudget> budget = nullptr);
    // Closes the descriptors and frees the graph bytes of a partial frame.
    ~RequestReader();

    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Reads what the socket holds now (up to kReadBudgetBytes, never waits)
    // and appends an entry to *out for every frame it completed, in order.
    // Entries appended before a PeerClosed or Broken result are whole and
    // belong to the caller. On PeerClosed and Broken the partial frame is
    // released; once Broken, every later call returns Broken at once.
    // Bytes may remain after an Open result (the budget, or bytes that came
    // during the call): call again when the connection is readable again.
    //
    // Broken comes from: a length <= 0 or above kVexaMaxRequestFrameBytes
    // (the latter after a FrameTooLarge entry); bytes that do not parse; a
    // graph buffer that cannot grow; truncated or foreign control data; a
    // descriptor record without a descriptor or a descriptor without a record;
    // a socket error. Each is logged with one "Error: " line. Never throws.
    ReadStatus readAvailable(IPC::ConnectionBase& connection, std::vector<ReceivedRequest>* out);

    // Part of a frame is outstanding.
    bool inFrame() const;
    // When bytes or descriptors last arrived (construction time before that).
    // A caller drops a connection whose partial frame stalled, not one that is
    // merely slow.
    std::chrono::steady_clock::time_point lastProgress() const { return m_lastProgress; }

private:
    enum class Phase { Length, Body, Graph, Discard, Descriptors, Dead };

    // Feeds bytes through the frame states; false when the stream is broken.
    bool consume(const char* data, size_t size, std::vector<ReceivedRequest>* out);
    size_t consumeLength(const char* data, size_t size, std::vector<ReceivedRequest>* out, bool* ok);
    size_t consumeBody(const char* data, size_t size, std::vector<ReceivedRequest>* out, bool* ok);
    size_t consumeGraph(const char* data, size_t size, std::vector<ReceivedRequest>* out, bool* ok);
    size_t consumeDiscard(const char* data, size_t size);
    size_t consumeRecord(const char* data, size_t size, std::vector<ReceivedRequest>* out, bool* ok);
    // After a parsed body: what follows it, or the finished frame.
    void startTrailer(std::vector<ReceivedRequest>* out);
    void finishFrame(ReceivedRequest::Kind kind, std::vector<ReceivedRequest>* out);
    // Counts `count` graph bytes already written after those the graph had;
    // the last of them finishes the frame.
    void graphArrived(size_t count, std::vector<ReceivedRequest>* out);
    bool growGraph(size_t needed);
    // Gives back what the current graph holds of the budget.
    void releaseBudget();
    // Descriptors kept for records of the current frame that are still due.
    size_t recordsDue() const;
    // Drops the partial frame and every kept descriptor.
    void releasePartial();
    ReadStatus breakStream();

    Phase m_phase = Phase::Length;
    std::string m_pending;  // length, body or record bytes of the current step
    int32_t m_bodyLength = 0;
    std::unique_ptr<VexaMsgReqBase> m_request;  // parsed, awaiting its trailer
    char* m_graph = nullptr;                    // malloc'ed, grown geometrically
    size_t m_graphCapacity = 0;
    size_t m_graphHave = 0;
    size_t m_graphSize = 0;
    std::shared_ptr<GraphBudget> m_budget;
    uint64_t m_graphReserved = 0;              // held in m_budget for the current graph
    uint64_t m_discardLeft = 0;                // graph bytes of a refused graph still due
    std::vector<VexaBufferMsg*> m_ionBuffers;  // inside m_request, in wire order
    size_t m_nextIon = 0;
    std::deque<int> m_descriptors;  // arrived, not yet claimed by a record
    std::vector<int> m_arrived;     // one receive's descriptors; storage kept
    std::chrono::steady_clock::time_point m_lastProgress;
};

}  // namespace vexa

#endif  // VEXA_PROTOCOL_REQUEST_READER_H
