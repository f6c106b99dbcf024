/*
 * Geometry measures over a clip's per-frame quads and masks: the largest quad sides seen, a jitter
 * score for a tracked series, and a per-frame centre and half-width read from mask rows inside
 * each quad. Quads go through usable_quad first, so a malformed or non-finite entry is skipped
 * rather than failing the clip. Frames that cannot be measured stay NaN until at least two frames
 * are measured; then every frame is interpolated and smoothed over time.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/render/clipforge/wrap.hpp"
#include "support/numeric.hpp"

namespace lv::clipforge {
namespace {

// A usable quad as 4 x 2 doubles: 4 x 2 finite values, else empty.
cv::Mat usable_quad(const cv::Mat& q) {
  if (q.empty()) return {};
  const bool shape = (q.dims == 2 && q.rows == 4 && q.cols == 2 && q.channels() == 1) ||
                     (q.dims == 2 && q.rows == 4 && q.cols == 1 && q.channels() == 2);
  if (!shape) return {};
  cv::Mat d;
  // A 4 x 1 two-channel matrix, such as a point vector, holds the same eight values; reshape(1, 4)
  // turns either shape into 4 rows of x, y.
  q.reshape(1, 4).convertTo(d, CV_64F);
  for (int i = 0; i < 8; ++i)
    if (!std::isfinite(d.at<double>(i / 2, i % 2))) return {};
  return d;
}

double side(const cv::Mat& q, int a, int b) {
  const double dx = q.at<double>(b, 0) - q.at<double>(a, 0);
  const double dy = q.at<double>(b, 1) - q.at<double>(a, 1);
  return std::sqrt(dx * dx + dy * dy);
}

void take_sides(const cv::Mat& entry, double W, double H, double& width, double& height) {
  const cv::Mat q = usable_quad(entry);
  if (q.empty()) return;
  double xmin, xmax, ymin, ymax;
  cv::minMaxIdx(q.col(0).clone(), &xmin, &xmax);
  cv::minMaxIdx(q.col(1).clone(), &ymin, &ymax);
  // A quad whose bounding box spans more than three picture widths or heights is left out, so one
  // far-flung frame cannot set the maxima; with W = 1920, anything wider than 5760 px is dropped.
  if (xmax - xmin > 3 * W || ymax - ymin > 3 * H) return;
  // Corners 0-1 and 3-2 are taken as the width sides, 0-3 and 1-2 as the height sides; each keeps
  // the running maximum over frames.
  width = std::max({width, side(q, 0, 1), side(q, 3, 2)});
  height = std::max({height, side(q, 0, 3), side(q, 1, 2)});
}

}  // namespace

std::pair<double, double> largest_quad_sides(const std::vector<cv::Mat>& quads, int n, double W,
                                             double H) {
  double width = 0.0, height = 0.0;
  // The vector form throws when there are fewer than n entries, while the map form skips absent
  // frames; both return 0, 0 when no frame has a usable quad.
  for (int f = 0; f < n; ++f) {
    if (static_cast<size_t>(f) >= quads.size())
      throw std::out_of_range("largest_quad_sides: no quad entry for frame " + std::to_string(f));
    take_sides(quads[static_cast<size_t>(f)], W, H, width, height);
  }
  return {width, height};
}

std::pair<double, double> largest_quad_sides(const std::map<int, cv::Mat>& quads, int n, double W,
                                             double H) {
  double width = 0.0, height = 0.0;
  for (int f = 0; f < n; ++f) {
    const auto it = quads.find(f);
    if (it != quads.end()) take_sides(it->second, W, H, width, height);
  }
  return {width, height};
}

double track_wobble(const cv::Mat& series) {
  if (series.empty()) throw std::invalid_argument("track_wobble: empty series");
  const int frames = series.size[0];
  const size_t values = series.total() * static_cast<size_t>(series.channels());
  // Every frame holds the same count of values, so a frames x 2 series gives comps = 2; the
  // flattened data is read back row-major, frame by frame.
  const int comps = static_cast<int>(values / static_cast<size_t>(frames));
  cv::Mat flat = series.isContinuous() ? series : series.clone(), d64;
  flat.reshape(1, 1).convertTo(d64, CV_64F);
  Eigen::MatrixXd c(frames, comps);
  for (int f = 0; f < frames; ++f)
    for (int k = 0; k < comps; ++k) c(f, k) = d64.at<double>(0, f * comps + k);
  // Difference of Gaussians: sigma 1 minus sigma 12 removes the slow trend and keeps the quick
  // frame-to-frame part of the motion.
  const Eigen::MatrixXd d =
      numeric::gaussian_filter1d_rows(c, 1.0) - numeric::gaussian_filter1d_rows(c, 12.0);
  std::vector<double> mag(static_cast<size_t>(frames));
  for (int f = 0; f < frames; ++f) {
    double s = 0.0;
    for (int k = 0; k < comps; ++k) s += d(f, k) * d(f, k);
    mag[static_cast<size_t>(f)] = std::sqrt(s);
  }
  // This is the population standard deviation of the per-frame magnitudes, so a steady magnitude
  // scores 0.
  const double m = numeric::mean(mag);
  std::vector<double> dev(mag.size());
  for (size_t i = 0; i < mag.size(); ++i) dev[i] = (mag[i] - m) * (mag[i] - m);
  return std::sqrt(numeric::mean(dev));
}

cv::Mat measure_in_masks(const std::string& masks, const std::vector<picture::QuadD>& quads,
                         int n) {
  if (n < 0) throw std::invalid_argument("measure_in_masks: negative frame count");
  cv::Mat out(n, 2, CV_64F, cv::Scalar(std::numeric_limits<double>::quiet_NaN()));
  for (int f = 0; f < n; ++f) {
    if (static_cast<size_t>(f) >= quads.size())
      throw std::out_of_range("measure_in_masks: no quad entry for frame " + std::to_string(f));
    const picture::QuadD& q = quads[static_cast<size_t>(f)];
    if (!picture::all_finite(q)) continue;
    const std::string path = masks + "/" + names::frame(f, "png");
    const cv::Mat m = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (m.empty()) throw std::runtime_error("measure_in_masks: cannot read mask " + path);
    const double top = m.rows - 1;
    const double ylo = std::min({q[0].y, q[1].y, q[2].y, q[3].y});
    const double yhi = std::max({q[0].y, q[1].y, q[2].y, q[3].y});
    // Only the quad's vertical extent, clamped to the mask, is scanned, and only every second row.
    const int y0 = static_cast<int>(std::clamp(ylo, 0.0, top));
    const int y1 = static_cast<int>(std::clamp(yhi, 0.0, top));
    std::vector<double> widths, centres;
    for (int y = y0; y <= y1; y += 2) {
      const uchar* p = m.ptr<uchar>(y);
      int count = 0, left = -1, right = -1;
      for (int x = 0; x < m.cols; ++x)
        if (p[x] > 127) {
          if (left < 0) left = x;
          right = x;
          ++count;
        }
      // Rows with fewer than 11 pixels above 127 are ignored. A row's width is the span from its
      // first to its last such pixel, gaps included.
      if (count < 11) continue;
      widths.push_back(right - left);
      centres.push_back((left + right) / 2.0);
    }
    if (widths.size() < 3) continue;
    // Example: p90 = 200 keeps only the centres of rows at least 180 wide and gives a half-width
    // of 100. A frame needs three measured rows.
    const double p90 = numeric::percentile(widths, 90.0);
    std::vector<double> kept;
    for (size_t i = 0; i < widths.size(); ++i)
      if (widths[i] >= 0.9 * p90) kept.push_back(centres[i]);
    out.at<double>(f, 0) = numeric::median(kept);
    out.at<double>(f, 1) = p90 / 2;
  }
  std::vector<double> xp, axis, radius;
  for (int f = 0; f < n; ++f)
    if (std::isfinite(out.at<double>(f, 0))) {
      xp.push_back(f);
      axis.push_back(out.at<double>(f, 0));
      radius.push_back(out.at<double>(f, 1));
    }
  // With fewer than two measured frames, the result comes back unsmoothed with its NaN rows.
  if (xp.size() < 2) return out;
  Eigen::MatrixXd filled(n, 2);
  for (int f = 0; f < n; ++f) {
    // Measured frames are replaced too, first by interpolation and then by smoothing with sigma 3
    // frames.
    filled(f, 0) = numeric::interp(f, xp, axis);
    filled(f, 1) = numeric::interp(f, xp, radius);
  }
  const Eigen::MatrixXd sm = numeric::gaussian_filter1d_rows(filled, 3.0);
  for (int f = 0; f < n; ++f) {
    out.at<double>(f, 0) = sm(f, 0);
    out.at<double>(f, 1) = sm(f, 1);
  }
  return out;
}

}  // namespace lv::clipforge
