/*
 * Records named timing spans. TraceBeginCsv takes a span object from a pool, or makes one with the
 * next id, stamps its start and files it in a map by id. TraceEndCsv removes it, stamps its end,
 * hands its two CSV rows to the current writer and puts the object back in the pool. The writer
 * keeps two buffers per file: producers append to the active one under its mutex, and its thread
 * swaps them and appends the other to the file. enableTracer creates the files and the writer,
 * while disableTracer drops the global reference so the last holder's destructor stops the thread
 * and writes the rest.
 */
#include "utils/Tracer.h"

#include "utils/FileHelper.h"
#include "utils/Log.h"
#include "utils/Semaphore.h"
#include "utils/ThreadAnnotations.h"
#include "utils/ThreadUtils.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace vexa {

namespace {

constexpr long kWriteIntervalMs = 2000;
// A producer whose append leaves its buffer above this many bytes posts to wake the writer before
// the interval ends.
constexpr size_t kBufferWakeSize = 0xfffff;
constexpr int kCsvFileMode = 0644;

// One span.
struct CsvObj {
    // Set once from csvCounter and kept when the object is pooled and reused, so ids repeat.
    uint64_t id = 0;
    uint64_t start = 0;
    uint64_t end = 0;
    std::string pid;
    std::string tid;
    std::string name;

    // Resets every field but id and end; finish sets end before any row is built from it.
    void begin(const char* spanName) {
        name = spanName != nullptr ? spanName : "";
        start = ThreadUtils::getRdtsc();
        pid = std::to_string(ThreadUtils::getProcessId());
        tid = std::to_string(ThreadUtils::getThreadId());
    }
    void finish() { end = ThreadUtils::getRdtsc(); }
};

// Buffers rows and appends them to the two files on its own thread. The files
// exist (created by enableTracer) before the writer starts.
class CsvObjWriter {
public:
    CsvObjWriter(std::string framesPath, std::string tasksPath);
    // Stops the thread and writes what is still buffered.
    ~CsvObjWriter();

    void writeFrame(const CsvObj& obj);
    void writeTask(const CsvObj& obj);

private:
    void writeRoutine();
    bool bothActiveEmpty();
    // Writes one buffer; text that could not be written stays in it.
    void flushBuffer(std::string& buffer, const std::string& path);
    enum class Stream { Frames, Tasks };
    // Picks the active buffer of `stream` under the lock, as the writer may
    // swap it at any moment.
    void append(Stream stream, const std::string& row);

    Mutex mutex_;
    bool stop_ GUARDED_BY(mutex_) = false;
    Semaphore wake_;

    // Constant after construction.
    const std::string framesPath_;
    const std::string tasksPath_;

    std::thread thread_;

