/*
 * Turns segmentation probabilities into a binary person mask and picks the person's box from such
 * a mask. person_component labels the 8-connected regions and gathers their boxes and areas in one
 * pass. Among the large regions it prefers one that overlaps the previous box, measured by
 * prev_overlap, over the largest.
 */
#include "engine/proto/live/person_mask.hpp"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace lv::live {

cv::Mat person_mask(const SegProbs& probs, cv::Size size) {
  if (probs.empty() || probs.depth() != CV_32F)
    throw std::invalid_argument("person_mask: expects float class probabilities");
  cv::Mat bg;
  cv::extractChannel(probs, bg, kBackground);
  // 1 - background counts every non-background class as person. The threshold is applied after the
  // bilinear resize, so the mask boundary follows the interpolated values.
  cv::Mat person = 1.0 - bg, big, mask;
  cv::resize(person, big, size, 0, 0, cv::INTER_LINEAR);
  cv::compare(big, 0.5, mask, cv::CMP_GT);
  return mask;
}

double prev_overlap(const PersonBox& b, const PersonBox& p) {
  // Widths are corner differences, so a one-column box has zero area, and disjoint boxes clamp to
  // zero intersection. The 64-bit products keep large boxes from overflowing int.
  const long long ix = std::max(0, std::min(p[2], b[2]) - std::max(p[0], b[0]));
  const long long iy = std::max(0, std::min(p[3], b[3]) - std::max(p[1], b[1]));
  const long long inter = ix * iy;
  const long long uni = static_cast<long long>(b[2] - b[0]) * (b[3] - b[1]) +
                        static_cast<long long>(p[2] - p[0]) * (p[3] - p[1]) - inter;
  // The floor of 1 turns two zero-area boxes into 0 instead of dividing by zero. Example: 200..210
  // x 0..100 against 200..210 x 0..10 gives inter 100 and union 1000 + 100 - 100 = 1000, so the
  // overlap is 0.1.
  return static_cast<double>(inter) / static_cast<double>(std::max(1LL, uni));
}

std::optional<PersonBox> person_component(const cv::Mat& person,
                                          const std::optional<PersonBox>& prev) {
  if (person.empty()) return std::nullopt;
  if (person.channels() != 1) throw std::invalid_argument("person_component: mask must be 2-D");
  cv::Mat m8;
  if (person.depth() == CV_8U) {
    m8 = person;
  } else {
    // As an integer conversion would: only a non-zero integer part is foreground.
    cv::Mat a = cv::abs(person), nz;
    // Foreground is |v| >= 1, so 0.5 is background and -1 is foreground.
    cv::compare(a, 1, nz, cv::CMP_GE);
    m8 = nz;
  }
  // Labels as connectedComponentsWithStats gives them (same algorithm); the
  // box statistics are gathered here in one pass, much faster than its own.
  cv::Mat labels;
  const int n = cv::connectedComponents(m8, labels, 8, CV_32S);
  struct Stat {
    int left = INT_MAX, top = INT_MAX, right = -1, bottom = -1, area = 0;
  };
  std::vector<Stat> st(n);
  for (int y = 0; y < labels.rows; ++y) {
    const int* l = labels.ptr<int>(y);
    for (int x = 0; x < labels.cols; ++x) {
      // Label 0 is the background.
      if (l[x] == 0) continue;
      Stat& s = st[l[x]];
      s.left = std::min(s.left, x);
      s.right = std::max(s.right, x);
      s.top = std::min(s.top, y);
      s.bottom = std::max(s.bottom, y);
      ++s.area;
    }
  }
  std::vector<std::pair<int, int>> cands;  // (area, label)
  for (int i = 1; i < n; ++i) {
    const int area = st[i].area;
    if (area >= 500) cands.emplace_back(area, i);
  }
  if (cands.empty()) return std::nullopt;
  // Right and bottom inclusive: left + width - 1 and top + height - 1.
  auto box = [&](int i) -> PersonBox { return {st[i].left, st[i].top, st[i].right, st[i].bottom}; };
  // Pairs compare area first, so equal areas go to the higher label.
  const auto largest = *std::max_element(cands.begin(), cands.end());
  std::vector<int> keep;
  // The largest region always passes. Example: areas 1600, 900 and 625 against 0.35 * 1600 = 560
  // keep all three.
  for (const auto& [area, i] : cands)
    if (area >= 0.35 * largest.first) keep.push_back(i);
  if (!prev || keep.size() < 2) return box(largest.second);
  int best = keep[0];
  double best_ov = prev_overlap(box(best), *prev);
  // Strict > keeps the earliest label when overlaps are equal.
  for (size_t j = 1; j < keep.size(); ++j) {
    const double ov = prev_overlap(box(keep[j]), *prev);
    if (ov > best_ov) {
      best_ov = ov;
      best = keep[j];
    }
  }
  // An overlap of exactly 0.1 falls back to the largest region.
  return best_ov > 0.1 ? box(best) : box(largest.second);
}

}  // namespace lv::live
