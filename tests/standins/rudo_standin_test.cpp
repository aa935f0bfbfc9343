// The device-access stand-in: devices, graph files, inference through the
// fifos, time-outs, injected failures, resets and the ION path.
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <ion/ion.h>

#include "rudo/rudo_graph_file.h"
#include "rudo/rudo_standin.h"
#include "rudo/rudo_vexa.h"
#include "tests/common/ShellCommand.h"
#include "tests/common/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Holds the handles that load creates for one graph. Whoever holds a Loaded owns them; several
// tests pass them to rdFifoDestroy and rdGraphDestroy, which set the pointers to null.
struct Loaded {
    rdGraphHandle_t* graph = nullptr;
    rdFifoHandle_t* in = nullptr;
    rdFifoHandle_t* out = nullptr;
};

class RudoStandinTest : public ::testing::Test {
protected:
    // VEXA_RUDO_CONFIG is unset before the reload, so a file left named by an earlier test cannot
    // shape this one; a failed reload stops the test at once.
    void SetUp() override {
        unsetenv("VEXA_RUDO_CONFIG");
        ASSERT_EQ(rdStandinReload(), 0);
    }
    // Undoes any configuration the test installed. The reload's status is ignored here because the
    // test is already over.
    void TearDown() override {
        unsetenv("VEXA_RUDO_CONFIG");
        rdStandinReload();
    }

    int useConfig(const std::string& text) {
        setenv("VEXA_RUDO_CONFIG", dir.write("rudo.conf", text).c_str(), 1);
        return rdStandinReload();
    }

    // A failed open is recorded without stopping the test, so the returned handle may be null.
    rdDeviceHandle_t* open(const char* name) {
        rdDeviceHandle_t* device = nullptr;
        EXPECT_EQ(rdDeviceOpenBooted(&device, name), RD_OK) << name;
        return device;
    }

    // Allocates a graph with its two fifos as the accelerator device does.
    Loaded load(rdDeviceHandle_t* device, const rudo::GraphFileInfo& info, uint32_t capacity = 4) {
        Loaded l;
        // Builds the graph-file bytes from info. The fields the test leaves unset keep the
        // GraphFileInfo defaults.
        std::vector<uint8_t> bytes = rudo::encodeGraphFile(info);
        // The executor count is an int32_t, so its length is 4.
        int32_t two = 2;
        EXPECT_EQ(rdGraphCreate("firstGraph", &l.graph), RD_OK);
        EXPECT_EQ(rdGraphSetOption(l.graph, RD_RW_GRAPH_EXECUTORS_NUM, &two, 4), RD_OK);
        EXPECT_EQ(rdGraphAllocate(device, l.graph, bytes.data(), uint32_t(bytes.size())), RD_OK);
        // The fifos are sized from the descriptors the allocated graph reports, so they always
        // match the graph's tensors. length is reset before the second query because the get call
        // writes a length back.
        rdTensorDescriptor_t inDesc{}, outDesc{};
        uint32_t length = sizeof inDesc;
        EXPECT_EQ(rdGraphGetOption(l.graph, RD_RO_GRAPH_INPUT_TENSOR_DESCRIPTORS, &inDesc, &length), RD_OK);
        length = sizeof outDesc;
        EXPECT_EQ(rdGraphGetOption(l.graph, RD_RO_GRAPH_OUTPUT_TENSOR_DESCRIPTORS, &outDesc, &length), RD_OK);
        // The input fifo is write-only for the host and the output fifo read-only. capacity is how
        // many elements each holds: with capacity 2, a third write times out.
        EXPECT_EQ(rdFifoCreate("fifoIn", RD_FIFO_HOST_WO, &l.in), RD_OK);
        EXPECT_EQ(rdFifoAllocate(l.in, device, &inDesc, capacity), RD_OK);
        EXPECT_EQ(rdFifoCreate("fifoOut", RD_FIFO_HOST_RO, &l.out), RD_OK);
        EXPECT_EQ(rdFifoAllocate(l.out, device, &outDesc, capacity), RD_OK);
        return l;
    }

    // Writes one input and queues one inference, returning the first status that is not RD_OK. The
    // input is taken by value so callers can pass a braced list such as {1, 2, 3, 4}.
    static rdStatus_t run(const Loaded& l, std::vector<uint8_t> input, uint64_t param) {
        uint32_t length = uint32_t(input.size());
        rdStatus_t rc = rdFifoWriteElem(l.in, input.data(), &length, param);
        if (rc != RD_OK)
            return rc;
        // rdGraphQueueInference takes arrays of fifo handles, so the address of one local serves
        // as an array of length one.
        rdFifoHandle_t* in = l.in;
        rdFifoHandle_t* out = l.out;
        return rdGraphQueueInference(l.graph, &in, 1, &out, 1);
    }

    // Returns 0 when the query fails; the failure is still recorded by the EXPECT.
    static uint32_t memoryUsed(rdDeviceHandle_t* device) {
        uint32_t used = 0, length = 4;
        EXPECT_EQ(rdDeviceGetOption(device, RD_RO_DEVICE_CURRENT_MEMORY_USED, &used, &length), RD_OK);
        return used;
    }

    // Per-test temporary directory for rudo.conf, graph files and the simulated bus file.
    vexa_test::TempDir dir;
};

// Byte i is seed + 13·i, wrapped to a byte. With seed 5 this gives 5, 18, 31, …, so a byte moved
// to the wrong place shows up as a mismatch.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(seed + i * 13);
    return bytes;
}

// What the header promises: output byte i = (input[i % inputSize] * 3 + i) mod 256.
std::vector<uint8_t> expected(const std::vector<uint8_t>& in, size_t outSize) {
    // Input bytes repeat when the output is longer than the input. For example, with input {5,
    // 18}, byte 3 is 18·3 + 3 = 57.
    std::vector<uint8_t> out(outSize);
    for (size_t i = 0; i < outSize; ++i)
        out[i] = uint8_t(in[i % in.size()] * 3 + i);
    return out;
}

