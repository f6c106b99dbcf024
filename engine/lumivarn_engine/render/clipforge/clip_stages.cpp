// The run's stages before and after the frame loop: inputs, print-look
// hand-off, quads, centres, blur measurements, full-size source, artwork and
// the side files.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <ostream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/render/clipforge/clip_run.hpp"
#include "engine/lumivarn_engine/render/clipforge/cylinder_turn.hpp"
#include "engine/lumivarn_engine/render/clipforge/toolkit.hpp"
#include "engine/lumivarn_engine/render/clipforge/wrap_grid.hpp"
#include "engine/lumivarn_engine/rigid/badgeset/badgeset.hpp"
#include "support/env.hpp"
#include "support/fileio.hpp"
#include "support/frame_limit.hpp"
#include "support/npz.hpp"
#include "support/numeric.hpp"
#include "support/picture_file.hpp"
#include "support/pyfmt.hpp"

namespace lv::clipforge {

namespace fs = std::filesystem;

namespace {

// Joins with a single "/" and no normalisation, so a folder given with a trailing slash yields a
// doubled separator.
std::string join(const std::string& folder, const std::string& name) {
  return folder + "/" + name;
}

// The --quads document is an object keyed by the decimal frame index ("0", "1", …). A frame with
// no key ends the run with an out_of_range error naming that frame.
const pyjson::Value& quad_entry(const pyjson::Value& doc, int i) {
  const pyjson::Value* v = doc.find(std::to_string(i));
  if (!v) throw std::out_of_range("--quads has no quad for frame " + std::to_string(i));
  return *v;
}

// Frame i's cloth quad from --quads: four [x, y] numbers (finite or not);
// anything else ends the run naming the frame.
picture::QuadD cloth_quad(const pyjson::Value& doc, int i) {
  // The loop stops at the first entry that is not a two-number array, and the partly filled quad
  // is then dropped by the throw. For example, [[1,2],[3,4],[5,6]] fails the size check. NaN or
  // infinite numbers pass here; measure_frames later skips such quads.
  const pyjson::Value& v = quad_entry(doc, i);
  picture::QuadD q;
  bool readable = v.is_array() && v.size() == 4;
  for (size_t j = 0; readable && j < 4; ++j) {
    const pyjson::Value& p = v.at(j);
    readable = p.is_array() && p.size() == 2 && p.at(0).is_number() && p.at(1).is_number();
    if (readable) q[j] = {p.at(0).as_double(), p.at(1).as_double()};
  }
  if (!readable)
    throw std::runtime_error("--quads: the quad of frame " + std::to_string(i) +
                             " is not four [x, y] points");
  return q;
}

pyjson::Value quad_json(const picture::QuadD& q) {
  pyjson::Value a = pyjson::Value::array();
  for (const auto& p : q) a.push_back(pyjson::Value::array({p.x, p.y}));
  return a;
}

// Boolean entries become 1 or 0, so a facing list of true/false reads like one of numbers. An
// index past the array's end ends the run naming the frame.
double facing_number(const pyjson::Value& facing, int i) {
  if (!facing.is_array()) throw std::runtime_error("--facing is not a JSON array");
  if (static_cast<size_t>(i) >= facing.size())
    throw std::out_of_range("--facing has no value for frame " + std::to_string(i));
  const pyjson::Value& v = facing.at(static_cast<size_t>(i));
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  return v.as_double();
}

// The throwing form of read_frame_picture: an unreadable file, a failed read or a failed decode
// all become one error naming the path.
cv::Mat read_picture(const std::string& path, int flags) {
  cv::Mat m = read_frame_picture(path, flags);
  if (m.empty()) throw std::runtime_error("cannot read picture " + path);
  return m;
}

}  // namespace

// Failures to read the bytes or to decode them give an empty Mat, and the caller decides whether
// that is fatal. Only an oversize header throws. The file read is bounded by
// picture_file::kMaxBytes.
cv::Mat read_frame_picture(const std::string& path, int flags) {
  std::string bytes;
  try {
    bytes = fileio::read_file(path, picture_file::kMaxBytes);
  } catch (const std::exception&) {
    return cv::Mat();
  }
  // When the header yields no size, no limit check happens here and decoding goes ahead.
  if (const auto size = picture_file::header_size(bytes))
    if (const auto why = frame_limit::refusal(size->width, size->height))
      throw std::runtime_error(path + ": " + *why);
  try {
    return cv::imdecode(cv::_InputArray(bytes.data(), static_cast<int>(bytes.size())), flags);
  } catch (const cv::Exception&) {
    return cv::Mat();
  }
}

// The error_code overloads make a missing folder, or an error while iterating, end the loop with
// the count so far instead of throwing.
int count_frames(const std::string& frames_dir) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it(frames_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // glob's "*" skips hidden names
    if (!name.starts_with(".") && name.size() > 4 && name.ends_with(".jpg")) ++n;
  }
  return n;
}

