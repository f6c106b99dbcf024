// Values handed between the stages of one renderer call, and the look archive.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/proto/feedstamp/feedstamp.hpp"

namespace lv::feedstamp {

struct PrintRenderer::Archive {
  int n = 0;
  std::vector<double> Lfab, defocus, level;
  std::vector<std::array<double, 3>> cast, fab_rgb;
  double shutter = 0.5;
  std::vector<cv::Mat> B;   // per frame GF*GF x 2 float32; empty: no bend
  std::vector<cv::Mat> Sh;  // per frame GS*GS x 2 float32
};

struct PrintRenderer::Call {
  Call(const cv::Mat& frame_, const Quad& q_, const MaskReader& mask_, std::optional<int> f_,
       double vis_)
      : frame(frame_), q(q_), mask(mask_), f(f_), vis(vis_) {}
  // Arguments.
  const cv::Mat& frame;
  const Quad& q;
  const MaskReader& mask;
  std::optional<int> f;
  double vis;
  int H = 0, W = 0;

  // Statistics pass.
  cv::Point2d c, v;

  // Look values and window.
  double level = 0, defocus = 0, shutter = 0, fab_lightness = 0, smear_len = 0;
  std::array<double, 3> cast{1, 1, 1}, fab_rgb{0.5, 0.5, 0.5};
  cv::Rect win;

  // Warp and shading.
  cv::Mat win_mask_soft, lin, lum, wmask, ratio;
  double s1 = 0, e = 0, qw = 0, qh = 0, span = 0;
  cv::Mat uv, Sh;  // logo-plane coordinate of each window pixel; shading nodes
  cv::Mat w;       // the warped, premultiplied logo
};

namespace detail {
// Rows 0 .. n - 1 in min(threads, n) parts: body(n * i / parts, n * (i + 1) /
// parts, i), part 0 here and the others on the process's long-lived workers;
// returns when all are done (the first failure is rethrown).
void share_rows(int n, int threads, const std::function<void(int, int, int)>& body);
// first() here and second() on a second thread when threads > 1, else one
// after the other; returns when both are done.
inline void run_both(int threads, const std::function<void()>& first,
                     const std::function<void()>& second) {
  share_rows(2, threads, [&](int a, int b, int) {
    for (int i = a; i < b; ++i) (i == 0 ? first : second)();
  });
}
// Throws Error(kind, text) unless ok.
inline void require(bool ok, const char* kind, const std::string& text) {
  if (!ok) throw Error(kind, text);
}
// The filter's answer for a node field; a field with a non-finite value is
// not fed: the last answer stands (zeros before the first).
cv::Mat smoothed(SmoothFilter& f, const cv::Mat& raw);
// Float BGR (0..1) to Lab (L* 0..100), safe on any thread.
cv::Mat lab32(const cv::Mat& bgr32);
}  // namespace detail

}  // namespace lv::feedstamp
