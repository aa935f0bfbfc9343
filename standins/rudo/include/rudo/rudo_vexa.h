/* Stand-in for the accelerators' device-access library (librudo-vexa.so.0).
 *
 * It simulates USB accelerators in the calling process, so the service and
 * the client library run and are tested on machines without hardware.
 *
 * Devices. Without configuration there are three: "Fake0", "Fake1", "Fake2"
 * with ids 1, 2, 3, 512 MiB of memory, 40.0 degrees, throttling level 0 and
 * no extra latency. VEXA_RUDO_CONFIG may name a text file read on the first
 * call (and again by rdStandinReload, rudo/rudo_standin.h). '#' starts a
 * remark; each line is one of
 *   device NAME [id=N] [memory_mib=N] [temperature=F] [throttling=N] [latency_us=N]
 *   fail CALL [device=NAME] [nth=N | every=N] [times=N] [option=N] [length=N]
 *        [status=S]
 * The first "device" line replaces the default list; ids default to the
 * line's position (1, 2, ...); memory_mib is below 4096 because the memory
 * figures are 32-bit byte counts. A "fail" line makes CALL (a function name
 * of this header, or "*" for any) return S (default RD_ERROR) on every
 * matching call, only on the nth one when nth is given, or on every Nth one
 * (N, 2N, ...) with every; times= stops it after that many failures;
 * device= limits it to calls on that device and option= to the get-option
 * calls of that option. A failing call has no other effect. With length=
 * (and no status=) the get-option call succeeds but reports that length, as
 * a library that disagrees on a structure's size would. Several rules count
 * every call they match; the first that fires decides. So a second reset of
 * a device fails with "fail rdDeviceHWReset nth=2", and an input the device
 * cannot take for lack of memory with "fail rdGraphQueueInference
 * status=-3" (the input stays queued, as with any refused call). A file that
 * cannot be read or has a bad line is reported on stderr and leaves no
 * devices, so a mistake in a test's setup cannot go unnoticed.
 *
 * Inference. rdFifoWriteElem copies the input; rdGraphQueueInference takes
 * the oldest element of the input fifo, and its result is output byte i =
 * (input[i % inputSize] * 3 + i) mod 256, made at memory speed as it is read
 * (rdStandinExpectedOutput computes the same). The result becomes readable
 * after the graph's latency plus the device's latency; one device runs one
 * inference at a time, so results of a device are spaced by those latencies.
 *
 * Handles are opaque tokens, never reused within a process: a destroyed or
 * stale handle fails with RD_INVALID_HANDLE instead of touching freed memory.
 * After rdDeviceHWReset, rdDeviceHWResetbyDeviceID or rdDeviceResetAll every
 * handle made on that opening of the device (device, allocated graphs, bound
 * fifos) fails with RD_DEVICE_RESET, blocked calls wake with it, and the
 * device can be opened again. The destroy and close calls still free.
 *
 * Every call is thread-safe; one thread may write inputs while another blocks
 * reading results of the same graph.
 */
#ifndef VEXA_STANDIN_RUDO_VEXA_H
#define VEXA_STANDIN_RUDO_VEXA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RD_API __attribute__((visibility("default")))

typedef int32_t rdStatus_t;

/* Statuses. -3 and -6 keep their usual meaning; the library's own failures
 * lie at -1000 and below, clear of the callers' codes. */
enum {
    RD_OK = 0,
    RD_OUT_OF_MEMORY = -3, /* device memory too small for the graph */
    RD_TIMEOUT = -6,       /* wait longer than the common time-out */
    RD_ERROR = -1000,      /* unspecified failure (default injected status) */
    RD_INVALID_PARAMETERS = -1001,
    RD_INVALID_HANDLE = -1002, /* unknown, destroyed or stale handle */
    RD_DEVICE_NOT_FOUND = -1003,
    RD_DEVICE_BUSY = -1004,  /* already open */
    RD_DEVICE_RESET = -1005, /* the device was reset under this handle */
    RD_INVALID_GRAPH_FILE = -1006,
    RD_INVALID_BUFFER_SIZE = -1007,
    RD_UNSUPPORTED_OPTION = -1008,
    RD_INVALID_STATE = -1009, /* e.g. graph not allocated, fifo not bound */
    RD_DEVICE_CLOSED = -1010  /* the device was closed under this handle */
};

typedef struct rdDeviceHandle rdDeviceHandle_t;
typedef struct rdGraphHandle rdGraphHandle_t;
typedef struct rdFifoHandle rdFifoHandle_t;