// ---- inputs ---------------------------------------------------------------------

void read_inputs(ClipRun& r) {
  const Options& o = r.o;
  // Any --quads switches to cloth mode; --recon and --tracks are then not read at all.
  r.cloth_mode = given(o.quads);
  if (r.cloth_mode) {
    // In cloth mode the frame size comes from decoding the clip's first frame.
    const cv::Mat first = read_picture(join(o.frames, names::FIRST_FRAME_FILE), cv::IMREAD_COLOR);
    r.W = first.cols;
    r.H = first.rows;
    r.quads_document = pyjson::load_file(*o.quads);
    if (given(o.facing)) {
      r.facing_values = pyjson::load_file(*o.facing);
    } else {
      // Without --facing, every one of the n frames counts as facing (1.0).
      r.facing_values = pyjson::Value::array();
      for (int i = 0; i < r.n; ++i) r.facing_values.push_back(1.0);
    }
    // Fixed geometry for cloth mode: corner rows (1,0,0), (0,1,0), (0,0,1) and (0,0,0), normal +z,
    // and one camera [I | (0,0,-1)] for every frame. build_quads then gets C0 = (0,0,1) and a
    // corner mean of (0.25,0.25,0.25), so seed_side = 0.75. The drawn quads come from the
    // document, not from projection.
    r.corners3d = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    r.plane_normal = {0, 0, 1};
    r.placement = pyjson::Value::object({{"seed_frame", 0}});
    Camera cam;
    cam.K = cv::Matx33d::eye();
    cam.P = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -1};
    r.clip_cameras.assign(static_cast<size_t>(r.n), cam);
  } else {
    if (!given(o.recon) || !given(o.tracks))
      throw CommandError("3D mode needs --recon and --tracks (cloth mode: --quads)");
    const npz::Archive recon = npz::load_npz(*o.recon);
    const std::vector<int64_t> size = badgeset::src_size(recon);
    // Width and height must each lie in 1 .. 65536 (1 << 16). src_size is taken as [width,
    // height].
    if (size.size() != 2 || size[0] <= 0 || size[1] <= 0 || size[0] > 1 << 16 || size[1] > 1 << 16)
      throw std::runtime_error("--recon: src_size is not a usable frame size");
    r.W = static_cast<int>(size[0]);
    r.H = static_cast<int>(size[1]);
    r.placement = pyjson::load_file(*o.tracks);
    const pyjson::Value& c = r.placement.at("corners3d");
    if (!c.is_array() || c.size() != 4)
      throw std::runtime_error("--tracks: corners3d must hold four [x, y, z] points");
    for (size_t j = 0; j < 4; ++j) {
      const pyjson::Value& p = c.at(j);
      if (!p.is_array() || p.size() != 3)
        throw std::runtime_error("--tracks: corners3d must hold four [x, y, z] points");
      for (size_t a = 0; a < 3; ++a)
        r.corners3d(static_cast<int>(j), static_cast<int>(a)) = p.at(a).as_double();
    }
    // The normal is built from corners 0, 1 and 3. For example, c0 = (0,0,0), c1 = (1,0,0) and c3
    // = (0,1,0) give (1,0,0) × (0,1,0) = (0,0,1). Reversing the corner order flips its sign.
    const cv::Vec3d c0(r.corners3d(0, 0), r.corners3d(0, 1), r.corners3d(0, 2));
    const cv::Vec3d c1(r.corners3d(1, 0), r.corners3d(1, 1), r.corners3d(1, 2));
    const cv::Vec3d c3(r.corners3d(3, 0), r.corners3d(3, 1), r.corners3d(3, 2));
    const cv::Vec3d cross = (c1 - c0).cross(c3 - c0);
    const double len = cv::norm(cross);
    // A degenerate plane would give a NaN normal and a clip of silently bare frames.
    if (!(len > 0) || !std::isfinite(len))
      throw std::runtime_error("--tracks: corners3d span no plane");
    r.plane_normal = cross / len;
    // One camera per frame, n in all, interpolated from the reconstruction.
    r.clip_cameras = interpolate_cameras(recon, r.n);
  }

  // Read as the live renderer and the wall sticker read logos (8 bits, bounded size).
  cv::Mat logo = picture_file::read_working(o.logo);
  // The logo must carry alpha: split() below relies on ch[3].
  if (logo.channels() != 4) throw std::runtime_error("--logo has no alpha channel: " + o.logo);
  std::vector<cv::Mat> ch;
  cv::split(logo, ch);
  // Pixels with alpha above 10 count as visible. The logo is cropped to their bounding box, so a
  // 200 px wide logo whose visible columns are 50 .. 149 becomes 100 px wide.
  cv::Mat visible = ch[3] > 10;
  std::vector<cv::Point> pts;
  cv::findNonZero(visible, pts);
  if (pts.empty()) throw std::runtime_error("--logo has no visible pixel (alpha above 10)");
  const cv::Rect box = cv::boundingRect(pts);
  // Converted to float 0..1 as straight colour; premultiplying waits until prepare_artwork, after
  // any enlargement.
  logo(box).convertTo(r.logo_rgba, CV_32FC4, 1.0 / 255.0);
  r.logo_width = r.logo_rgba.cols;
  r.logo_height = r.logo_rgba.rows;

  r.out_dir = o.out;
  // Creates the output folder with any missing parents before any stage writes into it.
  fs::create_directories(r.out_dir);
}

