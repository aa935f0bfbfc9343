// A task keeps a whole copy of its create request, a message of its own that
// costs what a plain copy of the request costs.
#include <gtest/gtest.h>

#include "protocol/vexa_message.pb.h"
#include "service/src/VexaTask.h"
#include "tests/common/AllocationCounter.h"

namespace vexa {
namespace {

VexaMsgReqBase sampleInferRequest() {
    VexaMsgReqBase request;
    request.mutable_base()->set_msg_type(VEXA_MESSAGE_INFER_TASK_REQ);
    request.mutable_base()->set_client_id(7);
    request.set_req_seq_no(41);
    request.set_need_response(true);
    VexaMsgReqInferTask* task = request.mutable_infer_task();
    task->set_graph_id(5);
    // Names within a string's inline room: longer ones add their characters.
    const char* names[] = {"/t.in", "/t.out", "/t.aux"};
    VexaBufferMsg* buffers[] = {task->mutable_input_buffer(), task->mutable_output_buffer(),
                                task->mutable_aux_buffer()};
    for (int i = 0; i < 3; ++i) {
        buffers[i]->set_buffer_type(VexaBufferMsg::SHARE_MEMORY);
        buffers[i]->set_shm_name(names[i]);
        buffers[i]->set_size(4096);
        buffers[i]->set_flag(false);
    }
    return request;
}

}  // namespace

TEST(TaskRequestCopyTest, TheCopyIsWholeAndCostsAPlainCopy) {
    const VexaMsgReqBase request = sampleInferRequest();
    // Baseline: a plain copy of the request into a message on the stack.
    VexaMsgReqBase plain;
    const unsigned long parts = vexa_test::allocationsDuring([&] { plain.CopyFrom(request); });
    std::unique_ptr<VexaTask> task;
    unsigned long allocations =
        vexa_test::allocationsDuring([&] { task.reset(new VexaTask(1, nullptr, nullptr, nullptr, &request)); });
    ASSERT_NE(nullptr, task->getCreateTaskRequest());
    EXPECT_NE(&request, task->getCreateTaskRequest());
    EXPECT_EQ(request.SerializeAsString(), task->getCreateTaskRequest()->SerializeAsString());
    if (vexa_test::kCounting) {
        // The task itself, its copy's message and the copy's parts.
        EXPECT_EQ(parts + 2, allocations);
    }
}

TEST(TaskRequestCopyTest, TheCopyOutlivesTheRequestAndAnEmptyOneIsMade) {
    std::unique_ptr<VexaTask> task;
    {
        VexaMsgReqBase request = sampleInferRequest();
        task.reset(new VexaTask(2, nullptr, nullptr, nullptr, &request));
    }
    const VexaMsgReqBase* copy = task->getCreateTaskRequest();
    EXPECT_EQ(41u, copy->req_seq_no());
    EXPECT_EQ("/t.aux", copy->infer_task().aux_buffer().shm_name());

    VexaTask none(3, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, none.getCreateTaskRequest());
    EXPECT_EQ(0u, none.getCreateTaskRequest()->ByteSizeLong());
}

}  // namespace vexa
