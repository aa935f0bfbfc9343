#include "service/src/ServiceDaemonHelper.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "utils/GlobalMutex.h"
#include "tests/common/TempDir.h"

namespace {

using vexa::GlobalMutex;
using vexa::ServiceDaemonHelper;

class ServiceDaemonHelperTest : public testing::Test {
 protected:
  // True when another open file description can take the lock now.
  static bool isFree(const std::string& path) {
    GlobalMutex probe(path, true);
    return probe.trylock();
  }

  vexa_test::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(ServiceDaemonHelperTest, FirstInstanceHoldsAliveLockSecondDoesNot) {
  ServiceDaemonHelper first(dir_);
  EXPECT_TRUE(first.isLocked());
  EXPECT_FALSE(isFree(first.getAlivePath()));
  {
    ServiceDaemonHelper second(dir_);
    EXPECT_FALSE(second.isLocked());
  }
  EXPECT_FALSE(isFree(first.getAlivePath())) << "the second instance must not release the first's lock";
  EXPECT_TRUE(isFree(first.getReadyPath()));
  EXPECT_TRUE(isFree(first.getFailedPath()));
  EXPECT_TRUE(isFree(first.getStartExitPath()));
}

TEST_F(ServiceDaemonHelperTest, LockFilesGetGroupUsersAndMode0660) {
  ServiceDaemonHelper helper(dir_);
  struct group* users = getgrnam("users");
  ASSERT_NE(nullptr, users);
  for (const auto& path : {helper.getAlivePath(), helper.getReadyPath(), helper.getFailedPath(),
                           helper.getStartExitPath()}) {
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st)) << path;
    EXPECT_EQ(0660u, st.st_mode & 07777) << path;
    EXPECT_EQ(users->gr_gid, st.st_gid) << path;
  }
}

TEST_F(ServiceDaemonHelperTest, ReadyAndStartExitLocksAreHeldUntilReleased) {
  auto helper = std::make_unique<ServiceDaemonHelper>(dir_);
  ASSERT_TRUE(helper->daemonReadyToServe());
  EXPECT_FALSE(isFree(helper->getReadyPath()));

  ASSERT_TRUE(helper->daemonReadyToStop());
  EXPECT_FALSE(isFree(helper->getStartExitPath()));
  helper->daemonCancelStop();
  EXPECT_TRUE(isFree(helper->getStartExitPath()));

  ASSERT_TRUE(helper->daemonReadyToStop());
  std::string alive = helper->getAlivePath(), ready = helper->getReadyPath(),
              startExit = helper->getStartExitPath();
  helper.reset();  // process end in small: closing the files releases all locks
  EXPECT_TRUE(isFree(alive));
  EXPECT_TRUE(isFree(ready));
  EXPECT_TRUE(isFree(startExit));
}

TEST_F(ServiceDaemonHelperTest, ReadyToStopWaitsForAStartingClient) {
  ServiceDaemonHelper helper(dir_);
  GlobalMutex client(helper.getStartExitPath(), true);
  ASSERT_TRUE(client.lock());
  auto stop = std::async(std::launch::async, [&] { return helper.daemonReadyToStop(); });
  EXPECT_EQ(std::future_status::timeout, stop.wait_for(std::chrono::milliseconds(200)));
  client.unlock();
  ASSERT_EQ(std::future_status::ready, stop.wait_for(std::chrono::seconds(10)));
  EXPECT_TRUE(stop.get());
}

TEST_F(ServiceDaemonHelperTest, FailedLockIsHeldBrieflyThenReleased) {
  ServiceDaemonHelper helper(dir_);
  auto failed = std::async(std::launch::async, [&] { return helper.daemonFailedToStart(); });
  // Seen held by a polling client within the 0.3 s window.
  bool sawHeld = false;
  for (int i = 0; i < 200 && !sawHeld; ++i) {
    sawHeld = !isFree(helper.getFailedPath());
    if (!sawHeld) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(sawHeld);
  ASSERT_EQ(std::future_status::ready, failed.wait_for(std::chrono::seconds(10)));
  EXPECT_TRUE(failed.get());
  EXPECT_TRUE(isFree(helper.getFailedPath()));
}

}  // namespace
