/*
 * Implements the snapshot socket, the periodic listener printing and the fan-out of status queries
 * and snapshot collections to their part fillers. Each part filler holds a reporter, which signals
 * its part done exactly once and so lowers a counter: an atomic per query, or collectSemaphore_
 * per collection. The last query report hands the status to parts_.answer, and the last collection
 * report releases the collecting thread. SnapshotServer runs on its own thread, accepting readers
 * and writing each a length-prefixed package, fetched through its Collect function
 * (InfoPrinter::collectInfoPackage), on accept and once per period. Calls go construct, then
 * start() (opens the socket, releases the periodic thread), then stop(), which sets stopped_
 * before joining so that a pending collection gives up.
 */
#include "service/src/InfoPrinter.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "protocol/vexa_message.pb.h"
#include "service/src/ServiceConfigParser.h"
#include "utils/ConnectionUDS.h"
#include "utils/Log.h"
#include "utils/Poller.h"
#include "utils/ThreadPool.h"
#include "utils/ThreadUtils.h"

namespace vexa {

namespace {

// Read by startSnapshotServer when it builds the server, so a later change does not move a running
// server.
Mutex gSnapshotPathMutex;
std::string gSnapshotPath GUARDED_BY(gSnapshotPathMutex) = kSnapshotSocketPath;

// Bounds the time a collection whose sources never report can hold stop().
constexpr long kCollectPollMs = 100;
// What one readable event may read and throw away before the next wait.
constexpr int kDiscardChunk = 4096;
// At most 16 × 4096 = 65536 bytes are drained per readable event, so one flooding reader cannot
// hold the thread; what remains makes the next wait return at once.
constexpr int kDiscardChunksPerEvent = 16;
// How often watchSocket looks whether the socket file is still the server's.
constexpr auto kWatchSocketInterval = std::chrono::milliseconds(100);
// A listener that cannot shed a pending reader is left alone this long.
constexpr long kSnapshotListenerPauseMs = 100;

}  // namespace

// ---- part reporters ----

StatusPartReporter::StatusPartReporter(InfoPrinter* printer, std::shared_ptr<VexaStatus> status, std::string name)
    : printer_(printer), status_(std::move(status)), name_(std::move(name)) {}

// Reporting here is what counts a part whose filler threw or whose closure was discarded.
StatusPartReporter::~StatusPartReporter() {
    report();
}

void StatusPartReporter::report() {
    if (!status_) {
        return;
    }
    // Taking status_ out before calling the printer leaves it null, so a second report() or the
    // destructor returns at the check above.
    std::shared_ptr<VexaStatus> status = std::move(status_);
    status_.reset();
    // With a null printer the status is still released, but nobody is told.
    if (printer_ != nullptr) {
        printer_->enqueueQueryStatusDone(std::move(status), name_);
    }
}

PackagePartReporter::PackagePartReporter(InfoPrinter* printer, std::string name)
    : printer_(printer), name_(std::move(name)) {}

PackagePartReporter::PackagePartReporter(PackagePartReporter&& other) noexcept
    : printer_(other.printer_), name_(std::move(other.name_)), pending_(other.pending_) {
    // Only the new owner reports; the moved-from destructor sees pending_ false.
    other.pending_ = false;
}

PackagePartReporter::~PackagePartReporter() {
    report();
}

void PackagePartReporter::report() {
    if (!pending_) {
        return;
    }
    // Cleared before the call, so each reporter reports once even if report() is reached again.
    pending_ = false;
    if (printer_ != nullptr) {
        printer_->enqueueUpdateInfoPackageDone(name_);
    }
}

// ---- snapshot server ----

SnapshotServer::SnapshotServer(Settings settings, Collect collect)
    : settings_(std::move(settings)), collect_(std::move(collect)), keeper_(settings_.path, settings_.access) {
    // If create() or listen() throws, the exception leaves the constructor before the thread is
    // started.
    poller_ = std::make_shared<IPC::Poller>();
    listener_ = std::make_shared<IPC::ConnectionUDS>(poller_.get());
    listener_->create(settings_.path, settings_.access);
    listener_->listen();
    // The spare descriptor is what shedPending uses to turn a pending reader away when descriptors
    // run out; without one, acceptFailed pauses the listener instead.
    if (!listener_->reserveSpareDescriptor()) {
        LOGW("Warning: no spare descriptor for the snapshot socket");
    }
    {
        MutexLock lock(watchMutex_);
        // Set before the thread starts, so watchSocket can look at the listener from the first
        // call.
        watched_ = listener_;
    }
    thread_ = std::thread(&SnapshotServer::routine, this);
}

SnapshotServer::~SnapshotServer() {
    stop();
}

void SnapshotServer::stop() {
    MutexLock lock(joinMutex_);
    // A null poller means an earlier stop() finished; this makes stop() idempotent.
    if (poller_ == nullptr) {
        return;
    }
    stopped_.store(true);
    {
        MutexLock watch(watchMutex_);
        // Cleared before the join, so watchSocket stops at once and keepSocket, which only
        // replaces a non-null watched_, cannot bring it back.
        watched_.reset();
    }
    poller_->wake();
    if (thread_.joinable()) {
        thread_.join();
    }
    // Here rather than at destruction: closing touches the process-wide
    // connection table, which static destruction may already have taken
    // apart.
    for (int id : readers_) {
        IPC::ConnectionBase::close(id);
    }
    readers_.clear();
    listener_->close();
    listener_.reset();
    // Deletes the readers queued above.
    poller_.reset();
}

void SnapshotServer::routine() {
    ThreadUtils::setName("InfoServer");
    ThreadUtils::saveThreadInfo("InfoServer");
    auto package = std::make_shared<InfoPackage>();
    const auto period = std::chrono::milliseconds(settings_.periodMs);
    auto next = std::chrono::steady_clock::now() + period;
    while (!stopped_.load() && !abandoned_) {
        IPC::PollEvent event;
        // Waits until the next period, cut to the end of a listener pause: with 1200 ms to the
        // period and a pause ending in 300 ms, the wait lasts 300 ms.
        bool got = poller_->wait(&event, static_cast<int>(waitMs(msUntil(next, std::chrono::steady_clock::now()))));
        // Checked right after the wait, so stop() does not sit through event handling or a
        // collection.
        if (stopped_.load()) {
            break;
        }
        resumeListener();
        if (got) {
            handleEvent(event, package);
        }
        // A paused listener is out of the poller; it is looked at once back
        // (watchSocket asks again meanwhile).
        if (listenerPausedUntil_ == std::chrono::steady_clock::time_point() && keepRequested_.exchange(false)) {
            keepSocket();
        }
        if (!abandoned_ && std::chrono::steady_clock::now() >= next) {
            next = std::chrono::steady_clock::now() + period;
            if (!readers_.empty()) {
                // Copied because publish() may drop readers, erasing from readers_, while it
                // writes.
                publish(package, std::vector<int>(readers_.begin(), readers_.end()));
            }
        }
    }
}

void SnapshotServer::handleEvent(const IPC::PollEvent& event, const std::shared_ptr<InfoPackage>& package) {
    if (event.connection == nullptr) {
        return;
    }
    // A new reader gets a package straight away; acceptReader returns -1 when it refuses or fails.
    if (event.connection == listener_.get()) {
        if (event.flags & IPC::POLL_READABLE) {
            int id = acceptReader();
            if (id > 0) {
                publish(package, {id});
            }
        }
        return;
    }
    int id = event.connection->getId();
    // Ignores events for connections that are no longer readers.
    if (readers_.count(id) == 0) {
        return;
    }
    // Readable is handled first; only a hangup without readable data drops the reader here.
    if (event.flags & IPC::POLL_READABLE) {
        discardInput(id);
    } else if (event.flags & IPC::POLL_HANGUP) {
        dropReader(id);
    }
}

void SnapshotServer::watchSocket() {
    const auto now = std::chrono::steady_clock::now();
    MutexLock lock(watchMutex_);
    if (!watched_ || now < nextWatch_) {
        return;
    }
    // Rate limit: callers arriving within 100 ms of the last look return without checking the
    // file.
    nextWatch_ = now + kWatchSocketInterval;
    if (!watched_->holdsSocketFile()) {
        // The rebinding is left to the server thread, which alone touches listener_; this thread
        // only flags it and wakes the poller.
        keepRequested_.store(true);
        poller_->wake();
    }
}

void SnapshotServer::keepSocket() {
    // keep() may replace listener_ through the pointer; on false nothing changed.
    if (!keeper_.keep(&listener_, poller_.get())) {
        return;
    }
    MutexLock lock(watchMutex_);
    if (watched_) {
        watched_ = listener_;
    }
}

long SnapshotServer::msUntil(std::chrono::steady_clock::time_point deadline,
                             std::chrono::steady_clock::time_point now) {
    if (deadline <= now) {
        return 0;
    }
    // Rounded up: 1.2 ms left gives 2, so a wait of that length never ends early.
    return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
}

int SnapshotServer::acceptReader() {
    // Refused when the reader limit or the process-wide connection table is full; the pending
    // reader is turned away so the listener does not stay readable.
    if (readers_.size() >= settings_.maxReaders || !IPC::ConnectionBase::hasFreeSlot()) {
        if (!IPC::ConnectionUDS::refusePending(listener_.get())) {
            acceptFailed();
        }
        return -1;
    }
    IPC::ConnectionUDS* connection = nullptr;
    try {
        // Owned raw until accept succeeds; each failure path deletes it.
        connection = new IPC::ConnectionUDS(poller_.get());
        connection->setSendTimeout(settings_.sendTimeoutMs);
        connection->accept(listener_.get());
        // A success ends the failure episode, so the next failure is logged again.
        acceptFailing_ = false;
    } catch (const IPC::OutOfDescriptors&) {
        delete connection;
        acceptFailed();
        return -1;
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "Error: bad alloc exception occured\n");
        delete connection;
        return -1;
    } catch (const std::exception& e) {
        LOGE("Error: snapshot reader not accepted: %s", e.what());
        delete connection;
        return -1;
    }
    int id = connection->getId();
    readers_.insert(id);
    LOGP(settings_.processLog, "accept new connection: %d", id);
    return id;
}

