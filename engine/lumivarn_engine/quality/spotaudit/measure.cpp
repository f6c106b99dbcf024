#include <algorithm>
#include <cmath>
#include <future>
#include <stdexcept>
#include <unordered_map>

#include <opencv2/imgcodecs.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/io/records/pyconv.hpp"
#include "engine/lumivarn_engine/io/records/records.hpp"
#include "engine/lumivarn_engine/quality/spotaudit/parallel.hpp"
#include "engine/lumivarn_engine/quality/spotaudit/spotaudit.hpp"
#include "support/numeric.hpp"
#include "support/picture_file.hpp"

namespace lv::spotaudit {

namespace artifacts = lv::names;
namespace pyconv = lv::records::pyconv;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double norm(const cv::Point2d& p) {
  return std::sqrt(p.x * p.x + p.y * p.y);
}

// The quad stored under frame f, when it passes the shape and finiteness checks.
std::optional<Quad> quad_of(const std::unordered_map<std::string, const pyjson::Value*>& quads,
                            int64_t f) {
  const auto it = quads.find(std::to_string(f));
  const pyjson::Value* v = it == quads.end() ? nullptr : it->second;
  if (!v || v->is_null()) return std::nullopt;
  const auto arr = pyconv::to_float_array(*v, "quad of frame " + std::to_string(f));
  if (arr.shape != std::vector<size_t>{4, 2}) return std::nullopt;
  for (double x : arr.data) {
    if (!std::isfinite(x)) return std::nullopt;
  }
  Quad q;
  for (int i = 0; i < 4; ++i) q[i] = {arr.data[2 * i], arr.data[2 * i + 1]};
  return q;
}

// The visible frame nearest `target` (the earlier one on a tie); `vis` is not empty.
int64_t nearest(const std::vector<int64_t>& vis, int64_t target) {
  int64_t best = vis[0];
  // |f - target| in double: a frame index from a hand-written file may be far from any frame.
  double best_d = std::abs(static_cast<double>(vis[0]) - static_cast<double>(target));
  for (int64_t f : vis) {
    const double d = std::abs(static_cast<double>(f) - static_cast<double>(target));
    if (d < best_d) best = f, best_d = d;
  }
  return best;
}

void add_sorted(std::vector<int64_t>& v, int64_t f) {
  auto it = std::lower_bound(v.begin(), v.end(), f);
  if (it == v.end() || *it != f) v.insert(it, f);
}

// A logo, its analysis and its canvas stay within a few hundred megabytes:
// a side beyond this (of the picture, or of the canvas of a very tall logo) is
// refused rather than allocated.
constexpr int kMaxLogoSide = 4096;

void refuse_oversized_logo(const fs::path& logo, const char* what, cv::Size size) {
  if (size.width > kMaxLogoSide || size.height > kMaxLogoSide)
    throw std::runtime_error("the logo " + logo.string() + " needs " + what + " of " +
                             std::to_string(size.width) + " x " + std::to_string(size.height) +
                             " pixels, more than " + std::to_string(kMaxLogoSide) + " on a side");
}

// Frame keys index every per-frame series, so a key far past the clip (a
// damaged or hand-made file) would size them: a largest key without its frame
// picture and past the number of pictures in the frames folder is refused.
void refuse_keys_past_the_clip(const fs::path& quads, const fs::path& frames, int64_t max_key) {
  std::error_code ec;
  try {
    if (fs::exists(frames / artifacts::frame(max_key), ec)) return;
  } catch (const std::out_of_range&) {
    // beyond the indices a frame file can be named with
  }
  int64_t count = 0;
  for (fs::directory_iterator it(frames, ec), end; !ec && it != end; it.increment(ec)) ++count;
  if (max_key < count) return;
  throw std::runtime_error(quads.string() + ": frame key " + std::to_string(max_key) +
                           " is past the clip's " + std::to_string(count) + " frames");
}

// imread of a regular file only: a FIFO in its place would block the read,
// a device would be read without end. Anything else is an unreadable picture.
cv::Mat read_picture(const fs::path& p, int flags = cv::IMREAD_COLOR) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return cv::Mat();
  return cv::imread(p.string(), flags);
}

