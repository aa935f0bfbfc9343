#ifndef VEXA_PROTOCOL_REQUEST_READER_H
#define VEXA_PROTOCOL_REQUEST_READER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/src/FrameBudget.h"
#include "protocol/src/GraphBuffers.h"
#include "protocol/vexa_message.pb.h"
#include "utils/ThreadAnnotations.h"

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
// out: the graph bytes, held by `graph`, whose address is in
// create_graph().graph_data_addr(), and the descriptors in the fd field of
// each ION or shared-memory buffer of an infer request. Destroying the entry
// with `request` still in it frees and closes them; whoever moves `request`
// out takes them over, and `graph` with it (the address means nothing once
// `graph` lets go).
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
    // Of a create-graph Request entry whose graph bytes followed it: the
    // owner of those bytes (a GraphBuffers buffer, which goes back to it once
    // the last holder lets go).
    std::shared_ptr<unsigned char> graph;
    // Of a GraphOverBudget entry: why the reader gave its graph back, if it
    // did (giveBackGraph).
    VexaGraphGivenBack givenBack = VEXA_GRAPH_NOT_GIVEN_BACK;
};

// The bytes of graphs being received, across every reader that shares it,
// counted per user (the peer's uid). A graph holds the bytes of it that have
// arrived, from the first until its last arrives or the reader drops it:
// announcing a size costs nothing, so a sender that sends slowly holds only
// what it sent. The limit bounds graphs received together: a graph that
// holds everything held may grow past it (the reader bounds each graph on
// its own). A user's share is the limit divided among the users that hold
// bytes or were refused within kWaitWindow; see GraphPace for what a graph
// over its share owes a user that waits. The clock is handed in.
// Thread-safe.
class GraphBudget {
public:
    using Clock = std::chrono::steady_clock;
    // How long a refused user counts as waiting for the bound.
    static constexpr std::chrono::seconds kWaitWindow{30};

    explicit GraphBudget(uint64_t limitBytes) : m_limit(limitBytes) {}
    GraphBudget(const GraphBudget&) = delete;
    GraphBudget& operator=(const GraphBudget&) = delete;

    // Adds `bytes` to a graph of `size` bytes of `user` that already holds
    // `own` of what is held. false, adding nothing, when others hold bytes
    // too and the total would pass the limit; the refusal is noted for
    // refusedSince(), overShareWhileOthersWait() and holdsWhatOthersNeed()
    // (the last keeps `size` as what the user waits for, until a graph of
    // that size of the user's is wholly taken).
    bool take(unsigned user, uint64_t bytes, uint64_t own, uint64_t size, Clock::time_point now);
    void release(unsigned user, uint64_t bytes);
    // A graph was refused at `since` or later: bytes held by a graph that
    // stopped arriving before then were wanted by another sender.
    bool refusedSince(Clock::time_point since) const;
    // `user` holds more than its share while another user's graph was
    // refused within kWaitWindow before `now`.
    bool overShareWhileOthersWait(unsigned user, Clock::time_point now) const;
    // A graph of `user` holding `graphHolds` bytes holds part of what another
    // user's graph, refused within kWaitWindow before `now`, needs: what the
    // users other than that one hold leaves less of the limit than its size.
    bool holdsWhatOthersNeed(unsigned user, uint64_t graphHolds, Clock::time_point now) const;
    // The graph owes a waiting user the pace of GraphPace: either of the two
    // above.
    bool owesPace(unsigned user, uint64_t graphHolds, Clock::time_point now) const;
    // The limit divided among the users that hold bytes or wait at `now`.
    uint64_t share(Clock::time_point now) const;
    uint64_t held() const;
    uint64_t heldBy(unsigned user) const;
    uint64_t limit() const { return m_limit; }

private:
    bool waiting(Clock::time_point refusedAt, Clock::time_point now) const REQUIRES(m_mutex);
    uint64_t shareLocked(Clock::time_point now) const REQUIRES(m_mutex);
    bool overShareWhileOthersWaitLocked(unsigned user, Clock::time_point now) const REQUIRES(m_mutex);
    bool holdsWhatOthersNeedLocked(unsigned user, uint64_t graphHolds, Clock::time_point now) const REQUIRES(m_mutex);

    const uint64_t m_limit;
    mutable Mutex m_mutex;
    uint64_t m_held GUARDED_BY(m_mutex) = 0;
    std::map<unsigned, uint64_t> m_heldBy GUARDED_BY(m_mutex);  // users holding bytes only
    // The last refusal of each user refused within kWaitWindow (older ones
    // are dropped as the next refusal is noted), with the size of the graph
    // refused, needed until a graph of that size of the user's is wholly
    // taken.
    struct Refusal {
        Clock::time_point at;
        uint64_t size;
        bool needed;
    };
    std::map<unsigned, Refusal> m_refusals GUARDED_BY(m_mutex);
    Clock::time_point m_lastRefusal GUARDED_BY(m_mutex) = Clock::time_point::min();
};

// The pace a graph owes while another user waits (GraphBudget::owesPace):
// while it holds more than its user's share of the GraphBudget, or part of
// what a refused graph of another user needs. From the moment that began (its
// start), it must be whole within kBound, arriving at least in proportion
// to the time gone (looked at from kGrace on, so that a moment's pause
// costs nothing). Behind that pace, it is to be given back. A slow sender
// thus holds a waiting user off for about kGrace, a fast one for at most
// kBound. One per graph being received; the clock and counts are handed in.
class GraphPace {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kBound{30};
    static constexpr std::chrono::seconds kGrace{2};

