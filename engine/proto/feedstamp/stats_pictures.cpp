// The float pictures of a statistics call, made only where the measures read
// them. Every value comes from the same OpenCV call on the same row as the
// whole-frame conversions, so it is equal to the bit: the float conversion is
// per element, BGR2GRAY runs row by row, and an INTER_AREA resize by whole
// factors makes each thumbnail row from its own block of frame rows.
#include <algorithm>
#include <functional>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/shirtink.hpp"
#include "engine/proto/feedstamp/renderer_internal.hpp"
#include "support/workers.hpp"

namespace lv::feedstamp::detail {

void share_rows(int n, int threads, const std::function<void(int, int, int)>& body) {
  const int parts = std::clamp(std::min(threads, n), 1, 64);
  if (parts == 1) {
    body(0, n, 0);
    return;
  }
  auto from = [&](int i) { return int(int64_t(n) * i / parts); };
  lv::workers::run_parts(parts, [&](int i) { body(from(i), from(i + 1), i); });
}

namespace {

void gray_rows_of(const cv::Mat& img_rows, int y0, const std::vector<uint8_t>& want,
                  cv::Mat& gray) {
  for (int r = 0; r < img_rows.rows; ++r) {
    const int y = y0 + r;
    if (!want[size_t(y)]) continue;
    cv::Mat dst = gray.row(y);
    cv::cvtColor(img_rows.row(r), dst, cv::COLOR_BGR2GRAY);
  }
}

}  // namespace

void stats_pictures(const cv::Mat& frame, const std::optional<cv::Rect>& box,
                    const std::vector<uint8_t>& gray_rows, cv::Mat& img, cv::Mat& gray,
                    cv::Mat& thumb, int threads) {
  require(frame.type() == CV_8UC3 && gray_rows.size() == size_t(frame.rows), "ValueError",
          "stats_pictures: an 8-bit BGR frame and one flag a row");
  const int W = frame.cols, H = frame.rows;
  constexpr double kScale = 1.0 / 255.0;
  gray.create(H, W, CV_32F);
  const bool want_thumb = box.has_value() && 160.0 * H / W >= 1.0;
  const cv::Size ts = want_thumb ? shirtink::fabric_thumb_size(W, H) : cv::Size();
  if (want_thumb)
    thumb.create(ts, CV_32FC3);
  else
    thumb.release();

  const bool blocks = want_thumb && W % ts.width == 0 && H % ts.height == 0;
  // Banded with an empty box nothing goes into `img`: no frame-sized buffer
  // for it (every renderer would hold one).
  if (blocks && box->empty())
    img.release();
  else
    img.create(H, W, CV_32FC3);
  if (!blocks) {
    // The whole frame in float, then the thumbnail from it.
    share_rows(H, threads, [&](int a, int b, int) {
      cv::Mat dst = img.rowRange(a, b);
      frame.rowRange(a, b).convertTo(dst, CV_32F, kScale);
      gray_rows_of(img.rowRange(a, b), a, gray_rows, gray);
    });
    if (want_thumb) cv::resize(img, thumb, ts, 0, 0, cv::INTER_AREA);
    return;
  }

  // Bands of whole thumbnail rows, converted into a small buffer each.
  const int sy = H / ts.height;
  const int band = sy * std::max(1, 48 / sy);
  const int n = (H + band - 1) / band;
  thread_local std::vector<cv::Mat> bufs;
  if (bufs.size() < size_t(std::max(threads, 1))) bufs.resize(size_t(std::max(threads, 1)));
  std::vector<cv::Mat>& buf = bufs;
  share_rows(n, threads, [&](int a, int b, int which) {
    cv::Mat& f = buf[size_t(which)];
    cv::Mat small;
    for (int i = a; i < b; ++i) {
      const int y0 = i * band, y1 = std::min(H, y0 + band);
      frame.rowRange(y0, y1).convertTo(f, CV_32F, kScale);
      cv::resize(f, small, cv::Size(ts.width, (y1 - y0) / sy), 0, 0, cv::INTER_AREA);
      small.copyTo(thumb.rowRange(y0 / sy, y1 / sy));
      gray_rows_of(f, y0, gray_rows, gray);
      const cv::Rect part = *box & cv::Rect(0, y0, W, y1 - y0);
      if (!part.empty()) f(part - cv::Point(0, y0)).copyTo(img(part));
    }
  });
}

}  // namespace lv::feedstamp::detail
