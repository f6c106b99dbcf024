// How busy the shirt's fabric is around the print: fine lightness texture and
// colour pattern, measured on a 96-column thumbnail.
#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "engine/proto/feedstamp/renderer_internal.hpp"
#include "support/numeric.hpp"

namespace lv::feedstamp {

// Measures a box around the quad widened by 15 % each way and clipped to the frame. It gives none
// when the box is under 8 pixels on a side, under half cloth, or has under 200 eroded cloth
// samples on a 96-wide thumbnail. Texture is the spread of L minus its blur, and colour is the
// spread of a and b. The score is the larger of texture / 9 and colour / 12.
std::optional<double> fabric_detail(const cv::Mat& frame, const cv::Mat& person_mask,
                                    const Quad& q) {
  detail::require(frame.type() == CV_8UC3 && person_mask.type() == CV_8UC1 &&
                      person_mask.size() == frame.size(),
                  "ValueError", "fabric_detail: an 8-bit BGR frame and its 8-bit mask");
  const double W = frame.cols, H = frame.rows;
  double x0 = q[0].x, x1 = q[0].x, y0 = q[0].y, y1 = q[0].y;
  for (const auto& p : q) {
    detail::require(std::isfinite(p.x) && std::isfinite(p.y), "ValueError",
                    "fabric_detail: non-finite quad corner");
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  x0 = std::floor(x0);
  y0 = std::floor(y0);
  x1 = std::ceil(x1);
  y1 = std::ceil(y1);
  // For a quad spanning 50..150 by 20..100, mx is trunc(15) = 15 and my is trunc(12) = 12. The box
  // then becomes 35..165 by 8..112.
  const double mx = std::trunc(0.15 * (x1 - x0)), my = std::trunc(0.15 * (y1 - y0));
  // Clipped in double: a far-off quad cannot overflow an int.
  x0 = std::clamp(x0 - mx, 0.0, W);
  y0 = std::clamp(y0 - my, 0.0, H);
  x1 = std::clamp(x1 + mx, 0.0, W);
  y1 = std::clamp(y1 + my, 0.0, H);
  // A quad spanning -3..7 has mx = 1, and it clips to 0..8, exactly 8 wide, so it is measured.
  if (x1 - x0 < 8 || y1 - y0 < 8) return std::nullopt;
  // The edges are whole numbers after floor, ceil and clamping to the frame size, so the int
  // conversion is exact.
  const cv::Rect box(int(x0), int(y0), int(x1) - int(x0), int(y1) - int(y0));

  cv::Mat cloth;
  cv::compare(person_mask(box), 127, cloth, cv::CMP_GT);
  // Cloth means a mask value above 127, and at least half the box must be cloth.
  if (double(cv::countNonZero(cloth)) / double(box.area()) < 0.5) return std::nullopt;

  // The height keeps the box's aspect ratio with at least 8 rows. A 130 x 104 box gives 76.8,
  // which rounds to 77.
  const int hs = std::max(8, int(numeric::round_half_even(box.height * 96.0 / box.width)));
  cv::Mat thumb, sample;
  cv::resize(frame(box), thumb, cv::Size(96, hs), 0, 0, cv::INTER_AREA);
  // Dividing by 255 makes the mask 0/1, and nearest-neighbour resizing keeps it 0/1. Erosion then
  // drops each sample that has a non-cloth neighbour.
  cv::resize(cloth / 255, sample, cv::Size(96, hs), 0, 0, cv::INTER_NEAREST);
  cv::erode(sample, sample, cv::Mat::ones(3, 3, CV_8U));
  const int n = cv::countNonZero(sample);
  // Requiring 200 samples also keeps n above zero for the variance divisions.
  if (n < 200) return std::nullopt;

  thumb.convertTo(thumb, CV_32F, 1.0 / 255.0);
  const cv::Mat lab = detail::lab32(thumb);
  cv::Mat L, blurred;
  cv::extractChannel(lab, L, 0);
  // Subtracting a sigma-3 blur removes broad shading, leaving only fine lightness texture.
  cv::GaussianBlur(L, blurred, cv::Size(0, 0), 3.0);
  double sd = 0, sd2 = 0, sa = 0, sa2 = 0, sb = 0, sb2 = 0;
  for (int y = 0; y < hs; ++y) {
    const uchar* m = sample.ptr<uchar>(y);
    const cv::Vec3f* p = lab.ptr<cv::Vec3f>(y);
    const float* b = blurred.ptr<float>(y);
    for (int x = 0; x < 96; ++x) {
      if (!m[x]) continue;
      const double d = double(p[x][0] - b[x]), a = p[x][1], bb = p[x][2];
      sd += d;
      sd2 += d * d;
      sa += a;
      sa2 += a * a;
      sb += bb;
      sb2 += bb * bb;
    }
  }
  // This is the variance from the sums, clamped at 0 so that rounding cannot make it negative
  // before the square root.
  auto var = [n](double s, double s2) { return std::max(s2 / n - (s / n) * (s / n), 0.0); };
  const double texture = std::sqrt(var(sd, sd2));
  const double chroma = std::sqrt(var(sa, sa2) + var(sb, sb2));
  // A texture spread of 9 L* or a colour spread of 12 scores 1.
  return std::max(texture / 9.0, chroma / 12.0);
}

}  // namespace lv::feedstamp
