// The full-size render pass: every frame of the range, read, printed or passed
// through, handed to the encoder in order; then the side files and the
// fold-bend statistics.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_internal.hpp"
#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_pipeline.hpp"
#include "engine/lumivarn_engine/cloth/shirtink/shirtink.hpp"
#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/render/finepass/finepass.hpp"
#include "support/env.hpp"
#include "support/fileio.hpp"
#include "support/numeric.hpp"
#include "support/pyfmt.hpp"

namespace lv::shirtink {

namespace fs = std::filesystem;

namespace {

// Fills the points of frames that have no measure, so the nan-aware median and percentile below
// skip them and any jerk window that touches them turns non-finite.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string out_path(const std::string& out, const char* name) {
  return (fs::path(out) / name).string();
}

// Reads row f of an n x 2 CV_64F track, such as the centre track, as a point.
cv::Point2d row_point(const cv::Mat& m, int f) {
  return {m.at<double>(f, 0), m.at<double>(f, 1)};
}

// 81 logo points, u fastest, both from 0.05 to 0.95.
cv::Mat sample_grid() {
  const std::vector<double> t = numeric::linspace(0.05, 0.95, 9);
  cv::Mat g(81, 2, CV_64F);
  for (int j = 0; j < 9; ++j)
    for (int i = 0; i < 9; ++i) {
      // The step is 0.1125, so row 10 (i = 1, j = 1) is (0.1625, 0.1625).
      g.at<double>(9 * j + i, 0) = t[static_cast<size_t>(i)];
      g.at<double>(9 * j + i, 1) = t[static_cast<size_t>(j)];
    }
  return g;
}

// An absent statistic is printed as NaN at two decimals instead of being left out of the summary
// line.
std::string fmt2_or_nan(const std::optional<double>& v) {
  return pyfmt::format_fixed(v ? *v : kNaN, 2);
}

}  // namespace