    // A look at a graph of `size` bytes of which `received` arrived by `now`;
    // `owing`: it owes a waiting user the pace (GraphBudget::owesPace).
    // false once it is behind the pace. A look without `owing` ends the
    // watch; the next one with it starts another.
    bool keep(bool owing, uint64_t received, uint64_t size, Clock::time_point now);
    // A new graph begins.
    void reset() { m_watching = false; }

private:
    bool m_watching = false;
    Clock::time_point m_start;
    uint64_t m_receivedAtStart = 0;
    uint64_t m_dueAtStart = 0;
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

    // What a partial frame holds without booking it in the FrameBudget: the
    // body of a frame up to this size, and what one read takes past the end
    // of the step it is in (so that a frame begun in a read holds no more).
    // A frame's body buffer larger than this goes once the frame is parsed.
    static constexpr size_t kFreeFrameBytes = 4096;

    // Graphs are bounded by `budget` when one is given (shared by the readers
    // of all connections, each counting for its peer's uid `user`), else only
    // by kVexaMaxGraphBytes; frame bodies past kFreeFrameBytes by `frames`
    // when one is given, else only by kVexaMaxRequestFrameBytes. Graph bytes
    // are received into buffers of `buffers` (shared by the readers of all
    // connections, so that one graph's buffer serves the next); without
    // one, into buffers of the reader's own that are never kept.
    explicit RequestReader(std::shared_ptr<GraphBudget> budget = nullptr, std::shared_ptr<FrameBudget> frames = nullptr,
                           unsigned user = 0, std::shared_ptr<GraphBuffers> buffers = nullptr);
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
    // With waitingForRoom() after it, the body being received did not fit in
    // the FrameBudget and nothing more was read: call again once room may
    // have been given back (readable or not, the bytes wait in the socket).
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
    // next arrives. Likewise once `entryBudget` entries were appended: a
    // caller that lets only a few requests of a peer in at a time parses no
    // more of a flood than it can take, and drops little when it gives up.
    ReadStatus readAvailable(IPC::ConnectionBase& connection, std::vector<ReceivedRequest>* out,
                             size_t descriptorBudget = SIZE_MAX, size_t entryBudget = SIZE_MAX);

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
    // Its body did not fit in the FrameBudget at the last read.
    bool waitingForRoom() const { return m_waitingForRoom; }
    // What it holds booked in the FrameBudget.
    uint64_t frameBytesHeld() const { return m_frameHeld; }
    // Graph bytes are being received for it; how many have arrived.
    bool receivingGraph() const { return m_phase == Phase::Graph; }
    size_t graphBytesReceived() const { return m_graphHave; }

    // The graph being received owes another user that waits a pace
    // (GraphBudget::owesPace) and has fallen behind it (GraphPace). Called
    // at each look over the connections.
    bool graphBehindPace(std::chrono::steady_clock::time_point now);

    // Gives up the graph being received: its bytes and its share of the
    // budget are freed, an entry of kind GraphOverBudget with `why` is
    // appended to *out for the request to be answered, and the rest of its
    // bytes are read and dropped as they come, so the stream stays in step.
    // false, changing nothing, when no graph is being received.
    bool giveBackGraph(VexaGraphGivenBack why, std::vector<ReceivedRequest>* out);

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
    // the last of them finishes the frame. false when no memory is left to
    // hand the graph out.
    bool graphArrived(size_t count, std::vector<ReceivedRequest>* out);
    // Books `count` more graph bytes in the budget; when they do not fit,
    // refuses the graph (dropGraph) and answers false.
    bool takeGraphBytes(size_t count, std::vector<ReceivedRequest>* out);
    // Frees the graph being received and hands its request out as
    // GraphOverBudget; the `left` bytes still due are dropped as they come.
    void dropGraph(uint64_t left, VexaGraphGivenBack why, std::vector<ReceivedRequest>* out);
    // A frame began or finished in this read, or enough of it came.
    void noteArrival(size_t count, bool frameEdge);
    bool growGraph(size_t needed);
    // Bytes of the current step still due.
    uint64_t stepLeft() const;
    // How many of the `left` body bytes still due may be read now: grows the
    // body buffer, booked in the FrameBudget, as far as it lets it (0: none;
    // waitingForRoom() is then set). false when the buffer cannot grow.
    bool bodyRoom(size_t left, size_t* room);
    // Grows the body buffer to `capacity`; false (logged) when memory is out.
    bool reserveBody(size_t capacity);
    // Frees a large body buffer and gives back what it booked.
    void releaseBody();
    // Gives back what the current graph holds of the budget.
    void releaseBudget();
    // Descriptors kept for records of the current frame that are still due.
    size_t recordsDue() const;
    // Drops the partial frame and every kept descriptor.
    void releasePartial();
    ReadStatus breakStream();

    Phase m_phase = Phase::Length;
    std::string m_pending;  // length or record bytes of the current step
    int32_t m_bodyLength = 0;
    // Body bytes of the current frame; capacity grown exactly, never past
    // the body's length.
    std::vector<char> m_body;
    std::shared_ptr<FrameBudget> m_frames;
    uint64_t m_frameHeld = 0;  // booked in m_frames for m_body
    bool m_waitingForRoom = false;
    std::unique_ptr<VexaMsgReqBase> m_request;  // parsed, awaiting its trailer
    std::shared_ptr<GraphBuffers> m_graphBuffers;
    GraphBuffers::Buffer m_graph;  // grown geometrically
    size_t m_graphHave = 0;
    size_t m_graphSize = 0;
    std::shared_ptr<GraphBudget> m_budget;
    const unsigned m_user;
    GraphPace m_pace;                          // of the current graph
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
