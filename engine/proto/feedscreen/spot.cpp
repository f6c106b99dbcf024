// Where the sticker goes: the user's centre, or the calmest free box of the
// upper band beside the person, and the person keep-out shared by the
// wall-point searches.
#include <cmath>
#include <limits>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "engine/proto/feedscreen/wall_sticker.hpp"
#include "support/pyfmt.hpp"

namespace lv::feedscreen {

namespace {

int to_int(double v, const char* what) {
  const double t = std::trunc(v);
  if (!(t >= std::numeric_limits<int>::min() / 2 && t <= std::numeric_limits<int>::max() / 2))
    throw std::out_of_range(std::string("wall sticker ") + what + " out of range");
  return static_cast<int>(t);
}

}  // namespace

std::optional<cv::Rect> WallSticker::choose_spot(const cv::Mat& frame, const cv::Mat&,
                                                 bool settle) const {
  const int H = frame.rows, W = frame.cols;
  const int w = to_int(width * W, "width");
  const int h =
      to_int(static_cast<double>(static_cast<int64_t>(w) * logo.rows) / logo.cols, "height");
  // A box filter of no width would fail on every frame: no spot instead.
  if (w < 1 || h < 1) return std::nullopt;

  if (at) {
    const double cx = at->x * W, cy = at->y * H;
    return cv::Rect(to_int(cx - w / 2.0, "centre"), to_int(cy - h / 2.0, "centre"), w, h);
  }
  if (person_sum.empty()) throw std::logic_error("choose_spot needs the gathered person maps");

  // Busy: cells where the person was seen in more than 5 % of the frames,
  // at frame size, grown by 4 % of the width.
  const float nf = static_cast<float>(std::max<int64_t>(n, 1));
  cv::Mat seen(person_sum.size(), CV_8U);
  for (int y = 0; y < person_sum.rows; ++y) {
    const float* s = person_sum.ptr<float>(y);
    uchar* d = seen.ptr<uchar>(y);
    for (int x = 0; x < person_sum.cols; ++x) d[x] = (s[x] / nf) > 0.05f ? 1 : 0;
  }
  cv::Mat busy;
  cv::resize(seen, busy, cv::Size(W, H), 0, 0, cv::INTER_NEAREST);
  const int k = static_cast<int>(0.04 * W) | 1;
  cv::dilate(busy, busy, cv::Mat::ones(k, k, CV_8U));

  // Texture of a w x h box: grey spread plus twice the mean absolute
  // Laplacian, the box means of a normalised box filter. Every candidate box
  // lies inside the frame, so its means come from integral images of the
  // search band (double sums scaled as the box filter scales them) instead
  // of whole-frame box filters.
  const int y_lo = static_cast<int>(0.06 * H), y_hi = std::min(H, static_cast<int>(0.55 * H));
  if (y_hi <= y_lo) return std::nullopt;
  cv::Mat g, g2, lap;
  cv::cvtColor(frame, g, cv::COLOR_BGR2GRAY);
  g.convertTo(g, CV_32F);
  cv::GaussianBlur(g, g, cv::Size(0, 0), 1.5);
  cv::multiply(g, g, g2);
  cv::Laplacian(g, lap, CV_32F);
  lap = cv::abs(lap);
  const cv::Range band(y_lo, y_hi);
  cv::Mat ig, ig2, ilap;
  cv::integral(g.rowRange(band), ig, CV_64F);
  cv::integral(g2.rowRange(band), ig2, CV_64F);
  cv::integral(lap.rowRange(band), ilap, CV_64F);
  const double scale = 1.0 / (static_cast<double>(w) * h);
  auto box_mean = [&](const cv::Mat& I, int x, int y) {
    const int r = y - y_lo;
    const double s = I.at<double>(r + h, x + w) - I.at<double>(r, x + w) - I.at<double>(r + h, x) +
                     I.at<double>(r, x);
    return static_cast<float>(s * scale);
  };

  double py = H / 3, px = W / 2.0;  // no person seen
  {
    int64_t count = 0, sumx = 0;
    int top = -1;
    for (int y = 0; y < H; ++y) {
      const uchar* b = busy.ptr<uchar>(y);
      for (int x = 0; x < W; ++x)
        if (b[x]) {
          if (top < 0) top = y;
          ++count;
          sumx += x;
        }
    }
    if (count > 0) {
      py = top;
      px = static_cast<double>(sumx) / static_cast<double>(count);
    }
  }

  auto texture_at = [&](int y, int x) {
    const float m = box_mean(ig, x, y);
    const float sd = std::sqrt(std::max(box_mean(ig2, x, y) - m * m, 0.0f));
    return sd + 2.0f * box_mean(ilap, x, y);
  };

  // Settling, a box the person touched competes too: fewer busy pixels
  // first, then the score.
  std::optional<cv::Rect> best;
  double best_s = 0;
  int best_busy = 0;
  const int y_end = static_cast<int>(0.55 * H) - h, x_margin = static_cast<int>(0.04 * W);
  const int y_step = std::max(h / 6, 4), x_step = std::max(w / 6, 4);
  const double row_target = std::max(0.2 * H, py);
  for (int y = static_cast<int>(0.06 * H); y < y_end; y += y_step) {
    for (int x = x_margin; x < W - w - x_margin; x += x_step) {
      const int covered = cv::countNonZero(busy(cv::Rect(x, y, w, h)));
      if (covered > 0 && !settle) continue;
      const double s = static_cast<double>(texture_at(y, x)) +
                       0.02 * std::abs((y + h / 2.0) - row_target) +
                       0.01 * std::abs(std::abs((x + w / 2.0) - px) - 0.3 * W);
      if (!best || covered < best_busy || (covered == best_busy && s < best_s)) {
        best = cv::Rect(x, y, w, h);
        best_s = s;
        best_busy = covered;
      }
    }
  }
  return best;
}

cv::Mat WallSticker::person_keepout(const cv::Mat& person) {
  const int r = std::max(static_cast<int>(lv::pyfmt::round_to_int(KEEPOUT_SHARE * person.cols)), 1);
  cv::Mat mask(person.size(), CV_8U);
  cv::Mat p32;
  person.convertTo(p32, CV_32F);
  for (int y = 0; y < p32.rows; ++y) {
    const float* s = p32.ptr<float>(y);
    uchar* d = mask.ptr<uchar>(y);
    for (int x = 0; x < p32.cols; ++x) d[x] = s[x] > 0.5f ? 1 : 0;
  }
  cv::Mat out;
  cv::dilate(mask, out,
             cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1)));
  return out;
}

}  // namespace lv::feedscreen
