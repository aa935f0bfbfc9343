// Connections that come and go without a word: the service keeps nothing of
// them once they are gone, however many there were. Runs the installed
// service on simulated devices.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/RawClient.h"
#include "tests/common/Sanitizers.h"
#include "tests/e2e/support/ProcessFigures.h"
#include "tests/e2e/support/ServiceTest.h"

namespace {

using e2e::ProcessFigures;

// Enough that what each costs, kept, shows far above the allocator's noise.
const long kClosedCycles = 300000;
// Grows the allocator's arenas and the service's tables to their working size.
const long kClosedWarmUpCycles = 20000;
const int kClosedCyclers = 4;
const long kClosedSlackKiB = 2 * 1024;
const int kClosedSettleTimeoutMs = 30000;
// Under AddressSanitizer freed memory waits in a quarantine.
const bool kClosedJudgeRss = !vexa_test::kAddressSanitizer;

// Connects to the service's socket and closes at once, `cycles` times,
// spread over kClosedCyclers threads; the cycles that failed to connect.
long connectAndCloseCycles(long cycles) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, vexa_test::kServiceSocket, sizeof(address.sun_path) - 1);
    std::atomic<long> failed{0};
    std::vector<std::thread> cyclers;
    for (int t = 0; t < kClosedCyclers; ++t) {
        const long share = cycles / kClosedCyclers + (t < cycles % kClosedCyclers ? 1 : 0);
        cyclers.emplace_back([&address, &failed, share] {
            for (long i = 0; i < share; ++i) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
                    failed.fetch_add(1);
                }
                if (fd >= 0) {
                    ::close(fd);
                }
            }
        });
    }
    for (std::thread& cycler : cyclers) {
        cycler.join();
    }
    return failed.load();
}

class ClosedConnectionMemoryTest : public e2e::ServiceTest {};

TEST_F(ClosedConnectionMemoryTest, ConnectionsThatCameAndWentAreNotKept) {
    startService();
    ASSERT_EQ(0, connectAndCloseCycles(kClosedWarmUpCycles)) << logTail();
    // The warm-up's last connections are gone by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ProcessFigures base = e2e::readProcessFigures(harness_.pid());
    ASSERT_TRUE(base.valid());

    const long long start = vexa_test::steadyNowMs();
    const long failed = connectAndCloseCycles(kClosedCycles);
    const long long tookMs = vexa_test::steadyNowMs() - start;
    EXPECT_EQ(0, failed) << "connects refused";

    ProcessFigures after;
    const bool settled = e2e::settlesBackTo(harness_.pid(), base, kClosedJudgeRss ? kClosedSlackKiB : 1L << 30,
                                            kClosedSettleTimeoutMs, &after);
    printf("%ld connect-and-close cycles in %lld ms: %s (before %s)\n", kClosedCycles, tookMs, after.text().c_str(),
           base.text().c_str());
    fflush(stdout);
    EXPECT_TRUE(settled) << after.text() << " against " << base.text();

    ASSERT_TRUE(harness_.signal(SIGUSR1));
    EXPECT_EQ(0, harness_.waitExit(kServiceTimeoutMs)) << logTail();
}

}  // namespace
