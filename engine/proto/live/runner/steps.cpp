/*
 * Implements the runner's steps that are free of per-run state: reading the start quad, resizing
 * frames, building the side-by-side picture, computing stage statistics and assembling the track
 * archive and timing object. ReplayTrack is the exception: it checks the archive shapes and
 * converts the arrays to doubles once in its constructor. After that, each lookup is plain index
 * arithmetic on those flat vectors. Errors name the offending file so a failed run can be traced
 * to its input.
 */
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "engine/proto/live/area_shrink.hpp"
#include "engine/proto/live/runner/runner.hpp"
#include "support/numeric.hpp"

namespace lv::live::runner {

Quad read_init_quad(const std::string& path) {
  const std::string what = "--init-quads " + path + ": ";
  pyjson::Value doc;
  // Load and parse errors are rethrown with the option and path in front.
  try {
    doc = pyjson::load_file(path);
  } catch (const std::exception& e) {
    throw std::runtime_error(what + e.what());
  }
  const pyjson::Value* q = doc.find("0");
  if (!q) throw std::runtime_error(what + "no quad under \"0\"");
  Quad out;
  bool ok = q->is_array() && q->size() == 4;
  // Each point must be a two-element numeric array, and its values must be finite after conversion
  // to float; the first failure stops the loop.
  for (size_t i = 0; ok && i < 4; ++i) {
    const pyjson::Value& p = q->at(i);
    ok =
        p.is_array() && p.size() == 2 && p.at(size_t{0}).is_number() && p.at(size_t{1}).is_number();
    if (!ok) break;
    out[i] = {static_cast<float>(p.at(size_t{0}).as_double()),
              static_cast<float>(p.at(size_t{1}).as_double())};
    ok = std::isfinite(out[i].x) && std::isfinite(out[i].y);
  }
  if (!ok) throw std::runtime_error(what + "\"0\" is not 4 x 2 finite numbers");
  return out;
}

// E.g. 2163 * 1920 / 3840 = 1081.5 rounds to the even 1082, while 1080.5 goes to 1080; the result
// is at least 1.
int scaled_height(int w, int h, int to) {
  const double v = numeric::round_half_even(static_cast<double>(h) * to / w);
  return std::max(1, static_cast<int>(v));
}

cv::Mat shrink_to_full(const cv::Mat& frame) {
  // Frames not wider than FULL_WIDTH are returned as the same Mat, sharing its data.
  if (frame.cols <= FULL_WIDTH) return frame;
  cv::Mat out;
  resize_area(frame, out, cv::Size(FULL_WIDTH, scaled_height(frame.cols, frame.rows, FULL_WIDTH)));
  return out;
}

cv::Mat analysis_copy(const cv::Mat& frame) {
  cv::Mat out;
  // Always resized, also upward: a 640 x 480 frame gives s = 1.5 and height 720.
  const double s = static_cast<double>(WORK_WIDTH) / frame.cols;
  const int h = std::max(1, static_cast<int>(numeric::round_half_even(frame.rows * s)));
  resize_area(frame, out, cv::Size(WORK_WIDTH, h));
  return out;
}

cv::Mat side_by_side(const cv::Mat& frame, const cv::Mat& printed) {
  // H2 is half the height rounded down to even (1078 gives 538, 482 gives 240); the left half gets
  // W / 2 columns and the right half the rest.
  const int W = frame.cols, H2 = frame.rows / 2 / 2 * 2, W2 = W / 2;
  if (W2 < 1 || H2 < 1) throw std::invalid_argument("side by side: frame too small");
  cv::Mat out(H2, W, frame.type());
  cv::Mat left = out(cv::Rect(0, 0, W2, H2)), right = out(cv::Rect(W2, 0, W - W2, H2));
  cv::Mat l, r;
  // Each picture is area-resized into its own half and then copied into place.
  resize_area(frame, l, left.size());
  resize_area(printed, r, right.size());
  l.copyTo(left);
  r.copyTo(right);
  return out;
}

ReplayTrack::ReplayTrack(const Replay& r, const std::string& path) {
  const std::string what = "replay track " + path + ": ";
  // Formats a shape like a Python tuple, e.g. "(12,)" for one dimension.
  auto shape = [](const npz::Array& a) {
    std::string s = "(";
    for (size_t i = 0; i < a.shape.size(); ++i) s += (i ? ", " : "") + std::to_string(a.shape[i]);
    return s + (a.shape.size() == 1 ? ",)" : ")");
  };
  const npz::Array& m = r.mesh;
  // The facing array needs at least two columns because vis_at reads column 1.
  if (m.shape.size() != 3 || m.shape[1] != size_t(MESH_NODES) || m.shape[2] != 2)
    throw std::runtime_error(what + "'mesh' is not N x 25 x 2 but " + shape(m));
  const npz::Array& fa = r.facing;
  if (fa.shape.size() != 2 || fa.shape[1] < 2)
    throw std::runtime_error(what + "'facing' is not N x 2 or wider but " + shape(fa));
  try {
    mesh_ = npz::as_doubles(m);
    facing_ = npz::as_doubles(fa);
  } catch (const std::exception& e) {
    throw std::runtime_error(what + e.what());
  }
  rows_ = m.shape[0];
  facing_rows_ = fa.shape[0];
  facing_cols_ = fa.shape[1];
  // off_ is the frame at which facing row 0 starts.
  off_ = r.off;
}

std::optional<PrintMesh> ReplayTrack::mesh_at(int64_t f) const {
  if (f < 0 || static_cast<size_t>(f) >= rows_) return std::nullopt;
  PrintMesh out;
  // Row f starts at f * MESH_NODES * 2 in the flat array.
  const double* row = mesh_.data() + static_cast<size_t>(f) * MESH_NODES * 2;
  for (size_t k = 0; k < size_t(MESH_NODES); ++k)
    out[k] = {static_cast<float>(row[2 * k]), static_cast<float>(row[2 * k + 1])};
  // Any non-finite value (also one that overflows float) means no mesh.
  if (!picture::all_finite(out)) return std::nullopt;
  return out;
}

double ReplayTrack::vis_at(int64_t f) const {
  // E.g. with off 40, frame 99 reads facing row 59; frames before off or past the rows get full
  // visibility, 1.0.
  const int64_t k = f - off_;
  if (k < 0 || static_cast<size_t>(k) >= facing_rows_) return 1.0;
  return facing_[static_cast<size_t>(k) * facing_cols_ + 1];
}

void StageTimes::add(const std::array<double, 5>& t) {
  // Per-stage durations are differences of consecutive stamps; the total runs from t[0] to t[4].
  v[0].push_back(t[1] - t[0]);
  v[1].push_back(t[2] - t[1]);
  v[2].push_back(t[3] - t[2]);
  v[3].push_back(t[4] - t[3]);
  v[4].push_back(t[4] - t[0]);
}

// p50 and p95 are reported in milliseconds, rounded half-even to two places; stages without
// samples are left out.
pyjson::Value StageTimes::ms() const {
  pyjson::Value out = pyjson::Value::object();
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].empty()) continue;
    const double p50 = numeric::median(std::span<const double>(v[i]));
    const double p95 = numeric::percentile(std::span<const double>(v[i]), 95.0);
    out.set(kNames[i], pyjson::Value::object({{"p50", numeric::round_half_even(p50 * 1000, 2)},
                                              {"p95", numeric::round_half_even(p95 * 1000, 2)}}));
  }
  return out;
}

