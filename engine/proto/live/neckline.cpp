/*
 * Finds the neckline point, the bottom of the edge where neck skin meets the top of the clothes,
 * in the analysed picture. The class probabilities are resized to half the picture and turned into
 * one label per pixel. Columns within 0.18 shoulder widths of the head centre are searched
 * downward from the head top for the first clothes pixel that has skin within the three rows
 * above. The lowest of these edge points are averaged, and the point is returned only when it lies
 * close enough to the shoulder midpoint, measured in shoulder widths.
 */
#include "engine/proto/live/neckline.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace lv::live {

namespace {

// Index of the most probable class per pixel (first on ties).
cv::Mat argmax_classes(const cv::Mat& p) {
  const int c = p.channels();
  cv::Mat lab(p.size(), CV_8U);
  for (int y = 0; y < p.rows; ++y) {
    const float* s = p.ptr<float>(y);
    uint8_t* d = lab.ptr<uint8_t>(y);
    for (int x = 0; x < p.cols; ++x, s += c) {
      int best = 0;
      // Strict > keeps the lower class index on ties.
      for (int k = 1; k < c; ++k)
        if (s[k] > s[best]) best = k;
      // The clamp keeps an index from wrapping when there are more than 256 classes.
      d[x] = static_cast<uint8_t>(std::min(best, 255));
    }
  }
  return lab;
}

// int() of a value known to be finite and non-negative or small.
bool to_int(double v, int& out) {
  // NaN, infinities and magnitudes beyond 1e9 are refused so the cast below cannot overflow.
  if (!std::isfinite(v) || std::abs(v) > 1e9) return false;
  out = static_cast<int>(std::trunc(v));
  return true;
}

}  // namespace

std::optional<cv::Point2d> torso_quad(const SegProbs& probs, std::span<const cv::Point2f> kps,
                                      std::span<const float> scores, const ShoulderPair& pair,
                                      cv::Size size) {
  if (probs.empty() || probs.depth() != CV_32F || probs.channels() < 5)
    throw std::invalid_argument("torso_quad: expects float probabilities of at least 5 classes");
  if (kps.size() < 5 || scores.size() < 5)
    throw std::out_of_range("torso_quad: needs at least 5 keypoints and scores");
  // The search runs at half resolution; every row and column below is in half pixels until 482
  // doubles them back.
  const int W2 = size.width / 2, H2 = size.height / 2;
  if (W2 <= 0 || H2 <= 0) return std::nullopt;
  cv::Mat half;
  cv::resize(probs, half, cv::Size(W2, H2), 0, 0, cv::INTER_LINEAR);
  const cv::Mat lab = argmax_classes(half);

  const cv::Point2f e = pair[1] - pair[0];
  // S, the shoulder width in picture pixels, is the unit for the window and the final test.
  const double S = std::hypot(e.x, e.y);
  // Coinciding shoulders give no frame to judge the point in.
  if (!(S > 0.0) || !std::isfinite(S)) return std::nullopt;

  float sx = 0.f, miny = 0.f;
  int nh = 0;
  // Nose and ears (0, 3, 4) scoring above 0.3 give the window's centre as their mean x and its top
  // as their smallest y; in the tests, all at (100, 0) give hx 100 and hy 0.
  for (int i : {0, 3, 4}) {
    if (static_cast<double>(scores[i]) > 0.3) {
      sx += kps[i].x;
      miny = nh == 0 ? kps[i].y : std::min(miny, kps[i].y);
      ++nh;
    }
  }
  double hx, hy;
  if (nh > 0) {
    hx = sx / static_cast<float>(nh);
    hy = miny;
  } else {
    // With no head point, the centre falls back to midway between the shoulders and the top to
    // half a shoulder width above the higher one.
    hx = (pair[0].x + pair[1].x) / 2.0f;
    hy = std::min(pair[0].y, pair[1].y) - 0.5 * S;
  }
  int r0, x0, x1;
  // Example: hx 100, S 120 gives (100 - 21.6) / 2 truncated to x0 39 and (100 + 21.6) / 2 to x1
  // 60, so columns 39 to 59 are searched.
  if (!to_int(std::max(hy / 2, 0.0), r0) || !to_int(std::max((hx - 0.18 * S) / 2, 0.0), x0) ||
      !to_int(std::min((hx + 0.18 * S) / 2, static_cast<double>(W2)), x1))
    return std::nullopt;

  std::vector<cv::Point> edge;
  for (int x = std::max(x0, 0); x < std::min(x1, W2); ++x) {
    int y = -1;
    // The first clothes row at or below r0 in this column, or none.
    for (int r = r0; r < H2; ++r)
      if (lab.at<uint8_t>(r, x) == kClothes) {
        y = r;
        break;
      }
    if (y < 0) continue;
    // Three rows above the cloth are needed, so cloth starting in half rows 0 to 2 never makes an
    // edge point.
    if (y > 2) {
      bool skin = false;
      for (int r = y - 3; r < y; ++r) {
        const uint8_t l = lab.at<uint8_t>(r, x);
        skin = skin || l == kBodySkin || l == kFaceSkin;
      }
      if (skin) edge.emplace_back(x, y);
    }
  }
  // At least four edge points are needed; three gives nothing.
  if (edge.size() <= 3) return std::nullopt;
  int ymax = edge[0].y;
  for (const auto& p : edge) ymax = std::max(ymax, p.y);
  double sumx = 0;
  int nk = 0;
  for (const auto& p : edge)
    if (p.y >= ymax - 1.5) {
      sumx += p.x;
      ++nk;
    }
  const cv::Point2d p(sumx / nk * 2.0, ymax * 2.0);

  const cv::Point2d m((pair[0].x + pair[1].x) / 2.0f, (pair[0].y + pair[1].y) / 2.0f);
  const cv::Point2d d = p - m;
  // along is the offset along the shoulder line and across the distance from it, both in shoulder
  // widths. Example: shoulders (40, 60) and (160, 60), point (96, 100): d is (-4, 40), along -0.03
  // and across 0.33, so it is kept; with the shoulders at y 20, across is 0.67 and the point is
  // refused.
  const double along = ((d.x * e.x + d.y * e.y) / S) / S;
  const double across = std::abs((d.x * -e.y + d.y * e.x) / S) / S;
  if (std::abs(along) < 0.45 && across < 0.6) return p;
  return std::nullopt;
}

}  // namespace lv::live
