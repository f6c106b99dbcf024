// The point tracking run and the limit to the object masks.
#include <cmath>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "engine/lumivarn_engine/cloth/trackers/trackers.hpp"
#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/rigid/headfollow/headfollow.hpp"

namespace lv::headfollow {

Tracks track_points(const fs::path& frame_folder, const Points& g, int seed, int n,
                    const std::string& device, int threads) {
  if (device == "cuda") return trackers::track_tapnext(frame_folder, g, seed, n);
  trackers::set_threads(threads);
  // A fresh tracker per call from the compiled-in registry: no code is loaded
  // from a folder, a configured checkpoint is only a TorchScript file.
  const auto model = trackers::tapnext_processor();
  return trackers::track_online(*model, frame_folder, g, seed, n);
}

Mask visible_in_mask(const Tracks& tracks, const fs::path& mask_folder, int n, int W, int H) {
  if (tracks.xy.size() != size_t(tracks.n) * tracks.N || tracks.vis.size() != tracks.xy.size())
    throw std::invalid_argument("visible_in_mask: tracks and visibility of unequal sizes");
  if (n > tracks.n)
    throw std::invalid_argument("visible_in_mask: " + std::to_string(n) + " frames asked of " +
                                std::to_string(tracks.n) + " tracked");
  Mask vis(tracks.vis.size());
  for (size_t i = 0; i < vis.size(); ++i) vis[i] = tracks.vis[i] != 0;
  for (int f = 0; f < n; ++f) {
    const fs::path path = mask_folder / names::frame(f, "png");
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;  // frames without a mask keep their row
    const cv::Mat m = cv::imread(path.string(), cv::IMREAD_GRAYSCALE);
    if (m.empty()) continue;
    if (m.cols != W || m.rows != H)
      throw std::runtime_error("object mask " + path.string() + " is " + std::to_string(m.cols) +
                               " x " + std::to_string(m.rows) + ", the frames " +
                               std::to_string(W) + " x " + std::to_string(H));
    for (int i = 0; i < tracks.N; ++i) {
      const cv::Point2f p = tracks.at(f, i);
      uint8_t& v = vis[size_t(f) * tracks.N + i];
      const bool inside = p.x >= 0 && p.x < W && p.y >= 0 && p.y < H;  // NaN fails
      v = v && inside && m.at<uint8_t>(static_cast<int>(p.y), static_cast<int>(p.x)) > 0;
    }
  }
  return vis;
}

}  // namespace lv::headfollow
