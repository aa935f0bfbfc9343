// Task queues: arrival order and urgent tasks, the per-client turn of the
// polling kind, removal, takeAll and the snapshot descriptions.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/src/TaskQueue.h"
#include "service/src/VexaClient.h"
#include "service/src/VexaTask.h"

namespace {

using vexa::TaskPtr;

// Picks which of the two queue kinds makeQueue builds, so each script case names the queue it runs
// against.
enum class Kind { kFifo, kPolling };

// Returns a fresh queue behind the base interface, so every script step calls the same methods on
// either kind.
std::unique_ptr<vexa::TaskQueueBase> makeQueue(Kind kind) {
    if (kind == Kind::kFifo) {
        return std::make_unique<vexa::TaskQueueFIFO>();
    }
    return std::make_unique<vexa::TaskQueuePolling>();
}

// Drives a queue with a script of space-separated steps:
//   +label@client   enqueue (+!label@client: urgent); the task is made on first use
//   -label / -      dequeue gives that task / nothing
//   ~label          removeTask gives that task back
//   ~?label@client  removeTask finds nothing
//   #n              size() is n
//   *a,b,c / *      takeAll gives those tasks in that order / nothing
//   ^client         forgetClient
//   =n              the polling description counts n clients
class Script {
public:
    // Holds the queue by reference only; each test declares the queue before the Script, so the
    // queue outlives it.
    explicit Script(vexa::TaskQueueBase& queue) : queue_(queue) {}

    ~Script() {
        // Quiet teardown: every task counts as answered.
        for (auto& entry : tasks_) {
            // Runs over every task ever made through task(), whether it is still queued, was
            // dequeued or came back from takeAll.
            entry.second->setSendCreateResponseDone();
        }
    }

    void run(const std::string& script) {
        std::istringstream in(script);
        std::string step;
        // Steps are split on whitespace, so labels cannot hold spaces, and an empty script runs no
        // step at all.
        while (in >> step) {
            SCOPED_TRACE(step);
            runStep(step);
        }
    }

    // A label already seen returns its first task and ignores clientId, so "~t2" after "+t2@2"
    // finds the task made for client 2. Each client id gets one client named "c" plus the id, e.g.
    // 3 gives "c3". Task ids count up from 1 in order of creation, so in "+a@3 +b@5" a is
    // TaskId=1.
    TaskPtr task(const std::string& label, unsigned long clientId = 0) {
        auto it = tasks_.find(label);
        if (it != tasks_.end()) {
            return it->second;
        }
        auto& client = clients_[clientId];
        if (client == nullptr) {
            client = std::make_shared<vexa::VexaClient>(clientId, "c" + std::to_string(clientId), 2, 0, -1);
        }
        TaskPtr made = std::make_shared<vexa::VexaTask>(nextId_++, client, nullptr,
                                                        vexa::VexaTaskParam::create({}, {}, {}), nullptr);
        tasks_[label] = made;
        labels_[made.get()] = label;
        return made;
    }

private:
    // A null result maps to the empty label, which is what a bare "-" expects after the steps
    // split "-" into an empty argument.
    std::string labelOf(const TaskPtr& task) { return task == nullptr ? "" : labels_[task.get()]; }

    // Without an '@' the client id stays 0 for a new label; a client part that is not a number
    // makes std::stoul throw.
    TaskPtr taskAt(const std::string& spec) {
        const size_t at = spec.find('@');
        if (at == std::string::npos) {
            return task(spec);
        }
        return task(spec.substr(0, at), std::stoul(spec.substr(at + 1)));
    }

