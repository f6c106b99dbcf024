// Logo region of the seed frame and the points laid on it.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/rigid/headfollow/headfollow.hpp"
#include "support/numeric.hpp"

namespace lv::headfollow {

namespace {

// The quad's centre, each coordinate truncated toward zero.
cv::Point quad_centre(const QuadF& quad) {
  // The corner mean is truncated toward zero, so a centre of (-0.5, 3.9) becomes (0, 3).
  float sx = 0.f, sy = 0.f;
  for (const auto& p : quad) sx += p.x, sy += p.y;
  const double cx = std::trunc(sx / 4.f), cy = std::trunc(sy / 4.f);
  if (!std::isfinite(cx) || !std::isfinite(cy))
    throw std::invalid_argument("the logo quad has a corner that is not a number");
  // Far outside the frame every look-up clamps alike; keep the ints sane.
  return {static_cast<int>(std::clamp(cx, -1e9, 1e9)), static_cast<int>(std::clamp(cy, -1e9, 1e9))};
}

// For 8-bit BGR the V channel is the per-pixel maximum of B, G and R, from 0 to 255.
cv::Mat value_channel(const cv::Mat& image) {
  cv::Mat hsv, ch[3];
  cv::cvtColor(image, hsv, cv::COLOR_BGR2HSV);
  cv::split(hsv, ch);
  return ch[2];
}

// Zone test: the look-up truncates and clamps, the point keeps its coordinates.
bool in_zone(const cv::Mat& zone, cv::Point2f p) {
  // For example, v = -3.7 truncates to -3 and clamps to 0, while v = 150.2 with size 100 gives 99.
  auto idx = [](float v, int size) {
    const double t = std::trunc(static_cast<double>(v));
    if (!(t >= 0)) return 0;  // NaN and negatives clamp to 0
    return static_cast<int>(std::min(t, static_cast<double>(size - 1)));
  };
  return zone.at<uint8_t>(idx(p.y, zone.rows), idx(p.x, zone.cols)) != 0;
}

cv::Rect zone_box(const cv::Mat& zone) {
  // For an 8-bit single-channel image, boundingRect bounds the nonzero pixels; an all-zero zone
  // gives an empty rect.
  return cv::boundingRect(zone);  // the nonzero pixels' extent
}

void check_zone(const cv::Mat& zone) {
  if (zone.empty() || zone.type() != CV_8UC1)
    throw std::invalid_argument("a zone is a non-empty 8-bit single-channel image");
}

}  // namespace

// Returns a 0/1 CV_8UC1 mask. The area is the object mask eroded by an erode × erode square.
// "dark" keeps one dark component of the area. "auto" picks "dark" or "mask" from the picture. Any
// other mode, or a missing picture, returns the area.
cv::Mat region_mask(const cv::Mat& mask, const QuadF& quad, const cv::Mat& image,
                    std::string_view region, int erode, int dark_level) {
  if (mask.empty() || mask.type() != CV_8UC1)
    throw std::invalid_argument("the object mask must be an 8-bit grey image");
  const bool have_image = !image.empty();
  auto check_image = [&] {
    if (image.size() != mask.size() || image.type() != CV_8UC3)
      throw std::invalid_argument("the seed picture must be 8-bit colour of the mask's size");
  };
  // mask > 0 yields 0/255; dividing by 255 turns it into 0/1.
  cv::Mat area = (mask > 0) / 255;
  cv::erode(area, area, cv::Mat::ones(erode, erode, CV_8U));
  area = (area > 0) / 255;

  std::string_view mode = region;
  cv::Mat V;
  if (region == "auto" && have_image) {
    check_image();
    V = value_channel(image);
    const cv::Point c = quad_centre(quad);
    // This is an inclusive window of up to 13 × 13 pixels around the centre, clipped to the frame.
    // When the centre lies more than 6 pixels outside, the window is empty and dark stays false.
    const int r0 = std::max(c.y - 6, 0), r1 = std::min(c.y + 6, mask.rows - 1);
    const int c0 = std::max(c.x - 6, 0), c1 = std::min(c.x + 6, mask.cols - 1);
    const cv::Mat dark_in_area = (V < dark_level) & area;
    const double under =
        static_cast<double>(cv::countNonZero(dark_in_area)) / std::max(cv::countNonZero(area), 1);
    bool dark = false;
    if (r0 <= r1 && c0 <= c1) {
      const cv::Mat win = V(cv::Range(r0, r1 + 1), cv::Range(c0, c1 + 1)).clone();
      const double med = numeric::median(std::span<const uint8_t>(win.data, win.total()));
      // The "under" test keeps "mask" mode when 80% or more of the area is dark, since one dark
      // component would then say little.
      dark = med < dark_level && under < 0.8;
    }
    mode = dark ? "dark" : "mask";
  }
  if (mode == "dark" && have_image) {
    check_image();
    if (V.empty()) V = value_channel(image);
    cv::Mat dark = (V < dark_level) & area;  // 0/1 since area is 0/1
    // The 5 × 5 opening removes specks narrower than 5 pixels, such as a 3 × 3 blob, before
    // labelling.
    cv::morphologyEx(dark, dark, cv::MORPH_OPEN, cv::Mat::ones(5, 5, CV_8U));
    cv::Mat labels;
    const int count = cv::connectedComponents(dark, labels, 8, CV_32S);
    const cv::Point c = quad_centre(quad);
    // The centre is clamped to the frame, so a centre off the left edge reads the label at column
    // 0.
    int k = labels.at<int>(std::clamp(c.y, 0, mask.rows - 1), std::clamp(c.x, 0, mask.cols - 1));
    if (k == 0 && count > 1) {
      std::vector<int64_t> sizes(count, 0);
      for (int y = 0; y < labels.rows; ++y) {
        const int* l = labels.ptr<int>(y);
        for (int x = 0; x < labels.cols; ++x) ++sizes[l[x]];
      }
      // Label 0 is background. Among labels 1 and up, the largest wins, and ties keep the lower
      // label.
      k = 1;
      for (int j = 2; j < count; ++j)
        if (sizes[j] > sizes[k]) k = j;
    }
    // When nothing is dark, count is 1 and k stays 0, so every pixel matches the background and
    // the whole frame comes back.
    return (labels == k) / 255;
  }
  return area;
}

// Builds an n × n lattice over the zone's bounding box, with both ends inclusive, y in the outer
// loop and x in the inner one, and keeps the nodes inside the zone. A zone of fewer than 20 pixels
// gives no points, even for a negative n, because that check comes first.
Points grid_points(const cv::Mat& zone, int n) {
  check_zone(zone);
  if (cv::countNonZero(zone) < 20) return {};
  if (n < 0) throw std::invalid_argument("invalid lattice count " + std::to_string(n));
  const cv::Rect b = zone_box(zone);
  const auto xs = numeric::linspace(b.x, b.x + b.width - 1, static_cast<size_t>(n));
  const auto ys = numeric::linspace(b.y, b.y + b.height - 1, static_cast<size_t>(n));
  Points out;
  for (double y : ys)
    for (double x : xs) {
      const cv::Point2f p(static_cast<float>(x), static_cast<float>(y));
      if (in_zone(zone, p)) out.push_back(p);
    }
  return out;
}

// Builds an (n-1) × (n-1) lattice of cell centres, inset half a step from the box edges, then adds
// 3 rings of 24 points each. The rings lie at 0.6, 0.85 and 1.1 times the quad's larger side
// around its centroid. For example, a full 100 × 80 zone with n = 30 gives 841 + 72 = 913 points.
Points seed_points(const cv::Mat& zone, const QuadF& quad, int n) {
  check_zone(zone);
  if (cv::countNonZero(zone) < 20) return {};
  // The message reports n - 1, the lattice count actually used.
  if (n < 1) throw std::invalid_argument("invalid lattice count " + std::to_string(n - 1));
  const cv::Rect b = zone_box(zone);
  const double xmin = b.x, xmax = b.x + b.width - 1, ymin = b.y, ymax = b.y + b.height - 1;
  // With n = 1, max keeps the step finite and linspace returns no nodes, leaving only the 72 ring
  // points.
  const double hx = (xmax - xmin) / std::max(n - 1, 1) / 2;
  const double hy = (ymax - ymin) / std::max(n - 1, 1) / 2;
  const auto xs = numeric::linspace(xmin + hx, xmax - hx, static_cast<size_t>(n - 1));
  const auto ys = numeric::linspace(ymin + hy, ymax - hy, static_cast<size_t>(n - 1));
  std::vector<cv::Point2d> cand;
  for (double y : ys)
    for (double x : xs) cand.emplace_back(x, y);
  float sx = 0.f, sy = 0.f, x0 = quad[0].x, x1 = quad[0].x, y0 = quad[0].y, y1 = quad[0].y;
  for (const auto& p : quad) {
    sx += p.x, sy += p.y;
    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  const double cx = sx / 4.f, cy = sy / 4.f, size = std::max(x1 - x0, y1 - y0);
  for (double r : {1.2, 1.7, 2.2})
    for (int k = 0; k < 24; ++k) {
      const double t = 2 * std::numbers::pi * k / 24;
      cand.emplace_back(cx + r * size / 2 * std::cos(t), cy + r * size / 2 * std::sin(t));
    }
  Points out;
  for (const auto& c : cand) {
    const cv::Point2f p(static_cast<float>(c.x), static_cast<float>(c.y));
    // Off-frame ring points test the clamped edge pixel but keep their own coordinates.
    if (in_zone(zone, p)) out.push_back(p);
  }
  return out;
}

// Area divided by the longest side. A 30 × 10 rectangle gives 300 / 30 = 10. A self-crossing
// quad's lobes cancel in contourArea, and the 1e-6 floor turns a collapsed quad into 0.
double quad_thickness(const QuadF& q) {
  float s = 0.f;
  for (size_t k = 0; k < 4; ++k) {
    const float dx = q[k].x - q[(k + 1) % 4].x, dy = q[k].y - q[(k + 1) % 4].y;
    s = std::max(s, std::sqrt(dx * dx + dy * dy));
  }
  const double area = cv::contourArea(std::vector<cv::Point2f>(q.begin(), q.end()));
  return area / std::max(static_cast<double>(s), 1e-6);
}

double quad_thickness(const QuadD& q) {
  // The double quad is converted to float and measured by the overload above.
  return quad_thickness(picture::points_cast<float>(q));
}

}  // namespace lv::headfollow