/* One tensor: dimensions and its size in bytes. */
typedef struct {
    uint32_t n;
    uint32_t c;
    uint32_t w;
    uint32_t h;
    uint32_t totalSize;
} rdTensorDescriptor_t;

/* Global options: a 4-byte int each. */
enum {
    RD_GLOBAL_LOG_LEVEL = 0,      /* accepted and kept; the stand-in logs nothing */
    RD_GLOBAL_COMMON_TIMEOUT = 2, /* seconds, > 0; default 1 */
    RD_GLOBAL_ALLOC_TIMEOUT = 4   /* seconds, > 0; default 12; kept only */
};

/* Device options. Reads take a buffer and its capacity in *length and set
 * *length to the bytes written. */
enum {
    RD_RO_DEVICE_THERMAL_STATS = 2000,            /* up to 100 bytes: float temperature,
                                                     int32 throttling level, zeros */
    RD_RO_DEVICE_THERMAL_THROTTLING_LEVEL = 2001, /* int32 */
    RD_RO_DEVICE_CURRENT_MEMORY_USED = 2003,      /* uint32 bytes */
    RD_RO_DEVICE_MEMORY_SIZE = 2004,              /* uint32 bytes */
    RD_RW_ENABLE_ASYNC_DMA = 2100                 /* int32 0 or 1 (set only) */
};

/* Graph options (reads as for devices). */
enum {
    RD_RO_GRAPH_TIME_TAKEN = 1001,   /* floats in ms: element i is i times the
                                        inference time, cut to the capacity */
    RD_RO_GRAPH_INPUT_COUNT = 1002,  /* int32, always 1 */
    RD_RO_GRAPH_OUTPUT_COUNT = 1003, /* int32, always 1 */
    RD_RO_GRAPH_INPUT_TENSOR_DESCRIPTORS = 1004,
    RD_RO_GRAPH_OUTPUT_TENSOR_DESCRIPTORS = 1005,
    RD_RO_GRAPH_DEBUG_INFO = 1006,            /* text "inferences=N latency_us=N",
                                                 zero-padded to the graph's debug size,
                                                 cut to the capacity */
    RD_RO_GRAPH_TIME_TAKEN_ARRAY_SIZE = 1011, /* uint32 bytes */
    RD_RW_GRAPH_EXECUTORS_NUM = 1110          /* int32, set before allocation */
};

/* Parts of a graph file for rdGraphGetInfoSize. */
enum { RD_DEBUG_INFO_SIZE = 0, RD_TIMETAKEN_SIZE = 1, RD_THERMAL_SIZE = 2, RD_NINTPUT_SIZE = 3, RD_NOUTPUT_SIZE = 4 };

/* Fifo types. */
enum {
    RD_FIFO_HOST_RO = 0, /* results: the host reads */
    RD_FIFO_HOST_WO = 1  /* inputs: the host writes */
};

RD_API rdStatus_t rdGlobalSetOption(int option, const void* data, uint32_t length);
/* Accepts any flags; nothing else depends on it having been called. */
RD_API rdStatus_t rdPlatformInit(int flags);
/* Resets every device (see above); 0. */
RD_API rdStatus_t rdDeviceResetAll(void);
/* 0 when at least one accelerator is configured, else RD_DEVICE_NOT_FOUND. */
RD_API rdStatus_t rdCheckDevice(void);

/* Opens the device of that name; RD_DEVICE_NOT_FOUND, RD_DEVICE_BUSY while an
 * earlier opening is neither closed nor reset. */
RD_API rdStatus_t rdDeviceOpenBooted(rdDeviceHandle_t** device, const char* name);
RD_API rdStatus_t rdDeviceGetId(rdDeviceHandle_t* device, uint32_t* id);
RD_API rdStatus_t rdDeviceGetOption(rdDeviceHandle_t* device, int option, void* data, uint32_t* length);
RD_API rdStatus_t rdDeviceSetOption(rdDeviceHandle_t* device, int option, const void* data, uint32_t length);
/* Ends the opening; graphs and fifos made on it then fail with RD_DEVICE_CLOSED
 * (they still have to be destroyed). Closing twice or after a reset is 0. */