// Default device figures, thermal data, a busy second open, and the life of a handle through close
// and destroy.
TEST_F(RudoStandinTest, OpenReportsFiguresAndCloseFreesTheDevice) {
    EXPECT_EQ(rdCheckDevice(), RD_OK);
    rdDeviceHandle_t* device = open("Fake1");
    uint32_t id = 0, size = 0, length = 4;
    EXPECT_EQ(rdDeviceGetId(device, &id), RD_OK);
    // Fake1 is the second default device and reports id 2; the injected-failure test relies on
    // Fake0 being 1 and Fake1 being 2.
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(rdDeviceGetOption(device, RD_RO_DEVICE_MEMORY_SIZE, &size, &length), RD_OK);
    // 512 << 20 is 536870912 bytes.
    EXPECT_EQ(size, 512u << 20);
    EXPECT_EQ(memoryUsed(device), 0u);
    int32_t asyncDma = 0;
    EXPECT_EQ(rdDeviceSetOption(device, RD_RW_ENABLE_ASYNC_DMA, &asyncDma, 4), RD_OK);

    // Thermal values set through the hook are visible on a handle that is already open.
    ASSERT_EQ(rdStandinSetThermal("Fake1", 71.5f, 2), 0);
    uint8_t stats[100] = {};
    length = sizeof stats;
    EXPECT_EQ(rdDeviceGetOption(device, RD_RO_DEVICE_THERMAL_STATS, stats, &length), RD_OK);
    float temperature = 0;
    // The first four bytes of the thermal stats hold the temperature as a float; the call reports
    // all 100 bytes.
    std::memcpy(&temperature, stats, 4);
    EXPECT_EQ(length, 100u);
    EXPECT_FLOAT_EQ(temperature, 71.5f);
    int32_t level = 0;
    length = 4;
    EXPECT_EQ(rdDeviceGetOption(device, RD_RO_DEVICE_THERMAL_THROTTLING_LEVEL, &level, &length), RD_OK);
    EXPECT_EQ(level, 2);

    rdDeviceHandle_t* second = nullptr;
    // While a device is open, a second open of the same name is refused.
    EXPECT_EQ(rdDeviceOpenBooted(&second, "Fake1"), RD_DEVICE_BUSY);
    EXPECT_EQ(rdDeviceOpenBooted(&second, "Nope"), RD_DEVICE_NOT_FOUND);
    // A copy is kept because rdDeviceDestroy nulls the pointer it is given.
    rdDeviceHandle_t* stale = device;
    EXPECT_EQ(rdDeviceClose(device), RD_OK);
    // A closed but not yet destroyed handle answers RD_DEVICE_CLOSED. Once destroyed, the stale
    // copy answers RD_INVALID_HANDLE, even to a second destroy.
    EXPECT_EQ(rdDeviceGetId(device, &id), RD_DEVICE_CLOSED);
    EXPECT_EQ(rdDeviceDestroy(&device), RD_OK);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(rdDeviceGetId(stale, &id), RD_INVALID_HANDLE);
    EXPECT_EQ(rdDeviceDestroy(&stale), RD_INVALID_HANDLE);
    // After destroy the name can be opened again.
    device = open("Fake1");
    EXPECT_EQ(rdDeviceDestroy(&device), RD_OK);
}

// A configuration file lists devices as "device NAME key=value…" and may hold '#' lines.
TEST_F(RudoStandinTest, ConfigurationFileSetsDevicesAndRejectsMistakes) {
    ASSERT_EQ(useConfig("# two devices\n"
                        "device npu-a id=77 memory_mib=64 temperature=55.5 latency_us=10\n"
                        "device npu-b\n"),
              0);
    rdDeviceHandle_t* device = nullptr;
    // The configured devices replace the defaults, so Fake0 no longer exists.
    EXPECT_EQ(rdDeviceOpenBooted(&device, "Fake0"), RD_DEVICE_NOT_FOUND);
    device = open("npu-a");
    uint32_t id = 0, size = 0, length = 4;
    EXPECT_EQ(rdDeviceGetId(device, &id), RD_OK);
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(rdDeviceGetOption(device, RD_RO_DEVICE_MEMORY_SIZE, &size, &length), RD_OK);
    EXPECT_EQ(size, 64u << 20);
    rdDeviceHandle_t* other = open("npu-b");
    EXPECT_EQ(rdDeviceGetId(other, &id), RD_OK);
    // npu-b sets no id and gets 2, as the second device line.
    EXPECT_EQ(id, 2u) << "ids default to the line's position";

    // The rejected lines are: a device with no name, too much memory, an unknown key, a
    // non-numeric nth, and an unknown keyword.
    for (const char* bad : {"device\n", "device x memory_mib=4096\n", "device x colour=red\n",
                            "fail rdDeviceGetId nth=x\n", "reboot now\n"}) {
        EXPECT_EQ(useConfig(bad), -1) << bad;
        // After a rejected file no device is found: neither the previous configuration nor the
        // defaults remain.
        EXPECT_EQ(rdCheckDevice(), RD_DEVICE_NOT_FOUND) << bad;
    }
    // A named file that does not exist is also an error.
    setenv("VEXA_RUDO_CONFIG", dir.file("missing").c_str(), 1);
    EXPECT_EQ(rdStandinReload(), -1);
}