    // Producers append to the active buffer of each pair under mutex_; the
    // writer thread alone writes out the other one, without the lock.
    int activeFrames_ GUARDED_BY(mutex_) = 0;
    int activeTasks_ GUARDED_BY(mutex_) = 0;
    // Index 0 starts active and holds the header line, so the first flush of each file writes the
    // header before any row.
    std::string frames_[2];
    std::string tasks_[2];
};

// Process-wide tracer state, all under csvMutex.
std::mutex csvMutex;
std::map<uint64_t, std::shared_ptr<CsvObj>> csvRecords;
std::set<std::shared_ptr<CsvObj>> csvPool;
uint64_t csvCounter = 0;
std::shared_ptr<CsvObjWriter> globalCsvObjWriter;
// Read without the lock so that an idle tracer costs nothing.
std::atomic<bool> tracerOn{false};

CsvObjWriter::CsvObjWriter(std::string framesPath, std::string tasksPath)
    : framesPath_(std::move(framesPath)), tasksPath_(std::move(tasksPath)) {
    frames_[0] = "name,start_tsc.RDTSC,end_tsc\n";
    tasks_[0] = "name,start_tsc.RDTSC,end_tsc,pid,tid\n";
    // Started last so the thread sees the paths and buffers already initialised.
    thread_ = std::thread(&CsvObjWriter::writeRoutine, this);
}

CsvObjWriter::~CsvObjWriter() {
    {
        MutexLock hold(mutex_);
        stop_ = true;
    }
    wake_.post();
    thread_.join();
    // The thread has ended and no producer holds this writer any more.
    for (int i = 0; i < 2; ++i) {
        flushBuffer(frames_[1 - activeFrames_], framesPath_);
        flushBuffer(tasks_[1 - activeTasks_], tasksPath_);
        activeFrames_ = 1 - activeFrames_;
        activeTasks_ = 1 - activeTasks_;
    }
}

void CsvObjWriter::append(Stream stream, const std::string& row) {
    bool full;
    {
        MutexLock hold(mutex_);
        std::string& buffer = stream == Stream::Frames ? frames_[activeFrames_] : tasks_[activeTasks_];
        buffer += row;
        full = buffer.size() > kBufferWakeSize;
    }
    if (full) {
        wake_.post();
    }
}

void CsvObjWriter::writeFrame(const CsvObj& obj) {
    append(Stream::Frames, obj.name + "," + std::to_string(obj.start) + "," + std::to_string(obj.end) + "\n");
}

void CsvObjWriter::writeTask(const CsvObj& obj) {
    append(Stream::Tasks, obj.name + "," + std::to_string(obj.start) + "," + std::to_string(obj.end) + "," + obj.pid +
                              "," + obj.tid + "\n");
}

bool CsvObjWriter::bothActiveEmpty() {
    MutexLock hold(mutex_);
    return frames_[activeFrames_].empty() && tasks_[activeTasks_].empty();
}

void CsvObjWriter::writeRoutine() {
    ThreadUtils::setName("CsvObjWriter");
    ThreadUtils::saveThreadInfo("CsvObjWriter");
    for (;;) {
        {
            MutexLock hold(mutex_);
            if (stop_) {
                return;  // the destructor writes the rest
            }
        }
        // Returns after kWriteIntervalMs, or sooner on a post from a full buffer or from the
        // destructor.
        wake_.waitFor(kWriteIntervalMs);
        // With nothing to write there is no swap, so an idle writer only rechecks stop_.
        if (bothActiveEmpty()) {
            continue;
        }
        int framesToWrite;
        int tasksToWrite;
        {
            MutexLock hold(mutex_);
            // Swapping under the lock makes the old active buffer the writer's alone, while
            // producers fill the other one.
            framesToWrite = activeFrames_;
            tasksToWrite = activeTasks_;
            activeFrames_ = 1 - activeFrames_;
            activeTasks_ = 1 - activeTasks_;
        }
        flushBuffer(frames_[framesToWrite], framesPath_);
        flushBuffer(tasks_[tasksToWrite], tasksPath_);
    }
}

void CsvObjWriter::flushBuffer(std::string& buffer, const std::string& path) {
    if (buffer.empty()) {
        return;
    }
    // Only what appendToFile reports as written is erased. The rest stays at the front and goes
    // out ahead of newer rows the next time this buffer is flushed.
    long written = FileHelper::appendToFile(path, buffer);
    if (written > 0) {
        buffer.erase(0, static_cast<size_t>(written));
    }
}

std::shared_ptr<CsvObj> fetchCsvObject(uint64_t id) {
    std::lock_guard<std::mutex> hold(csvMutex);
    auto it = csvRecords.find(id);
    if (it == csvRecords.end()) {
        LOGE("Error: cannot find csvObj with id(%lu)", id);
        return nullptr;
    }
    std::shared_ptr<CsvObj> obj = it->second;
    // Removing the entry means a second TraceEndCsv with the same id finds nothing.
    csvRecords.erase(it);
    return obj;
}

uint64_t startCsvObject(const char* name) {
    std::lock_guard<std::mutex> hold(csvMutex);
    std::shared_ptr<CsvObj> obj;
    // Reuse takes the pooled object first in std::set order (pointer order) and keeps its id. For
    // example, once span 0 has ended and been pooled, the next begin returns 0 again.
    if (!csvPool.empty()) {
        obj = *csvPool.begin();
        csvPool.erase(csvPool.begin());
    } else {
        obj = std::make_shared<CsvObj>();
        obj->id = csvCounter++;
    }
    obj->begin(name);
    csvRecords[obj->id] = obj;
    return obj->id;
}

void finishCsvObject(uint64_t id) {
    std::shared_ptr<CsvObj> obj = fetchCsvObject(id);
    if (!obj) {
        LOGE("Error: cannot find csvObj with id(%lu)", id);
        return;
    }
    obj->finish();
    // The writer is copied under csvMutex and used outside it, so a concurrent disableTracer
    // cannot destroy it mid-write. If this is the last copy, its destructor runs here.
    std::shared_ptr<CsvObjWriter> writer;
    {
        std::lock_guard<std::mutex> hold(csvMutex);
        writer = globalCsvObjWriter;
    }
    if (writer) {
        writer->writeFrame(*obj);
        writer->writeTask(*obj);
    }
    // Pooled only after its rows are built, so no begin can rewrite it while it is being read.
    std::lock_guard<std::mutex> hold(csvMutex);
    csvPool.insert(obj);
}

// Creates both files; false (nothing left behind) when either exists.
bool createTraceFiles(std::string* framesPath, std::string* tasksPath) {
    std::string dir;
    try {
        dir = FileHelper::getTempDirectoryPath();
    } catch (const std::exception& e) {
        LOGE("Error: tracer stays off, no temporary directory: %s", e.what());
        return false;
    }
    // For example, pid 42 with /tmp as the directory gives
    // /tmp/vexa-42-frames-hostname-<host>.csv.
    std::string prefix = dir + "/vexa-" + std::to_string(ThreadUtils::getProcessId()) + "-";
    std::string suffix = "-hostname-" + ThreadUtils::getHostname() + ".csv";
    *framesPath = prefix + "frames" + suffix;
    *tasksPath = prefix + "tasks" + suffix;
    if (!FileHelper::createNewFile(*framesPath, kCsvFileMode)) {
        LOGE("Error: tracer stays off, cannot create %s", *framesPath);
        return false;
    }
    if (!FileHelper::createNewFile(*tasksPath, kCsvFileMode)) {
        LOGE("Error: tracer stays off, cannot create %s", *tasksPath);
        // Removes the frames file so a later enableTracer can create both files again.
        std::remove(framesPath->c_str());
        return false;
    }
    return true;
}

}  // namespace

