// Reused answer envelopes: each answer starts empty, says exactly what was
// put in it, and keeps what it holds alive only as long as it lives.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/src/vexa_protocol.h"
#include "service/src/AnswerPool.h"

namespace {

using vexa::AnswerPool;
using vexa::VexaMsgRspBase;

// A status answer with `devices` rows: small and large answers through the
// same slots.
void fillStatus(VexaMsgRspBase& answer, int devices, unsigned long seq) {
    answer.mutable_base()->set_msg_type(vexa::VEXA_MESSAGE_QUERY_STATUS_RSP);
    answer.mutable_base()->set_client_id(seq);
    answer.set_req_seq_no(seq);
    auto* status = answer.mutable_query_status();
    status->set_query_type(2);
    for (int i = 0; i < devices; ++i) {
        status->add_device_name("device-" + std::to_string(seq) + "-" + std::to_string(i) + std::string(40, 'x'));
        status->add_device_id(static_cast<uint32_t>(i));
        status->add_device_fps(1.5f * static_cast<float>(i));
    }
}

VexaMsgRspBase expectedStatus(int devices, unsigned long seq) {
    VexaMsgRspBase plain;
    fillStatus(plain, devices, seq);
    return plain;
}

std::string answerFrame(const VexaMsgRspBase& message) {
    std::string frame;
    EXPECT_EQ(0, vexa::vexaBuildRspFrame(message, &frame));
    return frame;
}

TEST(AnswerPoolTest, EveryAnswerStartsEmptyAndFramesExactlyWhatWasPutInIt) {
    AnswerPool& pool = AnswerPool::instance();
    // Small and large answers in turn, so a slot that held a large one is
    // reused for a small one and the other way round.
    for (int devices : {0, 1, 200, 2, 500, 0, 3}) {
        for (unsigned long seq = 1; seq <= 3; ++seq) {
            std::shared_ptr<VexaMsgRspBase> answer = pool.make(nullptr);
            EXPECT_EQ(0u, answer->ByteSizeLong()) << "a reused answer carries nothing of the last one";
            fillStatus(*answer, devices, seq);
            EXPECT_EQ(answerFrame(expectedStatus(devices, seq)), answerFrame(*answer)) << devices << " rows";
        }
    }
}

// A task's two answers take their member from what the slot kept of an
// earlier answer: whatever that one held, the new answer frames exactly what
// was put in it, and an answer of another kind never carries a kept member.
TEST(AnswerPoolTest, KeptMembersComeBackEmptyAndOnlyWhereAsked) {
    AnswerPool& pool = AnswerPool::instance();
    enum Kind { Accept, Done, Status };
    auto fill = [](const std::shared_ptr<VexaMsgRspBase>& answer, Kind kind, unsigned long seq) {
        answer->mutable_base()->set_client_id(seq);
        answer->set_req_seq_no(seq);
        if (kind == Accept) {
            AnswerPool::mutableInferTask(answer)->set_task_id(seq);
        } else if (kind == Done) {
            vexa::VexaMsgRspTaskDone* done = AnswerPool::mutableTaskDone(answer);
            if (seq % 2 == 0) {
                done->set_task_id(seq);
                done->set_task_status(-3);
            }
        } else {
            fillStatus(*answer, 1, seq);
        }
    };
    // One answer alive at a time: each takes the slot the last one gave back.
    const Kind order[] = {Accept, Done, Accept, Accept, Done, Done, Status, Accept, Done, Status, Status, Done};
    unsigned long seq = 1;
    for (Kind kind : order) {
        std::shared_ptr<VexaMsgRspBase> answer = pool.make(nullptr);
        EXPECT_EQ(0u, answer->ByteSizeLong()) << "a reused answer carries nothing of the last one";
        fill(answer, kind, seq);
        auto plain = std::make_shared<VexaMsgRspBase>();
        fill(plain, kind, seq);
        EXPECT_EQ(answerFrame(*plain), answerFrame(*answer)) << "answer " << seq;
        ++seq;
    }
}

TEST(AnswerPoolTest, WhatAnAnswerKeepsAliveGoesWithItsLastCopy) {
    AnswerPool& pool = AnswerPool::instance();
    auto ticket = std::make_shared<int>(7);
    std::weak_ptr<int> watch = ticket;
    std::shared_ptr<VexaMsgRspBase> answer = pool.make(std::move(ticket));
    std::shared_ptr<VexaMsgRspBase> copy = answer;
    answer.reset();
    EXPECT_FALSE(watch.expired()) << "a copy still holds the answer";
    // Released on another thread, as a client's send pool does.
    std::thread([held = std::move(copy)]() mutable { held.reset(); }).join();
    EXPECT_TRUE(watch.expired());
}

TEST(AnswerPoolTest, AnswersAliveAtOnceBeyondTheKeptSlotsAreFreedAndTheRestReused) {
    AnswerPool& pool = AnswerPool::instance();
    std::vector<std::shared_ptr<VexaMsgRspBase>> alive;
    for (size_t i = 0; i < AnswerPool::kKeptSlots + 50; ++i) {
        alive.push_back(pool.make(nullptr));
        fillStatus(*alive.back(), static_cast<int>(i % 3), i);
    }
    // Released from several threads at once.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        std::vector<std::shared_ptr<VexaMsgRspBase>> share;
        for (size_t i = t; i < alive.size(); i += 4) {
            share.push_back(alive[i]);
        }
        threads.emplace_back([s = std::move(share)]() mutable { s.clear(); });
    }
    alive.clear();
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(AnswerPool::kKeptSlots, pool.idleSlots());
    std::shared_ptr<VexaMsgRspBase> again = pool.make(nullptr);
    EXPECT_EQ(AnswerPool::kKeptSlots - 1, pool.idleSlots()) << "taken from the kept slots";
}

}  // namespace
