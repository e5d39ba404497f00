#include <filesystem>

#include <gtest/gtest.h>

#include "support/InstanceLock.h"
#include "testsupport/TempDir.h"

namespace lumivane {
namespace {

using test::TempDir;

TEST(InstanceLock, ASecondHolderIsRefusedWhileTheFirstHoldsIt) {
  TempDir dir;
  const auto path = (dir.path() / "lumivane.instance.lock").string();
  InstanceLock first, second;
  ASSERT_EQ(first.acquire(path), InstanceLock::Outcome::acquired);
  EXPECT_EQ(second.acquire(path), InstanceLock::Outcome::heldElsewhere);
}

// The lock file lives in the runtime dir, or in /tmp without one, and temp cleaners remove
// files there that nobody has touched for days. A program that runs for weeks must still keep
// a second instance out once its lock file has been removed under it.
TEST(InstanceLock, StillRefusesASecondHolderAfterItsFileWasRemovedByACleaner) {
  TempDir dir;
  const auto path = (dir.path() / "lumivane.instance.lock").string();
  InstanceLock first;
  ASSERT_EQ(first.acquire(path), InstanceLock::Outcome::acquired);
  std::filesystem::remove(path);
  InstanceLock second;
  EXPECT_EQ(second.acquire(path), InstanceLock::Outcome::heldElsewhere);
}

}  // namespace
}  // namespace lumivane