bool enableTracer() {
    std::lock_guard<std::mutex> hold(csvMutex);
    // Already on: the existing files and writer stay as they are.
    if (globalCsvObjWriter) {
        return true;
    }
    std::string framesPath;
    std::string tasksPath;
    if (!createTraceFiles(&framesPath, &tasksPath)) {
        return false;
    }
    globalCsvObjWriter = std::make_shared<CsvObjWriter>(framesPath, tasksPath);
    // Set under csvMutex only after the writer is in place.
    tracerOn = true;
    return true;
}

void disableTracer() {
    std::shared_ptr<CsvObjWriter> writer;
    {
        std::lock_guard<std::mutex> hold(csvMutex);
        // Cleared first so new begin and end calls return at once. Spans begun earlier stay in
        // csvRecords unwritten, because TraceEndCsv checks this flag.
        tracerOn = false;
        writer = std::move(globalCsvObjWriter);
    }
    // The last holder (here, or a TraceEndCsv under way) flushes and joins.
    writer.reset();
}

bool isTracerOn() {
    return tracerOn;
}

unsigned long TraceBeginCsv(const char* name) {
    if (!tracerOn) {
        return 0;
    }
    return startCsvObject(name);
}

void TraceEndCsv(unsigned long id) {
    if (!tracerOn) {
        return;
    }
    finishCsvObject(id);
}

}  // namespace vexa