// ---- print look --------------------------------------------------------------------

bool hand_off_print_look(ClipRun& r) {
  // A false return lets the caller go on with the ordinary stages. A true return means
  // shirtink::render produced the whole clip.
  if (!r.o.print_look) return false;
  if (!r.cloth_mode) throw CommandError("--print-look needs --quads (cloth mode)");
  shirtink::Quads quads;
  quads.reserve(static_cast<size_t>(r.n));
  // All n quads are parsed before rendering, so one malformed entry ends the run before any frame
  // is written.
  for (int i = 0; i < r.n; ++i) quads.push_back(cloth_quad(r.quads_document, i));
  std::vector<double> visibility;
  // One visibility value is pushed per facing entry, booleans as 1 or 0.
  if (!r.facing_values.is_array()) throw std::runtime_error("--facing is not a JSON array");
  for (size_t i = 0; i < r.facing_values.size(); ++i)
    visibility.push_back(facing_number(r.facing_values, static_cast<int>(i)));
  const Options& o = r.o;
  shirtink::ClipOptions c;
  c.frames = o.frames;
  c.masks = o.masks;
  c.out = o.out;
  c.precomp = o.precomp;
  c.precompute_only = o.precompute_only;
  c.deform = o.deform;
  c.print_tracks = o.print_tracks;
  c.deform_max = o.deform_max;
  c.print_displace = o.print_displace;
  c.print_texture = o.print_texture;
  c.print_chroma = o.print_chroma;
  c.print_ink_max = o.print_ink_max;
  c.full_source = o.full_source;
  c.full_first = o.full_first;
  c.fps = o.fps;
  c.frame_range = o.frame_range;
  // Adapts measure_edge_blur to shirtink's pair form (defocus, motion length), with NaN where the
  // meter gives no motion length.
  const shirtink::EdgeMeter meter = [](const cv::Mat& gray, const cv::Mat& mask, cv::Point2d centre,
                                       double size, std::optional<cv::Point2d> motion) {
    const EdgeBlur b = measure_edge_blur(gray, mask, centre, size, motion);
    return std::pair<double, double>(
        b.defocus, b.motion_length.value_or(std::numeric_limits<double>::quiet_NaN()));
  };
  shirtink::render(c, r.n, quads, visibility, r.logo_rgba, r.writers, meter);
  return true;
}

// ---- per-frame quads -----------------------------------------------------------------

