// Optional timing tracer: named spans written as rows of two CSV files in the
// temporary directory.
//
// Files (created when the tracer is enabled, never through an existing entry):
//   <tmp>/vexa-<pid>-frames-hostname-<host>.csv  "name,start_tsc.RDTSC,end_tsc"
//   <tmp>/vexa-<pid>-tasks-hostname-<host>.csv   "name,start_tsc.RDTSC,end_tsc,pid,tid"
// Every closed span becomes one row in each file. Readings are raw
// time-stamp-counter cycles. A writer thread appends buffered rows every 2 s,
// or sooner once a buffer holds 1 MiB; it is named "CsvObjWriter" and recorded
// in "thread.info" (in the working directory).
#pragma once

#include <cstdint>

namespace vexa {

// Turns the tracer on (once; later calls return true and do nothing). Both
// files are created exclusively; when the temporary directory cannot be
// found or either file already exists, logs an "Error: " line, creates
// nothing and leaves the tracer off (false). Thread-safe.
bool enableTracer();

// Turns the tracer off: stops the writer thread and writes every buffered row
// before returning. Spans still open are not written. Also happens at
// process exit. Thread-safe.
void disableTracer();

// True while the tracer is on. Any thread.
bool isTracerOn();

// Opens a span named `name` (null counts as "") and returns its id: ids start
// at 0 and are reused with their pooled spans. Returns 0 and records nothing
// while the tracer is off. Any thread; a short locked map operation.
unsigned long TraceBeginCsv(const char* name);

// Closes span `id` and queues its rows. Nothing while the tracer is off. An
// unknown id logs "Error: cannot find csvObj with id(%lu)" twice. Any thread.
void TraceEndCsv(unsigned long id);

// TraceBeginCsv with the name `makeName()` returns (a std::string), made only
// while the tracer is on: a name built for a tracer that is off costs a hot
// path allocations for nothing.
template <class MakeName>
unsigned long TraceBeginCsvNamed(MakeName&& makeName) {
    return isTracerOn() ? TraceBeginCsv(makeName().c_str()) : 0;
}

}  // namespace vexa

using vexa::disableTracer;
using vexa::enableTracer;
using vexa::isTracerOn;
using vexa::TraceBeginCsv;
using vexa::TraceBeginCsvNamed;
using vexa::TraceEndCsv;
