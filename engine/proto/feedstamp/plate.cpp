#include "engine/proto/feedstamp/plate.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "support/numeric.hpp"

namespace lv::feedstamp {
namespace {

constexpr int kCropAlpha = 10;    // pixels that define the opaque box
constexpr int kSolidAlpha = 200;  // plain logo colour, and what can clash
constexpr double kAutoLuma = 0.55;
constexpr double kDarkClash = 0.3;
constexpr double kLightClash = 0.85;
constexpr double kRingShare = 0.3;
constexpr int kLightGrey = 242, kDarkGrey = 22;

int nearest(double v) {
  return static_cast<int>(numeric::round_half_even(v));
}

double luma(const cv::Vec4b& p) {
  return (0.0722 * p[0] + 0.7152 * p[1] + 0.2126 * p[2]) / 255.0;
}

// Draws the plate's shapes on a 4x canvas tile whose top-left corner is
// canvas pixel (ox, oy); OpenCV clips what falls outside the tile.
void draw_plate(cv::Mat& tile, int ox, int oy, int W4, int H4, int R) {
  const cv::Point o(ox, oy);
  cv::rectangle(tile, cv::Point(R, 0) - o, cv::Point(W4 - 1 - R, H4 - 1) - o, 255, -1);
  cv::rectangle(tile, cv::Point(0, R) - o, cv::Point(W4 - 1, H4 - 1 - R) - o, 255, -1);
  for (const cv::Point c : {cv::Point(R, R), cv::Point(W4 - 1 - R, R), cv::Point(R, H4 - 1 - R),
                            cv::Point(W4 - 1 - R, H4 - 1 - R)})
    cv::circle(tile, c - o, R, 255, -1);
}

// Marks, among the clash pixels, the parts that plain logo colour does not
// surround; the rest keep their colours.
cv::Mat clash_to_recolour(const cv::Mat& clash, const cv::Mat& good, int h, int w) {
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(clash, labels, stats, centroids, 8, CV_32S);
  const int r = std::max(2, nearest(0.01 * std::max(h, w)));
  const cv::Mat kernel =
      cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1));
  cv::Mat marked = cv::Mat::zeros(h, w, CV_8U);
  cv::Mat comp, grown;
  for (int i = 1; i < n; ++i) {
    const int x = stats.at<int>(i, cv::CC_STAT_LEFT), y = stats.at<int>(i, cv::CC_STAT_TOP);
    const int bw = stats.at<int>(i, cv::CC_STAT_WIDTH), bh = stats.at<int>(i, cv::CC_STAT_HEIGHT);
    const int wx0 = std::max(x - r - 1, 0), wx1 = std::min(x + bw + r + 1, w);
    const int wy0 = std::max(y - r - 1, 0), wy1 = std::min(y + bh + r + 1, h);
    const cv::Rect win(wx0, wy0, wx1 - wx0, wy1 - wy0);
    cv::compare(labels(win), i, comp, cv::CMP_EQ);
    cv::dilate(comp, grown, kernel);
    long ring = 0, ring_good = 0;
    for (int yy = 0; yy < win.height; ++yy) {
      const uchar* c = comp.ptr<uchar>(yy);
      const uchar* g = grown.ptr<uchar>(yy);
      const uchar* ok = good.ptr<uchar>(wy0 + yy) + wx0;
      for (int xx = 0; xx < win.width; ++xx) {
        if (g[xx] && !c[xx]) {
          ++ring;
          ring_good += ok[xx] != 0;
        }
      }
    }
    const bool stays = ring > 0 && static_cast<double>(ring_good) / ring > kRingShare;
    if (!stays) marked(win).setTo(255, comp);
  }
  return marked;
}

}  // namespace

namespace detail {

cv::Mat plate_coverage(int W, int H) {
  const int W4 = 4 * W, H4 = 4 * H;
  const int R = nearest(0.22 * std::min(H, W) * 4);
  // Away from the corners every 4 x 4 block is wholly inside or outside, so
  // only the corner tiles are drawn; the area shrink by exactly 4 averages
  // each block on its own, so a tile gives the same pixels as the whole canvas.
  cv::Mat P(H, W, CV_8U, cv::Scalar(255));
  const int t = (R + 1 + 3) / 4 + 1;  // output pixels a corner tile covers
  const int tw = std::min(t, W), th = std::min(t, H);
  cv::Mat tile(4 * th, 4 * tw, CV_8U), small;
  for (const int X : {0, W - tw}) {
    for (const int Y : {0, H - th}) {
      tile.setTo(0);
      draw_plate(tile, 4 * X, 4 * Y, W4, H4, R);
      cv::resize(tile, small, cv::Size(tw, th), 0, 0, cv::INTER_AREA);
      small.copyTo(P(cv::Rect(X, Y, tw, th)));
    }
  }
  return P;
}

}  // namespace detail