void build_quads(ClipRun& r) {
  // The result writer opens at the analysis size, except in a measure-only run. open_full_source
  // may replace it with a full-size one.
  if (!r.o.measure_only)
    r.result_pipe =
        r.writers((fs::path(r.out_dir) / names::RESULT_FILE).string(), r.o.fps, r.W, r.H, {});
  int64_t s = 0;
  if (const pyjson::Value* v = r.placement.find("seed_frame")) s = v->as_int();
  // seed_frame defaults to 0 and is capped at n - 1, so 25 in a 10-frame clip becomes 9. A
  // negative seed, or n = 0 (giving s = -1), ends the run.
  s = std::min<int64_t>(s, r.n - 1);
  if (s < 0 || s >= static_cast<int64_t>(r.clip_cameras.size()))
    throw std::out_of_range("seed_frame " + std::to_string(s) + " names no camera of the clip");
  const cv::Matx34d& E0 = r.clip_cameras[static_cast<size_t>(s)].P;
  const cv::Matx33d R0 = E0.get_minor<3, 3>(0, 0);
  const cv::Vec3d t0(E0(0, 3), E0(1, 3), E0(2, 3));
  // Camera centre from E = [R | t]: C = -Rᵀ t.
  const cv::Vec3d C0 = -(R0.t() * t0);
  cv::Vec3d m(0, 0, 0);
  for (int j = 0; j < 4; ++j)
    m += cv::Vec3d(r.corners3d(j, 0), r.corners3d(j, 1), r.corners3d(j, 2));
  m /= 4.0;
  // The signed distance of the seed camera from the plane through the corner mean, along the
  // normal. Its sign tells which side of the plane the seed view looks from.
  r.seed_side = r.plane_normal.dot(C0 - m);

  r.clip_quads.assign(static_cast<size_t>(r.n), {});
  r.side_quads.assign(static_cast<size_t>(r.n), {});
  for (int i = 0; i < r.n; ++i) {
    const size_t k = static_cast<size_t>(i);
    if (r.cloth_mode) {
      // Cloth mode keeps the document's entry verbatim for quads.json and parses a copy for
      // drawing.
      r.side_quads[k] = quad_entry(r.quads_document, i);
      r.clip_quads[k] = cloth_quad(r.quads_document, i);
      continue;
    }
    const Camera& cam = r.clip_cameras[k];
    const cv::Matx33d R = cam.P.get_minor<3, 3>(0, 0);
    const cv::Vec3d t(cam.P(0, 3), cam.P(1, 3), cam.P(2, 3));
    picture::QuadD q;
    bool behind = false;
    cv::Vec3d P[4];
    for (int j = 0; j < 4; ++j) {
      const cv::Vec3d X(r.corners3d(j, 0), r.corners3d(j, 1), r.corners3d(j, 2));
      P[j] = cam.K * (R * X + t);
      // A corner at depth 1e-6 or less is at or behind the camera, and the frame is recorded in
      // frames_behind.
      if (P[j][2] <= 1e-6) behind = true;
    }
    if (behind) {
      r.frames_behind.insert(i);
      // Clamping depths to 1e-6 avoids division by zero or a sign flip. The corner lands far
      // off-screen instead: x = 0.5 at depth -2 becomes 5e5.
      for (auto& p : P) p[2] = std::max(p[2], 1e-6);
    }
    for (int j = 0; j < 4; ++j) q[static_cast<size_t>(j)] = {P[j][0] / P[j][2], P[j][1] / P[j][2]};
    r.clip_quads[k] = q;
    r.side_quads[k] = quad_json(q);
  }
}

// ---- wrap and cylinder hooks ----------------------------------------------------

void wrap_stage(ClipRun& r) {
  const Options& o = r.o;
  // Wrap mode is 3D mode with --wrap; in cloth mode the archive is never opened.
  if (!given(o.wrap) || r.cloth_mode) return;
  WrapSettings s;
  s.frames_dir = o.frames;
  s.wrap_smooth = o.wrap_smooth;
  // Options not given reach the wrap settings as empty strings.
  s.wrap_corr = o.wrap_corr.value_or("");
  s.wrap_track2d = o.wrap_track2d.value_or("");
  s.track2d_sigma = o.track2d_sigma;
  s.edge_corr = o.edge_corr.value_or("");
  s.wrap_H = o.wrap_H.value_or("");
  s.wrap_off = o.wrap_off.value_or("");
  s.wrap_D = o.wrap_D.value_or("");
  s.wrap_H_sigma = o.wrap_H_sigma;
  // The wrap stage receives clip_quads and may change them, so side_quads is rebuilt afterwards
  // and quads.json carries the quads it leaves.
  r.wrap_decal =
      run_wrap_stage(*o.wrap, s, r.clip_cameras, configured_wobble_max(), r.clip_quads, r.out);
  for (int i = 0; i < r.n; ++i)
    r.side_quads[static_cast<size_t>(i)] = quad_json(r.clip_quads[static_cast<size_t>(i)]);
}

void cylinder_turn(ClipRun& r) {
  // Does nothing outside cylinder mode and in geometry-only runs.
  if (!r.o.cylinder || r.o.geometry_only) return;
  std::optional<std::vector<double>> facing;
  if (r.cloth_mode) {
    // Cloth mode needs at least n facing values; entries beyond n are ignored. 3D mode passes no
    // facing series.
    if (!r.facing_values.is_array() || r.facing_values.size() < static_cast<size_t>(r.n))
      throw std::runtime_error("--facing holds " + std::to_string(r.facing_values.size()) +
                               " values for a clip of " + std::to_string(r.n) + " frames");
    facing.emplace();
    for (int i = 0; i < r.n; ++i) facing->push_back(facing_number(r.facing_values, i));
  }
  // The turn's centres replace whatever quad_centres held, and its profile is kept for later
  // stages. Quads are re-serialised as in wrap_stage.
  CylinderTurn t = clipforge::cylinder_turn(r.o.masks, r.clip_quads, r.n, r.W, r.H, facing, r.out);
  r.cylinder_profile = t.profile;
  r.quad_centres = t.centres;
  for (int i = 0; i < r.n; ++i)
    r.side_quads[static_cast<size_t>(i)] = quad_json(r.clip_quads[static_cast<size_t>(i)]);
}

