/*
 * Finds a logo's row of letters: letter_frac thresholds alpha above 128, labels 8-connected opaque
 * parts and picks the largest group with similar heights and tops. letter_mask splits a picture
 * into colour and alpha, finds the box of alpha above 10, runs letter_frac on that box before any
 * crop, then marks the parts whose height is near the found letter height. The fraction from
 * letter_frac is relative to the opaque height, and letter_mask turns it back into pixels with the
 * visible box height.
 */
#include "engine/picture/logo_letters.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace lv::picture {
namespace {

// Rows (or columns) holding a nonzero pixel: first and one past the last.
std::pair<int, int> nonzero_span(const cv::Mat& m, bool rows) {
  cv::Mat r;
  // REDUCE_MAX collapses each row (dim 1) or column (dim 0) to its largest value, so a nonzero
  // entry marks a line holding any nonzero pixel.
  cv::reduce(m, r, rows ? 1 : 0, cv::REDUCE_MAX, CV_8U);
  const int len = rows ? r.rows : r.cols;
  int first = -1, last = -1;
  for (int i = 0; i < len; ++i) {
    if ((rows ? r.at<uint8_t>(i, 0) : r.at<uint8_t>(0, i)) != 0) {
      if (first < 0) first = i;
      last = i;
    }
  }
  // With no nonzero line, first stays -1 and the result is (-1, 0), which callers test as first <
  // 0.
  return {first, last + 1};
}

// 255 where m > thr, else 0 (any depth, one channel).
cv::Mat above(const cv::Mat& m, double thr) {
  cv::Mat out;
  cv::compare(m, thr, out, cv::CMP_GT);
  return out;
}

}  // namespace

std::optional<double> letter_frac(const cv::Mat& alpha) {
  if (alpha.channels() != 1)
    throw std::invalid_argument("letter_frac: alpha must have one channel");
  const cv::Mat opaque = above(alpha, 128);
  const int n_opaque = cv::countNonZero(opaque);
  if (n_opaque == 0) return std::nullopt;
  const auto [y0, y1] = nonzero_span(opaque, true);
  const int H = y1 - y0;

  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(opaque, labels, stats, centroids, 8, CV_32S);
  // Parts smaller than 4 pixels, or than one ten-thousandth of the opaque area when that is
  // larger, are left out as specks.
  const double floor = std::max(4.0, 0.0001 * n_opaque);
  struct Cand {
    int top, height;
  };
  std::vector<Cand> cands;
  for (int i = 1; i < n; ++i) {
    if (stats.at<int>(i, cv::CC_STAT_AREA) >= floor) {
      cands.push_back({stats.at<int>(i, cv::CC_STAT_TOP), stats.at<int>(i, cv::CC_STAT_HEIGHT)});
    }
  }
  std::optional<std::pair<size_t, int>> best;  // (row size, height)
  for (const Cand& s : cands) {
    const double h = s.height;
    // Parts shorter than 3% of the opaque height cannot seed a row, though they can still join
    // one.
    if (h < 0.03 * H) continue;
    size_t size = 0;
    for (const Cand& c : cands) {
      // A part joins s's row when its height is within 12% of h plus one and its top within a
      // quarter of h plus one; s counts itself. For h = 20, heights 16.6..23.4 and tops within 6
      // rows join.
      if (std::abs(c.height - h) <= 0.12 * h + 1 && std::abs(c.top - s.top) <= 0.25 * h + 1) {
        ++size;
      }
    }
    // A row needs at least 3 members; a tie in member count goes to the shorter height.
    if (size >= 3 &&
        (!best || size > best->first || (size == best->first && s.height < best->second))) {
      best = std::make_pair(size, s.height);
    }
  }
  if (!best) return std::nullopt;
  return static_cast<double>(best->second) / H;
}

LogoLetters letter_mask(const cv::Mat& img, bool crop) {
  if (img.empty()) throw std::invalid_argument("letter_mask: empty logo picture");
  cv::Mat alpha, colour;
  if (img.channels() == 1) {
    alpha = cv::Mat(img.size(), CV_8U, cv::Scalar(255));
    cv::cvtColor(img, colour, cv::COLOR_GRAY2BGR);
  } else if (img.channels() < 4) {
    alpha = cv::Mat(img.size(), CV_8U, cv::Scalar(255));
    colour = img.clone();
  } else {
    std::vector<cv::Mat> ch;
    cv::split(img, ch);
    alpha = ch[3];
    cv::merge(std::vector<cv::Mat>{ch[0], ch[1], ch[2]}, colour);
  }

  const cv::Mat visible = above(alpha, 10);
  const auto [y0, y1] = nonzero_span(visible, true);
  const auto [x0, x1] = nonzero_span(visible, false);
  if (y0 < 0 || x0 < 0) {
    throw std::invalid_argument("letter_mask: the logo has no visible pixel (alpha above 10)");
  }
  const cv::Rect box(x0, y0, x1 - x0, y1 - y0);

  LogoLetters out;
  out.letter_frac = letter_frac(alpha(box));
  if (crop) {
    // Cloning gives standalone crops in place of views into the full planes.
    alpha = alpha(box).clone();
    colour = colour(box).clone();
  }
  if (out.letter_frac) {
    cv::Mat labels, stats, centroids;
    const int n =
        cv::connectedComponentsWithStats(above(alpha, 128), labels, stats, centroids, 8, CV_32S);
    // Letter height in pixels is the fraction times the visible box height, which can exceed the
    // opaque height: 0.5 of a 44-row box gives 22.
    const double h = *out.letter_frac * (y1 - y0);
    std::vector<uint8_t> keep(static_cast<size_t>(n), 0);
    for (int i = 1; i < n; ++i) {
      // Parts within 15% of that height plus one pixel are kept; keep[0], the background, stays 0.
      if (std::abs(stats.at<int>(i, cv::CC_STAT_HEIGHT) - h) <= 0.15 * h + 1) keep[i] = 255;
    }
    out.letters = cv::Mat::zeros(alpha.size(), CV_8U);
    for (int r = 0; r < labels.rows; ++r) {
      const int* lr = labels.ptr<int>(r);
      uint8_t* o = out.letters.ptr<uint8_t>(r);
      // Each pixel takes its label's keep value, so background and other parts come out 0.
      for (int c = 0; c < labels.cols; ++c) o[c] = keep[static_cast<size_t>(lr[c])];
    }
  }
  out.alpha = alpha;
  out.bgr = colour;
  // The aspect comes from the visible box whether or not the planes were cropped.
  out.aspect = static_cast<double>(x1 - x0) / (y1 - y0);
  return out;
}

}  // namespace lv::picture
