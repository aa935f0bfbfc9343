/*
 * Turns one connection's byte stream into requests through a phase machine: a length prefix, a
 * protobuf body, then a trailer, either the graph bytes a create-graph request announces or one
 * record per descriptor-passing buffer of an infer request, each claiming the next queued
 * descriptor. readAvailable sizes each receive, and consume hands the bytes to the current phase's
 * consumer, which moves m_phase on. Body bytes past kFreeFrameBytes are booked in the shared
 * FrameBudget, graph bytes per user in the shared GraphBudget. Any fault calls breakStream, which
 * frees all partial state and leaves the reader Dead.
 */
#include "protocol/src/RequestReader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "protocol/src/vexa_protocol.h"
#include "utils/ConnectionBase.h"
#include "utils/ConnectionUDS.h"
#include "utils/Log.h"

namespace vexa {

namespace {

// consumeRecord uses a record only to mark where its descriptor belongs; its value is never read.
constexpr size_t kRecordBytes = sizeof(int32_t);  // the data of one passed descriptor
constexpr size_t kChunkBytes = 64 * 1024;
// growGraph starts doubling from here.
constexpr size_t kFirstGraphCapacity = 64 * 1024;
// Stands in m_descriptors for a descriptor the kernel could not deliver.
constexpr int kLostDescriptor = -1;

VexaMsgType requestTypeOf(const VexaMsgReqBase& request) {
    return request.base().msg_type();
}

bool carriesGraph(const VexaMsgReqBase& request) {
    return requestTypeOf(request) == VEXA_MESSAGE_CREATE_GRAPH_REQ && request.has_create_graph();
}

// The buffers of an infer request that pass a descriptor (ION and shared
// memory), in the order their descriptors travel.
// Into *buffers (emptied first), so a caller can keep its storage.
void collectIonBuffers(VexaMsgReqBase* request, std::vector<VexaBufferMsg*>* buffers) {
    buffers->clear();
    if (requestTypeOf(*request) != VEXA_MESSAGE_INFER_TASK_REQ || !request->has_infer_task())
        return;
    VexaMsgReqInferTask* task = request->mutable_infer_task();
    VexaBufferMsg* all[] = {
        task->has_input_buffer() ? task->mutable_input_buffer() : nullptr,
        task->has_output_buffer() ? task->mutable_output_buffer() : nullptr,
        task->has_aux_buffer() ? task->mutable_aux_buffer() : nullptr,
    };
    for (VexaBufferMsg* buffer : all) {
        if (buffer != nullptr && vexaPassesDescriptor(*buffer))
            buffers->push_back(buffer);
    }
}

std::vector<VexaBufferMsg*> ionBuffers(VexaMsgReqBase* request) {
    std::vector<VexaBufferMsg*> buffers;
    collectIonBuffers(request, &buffers);
    return buffers;
}

// Closes the descriptors a whole request received by a reader carries (its
// graph bytes have an owner of their own). Only fields the reader wrote are
// touched: every buffer descriptor of an infer request is one it received.
void releaseCarried(VexaMsgReqBase* request) {
    if (request == nullptr)
        return;
    for (VexaBufferMsg* buffer : ionBuffers(request)) {
        // Reset to -1 after closing, so a later call on the same request does not close that
        // number again.
        IPC::ConnectionUDS::closeDescriptor(buffer->fd());
        buffer->set_fd(-1);
    }
}

}  // namespace

// ---- ReceivedRequest --------------------------------------------------------

ReceivedRequest::ReceivedRequest(Kind k, std::unique_ptr<VexaMsgReqBase> r) : kind(k), request(std::move(r)) {}

// other.request is moved out, so other's destructor finds nothing to close.
ReceivedRequest::ReceivedRequest(ReceivedRequest&& other) noexcept
    : kind(other.kind), request(std::move(other.request)), graph(std::move(other.graph)), givenBack(other.givenBack) {}

ReceivedRequest& ReceivedRequest::operator=(ReceivedRequest&& other) noexcept {
    if (this != &other) {
        // This entry's own descriptors are closed first, or overwriting the request would leak
        // them.
        releaseCarried(request.get());
        kind = other.kind;
        request = std::move(other.request);
        graph = std::move(other.graph);
        givenBack = other.givenBack;
    }
    return *this;
}

ReceivedRequest::~ReceivedRequest() {
    releaseCarried(request.get());
}

// ---- GraphBudget ------------------------------------------------------------

bool GraphBudget::take(unsigned user, uint64_t bytes, uint64_t own, uint64_t size, Clock::time_point now) {
    MutexLock lock(m_mutex);
    // Refused only when others hold bytes: if what this reader holds (own) is all that is held,
    // even a graph past the limit proceeds alone. The check is written as held > limit - bytes so
    // that the sum cannot overflow.
    if (m_held != own && (bytes > m_limit || m_held > m_limit - bytes)) {
        m_lastRefusal = now;
        // Refusals older than kWaitWindow are dropped, so stale waiters neither grow the map nor
        // count as users.
        for (auto it = m_refusals.begin(); it != m_refusals.end();) {
            it = waiting(it->second.at, now) ? std::next(it) : m_refusals.erase(it);
        }
        // A later refusal of the same user replaces its earlier one.
        m_refusals[user] = Refusal{now, size, true};
        return false;
    }
    m_held += bytes;
    if (bytes > 0) {
        // Only non-zero takes make an entry, so every entry in m_heldBy holds bytes; shareLocked
        // counts entries as users.
        m_heldBy[user] += bytes;
    }
    auto refusal = m_refusals.find(user);
    // own + bytes >= size means this user's whole graph is now booked: the room it was refused for
    // came, and it no longer needs others to give way.
    if (refusal != m_refusals.end() && own + bytes >= size && size >= refusal->second.size) {
        refusal->second.needed = false;  // what it waited for came
    }
    return true;
}

void GraphBudget::release(unsigned user, uint64_t bytes) {
    MutexLock lock(m_mutex);
    m_held -= bytes;
    auto it = m_heldBy.find(user);
    // Entries at zero are erased to keep m_heldBy to holders only.
    if (it != m_heldBy.end() && (it->second -= bytes) == 0) {
        m_heldBy.erase(it);
    }
}

bool GraphBudget::refusedSince(Clock::time_point since) const {
    MutexLock lock(m_mutex);
    return m_lastRefusal >= since;
}

bool GraphBudget::overShareWhileOthersWait(unsigned user, Clock::time_point now) const {
    MutexLock lock(m_mutex);
    return overShareWhileOthersWaitLocked(user, now);
}

bool GraphBudget::overShareWhileOthersWaitLocked(unsigned user, Clock::time_point now) const {
    bool othersWait = false;
    for (const auto& refused : m_refusals) {
        othersWait = othersWait || (refused.first != user && waiting(refused.second.at, now));
    }
    auto it = m_heldBy.find(user);
    // True when another user was refused within the window and this user holds more than an even
    // share.
    return othersWait && it != m_heldBy.end() && it->second > shareLocked(now);
}

bool GraphBudget::holdsWhatOthersNeed(unsigned user, uint64_t graphHolds, Clock::time_point now) const {
    MutexLock lock(m_mutex);
    return holdsWhatOthersNeedLocked(user, graphHolds, now);
}

bool GraphBudget::holdsWhatOthersNeedLocked(unsigned user, uint64_t graphHolds, Clock::time_point now) const {
    if (graphHolds == 0) {
        return false;
    }
    for (const auto& need : m_refusals) {
        if (need.first == user || !need.second.needed || !waiting(need.second.at, now)) {
            continue;
        }
        auto own = m_heldBy.find(need.first);
        // What everyone but the waiter holds, this user included; if the waiter's whole graph
        // cannot fit beside it, this user, holding part of it, stands in the way.
        const uint64_t others = m_held - (own == m_heldBy.end() ? 0 : own->second);
        if (need.second.size > m_limit || others > m_limit - need.second.size) {
            return true;
        }
    }
    return false;
}

bool GraphBudget::owesPace(unsigned user, uint64_t graphHolds, Clock::time_point now) const {
    MutexLock lock(m_mutex);
    return overShareWhileOthersWaitLocked(user, now) || holdsWhatOthersNeedLocked(user, graphHolds, now);
}

uint64_t GraphBudget::share(Clock::time_point now) const {
    MutexLock lock(m_mutex);
    return shareLocked(now);
}

uint64_t GraphBudget::shareLocked(Clock::time_point now) const {
    uint64_t users = m_heldBy.size();
    // Users are holders plus recent waiters holding nothing. A 64 MiB limit with two holders and
    // one such waiter gives each about 21 MiB.
    for (const auto& refused : m_refusals) {
        users += waiting(refused.second.at, now) && m_heldBy.count(refused.first) == 0 ? 1 : 0;
    }
    return m_limit / std::max<uint64_t>(users, 1);
}

bool GraphBudget::waiting(Clock::time_point refusedAt, Clock::time_point now) const {
    // Inclusive: a refusal exactly kWaitWindow old still waits.
    return now - refusedAt <= kWaitWindow;
}

uint64_t GraphBudget::held() const {
    MutexLock lock(m_mutex);
    return m_held;
}

uint64_t GraphBudget::heldBy(unsigned user) const {
    MutexLock lock(m_mutex);
    auto it = m_heldBy.find(user);
    return it == m_heldBy.end() ? 0 : it->second;
}

// ---- GraphPace --------------------------------------------------------------

bool GraphPace::keep(bool owing, uint64_t received, uint64_t size, Clock::time_point now) {
    // Not owing ends the watch, so the next time a graph owes pace, the measure starts afresh.
    if (!owing) {
        m_watching = false;
        return true;
    }
    if (!m_watching) {
        m_watching = true;
        m_start = now;
        m_receivedAtStart = received;
        // The bytes still due when watching began; 0 if more than size has already arrived.
        m_dueAtStart = size - std::min(size, received);
        return true;
    }
    const auto gone = now - m_start;
    if (gone < kGrace) {
        return true;
    }
    // What must have come by now for the rest to be whole within kBound.
    const double part = std::min(1.0, std::chrono::duration<double>(gone) / kBound);
    const auto owed = static_cast<uint64_t>(static_cast<double>(m_dueAtStart) * part);
    return received - m_receivedAtStart >= owed;
}

// ---- RequestReader ----------------------------------------------------------

RequestReader::RequestReader(std::shared_ptr<GraphBudget> budget, std::shared_ptr<FrameBudget> frames, unsigned user,
                             std::shared_ptr<GraphBuffers> buffers)
    : m_frames(std::move(frames)),
      m_graphBuffers(buffers ? std::move(buffers) : GraphBuffers::create(GraphBuffers::Policy{0, {}})),
      m_budget(std::move(budget)),
      m_user(user),
      m_lastProgress(std::chrono::steady_clock::now()) {}

// Closes received descriptors and returns booked budget and graph memory.
RequestReader::~RequestReader() {
    releasePartial();
}

bool RequestReader::inFrame() const {
    if (m_phase == Phase::Dead)
        return false;
    // In the Length phase a frame has begun only once some of its length bytes are pending; every
    // other live phase is mid-frame.
    return m_phase != Phase::Length || !m_pending.empty();
}

ReadStatus RequestReader::readAvailable(IPC::ConnectionBase& connection, std::vector<ReceivedRequest>* out,
                                        size_t descriptorBudget, size_t entryBudget) {
    if (m_phase == Phase::Dead)
        return ReadStatus::Broken;
    // One scratch buffer per reading thread, not per connection: a service
    // with every slot taken would otherwise hold a chunk for each of them.
    thread_local std::vector<char> chunk(kChunkBytes);
    // Bounds one call by bytes, by descriptors received and by entries handed out, whichever runs
    // out first.
    size_t budget = kReadBudgetBytes;
    std::vector<int>& arrived = m_arrived;
    size_t descriptorsArrived = 0;
    const size_t entriesBefore = out->size();
    while (budget > 0 && descriptorsArrived < descriptorBudget && out->size() - entriesBefore < entryBudget) {
        // Once a graph's first bytes came, the rest land in its buffer itself,
        // never past the graph's end. The buffer grows only when full, so its
        // memory still follows the bytes that arrived.
        const bool intoGraph = m_phase == Phase::Graph && m_graphHave > 0;
        char* into = chunk.data();
        size_t room = std::min(budget, chunk.size());
        if (intoGraph) {
            // A full buffer grows first; growGraph asked for one more byte doubles it.
            if (m_graphHave == m_graph.capacity() && !growGraph(m_graphHave + 1))
                return breakStream();
            into = m_graph.data() + m_graphHave;
            // Capped at the graph's end so the next frame's bytes never land in the graph buffer.
            room = std::min({budget, m_graph.capacity() - m_graphHave, m_graphSize - m_graphHave});
        } else if (m_phase == Phase::Body && static_cast<size_t>(m_bodyLength) > kFreeFrameBytes) {
            const size_t left = static_cast<size_t>(m_bodyLength) - m_body.size();
            size_t fits = 0;
            if (!bodyRoom(left, &fits))
                return breakStream();
            // No room booked and the buffer full: reading stops, the bytes wait in the socket
            // until the FrameBudget has room again.
            if (fits == 0)
                return ReadStatus::Open;
            // When the rest of the body fits, the read may also take the free bytes of whatever
            // frame follows, which need no booking.
            room = std::min(room, fits < left ? fits : left + kFreeFrameBytes);
        } else {
            // No more than the free bytes of whatever frame begins next.
            room = static_cast<size_t>(std::min<uint64_t>(room, stepLeft() + kFreeFrameBytes));
        }
        int count = 0;
        arrived.clear();
        const int want = static_cast<int>(room);
        // Taken before the receive, so noteArrival can tell that this read began a frame.
        const bool wasInFrame = inFrame();
        const size_t handedOut = out->size();
        IPC::ReceiveStatus status = connection.receiveSome(into, want, &count, &arrived);
        switch (status) {
            case IPC::ReceiveStatus::Empty:
                return ReadStatus::Open;
            case IPC::ReceiveStatus::PeerClosed:
                releasePartial();
                return ReadStatus::PeerClosed;
            case IPC::ReceiveStatus::BadControl:
                LOGE("Error: request stream on connection %d carried foreign control data or too many descriptors",
                     connection.getId());
                return breakStream();
            case IPC::ReceiveStatus::Failed:
                LOGE("Error: receive on connection %d failed", connection.getId());
                return breakStream();
            case IPC::ReceiveStatus::Data:
            case IPC::ReceiveStatus::DescriptorsLost:
                break;
        }
        m_receivedAny = true;
        // A lost descriptor counts against the budget as one, as a delivered one would.
        descriptorsArrived += arrived.size() + (status == IPC::ReceiveStatus::DescriptorsLost ? 1 : 0);
        m_descriptors.insert(m_descriptors.end(), arrived.begin(), arrived.end());
        // One receive takes the descriptors of at most one message, and a
        // record passes one: the record among these bytes lost its own.
        if (status == IPC::ReceiveStatus::DescriptorsLost)
            m_descriptors.push_back(kLostDescriptor);
        budget -= static_cast<size_t>(count);
        if (intoGraph) {
            // The bytes are in the graph buffer already and are booked after the fact. If refused,
            // takeGraphBytes has dropped the graph with these bytes and switched to Discard, so
            // graphArrived is skipped.
            if (takeGraphBytes(static_cast<size_t>(count), out) && !graphArrived(static_cast<size_t>(count), out))
                return breakStream();
        } else if (!consume(chunk.data(), static_cast<size_t>(count), out)) {
            return breakStream();
        }
        // Starting a frame or handing one out counts as progress at once; other bytes count once
        // enough add up.
        noteArrival(static_cast<size_t>(count), !wasInFrame || out->size() != handedOut);
        // A descriptor arrives with the first byte of its record, so after the
        // bytes are consumed every kept one must still have a record due.
        if (m_descriptors.size() > recordsDue()) {
            LOGE("Error: connection %d passed %lu descriptor(s) that no request announced", connection.getId(),
                 m_descriptors.size() - recordsDue());
            return breakStream();
        }
        // A short read without descriptors took what the socket held; the
        // caller's poller (level-triggered) reports anything that came since,
        // so asking again now would only cost a call that finds nothing.
        if (count < want && arrived.empty())
            return ReadStatus::Open;
    }
    return ReadStatus::Open;
}

bool RequestReader::consume(const char* data, size_t size, std::vector<ReceivedRequest>* out) {
    bool ok = true;
    // Each consumer returns what it used, so one chunk may finish a frame and start the next; a
    // false ok stops the loop with the rest unused.
    while (size > 0 && ok) {
        size_t used = 0;
        switch (m_phase) {
            case Phase::Length:
                used = consumeLength(data, size, out, &ok);
                break;
            case Phase::Body:
                used = consumeBody(data, size, out, &ok);
                break;
            case Phase::Graph:
                used = consumeGraph(data, size, out, &ok);
                break;
            case Phase::Discard:
                used = consumeDiscard(data, size);
                break;
            case Phase::Descriptors:
                used = consumeRecord(data, size, out, &ok);
                break;
            case Phase::Dead:
                return false;
        }
        data += used;
        size -= used;
    }
    return ok;
}

size_t RequestReader::consumeLength(const char* data, size_t size, std::vector<ReceivedRequest>* out, bool* ok) {
    // The length bytes may arrive across several reads; they gather in m_pending.
    const size_t used = std::min(size, kVexaFrameLengthBytes - m_pending.size());
    m_pending.append(data, used);
    if (m_pending.size() < kVexaFrameLengthBytes)
        return used;
    // Copied in native byte order.
    std::memcpy(&m_bodyLength, m_pending.data(), kVexaFrameLengthBytes);
    m_pending.clear();
    if (m_bodyLength <= 0) {
        LOGE("Error: request frame length %d is not positive", m_bodyLength);
        *ok = false;
    } else if (m_bodyLength > kVexaMaxRequestFrameBytes) {
        LOGE("Error: request frame length %d exceeds the limit of %d bytes", m_bodyLength, kVexaMaxRequestFrameBytes);
        // The FrameTooLarge entry goes out before the stream breaks.
        out->emplace_back(ReceivedRequest::FrameTooLarge, nullptr);
        *ok = false;
    } else {
        m_phase = Phase::Body;
    }
    return used;
}

size_t RequestReader::consumeBody(const char* data, size_t size, std::vector<ReceivedRequest>* out, bool* ok) {
    const size_t length = static_cast<size_t>(m_bodyLength);
    const size_t used = std::min(size, length - m_body.size());
    // A body that arrived whole in this read is parsed where it lies.
    const char* body = data;
    // Otherwise the bytes gather in m_body. The first reservation covers the whole body when it is
    // within kFreeFrameBytes, else kFreeFrameBytes; bodyRoom grows it past that before each read.
    if (!m_body.empty() || used < length) {
        // Room past the free bytes was booked before the read (bodyRoom).
        if (m_body.capacity() < m_body.size() + used &&
            !reserveBody(std::max(m_body.size() + used, std::min(length, kFreeFrameBytes)))) {
            *ok = false;
            return used;
        }
        m_body.insert(m_body.end(), data, data + used);
        if (m_body.size() < length)
            return used;
        body = m_body.data();
    }
    // Parsed as a plain heap message.
    m_request.reset(new VexaMsgReqBase);
    if (!m_request->ParseFromArray(body, m_bodyLength)) {
        LOGE("Error: request frame of %d bytes does not parse", m_bodyLength);
        m_request.reset();
        *ok = false;
        return used;
    }
    // The body and its booked bytes are released before the trailer starts, as the parsed message
    // no longer needs them.
    releaseBody();
    startTrailer(out);
    return used;
}

uint64_t RequestReader::stepLeft() const {
    switch (m_phase) {
        case Phase::Length:
            return kVexaFrameLengthBytes - m_pending.size();
        case Phase::Body:
            // For the Body phase: bytes still missing from the body.
            return static_cast<size_t>(m_bodyLength) - m_body.size();
        case Phase::Graph:
            return m_graphSize - m_graphHave;
        case Phase::Discard:
            return m_discardLeft;
        case Phase::Descriptors:
            return kRecordBytes - m_pending.size();
        case Phase::Dead:
            break;
    }
    return 0;
}

bool RequestReader::bodyRoom(size_t left, size_t* room) {
    const size_t have = m_body.size();
    const size_t capacity = m_body.capacity();
    // With room already there, or no FrameBudget to book in, the whole rest may be read.
    if (capacity - have >= left || !m_frames) {
        *room = left;
        return true;
    }
    // Grown by doubling, as the bytes arrive; booked past the free bytes.
    const size_t length = static_cast<size_t>(m_bodyLength);
    // With F the free bytes and a 10F body, capacity F full: grown is 2F, booked F, all taken.
    // Next time capacity 2F gives grown 4F, booked 3F, and only 2F more is taken.
    const size_t grown = std::min(length, std::max({capacity * 2, have + 1, 2 * kFreeFrameBytes}));
    const uint64_t booked = grown - kFreeFrameBytes;
    if (booked > m_frameHeld && !m_frames->take(booked - m_frameHeld)) {
        // Refused: reading goes on only into capacity already held; 0 makes readAvailable return
        // Open.
        m_waitingForRoom = true;
        *room = capacity - have;
        return true;
    }
    if (!reserveBody(grown))
        return false;
    m_frameHeld = std::max(m_frameHeld, booked);
    if (m_waitingForRoom) {
        // Waiting on others is no stall of its own.
        m_waitingForRoom = false;
        m_lastProgress = std::chrono::steady_clock::now();
        m_unnotedBytes = 0;
    }
    *room = std::min(left, grown - have);
    return true;
}

bool RequestReader::reserveBody(size_t capacity) {
    try {
        m_body.reserve(capacity);
    } catch (const std::bad_alloc&) {
        LOGE("Error: no memory for a request frame of %d bytes", m_bodyLength);
        return false;
    }
    return true;
}

void RequestReader::releaseBody() {
    // Storage past kFreeFrameBytes is freed; smaller storage is kept for the next body.
    if (m_body.capacity() > kFreeFrameBytes) {
        std::vector<char>().swap(m_body);
    } else {
        m_body.clear();
    }
    if (m_frames && m_frameHeld > 0)
        m_frames->release(m_frameHeld);
    m_frameHeld = 0;
    m_waitingForRoom = false;
}

void RequestReader::startTrailer(std::vector<ReceivedRequest>* out) {
    // The address is always ours: whatever the peer wrote there is dropped.
    if (m_request->has_create_graph())
        m_request->mutable_create_graph()->clear_graph_data_addr();
    // A create-graph request announcing no bytes has no trailer and falls through;
    // collectIonBuffers finds nothing for it and the frame finishes.
    if (carriesGraph(*m_request) && m_request->create_graph().graph_data_size() > 0) {
        const uint64_t size = m_request->create_graph().graph_data_size();
        if (size > kVexaMaxGraphBytes) {
            // A sender refuses such a graph after its frame went out, so no
            // graph bytes follow: the next bytes are the next frame.
            LOGE("Error: graph data size %lu exceeds the limit of %lu bytes", size, kVexaMaxGraphBytes);
            finishFrame(ReceivedRequest::GraphTooLarge, out);
            return;
        }
        // Its bytes are booked in the budget as they arrive.
        m_graphSize = static_cast<size_t>(size);
        m_phase = Phase::Graph;
        // Each graph's pace is measured from its own start.
        m_pace.reset();
        return;
    }
    collectIonBuffers(m_request.get(), &m_ionBuffers);
    if (!m_ionBuffers.empty()) {
        // Until a record claims a descriptor the field holds none, so a
        // partial frame never closes a number the peer chose.
        for (VexaBufferMsg* buffer : m_ionBuffers)
            buffer->set_fd(-1);
        m_nextIon = 0;
        m_phase = Phase::Descriptors;
        return;
    }
    // No trailer: the frame is done.
    finishFrame(ReceivedRequest::Request, out);
}

size_t RequestReader::consumeGraph(const char* data, size_t size, std::vector<ReceivedRequest>* out, bool* ok) {
    const size_t used = std::min(size, m_graphSize - m_graphHave);
    // Budget first, then memory, then the copy. On refusal the reader is now in Discard; used is
    // returned with ok untouched, so the rest of the chunk is read and dropped.
    if (!takeGraphBytes(used, out))
        return used;
    if (!growGraph(m_graphHave + used)) {
        *ok = false;
        return used;
    }
    std::memcpy(m_graph.data() + m_graphHave, data, used);
    if (!graphArrived(used, out))
        *ok = false;
    return used;
}

bool RequestReader::graphArrived(size_t count, std::vector<ReceivedRequest>* out) {
    m_graphHave += count;
    if (m_graphHave < m_graphSize)
        return true;
    // Taken before share(), which empties m_graph.
    const uintptr_t address = reinterpret_cast<uintptr_t>(m_graph.data());
    std::shared_ptr<unsigned char> graph = m_graph.share();
    if (!graph) {
        LOGE("Allocate internal buffer for graph data message failed.");
        return false;
    }
    // The address of the shared bytes goes into the request; the graph pointer attached below
    // keeps them alive.
    m_request->mutable_create_graph()->set_graph_data_addr(static_cast<uint64_t>(address));
    m_graphHave = m_graphSize = 0;
    // The whole graph is held by the shared pointer now, no longer by a partial frame, so its
    // bytes leave the budget.
    releaseBudget();
    finishFrame(ReceivedRequest::Request, out);
    out->back().graph = std::move(graph);
    return true;
}

bool RequestReader::takeGraphBytes(size_t count, std::vector<ReceivedRequest>* out) {
    if (!m_budget)
        return true;
    // Passing what this reader holds lets it go on when its bytes are all that is held.
    if (m_budget->take(m_user, count, m_graphHeld, m_graphSize, std::chrono::steady_clock::now())) {
        m_graphHeld += count;
        return true;
    }
    // The sender writes the rest anyway: it is read and dropped, so the
    // stream stays in step and the sender can go on.
    LOGE("Error: graph data of %lu bytes refused: %lu of %lu bytes for graphs being received are taken", m_graphSize,
         m_budget->held(), m_budget->limit());
    // The count bytes of this read are already in hand, so only the rest is discarded.
    dropGraph(m_graphSize - m_graphHave - count, VEXA_GRAPH_NOT_GIVEN_BACK, out);
    return false;
}

bool RequestReader::graphBehindPace(std::chrono::steady_clock::time_point now) {
    if (m_phase != Phase::Graph || !m_budget)
        return false;
    // Pace is watched only while the budget says this graph owes it; otherwise GraphPace stops
    // watching.
    const bool owing = m_budget->owesPace(m_user, m_graphHeld, now);
    return !m_pace.keep(owing, m_graphHave, m_graphSize, now);
}

bool RequestReader::giveBackGraph(VexaGraphGivenBack why, std::vector<ReceivedRequest>* out) {
    // False when no graph is being received.
    if (m_phase != Phase::Graph)
        return false;
    dropGraph(m_graphSize - m_graphHave, why, out);
    return true;
}

void RequestReader::dropGraph(uint64_t left, VexaGraphGivenBack why, std::vector<ReceivedRequest>* out) {
    // Assigning an empty buffer gives the old one back to GraphBuffers.
    m_graph = GraphBuffers::Buffer();
    m_graphHave = m_graphSize = 0;
    releaseBudget();
    out->emplace_back(ReceivedRequest::GraphOverBudget, std::move(m_request));
    out->back().givenBack = why;
    m_discardLeft = left;
    // Without bytes left to drop, the next byte begins a frame.
    m_phase = left > 0 ? Phase::Discard : Phase::Length;
    // Dropping the graph is progress, so the reader's stall clock restarts.
    m_lastProgress = std::chrono::steady_clock::now();
    m_unnotedBytes = 0;
}

void RequestReader::noteArrival(size_t count, bool frameEdge) {
    m_unnotedBytes += count;
    // Bytes arriving a few at a time move m_lastProgress only once they add up to kProgressBytes.
    if (frameEdge || m_unnotedBytes >= kProgressBytes) {
        m_lastProgress = std::chrono::steady_clock::now();
        m_unnotedBytes = 0;
    }
}

size_t RequestReader::consumeDiscard(const char* data, size_t size) {
    (void)data;
    const size_t used = static_cast<size_t>(std::min<uint64_t>(size, m_discardLeft));
    m_discardLeft -= used;
    if (m_discardLeft == 0)
        m_phase = Phase::Length;
    return used;
}

void RequestReader::releaseBudget() {
    if (m_budget && m_graphHeld > 0)
        m_budget->release(m_user, m_graphHeld);
    m_graphHeld = 0;
}

// Memory follows the bytes that arrived, never the announced size alone.
bool RequestReader::growGraph(size_t needed) {
    if (needed <= m_graph.capacity())
        return true;
    // For a 1 MiB graph whose first 64 KiB are full, asking for one more byte gives 128 KiB; a 100
    // KiB graph is capped at 100 KiB.
    size_t capacity = std::max(m_graph.capacity(), kFirstGraphCapacity);
    while (capacity < needed)
        capacity *= 2;
    capacity = std::min(capacity, m_graphSize);
    if (!m_graph) {
        // A buffer kept from an earlier graph may hold all of it already.
        m_graph = m_graphBuffers->take(capacity, m_graphSize);
    }
    // A kept buffer larger than asked is never shrunk.
    if (!m_graph || !m_graph.resize(std::max(capacity, m_graph.capacity()))) {
        LOGE("Allocate internal buffer for graph data message failed.");
        return false;
    }
    return true;
}

size_t RequestReader::consumeRecord(const char* data, size_t size, std::vector<ReceivedRequest>* out, bool* ok) {
    const size_t used = std::min(size, kRecordBytes - m_pending.size());
    m_pending.append(data, used);
    // A record may arrive across several reads; it gathers in m_pending, as the length does.
    if (m_pending.size() < kRecordBytes)
        return used;
    m_pending.clear();
    // A record without a queued descriptor breaks the stream.
    if (m_descriptors.empty()) {
        LOGE("Error: descriptor record %lu of an infer request came without a descriptor", m_nextIon + 1);
        *ok = false;
        return used;
    }
    const int fd = m_descriptors.front();
    m_descriptors.pop_front();
    // The frame still takes its records, so the stream stays in step; finishFrame closes its
    // descriptors.
    if (fd == kLostDescriptor)
        m_frameLostDescriptors = true;
    m_ionBuffers[m_nextIon++]->set_fd(fd);
    // The last buffer's record finishes the frame.
    if (m_nextIon == m_ionBuffers.size())
        finishFrame(ReceivedRequest::Request, out);
    return used;
}

void RequestReader::finishFrame(ReceivedRequest::Kind kind, std::vector<ReceivedRequest>* out) {
    if (m_frameLostDescriptors) {
        // Its buffers cannot all be reached: none of them is kept.
        for (VexaBufferMsg* buffer : m_ionBuffers) {
            IPC::ConnectionUDS::closeDescriptor(buffer->fd());
            buffer->set_fd(-1);
        }
        m_frameLostDescriptors = false;
        // The frame goes out as DescriptorsLost, its buffers without descriptors.
        kind = ReceivedRequest::DescriptorsLost;
    }
    out->emplace_back(kind, std::move(m_request));
    m_ionBuffers.clear();
    m_nextIon = 0;
    m_phase = Phase::Length;
}

size_t RequestReader::recordsDue() const {
    return m_phase == Phase::Descriptors ? m_ionBuffers.size() - m_nextIon : 0;
}

void RequestReader::releasePartial() {
    // Only the first m_nextIon buffers hold received descriptors; the rest hold -1 until their
    // records come.
    for (size_t i = 0; i < m_nextIon && i < m_ionBuffers.size(); ++i)
        IPC::ConnectionUDS::closeDescriptor(m_ionBuffers[i]->fd());
    m_ionBuffers.clear();
    m_nextIon = 0;
    m_frameLostDescriptors = false;
    // Descriptors received but not yet claimed by a record.
    for (int fd : m_descriptors)
        IPC::ConnectionUDS::closeDescriptor(fd);
    m_descriptors.clear();
    m_graph = GraphBuffers::Buffer();
    m_graphHave = m_graphSize = 0;
    releaseBudget();
    m_discardLeft = 0;
    m_request.reset();
    m_pending.clear();
    releaseBody();
    // A Dead reader stays Dead.
    if (m_phase != Phase::Dead)
        m_phase = Phase::Length;
}

ReadStatus RequestReader::breakStream() {
    releasePartial();
    // After this every readAvailable returns Broken at once.
    m_phase = Phase::Dead;
    return ReadStatus::Broken;
}

}  // namespace vexa