void SnapshotServer::acceptFailed() {
    // Logged once per episode, not at every readable event.
    if (!acceptFailing_) {
        LOGE("Error: snapshot reader not accepted: out of descriptors");
        acceptFailing_ = true;
    }
    // Nothing more to do once the pending reader was shed or the listener is already paused.
    if (listener_->shedPending() || listenerPausedUntil_ != std::chrono::steady_clock::time_point()) {
        return;
    }
    if (poller_->watchReadable(listener_.get(), false)) {
        // The pause is set only when the listener really left the poller; otherwise the next event
        // tries again.
        listenerPausedUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSnapshotListenerPauseMs);
    }
}

void SnapshotServer::resumeListener() {
    if (listenerPausedUntil_ == std::chrono::steady_clock::time_point() ||
        std::chrono::steady_clock::now() < listenerPausedUntil_) {
        return;
    }
    // A spare descriptor is reserved again before watching, so the next failure can shed instead
    // of pausing.
    listener_->reserveSpareDescriptor();
    if (poller_->watchReadable(listener_.get(), true)) {
        listenerPausedUntil_ = std::chrono::steady_clock::time_point();
    } else {
        // If the listener cannot be watched again, the pause is extended by another 100 ms.
        listenerPausedUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSnapshotListenerPauseMs);
    }
}

