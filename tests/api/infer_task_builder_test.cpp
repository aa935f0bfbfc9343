// Building the infer-task message of an inference: the checks made before
// anything is sent, and what the message carries.
#include "api/src/InferTaskBuilder.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/src/ImplAccess.h"
#include "api/src/VexaBlobImpl.h"
#include "api/src/VexaGraphImpl.h"
#include "support/AuxTypes.h"
#include "support/Messages.h"
#include "vexa/VexaBlob.h"
#include "vexa/VexaGraph.h"
#include "vexa/VexaInferData.h"

namespace {

using vexa::VexaAuxInfoType;
using vexa::VexaBlob;
using vexa::VexaBuffer;
using vexa::VexaBufferMsg;
using vexa::VexaGraph;
using vexa::VexaImplAccess;
using vexa::VexaInferData;
using vexa_api_test::auxTypes;

// Tests the three steps that turn inference data into an infer-task request. checkInferData
// refuses missing or unallocated blobs and unsupported aux type sets with an error text.
// VexaBufferToMsg copies one VexaBuffer record into a VexaBufferMsg only when its enum values are
// known. fillInferTask fills the task's infer_task message from the graph and the data. The
// fixture gives the graph handle 42 and its aux part sizes and allocates both blobs, so only the
// case under test fails. newTask wraps a fresh infer-task request for each call.
std::shared_ptr<vexa::VexaTask> newTask() {
    return std::make_shared<vexa::VexaTask>(vexa_api_test::requestMessage(vexa::VEXA_MESSAGE_INFER_TASK_REQ, 1));
}

class InferTaskBuilderTest : public testing::Test {
protected:
    void SetUp() override {
        // Allocating gives the blobs the buffers the builder copies, and the sizes 64 and 32
        // reappear in the message checks.
        ASSERT_EQ(input_.allocate(64), 0);
        ASSERT_EQ(output_.allocate(32), 0);
        // Sizes as a load answer gives them: debug, time taken, thermal.
        VexaImplAccess::graph(graph_)->setGraphHandle(42);
        VexaImplAccess::graph(graph_)->setAuxBufferSize(100, 8, 4);
    }

