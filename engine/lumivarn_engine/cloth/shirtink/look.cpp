// Fabric look, exposure level, fold map and gap filling.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/shirtink.hpp"
#include "support/numeric.hpp"
#include "support/workers.hpp"

namespace lv::shirtink {
namespace {

void require(bool ok, const std::string& what) {
  if (!ok) throw std::invalid_argument(what);
}

struct QuadExtent {
  double cx, cy, span;
};

QuadExtent quad_extent(const cv::Mat& q) {
  cv::Mat qd;
  require(q.total() * q.channels() == 8, "quad: expected 4 x 2 numbers");
  q.reshape(1, 4).convertTo(qd, CV_64F);
  double sx = 0, sy = 0, x0 = qd.at<double>(0, 0), x1 = x0, y0 = qd.at<double>(0, 1), y1 = y0;
  for (int i = 0; i < 4; ++i) {
    const double x = qd.at<double>(i, 0), y = qd.at<double>(i, 1);
    require(std::isfinite(x) && std::isfinite(y), "quad: non-finite corner");
    sx += x;
    sy += y;
    x0 = std::min(x0, x);
    x1 = std::max(x1, x);
    y0 = std::min(y0, y);
    y1 = std::max(y1, y);
  }
  return {sx / 4.0, sy / 4.0, std::max(x1 - x0, y1 - y0)};
}

// Python int() of a box bound, clamped in double to [0, hi] before the
// conversion: a far-off quad gives an empty box, not an overflow. Infinite
// bounds (a quad too wide for a double) are refused as int() refuses them.
int box_bound(double v, int hi) {
  require(std::isfinite(v), "box bound out of range");
  return static_cast<int>(std::clamp(std::trunc(v), 0.0, static_cast<double>(hi)));
}

cv::Mat as_float3(const cv::Mat& image, const char* fn) {
  require(image.channels() == 3 && image.dims == 2,
          std::string(fn) + ": expected an H x W x 3 picture");
  require(image.depth() == CV_32F || image.depth() == CV_64F,
          std::string(fn) + ": expected floating-point values");
  if (image.depth() == CV_32F) return image;
  cv::Mat f;
  image.convertTo(f, CV_32F);
  return f;
}

}  // namespace

std::optional<cv::Rect> fabric_look_box(const cv::Mat& q, int W, int H) {
  const QuadExtent qe = quad_extent(q);
  const double r = std::trunc(1.5 * qe.span + 10.0);
  require(std::isfinite(r) && std::isfinite(qe.cx) && std::isfinite(qe.cy),
          "box bound out of range");
  // A box cut below 8 pixels, also one wholly beside the frame, is the same
  // cut whether its bounds are clamped to the frame or not.
  const int x0 = box_bound(std::max(qe.cx - r, 0.0), W);
  const int y0 = box_bound(std::max(qe.cy - r, 0.0), H);
  const int x1 = box_bound(std::min(qe.cx + r, static_cast<double>(W)), W);
  const int y1 = box_bound(std::min(qe.cy + r, static_cast<double>(H)), H);
  if (x1 - x0 < 8 || y1 - y0 < 8) return std::nullopt;
  return cv::Rect(x0, y0, x1 - x0, y1 - y0);
}

cv::Size fabric_thumb_size(int W, int H) {
  const int th = W > 0 ? static_cast<int>(160.0 * H / W) : 0;
  require(th >= 1, "fabric_look: picture too flat for the thumbnail");
  return {160, th};
}

std::optional<FabricLook> fabric_look(const cv::Mat& image, const cv::Mat& fabric_mask,
                                      const cv::Mat& q) {
  const cv::Mat img = as_float3(image, "fabric_look");
  require(fabric_mask.dims == 2 && fabric_mask.channels() == 1 && fabric_mask.depth() == CV_8U,
          "fabric_look: the mask must be H x W 8-bit");
  require(img.size() == fabric_mask.size(), "fabric_look: picture and mask differ in size");
  cv::Mat small;  // left empty where the four-argument form refuses or returns early
  if (fabric_look_box(q, img.cols, img.rows) && 160.0 * img.rows / img.cols >= 1.0)
    cv::resize(img, small, fabric_thumb_size(img.cols, img.rows), 0, 0, cv::INTER_AREA);
  return fabric_look(img, fabric_mask, q, small);
}

std::optional<FabricLook> fabric_look(const cv::Mat& image, const cv::Mat& fabric_mask,
                                      const cv::Mat& q, const cv::Mat& thumb, bool split) {
  require(fabric_mask.dims == 2 && fabric_mask.channels() == 1 && fabric_mask.depth() == CV_8U,
          "fabric_look: the mask must be H x W 8-bit");
  const bool bytes = image.type() == CV_8UC3 && image.dims == 2;
  const cv::Mat img = bytes ? image : as_float3(image, "fabric_look");
  require(img.size() == fabric_mask.size(), "fabric_look: picture and mask differ in size");
  const int H = fabric_mask.rows, W = fabric_mask.cols;
  const std::optional<cv::Rect> b = fabric_look_box(q, W, H);
  if (!b) return std::nullopt;
  const cv::Rect box = *b;
  const int x0 = box.x, y0 = box.y, x1 = box.x + box.width, y1 = box.y + box.height;

  // Fabric pixels of the box in row-major order, every k-th of them.
  thread_local cv::Mat fabric;  // reused: no fresh pages each frame
  cv::compare(fabric_mask(box), 127, fabric, cv::CMP_GT);
  const size_t count = static_cast<size_t>(cv::countNonZero(fabric));
  if (count < 50) return std::nullopt;
  require(thumb.type() == CV_32FC3 && thumb.size() == fabric_thumb_size(W, H),
          "fabric_look: the thumbnail must be the picture's 160-wide float thumbnail");

  // The box is sampled from its last row up, while the rows the thumbnail's
  // resize read last are still in the cache.
  const cv::Mat& small = thumb;
  cv::Mat sgrey;
  const size_t k = std::max<size_t>(1, count / 150000);
  // The picks are the fabric pixels whose row-major index is a multiple of k;
  // walked backwards from the last fabric pixel, index count - 1, and stored
  // from the back, they land in row-major order.
  const size_t used = (count - 1) / k + 1;
  thread_local std::vector<cv::Vec3f> picked;
  picked.resize(used);
  cv::Vec3f* dst = picked.data() + used;
  size_t skip = (count - 1) % k;  // fabric pixels left to pass over before the next pick
  const float* value = byte_tables().value.data();
  // The colour medians of a byte picture come from counts of its bytes.
  thread_local std::array<std::array<size_t, 256>, 3> counts;
  for (auto& c : counts) c.fill(0);
  for (int y = y1 - 1; y >= y0; --y) {
    const uchar* m = fabric.ptr<uchar>(y - y0) - x0;
    for (int x = x1 - 1; x >= x0; --x) {
      if (!m[x]) continue;
      if (skip == 0) {
        if (bytes) {
          const cv::Vec3b& p = img.at<cv::Vec3b>(y, x);
          *--dst = cv::Vec3f(value[p[0]], value[p[1]], value[p[2]]);
          for (int c = 0; c < 3; ++c) ++counts[size_t(c)][p[c]];
        } else {
          *--dst = img.at<cv::Vec3f>(y, x);
        }
        skip = k;
      }
      --skip;
    }
  }
  require(dst == picked.data(), "fabric_look: fabric count changed while sampling");
  // Grey through cvtColor itself so the values match OpenCV's to the bit;
  // the channels apart, so that each median reads contiguous values.
  const cv::Mat picked_mat(static_cast<int>(used), 1, CV_32FC3, picked.data());
  thread_local cv::Mat picked_grey, chan[3];
  cv::cvtColor(picked_mat, picked_grey, cv::COLOR_BGR2GRAY);
  if (!bytes) cv::split(picked_mat, chan);

  // Medians of float32 samples are float32, as NumPy takes them.
  FabricLook out{};
  if (bytes) {
    out.Lfab = numeric::median_strided(picked_grey.ptr<float>(0), used);
    for (size_t c = 0; c < 3; ++c)
      out.fab_rgb[c] = numeric::median_of_counts(counts[c], byte_tables().value);
  } else if (split) {
    // Two of the four medians on a worker; each is the same either way.
    // (The buffers are this thread's: their addresses go over, not their names.)
    const float* c1 = chan[1].ptr<float>(0);
    const float* c2 = chan[2].ptr<float>(0);
    const float* c0 = chan[0].ptr<float>(0);
    const float* grey = picked_grey.ptr<float>(0);
    lv::workers::run_parts(2, [&](int part) {
      if (part == 0) {
        out.Lfab = numeric::median_strided(grey, used);
        out.fab_rgb[0] = numeric::median_strided(c0, used);
      } else {
        out.fab_rgb[1] = numeric::median_strided(c1, used);
        out.fab_rgb[2] = numeric::median_strided(c2, used);
      }
    });
  } else {
    out.Lfab = numeric::median_strided(picked_grey.ptr<float>(0), used);
    for (size_t c = 0; c < 3; ++c)
      out.fab_rgb[c] = numeric::median_strided(chan[c].ptr<float>(0), used);
  }

  // Scene white level and light colour from the thumbnail.
  cv::cvtColor(small, sgrey, cv::COLOR_BGR2GRAY);
  const size_t np = small.total();
  // Percentiles of the float32 grey as NumPy interpolates float32 data.
  const std::span<const float> g(sgrey.ptr<float>(0), np);
  const double p70 = numeric::percentile(g, 70.0);
  const double p80 = numeric::percentile(g, 80.0);
  out.p97 = numeric::percentile(g, 97.0);

  const cv::Vec3f* sp = small.ptr<cv::Vec3f>(0);
  auto mean_of = [&](auto&& take) {
    std::array<double, 3> sum{0, 0, 0};
    size_t n = 0;
    for (size_t i = 0; i < np; ++i) {
      if (!take(i)) continue;
      for (int c = 0; c < 3; ++c) sum[static_cast<size_t>(c)] += sp[i][c];
      ++n;
    }
    return std::pair{sum, n};
  };
  auto near_white = [&](size_t i) {
    const float mx = std::max({sp[i][0], sp[i][1], sp[i][2]});
    const float mn = std::min({sp[i][0], sp[i][1], sp[i][2]});
    const float sat = (mx - mn) / std::max(mx, 0.001f);
    return g[i] > p70 && sat < 0.25f;
  };
  auto [sum, n] = mean_of(near_white);
  if (n <= 30) std::tie(sum, n) = mean_of([&](size_t i) { return g[i] > p80; });
  std::array<double, 3> ratio{1.0, 1.0, 1.0};
  if (n > 0) {
    const double all = (sum[0] + sum[1] + sum[2]) / (3.0 * static_cast<double>(n));
    for (size_t c = 0; c < 3; ++c)
      ratio[c] = (sum[c] / static_cast<double>(n)) / std::max(all, 0.001);
  }
  for (size_t c = 0; c < 3; ++c) out.cast[c] = std::sqrt(std::clamp(ratio[c], 0.6, 1.6));
  return out;
}

Exposure exposure_level(const cv::Mat& image, const cv::Mat& fabric_mask, double span, bool split) {
  const bool bytes = image.depth() == CV_8U && image.channels() == 3 && image.dims == 2;
  const cv::Mat img = bytes ? image : as_float3(image, "exposure_level");
  require(fabric_mask.dims == 2 && fabric_mask.channels() == 1 && fabric_mask.size() == img.size(),
          "exposure_level: the mask must be H x W like the picture");
  Exposure ex;
  ex.lin = bytes ? to_linear_bytes(img) : to_linear(img);
  cv::cvtColor(ex.lin, ex.grey, cv::COLOR_BGR2GRAY);
  thread_local cv::Mat on;  // 0 / 255, reused; compare rounds 0.5 correctly for integer masks
  cv::compare(fabric_mask, 0.5, on, cv::CMP_GT);
  on.convertTo(ex.on_fabric, CV_32F, 1.0 / 255.0);

  const double fine = 0.06 * span, broad = 0.45 * span;
  ex.sigma_fine = fine > 1.5 ? fine : 1.5;  // NaN span falls to the floors
  const double sigma_broad = broad > 4.0 ? broad : 4.0;
  if (split) {
    lv::workers::run_parts(2, [&](int part) {
      if (part == 0)
        ex.level_fine = masked_mean(ex.grey, ex.on_fabric, ex.sigma_fine);
      else
        ex.level_broad = masked_mean(ex.grey, ex.on_fabric, sigma_broad);
    });
  } else {
    ex.level_fine = masked_mean(ex.grey, ex.on_fabric, ex.sigma_fine);
    ex.level_broad = masked_mean(ex.grey, ex.on_fabric, sigma_broad);
  }

  double candidate = 0.0;
  const int count = cv::countNonZero(on);
  if (count > 20) {
    thread_local std::vector<float> lv;
    lv.resize(static_cast<size_t>(on.cols) + static_cast<size_t>(count));
    float* out = lv.data();
    size_t n = 0;
    for (int y = 0; y < on.rows; ++y) {
      const uchar* m = on.ptr<uchar>(y);
      const float* b = ex.level_broad.ptr<float>(y);
      for (int x = 0; x < on.cols; ++x) {  // stored always, kept where fabric
        out[n] = b[x];
        n += m[x] != 0;
      }
    }
    candidate = 0.15 * numeric::median_strided(out, n);
  }
  ex.e = candidate < 0.004 ? 0.004 : candidate;
  const float e = static_cast<float>(ex.e);
  ex.ratio.create(ex.level_fine.size(), CV_32F);
  for_rows(ex.ratio.rows, ex.ratio.cols, [&](const cv::Range& r) {
    for (int y = r.start; y < r.end; ++y) {
      const float* f = ex.level_fine.ptr<float>(y);
      const float* b = ex.level_broad.ptr<float>(y);
      float* o = ex.ratio.ptr<float>(y);
      for (int x = 0; x < ex.ratio.cols; ++x) o[x] = (f[x] + e) / (b[x] + e);
    }
  });
  return ex;
}

cv::Mat fold_map(const cv::Mat& ratio, const cv::Mat& on_fabric, double span, double strength) {
  require(ratio.dims == 2 && ratio.channels() == 1, "fold_map: ratio must be H x W");
  require(on_fabric.size() == ratio.size() && on_fabric.channels() == 1,
          "fold_map: on_fabric must be H x W like ratio");
  const double s = 0.08 * span;
  const double sigma_fold = s > 2.0 ? s : 2.0;
  cv::Mat r64, lg;
  ratio.convertTo(r64, CV_64F);
  r64 = cv::max(cv::min(r64, 2.0), 0.35);
  cv::log(r64, r64);
  r64.convertTo(lg, CV_32F);
  cv::GaussianBlur(lg, lg, cv::Size(0, 0), sigma_fold);
  cv::Mat gx, gy;
  cv::Sobel(lg, gx, CV_32F, 1, 0, 3);
  cv::Sobel(lg, gy, CV_32F, 0, 1, 3);
  const float k = static_cast<float>(strength * span * sigma_fold);
  cv::Mat w;
  on_fabric.convertTo(w, CV_32F);
  gx = gx / 8.0f * k;
  gy = gy / 8.0f * k;
  cv::multiply(gx, w, gx);
  cv::multiply(gy, w, gy);
  cv::Mat out;
  cv::merge(std::vector<cv::Mat>{gx, gy}, out);
  return out;
}

cv::Mat fill_gaps(const cv::Mat& x, double sigma, int n) {
  require(std::isfinite(sigma) && sigma > 0, "fill_gaps: sigma must be positive");
  require(n >= 0, "fill_gaps: n must not be negative");
  require(x.empty() || (x.dims == 2 && x.channels() == 1),
          "fill_gaps: series must be rows x columns");
  cv::Mat xs;
  if (!x.empty()) x.convertTo(xs, CV_64F);
  const int cols = xs.empty() ? 1 : xs.cols;
  cv::Mat out(n, cols, CV_64F, cv::Scalar(0));
  std::vector<double> pos(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
  for (int c = 0; c < cols; ++c) {
    std::vector<double> xp, fp;
    for (int r = 0; r < xs.rows; ++r) {
      const double v = xs.at<double>(r, c);
      if (std::isfinite(v)) {
        xp.push_back(r);
        fp.push_back(v);
      }
    }
    if (xp.empty()) {
      for (int i = 0; i < n; ++i) out.at<double>(i, c) = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    if (n == 0) continue;
    std::vector<double> v = numeric::interp(pos, xp, fp);
    v = numeric::median_filter(v, 5);
    v = numeric::gaussian_filter1d(v, sigma);
    for (int i = 0; i < n; ++i) out.at<double>(i, c) = v[static_cast<size_t>(i)];
  }
  return out;
}

}  // namespace lv::shirtink
