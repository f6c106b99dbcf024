// A clip of a textured plane under known homographies, for tracker tests and
// benchmarks: frame t shows the texture through H(t), so a point's true
// position in every frame is known.
#pragma once

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"

namespace lv::trackers::testing {

struct PlaneClip {
  cv::Mat texture;              // the plane, CV_8UC3
  std::vector<cv::Matx33d> h;   // texture -> frame t
  std::vector<cv::Mat> frames;  // BGR
  cv::Size size;

  // True position in frame t of the point at p in frame s.
  cv::Point2f carry(cv::Point2f p, int s, int t) const {
    const cv::Matx33d m = h[t] * h[s].inv();
    const cv::Vec3d q = m * cv::Vec3d(p.x, p.y, 1.0);
    return {static_cast<float>(q[0] / q[2]), static_cast<float>(q[1] / q[2])};
  }
};

// Smooth random texture with detail at a few scales (every window has gradients).
inline cv::Mat make_texture(cv::Size size, uint64_t seed) {
  cv::RNG rng(seed);
  cv::Mat acc = cv::Mat::zeros(size, CV_32F);
  for (double sigma : {1.2, 3.0, 8.0}) {
    cv::Mat n(size, CV_32F);
    rng.fill(n, cv::RNG::NORMAL, 0, 1);
    cv::GaussianBlur(n, n, cv::Size(), sigma);
    cv::normalize(n, n, -1, 1, cv::NORM_MINMAX);
    acc += n;
  }
  cv::Mat g8, bgr;
  cv::normalize(acc, acc, 20, 235, cv::NORM_MINMAX);
  acc.convertTo(g8, CV_8U);
  cv::Mat ch[3] = {g8, 255 - g8, g8 / 2 + 60};
  cv::merge(ch, 3, bgr);
  return bgr;
}

// n frames of `size`; per frame a shift of (dx, dy) px, a small turn and zoom,
// and a slight perspective tilt.
inline PlaneClip make_plane_clip(int n, cv::Size size, double dx, double dy, uint64_t seed = 7) {
  PlaneClip c;
  c.size = size;
  const cv::Size tex(size.width * 2, size.height * 2);
  c.texture = make_texture(tex, seed);
  const double cx = size.width / 2.0, cy = size.height / 2.0;
  for (int t = 0; t < n; ++t) {
    const double a = 0.004 * t, s = 1.0 + 0.006 * t;
    const cv::Matx33d to_centre(1, 0, -tex.width / 2.0, 0, 1, -tex.height / 2.0, 0, 0, 1);
    const cv::Matx33d rot(s * std::cos(a), -s * std::sin(a), 0, s * std::sin(a), s * std::cos(a), 0,
                          0, 0, 1);
    const cv::Matx33d tilt(1, 0, 0, 0, 1, 0, 2e-5 * t, 1e-5 * t, 1);
    const cv::Matx33d place(1, 0, cx + dx * t, 0, 1, cy + dy * t, 0, 0, 1);
    c.h.push_back(place * tilt * rot * to_centre);
    cv::Mat f;
    cv::warpPerspective(c.texture, f, cv::Mat(c.h.back()), size, cv::INTER_CUBIC,
                        cv::BORDER_REFLECT);
    c.frames.push_back(f);
  }
  return c;
}

inline void write_frames(const PlaneClip& c, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  for (size_t t = 0; t < c.frames.size(); ++t)
    cv::imwrite((dir / names::frame(static_cast<int64_t>(t))).string(), c.frames[t],
                {cv::IMWRITE_JPEG_QUALITY, 100});
}

}  // namespace lv::trackers::testing