long SnapshotServer::waitMs(long left) const {
    // A zero time point means no pause, so the period alone bounds the wait.
    if (listenerPausedUntil_ == std::chrono::steady_clock::time_point()) {
        return left;
    }
    return std::min(left, msUntil(listenerPausedUntil_, std::chrono::steady_clock::now()));
}

void SnapshotServer::discardInput(int id) {
    IPC::ConnectionPtr connection = IPC::ConnectionBase::findConnectionById(id);
    // A reader missing from the connection table is only removed from readers_.
    if (!connection) {
        dropReader(id);
        return;
    }
    // Readers have nothing to say; left unread, their input would wake us at
    // every wait.
    char scratch[kDiscardChunk];
    for (int i = 0; i < kDiscardChunksPerEvent; ++i) {
        int count = 0;
        std::vector<int> descriptors;
        IPC::ReceiveStatus status = connection->receiveSome(scratch, sizeof(scratch), &count, &descriptors);
        for (int fd : descriptors) {
            // Descriptors passed along with the bytes are closed at once, so none accumulate in
            // the process.
            IPC::ConnectionUDS::closeDescriptor(fd);
        }
        if (status == IPC::ReceiveStatus::Empty) {
            return;
        }
        // Any status other than Data or Empty ends the reader; the local reference is released
        // before dropReader closes it.
        if (status != IPC::ReceiveStatus::Data) {
            connection.reset();
            dropReader(id);
            return;
        }
    }
}

