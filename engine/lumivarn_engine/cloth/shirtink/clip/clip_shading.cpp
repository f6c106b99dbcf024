// Clip-wide shading and fold-bend fields: each usable frame's fabric shading
// around the print, sampled at the logo's node grids, smoothed over the clip
// with each frame weighted by whether it was measured.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_internal.hpp"
#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_pipeline.hpp"
#include "engine/lumivarn_engine/cloth/shirtink/shirtink.hpp"
#include "engine/lumivarn_engine/io/names/names.hpp"
#include "support/numeric.hpp"

namespace lv::shirtink {
namespace {

// Node positions in the crop as two 1 x K float maps.
std::pair<cv::Mat, cv::Mat> node_maps(const cv::Matx33d& Hc, const cv::Mat& nodes) {
  // Maps the unit-grid nodes through the crop homography and splits x and y into the float maps
  // cv::remap needs. Each map holds one row of K samples, so the remap result has the same 1 x K
  // shape.
  const cv::Mat P = apply_homography(Hc, nodes);
  cv::Mat mx(1, P.rows, CV_32F), my(1, P.rows, CV_32F);
  for (int k = 0; k < P.rows; ++k) {
    mx.at<float>(k) = static_cast<float>(P.at<double>(k, 0));
    my.at<float>(k) = static_cast<float>(P.at<double>(k, 1));
  }
  return {mx, my};
}

void store_row(cv::Mat& field, int f, const cv::Mat& sampled) {
  // The 1 x K two-channel sample becomes K rows of two single-channel values, the layout of one
  // frame's row in the field.
  const cv::Mat flat = sampled.reshape(1, static_cast<int>(sampled.total()));
  flat.copyTo(clip::field_row(field, f));
}

// Flag-weighted Gaussian average over the frames; frames with a smoothed
// flag of 0.2 or less, and unmeasured frames, become 0.
void smooth_weighted(cv::Mat& field, const std::vector<float>& valid, double sigma) {
  const int n = field.size[0];
  // Each node has two components, so a frame's row has twice as many columns as there are nodes.
  const int cols = field.size[1] * 2;
  if (n == 0) return;
  const std::vector<float> den = numeric::gaussian_filter1d(valid, sigma);
  // A view over the field's own data, not a copy, so the smoothed values are written back into the
  // field. This relies on the field being contiguous CV_32F.
  cv::Mat flat(n, cols, CV_32F, field.data);
  std::vector<float> col(static_cast<size_t>(n));
  for (int c = 0; c < cols; ++c) {
    for (int f = 0; f < n; ++f)
      col[static_cast<size_t>(f)] = flat.at<float>(f, c) * valid[static_cast<size_t>(f)];
    const std::vector<float> num = numeric::gaussian_filter1d(col, sigma);
    for (int f = 0; f < n; ++f) {
      const size_t i = static_cast<size_t>(f);
      // A frame whose smoothed flag is 0.2 or less has too little measured support nearby and is
      // set to 0 rather than divided by a small weight.
      const float v = den[i] > 0.2f ? num[i] / std::max(den[i], 1e-6f) : 0.0f;
      flat.at<float>(f, c) = v * valid[i];
    }
  }
}

}  // namespace

ShadingField shading_field(const std::string& frames, const std::string& masks, const Quads& quads,
                           const std::vector<double>& visibility, int n, double displace,
                           double fold_sigma, double max_frac, double shade_sigma) {
  // Reads frame f from the frames folder by its standard name.
  const PictureReader frame = [&](int f) {
    return clip::read_picture(clip::in_folder(frames, names::frame(f)));
  };
  return shading_field(frame, mask_folder(masks), quads, visibility, n, displace, fold_sigma,
                       max_frac, shade_sigma);
}

ShadingField shading_field(const PictureReader& frame, const MaskReader& mask_of,
                           const Quads& quads, const std::vector<double>& visibility, int n,
                           double displace, double fold_sigma, double max_frac,
                           double shade_sigma) {
  // quads may hold more than n entries; only the first n are used.
  if (n < 0 || quads.size() < static_cast<size_t>(n))
    throw std::invalid_argument("shading_field: a quad is needed for each of the n frames");
  const int gf = GF(), gs = GS();
  const cv::Mat fold_nodes = base_grid(gf, MARGIN());
  const cv::Mat shade_nodes = base_grid(gs, MARGIN());
  // Rows of unmeasured frames stay zero, and their flag in valid stays 0.
  cv::Mat B = clip::zero_field(n, gf * gf, CV_32F);
  cv::Mat Sh = clip::zero_field(n, gs * gs, CV_32F);
  std::vector<float> valid(static_cast<size_t>(n), 0.0f);

  for (int f = 0; f < n; ++f) {
    const picture::QuadD& q = quads[static_cast<size_t>(f)];
    // Non-finite quads are skipped before the visibility lookup, so visibility only needs entries
    // for frames with finite quads.
    if (!picture::all_finite(q)) continue;
    if (static_cast<size_t>(f) >= visibility.size())
      throw std::out_of_range("shading_field: no visibility for frame " + std::to_string(f));
    if (visibility[static_cast<size_t>(f)] <= 0) continue;
    const cv::Mat img = frame(f);
    const int W = img.cols, H = img.rows;
    const cv::Rect2d bounds = quad_bounds(q);
    // A quad more than three frame widths or heights across is skipped, as in the render.
    if (bounds.width > 3.0 * W || bounds.height > 3.0 * H) continue;
    const std::optional<cv::Rect> crop_box = padded_box(q, 40, W, H, 8);
    if (!crop_box) continue;
    const cv::Rect box = *crop_box;
    const int x0 = box.x, y0 = box.y;

    cv::Mat crop, mcrop;
    // The crop and the mask are scaled to 0..1 floats.
    img(box).convertTo(crop, CV_32F, 1.0 / 255.0);
    const cv::Mat mask = mask_of(f);
    if (mask.size() != img.size() || mask.type() != CV_8U)
      throw std::runtime_error("the mask of frame " + std::to_string(f) +
                               " is not an 8-bit picture of its frame's size");
    mask(box).convertTo(mcrop, CV_32F, 1.0 / 255.0);

    // The span is the longer of the two edges from corner 0, which sets the scale of the exposure
    // and fold measures.
    const double span = std::max(clip::norm2(q[3] - q[0]), clip::norm2(q[1] - q[0]));
    const Exposure ex = exposure_level(crop, mcrop, span);
    // Shifts full-frame coordinates into the crop, so Hc maps the logo's unit square onto crop
    // pixels.
    const cv::Matx33d T(1, 0, -x0, 0, 1, -y0, 0, 0, 1);
    const cv::Matx33d Hc = T * quad_homography(q);

    // The fold field is only measured when there is a displacement; otherwise B's rows stay zero.
    if (displace > 0) {
      const cv::Mat fold = fold_map(ex.ratio, ex.on_fabric, span, displace);
      const auto [mx, my] = node_maps(Hc, fold_nodes);
      cv::Mat s;
      // Nodes outside the crop read a bend of zero here, while the shading remap below repeats the
      // crop's edge instead.
      cv::remap(fold, s, mx, my, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0));
      store_row(B, f, s);
    }
    cv::Mat gain, sheen;
    // The gain is the exposure ratio clamped to 0.35..1.25 and then logged, giving roughly -1.05
    // to 0.22.
    cv::min(cv::max(ex.ratio, 0.35), 1.25, gain);
    cv::log(gain, gain);
    // Sheen is the fine level's excess over 1.25 times the broad level, clamped to 0..1 and scaled
    // to 0..0.4.
    cv::Mat hi = ex.level_fine - 1.25f * ex.level_broad;
    cv::min(cv::max(hi, 0.0), 1.0, hi);
    sheen = hi * 0.4f;
    cv::Mat shade;
    cv::merge(std::vector<cv::Mat>{gain, sheen}, shade);
    const auto [mx, my] = node_maps(Hc, shade_nodes);
    cv::Mat s;
    cv::remap(shade, s, mx, my, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    store_row(Sh, f, s);
    // The frame is flagged only after both of its rows are stored.
    valid[static_cast<size_t>(f)] = 1.0f;
  }

  smooth_weighted(B, valid, fold_sigma);
  smooth_weighted(Sh, valid, shade_sigma);

  // Bend limit: no vector longer than max_frac of its quad's top edge.
  std::vector<double> side(static_cast<size_t>(n)), known;
  // The limit uses each quad's top edge; a frame without a finite quad takes the median edge of
  // the frames that have one.
  for (int f = 0; f < n; ++f) {
    const picture::QuadD& q = quads[static_cast<size_t>(f)];
    side[static_cast<size_t>(f)] = picture::all_finite(q) ? clip::norm2(q[1] - q[0]) : NAN;
    if (picture::all_finite(q)) known.push_back(side[static_cast<size_t>(f)]);
  }
  // With no finite quad at all, the fill is 0, so every bend vector is scaled to zero.
  const double fill = known.empty() ? 0.0 : numeric::median(known);
  cv::Mat B64 = clip::zero_field(n, gf * gf, CV_64F);
  for (int f = 0; f < n; ++f) {
    const double s =
        std::isfinite(side[static_cast<size_t>(f)]) ? side[static_cast<size_t>(f)] : fill;
    const cv::Mat src = clip::field_row(B, f);
    cv::Mat dst = clip::field_row(B64, f);
    for (int k = 0; k < src.rows; ++k) {
      const float bx = src.at<float>(k, 0), by = src.at<float>(k, 1);
      const float mag = std::sqrt(bx * bx + by * by);
      // For example, with max_frac 0.1 and an edge of 200, the limit is 20px, so a 40px vector is
      // scaled by 0.5 and a 10px vector is kept. The 1e-6 floor avoids dividing by a zero length.
      const double factor = std::min(max_frac * s / std::max(static_cast<double>(mag), 1e-6), 1.0);
      dst.at<double>(k, 0) = bx * factor;
      dst.at<double>(k, 1) = by * factor;
    }
  }

  ShadingField out;
  // B is left empty when there is no displacement.
  if (displace > 0) out.B = B64;
  // The flags are copied into an n x 1 column.
  out.valid = cv::Mat(valid, true).reshape(1, n);
  out.Sh = Sh;
  return out;
}

}  // namespace lv::shirtink
