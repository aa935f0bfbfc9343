// The client's response reader: frames that arrive together, split anywhere,
// larger than one receive, bad lengths and bodies, and the peer's close.
#include "protocol/src/ResponseReader.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "protocol/src/vexa_protocol.h"
#include "tests/protocol/support/ConnectionPair.h"
#include "tests/protocol/support/FrameBytes.h"

using namespace vexa;
using vexa_test::ConnectionPair;

namespace {

using vexa_test::frameOf;
using vexa_test::lengthOnly;

// Builds a task-done response whose req_seq_no is taskId + 100 (task 5 gives 105); a non-zero
// padding fills spare_string_3 with that many 'p' bytes, so taskDone(5, 1 << 20) makes a frame of
// more than a megabyte.
VexaMsgRspBase taskDone(uint64_t taskId, size_t padding = 0) {
    VexaMsgRspBase response;
    response.mutable_base()->set_msg_type(VEXA_MESSAGE_TASK_DONE_MSG);
    response.set_req_seq_no(taskId + 100);
    response.mutable_task_done()->set_task_id(taskId);
    if (padding > 0) {
        response.mutable_base()->set_spare_string_3(std::string(padding, 'p'));
    }
    return response;
}

void send(ConnectionPair& pair, const std::string& bytes) {
    pair.service().write(bytes.data(), static_cast<int>(bytes.size()));
}

// Receives until `count` messages came (each receive is one system call);
// their task ids go to *ids. False on a failed receive or a bad frame.
bool takeMessages(ConnectionPair& pair, ResponseReader& reader, size_t count, std::vector<uint64_t>* ids,
                  int* receives = nullptr) {
    // Each pass waits up to 10 s for readability, does exactly one receive, and then drains every
    // complete frame with next until kNeedMore, so one receive can add several ids.
    while (ids->size() < count) {
        // Readable, as the receiver's poller would say.
        pollfd entry{pair.client().nativeHandle(), POLLIN, 0};
        // A poll result other than 1 means a time-out or a poll error; both end the helper with
        // false, as a failed receive does.
        if (::poll(&entry, 1, 10000) != 1 || !reader.receive(pair.client())) {
            return false;
        }
        if (receives != nullptr) {
            ++*receives;
        }
        for (;;) {
            VexaMsgRspBase message;
            const ResponseReader::Result result = reader.next(&message);
            if (result == ResponseReader::kBad) {
                return false;
            }
            if (result == ResponseReader::kNeedMore) {
                break;
            }
            ids->push_back(message.task_done().task_id());
        }
    }
    // More frames than asked for can arrive in one receive, and then the count no longer matches
    // and the helper returns false.
    return ids->size() == count;
}

TEST(ResponseReaderTest, MessagesThatArriveTogetherTakeOneReceive) {
    ConnectionPair pair;
    ResponseReader reader;
    // All three frames go out in one write, so a single receive sees them all; receives == 1 shows
    // that next yields several messages from one buffer.
    send(pair, frameOf(taskDone(1)) + frameOf(taskDone(2)) + frameOf(taskDone(3)));
    std::vector<uint64_t> ids;
    int receives = 0;
    ASSERT_TRUE(takeMessages(pair, reader, 3, &ids, &receives));
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), ids);
    EXPECT_EQ(1, receives);
}

TEST(ResponseReaderTest, AFrameSplitAnywhereWaitsForItsRest) {
    const std::string stream = frameOf(taskDone(7)) + frameOf(taskDone(8));
    // Cuts run from 1 to size - 1, so the split falls inside the length prefix, between a prefix
    // and its body, inside a body, and exactly between the two frames, where next yields 7 before
    // it asks for more.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        ConnectionPair pair;
        ResponseReader reader;
        send(pair, stream.substr(0, cut));
        ASSERT_TRUE(reader.receive(pair.client()));
        std::vector<uint64_t> ids;
        VexaMsgRspBase message;
        ResponseReader::Result result;
        while ((result = reader.next(&message)) == ResponseReader::kMessage) {
            ids.push_back(message.task_done().task_id());
        }
        // Whatever the cut, a partial frame must give kNeedMore and never kBad.
        ASSERT_EQ(ResponseReader::kNeedMore, result);
        send(pair, stream.substr(cut));
        ASSERT_TRUE(takeMessages(pair, reader, 2, &ids));
        EXPECT_EQ((std::vector<uint64_t>{7, 8}), ids);
    }
}

TEST(ResponseReaderTest, AFrameLargerThanOneReceiveArrivesWhole) {
    ConnectionPair pair;
    ResponseReader reader;
    // Written by a thread of its own: the socket holds less than the frame.
    const std::string big = frameOf(taskDone(5, 1 << 20));
    // The write blocks until the reader drains the socket, so it runs in its own thread; on the
    // main thread the test would deadlock, and frame 5 needs several receives.
    std::thread writer([&] { send(pair, big + frameOf(taskDone(6))); });
    std::vector<uint64_t> ids;
    const bool taken = takeMessages(pair, reader, 2, &ids);
    writer.join();
    ASSERT_TRUE(taken);
    EXPECT_EQ((std::vector<uint64_t>{5, 6}), ids);
}

TEST(ResponseReaderTest, BadFramesAreRefused) {
    struct Case {
        const char* label;
        std::string bytes;
    };
    // The first three cases are refused from the prefix alone, and no body is sent for the
    // over-limit length; the last case has a valid length of 3 but a body that does not parse.
    const Case cases[] = {
        {"zero length", lengthOnly(0)},
        {"negative length", lengthOnly(-4)},
        {"length over the limit", lengthOnly(kVexaMaxFrameBytes + 1)},
        {"body that does not parse", lengthOnly(3) + std::string("\xff\xff\xff", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ConnectionPair pair;
        ResponseReader reader;
        send(pair, c.bytes);
        ASSERT_TRUE(reader.receive(pair.client()));
        VexaMsgRspBase message;
        // kBad comes from the first next without a second receive, so an oversized length is
        // refused before the reader waits for a body that never comes.
        EXPECT_EQ(ResponseReader::kBad, reader.next(&message));
    }
}

TEST(ResponseReaderTest, ThePeersCloseEndsTheStreamAfterWhatItSent) {
    ConnectionPair pair;
    ResponseReader reader;
    send(pair, frameOf(taskDone(4)));
    // The close happens before any read, yet the frame written earlier must still be delivered.
    pair.closeService();
    std::vector<uint64_t> ids;
    ASSERT_TRUE(takeMessages(pair, reader, 1, &ids));
    EXPECT_EQ(4u, ids[0]);
    // errno is preset to EAGAIN so the test can see that receive sets it to 0 on an orderly close,
    // which tells a close apart from a would-block.
    errno = EAGAIN;
    EXPECT_FALSE(reader.receive(pair.client()));
    EXPECT_EQ(0, errno);
}

TEST(ResponseReaderTest, NothingWaitingIsNotAFailure) {
    ConnectionPair pair;
    ResponseReader reader;
    // A receive with nothing pending returns true, and next on the empty buffer asks for more.
    EXPECT_TRUE(reader.receive(pair.client()));
    VexaMsgRspBase message;
    EXPECT_EQ(ResponseReader::kNeedMore, reader.next(&message));
}

}  // namespace