    void runStep(const std::string& step) {
        // Tokens from the stream are never empty, so step[0] always exists; "-" and "*" alone
        // leave arg empty.
        const std::string arg = step.substr(1);
        switch (step[0]) {
            case '+': {
                // The '!' is stripped before the lookup, so "+!t3@1" makes or finds task t3 for
                // client 1 and enqueues it as urgent.
                const bool urgent = !arg.empty() && arg[0] == '!';
                TaskPtr t = taskAt(urgent ? arg.substr(1) : arg);
                EXPECT_TRUE(queue_.enqueue(t, urgent));
                EXPECT_EQ(vexa::TASK_QUEUED, t->getStatus());
                break;
            }
            case '-':
                EXPECT_EQ(arg, labelOf(queue_.dequeue()));
                break;
            case '~':
                // The "~?" form goes through taskAt, so it can make a task and a client that were
                // never queued; after "~?x@9" the Descriptions case expects client 9 to be listed
                // with numTasks=0.
                if (!arg.empty() && arg[0] == '?') {
                    EXPECT_EQ(nullptr, queue_.removeTask(taskAt(arg.substr(1))));
                } else {
                    EXPECT_EQ(arg, labelOf(queue_.removeTask(task(arg))));
                }
                break;
            case '#':
                EXPECT_EQ(std::stoul(arg), queue_.size());
                break;
            case '*': {
                std::string got;
                for (const TaskPtr& t : queue_.takeAll()) {
                    // Labels are joined by commas in the order takeAll returns them; an empty
                    // result matches the empty argument of a bare "*".
                    got += (got.empty() ? "" : ",") + labelOf(t);
                }
                EXPECT_EQ(arg, got);
                break;
            }
            case '^':
                queue_.forgetClient(std::stoul(arg));
                break;
            case '=':
                // rfind with position 0 finds the prefix only at the start, and the trailing space
                // stops "=1" from matching numClients=10.
                EXPECT_EQ(0u, queue_.getDescription().rfind("WaitingTasks(numClients=" + arg + " ", 0))
                    << queue_.getDescription();
                break;
            default:
                ADD_FAILURE() << "bad step";
        }
    }

