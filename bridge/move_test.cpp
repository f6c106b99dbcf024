/*
 * Checks the move rules on fixed paths. It covers which program locations and ids are offered the
 * move, that the C entry always answers false, and how the mounted volume is read from a source
 * path.
 */
#include "bridge/move.hpp"

#include <gtest/gtest.h>

#include "bridge/lumivarn_bridge.h"

namespace lv::bridge::move {
namespace {

TEST(Move, WhoIsOfferedTheMove) {
  struct Case {
    const char* path;
    const char* id;
    bool offered;
  } cases[] = {
      {"/Applications/Tarvin.app", "com.lumivarn.live", false},
      {"/Users/a/Downloads/Tarvin.app", "com.lumivarn.live", true},
      {"/Volumes/Tarvin/Tarvin.app", "com.lumivarn.live", true},
      {"/Users/a/Downloads/Tarvin.app", "com.lumivarn.live.dev", false},
      {"/Applications", "com.lumivarn.live", false},
      {"/opt/lumivarn-live", "com.lumivarn.live", false},  // a Linux program folder
  };
  for (const Case& c : cases) EXPECT_EQ(offers_move(c.path, c.id), c.offered) << c.path;
  EXPECT_FALSE(lv_move_to_applications());
}

TEST(Move, MountedVolumeOfTheSource) {
  EXPECT_EQ(volume_of("/Volumes/Tarvin/Tarvin.app"), "/Volumes/Tarvin");
  // Doubled slashes are collapsed, and the volume name keeps its inner space.
  EXPECT_EQ(volume_of("//Volumes//Disk 2/x/Tarvin.app"), "/Volumes/Disk 2");
  EXPECT_EQ(volume_of("/Volumes"), std::nullopt);
  EXPECT_EQ(volume_of("/Users/a/Downloads/Tarvin.app"), std::nullopt);
}

}  // namespace
}  // namespace lv::bridge::move