// Per-option size and count read straight from graph-file bytes, and rejection of damaged headers.
TEST_F(RudoStandinTest, GraphInfoSizesComeFromTheFileAndMalformedBytesFail) {
    rudo::GraphFileInfo info;
    info.inputSize = 300;
    info.outputSize = 20;
    info.timeTakenSize = 12;
    info.debugSize = 7;
    info.thermalSize = 100;
    info.payloadSize = 33;
    std::string path = dir.file("g.graph");
    std::string error;
    ASSERT_TRUE(rudo::writeGraphFile(path, info, &error)) << error;
    std::vector<char> file;
    {
        std::ifstream in(path, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The file is the fixed header followed by exactly payloadSize bytes.
    ASSERT_EQ(file.size(), rudo::kGraphFileHeaderSize + 33);

    // count is size divided by the element size. Time taken is floats, so 12 bytes give 3; debug
    // and thermal data are bytes, so 7 bytes give 7 and 100 give 100.
    struct Case {
        int option;
        int size;
        int count;
    } cases[] = {
        {RD_NINTPUT_SIZE, 300, 1},  {RD_NOUTPUT_SIZE, 20, 1},    {RD_TIMETAKEN_SIZE, 12, 3},
        {RD_DEBUG_INFO_SIZE, 7, 7}, {RD_THERMAL_SIZE, 100, 100},
    };
    for (const Case& c : cases) {
        int size = -1, count = -1;
        EXPECT_EQ(rdGraphGetInfoSize(file.data(), uint32_t(file.size()), c.option, &size, &count), RD_OK);
        EXPECT_EQ(size, c.size) << c.option;
        EXPECT_EQ(count, c.count) << c.option;
    }
    int size = 0, count = 0;
    // 9 is not one of the info options, so it is refused.
    EXPECT_EQ(rdGraphGetInfoSize(file.data(), uint32_t(file.size()), 9, &size, &count), RD_UNSUPPORTED_OPTION);

    // Each case damages a copy of the good file; the labels name the header field at each offset.
    struct Malformed {
        const char* what;
        size_t offset;  // byte to change, or the new length when truncating
        uint8_t value;
        bool truncate;
    } malformed[] = {
        {"magic", 0, 'X', false},
        {"version", 4, 2, false},
        {"zero input size", 8, 0, false},
        {"time taken not floats", 16, 13, false},
        {"thermal over 100", 24, 101, false},
        {"payload size", 36, 34, false},
        {"truncated payload", 50, 0, true},
        {"truncated header", 20, 0, true},
    };
    // Every damaged copy is rejected with RD_INVALID_GRAPH_FILE, whatever option is asked for.
    for (const Malformed& m : malformed) {
        std::vector<char> bytes = file;
        if (m.truncate) {
            bytes.resize(m.offset);
        } else {
            // The field holds 300, which does not fit in one byte, so zeroing a single byte cannot
            // make the size zero; all four bytes are cleared first.
            if (m.offset == 8)  // clear the whole 32-bit field
                std::memset(&bytes[8], 0, 4);
            bytes[m.offset] = char(m.value);
        }
        EXPECT_EQ(rdGraphGetInfoSize(bytes.data(), uint32_t(bytes.size()), RD_NINTPUT_SIZE, &size, &count),
                  RD_INVALID_GRAPH_FILE)
            << m.what;
    }
    // A null buffer of length zero is an invalid file, not a crash.
    EXPECT_EQ(rdGraphGetInfoSize(nullptr, 0, RD_NINTPUT_SIZE, &size, &count), RD_INVALID_GRAPH_FILE);
}

// Runs the built graph-writing tool and parses what it writes.
TEST_F(RudoStandinTest, MakeGraphToolWritesTheGivenSizes) {
    const std::string tool = std::string(VEXA_BUILD_DIR) + "/standins/rudo/vexa_make_graph";
    const std::string out = dir.file("tool.graph");
    // With no arguments the tool uses 1024-byte tensors, 16 MiB and 1000 µs. A zero input, a
    // thermal size over 100, a negative value or an unknown flag make it exit non-zero.
    struct Case {
        const char* args;
        bool ok;
        uint32_t input, output, memoryMiB, latencyUs;
    } cases[] = {
        {"--input 3 --output 5 --memory-mib 7 --latency-us 9", true, 3, 5, 7, 9},
        {"", true, 1024, 1024, 16, 1000},
        {"--input 0", false, 0, 0, 0, 0},
        {"--thermal 101", false, 0, 0, 0, 0},
        {"--input -4", false, 0, 0, 0, 0},
        {"--colour 1", false, 0, 0, 0, 0},
    };
    // The output is unlinked before each run, so a failing run cannot leave an earlier case's file
    // to parse. A missing file reads as no bytes, and those must fail to parse.
    for (const Case& c : cases) {
        ::unlink(out.c_str());
        std::string command = tool + " -o " + out + " " + c.args + " 2>/dev/null";
        // std::system returns 0 only for a zero exit status; error messages are sent to /dev/null.
        EXPECT_EQ(std::system(command.c_str()) == 0, c.ok) << c.args;
        std::ifstream in(out, std::ios::binary);
        std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        rudo::GraphFileInfo info;
        // A run expected to succeed must also leave a parseable file; one expected to fail must
        // leave none.
        EXPECT_EQ(rudo::parseGraphFile(bytes.data(), bytes.size(), &info), c.ok) << c.args;
        if (c.ok) {
            EXPECT_EQ(info.inputSize, c.input) << c.args;
            EXPECT_EQ(info.outputSize, c.output) << c.args;
            EXPECT_EQ(info.memoryMiB, c.memoryMiB) << c.args;
            EXPECT_EQ(info.latencyUs, c.latencyUs) << c.args;
        }
    }
}

// Asking for help is not a mistake: the usage on standard output, status 0,
// no file written even when one is named.
TEST_F(RudoStandinTest, MakeGraphToolHelpPrintsTheUsage) {
    // The same tool binary as in the previous test, from the build tree.
    const std::string tool = std::string(VEXA_BUILD_DIR) + "/standins/rudo/vexa_make_graph";
    const std::string out = dir.file("help.graph");
    // The last form names an output file before --help, to show help wins and nothing is written.
    for (const std::string& args : {std::string("--help"), std::string("-h"), "-o " + out + " --help"}) {
        // Standard output only: the usage must not be on standard error.
        vexa_test::CommandResult r = vexa_test::runShell(tool + " " + args + " 2>/dev/null");
        EXPECT_EQ(0, r.status) << args;
        // Position 0 means the output begins with the usage line.
        EXPECT_EQ(0u, r.output.find("usage: vexa_make_graph -o FILE")) << args << ": " << r.output;
        EXPECT_EQ(std::string::npos, r.output.find("bad argument")) << args;
        // A non-zero access result means no file was created.
        EXPECT_NE(0, ::access(out.c_str(), F_OK)) << args;
    }
}

// The result is made sixteen bytes at a time and a chunk of the input at a
// time: sizes around those steps, inputs smaller and larger than outputs,
// and several inputs in flight whose memory the writer reuses at once.
TEST_F(RudoStandinTest, EveryResultByteFollowsTheFormulaWhateverTheSizes) {
    // Each case gets a fresh graph on the same open device.
    rdDeviceHandle_t* device = open("Fake0");
    // The sizes sit around 16 and 32, have inputs both shorter and longer than outputs, and reach
    // past one MiB.
    struct Case {
        uint32_t in;
        uint32_t out;
    } cases[] = {{1, 1},
                 {1, 40},
                 {15, 15},
                 {16, 16},
                 {17, 17},
                 {31, 31},
                 {32, 32},
                 {33, 33},
                 {32, 100},
                 {65, 200},
                 {10, 300},
                 {33, 250},
                 {300, 20},
                 {4096, 4096},
                 {4095, 8192},
                 {(1u << 20) + 3, (1u << 20) + 3},
                 {1u << 20, (3u << 20) + 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
        rudo::GraphFileInfo info;
        info.inputSize = c.in;
        info.outputSize = c.out;
        // Each graph reserves 1 MiB, and the loop destroys it at the end of the case, so memory
        // never runs out across cases.
        info.memoryMiB = 1;
        Loaded l = load(device, info);
        // All three inputs are queued before any result is read; load's default capacity of 4
        // holds them.
        std::vector<uint8_t> inputs[3];
        std::vector<uint8_t> written(c.in);
        for (int k = 0; k < 3; ++k) {
            inputs[k] = pattern(c.in, uint8_t(11 * k + 1));
            // One host buffer is reused for every write and overwritten right after it. The
            // results still follow the original inputs, which shows each write was copied.
            written = inputs[k];
            uint32_t length = c.in;
            ASSERT_EQ(rdFifoWriteElem(l.in, written.data(), &length, 100 + k), RD_OK);
            std::fill(written.begin(), written.end(), 0xEE);  // the stand-in kept its own copy
            rdFifoHandle_t* in = l.in;
            rdFifoHandle_t* out = l.out;
            ASSERT_EQ(rdGraphQueueInference(l.graph, &in, 1, &out, 1), RD_OK);
        }
        for (int k = 0; k < 3; ++k) {
            // The buffer is 7 bytes longer than the output and filled with 0xCC. The read must
            // report the true length and leave those extra bytes untouched.
            std::vector<uint8_t> output(c.out + 7, 0xCC);
            uint32_t length = c.out + 7;
            uint64_t param = 0;
            ASSERT_EQ(rdFifoReadElem(l.out, output.data(), &length, &param), RD_OK);
            EXPECT_EQ(length, c.out);
            // Results come back in queueing order, each carrying the parameter given with its
            // input.
            EXPECT_EQ(param, uint64_t(100 + k));
            EXPECT_TRUE(std::vector<uint8_t>(output.begin(), output.begin() + c.out) == expected(inputs[k], c.out));
            EXPECT_EQ(std::vector<uint8_t>(7, 0xCC), std::vector<uint8_t>(output.begin() + c.out, output.end()));
        }
        // Destroying the graph each round frees its memory for the next case.
        EXPECT_EQ(rdFifoDestroy(&l.in), RD_OK);
        EXPECT_EQ(rdFifoDestroy(&l.out), RD_OK);
        EXPECT_EQ(rdGraphDestroy(&l.graph), RD_OK);
    }
}

// One inference with 20000 µs latency, then the auxiliary data the graph reports afterwards.
TEST_F(RudoStandinTest, InferenceGivesTheDocumentedOutputAndAuxiliaryData) {
    rdDeviceHandle_t* device = open("Fake0");
    rudo::GraphFileInfo info;
    info.inputSize = 10;
    info.outputSize = 300;
    info.timeTakenSize = 16;
    info.debugSize = 40;
    info.memoryMiB = 24;
    info.latencyUs = 20000;
    Loaded l = load(device, info);
    // Allocating the graph charges memoryMiB against the device: 24 << 20 bytes.
    EXPECT_EQ(memoryUsed(device), 24u << 20);

    int32_t count = 0;
    uint32_t length = 4;
    EXPECT_EQ(rdGraphGetOption(l.graph, RD_RO_GRAPH_INPUT_COUNT, &count, &length), RD_OK);
    EXPECT_EQ(count, 1);

    std::vector<uint8_t> input = pattern(10, 5);
    Clock::time_point start = Clock::now();
    // All 64 bits of the parameter must round-trip.
    ASSERT_EQ(run(l, input, 0xfeedface12345678ull), RD_OK);
    std::vector<uint8_t> output(300);
    uint64_t param = 0;
    length = 300;
    ASSERT_EQ(rdFifoReadElem(l.out, output.data(), &length, &param), RD_OK);
    // The result is not readable before the configured latency of 20 ms.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20)) << "result before the latency";
    EXPECT_EQ(length, 300u);
    EXPECT_EQ(param, 0xfeedface12345678ull);
    EXPECT_EQ(output, expected(input, 300));
    std::vector<uint8_t> viaHook(300);
    // The test hook computes the same formula, for callers that need it outside a graph.
    rdStandinExpectedOutput(input.data(), 10, viaHook.data(), 300);
    EXPECT_EQ(viaHook, output);

    uint32_t arraySize = 0;
    length = 4;
    // 16 bytes of time-taken data are four floats.
    EXPECT_EQ(rdGraphGetOption(l.graph, RD_RO_GRAPH_TIME_TAKEN_ARRAY_SIZE, &arraySize, &length), RD_OK);
    EXPECT_EQ(arraySize, 16u);
    float stamps[4] = {};
    length = sizeof stamps;
    EXPECT_EQ(rdGraphGetOption(l.graph, RD_RO_GRAPH_TIME_TAKEN, stamps, &length), RD_OK);
    EXPECT_EQ(length, 16u);
    // The last two stamps differ by the latency in milliseconds: 20000 µs gives 20.0.
    EXPECT_FLOAT_EQ(stamps[3] - stamps[2], 20.0f) << "the last two stamps give the inference time";

    // The array is zeroed so the 12 copied characters form a terminated string.
    char debug[64] = {};
    length = 12;  // cut to the capacity
    EXPECT_EQ(rdGraphGetOption(l.graph, RD_RO_GRAPH_DEBUG_INFO, debug, &length), RD_OK);
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(std::string(debug), "inferences=1");

    rdTensorDescriptor_t descriptor{};
    // Asking for a descriptor with too short a buffer is an error, not a partial copy.
    length = 10;  // too small for one descriptor
    EXPECT_EQ(rdGraphGetOption(l.graph, RD_RO_GRAPH_OUTPUT_TENSOR_DESCRIPTORS, &descriptor, &length),
              RD_INVALID_BUFFER_SIZE);

    // A 9-byte element for a 10-byte input is refused. With nothing queued, the inference that
    // follows finds no input.
    std::vector<uint8_t> wrongSize(9);
    length = 9;
    EXPECT_EQ(rdFifoWriteElem(l.in, wrongSize.data(), &length, 1), RD_INVALID_BUFFER_SIZE);
    rdFifoHandle_t* in = l.in;
    rdFifoHandle_t* out = l.out;
    // RD_INVALID_STATE means the queue call found no input waiting.
    EXPECT_EQ(rdGraphQueueInference(l.graph, &in, 1, &out, 1), RD_INVALID_STATE) << "no input";

    EXPECT_EQ(rdFifoDestroy(&l.in), RD_OK);
    EXPECT_EQ(rdFifoDestroy(&l.out), RD_OK);
    EXPECT_EQ(rdGraphDestroy(&l.graph), RD_OK);
    EXPECT_EQ(l.graph, nullptr);
    // Destroying the graph returns its 24 MiB, bringing the device back to zero.
    EXPECT_EQ(memoryUsed(device), 0u);
    rdDeviceDestroy(&device);
}

// Allocation fails once a graph needs more than the device has left free.
TEST_F(RudoStandinTest, GraphBeyondFreeMemoryIsOutOfMemory) {
    ASSERT_EQ(useConfig("device small memory_mib=40\n"), 0);
    rdDeviceHandle_t* device = open("small");
    rudo::GraphFileInfo info;
    info.memoryMiB = 30;
    // The first graph takes 30 of the 40 MiB, leaving 10 MiB, too little for a second 30 MiB
    // graph.
    load(device, info);
    std::vector<uint8_t> bytes = rudo::encodeGraphFile(info);
    rdGraphHandle_t* graph = nullptr;
    ASSERT_EQ(rdGraphCreate("firstGraph", &graph), RD_OK);
    // RD_OUT_OF_MEMORY is the refusal when a graph needs more memory than is left.
    EXPECT_EQ(rdGraphAllocate(device, graph, bytes.data(), uint32_t(bytes.size())), RD_OUT_OF_MEMORY);
    // The failed allocation reserved nothing.
    EXPECT_EQ(memoryUsed(device), 30u << 20);
}

// The global time-out bounds both blocking reads and writes to a full fifo.
TEST_F(RudoStandinTest, FullFifosAndMissingResultsTimeOut) {
    int32_t oneSecond = 1;
    // The time-out is given in seconds.
    ASSERT_EQ(rdGlobalSetOption(RD_GLOBAL_COMMON_TIMEOUT, &oneSecond, 4), RD_OK);
    int32_t seen = 0;
    EXPECT_EQ(rdStandinGlobalOption(RD_GLOBAL_COMMON_TIMEOUT, &seen), 0);
    EXPECT_EQ(seen, 1);
    rdDeviceHandle_t* device = open("Fake0");
    rudo::GraphFileInfo info;
    info.inputSize = 8;
    info.outputSize = 8;
    // Zero latency makes results ready right away, so only the time-outs take time.
    info.latencyUs = 0;
    // Capacity 2 makes the input fifo full after two writes.
    Loaded l = load(device, info, 2);
    std::vector<uint8_t> output(8);
    uint64_t param = 0;
    uint32_t length = 8;

    Clock::time_point start = Clock::now();
    // Nothing was queued, so the read waits out the time-out.
    EXPECT_EQ(rdFifoReadElem(l.out, output.data(), &length, &param), RD_TIMEOUT);
    // Checks for at least 900 ms rather than the full second, leaving some margin below the 1 s
    // time-out.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));

    std::vector<uint8_t> input = pattern(8, 1);
    for (uint64_t i = 0; i < 2; ++i) {
        length = 8;
        EXPECT_EQ(rdFifoWriteElem(l.in, input.data(), &length, i), RD_OK);
    }
    length = 8;
    // The third write finds the fifo full and gives up after the time-out.
    EXPECT_EQ(rdFifoWriteElem(l.in, input.data(), &length, 2), RD_TIMEOUT) << "capacity 2";
    rdFifoHandle_t* in = l.in;
    rdFifoHandle_t* out = l.out;
    // Each queue call consumes one queued input.
    EXPECT_EQ(rdGraphQueueInference(l.graph, &in, 1, &out, 1), RD_OK);
    EXPECT_EQ(rdGraphQueueInference(l.graph, &in, 1, &out, 1), RD_OK);
    // The parameters come back as 0 then 1.
    for (uint64_t i = 0; i < 2; ++i) {
        length = 8;
        ASSERT_EQ(rdFifoReadElem(l.out, output.data(), &length, &param), RD_OK);
        EXPECT_EQ(param, i) << "first in, first out";
    }
}

// Failures added through the hook, filtered by call name, device and nth call.
TEST_F(RudoStandinTest, InjectedFailuresHitTheChosenCalls) {
    // Two rounds of rdDeviceGetId on Fake0 then Fake1; which of the four fail.
    struct Case {
        const char* what;
        const char* call;
        const char* device;
        uint32_t nth;
        rdStatus_t status;
        // Calls are indexed 0 to 3 and alternate between Fake0 and Fake1, so Fake1's calls are 1
        // and 3. nth counts matching calls from 1, with 0 meaning every call. "nth call" 3
        // therefore hits index 2, and "nth on a device" 2 hits Fake1's second call, index 3.
        bool fails[4];
    } cases[] = {
        {"every call", "rdDeviceGetId", nullptr, 0, RD_ERROR, {true, true, true, true}},
        {"one device", "rdDeviceGetId", "Fake1", 0, -2000, {false, true, false, true}},
        {"nth call", "rdDeviceGetId", nullptr, 3, RD_TIMEOUT, {false, false, true, false}},
        {"nth on a device", "rdDeviceGetId", "Fake1", 2, RD_OUT_OF_MEMORY, {false, false, false, true}},
        {"any call", "*", "Fake0", 0, RD_ERROR, {true, false, true, false}},
        {"other call", "rdDeviceGetOption", nullptr, 0, RD_ERROR, {false, false, false, false}},
    };
    // Each case starts with a reload, which clears the previous case's failure and lets Fake0 and
    // Fake1 open again although the previous case never closed them.
    for (const Case& c : cases) {
        ASSERT_EQ(rdStandinReload(), 0);
        rdDeviceHandle_t* devices[2] = {open("Fake0"), open("Fake1")};
        rdStandinAddFailure(c.call, c.device, c.nth, c.status);
        // i % 2 picks the device; a successful call reports id i % 2 + 1.
        for (int i = 0; i < 4; ++i) {
            uint32_t id = 0;
            rdStatus_t rc = rdDeviceGetId(devices[i % 2], &id);
            EXPECT_EQ(rc, c.fails[i] ? c.status : RD_OK) << c.what << " call " << i;
            // A failing call leaves id at 0.
            EXPECT_EQ(id, c.fails[i] ? 0u : uint32_t(i % 2 + 1)) << c.what << ": a failing call does nothing";
        }
    }
    // Clearing the failures lets the open that follows succeed.
    rdStandinClearFailures();
    rdDeviceHandle_t* device = nullptr;
    EXPECT_EQ(rdDeviceOpenBooted(&device, "Fake2"), RD_OK);

    // A file with only fail lines keeps the default devices, as the Fake0 open below shows.
    ASSERT_EQ(useConfig("fail rdDeviceOpenBooted device=Fake2 status=-1234\n"
                        "fail rdGraphCreate nth=2\n"),
              0);
    // The injected status is returned as given.
    EXPECT_EQ(rdDeviceOpenBooted(&device, "Fake2"), -1234);
    EXPECT_EQ(rdDeviceOpenBooted(&device, "Fake0"), RD_OK);
    rdGraphHandle_t* graph = nullptr;
    EXPECT_EQ(rdGraphCreate("firstGraph", &graph), RD_OK);
    // nth=2 fails only the second create, with RD_ERROR as the default status.
    EXPECT_EQ(rdGraphCreate("firstGraph", &graph), RD_ERROR);
    EXPECT_EQ(rdGraphCreate("firstGraph", &graph), RD_OK);
}

// Failure lines with every=, times=, option=, length= and device= keys, added as text.
TEST_F(RudoStandinTest, FailureLinesPickCallsByPeriodCountAndOption) {
    // Six memory queries on Fake0, alternating the in-use (2003) and total
    // (2004) options; which fail, and the length the others report.
    struct Case {
        const char* line;
        rdStatus_t status;
        bool fails[6];
        // length is what a passing call reports back; a length= line with no failure changes only
        // that.
        uint32_t length;
    } cases[] = {
        {"rdDeviceGetOption every=2", RD_ERROR, {false, true, false, true, false, true}, 4},
        {"rdDeviceGetOption every=2 times=2 status=-6", RD_TIMEOUT, {false, true, false, true, false, false}, 4},
        {"rdDeviceGetOption option=2004 status=-1005", RD_DEVICE_RESET, {false, true, false, true, false, true}, 4},
        {"rdDeviceGetOption option=2003 nth=2", RD_ERROR, {false, false, true, false, false, false}, 4},
        {"rdDeviceGetOption length=3", RD_OK, {false, false, false, false, false, false}, 3},
        {"rdDeviceGetOption device=Fake1", RD_ERROR, {false, false, false, false, false, false}, 4},
    };
    // Each case starts from a reload, so the previous line is gone.
    for (const Case& c : cases) {
        ASSERT_EQ(rdStandinReload(), 0);
        rdDeviceHandle_t* device = open("Fake0");
        // The line omits the "fail" keyword used in the configuration file.
        ASSERT_EQ(rdStandinAddFailureLine(c.line), 0) << c.line;
        for (int i = 0; i < 6; ++i) {
            uint32_t value = 0;
            uint32_t length = 4;
            // Even calls ask for the memory in use, odd calls for the total size. So option=2004
            // hits the odd calls, and option=2003 nth=2 hits the second even call, index 2.
            const int option = i % 2 == 0 ? RD_RO_DEVICE_CURRENT_MEMORY_USED : RD_RO_DEVICE_MEMORY_SIZE;
            EXPECT_EQ(rdDeviceGetOption(device, option, &value, &length), c.fails[i] ? c.status : RD_OK)
                << c.line << " call " << i;
            // Failed calls are not checked for a length.
            if (!c.fails[i]) {
                EXPECT_EQ(length, c.length) << c.line << " call " << i;
            }
        }
    }
    // The rejected lines are: nth together with every, a period of zero, a non-numeric count, a
    // negative option and an empty line.
    for (const char* bad : {"rdDeviceGetOption nth=2 every=3", "rdDeviceGetOption every=0", "rdDeviceGetOption times=x",
                            "rdDeviceGetOption option=-1", ""}) {
        EXPECT_EQ(rdStandinAddFailureLine(bad), -1) << bad;
    }
}

// An inference refused by an injected failure leaves its input in the fifo for the next queue
// call.
TEST_F(RudoStandinTest, ARefusedQueueingLeavesTheInputQueued) {
    rdDeviceHandle_t* device = open("Fake0");
    rudo::GraphFileInfo info;
    info.inputSize = 4;
    info.outputSize = 4;
    Loaded l = load(device, info);
    // status=-3 surfaces as RD_OUT_OF_MEMORY, and nth=1 hits only the first queue call.
    ASSERT_EQ(rdStandinAddFailureLine("rdGraphQueueInference nth=1 status=-3"), 0);
    uint8_t first[4] = {1, 1, 1, 1};
    uint8_t second[4] = {2, 2, 2, 2};
    uint32_t length = 4;
    ASSERT_EQ(rdFifoWriteElem(l.in, first, &length, 1), RD_OK);
    rdFifoHandle_t* in = l.in;
    rdFifoHandle_t* out = l.out;
    // The write of the first input succeeded; only the queueing was refused.
    EXPECT_EQ(rdGraphQueueInference(l.graph, &in, 1, &out, 1), RD_OUT_OF_MEMORY);
    // The fifo now holds both inputs, so the next inference takes the first.
    ASSERT_EQ(rdFifoWriteElem(l.in, second, &length, 2), RD_OK);
    EXPECT_EQ(rdGraphQueueInference(l.graph, &in, 1, &out, 1), RD_OK);
    uint8_t result[4];
    uint64_t param = 0;
    ASSERT_EQ(rdFifoReadElem(l.out, result, &length, &param), RD_OK);
    // The result's parameter is the refused input's, 1.
    EXPECT_EQ(param, 1u) << "the refused input runs first";
}

// Each of the three ways to reset Fake2 (id 3) wakes a read already blocked on it, and kills the
// old handles.
TEST_F(RudoStandinTest, ResetWakesBlockedReadAndKillsHandlesUntilReopened) {
    struct Case {
        const char* what;
        std::function<rdStatus_t(rdDeviceHandle_t*)> reset;
    } cases[] = {
        {"rdDeviceHWReset", [](rdDeviceHandle_t* d) { return rdDeviceHWReset(d); }},
        {"rdDeviceHWResetbyDeviceID", [](rdDeviceHandle_t*) { return rdDeviceHWResetbyDeviceID(3); }},
        {"rdDeviceResetAll", [](rdDeviceHandle_t*) { return rdDeviceResetAll(); }},
    };
    // A ten-second time-out makes a woken read easy to tell from a timed-out one, via the 5 s
    // check.
    int32_t tenSeconds = 10;
    for (const Case& c : cases) {
        ASSERT_EQ(rdStandinReload(), 0);
        // The time-out is set after each round's reload.
        ASSERT_EQ(rdGlobalSetOption(RD_GLOBAL_COMMON_TIMEOUT, &tenSeconds, 4), RD_OK);
        rdDeviceHandle_t* device = open("Fake2");
        rudo::GraphFileInfo info;
        info.inputSize = 4;
        info.outputSize = 4;
        Loaded l = load(device, info);
        Clock::time_point start = Clock::now();
        // The reader blocks on an empty output fifo until the reset.
        auto reader = std::async(std::launch::async, [&] {
            uint8_t out[4];
            uint32_t length = 4;
            uint64_t param = 0;
            return rdFifoReadElem(l.out, out, &length, &param);
        });
        // Gives the reader time to start waiting before the reset; this is not a guarantee.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(c.reset(device), RD_OK) << c.what;
        EXPECT_EQ(reader.get(), RD_DEVICE_RESET) << c.what;
        // A read ending well before the 10 s time-out shows the reset woke it.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << c.what << ": woken, not timed out";
        // The reload at the start of each round brings the count back so each reset counts as one.
        EXPECT_EQ(rdStandinResetCount("Fake2"), 1) << c.what;

        uint32_t id = 0;
        // The device handle, the fifos and the graph all report the reset.
        EXPECT_EQ(rdDeviceGetId(device, &id), RD_DEVICE_RESET) << c.what;
        EXPECT_EQ(run(l, {1, 2, 3, 4}, 1), RD_DEVICE_RESET) << c.what;
        uint32_t length = 4;
        EXPECT_EQ(rdGraphGetOption(l.graph, RD_RO_GRAPH_TIME_TAKEN_ARRAY_SIZE, &id, &length), RD_DEVICE_RESET);

        // Reopening after the reset gives a fresh handle on a device whose memory is free again.
        rdDeviceHandle_t* again = open("Fake2");
        // The reset released the graph's memory, so the new handle reports zero in use.
        EXPECT_EQ(memoryUsed(again), 0u) << c.what;
        EXPECT_EQ(rdDeviceGetId(device, &id), RD_DEVICE_RESET) << c.what << ": old handle stays dead";
        // Fifos, graphs and handles from before the reset can still be destroyed and closed.
        EXPECT_EQ(rdFifoDestroy(&l.in), RD_OK);
        EXPECT_EQ(rdFifoDestroy(&l.out), RD_OK);
        EXPECT_EQ(rdGraphDestroy(&l.graph), RD_OK);
        EXPECT_EQ(rdDeviceClose(device), RD_OK);
        EXPECT_EQ(rdDeviceDestroy(&device), RD_OK);
        EXPECT_EQ(memoryUsed(again), 0u);
    }
}

TEST_F(RudoStandinTest, SimulatedBusDecidesWhichDevicesArePresent) {
    const std::string bus = dir.write("bus", "Fake0\nFake1\n");
    // Only Fake0 and Fake1 are present, so Fake2, which has id 3, cannot be opened or reset.
    setenv("VEXA_SIM_BUS", bus.c_str(), 1);
    rdDeviceHandle_t* absent = nullptr;
    // RD_DEVICE_NOT_FOUND is the answer for a listed name that is off the bus.
    EXPECT_EQ(rdDeviceOpenBooted(&absent, "Fake2"), RD_DEVICE_NOT_FOUND);
    EXPECT_EQ(rdDeviceHWResetbyDeviceID(3), RD_DEVICE_NOT_FOUND);
    rdDeviceHandle_t* device = open("Fake1");
    rudo::GraphFileInfo info;
    info.inputSize = 4;
    info.outputSize = 4;
    Loaded l = load(device, info);
    EXPECT_EQ(run(l, {1, 2, 3, 4}, 1), RD_OK);

    // Rewriting the file unplugs Fake1 while its handle and graph are in use.
    dir.write("bus", "Fake0\n");  // unplugged
    uint32_t id = 0;
    // Every call on the unplugged device fails with not found, including reset and a fresh open.
    EXPECT_EQ(rdDeviceGetId(device, &id), RD_DEVICE_NOT_FOUND);
    EXPECT_EQ(run(l, {1, 2, 3, 4}, 2), RD_DEVICE_NOT_FOUND);
    EXPECT_EQ(rdDeviceHWReset(device), RD_DEVICE_NOT_FOUND);
    EXPECT_EQ(rdDeviceOpenBooted(&absent, "Fake1"), RD_DEVICE_NOT_FOUND);

    // Fake1 opens again, but under a new handle.
    dir.write("bus", "Fake0\nFake1\n");  // back: opens anew, the old handle stays gone
    rdDeviceHandle_t* again = open("Fake1");
    EXPECT_EQ(rdDeviceGetId(again, &id), RD_OK);
    EXPECT_EQ(rdDeviceGetId(device, &id), RD_DEVICE_NOT_FOUND);

    // A reset drops the device off the bus until it re-enumerates.
    setenv("VEXA_SIM_BUS_REJOIN_MS", "100", 1);
    // With a rejoin delay set, a reset drops the device from the bus until 100 ms later.
    EXPECT_EQ(rdDeviceHWReset(again), RD_OK);
    EXPECT_EQ(rdDeviceOpenBooted(&absent, "Fake1"), RD_DEVICE_NOT_FOUND);
    rdDeviceHandle_t* rejoined = nullptr;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    // Polls every 10 ms for up to 10 s until the device opens again.
    while (rdDeviceOpenBooted(&rejoined, "Fake1") != RD_OK && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(rejoined, nullptr) << "the device came back";
    // The fixture does not clear these two variables, so they are unset here.
    unsetenv("VEXA_SIM_BUS_REJOIN_MS");
    unsetenv("VEXA_SIM_BUS");

    EXPECT_EQ(rdFifoDestroy(&l.in), RD_OK);
    EXPECT_EQ(rdFifoDestroy(&l.out), RD_OK);
    EXPECT_EQ(rdGraphDestroy(&l.graph), RD_OK);
    // rejoined stays null if the device never came back, and null entries are skipped.
    for (rdDeviceHandle_t* handle : {device, again, rejoined}) {
        if (handle != nullptr) {
            EXPECT_EQ(rdDeviceDestroy(&handle), RD_OK);
        }
    }
}

// Inputs and results travel through ION buffers passed as file descriptors.
TEST_F(RudoStandinTest, IonDescriptorsCarryInputAndResult) {
    int ionFd = ion_open();
    ASSERT_GE(ionFd, 0);
    // Allocates a buffer of the given size and returns a shared descriptor for it; the test uses
    // only the descriptor after ion_free releases the handle.
    auto shared = [&](size_t size) {
        int handle = 0, fd = -1;
        EXPECT_EQ(ion_alloc_only(ionFd, size, 0, 0x10, 0, &handle, nullptr, nullptr), 0);
        EXPECT_EQ(ion_share(ionFd, handle, &fd), 0);
        ion_free(ionFd, handle);
        return fd;
    };
    rdDeviceHandle_t* device = open("Fake0");
    rudo::GraphFileInfo info;
    info.inputSize = 64;
    info.outputSize = 100;
    Loaded l = load(device, info);
    // The output buffer is larger than the 100-byte result; the small one is shorter than both the
    // input and the result.
    int inFd = shared(64), outFd = shared(128), smallFd = shared(50);
    std::vector<uint8_t> input = pattern(64, 9);
    ASSERT_EQ(pwrite(inFd, input.data(), 64, 0), 64);

    uint32_t length = 64;
    ASSERT_EQ(rdFifoWriteIonElem(l.in, inFd, &length, 42), RD_OK);
    rdFifoHandle_t* in = l.in;
    rdFifoHandle_t* out = l.out;
    ASSERT_EQ(rdGraphQueueInference(l.graph, &in, 1, &out, 1), RD_OK);
    uint64_t param = 0;
    length = 50;
    // A 50-byte buffer cannot take the 100-byte result. The refused read leaves the result queued
    // for the next read.
    EXPECT_EQ(rdFifoReadIonElem(l.out, smallFd, &length, &param), RD_INVALID_BUFFER_SIZE);
    length = 128;
    // The read reports the result's 100 bytes, not the buffer's 128.
    ASSERT_EQ(rdFifoReadIonElem(l.out, outFd, &length, &param), RD_OK);
    EXPECT_EQ(length, 100u);
    EXPECT_EQ(param, 42u);
    std::vector<uint8_t> output(100);
    ASSERT_EQ(pread(outFd, output.data(), 100, 0), 100);
    EXPECT_EQ(output, expected(input, 100));

    length = 64;
    // A negative descriptor is refused as an invalid parameter.
    EXPECT_EQ(rdFifoWriteIonElem(l.in, -1, &length, 0), RD_INVALID_PARAMETERS);
    EXPECT_EQ(rdFifoWriteIonElem(l.in, smallFd, &length, 0), RD_INVALID_BUFFER_SIZE) << "buffer shorter than the input";
    for (int fd : {inFd, outFd, smallFd})
        close(fd);
    ion_close(ionFd);
}

// A writer and a reader on separate threads share one graph's fifos across 200 inferences.
TEST_F(RudoStandinTest, OneThreadWritesWhileAnotherReads) {
    rdDeviceHandle_t* device = open("Fake1");
    rudo::GraphFileInfo info;
    info.inputSize = 16;
    info.outputSize = 16;
    info.latencyUs = 200;
    // Capacity 3 and 200 µs latency keep the writer blocking on a full fifo while the reader
    // drains it.
    Loaded l = load(device, info, 3);
    constexpr uint64_t kTasks = 200;
    // Set by the reader and read only after join.
    std::atomic<bool> mismatch{false};
    rdFifoHandle_t* results = l.out;
    // The reader takes the output handle by value, so l.out being nulled by rdFifoDestroy does not
    // affect its copy.
    std::thread reader([&mismatch, results] {
        for (uint64_t i = 0; i < kTasks; ++i) {
            std::vector<uint8_t> out(16);
            uint32_t length = 16;
            uint64_t param = 0;
            if (rdFifoReadElem(results, out.data(), &length, &param) != RD_OK || param != i ||
                out != expected(pattern(16, uint8_t(i)), 16))
                mismatch = true;
        }
    });
    for (uint64_t i = 0; i < kTasks; ++i) {
        rdStatus_t rc = run(l, pattern(16, uint8_t(i)), i);
        if (rc != RD_OK) {
            ADD_FAILURE() << "task " << i << " rc " << rc;
            // Destroying the output fifo keeps the reader from waiting for results that will never
            // come.
            rdFifoDestroy(&l.out);  // the reader's reads fail at once
            break;
        }
    }
    reader.join();
    EXPECT_FALSE(mismatch);
}

// How often thread `tid` of this process went to sleep so far; -1 when it is
// gone.
long voluntarySleeps(pid_t tid) {
    // Reads this process's per-thread status file.
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The key takes 24 characters; std::stol skips the whitespace after it.
        if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0)
            return std::stol(line.substr(24));
    }
    // A missing file or key gives -1.
    return -1;
}

// A reader blocked on one graph's output should stay asleep while another graph on the same device
// runs 200 inferences.
TEST_F(RudoStandinTest, AReaderWaitingForItsResultSleepsThroughAnotherGraphsInferences) {
    int32_t longWait = 60;
    // 60 seconds keeps the waiting read from timing out during the busy loop.
    ASSERT_EQ(rdGlobalSetOption(RD_GLOBAL_COMMON_TIMEOUT, &longWait, 4), RD_OK);
    rdDeviceHandle_t* device = open("Fake0");
    rudo::GraphFileInfo info;
    info.inputSize = 64;
    info.outputSize = 64;
    info.latencyUs = 0;
    // The waited graph gets no input until the very end.
    Loaded waited = load(device, info);
    // Each result takes a while, so a reader woken by it has time to run and
    // sleep again before the next one.
    info.latencyUs = 1000;
    Loaded busy = load(device, info);

    // The reader sends its own thread id, which voluntarySleeps needs.
    std::promise<pid_t> started;
    std::vector<uint8_t> result(64);
    rdStatus_t readStatus = RD_ERROR;
    uint64_t param = 0;
    std::thread reader([&] {
        started.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        uint32_t length = 64;
        readStatus = rdFifoReadElem(waited.out, result.data(), &length, &param);
    });
    // Blocks until the reader has started and sent its id.
    const pid_t tid = started.get_future().get();
    // Until the reader sleeps in its read: the same count twice, well apart.
    long before = voluntarySleeps(tid);
    // Samples every 50 ms until two readings match, meaning the reader has stopped running and
    // sleeps in its read.
    for (long last = -1; before != last;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        last = before;
        before = voluntarySleeps(tid);
    }

    // Each busy inference is queued and read back before the next one.
    constexpr int kInferences = 200;
    for (int i = 0; i < kInferences; ++i) {
        ASSERT_EQ(run(busy, pattern(64, uint8_t(i)), uint64_t(i)), RD_OK);
        std::vector<uint8_t> out(64);
        uint32_t length = 64;
        uint64_t busyParam = 0;
        ASSERT_EQ(rdFifoReadElem(busy.out, out.data(), &length, &busyParam), RD_OK);
        ASSERT_EQ(out, expected(pattern(64, uint8_t(i)), 64));
    }
    // How many times the reader went back to sleep during the busy loop.
    const long during = voluntarySleeps(tid) - before;

    // Only now does the waited graph get its input, which ends the reader's read with parameter
    // 4242.
    ASSERT_EQ(run(waited, pattern(64, 7), 4242), RD_OK);
    reader.join();
    EXPECT_EQ(readStatus, RD_OK);
    EXPECT_EQ(param, 4242u);
    EXPECT_EQ(result, expected(pattern(64, 7), 64));
    // Woken for each of the other graph's changes, it would sleep again
    // hundreds of times.
    EXPECT_LT(during, kInferences / 10) << "woken by another graph's fifos";
}

}  // namespace