double spread(std::vector<double>& v) {
  return numeric::percentile(v, 98) - numeric::percentile(v, 2);
}

// The run's quads by frame key; n = largest key + 1 frames.
struct QuadsByFrame {
  fs::path path;
  pyjson::Value doc;
  std::unordered_map<std::string, const pyjson::Value*> by_key;  // a long clip has many frames
  int64_t max_key = INT64_MIN;
  int64_t n = 0;
};

void read_quads(const fs::path& run, QuadsByFrame& out) {
  out.path = run / artifacts::QUADS_FILE;
  out.doc = records::QuadsRecord::read(out.path).data;
  if (!out.doc.is_object()) throw std::runtime_error(out.path.string() + " is not a JSON object");
  if (out.doc.size() == 0) throw std::runtime_error(out.path.string() + " holds no frame");
  for (const auto& [k, v] : out.doc.as_object()) {
    out.by_key[k] = &v;
    out.max_key =
        std::max(out.max_key, pyconv::to_int(pyjson::Value(k), out.path.string() + " key"));
  }
  if (out.max_key == INT64_MAX)
    throw std::runtime_error(out.path.string() + ": frame key too large");
  out.n = out.max_key + 1;
}

// The frame size, from frame 0.
cv::Size read_frame_size(const fs::path& run, const QuadsByFrame& quads) {
  const fs::path frame0 = run / artifacts::frames_dir / artifacts::frame(0);
  const cv::Mat img0 = read_picture(frame0);
  if (img0.empty()) throw std::runtime_error("cannot read the first frame " + frame0.string());
  refuse_keys_past_the_clip(quads.path, run / artifacts::frames_dir, quads.max_key);
  return img0.size();
}

// The logo's letters; `logo` empty: LOGO_FILE beside the run folder.
LogoLetters read_logo_letters(const fs::path& run, const fs::path& logo) {
  fs::path logo_path = logo;
  if (logo_path.empty()) {
    logo_path = fs::absolute(run).lexically_normal();
    if (!logo_path.has_filename()) logo_path = logo_path.parent_path();
    logo_path = logo_path.parent_path() / artifacts::LOGO_FILE;
  }
  // Its size comes from the header, before any pixel is allocated.
  const cv::Mat logo_img =
      picture_file::read(logo_path.string(), cv::IMREAD_UNCHANGED, kMaxLogoSide);
  LogoLetters lm = letter_mask(logo_img);
  refuse_oversized_logo(logo_path, "a canvas",
                        {CANVAS_PX, static_cast<int>(std::min(CANVAS_PX / lm.aspect, 1e9))});
  return lm;
}

struct VisibleFrames {
  std::vector<int64_t> frames;
  std::map<int64_t, Quad> quad_at;
};

// Frames whose quad is usable, whose side faces the camera and whose quad
// centre lies in the picture (corners not absurdly far out).
VisibleFrames find_visible_frames(const QuadsByFrame& quads, const std::vector<double>& vis,
                                  int64_t W, int64_t H) {
  VisibleFrames out;
  const double far = 4.0 * static_cast<double>(std::max(W, H));
  for (int64_t f = 0; f < quads.n; ++f) {
    const auto q = quad_of(quads.by_key, f);
    if (!q) continue;
    if (vis[static_cast<size_t>(f)] < 0.05) continue;
    double cx = 0, cy = 0, amax = 0;
    for (const auto& p : *q) {
      cx += p.x, cy += p.y;
      amax = std::max({amax, std::abs(p.x), std::abs(p.y)});
    }
    cx /= 4.0, cy /= 4.0;
    if (!(cx >= 0 && cx < W && cy >= 0 && cy < H)) continue;
    if (amax > far) continue;
    out.frames.push_back(f);
    out.quad_at.emplace(f, *q);
  }
  return out;
}

struct SampleFrames {
  std::vector<int64_t> frames;  // sorted, unique
  std::optional<int64_t> seed_frame;
};