void SnapshotServer::dropReader(int id) {
    // Erasing first means an id that is not a reader is never closed twice.
    if (readers_.erase(id) == 0) {
        return;
    }
    IPC::ConnectionBase::close(id);
    LOGP(settings_.processLog, "socket %d closed", id);
}

bool SnapshotServer::publish(const std::shared_ptr<InfoPackage>& package, const std::vector<int>& to) {
    LOGP(settings_.processLog, "collect infoPackage");
    if (!collect_(package)) {
        // Ends the server loop: after an abandoned collection no further package is collected or
        // written.
        abandoned_ = true;
        return false;
    }
    std::string bytes;
    package->SerializeToString(&bytes);
    // The frame is this 4-byte length, in host order, followed by the serialized bytes.
    uint32_t length = static_cast<uint32_t>(bytes.size());
    for (int id : to) {
        LOGP(settings_.processLog, "write infoPackage to %d", id);
        IPC::ConnectionPtr connection = IPC::ConnectionBase::findConnectionById(id);
        try {
            if (!connection) {
                throw std::runtime_error("reader gone");
            }
            connection->write(&length, sizeof(length));
            connection->write(bytes.data(), static_cast<int>(bytes.size()));
        } catch (const std::exception&) {
            // A stalled or broken stream cannot be re-framed: drop the reader.
            LOGP(settings_.processLog, "write infoPackage to %d failed", id);
            connection.reset();
            dropReader(id);
        }
    }
    return true;
}

// ---- printer ----

void InfoPrinter::setSnapshotSocketPath(const std::string& path) {
    MutexLock lock(gSnapshotPathMutex);
    gSnapshotPath = path;
}

std::string InfoPrinter::getSnapshotSocketPath() {
    MutexLock lock(gSnapshotPathMutex);
    return gSnapshotPath;
}

long InfoPrinter::intervalSeconds(int printIntervalMs) {
    if (printIntervalMs <= 0) {
        // 0 or below gives 5; 2500 gives 2, since the division drops the remainder.
        return 5;
    }
    if (printIntervalMs < 1000) {
        // Below a second the prints would follow each other without pause.
        LOGW("Warning: debug_settings.info_printer.print_interval %d ms is below 1000 ms, 1000 ms is used",
             printIntervalMs);
        return 1;
    }
    return printIntervalMs / 1000;
}