// ---- centres ---------------------------------------------------------------------------

void quad_centres(ClipRun& r) {
  // An n × 2 CV_64F table of per-frame centres from clip_quads and the frame size. measure_frames
  // uses it to estimate motion.
  r.quad_centres = quad_centres(r.clip_quads, r.n, r.W, r.H);
}

// ---- blur measurements and the frames to draw ------------------------------------------

void measure_frames(const ClipRun& r, int64_t f0, int64_t f1, std::vector<double>& ds,
                    std::vector<double>& mb) {
  const Options& o = r.o;
  const int n = r.n;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Every entry starts as NaN, so frames outside the range and skipped frames read as "no
  // reading".
  ds.assign(static_cast<size_t>(n), nan);
  mb.assign(static_cast<size_t>(n), nan);
  // The range is clamped to the clip: f0 = -3, f1 = 5, n = 4 measures frames 0 .. 3.
  for (int64_t fi = std::max<int64_t>(f0, 0); fi < std::min<int64_t>(f1, n); ++fi) {
    const int i = static_cast<int>(fi);
    const picture::QuadD& q = r.clip_quads[static_cast<size_t>(i)];
    // Tracks the quad's horizontal extent: corners spanning x = 100 .. 140 give the meter a size
    // of 3 × 40 = 120 px.
    double xmin = q[0].x, xmax = q[0].x;
    bool finite = true;
    for (const auto& p : q) {
      finite = finite && std::isfinite(p.x) && std::isfinite(p.y);
      xmin = std::min(xmin, p.x);
      xmax = std::max(xmax, p.x);
    }
    // Frames with any non-finite corner get no reading. Their frame and mask are not read.
    if (!finite) continue;
    cv::Mat grey;
    read_picture(join(o.frames, names::frame(i)), cv::IMREAD_GRAYSCALE)
        .convertTo(grey, CV_32F, 1.0 / 255.0);
    const cv::Mat mask =
        read_picture(join(o.masks, names::frame(i, "png")), cv::IMREAD_GRAYSCALE) > 127;
    // Motion is a difference of neighbouring centres, clamped at the clip's ends. A middle frame
    // spans two steps (i+1 minus i-1). Frame 0 spans one step (1 minus 0). A one-frame clip gets
    // zero motion.
    const int a = std::min(i + 1, n - 1), b = std::max(i - 1, 0);
    const cv::Point2d motion(r.quad_centres.at<double>(a, 0) - r.quad_centres.at<double>(b, 0),
                             r.quad_centres.at<double>(a, 1) - r.quad_centres.at<double>(b, 1));
    const cv::Point2d centre((q[0] + q[1] + q[2] + q[3]) / 4.0);
    const EdgeBlur e = r.meter(grey, mask, centre, 3.0 * (xmax - xmin), motion);
    ds[static_cast<size_t>(i)] = e.defocus;
    mb[static_cast<size_t>(i)] = e.motion_length.value_or(nan);
  }
}