    VexaBlob input_;
    VexaBlob output_;
    // Left unallocated for the "has not been initialized" refusals.
    VexaBlob unallocated_;
    VexaGraph graph_;
};

TEST_F(InferTaskBuilderTest, EveryRefusalBeforeSendingHasItsText) {
    struct Case {
        const char* name;
        bool withGraph;
        std::shared_ptr<VexaInferData> data;
        std::string text;
    };
    // Each case breaks one requirement and expects its exact text.
    const Case cases[] = {
        {"no data", true, nullptr, "Error: Invalid input parameter, inferData = nullptr"},
        {"no graph", false, vexa::makeInferData(&input_, &output_, auxTypes(0)),
         "Error: Invalid input parameter, graphHandle is nullptr."},
        {"no input", true, vexa::makeInferData(nullptr, &output_, auxTypes(0)),
         "Error: Invalid input parameter, input blob has not been set in inferData."},
        {"no output", true, vexa::makeInferData(&input_, nullptr, auxTypes(0)),
         "Error: Invalid input parameter, output blob has not been set in inferData."},
        {"input unallocated", true, vexa::makeInferData(&unallocated_, &output_, auxTypes(0)),
         "Error: Input blob has not been initialized."},
        {"output unallocated", true, vexa::makeInferData(&input_, &unallocated_, auxTypes(0)),
         "Error: Output blob has not been initialized."},
    };
    for (const Case& c : cases) {
        std::string error;
        // withGraph false passes a null graph pointer for the graph refusal.
        EXPECT_EQ(vexa::checkInferData(c.withGraph ? &graph_ : nullptr, c.data.get(), &error), -1) << c.name;
        EXPECT_EQ(error, c.text) << c.name;
    }
}

TEST_F(InferTaskBuilderTest, AuxTypeSetsTheMessageCannotCarryAreRefused) {
    // Only none, a single type (1, 2 or 4) or all three (7) are accepted. Pairs such as 3, 5 and 6
    // are refused, as are the unknown bit 8, 15 and -1, and the text names the refused value.
    for (int bits : {3, 5, 6, 8, 15, -1}) {
        auto data = vexa::makeInferData(&input_, &output_, auxTypes(bits));
        std::string error;
        EXPECT_EQ(vexa::checkInferData(&graph_, data.get(), &error), -1) << bits;
        EXPECT_NE(error.find("aux type " + std::to_string(bits)), std::string::npos) << error;
    }
    using namespace vexa;
    for (VexaAuxInfoType bits : {AUX_TYPE_NONE, AUX_TYPE_TIMETAKEN, AUX_TYPE_THERMAL, AUX_TYPE_DEBUG,
                                 AUX_TYPE_TIMETAKEN | AUX_TYPE_THERMAL | AUX_TYPE_DEBUG}) {
        auto data = vexa::makeInferData(&input_, &output_, bits);
        std::string error;
        EXPECT_EQ(vexa::checkInferData(&graph_, data.get(), &error), 0) << bits << " " << error;
    }
}

TEST_F(InferTaskBuilderTest, BufferRecordsWithValuesOutsideTheEnumerationsAreNotCopied) {
    VexaBuffer record;
    record.memType = vexa::VEXA_BUFFER_SHARE_MEMORY;
    // 7 is all three aux bits and is copied as AUX_ALL_INFO.
    record.auxInfoType = 7;
    record.shmName = "vexa_1_2_3";
    record.fd = 9;
    record.size = 4096;
    record.flag = 1;
    VexaBufferMsg message;
    ASSERT_TRUE(vexa::VexaBufferToMsg(&record, &message));
    EXPECT_EQ(message.buffer_type(), VexaBufferMsg::SHARE_MEMORY);
    EXPECT_EQ(message.aux_type(), VexaBufferMsg::AUX_ALL_INFO);
    EXPECT_EQ(message.shm_name(), "vexa_1_2_3");
    EXPECT_EQ(message.fd(), 9);
    EXPECT_EQ(message.size(), 4096u);
    EXPECT_TRUE(message.flag());

    // An unknown memType (3, -1) or an aux type that is a partial pair (3, 6) makes the copy fail,
    // leaving the message without even a buffer type.
    for (auto bad : {std::make_pair(3, 0), std::make_pair(1, 3), std::make_pair(1, 6), std::make_pair(-1, 0)}) {
        record.memType = bad.first;
        record.auxInfoType = bad.second;
        VexaBufferMsg untouched;
        EXPECT_FALSE(vexa::VexaBufferToMsg(&record, &untouched));
        EXPECT_FALSE(untouched.has_buffer_type());
    }
}

TEST_F(InferTaskBuilderTest, MessageCarriesGraphIdAndTheBlobsBuffers) {
    auto data = vexa::makeInferData(&input_, &output_, auxTypes(0));
    auto task = newTask();
    std::string error;
    // false asks for no sized aux blob; the graph id and the buffers come from the fixture.
    ASSERT_EQ(vexa::fillInferTask(graph_, data, false, task.get(), &error), 0) << error;
    const vexa::VexaMsgReqInferTask& message = task->getReq()->infer_task();
    EXPECT_EQ(message.graph_id(), 42u);
    auto in = VexaImplAccess::blob(input_)->get();
    EXPECT_EQ(message.input_buffer().size(), 64u);
    EXPECT_EQ(message.input_buffer().fd(), in->fd);
    EXPECT_EQ(message.input_buffer().shm_name(), in->shmName);
    EXPECT_EQ(static_cast<int>(message.input_buffer().buffer_type()), in->memType);
    EXPECT_EQ(message.output_buffer().size(), 32u);
    // The aux buffer is still present, but with flag false and no size.
    EXPECT_TRUE(message.has_aux_buffer());
    EXPECT_FALSE(message.aux_buffer().flag());
    EXPECT_FALSE(message.aux_buffer().has_size());
    EXPECT_EQ(task->getInferData(), data);
    // The task holds the input's memory: reallocating the blob does not
    // release what the message names.
    std::weak_ptr<const VexaBuffer> sent = in;
    in.reset();
    // Reallocating gives the blob a new buffer, yet the old one the message names stays alive.
    ASSERT_EQ(input_.reallocate(128), 0);
    EXPECT_FALSE(sent.expired());
    task.reset();
    EXPECT_TRUE(sent.expired());
}

TEST_F(InferTaskBuilderTest, AuxBlobIsSizedForTheGraphBeforeEachInference) {
    struct Case {
        int bits;
        unsigned long size;
    };
    // With the flag true, the aux blob, first allocated to 3 bytes, is resized to the graph's
    // parts for the requested bits. 1 gives 8, 2 gives 4, 4 gives 100, and 7 gives 100 + 8 + 4 =
    // 112.
    for (Case c : {Case{1, 8}, Case{2, 4}, Case{4, 100}, Case{7, 112}}) {
        auto data = vexa::makeInferData(&input_, &output_, auxTypes(c.bits));
        ASSERT_EQ(data->getAuxInfoBlob()->allocate(3), 0);
        auto task = newTask();
        std::string error;
        ASSERT_EQ(vexa::fillInferTask(graph_, data, true, task.get(), &error), 0) << error;
        const VexaBufferMsg& aux = task->getReq()->infer_task().aux_buffer();
        EXPECT_TRUE(aux.flag());
        EXPECT_EQ(static_cast<int>(aux.aux_type()), c.bits);
        EXPECT_EQ(aux.size(), c.size) << c.bits;
        EXPECT_EQ(data->getAuxInfoBlob()->getSize(), c.size);
        unsigned long partSize = 0;
        // For 7 the time-taken part (1) is looked up, otherwise the single requested type, so each
        // lookup names a part the blob holds.
        EXPECT_NE(data->getAuxInfoBlob()->getAuxData(auxTypes(c.bits & 1 ? 1 : c.bits), &partSize), nullptr);
    }
}

TEST_F(InferTaskBuilderTest, AuxBlobForAGraphWithoutAuxPartsIsRefused) {
    VexaGraph bare;
    // bare has no aux sizes set, so the thermal part cannot be sized and fillInferTask refuses.
    auto data = vexa::makeInferData(&input_, &output_, auxTypes(2));
    auto task = newTask();
    std::string error;
    EXPECT_EQ(vexa::fillInferTask(bare, data, true, task.get(), &error), -1);
    EXPECT_EQ(error, "Error: Aux blob cannot be allocated for this graph.");
}

}  // namespace