InfoPrinter::InfoPrinter(Parts parts, const char* name) : parts_(std::move(parts)), name_(name) {
    ServiceConfigParser* config = Singleton<ServiceConfigParser>::instance();
    debugProcess_ = config->isInfoPrinterDebugProcessEnabled();
    intervalSec_ = intervalSeconds(config->getInfoPrintInterval());
    // One worker with a queue bound of 100 runs every status-query closure, one after another.
    pool_.reset(new ThreadPool("InfoPrinter", 1, 100));
    // Started now but held in periodicRoutine until start() sets started_.
    periodicThread_ = std::thread(&InfoPrinter::periodicRoutine, this);
}

InfoPrinter::~InfoPrinter() {
    stop();
    {
        MutexLock lock(threadMutex_);
        // Destroyed after stop(), under threadMutex_, so watchSnapshotSocket never sees it half
        // gone.
        snapshotServer_.reset();
    }
    pool_.reset();
}

void InfoPrinter::start() {
    // Runs first: if it throws, started_ stays false and the periodic thread never prints.
    startSnapshotServer();
    {
        MutexLock lock(mutex_);
        started_ = true;
    }
    wake_.notify_all();
}

void InfoPrinter::startSnapshotServer() {
    MutexLock lock(threadMutex_);
    // Only the first start() opens the server, and none after stop().
    if (snapshotServer_ || stopped_.load()) {
        return;
    }
    // Opened here rather than at construction: components build the printer
    // long before the service is set up (and tests without any service).
    SnapshotServer::Settings settings;
    settings.path = getSnapshotSocketPath();
    settings.access = Singleton<AccessController>::instance()->getAccessAttribute();
    settings.processLog = debugProcess_;
    snapshotServer_.reset(new SnapshotServer(
        settings, [this](const std::shared_ptr<InfoPackage>& package) { return collectInfoPackage(package); }));
}

void InfoPrinter::stop() {
    {
        MutexLock lock(mutex_);
        // Set under mutex_ so the periodic thread cannot check it and then miss this notify before
        // it waits.
        stopped_ = true;
    }
    wake_.notify_all();
    MutexLock join(threadMutex_);
    if (periodicThread_.joinable()) {
        periodicThread_.join();
    }
    if (snapshotServer_) {
        // stopped_ is already set, so a collection the server thread is waiting in returns false
        // within kCollectPollMs and the join inside stop() ends.
        snapshotServer_->stop();
    }
}

void InfoPrinter::watchSnapshotSocket() {
    // Held so the server cannot be destroyed during the call.
    MutexLock lock(threadMutex_);
    if (snapshotServer_) {
        snapshotServer_->watchSocket();
    }
}

bool InfoPrinter::registerListener(PrintInfoListener* listener) {
    MutexLock lock(mutex_);
    if (listener == nullptr || std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) {
        return false;
    }
    listeners_.push_back(listener);
    return true;
}

