// V4L2 device nodes: which /dev/videoN entries exist and which of them
// capture pictures. Opened non-blocking, so a busy camera never stalls the
// caller.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lv::v4l2 {

struct Node {
  int index = 0;     // N of videoN
  std::string path;  // dir/videoN
};

// The videoN entries of `dir` (N decimal digits only), by N.
std::vector<Node> video_nodes(const std::string& dir = "/dev");

struct Capability {
  std::string driver;
  std::string card;
  bool capture = false;  // the node itself delivers pictures (its device caps)
};

// What the node at `path` says of itself; nullopt when it cannot be opened
// or is no V4L2 device.
std::optional<Capability> query(const std::string& path);

}  // namespace lv::v4l2
