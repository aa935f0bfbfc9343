// Runs a fuzz target without libFuzzer: well-formed frames as seeds, then a
// bounded number of seeded mutations and random inputs, for a few seconds at
// most. Usage: <binary> [seed] [max-iterations] [max-seconds]
//
// Output of the code under test (error lines on standard error) is silenced
// while inputs run; a crash prints the offending input as hex on the original
// standard error so it can be replayed.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "tests/protocol/support/ConnectionPair.h"
#include "protocol/src/vexa_protocol.h"

// The fuzz target is linked in from its own file; the driver calls it directly, once per input, in
// place of libFuzzer's loop.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

// Where crash reports go. main() points it at a duplicate of the original standard error before
// descriptor 2 is redirected to /dev/null, so reports stay visible while the target's own output
// is silenced.
int g_reportFd = 2;
// Input that is running now, read by the signal handler. It is null between runs, so a crash
// outside a run prints only the header.
const Bytes* g_current = nullptr;

// Loops because write(2) may take only part of the buffer. It gives up silently on an error or a
// zero-byte write, since there is nowhere left to report to.
void writeAll(int fd, const char* text, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, text, size);
        if (n <= 0) {
            return;
        }
        text += n;
        size -= static_cast<size_t>(n);
    }
}

// Async-signal-safe: only write(2).
void reportCrash(int signo) {
    // Each input byte becomes two characters, high nibble first; 0x5a prints as "5a".
    static const char kHex[] = "0123456789abcdef";
    const char header[] = "\nfuzz driver: crash on input (hex, first byte is the mode):\n";
    writeAll(g_reportFd, header, sizeof(header) - 1);
    if (g_current != nullptr) {
        char pair[2];
        for (uint8_t b : *g_current) {
            pair[0] = kHex[b >> 4];
            pair[1] = kHex[b & 0xf];
            writeAll(g_reportFd, pair, 2);
        }
    }
    writeAll(g_reportFd, "\n", 1);
    // Restoring the default action and raising the signal again ends the process with that same
    // signal, so the crash still shows in the exit status after the report.
    std::signal(signo, SIG_DFL);
    std::raise(signo);
}

// Encodes the stream layout the readers expect: a 4-byte signed length in host byte order, then
// the serialized body. A 10-byte body gives 14 bytes.
Bytes frame(const google::protobuf::MessageLite& message) {
    const std::string body = message.SerializeAsString();
    const int32_t length = static_cast<int32_t>(body.size());
    Bytes out(sizeof(length) + body.size());
    std::memcpy(out.data(), &length, sizeof(length));
    std::memcpy(out.data() + sizeof(length), body.data(), body.size());
    return out;
}