RD_API rdStatus_t rdDeviceClose(rdDeviceHandle_t* device);
/* Closes when still open, frees the handle and sets *device to NULL. */
RD_API rdStatus_t rdDeviceDestroy(rdDeviceHandle_t** device);
/* Resets the device of an open handle; 0 also when it was already reset. */
RD_API rdStatus_t rdDeviceHWReset(rdDeviceHandle_t* device);
/* Resets the device of that id whether or not it is open; RD_DEVICE_NOT_FOUND. */
RD_API rdStatus_t rdDeviceHWResetbyDeviceID(uint32_t deviceId);

/* Reads one part's size in bytes from graph-file bytes (see
 * rudo/rudo_graph_file.h) into *infoSize, and into *count its elements
 * (tensors for input and output, floats for time taken, bytes otherwise).
 * RD_INVALID_GRAPH_FILE for malformed bytes, RD_UNSUPPORTED_OPTION. */
RD_API rdStatus_t rdGraphGetInfoSize(const void* graphData, uint32_t graphSize, int option, int* infoSize, int* count);
RD_API rdStatus_t rdGraphCreate(const char* name, rdGraphHandle_t** graph);
RD_API rdStatus_t rdGraphSetOption(rdGraphHandle_t* graph, int option, const void* data, uint32_t length);
/* Loads the graph file onto the device: RD_INVALID_GRAPH_FILE, RD_OUT_OF_MEMORY
 * when its memory footprint does not fit, RD_INVALID_STATE when the graph is
 * already allocated. The device's memory in use grows by the footprint. */
RD_API rdStatus_t rdGraphAllocate(rdDeviceHandle_t* device, rdGraphHandle_t* graph, const void* graphData,
                                  uint32_t graphSize);
RD_API rdStatus_t rdGraphGetOption(rdGraphHandle_t* graph, int option, void* data, uint32_t* length);
/* Runs one inference: inCount and outCount must be 1, the fifos bound to the
 * graph's device with the graph's input and output sizes. Takes the oldest
 * input (RD_INVALID_STATE when there is none); waits while the output fifo is
 * full (RD_TIMEOUT after the common time-out). */
RD_API rdStatus_t rdGraphQueueInference(rdGraphHandle_t* graph, rdFifoHandle_t** fifoIn, uint32_t inCount,
                                        rdFifoHandle_t** fifoOut, uint32_t outCount);
/* Frees the graph and, while its device is open, the device memory it held;
 * sets *graph to NULL. */
RD_API rdStatus_t rdGraphDestroy(rdGraphHandle_t** graph);

RD_API rdStatus_t rdFifoCreate(const char* name, int type, rdFifoHandle_t** fifo);
/* Binds the fifo to the device with room for capacity elements of
 * descriptor->totalSize bytes each. */
RD_API rdStatus_t rdFifoAllocate(rdFifoHandle_t* fifo, rdDeviceHandle_t* device, const rdTensorDescriptor_t* descriptor,
                                 uint32_t capacity);
/* Copies *length bytes (exactly the element size, else RD_INVALID_BUFFER_SIZE)
 * into an input fifo with the user parameter; waits while the fifo is full
 * (RD_TIMEOUT after the common time-out). */
RD_API rdStatus_t rdFifoWriteElem(rdFifoHandle_t* fifo, const void* data, uint32_t* length, uint64_t userParam);
/* The same, reading the input from an ION (or any mappable) descriptor. */
RD_API rdStatus_t rdFifoWriteIonElem(rdFifoHandle_t* fifo, int64_t ionFd, uint32_t* length, uint64_t userParam);
/* Waits for the oldest result of an output fifo, copies it into data
 * (capacity *length, at least the element size, else RD_INVALID_BUFFER_SIZE
 * and nothing is taken), sets *length to its size and *userParam to the
 * parameter written with its input. RD_TIMEOUT after the common time-out;
 * RD_DEVICE_RESET when the device is reset meanwhile; RD_INVALID_HANDLE when
 * the fifo is destroyed meanwhile. */
RD_API rdStatus_t rdFifoReadElem(rdFifoHandle_t* fifo, void* data, uint32_t* length, uint64_t* userParam);
/* The same, writing the result into an ION (or any mappable) descriptor of at
 * least *length bytes. */
RD_API rdStatus_t rdFifoReadIonElem(rdFifoHandle_t* fifo, int64_t ionFd, uint32_t* length, uint64_t* userParam);
/* Frees the fifo with its pending elements, wakes its waiters and sets *fifo
 * to NULL. */
RD_API rdStatus_t rdFifoDestroy(rdFifoHandle_t** fifo);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_STANDIN_RUDO_VEXA_H */
