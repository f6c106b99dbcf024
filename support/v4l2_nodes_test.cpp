/*
 * Creates plain files named like device nodes in a fresh directory and checks which names
 * video_nodes keeps and in what order. It also checks that query refuses plain files and missing
 * paths.
 */
#include "support/v4l2_nodes.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/testing/test_dir.hpp"

namespace lv::v4l2 {
namespace {

TEST(V4l2Nodes, VideoEntriesInNumberOrderAndOnlyDevicesAreQueried) {
  const auto dir = lv::testing::fresh_test_dir("v4l2_nodes");
  for (const char* name :
       {"video10", "video2", "video0", "video", "videox", "video1a", "media0", "video99999999999"})
    std::ofstream(dir / name) << "x";
  std::vector<std::string> paths;
  for (const Node& n : video_nodes(dir.string())) paths.push_back(n.path);
  // The order is numeric, so video2 comes before video10.
  EXPECT_EQ(paths, (std::vector<std::string>{(dir / "video0").string(), (dir / "video2").string(),
                                             (dir / "video10").string()}));
  // A plain file in a device's place is no device.
  EXPECT_FALSE(query((dir / "video0").string()));
  EXPECT_FALSE(query((dir / "missing").string()));
  EXPECT_TRUE(video_nodes((dir / "missing").string()).empty());
}

}  // namespace
}  // namespace lv::v4l2