// `samples` frames spread evenly over the visible ones, plus those nearest the
// hint and the seed.
SampleFrames pick_sample_frames(const fs::path& run, const std::vector<int64_t>& visible,
                                const std::optional<HintBox>& hint, int64_t samples) {
  SampleFrames out;
  const auto V = static_cast<int64_t>(visible.size());
  if (V > 0) {
    if (samples < 0) {
      throw std::invalid_argument("measure: number of samples must be non-negative, got " +
                                  std::to_string(samples));
    }
    const int64_t k = std::min(V, samples);
    for (double pos : numeric::linspace(0.0, static_cast<double>(V - 1), static_cast<size_t>(k))) {
      add_sorted(out.frames, visible[static_cast<size_t>(std::trunc(pos))]);
    }
    if (hint) add_sorted(out.frames, nearest(visible, hint->frame));
  }
  if (const auto seed = read_seed_local(run); seed && V > 0) {
    out.seed_frame = nearest(visible, *seed);
    add_sorted(out.frames, *out.seed_frame);
  }
  return out;
}

// The logo's alpha and letters at the canvas size.
void logo_at_canvas_size(const LogoLetters& lm, PlacementRecord& rec) {
  const Canvas cnv = logo_canvas(lm.aspect);
  cv::resize(lm.alpha, rec.alpha_r, cv::Size(cnv.w, cnv.h), 0, 0, cv::INTER_AREA);
  if (!lm.letters.empty()) {
    cv::resize(lm.letters, rec.letters_r, cv::Size(cnv.w, cnv.h), 0, 0, cv::INTER_AREA);
  } else {
    rec.letters_r = cv::Mat::zeros(rec.alpha_r.size(), rec.alpha_r.type());
  }
}

struct FrameMeasure {
  bool ok = false;
  double qw = 0, qh = 0, along = kNaN, across = kNaN, ow = kNaN, oh = kNaN, tilt = kNaN;
  bool has_tilt = false;
  cv::Mat src_L, mask, out_L;
  std::string missed;  // not ok: the picture or mask that could not be read
};

// Quad size, object extent, edge tilt and the source canvas of frame `f`;
// not ok when its picture or mask is missing.
FrameMeasure measure_source_frame(const fs::path& run, int64_t f, const Quad& q, double aspect) {
  FrameMeasure m;
  const fs::path img_path = run / artifacts::frames_dir / artifacts::frame(f);
  const fs::path mask_path = run / artifacts::masks_dir / artifacts::frame(f, "png");
  const cv::Mat img = read_picture(img_path);
  const cv::Mat mask = read_picture(mask_path, cv::IMREAD_GRAYSCALE);
  if (img.empty() || mask.empty()) {
    m.missed = (img.empty() ? img_path : mask_path).string();
    return m;
  }
  m.qw = (norm(q[1] - q[0]) + norm(q[2] - q[3])) / 2.0;
  m.qh = (norm(q[3] - q[0]) + norm(q[2] - q[1])) / 2.0;

  std::vector<double> px, py;
  for (int r = 0; r < mask.rows; r += 2) {
    const uint8_t* row = mask.ptr<uint8_t>(r);
    for (int c = 0; c < mask.cols; c += 2) {
      if (row[c] > 127) px.push_back(c), py.push_back(r);
    }
  }
  if (px.size() > 20) {
    cv::Point2d u = (q[1] + q[2] - q[0] - q[3]) / 2.0;
    u /= (norm(u) + 1e-9);
    const cv::Point2d v(-u.y, u.x);
    std::vector<double> along(px.size()), across(px.size());
    for (size_t i = 0; i < px.size(); ++i) {
      along[i] = px[i] * u.x + py[i] * u.y;
      across[i] = px[i] * v.x + py[i] * v.y;
    }
    m.along = spread(along);
    m.across = spread(across);
    m.ow = spread(px);
    m.oh = spread(py);
  }
  const auto t = edge_lines(mask, q);
  m.has_tilt = t.has_value();
  if (t) m.tilt = *t;
  m.src_L = picture::canvas_lightness(img, q, aspect);
  cv::Mat mw;
  cv::compare(warp_logo(mask, q, aspect, cv::INTER_NEAREST), 127, mw, cv::CMP_GT);
  m.mask = mw / 255;
  m.ok = true;
  return m;
}

