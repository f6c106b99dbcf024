/*
 * Finds /dev/videoN entries and asks a node what V4L2 device it is. video_nodes only reads
 * directory entry names, opening nothing, and sorts them by N. query checks for a character
 * device, opens it non-blocking, issues VIDIOC_QUERYCAP, closes it, and turns the fixed-size name
 * fields into strings.
 */
#include "support/v4l2_nodes.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

namespace lv::v4l2 {

namespace {

// A kernel name field may fill its whole array with no NUL; strnlen stops at the array's size.
std::string field(const __u8* text, size_t size) {
  const char* s = reinterpret_cast<const char*>(text);
  return std::string(s, strnlen(s, size));
}

}  // namespace

std::vector<Node> video_nodes(const std::string& dir) {
  std::vector<Node> out;
  std::error_code ec;
  // An error opening or reading the directory ends the loop quietly, so a missing directory gives
  // an empty list.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "video" plus one to nine digits; longer names are skipped, so N always fits in an int for
    // from_chars.
    if (name.size() <= 5 || name.size() > 14 || name.compare(0, 5, "video") != 0) continue;
    if (!std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    Node n;
    std::from_chars(name.data() + 5, name.data() + name.size(), n.index);
    n.path = it->path().string();
    out.push_back(std::move(n));
  }
  std::sort(out.begin(), out.end(), [](const Node& a, const Node& b) { return a.index < b.index; });
  return out;
}

std::optional<Capability> query(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_character_file(path, ec)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  v4l2_capability cap{};
  int r;
  // The ioctl is retried when a signal interrupts it.
  do r = ::ioctl(fd, VIDIOC_QUERYCAP, &cap);
  while (r < 0 && errno == EINTR);
  ::close(fd);
  if (r != 0) return std::nullopt;
  // When the driver reports per-node caps, those describe this node rather than the whole device.
  const uint32_t caps =
      (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  Capability c;
  c.driver = field(cap.driver, sizeof cap.driver);
  c.card = field(cap.card, sizeof cap.card);
  c.capture = (caps & V4L2_CAP_VIDEO_CAPTURE) != 0;
  return c;
}

}  // namespace lv::v4l2