void InfoPrinter::unregisterListener(PrintInfoListener* listener) {
    MutexLock lock(mutex_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void InfoPrinter::periodicRoutine() {
    ThreadUtils::setName(name_);
    ThreadUtils::saveThreadInfo(name_);
    // The lock is held except while waiting, so listeners_ does not change during printListeners.
    UniqueLock lock(mutex_);
    while (!started_ && !stopped_) {
        wake_.wait(lock);
    }
    while (!stopped_) {
        // The deadline is taken after each print, so the interval counts from the end of the
        // previous round.
        auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(intervalSec_);
        while (!stopped_) {
            // Notifies and spurious wake-ups loop back; only the timeout or stopped_ leads on.
            if (wake_.wait_until(lock, deadline) == std::cv_status::timeout) {
                break;
            }
        }
        if (stopped_) {
            break;
        }
        printListeners();
    }
}

void InfoPrinter::printListeners() {
    for (PrintInfoListener* listener : listeners_) {
        try {
            // An exception from one listener is logged and the remaining listeners are still
            // called.
            listener->onPrintInfo();
        } catch (const std::exception& e) {
            LOGE("PrintInfoListener(%p)->onPrintInfo got an exception: %s", static_cast<void*>(listener), e.what());
        }
    }
}

// ---- status queries ----

void InfoPrinter::enqueueQueryStatus(unsigned long queryType, RequestPtr request) {
    pool_->enqueueOrDrop([this, queryType, r = std::move(request)]() mutable { queryStatus(queryType, std::move(r)); });
}

void InfoPrinter::enqueueQueryStatusDone(std::shared_ptr<VexaStatus> status, std::string name) {
    (void)name;
    // Counted on the filler's own thread: queueing it here would let this
    // pool and a filler's pool wait on each other when both queues are full.
    queryStatusDone(status);
}

void InfoPrinter::queryStatus(unsigned long queryType, RequestPtr request) {
    StatusParts parts = StatusParts::of(queryType);
    // A query type that selects no part would otherwise never be answered.
    if (parts.count() == 0) {
        // Nothing to ask: answer now rather than never, with the one empty
        // status every such query shares (nobody writes to it).
        static const std::shared_ptr<VexaStatus> kEmpty = std::make_shared<VexaStatus>();
        parts_.answer(kEmpty, std::move(request));
        return;
    }
    std::shared_ptr<VexaStatusExtend> status;
    try {
        status = std::make_shared<VexaStatusExtend>(queryType, std::move(request));
    } catch (const std::exception&) {
        LOGE("Error: std::make_shared<VexaStatusExtend>() failed. errno = %d[%s]\n", errno, strerror(errno));
        return;
    }
    // Set before any filler is asked, since a filler may report from its own thread before the
    // next one is called.
    status->pendingParts = static_cast<uint8_t>(parts.count());
    if (parts.serviceFps) {
        parts_.serviceFps(status);
    }
    if (parts.devices) {
        parts_.devices(status);
    }
    if (parts.graphs) {
        parts_.graphs(status);
    }
    if (parts.clients) {
        parts_.clients(status);
    }
}

void InfoPrinter::queryStatusDone(std::shared_ptr<VexaStatus> status) {
    auto extended = std::dynamic_pointer_cast<VexaStatusExtend>(status);
    if (!extended) {
        LOGE("Error: std::dynamic_pointer_cast<VexaStatusExtend>(status) failed, errno = %d[%s].", errno,
             strerror(errno));
        return;
    }
    // fetch_sub returns the previous value, so only the report that takes 1 to 0 answers: with two
    // parts, 2→1 does nothing and 1→0 answers.
    if (extended->pendingParts.fetch_sub(1) == 1) {
        RequestPtr request = std::move(extended->request);
        parts_.answer(status, std::move(request));
    }
}

// ---- snapshot collection ----

bool InfoPrinter::collectInfoPackage(const std::shared_ptr<InfoPackage>& package) {
    package->Clear();
    // The three sources that report asynchronously; packMemory is filled on this thread and
    // reports nothing.
    const std::function<void(std::shared_ptr<InfoPackage>)>* reporting[] = {&parts_.packClients, &parts_.packDevices,
                                                                            &parts_.packGraphs};
    int asked = 0;
    for (const auto* source : reporting) {
        asked += *source ? 1 : 0;
    }
    // Set before asking: a source may report before the last one is asked.
    // After `asked` reports the count is 1, which the wait takes.
    collectSemaphore_.resetValue(1 - asked);
    for (const auto* source : reporting) {
        if (*source) {
            (*source)(package);
        }
    }
    if (parts_.packMemory) {
        parts_.packMemory(package.get());
    }
    // Waits in 100 ms steps so stop() can end a collection whose sources never report.
    while (!collectSemaphore_.waitFor(kCollectPollMs)) {
        if (stopped_.load()) {
            return false;
        }
    }
    return true;
}

void InfoPrinter::enqueueUpdateInfoPackageDone(std::string name) {
    LOGP(debugProcess_, "enqueueUpdateInfoPackageDone: %s", name);
    // One post per source; see the value set before the sources are asked.
    collectSemaphore_.post();
}

}  // namespace vexa