    vexa::TaskQueueBase& queue_;
    std::map<unsigned long, std::shared_ptr<vexa::VexaClient>> clients_;
    std::map<std::string, TaskPtr> tasks_;
    // Keyed by raw pointer; this stays valid because tasks_ keeps every task alive for as long as
    // the Script lives.
    std::map<const vexa::VexaTask*, std::string> labels_;
    unsigned long nextId_ = 1;
};

struct ScriptCase {
    const char* name;
    Kind kind;
    const char* script;
};

TEST(TaskQueueTest, ServingOrder) {
    // Polling cases expect clients served in id order from a cursor, e.g. "+a1@3 +b1@7 +a2@3
    // +c1@5" gives a1 (3), c1 (5), b1 (7), then a2 after wrapping. In "newcomer below the cursor",
    // after -a1 the cursor is on client 9, so c1 for client 4 waits until after b1 and a2.
    const ScriptCase cases[] = {
        {"fifo: urgent first", Kind::kFifo, "+t1@1 +t2@1 +!t3@1 -t3 -t1 -t2 -"},
        {"fifo: clients ignored", Kind::kFifo, "+a@3 +b@1 +!c@2 +d@3 -c -a -b -d -"},
        {"polling: clients take turns", Kind::kPolling, "+a1@3 +b1@7 +a2@3 +c1@5 -a1 -c1 -b1 -a2 -"},
        {"polling: one client is fifo", Kind::kPolling, "+t1@4 +t2@4 +!t3@4 -t3 -t1 -t2 -"},
        {"polling: turn starts at the first client, not the lowest id", Kind::kPolling,
         "+a1@5 +b1@3 +a2@5 -a1 -b1 -a2 -"},
        {"polling: alternate", Kind::kPolling, "+a1@2 +b1@9 +a2@2 +b2@9 -a1 -b1 -a2 -b2 -"},
        {"polling: newcomer below the cursor waits a round", Kind::kPolling,
         "+a1@2 +b1@9 +a2@2 +b2@9 -a1 +c1@4 -b1 -a2 -c1 -b2 -"},
        {"polling: newcomer above the cursor joins this round", Kind::kPolling,
         "+a1@2 +a2@2 +c1@3 -a1 +b1@7 -c1 -b1 -a2 -"},
        {"polling: urgent only within its client", Kind::kPolling, "+a1@2 +b1@9 +!b2@9 -a1 -b2 -b1 -"},
        {"polling: emptied client keeps its place", Kind::kPolling,
         "+a1@2 +b1@5 +c1@9 -a1 -b1 +a2@2 +b2@5 -c1 -a2 -b2 -"},
        {"polling: empty list skipped", Kind::kPolling, "+a1@2 +b1@5 +c1@9 +a2@2 +c2@9 -a1 -b1 -c1 -a2 -c2 -"},
        {"polling: first client after an empty list", Kind::kPolling, "~?x@6 +a1@4 +a2@4 +b1@8 -a1 -b1 -a2 -"},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto queue = makeQueue(c.kind);
        Script(*queue).run(c.script);
    }
}

TEST(TaskQueueTest, RemoveAndTakeAll) {
    // takeAll expectations differ by kind: fifo yields urgent b0 and then arrival order; polling
    // groups by client in id order (3 before 7), with urgent b0 first within client 3.
    const ScriptCase cases[] = {
        {"fifo: remove", Kind::kFifo, "+t1@1 +t2@2 +t3@1 ~t2 #2 ~?t2 ~?t9@1 #2 -t1 -t3 -"},
        {"polling: remove", Kind::kPolling, "+t1@1 +t2@2 +t3@1 ~t2 #2 ~?t2 ~?t9@1 #2 -t1 -t3 -"},
        {"polling: remove the only task", Kind::kPolling, "+a@4 ~a #0 - +b@4 -b"},
        {"fifo: take all", Kind::kFifo, "+a1@7 +b1@3 +a2@7 +!b0@3 *b0,a1,b1,a2 #0 - *"},
        {"polling: take all by client", Kind::kPolling, "+a1@7 +b1@3 +a2@7 +!b0@3 *b0,b1,a1,a2 #0 - *"},
        {"polling: usable after take all", Kind::kPolling, "+a1@2 +b1@9 -a1 *b1 +b2@9 +a2@2 -b2 -a2 -"},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto queue = makeQueue(c.kind);
        Script(*queue).run(c.script);
    }
}

// A client that has gone leaves the turn once its list is empty, so lists of
// departed clients do not pile up; the turn goes on from where it was.
TEST(TaskQueueTest, ForgettingAClient) {
    // In "cursor on the gone client", ~b1 empties client 5 while the cursor is on it, and ^5
    // leaves clients 2 and 9, so c1 is served before a2. In the first case client 2 is already
    // empty when forgotten, leaving two clients.
    const ScriptCase cases[] = {
        {"polling: gone client leaves the turn", Kind::kPolling, "+a1@2 +b1@5 +c1@9 -a1 ^2 =2 -b1 -c1 - =2"},
        {"polling: cursor on the gone client moves to the next", Kind::kPolling,
         "+a1@2 +b1@5 +c1@9 +a2@2 -a1 ~b1 ^5 =2 -c1 -a2 -"},
        {"polling: cursor on the last client wraps", Kind::kPolling, "+a1@2 +a2@2 +c1@9 -a1 ~c1 ^9 =1 -a2 -"},
        {"polling: a client with tasks is kept", Kind::kPolling, "+a1@2 +b1@5 ^2 =2 -a1 -b1 -"},
        {"polling: the only client goes and comes back", Kind::kPolling, "+a1@4 -a1 ^4 =0 - +a2@4 -a2 - =1"},
        {"polling: unknown client changes nothing", Kind::kPolling, "+a1@4 ^7 =1 -a1 -"},
        {"fifo: nothing to forget", Kind::kFifo, "+a@1 +b@2 ^1 -a -b -"},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto queue = makeQueue(c.kind);
        Script(*queue).run(c.script);
    }
}

std::string withoutTimes(const std::string& text) {
    // Replaces each hh:mm:ss.mmm time stamp with "T", so the expected text does not depend on when
    // the test runs.
    static const std::regex time("\\d\\d:\\d\\d:\\d\\d\\.\\d{3}");
    return std::regex_replace(text, time, "T");
}

TEST(TaskQueueTest, Descriptions) {
    struct Case {
        const char* name;
        Kind kind;
        const char* script;
        const char* expected;
    };
    // Expected texts: fifo lists tasks with a zero-padded index, while polling lists every known
    // client in id order, including emptied and never-queued ones, with numTasks as the sum over
    // clients.
    const Case cases[] = {
        {"fifo: empty", Kind::kFifo, "", "WaitingTasks(count=0):\n"},
        {"polling: empty", Kind::kPolling, "", "WaitingTasks(numClients=0 numTasks=0):\n"},
        {"fifo: two tasks", Kind::kFifo, "+a@3 +b@5",
         "WaitingTasks(count=2):\n"
         "     [00] TaskId=1 Client=c3 ClientId=3 TimeToVexaHal=T TimeToTaskQueue=T\n"
         "     [01] TaskId=2 Client=c5 ClientId=5 TimeToVexaHal=T TimeToTaskQueue=T\n"},
        {"polling: clients, one emptied, one never queued", Kind::kPolling, "+b@3 +a@5 +c@5 +d@7 -b ~?x@9",
         "WaitingTasks(numClients=4 numTasks=3):\n"
         "     TaskQueue for client(id:3) (numTasks=0):\n"
         "     TaskQueue for client(id:5) (numTasks=2):\n"
         "       [00] TaskId=2 Client=c5 ClientId=5 TimeToVexaHal=T TimeToTaskQueue=T\n"
         "       [01] TaskId=3 Client=c5 ClientId=5 TimeToVexaHal=T TimeToTaskQueue=T\n"
         "     TaskQueue for client(id:7) (numTasks=1):\n"
         "       [00] TaskId=4 Client=c7 ClientId=7 TimeToVexaHal=T TimeToTaskQueue=T\n"
         "     TaskQueue for client(id:9) (numTasks=0):\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto queue = makeQueue(c.kind);
        Script script(*queue);
        script.run(c.script);
        EXPECT_EQ(c.expected, withoutTimes(queue->getDescription()));
    }
}

// A client's name stands escaped in a task's line: it cannot start a line of
// its own in the log's snapshot.
TEST(TaskQueueTest, DescriptionsEscapeClientNames) {
    for (Kind kind : {Kind::kFifo, Kind::kPolling}) {
        auto queue = makeQueue(kind);
        // The client name holds a line break, a carriage return and a terminal escape sequence, to
        // check how the snapshot prints it.
        auto client = std::make_shared<vexa::VexaClient>(4, "\nFORGED\r\x1b[0m", 2, 0, -1);
        TaskPtr task =
            std::make_shared<vexa::VexaTask>(1, client, nullptr, vexa::VexaTaskParam::create({}, {}, {}), nullptr);
        queue->enqueue(task, false);
        const std::string text = queue->getDescription();
        // Expects each control character written as a backslash escape between the " Client=" and
        // " ClientId=" fields.
        EXPECT_NE(std::string::npos, text.find(" Client=\\nFORGED\\r\\x1b[0m ClientId=4 ")) << text;
        EXPECT_EQ(std::string::npos, text.find("\nFORGED")) << text;
        // This task is made outside any Script, so it is marked answered here before it goes out
        // of scope.
        task->setSendCreateResponseDone();
    }
}

// All 101 tasks belong to client 4; the index is zero-based while TaskId starts at 1, so index 99
// is TaskId 100 and index 100 widens to three digits.
TEST(TaskQueueTest, IndexGrowsPastTwoDigits) {
    for (Kind kind : {Kind::kFifo, Kind::kPolling}) {
        auto queue = makeQueue(kind);
        Script script(*queue);
        for (int i = 0; i < 101; ++i) {
            queue->enqueue(script.task("t" + std::to_string(i), 4), false);
        }
        const std::string text = queue->getDescription();
        for (const char* index : {"[00] TaskId=1 ", "[99] TaskId=100 ", "[100] TaskId=101 "}) {
            EXPECT_NE(std::string::npos, text.find(index)) << index;
        }
    }
}

// Several threads enqueue and dequeue at once: every task comes out exactly
// once and the count ends at zero.
TEST(TaskQueueTest, ConcurrentUseLosesNothing) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    for (Kind kind : {Kind::kFifo, Kind::kPolling}) {
        auto queue = makeQueue(kind);
        Script script(*queue);
        std::vector<std::vector<TaskPtr>> batches(kThreads);
        // Script::task changes its maps with no lock, so all 4 x 200 = 800 tasks are made here
        // before any thread starts.
        for (int t = 0; t < kThreads; ++t) {
            for (int i = 0; i < kPerThread; ++i) {
                // Client id t + 1 gives each thread's tasks their own client, numbered 1 to 4.
                batches[t].push_back(script.task(std::to_string(t) + "." + std::to_string(i), t + 1));
            }
        }
        std::atomic<int> taken{0};
        std::vector<std::vector<TaskPtr>> got(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (const TaskPtr& task : batches[t]) {
                    // Task ids divisible by 7 (7, 14, ...) go in as urgent, mixing urgent and
                    // plain tasks across threads.
                    queue->enqueue(task, task->getId() % 7 == 0);
                    // A dequeue can return another thread's task, or nothing if other threads have
                    // already emptied the queue.
                    if (TaskPtr out = queue->dequeue()) {
                        got[t].push_back(out);
                        ++taken;
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        // The set removes duplicates, so taken reaching 800 together with 800 distinct tasks means
        // none was lost and none came out twice.
        std::set<TaskPtr> seen;
        for (auto& list : got) {
            seen.insert(list.begin(), list.end());
        }
        // Tasks still queued after the threads have joined are drained here and counted toward
        // taken.
        for (const TaskPtr& rest : queue->takeAll()) {
            seen.insert(rest);
            ++taken;
        }
        EXPECT_EQ(kThreads * kPerThread, taken.load());
        EXPECT_EQ(static_cast<size_t>(kThreads * kPerThread), seen.size());
        EXPECT_EQ(0u, queue->size());
    }
}

}  // namespace