// Puts the mode byte in front of the stream, as the target reads byte 0 as the mode and the rest
// as the stream.
Bytes withMode(uint8_t mode, const Bytes& stream) {
    Bytes out{mode};
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

// Corpus of well-formed inputs. The request seeds use mode 0, except the infer request, which uses
// mode 6 (bits 1-2 set to 3, so three descriptors are passed). The response seeds use mode 1.
std::vector<Bytes> seeds() {
    using namespace vexa;
    std::vector<Bytes> out;

    VexaMsgReqBase reg;
    reg.mutable_base()->set_msg_type(VEXA_MESSAGE_REGISTER_REQ);
    reg.set_req_seq_no(0);
    reg.set_need_response(true);
    reg.mutable_register_()->set_client_name("fuzz");
    reg.mutable_register_()->set_api_major_version(2);
    out.push_back(withMode(0, frame(reg)));

    VexaMsgReqBase graph;
    graph.mutable_base()->set_msg_type(VEXA_MESSAGE_CREATE_GRAPH_REQ);
    graph.mutable_base()->set_client_id(1);
    graph.set_req_seq_no(1);
    graph.mutable_create_graph()->set_graph_name("g");
    graph.mutable_create_graph()->set_graph_data_addr(0xdeadbeef);
    graph.mutable_create_graph()->set_graph_data_size(16);
    Bytes graphStream = frame(graph);
    // The 16 graph bytes follow the frame in the stream, matching graph_data_size.
    graphStream.insert(graphStream.end(), 16, 0x5a);
    out.push_back(withMode(0, graphStream));

    VexaMsgReqBase infer;
    infer.mutable_base()->set_msg_type(VEXA_MESSAGE_INFER_TASK_REQ);
    infer.set_req_seq_no(2);
    VexaMsgReqInferTask* task = infer.mutable_infer_task();
    task->set_graph_id(1);
    task->mutable_input_buffer()->set_buffer_type(VexaBufferMsg::ION_BUFFER);
    task->mutable_input_buffer()->set_fd(3);
    task->mutable_output_buffer()->set_buffer_type(VexaBufferMsg::SHARE_MEMORY);
    task->mutable_output_buffer()->set_shm_name("/out");
    task->mutable_aux_buffer()->set_buffer_type(VexaBufferMsg::ION_BUFFER);
    task->mutable_aux_buffer()->set_aux_type(VexaBufferMsg::AUX_ALL_INFO);
    out.push_back(withMode(3 << 1, frame(infer)));

    VexaMsgReqBase group;
    group.mutable_base()->set_msg_type(VEXA_MESSAGE_GROUP_DEVICE_REQ);
    (*group.mutable_group_device()->mutable_graph_tag_map())["t"] = 2;
    group.mutable_group_device()->set_group_tag("7");
    // Two frames back to back, so a reader must carry on after the first one.
    Bytes twoFrames = frame(group);
    Bytes regFrame = frame(reg);
    twoFrames.insert(twoFrames.end(), regFrame.begin(), regFrame.end());
    out.push_back(withMode(0, twoFrames));

    VexaMsgRspBase status;
    status.mutable_base()->set_msg_type(VEXA_MESSAGE_QUERY_STATUS_RSP);
    status.set_ret_code(0);
    VexaMsgRspQueryStatus* s = status.mutable_query_status();
    s->add_device_name("d");
    s->add_device_fps(1.0f);
    s->add_device_group_id(static_cast<uint32_t>(-1));
    s->add_graph_load_info()->add_graph_name("g");
    out.push_back(withMode(1, frame(status)));

    VexaMsgRspBase done;
    done.mutable_base()->set_msg_type(VEXA_MESSAGE_TASK_DONE_MSG);
    done.mutable_task_done()->set_task_id(9);
    done.mutable_task_done()->set_ret_code(-109);
    out.push_back(withMode(1, frame(done)));

    // The same request streams for the RequestReader, in a few chunkings.
    const size_t blocking = out.size();
    // Each request seed also runs through the RequestReader: bit 3 picks that reader, and the top
    // nibble is the chunk-size seed (1, 7 or 15). Response seeds are skipped because the target
    // reads responses only with the blocking reader.
    for (size_t i = 0; i < blocking; ++i) {
        if ((out[i][0] & 0x1) != 0) {
            continue;
        }
        for (uint8_t chunking : {0x10, 0x70, 0xf0}) {
            Bytes copy = out[i];
            copy[0] = static_cast<uint8_t>(copy[0] | 0x8 | chunking);
            out.push_back(copy);
        }
    }
    return out;
}

// Turns corpus entries into new inputs using a seeded generator. The same seed gives the same
// sequence of inputs, so a run can be repeated.
class Mutator {
public:
    explicit Mutator(uint32_t seed) : rng_(seed) {}

    // Copies a random corpus entry and applies 1 to 4 edits. If truncation empties it, a single
    // zero mode byte is added so that the target still gets input.
    Bytes mutate(const std::vector<Bytes>& corpus) {
        Bytes input = corpus[pick(corpus.size())];
        const int steps = 1 + static_cast<int>(pick(4));
        for (int i = 0; i < steps; ++i) {
            mutateOnce(input, corpus);
        }
        if (input.empty()) {
            input.push_back(0);
        }
        return input;
    }

    // Fully random inputs of 1 to 64 bytes, mode byte included.
    Bytes random() {
        Bytes input(1 + pick(64));
        for (uint8_t& b : input) {
            b = static_cast<uint8_t>(pick(256));
        }
        return input;
    }

private:
    // A uniform index in [0, bound - 1]; a bound of 0 yields 0, so callers can pass an empty size.
    size_t pick(size_t bound) { return bound == 0 ? 0 : std::uniform_int_distribution<size_t>(0, bound - 1)(rng_); }

    void mutateOnce(Bytes& input, const std::vector<Bytes>& corpus) {
        switch (pick(7)) {
            case 0:  // flip a bit
                if (!input.empty()) {
                    input[pick(input.size())] ^= static_cast<uint8_t>(1u << pick(8));
                }
                break;
            case 1:  // random byte
                if (!input.empty()) {
                    input[pick(input.size())] = static_cast<uint8_t>(pick(256));
                }
                break;
            case 2:  // truncate
                // The new length is in 0..size, so this can cut the mode byte as well.
                input.resize(pick(input.size() + 1));
                break;
            // Inserts 1 to 8 random bytes anywhere, including at the very end.
            case 3: {  // insert random bytes
                const size_t at = pick(input.size() + 1);
                Bytes extra(1 + pick(8));
                for (uint8_t& b : extra) {
                    b = static_cast<uint8_t>(pick(256));
                }
                input.insert(input.begin() + static_cast<long>(at), extra.begin(), extra.end());
                break;
            }
            case 4: {  // overwrite the first length with an interesting value
                static const int32_t kLengths[] = {0,
                                                   -1,
                                                   1,
                                                   2,
                                                   0x7fffffff,
                                                   INT32_MIN,
                                                   vexa::kVexaMaxFrameBytes,
                                                   vexa::kVexaMaxFrameBytes + 1,
                                                   vexa::kVexaMaxRequestFrameBytes,
                                                   vexa::kVexaMaxRequestFrameBytes + 1};
                const int32_t length = kLengths[pick(sizeof(kLengths) / sizeof(kLengths[0]))];
                // Bytes 1 to 4 are the first frame's length. Inputs shorter than 5 bytes have no
                // full length field, so they are left alone.
                if (input.size() >= 5) {
                    std::memcpy(&input[1], &length, sizeof(length));
                }
                break;
            }
            case 5: {  // append part of another input's stream
                const Bytes& other = corpus[pick(corpus.size())];
                if (other.size() > 1) {
                    // Starts at 1 or later so that the other input's mode byte is never copied.
                    const size_t from = 1 + pick(other.size() - 1);
                    input.insert(input.end(), other.begin() + static_cast<long>(from), other.end());
                }
                break;
            }
            default:  // change mode
                if (!input.empty()) {
                    input[0] = static_cast<uint8_t>(pick(256));
                }
                break;
        }
    }

    std::mt19937 rng_;
};

// Keeps g_current set only for the length of the call, so the crash handler prints exactly the
// input being run.
void run(const Bytes& input) {
    g_current = &input;
    LLVMFuzzerTestOneInput(input.data(), input.size());
    g_current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    // Every argument is optional. The seed and iteration count accept any base that strtoul and
    // strtol accept (0x prefixes, for example).
    const uint32_t seed = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0)) : 20261214u;
    const long maxIterations = argc > 2 ? std::strtol(argv[2], nullptr, 0) : 20000;
    const double maxSeconds = argc > 3 ? std::strtod(argv[3], nullptr) : 3.0;

    // Duplicated before the handlers are installed and before the baseline count. It stays open to
    // the end, so it appears in both counts.
    g_reportFd = ::dup(2);
    for (int signo : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) {
        std::signal(signo, reportCrash);
    }
    // The /dev/null descriptor is opened after this count and closed once it sits on descriptor 2,
    // so it adds nothing to the later count.
    const int before = vexa_test::countOpenDescriptors();
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devNull, 2);
    ::close(devNull);

    // The seeds run first, each once, before any mutation.
    const std::vector<Bytes> corpus = seeds();
    for (const Bytes& input : corpus) {
        run(input);
    }
    Mutator mutator(seed);
    const auto start = std::chrono::steady_clock::now();
    long iterations = 0;
    for (; iterations < maxIterations; ++iterations) {
        // Time is checked before each input, so a single slow input can overrun maxSeconds, but
        // only by its own run time.
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > maxSeconds) {
            break;
        }
        // One input in eight is random; the rest are mutations of the corpus.
        run(iterations % 8 == 0 ? mutator.random() : mutator.mutate(corpus));
    }

    ::dup2(g_reportFd, 2);
    // The target keeps one descriptor of its own open to pass around.
    const int after = vexa_test::countOpenDescriptors();
    // The input count includes the seeds as well as the loop iterations.
    std::printf("fuzz driver: seed %u, %ld inputs, descriptors %d -> %d\n", seed,
                iterations + static_cast<long>(corpus.size()), before, after);
    // One extra descriptor is allowed for the one the target keeps open to pass around. Anything
    // beyond that makes the run fail.
    if (after > before + 1) {
        std::fprintf(stderr, "fuzz driver: descriptors leaked: %d -> %d\n", before, after);
        return 1;
    }
    return 0;
}
