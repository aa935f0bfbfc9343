#include "tools/kindler/KindlerStarter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "utils/GlobalMutex.h"
#include "tests/common/TempDir.h"

namespace {

using vexa::GlobalMutex;
using vexa::KindlerStarter;

class KindlerStarterTest : public testing::Test {
 protected:
  void SetUp() override {
    // No bin/kindler in it: a launch that gets past its locks fails there.
    setenv("VEXA_INSTALL_DIR", dir_.c_str(), 1);
  }
  std::string startExitPath() const { return dir_ + "/vexa_kindler_start_exit.mutex"; }

  // Launches once; returns whether it succeeded and leaves its log in `log`.
  bool launch(KindlerStarter& starter, std::string& log) {
    testing::internal::CaptureStdout();
    bool ok = starter.launch({}, 0, true);
    log = testing::internal::GetCapturedStdout();
    return ok;
  }

  vexa_test::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(KindlerStarterTest, StartExitLockHeldByAnotherLauncherFailsAndLeavesItsLock) {
  GlobalMutex other(startExitPath(), true);
  ASSERT_TRUE(other.lock());
  KindlerStarter starter(dir_);
  std::string log;
  EXPECT_FALSE(launch(starter, log));
  EXPECT_NE(std::string::npos,
            log.find("Error: Lock StartExitMutex:" + startExitPath() + " failed. errno = "))
      << log;
  EXPECT_NE(std::string::npos, log.find("Error: Failed to start kindler"));
  EXPECT_EQ(std::string::npos, log.find("Start kindler daemon")) << "nothing may be started";

  GlobalMutex probe(startExitPath(), true);
  EXPECT_FALSE(probe.trylock()) << "the other launcher's lock must stay";
}

TEST_F(KindlerStarterTest, MissingProgramFailsAndReleasesTheStartExitLock) {
  KindlerStarter starter(dir_);
  std::string log;
  EXPECT_FALSE(launch(starter, log));
  EXPECT_NE(std::string::npos, log.find("Error: Cannot find kindler program: " + dir_ + "/bin/kindler."))
      << log;
  EXPECT_NE(std::string::npos, log.find("Error: failed to start kindler daemon"));
  EXPECT_NE(std::string::npos, log.find("Error: Failed to start kindler"));

  GlobalMutex probe(startExitPath(), true);
  EXPECT_TRUE(probe.trylock()) << "a failed launch keeps no lock";
}

}  // namespace