// Measured frames into the record, in frame order.
void append_frames(const std::vector<int64_t>& sample, const std::vector<FrameMeasure>& fm,
                   const std::optional<int64_t>& seed_frame, PlacementRecord& rec) {
  for (size_t k = 0; k < sample.size(); ++k) {
    const FrameMeasure& m = fm[k];
    if (!m.ok) continue;
    rec.frames.push_back(sample[k]);
    rec.qw.push_back(m.qw);
    rec.qh.push_back(m.qh);
    rec.obj_along.push_back(m.along);
    rec.obj_across.push_back(m.across);
    rec.obj_w.push_back(m.ow);
    rec.obj_h.push_back(m.oh);
    rec.tilt.push_back(m.tilt);
    if (seed_frame && sample[k] == *seed_frame) rec.tilt_seed = m.has_tilt ? m.tilt : kNaN;
    rec.src_L.push_back(m.src_L);
    rec.out_L.push_back(m.out_L);
    rec.mask.push_back(m.mask);
  }
}

// The case's surface kind, "generic" when it names none.
std::string read_surface(const fs::path& run) {
  const pyjson::Value cas = read_artifact_json(run);
  const pyjson::Value* surface = pyconv::get(cas, "surface", "case document");
  if (surface && pyconv::truthy(*surface)) return pyconv::str(*surface);
  return "generic";
}

}  // namespace

PlacementRecord measure(const fs::path& run_in, const fs::path& logo, const HintArg& hint_arg,
                        int64_t samples) {
  const fs::path run = run_in;
  QuadsByFrame quads;
  read_quads(run, quads);
  const int64_t n = quads.n;
  const cv::Size size = read_frame_size(run, quads);
  const int64_t H = size.height, W = size.width;
  const LogoLetters lm = read_logo_letters(run, logo);
  const double aspect = lm.aspect;

  const VisibleFrames visible = find_visible_frames(quads, read_run_arrays(run, n), W, H);
  const std::optional<HintBox> hint = hint_arg.is_auto() ? read_hint_box(run) : hint_arg.value();
  const SampleFrames sampled = pick_sample_frames(run, visible.frames, hint, samples);
  const std::vector<int64_t>& sample = sampled.frames;

  // The rendered frames are decoded while the source frames are measured.
  auto outs_future = std::async(std::launch::async, [&run, &sample] {
    return read_video_frames(run / artifacts::RENDER_FILE, sample);
  });

  PlacementRecord rec;
  logo_at_canvas_size(lm, rec);

  // Frames are independent: measured on a few threads, kept in frame order.
  std::vector<FrameMeasure> fm(sample.size());
  detail::parallel_for(sample.size(), [&](size_t k) {
    fm[k] = measure_source_frame(run, sample[k], visible.quad_at.at(sample[k]), aspect);
  });
  const std::map<int64_t, cv::Mat> outs = outs_future.get();
  detail::parallel_for(sample.size(), [&](size_t k) {
    if (!fm[k].ok) return;
    auto it = outs.find(sample[k]);
    fm[k].out_L = it != outs.end()
                      ? picture::canvas_lightness(it->second, visible.quad_at.at(sample[k]), aspect)
                      : cv::Mat::zeros(fm[k].src_L.size(), CV_8U);
  });
  append_frames(sample, fm, sampled.seed_frame, rec);
  for (const FrameMeasure& m : fm)
    if (!m.ok && rec.missed.empty()) rec.missed = m.missed;

  rec.W = W;
  rec.H = H;
  rec.n = n;
  rec.n_visible = static_cast<int64_t>(visible.frames.size());
  rec.aspect = aspect;
  rec.letter_frac = lm.letter_frac ? *lm.letter_frac : -1.0;
  rec.mode = run_mode(run);
  rec.surface = read_surface(run);
  if (hint) {
    rec.hint_frame = hint->frame;
    rec.hint_box = hint->box;
  }
  return rec;
}

}  // namespace lv::spotaudit
