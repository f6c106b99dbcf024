// Derivatives on demand for the wall tracker's full-size pyramids.
#include "engine/proto/feedscreen/track_pyramid.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/video/tracking.hpp>

namespace lv::feedscreen {

void TrackPyramid::build(const cv::Mat& gray, cv::Size win, int max_level) {
  if (gray.type() != CV_8UC1 || gray.empty())
    throw std::invalid_argument("track pyramid: 8-bit grey picture expected");
  win_ = win;
  source_ = gray;
  const int top = cv::buildOpticalFlowPyramid(gray, images_, win, max_level, false);
  const int n = top + 1;
  derivs_.resize(n);
  done_.resize(n);
  levels_.resize(2 * static_cast<size_t>(n));
  for (int l = 0; l < n; ++l) {
    const cv::Size sz = images_[l].size();
    cv::Mat& d = derivs_[l];
    const uchar* before = d.data;
    d.create(sz.height + 2 * win.height, sz.width + 2 * win.width, CV_16SC2);
    // The border reads as zeros, as OpenCV's constant derivative border; the
    // inside is written tile by tile before it is read.
    if (d.data != before) d.setTo(cv::Scalar::all(0));
    done_[l].create((sz.height + kTile - 1) / kTile, (sz.width + kTile - 1) / kTile, CV_8U);
    done_[l].setTo(0);
    levels_[2 * l] = images_[l];
    levels_[2 * l + 1] = d(cv::Rect(win.width, win.height, sz.width, sz.height));
  }
}

void TrackPyramid::fill(const std::vector<cv::Point2f>& points) {
  const int n = static_cast<int>(derivs_.size());
  for (int l = 0; l < n; ++l) {
    const cv::Mat& img = images_[l];
    cv::Mat want(done_[l].size(), CV_8U, cv::Scalar(0));
    const float s = 1.0f / static_cast<float>(1 << l);
    for (const cv::Point2f& p : points) {
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
      // The window's corner as the tracker finds it, with two pixels to spare
      // on every side for rounding and the bilinear neighbour.
      const double cx = std::floor(p.x * s - (win_.width - 1) * 0.5f);
      const double cy = std::floor(p.y * s - (win_.height - 1) * 0.5f);
      const int x0 = static_cast<int>(std::clamp(cx - 2, 0.0, double(img.cols)));
      const int x1 = static_cast<int>(std::clamp(cx + win_.width + 3, 0.0, double(img.cols)));
      const int y0 = static_cast<int>(std::clamp(cy - 2, 0.0, double(img.rows)));
      const int y1 = static_cast<int>(std::clamp(cy + win_.height + 3, 0.0, double(img.rows)));
      if (x0 >= x1 || y0 >= y1) continue;
      want(cv::Range(y0 / kTile, (y1 - 1) / kTile + 1), cv::Range(x0 / kTile, (x1 - 1) / kTile + 1))
          .setTo(1);
    }
    // Runs of wanted tiles not yet filled; rows of tiles write rows of their
    // own, so they are filled in any order.
    cv::parallel_for_(cv::Range(0, want.rows), [&](const cv::Range& rows) {
      for (int ty = rows.start; ty < rows.end; ++ty) {
        const uchar* w = want.ptr<uchar>(ty);
        uchar* d = done_[l].ptr<uchar>(ty);
        for (int tx = 0; tx < want.cols;) {
          if (!w[tx] || d[tx]) {
            ++tx;
            continue;
          }
          int end = tx;
          while (end < want.cols && w[end] && !d[end]) d[end++] = 1;
          fill_run(l, tx, end, ty);
          tx = end;
        }
      }
    });
  }
}

// OpenCV's Scharr derivative pair (d/dx, d/dy) of tiles [tx0, tx1) in row
// ty, in its integer arithmetic, rows and columns beyond the picture's sides
// reflected (101) as OpenCV reflects them.
void TrackPyramid::fill_run(int level, int tx0, int tx1, int ty) const {
  const cv::Mat& img = images_[level];
  const int rows = img.rows, cols = img.cols;
  const int xa = tx0 * kTile, xb = std::min(cols, tx1 * kTile);
  const int ya = ty * kTile, yb = std::min(rows, ya + kTile);
  const int left = cols > 1 ? 1 : 0, right = std::max(cols - 2, 0);
  // Vertical sums of the columns xa-1 .. xb, at index x - xa + 1.
  std::vector<int> t0(static_cast<size_t>(xb - xa + 2)), t1(t0.size());
  cv::Mat deriv = levels_[2 * level + 1];  // a header: the pixels are written
  for (int y = ya; y < yb; ++y) {
    const uchar* s0 = img.ptr<uchar>(y > 0 ? y - 1 : rows > 1 ? 1 : 0);
    const uchar* s1 = img.ptr<uchar>(y);
    const uchar* s2 = img.ptr<uchar>(y < rows - 1 ? y + 1 : rows > 1 ? rows - 2 : 0);
    const auto sums = [&](int i, int c) {
      t0[i] = (s0[c] + s2[c]) * 3 + s1[c] * 10;
      t1[i] = s2[c] - s0[c];
    };
    sums(0, xa > 0 ? xa - 1 : left);
    for (int x = xa; x < xb; ++x) sums(x - xa + 1, x);
    sums(xb - xa + 1, xb < cols ? xb : right);
    short* o = deriv.ptr<short>(y) + 2 * xa;
    for (int i = 1; i <= xb - xa; ++i, o += 2) {
      o[0] = static_cast<short>(t0[i + 1] - t0[i - 1]);
      o[1] = static_cast<short>((t1[i + 1] + t1[i - 1]) * 3 + t1[i] * 10);
    }
  }
}

}  // namespace lv::feedscreen