// Splits on commas and ignores pieces that are empty or only whitespace, so "5, 3,,5," gives [3,
// 5]. A piece that is not an integer throws. Empty text gives an empty list, which the caller
// takes to mean every frame.
std::vector<int64_t> parse_print_frames(const std::string& text) {
  std::vector<int64_t> out;
  size_t start = 0;
  // Using <= lets a trailing comma yield a last, empty piece: substr at size() is valid and
  // returns "".
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const std::string piece =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const auto first = piece.find_first_not_of(" \t\n\r\f\v");
    if (first != std::string::npos) {
      const auto v = pyfmt::parse_int(piece);
      if (!v)
        throw std::invalid_argument("PRINT_FRAMES: " + pyfmt::repr_str(piece) +
                                    " is not a frame number");
      out.push_back(*v);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Sorted and without duplicates, whatever order or repeats the text had.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// crop_out must fit inside the frame at (x0, y0). Rounding adds 0.5 before the cast truncates, so
// 0.5 becomes 128.
void write_back(cv::Mat& frame, const cv::Mat& crop_out, int x0, int y0) {
  for (int y = 0; y < crop_out.rows; ++y) {
    const cv::Vec3f* s = crop_out.ptr<cv::Vec3f>(y);
    cv::Vec3b* d = frame.ptr<cv::Vec3b>(y0 + y) + x0;
    for (int x = 0; x < crop_out.cols; ++x)
      for (int c = 0; c < 3; ++c) {
        const float v = s[x][c];
        // The tests are ordered so that NaN fails both comparisons and lands on 0.
        const float clipped = v > 1.f ? 1.f : (v >= 0.f ? v : 0.f);  // NaN -> 0
        d[x][c] = static_cast<uchar>(clipped * 255.f + 0.5f);
      }
  }
}

// Each frame samples the fold bend at the 81 grid points and carries the same points through the
// quad's homography. Jerk is the second difference over three frames, given as a percent of the
// median quad top-edge width.
FoldBendStats fold_bend_stats(const cv::Mat& B, const cv::Mat& Bvalid, const Quads& quads, int n) {
  const cv::Mat grid = sample_grid();
  const int P = grid.rows;
  // Per frame: 81 fold displacements and 81 quad-carried points.
  std::vector<cv::Mat> fold(static_cast<size_t>(n)), quad_pts(static_cast<size_t>(n));
  std::vector<double> lengths, widths;
  for (int i = 0; i < n; ++i) {
    cv::Mat fp;
    // Unmeasured frames get NaN displacements, so their lengths drop out of the p95 and their jerk
    // windows fail the finite checks below.
    if (Bvalid.at<float>(i) == 0.0f) {
      fp = cv::Mat(P, 2, CV_64F, cv::Scalar(kNaN));
    } else {
      mesh_remap(clip::field_row(B, i), grid, GF()).convertTo(fp, CV_64F);
    }
    for (int k = 0; k < P; ++k)
      lengths.push_back(std::hypot(fp.at<double>(k, 0), fp.at<double>(k, 1)));
    fold[static_cast<size_t>(i)] = fp;
    const picture::QuadD& q = quads.at(static_cast<size_t>(i));
    // The width of the quad's edge from corner 0 to corner 1; the median over frames scales every
    // jerk.
    widths.push_back(clip::norm2(q[1] - q[0]));
    quad_pts[static_cast<size_t>(i)] = picture::all_finite(q)
                                           ? apply_homography(quad_homography(q), grid)
                                           : cv::Mat(P, 2, CV_64F, cv::Scalar(kNaN));
  }
  FoldBendStats s;
  const double lw = numeric::nanmedian(widths);
  s.displace_p95_px = numeric::nanpercentile(lengths, 95.0);

  auto jerk = [&](const std::vector<cv::Mat>& pts, int t, int k) {
    const auto at = [&](int f, int a) { return pts[static_cast<size_t>(f)].at<double>(k, a); };
    const double jx = at(t + 1, 0) - 2 * at(t, 0) + at(t - 1, 0);
    const double jy = at(t + 1, 1) - 2 * at(t, 1) + at(t - 1, 1);
    // For example, a second difference of (1, 0) px with lw = 200 px gives 0.5 %.
    return std::hypot(jx, jy) / lw * 100.0;
  };
  // Where each printed point lands: the quad-carried point moved by its fold bend.
  std::vector<cv::Mat> print_pts(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    print_pts[static_cast<size_t>(i)] =
        quad_pts[static_cast<size_t>(i)] + fold[static_cast<size_t>(i)];
  std::vector<double> fold_max, pj_quad, pj_print;
  // Only interior frames have both neighbours, so with n < 3 there is no window at all.
  for (int t = 1; t + 1 < n; ++t) {
    double mx = -std::numeric_limits<double>::infinity();
    bool finite = true;
    double sq = 0, sp = 0;
    for (int k = 0; k < P; ++k) {
      const double j = jerk(fold, t, k);
      finite = finite && std::isfinite(j);
      mx = std::max(mx, j);
      sq += jerk(quad_pts, t, k);
      sp += jerk(print_pts, t, k);
    }
    // A window counts toward the fold jerk only when all 81 of its jerks are finite; it then
    // contributes its largest one.
    if (finite) fold_max.push_back(mx);
    // print_pts contains quad_pts, so a finite print mean implies a finite quad mean. Both
    // percentiles are therefore taken over the same windows.
    if (std::isfinite(sp / P)) {
      pj_quad.push_back(sq / P);
      pj_print.push_back(sp / P);
    }
  }
  // With no qualifying window the fold jerk reads 0. The two point statistics stay unset and end
  // up as JSON null.
  s.displace_jerk_p95_pct = fold_max.empty() ? 0.0 : numeric::percentile(fold_max, 95.0);
  if (!pj_print.empty()) {
    s.points_jerk_p95_pct_quad = numeric::percentile(pj_quad, 95.0);
    s.points_jerk_p95_pct_print = numeric::percentile(pj_print, 95.0);
  }
  return s;
}

void render_full(const ClipOptions& opts, PassInputs in, const WriterFactory& writer_factory,
                 FrameSpan range) {
  const int n = in.n;
  // The range must lie within 0..n, because frames are indexed into the per-frame arrays directly.
  if (range.start < 0 || range.stop > n)
    throw std::invalid_argument("render_full: frame range outside the clip");
  std::unique_ptr<finepass::FullFrameReader> reader;
  double scale = 1.0;
  Quads quads = in.print_quads;
  // cv::Mat copies share their buffers, so clones keep the scaling below off the caller's data.
  // The unscaled print_quads and field.B are still needed for the side files and the statistics.
  cv::Mat centre = in.centre_track.clone(), D = in.D.clone(), defocus = in.look.defocus.clone();
  std::optional<cv::Mat> B;
  if (in.field.B) B = in.field.B->clone();
  int frame_w = in.frame_w, frame_h = in.frame_h;
  // The reader starts at full_first + range.start and decodes range.size() frames, so index 0 is
  // the range's first frame.
  if (opts.full_source && !opts.full_source->empty()) {
    reader = std::make_unique<finepass::FullFrameReader>(*opts.full_source,
                                                         opts.full_first.value_or(0) + range.start,
                                                         range.size(), cv::Size(frame_w, frame_h));
    scale = reader->scale;
    // Every analysis-pixel value is multiplied by scale and the preview size is divided by it, so
    // it must be finite and positive.
    if (!(std::isfinite(scale) && scale > 0))
      throw std::runtime_error("full-size source " + *opts.full_source + " has no usable scale");
    // Geometry moves to full-size pixels. Masks stay at the analysis size and are scaled per crop
    // further down.
    for (auto& q : quads)
      for (auto& p : q) p *= scale;
    centre *= scale;
    D *= scale;
    if (B) *B *= scale;
    defocus *= scale;
    clip::say("full-size render: " + std::to_string(reader->W) + "x" + std::to_string(reader->H) +
              " from the analysis at " + std::to_string(frame_w) + "x" + std::to_string(frame_h) +
              " (x" + pyfmt::format_fixed(scale, 3) + ")");
    frame_w = reader->W;
    frame_h = reader->H;
  }

  cv::Mat premult;
  {
    std::vector<cv::Mat> ch;
    cv::split(in.logo, ch);
    // Premultiplies B, G and R by alpha: B = 0.8 with alpha 0.5 becomes 0.4.
    for (int c = 0; c < 3; ++c) ch[static_cast<size_t>(c)] = ch[static_cast<size_t>(c)].mul(ch[3]);
    cv::merge(ch, premult);
  }
  // The preview comes back to roughly the analysis size: 1920 / 2 gives 960.
  std::optional<cv::Size> small_size;
  if (reader)
    small_size = cv::Size(static_cast<int>(pyfmt::round_to_int(frame_w / scale)),
                          static_cast<int>(pyfmt::round_to_int(frame_h / scale)));
  std::optional<PreviewSpec> preview;
  // Only a whole-clip full-size pass gets a preview; a frame_range pass gets none.
  if (!opts.frame_range && small_size)
    preview = PreviewSpec{out_path(in.out, names::PREVIEW_FILE), *small_size};
  std::unique_ptr<FrameWriter> writer =
      writer_factory(out_path(in.out, names::RENDER_FILE), opts.fps, frame_w, frame_h, preview);
  if (!writer) throw std::runtime_error("render_full: the encoder could not be made");

  std::vector<double> visibility_log;
  const std::vector<int64_t> print_frames = parse_print_frames(env::str("PRINT_FRAMES", ""));
  const std::set<int64_t> wanted(print_frames.begin(), print_frames.end());

  try {
    for (int64_t fl64 = range.start; fl64 < range.stop; ++fl64) {
      const int f = static_cast<int>(fl64);
      // With PRINT_FRAMES set, every other frame is skipped completely and never reaches the
      // encoder.
      if (!wanted.empty() && !wanted.count(f)) continue;
      const picture::QuadD& quad = quads.at(static_cast<size_t>(f));
      cv::Mat frame;
      std::string frame_name;
      if (reader) {
        // The reader counts from the range start, not from the clip start.
        frame = reader->read(f - range.start);
        frame_name = "full-size frame " + std::to_string(f - range.start);
      } else {
        frame_name = clip::in_folder(in.frames, names::frame(f));
        frame = clip::read_picture(frame_name);
      }
      if (frame.cols != frame_w || frame.rows != frame_h || frame.type() != CV_8UC3)
        throw std::runtime_error(frame_name + " is " + std::to_string(frame.cols) + "x" +
                                 std::to_string(frame.rows) + ", the pass is " +
                                 std::to_string(frame_w) + "x" + std::to_string(frame_h));
      const double vis = in.visibility.at(static_cast<size_t>(f));
      // Logged for every frame that is not skipped, including frames passed through unprinted.
      visibility_log.push_back(pyfmt::round(vis, 3));

      // Inside the clip this is a central difference over two frames; at either end it is
      // one-sided over one frame. With n = 1 both indices are 0 and motion is zero.
      const int d = (f > 0 && f < n - 1) ? 2 : 1;
      const cv::Point2d motion =
          (row_point(centre, std::min(f + 1, n - 1)) - row_point(centre, std::max(f - 1, 0))) / d;
      const double blur_len =
          std::min(in.look.shutter * clip::norm2(motion), 0.05 * std::max(frame_w, frame_h));
      const cv::Mat D_f = clip::field_row(D, f);
      const double mesh_max = clip::max_abs(D_f);
      // For example, 40 + 10 blur + 3.5 mesh gives 53.5, which the cast truncates to 53.
      const double pad_d = 40 + blur_len + mesh_max;
      // Checked before the int conversion so that NaN or a huge margin cannot overflow it.
      if (!std::isfinite(pad_d) || pad_d > 1e6)
        throw std::runtime_error("frame " + std::to_string(f) + ": crop margin out of range");
      const int pad = static_cast<int>(pad_d);

      const cv::Rect2d bounds = quad_bounds(quad);
      // Written unchanged when the print is invisible (including NaN visibility), the quad has
      // non-finite corners, or its bounds exceed three frames in either direction.
      if (!(vis > 0) || !picture::all_finite(quad) || bounds.width > 3.0 * frame_w ||
          bounds.height > 3.0 * frame_h) {
        writer->write(frame);
        continue;
      }
      const std::optional<cv::Rect> crop_box = padded_box(quad, pad, frame_w, frame_h, 4);
      if (!crop_box) {
        writer->write(frame);
        continue;
      }
      const cv::Rect box = *crop_box;
      const int x0 = box.x, y0 = box.y, x1 = box.x + box.width, y1 = box.y + box.height;
      cv::Mat crop, mask;
      frame(box).convertTo(crop, CV_32F, 1.0 / 255.0);
      const std::string mask_path = clip::in_folder(in.masks, names::frame(f, "png"));
      const cv::Mat mask8 = clip::read_mask(mask_path);
      // The mask is compared against the analysis size (in.frame_w), not the pass size.
      if (mask8.cols != in.frame_w || mask8.rows != in.frame_h)
        throw std::runtime_error("mask " + mask_path + " is not the analysis size " +
                                 std::to_string(in.frame_w) + "x" + std::to_string(in.frame_h));
      // Full size takes the mask through scale_to_full over the crop box. At the analysis size the
      // box is cut from the mask directly.
      if (reader)
        mask = finepass::scale_to_full(mask8, x0, y0, x1, y1, scale);
      else
        mask8(box).convertTo(mask, CV_32F, 1.0 / 255.0);
      cv::Mat mask_soft;
      // The look gets a 3x3-softened mask, while the geometry gets the unsoftened one.
      cv::GaussianBlur(mask, mask_soft, cv::Size(3, 3), 0);

      const float bvalid = in.field.valid.at<float>(f);
      cv::Mat B_f;
      // Without a bend field, or for an unmeasured frame, print_geometry receives nullptr.
      if (B && bvalid > 0) B_f = clip::field_row(*B, f);
      const CropGeometry geo =
          print_geometry(quad, x0, y0, crop, mask, premult, D_f, B_f.empty() ? nullptr : &B_f);
      FrameLook look;
      look.motion = motion;
      look.blur_len = blur_len;
      look.frame_w = frame_w;
      look.frame_h = frame_h;
      look.vis = vis;
      look.Lfab = in.look.Lfab.at<double>(f);
      look.level = in.look.level.at<double>(f);
      look.defocus = defocus.at<double>(f);
      look.Bvalid = bvalid;
      for (int c = 0; c < 3; ++c) {
        look.cast[c] = in.look.cast.at<double>(f, c);
        look.fab_rgb[c] = in.look.fab_rgb.at<double>(f, c);
      }
      if (bvalid > 0) look.Sh_f = clip::field_row(in.field.Sh, f);
      const cv::Mat crop_out = print_look(opts, geo, mask_soft, look);
      write_back(frame, crop_out, x0, y0);
      // The printed frame is also saved as a still only when PRINT_FRAMES picks frames.
      if (!wanted.empty()) cv::imwrite(out_path(in.out, names::still_name(f).c_str()), frame);
      writer->write(frame);
    }
  } catch (...) {
    // The decoder is stopped; the encoder ends its input and keeps what it got.
    if (reader) reader->close();
    // An error from release is swallowed so that the original exception is the one rethrown.
    try {
      writer->release();
    } catch (...) {
    }
    throw;
  }

  writer->release();
  if (reader) reader->close();

  // The quads file uses the unscaled quads, so it stays in analysis pixels. The mesh file below
  // gets the scaled D.
  write_quads_file(out_path(in.out, names::QUADS_FILE), in.print_quads, n);
  pyjson::Array log_json(visibility_log.begin(), visibility_log.end());
  fileio::write_atomic(out_path(in.out, names::VISIBILITY_LOG_FILE),
                       pyjson::dumps(pyjson::Value(std::move(log_json))));
  if (in.field.B) {
    // Uses the unscaled B and quads, so the statistics are in analysis pixels.
    const FoldBendStats s = fold_bend_stats(*in.field.B, in.field.valid, in.print_quads, n);
    in.diag.set("displace_p95_px", s.displace_p95_px);
    in.diag.set("displace_jerk_p95_pct", s.displace_jerk_p95_pct);
    pyjson::Value pq, pp;  // null when no frame qualifies
    if (s.points_jerk_p95_pct_quad) pq = *s.points_jerk_p95_pct_quad;
    if (s.points_jerk_p95_pct_print) pp = *s.points_jerk_p95_pct_print;
    in.diag.set("points_jerk_p95_pct_quad", std::move(pq));
    in.diag.set("points_jerk_p95_pct_print", std::move(pp));
    clip::say("print-look: fold bend p95 " + pyfmt::format_fixed(s.displace_p95_px, 2) +
              "px, its jerk p95 " + pyfmt::format_fixed(s.displace_jerk_p95_pct, 2) +
              "% of logo width; point jerk p95 quad " + fmt2_or_nan(s.points_jerk_p95_pct_quad) +
              "% -> print " + fmt2_or_nan(s.points_jerk_p95_pct_print) + "%");
  }
  pyjson::DumpOptions indent1;
  indent1.indent = 1;
  fileio::write_atomic(out_path(in.out, names::PRINT_STATS_FILE), pyjson::dumps(in.diag, indent1));
  write_mesh_file(out_path(in.out, names::MESH_FILE), D);
  // The end text followed by the clip's frame count, for example "done 6".
  clip::say(std::string(names::PASS_END_TEXT) + " " + std::to_string(n));
}

}  // namespace lv::shirtink