npz::Archive track_archive(const std::vector<PrintMesh>& meshes, double scale,
                           const std::vector<LogRow>& log, const std::vector<FacingRow>& facing) {
  std::vector<float> m;
  m.reserve(meshes.size() * MESH_NODES * 2);
  for (const PrintMesh& mesh : meshes)
    for (const auto& p : mesh) {
      m.push_back(p.x);
      m.push_back(p.y);
    }
  npz::Archive ar;
  // All meshes, including the NaN ones, are stored as float32 with shape frames x nodes x 2.
  ar.emplace_back("mesh", npz::Array::f4({meshes.size(), size_t(MESH_NODES), 2}, m));
  ar.emplace_back("scale", npz::Array::f8({}, std::vector<double>{scale}));
  // The analysis width and cell count let a reader of the file map mesh coordinates back.
  ar.emplace_back("an_w", npz::Array::i8({}, std::vector<int64_t>{WORK_WIDTH}));
  ar.emplace_back("n", npz::Array::i8({}, std::vector<int64_t>{MESH_CELLS}));
  const size_t F = log.size();
  const std::vector<double> none;
  auto column = [&](auto get) {
    std::vector<double> c;
    for (const LogRow& r : log) c.push_back(get(r));
    return npz::Array::f8({F}, c);
  };
  ar.emplace_back("shoulder", column([](const LogRow& r) { return r.shoulder; }));
  // With no steps, kind becomes an empty float64 array instead of a string array, like the other
  // empty columns.
  if (F == 0) {
    ar.emplace_back("kind", npz::Array::f8({0}, none));
  } else {
    std::vector<std::string> kinds;
    for (const LogRow& r : log) kinds.push_back(r.kind);
    ar.emplace_back("kind", npz::Array::strings({F}, kinds));
  }
  ar.emplace_back("step_scale", column([](const LogRow& r) { return r.step_scale; }));
  ar.emplace_back("mesh_w", column([](const LogRow& r) { return r.mesh_w; }));
  if (facing.empty()) {
    ar.emplace_back("facing", npz::Array::f8({0}, none));
  } else {
    std::vector<double> fv;
    // Four columns per row: facing, vis, ear, neck; vis is column 1, the one ReplayTrack::vis_at
    // reads.
    for (const FacingRow& r : facing) fv.insert(fv.end(), {r.facing, r.vis, r.ear, r.neck});
    ar.emplace_back("facing", npz::Array::f8({facing.size(), 4}, fv));
  }
  return ar;
}

pyjson::Value timing_object(const TimingInputs& in) {
  // in.stats must point at live tracker stats.
  const TrackerStats& st = *in.stats;
  pyjson::Value out = pyjson::Value::object();
  out.set("frames", in.frames);
  out.set("size", pyjson::Value::array({in.size.width, in.size.height}));
  // fps keeps its type, an integer or a fractional rate.
  if (std::holds_alternative<int64_t>(in.fps))
    out.set("fps", std::get<int64_t>(in.fps));
  else
    out.set("fps", std::get<double>(in.fps));
  out.set("ms", in.ms);
  out.set("place", st.place.value_or(pyjson::Value()));
  out.set("render", in.render);
  out.set("contrast", in.contrast);
  out.set("fabric_steps", st.fabric_steps);
  out.set("pose_steps", st.pose_steps);
  // Missing counts are reported as 0.
  out.set("recentred", st.recentred.value_or(0));
  out.set("resets", st.resets.value_or(0));
  // The median of the point counts; the integer 0 when there are none.
  const std::vector<double> pts(st.pts.begin(), st.pts.end());
  if (pts.empty())
    out.set("pts_p50", int64_t{0});
  else
    out.set("pts_p50", numeric::median(std::span(pts)));
  pyjson::Value providers = pyjson::Value::object();
  providers.set("seg", in.seg_provider);
  providers.set("pose", in.pose_provider);
  out.set("providers", std::move(providers));
  return out;
}

}  // namespace lv::live::runner
