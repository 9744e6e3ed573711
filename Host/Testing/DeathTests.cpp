// Paths that end a boot end the test's process: every death test runs in a freshly started child that
// builds its own phone, so nothing of the parent's simulated machine is shared with it.
#include <gtest/gtest.h>

namespace {

class ThreadsafeDeathTests : public ::testing::Environment {
 public:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The test framework owns and deletes the environment.
::testing::Environment *const kThreadsafeDeathTests =
    ::testing::AddGlobalTestEnvironment(new ThreadsafeDeathTests);

}  // namespace
