// The shirt tracker's state, per-frame step, mesh helpers and shoulder smoothing.
#include "engine/proto/live/shirt_tracker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "engine/picture/homography.hpp"
#include "engine/proto/live/shirt_tracker_detail.hpp"
#include "support/numeric.hpp"

namespace lv::live {

using namespace detail;

namespace {

std::array<cv::Point2d, MESH_NODES> make_unit_grid() {
  const std::vector<double> t = lv::numeric::linspace(0.0, 1.0, MESH_CELLS + 1);
  std::array<cv::Point2d, MESH_NODES> g{};
  for (int i = 0; i <= MESH_CELLS; ++i)
    for (int j = 0; j <= MESH_CELLS; ++j) g[i * (MESH_CELLS + 1) + j] = {t[j], t[i]};
  return g;
}

double dist(cv::Point2d a, cv::Point2d b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

// Runs `fn` when the scope ends, also when an error leaves it.
template <class F>
struct AtExit {
  F fn;
  ~AtExit() { fn(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

}  // namespace

double first_row_length(const PrintMesh& m) {
  return dist({m[MESH_CELLS].x, m[MESH_CELLS].y}, {m[0].x, m[0].y});
}
double first_row_length(const MeshD& m) {
  return dist(m[MESH_CELLS], m[0]);
}

ShirtTracker::ShirtTracker(double aspect_) : ShirtTracker(aspect_, settings()) {}

ShirtTracker::ShirtTracker(double aspect_, const Settings& knobs)
    : aspect(aspect_), unit_grid(make_unit_grid()), knobs_(knobs) {
  b_front = knobs.b_front;
  publish();
}

std::shared_ptr<const TrackerSnapshot> ShirtTracker::snapshot() const {
  std::lock_guard<std::mutex> lk(snap_mu_);
  return snap_;
}

void ShirtTracker::publish() {
  auto s = std::make_shared<TrackerSnapshot>();
  s->mesh = mesh;
  s->vis = vis;
  s->facing = facing;
  s->far = far.value_or(false);
  s->back = back.value_or(false);
  s->reason = reason;
  s->place_tries = place_tries;
  s->stats = stats;
  s->smooth_state = smooth_state.has_value();
  std::lock_guard<std::mutex> lk(snap_mu_);
  snap_ = std::move(s);
}

RestMesh ShirtTracker::canonical_mesh(double w) const {
  const std::vector<double> t = lv::numeric::linspace(-0.5, 0.5, MESH_CELLS + 1);
  RestMesh m{};
  for (int i = 0; i <= MESH_CELLS; ++i)
    for (int j = 0; j <= MESH_CELLS; ++j)
      m[i * (MESH_CELLS + 1) + j] = {static_cast<float>(t[j] * w),
                                     static_cast<float>((t[i] * w) * aspect)};
  return m;
}

cv::Matx33d ShirtTracker::mesh_homography(const PrintMesh& mesh) {
  return picture::unit_square_homography(picture::mesh_corners(mesh));
}

ShoulderAxes ShirtTracker::smooth_axes(const ShoulderAxes& in) {
  if (!smooth_state) {
    smooth_state = in;
  } else {
    ShoulderAxes s = *smooth_state;
    const float k = static_cast<float>(kSmooth);
    s.o = s.o + k * (in.o - s.o);
    cv::Point2f v = s.u + k * (in.u - s.u);
    const float len = std::hypot(v.x, v.y);
    v = {v.x / len, v.y / len};
    s.u = v;
    s.n = v.x >= 0 ? cv::Point2f(-v.y, v.x) : cv::Point2f(v.y, -v.x);
    s.S = s.S + kSmooth * (in.S - s.S);
    smooth_state = s;
  }
  if (knobs_.s_median > 0) {
    S_hist.push_back(in.S);
    const size_t keep = static_cast<size_t>(knobs_.s_median);
    if (S_hist.size() > keep) S_hist.erase(S_hist.begin(), S_hist.end() - keep);
    smooth_state->S = lv::numeric::median(S_hist);
  }
  return *smooth_state;
}

bool ShirtTracker::mesh_ok(const PrintMesh& mesh) const {
  cv::Point2d P[4];
  for (int c = 0; c < 4; ++c) P[c] = {mesh[MESH_CORNERS[c]].x, mesh[MESH_CORNERS[c]].y};
  for (const auto& p : P)
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  const double W = (dist(P[1], P[0]) + dist(P[2], P[3])) / 2;
  const double H = (dist(P[3], P[0]) + dist(P[2], P[1])) / 2;
  if (W < 8) return false;
  if (H < 6) return false;
  const double R = (H / W) / aspect;
  if (R <= 1.0 / 3.0 || R >= 3.0) return false;
  int pos = 0, neg = 0;
  for (int i = 0; i < 4; ++i) {
    const cv::Point2d a = P[(i + 1) % 4] - P[i], b = P[(i + 2) % 4] - P[(i + 1) % 4];
    const double z = a.x * b.y - a.y * b.x;
    pos += z > 0;
    neg += z < 0;
  }
  return pos == 4 || neg == 4;
}

// The caller may reuse its buffers, so the tracker keeps copies (in its own
// buffers of the last step when they fit).
void ShirtTracker::keep_gray(const cv::Mat& gray) {
  gray.copyTo(prev_gray);
  std::swap(prev_pyr_, gray_pyr_);
  prev_pyr_ok_ = gray_pyr_ok_;
  prev_pyr_for_ = prev_gray.data;
  gray_pyr_ok_ = false;
}

void ShirtTracker::keep_frames(const cv::Mat& gray, const cv::Mat& cloth) {
  keep_gray(gray);
  cloth.copyTo(prev_cloth);
}

void ShirtTracker::drop_track() {
  mesh.reset();
  swap.reset();
  track_pts.clear();
  track_uv.clear();
  size_ratio0.reset();
}

std::optional<PrintMesh> ShirtTracker::step(const cv::Mat& gray, const cv::Mat& cloth_in,
                                            std::nullptr_t /*x*/,
                                            const std::optional<ShoulderAxes>& axes_in,
                                            const std::optional<EarSpan>& ear,
                                            const std::optional<cv::Point2d>& torso) {
  if (gray.dims != 2 || gray.type() != CV_8UC1 || gray.empty())
    throw std::invalid_argument(
        "ShirtTracker.step: gray must be a non-empty 8-bit one-channel image");
  if (cloth_in.dims != 2 || cloth_in.channels() != 1 || cloth_in.size() != gray.size())
    throw std::invalid_argument("ShirtTracker.step: cloth must be one channel of gray's size");
  cv::Mat cloth = cloth_in;
  if (cloth.depth() != CV_32F) cloth_in.convertTo(cloth, CV_32F);
  AtExit guard{[this] {
    gray_pyr_ok_ = false;
    in_step_ = false;
    publish();
  }};
  gray_pyr_ok_ = false;
  in_step_ = true;

  forget_other_size(gray.size());
  estimate_facing(axes_in, ear, torso);  // on the raw axes
  note_motion(axes_in);
  update_visibility(axes_in, gray.cols);
  const std::optional<ShoulderAxes> axes = working_axes(axes_in);

  if (!mesh && init_quad && axes) return start_from_quad(gray, cloth, *axes);
  if (!mesh) return place_or_wait(gray, cloth, axes);
  return track(gray, cloth, *axes);
}

// A new frame size: the old frames, points and mesh no longer fit it.
void ShirtTracker::forget_other_size(cv::Size size) {
  if (prev_gray.empty() || prev_gray.size() == size) return;
  drop_track();
  prev_gray.release();
  prev_cloth.release();
  prev_pyr_ok_ = false;
}

// How far the shoulders moved since the last pose frame, in shoulder widths.
void ShirtTracker::note_motion(const std::optional<ShoulderAxes>& axes_in) {
  if (!axes_in) return;
  if (last_o) {
    const cv::Point2f d = axes_in->o - *last_o;
    motion_hist.push_back(static_cast<double>(std::hypot(d.x, d.y)) / std::max(axes_in->S, 1e-6));
    if (motion_hist.size() > kMotionKeep)
      motion_hist.erase(motion_hist.begin(), motion_hist.end() - kMotionKeep);
  }
  last_o = axes_in->o;
}

// The far test on the raw shoulder width, then the print's visibility: the
// far fade moves a step a frame, times the turn and swap fades.
void ShirtTracker::update_visibility(const std::optional<ShoulderAxes>& axes_in, int frame_width) {
  if (axes_in) far = axes_in->S < FAR_SHARE * frame_width;
  const bool f = far.value_or(false);
  far_vis = std::clamp(far_vis.value_or(1.0) + (f ? -0.15 : 0.15), 0.0, 1.0);
  vis = turn_vis * swap_factor() * *far_vis;
}

// The axes everything after facing works with: smoothed when the frame has a
// pose, else the last ones while a print is shown.
std::optional<ShoulderAxes> ShirtTracker::working_axes(const std::optional<ShoulderAxes>& axes_in) {
  if (axes_in) {
    last_axes = smooth_axes(*axes_in);
    return last_axes;
  }
  if (mesh) return last_axes;
  return std::nullopt;
}

// The caller gave the print's first quad: the mesh is its unit grid.
std::optional<PrintMesh> ShirtTracker::start_from_quad(const cv::Mat& gray, const cv::Mat& cloth,
                                                       const ShoulderAxes& axes) {
  const cv::Mat H(picture::unit_square_homography(*init_quad));
  std::vector<cv::Point2d> g(unit_grid.begin(), unit_grid.end()), out;
  cv::perspectiveTransform(g, out, H);
  PrintMesh m{};
  for (int i = 0; i < MESH_NODES; ++i)
    m[i] = {static_cast<float>(out[i].x), static_cast<float>(out[i].y)};
  rest = to_axes(axes, m);
  mesh = m;
  stats.place = pyjson::Value::object({{"from", "init quad"}});
  keep_frames(gray, cloth);
  prev_axes = axes;
  return mesh;
}

// No print yet: place one when the waiting rules allow, else say why not.
std::optional<PrintMesh> ShirtTracker::place_or_wait(const cv::Mat& gray, const cv::Mat& cloth,
                                                     const std::optional<ShoulderAxes>& axes) {
  bool ready = false;
  waiting_rules(axes, ready);
  const std::optional<ShoulderAxes> a = neckline_axes(axes);
  std::optional<RestMesh> result;
  if (a && ready) result = place_print(cloth, *a);
  if (!axes)
    reason = "no_person";
  else if (back.value_or(false))
    reason = "back";
  else if (far.value_or(false))
    reason = "far";
  else if (ready)
    reason = no_room.value_or(false) ? "no_room" : "looking";
  else
    reason = "turned";
  if (!result) {
    keep_gray(gray);
    return std::nullopt;
  }
  rest = *result;
  mesh = to_frame<PrintMesh>(*a, turned_rest(*rest));
  keep_frames(gray, cloth);
  prev_axes = axes;
  return mesh;
}

// The fabric search window: the mesh's bounds grown by `ring` of its larger
// side, clipped to the frame; none while the mesh has a non-finite node.
std::optional<cv::Vec4i> ShirtTracker::fabric_window(cv::Size frame) const {
  const PrintMesh& cur = *mesh;
  float lox = cur[0].x, hix = cur[0].x, loy = cur[0].y, hiy = cur[0].y;
  bool finite = true;
  for (const auto& p : cur) {
    finite = finite && std::isfinite(p.x) && std::isfinite(p.y);
    lox = std::min(lox, p.x), hix = std::max(hix, p.x);
    loy = std::min(loy, p.y), hiy = std::max(hiy, p.y);
  }
  if (!finite) return std::nullopt;
  const double r = knobs_.ring * std::max<double>(hix - lox, hiy - loy);
  const int H = frame.height, W = frame.width;
  auto lo = [](double v) { return v > 0 ? v : 0.0; };
  const double x0 = lo(lox - r), y0 = lo(loy - r);
  const double x1 = hix + r < W - 1 ? hix + r : W - 1.0;
  const double y1 = hiy + r < H - 1 ? hiy + r : H - 1.0;
  return cv::Vec4i(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1),
                   static_cast<int>(y1));
}

// A print is shown: recentre when due, move it with the fabric or the pose,
// and keep the move when the mesh stays sound.
std::optional<PrintMesh> ShirtTracker::track(const cv::Mat& gray, const cv::Mat& cloth,
                                             const ShoulderAxes& axes) {
  maybe_recentre(gray, cloth, axes);
  std::optional<Candidate> cand;
  if (const std::optional<cv::Vec4i> box = fabric_window(gray.size()))
    cand = fabric_step(gray, cloth, *box);
  RestMesh turned{};
  const Candidate c = pose_and_size(std::move(cand), axes, turned);
  return accept(c, turned, axes, gray, cloth);
}

}  // namespace lv::live
