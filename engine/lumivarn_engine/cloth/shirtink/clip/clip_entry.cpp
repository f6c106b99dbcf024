// The clip print entry: geometry of the clip, the print look from the cache or
// from the analysis, the fold mesh, the shading field, the cache and the pass.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_internal.hpp"
#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_pipeline.hpp"
#include "engine/lumivarn_engine/cloth/shirtink/shirtink.hpp"
#include "engine/lumivarn_engine/io/names/names.hpp"
#include "support/env.hpp"
#include "support/numeric.hpp"

namespace lv::shirtink {

namespace fs = std::filesystem;

namespace clip {

// Reads an 8-bit three-channel colour picture. A missing or unreadable file throws instead of
// returning an empty Mat.
cv::Mat read_picture(const std::string& path) {
  cv::Mat m = cv::imread(path, cv::IMREAD_COLOR);
  if (m.empty()) throw std::runtime_error("cannot read frame picture " + path);
  return m;
}

// Same as read_picture, but reads the mask as one greyscale channel.
cv::Mat read_mask(const std::string& path) {
  cv::Mat m = cv::imread(path, cv::IMREAD_GRAYSCALE);
  if (m.empty()) throw std::runtime_error("cannot read mask " + path);
  return m;
}

// Returns frame f of a 3-D field as a 2-D view that shares the field's memory, not a copy. Writes
// through it reach the field, and it must not outlive the field. The const_cast lets a const field
// be viewed.
cv::Mat field_row(const cv::Mat& field, int f) {
  if (field.dims != 3 || f < 0 || f >= field.size[0])
    throw std::out_of_range("frame " + std::to_string(f) + " outside the per-frame field");
  return cv::Mat(field.size[1], field.size[2], field.type(), const_cast<uchar*>(field.ptr(f)));
}

// Builds a zero-filled n×k×2 field of the given depth: per frame, k entries of two values each.
cv::Mat zero_field(int n, int k, int depth) {
  const int sz[3] = {n, k, 2};
  return cv::Mat(3, sz, depth, cv::Scalar(0));
}

// Puts the quad's corners into a 4×2 double matrix, one (x, y) per row, keeping the quad's order.
cv::Mat quad_mat(const picture::QuadD& q) {
  cv::Mat m(4, 2, CV_64F);
  for (int i = 0; i < 4; ++i) {
    m.at<double>(i, 0) = q[static_cast<size_t>(i)].x;
    m.at<double>(i, 1) = q[static_cast<size_t>(i)].y;
  }
  return m;
}

double norm2(cv::Point2d p) {
  return std::hypot(p.x, p.y);
}

// Gives the largest absolute element over all channels; an empty matrix gives 0 and integer depths
// throw. A non-continuous matrix is cloned so the flat pointer walk covers every element. NaN
// elements are passed over, because std::max keeps mx when compared against NaN.
double max_abs(const cv::Mat& m) {
  if (m.empty()) return 0.0;
  const cv::Mat c = m.isContinuous() ? m : m.clone();
  const size_t count = c.total() * static_cast<size_t>(c.channels());
  double mx = 0;
  if (c.depth() == CV_32F) {
    const float* p = reinterpret_cast<const float*>(c.data);
    for (size_t i = 0; i < count; ++i) mx = std::max(mx, static_cast<double>(std::fabs(p[i])));
  } else if (c.depth() == CV_64F) {
    const double* p = reinterpret_cast<const double*>(c.data);
    for (size_t i = 0; i < count; ++i) mx = std::max(mx, std::fabs(p[i]));
  } else {
    throw std::invalid_argument("max_abs: expected a floating-point matrix");
  }
  return mx;
}

}  // namespace clip

// The centre of each frame is the mean of its four quad corners, clamped to [−4·reach, 5·reach].
// Reach is the longer frame side, so a 1920×1080 frame keeps coordinates in [−7680, 9600].
// quads.at throws if fewer than n quads are given.
cv::Mat centre_track(const Quads& quads, int n, int frame_w, int frame_h) {
  const double reach = std::max(frame_w, frame_h);
  cv::Mat ct(n, 2, CV_64F);
  for (int f = 0; f < n; ++f) {
    const picture::QuadD& q = quads.at(static_cast<size_t>(f));
    for (int a = 0; a < 2; ++a) {
      const double v = ((a ? q[0].y : q[0].x) + (a ? q[1].y : q[1].x) + (a ? q[2].y : q[2].x) +
                        (a ? q[3].y : q[3].x)) /
                       4.0;
      ct.at<double>(f, a) = std::clamp(numeric::nan_to_num(v), -4.0 * reach, 5.0 * reach);
    }
  }
  return ct;
}

// Without a range, all frames [0, n) are rendered. A given range throws if f0 < 0 or f1 > n; f1
// may equal n.
FrameSpan frames_to_render(const ClipOptions& opts, int n) {
  if (!opts.frame_range) return {0, n};
  const auto [f0, f1] = *opts.frame_range;
  if (f0 < 0 || f1 > n)
    throw std::invalid_argument("frame range " + std::to_string(f0) + ".." + std::to_string(f1) +
                                " lies outside the clip of " + std::to_string(n) + " frames");
  return {f0, f1};
}

void render(ClipOptions& opts, int n, const Quads& quads, const std::vector<double>& visibility,
            const cv::Mat& logo, const WriterFactory& writer_factory, const EdgeMeter& meter,
            const std::optional<std::string>& run_dir_arg) {
  // Inputs are checked before any file is read. Quads or visibility values beyond n are accepted
  // and ignored.
  if (n < 0) throw std::invalid_argument("render: negative frame count");
  if (quads.size() < static_cast<size_t>(n))
    throw std::invalid_argument("render: " + std::to_string(quads.size()) + " quads for " +
                                std::to_string(n) + " frames");
  if (visibility.size() < static_cast<size_t>(n))
    throw std::invalid_argument("render: " + std::to_string(visibility.size()) +
                                " visibility values for " + std::to_string(n) + " frames");
  if (logo.type() != CV_32FC4 || logo.empty())
    throw std::invalid_argument("render: the logo must be a BGRA float picture");
  const std::string frames = opts.frames, masks = opts.masks, out = opts.out;

  // The reference frame is read only to set the frame width and height.
  const cv::Mat ref = clip::read_picture(clip::in_folder(frames, names::REFERENCE_FRAME_FILE));
  const int frame_h = ref.rows, frame_w = ref.cols;

  Quads print_quads(quads.begin(), quads.begin() + n);
  const cv::Mat centre = centre_track(print_quads, n, frame_w, frame_h);

  // The run folder falls back to the parent of the frames folder when the argument is absent or
  // empty.
  const std::string run_dir =
      run_dir_arg && !run_dir_arg->empty() ? *run_dir_arg : clip::parent_folder(frames);
  std::optional<std::string> cache;
  if (opts.precomp && !opts.precomp->empty()) cache = cache_path(*opts.precomp);

  PrintLookCache c;
  // An existing cache supplies the look, mesh, field and diagnostics, and no analysis runs.
  // PRINT_DEFORM_ONLY is not consulted on this branch.
  if (cache && fs::exists(*cache)) {
    c = load_cache(*cache, n);
    clip::say("print-look: whole-clip statistics from " + fs::path(*cache).filename().string());
  } else {
    c.diag = pyjson::Value::object();
    // The analysis fills c.diag first, and choose_fold_mesh then adds to the same object.
    c.look = analyse_print_look(n, print_quads, centre, frames, masks, meter, c.diag);
    c.D = choose_fold_mesh(opts, n, print_quads, run_dir, c.diag);
    // Any non-empty PRINT_DEFORM_ONLY writes the quads and mesh files and stops before the shading
    // field, the cache and the pass.
    if (!env::str("PRINT_DEFORM_ONLY", "").empty()) {
      write_quads_file(clip::in_folder(out, names::QUADS_FILE), print_quads, n);
      write_mesh_file(clip::in_folder(out, names::MESH_FILE), c.D);
      return;
    }
    c.field = shading_field(frames, masks, print_quads, visibility, n, opts.print_displace);
    // The cache is saved only when a precomp path was given. Without one, precompute_only has no
    // effect and the render proceeds.
    if (cache) {
      save_cache(*cache, c);
      if (opts.precompute_only) {
        clip::say("print-look: whole-clip statistics written to " +
                  fs::path(*cache).filename().string());
        return;
      }
    }
  }

  PassInputs in;
  in.n = n;
  in.print_quads = std::move(print_quads);
  in.centre_track = centre;
  in.visibility.assign(visibility.begin(), visibility.begin() + n);
  in.logo = logo;
  in.out = out;
  in.frames = frames;
  in.masks = masks;
  in.frame_w = frame_w;
  in.frame_h = frame_h;
  in.look = std::move(c.look);
  in.D = c.D;
  in.field = std::move(c.field);
  in.diag = std::move(c.diag);
  // The frame range is checked only here, after any analysis has run and the cache has been saved.
  render_full(opts, std::move(in), writer_factory, frames_to_render(opts, n));
}

}  // namespace lv::shirtink