cv::Mat build_plate(const cv::Mat& logo_bgra, std::string_view mode_in) {
  if (logo_bgra.type() != CV_8UC4 || logo_bgra.dims != 2)
    throw std::invalid_argument("build_plate: the logo must be an 8-bit picture with alpha");
  if (logo_bgra.rows > kMaxLogoSide || logo_bgra.cols > kMaxLogoSide)
    throw std::invalid_argument("build_plate: the logo is larger than " +
                                std::to_string(kMaxLogoSide) + " pixels a side");
  std::string mode(mode_in);
  if (mode != "auto" && mode != "white" && mode != "black")
    throw std::invalid_argument("build_plate: unknown plate mode '" + mode + "'");

  // Opaque box.
  cv::Mat alpha, opaque;
  cv::extractChannel(logo_bgra, alpha, 3);
  cv::compare(alpha, kCropAlpha, opaque, cv::CMP_GT);
  if (cv::countNonZero(opaque) == 0)
    throw std::invalid_argument("build_plate: the logo has no opaque pixel");
  const cv::Rect box = cv::boundingRect(opaque);
  const cv::Mat crop = logo_bgra(box);
  const int h = box.height, w = box.width;

  if (mode == "auto") {
    double sya = 0, sa = 0;
    for (int y = 0; y < h; ++y) {
      const cv::Vec4b* p = crop.ptr<cv::Vec4b>(y);
      for (int x = 0; x < w; ++x) {
        const double a = p[x][3] / 255.0;
        sya += luma(p[x]) * a;
        sa += a;
      }
    }
    mode = sya / std::max(sa, 1.0) < kAutoLuma ? "white" : "black";
  }
  const bool white = mode == "white";

  // Solid logo pixels that would vanish on the plate, and plain logo colour.
  cv::Mat clash = cv::Mat::zeros(h, w, CV_8U), good = cv::Mat::zeros(h, w, CV_8U);
  for (int y = 0; y < h; ++y) {
    const cv::Vec4b* p = crop.ptr<cv::Vec4b>(y);
    for (int x = 0; x < w; ++x) {
      if (p[x][3] <= kSolidAlpha) continue;
      const double Y = luma(p[x]);
      const bool c = white ? Y > kLightClash : Y < kDarkClash;
      (c ? clash : good).at<uchar>(y, x) = 255;
    }
  }
  cv::Mat logo = crop;
  if (cv::countNonZero(clash) > 0) {
    const cv::Mat marked = clash_to_recolour(clash, good, h, w);
    if (cv::countNonZero(marked) > 0) {
      logo = crop.clone();
      const uchar grey = white ? kDarkGrey : kLightGrey;
      logo.setTo(cv::Scalar(grey, grey, grey, 0), marked);
      // setTo wrote alpha 0 too: put the alpha back.
      cv::Mat a;
      cv::extractChannel(crop, a, 3);
      cv::insertChannel(a, logo, 3);
    }
  }

  const int pad = nearest(0.16 * std::max(h, w));
  const int H = h + 2 * pad, W = w + 2 * pad;
  const cv::Mat P = detail::plate_coverage(W, H);
  const double G = white ? kLightGrey : kDarkGrey;
  cv::Mat out(H, W, CV_8UC4);
  auto to8 = [](double v) { return static_cast<uchar>(std::clamp(v, 0.0, 255.0)); };
  for (int y = 0; y < H; ++y) {
    cv::Vec4b* o = out.ptr<cv::Vec4b>(y);
    const uchar* pp = P.ptr<uchar>(y);
    const bool in_rows = y >= pad && y < pad + h;
    for (int x = 0; x < W; ++x) {
      double A = 0;
      cv::Vec4b c(0, 0, 0, 0);
      if (in_rows && x >= pad && x < pad + w) {
        c = logo.at<cv::Vec4b>(y - pad, x - pad);
        A = c[3] / 255.0;
      }
      for (int ch = 0; ch < 3; ++ch) o[x][ch] = to8(G * (1.0 - A) + c[ch] * A);
      o[x][3] = to8(255.0 * (pp[x] / 255.0));
    }
  }
  return out;
}

}  // namespace lv::feedstamp