ClipMeasures reduce_measures(const std::vector<double>& ds, const std::vector<double>& mb) {
  // The series length is taken from ds, and mb must match it.
  const int n = static_cast<int>(ds.size());
  if (mb.size() != ds.size())
    throw std::invalid_argument("reduce_measures: defocus and motion series differ in length");
  // Fills each non-finite reading from the finite ones by interpolation over frame index, giving a
  // full-length series for the smoothing filters.
  auto filled = [n](const std::vector<double>& v) {
    std::vector<double> xp, fp, x;
    for (int i = 0; i < n; ++i) {
      x.push_back(i);
      if (std::isfinite(v[static_cast<size_t>(i)])) {
        xp.push_back(i);
        fp.push_back(v[static_cast<size_t>(i)]);
      }
    }
    return numeric::interp(x, xp, fp);
  };
  auto finite_count = [](const std::vector<double>& v) {
    return std::count_if(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
  };
  ClipMeasures m;
  // With no finite defocus reading, the result has no defocus series and motion keeps the raw
  // readings. print_measures then prints nothing.
  m.motion_blur_px = mb;
  if (finite_count(ds) > 0) {
    // Defocus is median-filtered over 9 frames, then Gaussian-smoothed with sigma 3. Motion is
    // smoothed with sigma 2 only when at least 3 readings are finite; otherwise it is dropped, so
    // two isolated readings give no motion series.
    m.defocus_sigma = numeric::gaussian_filter1d(numeric::median_filter(filled(ds), 9), 3.0);
    if (finite_count(mb) >= 3)
      m.motion_blur_px = numeric::gaussian_filter1d(filled(mb), 2.0);
    else
      m.motion_blur_px.reset();
  }
  return m;
}

void print_measures(std::ostream& out, const ClipMeasures& m) {
  // Nothing is printed without a defocus series, even if a raw motion series exists.
  if (!m.defocus_sigma) return;
  if (m.motion_blur_px)
    out << "motion blur measured at the object: median "
        << pyfmt::format_fixed(numeric::median(*m.motion_blur_px), 1) << "px\n";
  const std::vector<double>& d = *m.defocus_sigma;
  out << "scene blur at the object: sigma median " << pyfmt::format_fixed(numeric::median(d), 2)
      << "px (p10 " << pyfmt::format_fixed(numeric::percentile(d, 10), 2) << ", p90 "
      << pyfmt::format_fixed(numeric::percentile(d, 90), 2) << ")\n";
}

namespace {

// Keys of the reduced series (save_measures) and of a child's raw readings (save_frame_measures).
constexpr char kDefocus[] = "defocus_sigma", kMotion[] = "motion_blur_px";
constexpr char kRawDefocus[] = "defocus", kRawMotion[] = "motion";

// A series of blur readings from an archive: n values, of which those in
// frames f0 .. f1 - 1 (the ones used) are each NaN (no reading) or what the
// meter can give, 0 .. `most` px. Anything else would cost a blur of any size
// or draw silently wrong.
std::vector<double> series(const npz::Archive& a, const std::string& key, size_t n,
                           const std::string& path, double most, int64_t f0, int64_t f1) {
  // The series must hold exactly n values. Only frames in range are checked. NaN is allowed, while
  // a negative value, infinity or anything above `most` fails the 0 .. most test.
  std::vector<double> v = npz::as_doubles(npz::member(a, key));
  if (v.size() != n)
    throw std::runtime_error(path + ": " + key + " holds " + std::to_string(v.size()) +
                             " values for " + std::to_string(n) + " frames");
  for (int64_t f = std::max<int64_t>(f0, 0); f < std::min<int64_t>(f1, int64_t(n)); ++f) {
    const double x = v[static_cast<size_t>(f)];
    if (!std::isnan(x) && !(x >= 0 && x <= most))
      throw std::runtime_error(path + ": " + key + " holds " + pyfmt::repr(x) + " at frame " +
                               std::to_string(f) + ": a measured blur lies within 0 .. " +
                               pyfmt::repr(most) + " px");
  }
  return v;
}

// A 1-D float64 array with one value per frame.
npz::Array f8(const std::vector<double>& v) {
  return npz::Array::f8({v.size()}, v);
}

}  // namespace

void save_frame_measures(const std::string& path, const std::vector<double>& ds,
                         const std::vector<double>& mb) {
  npz::save_npz(path, {{kRawDefocus, f8(ds)}, {kRawMotion, f8(mb)}}, false);
}

// ds and mb must already be sized to the clip, since their sizes set the expected length. Only
// frames f0 .. f1 - 1 are overwritten, so loading each child's file with its own range merges them
// into one series.
void load_frame_measures(const std::string& path, int64_t f0, int64_t f1, std::vector<double>& ds,
                         std::vector<double>& mb) {
  const npz::Archive a = npz::load_npz(path);
  const std::vector<double> d = series(a, kRawDefocus, ds.size(), path, MAX_DEFOCUS_SIGMA, f0, f1),
                            m = series(a, kRawMotion, mb.size(), path, MAX_MOTION_BLUR, f0, f1);
  for (int64_t i = std::max<int64_t>(f0, 0); i < std::min<int64_t>(f1, ds.size()); ++i) {
    ds[static_cast<size_t>(i)] = d[static_cast<size_t>(i)];
    mb[static_cast<size_t>(i)] = m[static_cast<size_t>(i)];
  }
}

// Only present series are stored. load_measures leaves a missing key's series empty, which
// round-trips the optionals.
void save_measures(const std::string& path, const ClipMeasures& m) {
  npz::Archive a;
  if (m.defocus_sigma) a.emplace_back(kDefocus, f8(*m.defocus_sigma));
  if (m.motion_blur_px) a.emplace_back(kMotion, f8(*m.motion_blur_px));
  npz::save_npz(path, a, false);
}

ClipMeasures load_measures(const std::string& path, int n) {
  const npz::Archive a = npz::load_npz(path);
  ClipMeasures m;
  auto has = [&a](const char* key) {
    return std::any_of(a.begin(), a.end(), [key](const auto& m) { return m.first == key; });
  };
  const size_t frames = static_cast<size_t>(n);
  // Both series are checked over the whole clip, 0 .. n - 1.
  if (has(kDefocus)) m.defocus_sigma = series(a, kDefocus, frames, path, MAX_DEFOCUS_SIGMA, 0, n);
  if (has(kMotion)) m.motion_blur_px = series(a, kMotion, frames, path, MAX_MOTION_BLUR, 0, n);
  return m;
}

void measure_clip(ClipRun& r) {
  const Options& o = r.o;
  const int n = r.n;
  // Blur is measured only for --defocus or --texture, and never in geometry-only runs. Frame-range
  // selection below happens either way.
  if ((o.defocus || o.texture) && !o.geometry_only) {
    ClipMeasures m;
    if (o.measure_only) {
      // A parallel render's measuring child: its range's readings, no more.
      if (!given(o.measures) || !o.frame_range)
        throw CommandError("--measure-only needs --measures and --frame-range");
      std::vector<double> ds, mb;
      // A measuring child saves raw readings for its range only and returns before first_frame and
      // last_frame are set. Reducing happens once, in the parent.
      measure_frames(r, o.frame_range->first, o.frame_range->second, ds, mb);
      save_frame_measures(*o.measures, ds, mb);
      return;
    }
    if (given(o.measures)) {
      // A --measures file holds series already reduced over the whole clip, so loading it takes
      // the place of measuring and reducing here.
      m = load_measures(*o.measures, n);
    } else {
      std::vector<double> ds, mb;
      measure_frames(r, 0, n, ds, mb);
      m = reduce_measures(ds, mb);
    }
    r.defocus_sigma = std::move(m.defocus_sigma);
    r.motion_blur_px = std::move(m.motion_blur_px);
    print_measures(r.out, {r.defocus_sigma, r.motion_blur_px});
  }
  // side_quads already holds the quads of this point (analysis pixels).
  if (o.frame_range) {
    const auto [f0, f1] = *o.frame_range;  // inside the clip: checked at the run's start
    r.first_frame = f0;
    // last_frame is at least f0, so a range such as (5, 3) draws no frame: 5 .. 4.
    r.last_frame = std::max(f0, f1);
  } else {
    r.first_frame = 0;
    r.last_frame = n;
  }
}

// ---- full-size source ---------------------------------------------------------------

void open_full_source(ClipRun& r) {
  const Options& o = r.o;
  if (!given(o.full_source) || o.geometry_only) return;
  // The full-size reader starts at full_first plus the first drawn frame and reads exactly the
  // frames to draw. It is given the analysis size to scale from.
  r.full_reader =
      std::make_unique<finepass::FullFrameReader>(*o.full_source, o.full_first + r.first_frame,
                                                  r.last_frame - r.first_frame, cv::Size(r.W, r.H));
  const double s = r.full_reader->scale;
  r.full_scale = s;
  // Everything in analysis pixels is scaled by s: quads, centres, wrap points, both profile
  // columns and the blur series. With s = 2, corner (100, 50) becomes (200, 100) and a sigma of
  // 1.5 becomes 3. side_quads stays in analysis pixels.
  for (auto& q : r.clip_quads)
    for (auto& p : q) p *= s;
  r.quad_centres *= s;
  if (r.wrap_decal) r.wrap_decal->P2 = r.wrap_decal->P2 * s;
  if (r.cylinder_profile) *r.cylinder_profile = *r.cylinder_profile * s;
  for (auto* series : {&r.defocus_sigma, &r.motion_blur_px})
    if (*series)
      for (double& v : **series) v *= s;
  const cv::Size proxy(r.W, r.H);
  r.W = r.full_reader->W;
  r.H = r.full_reader->H;
  // The analysis-size writer is closed and reopened at full size. A preview at the analysis size
  // is added only when the whole clip is drawn.
  r.result_pipe->release();
  std::optional<shirtink::PreviewSpec> preview;
  if (!o.frame_range)
    preview = shirtink::PreviewSpec{(fs::path(r.out_dir) / names::PREVIEW_FILE).string(), proxy};
  r.result_pipe =
      r.writers((fs::path(r.out_dir) / names::RESULT_FILE).string(), o.fps, r.W, r.H, preview);
  r.out << "full-size render: " << r.W << "x" << r.H << " from the analysis at " << proxy.width
        << "x" << proxy.height << " (x" << pyfmt::format_fixed(s, 3) << ")\n";
}

// ---- artwork -----------------------------------------------------------------------

void prepare_artwork(ClipRun& r) {
  const Options& o = r.o;
  const std::optional<std::string> no_upscale = env::get("LUMIVARN_NO_LOGO_UPSCALE");
  // Setting LUMIVARN_NO_LOGO_UPSCALE to any non-empty value skips enlarging the logo.
  if (!o.geometry_only && !(no_upscale && !no_upscale->empty())) {
    std::vector<cv::Mat> quads;
    for (const auto& q : r.clip_quads) quads.push_back(picture::to_mat(q));
    const auto [dw, dh] = largest_quad_sides(quads, r.n, r.W, r.H);
    // Scale is twice the largest drawn side over the logo side, whichever is larger, capped at 8.
    // For a 100×50 logo with dw = 300 and dh = 120: max(4.8, 6) = 6. Factors up to 1.05 leave the
    // logo as it is; it is never shrunk.
    const double up = std::min(std::max(2.0 * dh / r.logo_height, 2.0 * dw / r.logo_width), 8.0);
    if (up > 1.05) {
      r.logo_rgba = prepare_logo(r.logo_rgba, up);
      r.logo_height = r.logo_rgba.rows;
      r.logo_width = r.logo_rgba.cols;
      // Dividing the new width by the factor prints roughly the artwork's width before enlarging.
      r.out << "logo artwork " << pyfmt::round_to_int(r.logo_width / up) << " px wide, drawn up to "
            << pyfmt::format_fixed(dw, 0) << " px: enlarged x" << pyfmt::format_fixed(up, 2)
            << " with crisp edges\n";
    }
  }
  std::vector<cv::Mat> ch;
  cv::split(r.logo_rgba, ch);
  // Premultiplies colour by alpha. logo_rgba itself stays straight colour.
  for (int c = 0; c < 3; ++c) ch[static_cast<size_t>(c)] = ch[static_cast<size_t>(c)].mul(ch[3]);
  cv::merge(ch, r.logo_premult);

  r.ink_off = false;
  if (o.ink) {
    // Cloth mode passes one facing flag per facing entry (value above 0). 3D mode passes none.
    std::optional<std::vector<bool>> flags;
    if (r.cloth_mode) {
      flags.emplace();
      if (!r.facing_values.is_array()) throw std::runtime_error("--facing is not a JSON array");
      for (size_t i = 0; i < r.facing_values.size(); ++i)
        flags->push_back(facing_number(r.facing_values, static_cast<int>(i)) > 0);
    }
    r.ink_off = object_is_dark(o.frames, o.masks, flags, r.n);
    if (r.ink_off)
      r.out << "ink rules off: a dark material (the object's bright parts stay under L 0.4)\n";
  }
  // A fixed seed of 0 gives the texture draws the same start on every run.
  r.texture_rng.emplace(0);
}

// ---- run end ------------------------------------------------------------------------

void finish_run(ClipRun& r) {
  // The result writer and the full-size reader are closed before the side files are written.
  r.result_pipe->release();
  if (r.full_reader) r.full_reader->close();
  pyjson::Value quads = pyjson::Value::object();
  // quads.json is keyed by frame index string, the layout cloth_quad reads from --quads.
  for (int i = 0; i < r.n; ++i) quads.set(std::to_string(i), r.side_quads[static_cast<size_t>(i)]);
  fileio::write_atomic((fs::path(r.out_dir) / names::QUADS_FILE).string(), pyjson::dumps(quads));
  if (r.wrap_decal) {
    const Drape& d = *r.wrap_decal;
    cv::Mat p2;
    // Wrap points are divided back to analysis pixels and stored as float32. With full_scale 2, a
    // point at x = 400 is saved as 200.
    cv::Mat(d.P2 / r.full_scale).convertTo(p2, CV_32F);
    // The span below needs one contiguous block of floats, so a non-continuous Mat is copied
    // first.
    cv::Mat flat = p2.isContinuous() ? p2 : p2.clone();
    const std::span<const float> v(flat.ptr<float>(), flat.total() * flat.channels());
    const int32_t gv = d.Gv, gu = d.Gu;
    // P2 is saved as n × (Gv·Gu) × 2, with Gv and Gu as int64 scalars beside it.
    const npz::Archive a = {
        {"P2", npz::Array::f4({static_cast<size_t>(r.n),
                               static_cast<size_t>(d.Gv) * static_cast<size_t>(d.Gu), 2},
                              v)},
        {"Gv", npz::Array::i8({}, std::vector<int64_t>{gv})},
        {"Gu", npz::Array::i8({}, std::vector<int64_t>{gu})}};
    npz::save_npz((fs::path(r.out_dir) / names::WRAP_POINTS_FILE).string(), a, true);
  }
  // frame_facing is written as JSON, atomically like quads.json.
  fileio::write_atomic((fs::path(r.out_dir) / names::FACING_FILE).string(),
                       pyjson::dumps(r.frame_facing));
}

}  // namespace lv::clipforge
