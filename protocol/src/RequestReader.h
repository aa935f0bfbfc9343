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
        // A create-graph request whose graph bytes did not fit in the
        // reader's GraphBudget beside other graphs being received, or that
        // the reader gave back (giveBackGraph): the same, but what came of
        // its graph is freed and the rest is read and dropped, as its sender
        // does write it. The graph itself may be fine; sent again later, it
        // may fit.
        GraphOverBudget,
        // A length above kVexaMaxRequestFrameBytes: `request` is null and the
        // read that gave it ends Broken.
        FrameTooLarge,
        // An infer request whose descriptors did not all arrive: this process
        // was at its descriptor limit, so the kernel dropped some. Those that
        // did arrive are closed already (its ION buffers' fd fields are -1).
        // The stream is still in step; the request is to be refused.
        DescriptorsLost,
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
// A graph holds the bytes of it that have arrived, from the first until its
// last arrives or the reader drops it: announcing a size costs nothing, so a
// sender that sends slowly holds only what it sent. The limit bounds graphs
// received together: a graph that holds everything held may grow past it
// (the reader bounds each graph on its own). Thread-safe.
class GraphBudget {
public:
    explicit GraphBudget(uint64_t limitBytes) : m_limit(limitBytes) {}
    GraphBudget(const GraphBudget&) = delete;
    GraphBudget& operator=(const GraphBudget&) = delete;

    // Adds `bytes` to a graph that already holds `own` of what is held.
    // false, adding nothing, when others hold bytes too and the total would
    // pass the limit; the refusal is noted for refusedSince().
    bool take(uint64_t bytes, uint64_t own);
    void release(uint64_t bytes);
    // A graph was refused at `since` or later: bytes held by a graph that
    // stopped arriving before then were wanted by another sender.
    bool refusedSince(std::chrono::steady_clock::time_point since) const;
    uint64_t held() const { return m_held.load(); }
    uint64_t limit() const { return m_limit; }

private:
    const uint64_t m_limit;
    std::atomic<uint64_t> m_held{0};
    std::atomic<std::chrono::steady_clock::rep> m_lastRefusal{
        std::chrono::steady_clock::time_point::min().time_since_epoch().count()};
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
    // graph buffer that cannot grow; foreign control data or more descriptors
    // in one message than fit; a descriptor record without a descriptor or a
    // descriptor without a record; a socket error. Each is logged with one
    // "Error: " line. Descriptors the kernel could not deliver break nothing:
    // their request comes out as DescriptorsLost. Never throws.
    //
    // The read also ends (Open) once `descriptorBudget` descriptors arrived
    // in it (at least one receive is made): a caller short of descriptors
    // then takes them a request at a time and may refuse each before the
    // next arrives.
    ReadStatus readAvailable(IPC::ConnectionBase& connection, std::vector<ReceivedRequest>* out,
                             size_t descriptorBudget = SIZE_MAX);

    // Part of a frame is outstanding.
    bool inFrame() const;
    // Any byte has arrived on the connection.
    bool receivedAny() const { return m_receivedAny; }
    // When the current frame last moved: when it began, whenever another
    // kProgressBytes of it arrived, or when a graph of it was given back
    // (construction time before any frame). A byte now and then is no
    // progress, so a caller can tell a frame that stalled, or is trickled to
    // hold what it holds, from one that is merely slow.
    std::chrono::steady_clock::time_point lastProgress() const { return m_lastProgress; }
    static constexpr size_t kProgressBytes = 4096;

    // What the partial frame holds that other connections may need.
    // Descriptors that arrived for it (an infer request's, at most three).
    bool holdsDescriptors() const { return !m_descriptors.empty() || m_nextIon > 0; }
    // Graph bytes are being received for it; how many have arrived.
    bool receivingGraph() const { return m_phase == Phase::Graph; }
    size_t graphBytesReceived() const { return m_graphHave; }

    // Gives up the graph being received: its bytes and its share of the
    // budget are freed, an entry of kind GraphOverBudget is appended to *out
    // for the request to be answered, and the rest of its bytes are read and
    // dropped as they come, so the stream stays in step. false, changing
    // nothing, when no graph is being received.
    bool giveBackGraph(std::vector<ReceivedRequest>* out);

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
    // Books `count` more graph bytes in the budget; when they do not fit,
    // refuses the graph (dropGraph) and answers false.
    bool takeGraphBytes(size_t count, std::vector<ReceivedRequest>* out);
    // Frees the graph being received and hands its request out as
    // GraphOverBudget; the `left` bytes still due are dropped as they come.
    void dropGraph(uint64_t left, std::vector<ReceivedRequest>* out);
    // A frame began or finished in this read, or enough of it came.
    void noteArrival(size_t count, bool frameEdge);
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
    uint64_t m_graphHeld = 0;                  // held in m_budget for the current graph
    uint64_t m_discardLeft = 0;                // graph bytes of a refused graph still due
    std::vector<VexaBufferMsg*> m_ionBuffers;  // inside m_request, in wire order
    size_t m_nextIon = 0;
    // Arrived, not yet claimed by a record; kLostDescriptor stands for one
    // the kernel dropped.
    std::deque<int> m_descriptors;
    bool m_frameLostDescriptors = false;  // a record of the current frame claimed a lost one
    bool m_receivedAny = false;
    std::vector<int> m_arrived;  // one receive's descriptors; storage kept
    std::chrono::steady_clock::time_point m_lastProgress;
    size_t m_unnotedBytes = 0;  // arrived since m_lastProgress was set
};

}  // namespace vexa

#endif  // VEXA_PROTOCOL_REQUEST_READER_H
