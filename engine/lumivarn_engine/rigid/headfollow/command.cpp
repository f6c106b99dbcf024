// The headfollow command: one attempt folder in, the face track files out.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/rigid/headfollow/headfollow.hpp"
#include "engine/lumivarn_engine/rigid/headfollow/internal.hpp"
#include "support/cli.hpp"
#include "support/fileio.hpp"
#include "support/pyfmt.hpp"

namespace lv::headfollow {

namespace {

// The choices for --region and --device are checked when parsing; --reuse takes the saved tracks
// instead of tracking again.
cli::Parser make_parser() {
  cli::Parser p("headfollow");
  p.add(cli::required("--attempt",
                      "a rigid attempt directory: frames/, car_masks/, meta.json (seed, case)"));
  p.add(cli::required("--out"));
  cli::ArgSpec region = cli::option("--region", cli::Type::Str, "auto");
  region.choices = {"auto", "mask", "dark"};
  p.add(region);
  p.add(cli::option("--grid", cli::Type::Int, "30"));
  // The environment's default is taken as it is, without the choices' test.
  const char* dev = std::getenv("LUMIVARN_FACE_DEVICE");
  cli::ArgSpec device = cli::option("--device", cli::Type::Str, std::string(dev ? dev : "cuda"));
  device.choices = {"cuda", "cpu"};
  p.add(device);
  p.add(cli::option("--threads", cli::Type::Int, "6"));
  p.add(cli::flag("--reuse", "reuse DIR/tracks.npz"));
  return p;
}

// Python-style truth: null, false, zero and the empty string are false; other kinds are true when
// their size is non-zero.
bool truthy(const pyjson::Value& v) {
  switch (v.kind()) {
    case pyjson::Value::Kind::Null:
      return false;
    case pyjson::Value::Kind::Bool:
      return v.as_bool();
    case pyjson::Value::Kind::Int:
      return v.as_int() != 0;
    case pyjson::Value::Kind::Float:
      return v.as_double() != 0.0;
    case pyjson::Value::Kind::String:
      return !v.as_string().empty();
    default:
      return v.size() != 0;
  }
}

// int() of seed_local: ints, floats truncated, bools, decimal text.
int64_t seed_from(const pyjson::Value* v, const fs::path& file) {
  const std::string where = file.string() + ": seed_local ";
  if (!v) throw std::runtime_error(where + "is missing");
  if (v->is_int()) return v->as_int();
  if (v->is_bool()) return v->as_bool() ? 1 : 0;
  if (v->is_float()) {
    const double d = v->as_double();
    // 9.2e18 is just under the int64 limit, so the cast below cannot overflow.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
      throw std::runtime_error(where + pyfmt::repr(d) + " is no integer");
    return static_cast<int64_t>(d);
  }
  if (v->is_string()) {
    if (const auto i = pyfmt::parse_int(v->as_string())) return *i;
    throw std::runtime_error(where + pyfmt::repr_str(v->as_string()) + " is no integer");
  }
  throw std::runtime_error(where + "is no integer");
}

// Needs an object whose logo_quad holds four numeric pairs. Finiteness is checked after the cast
// to float, so a double beyond float range becomes infinite and is rejected.
QuadF quad_from(const pyjson::Value& c, const fs::path& file) {
  const std::string where = file.string() + ": logo_quad ";
  if (!c.is_object()) throw std::runtime_error(file.string() + ": the case is no JSON object");
  const pyjson::Value* q = c.find("logo_quad");
  if (!q) throw std::runtime_error(where + "is missing");
  if (!q->is_array() || q->size() != 4)
    throw std::runtime_error(where + "must be four [x, y] pairs");
  QuadF out;
  for (size_t k = 0; k < 4; ++k) {
    const pyjson::Value& p = q->at(k);
    if (!p.is_array() || p.size() != 2 || !p.at(0).is_number() || !p.at(1).is_number())
      throw std::runtime_error(where + "must be four [x, y] pairs");
    out[k] = {static_cast<float>(p.at(0).as_double()), static_cast<float>(p.at(1).as_double())};
    if (!std::isfinite(out[k].x) || !std::isfinite(out[k].y))
      throw std::runtime_error(where + "has a corner that is not a finite number");
  }
  return out;
}

// Files matching "*.jpg" as glob counts them (names with a leading dot do not match).
int count_frames(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  int n = 0;
  for (const auto& e : it) {
    const std::string name = e.path().filename().string();
    if (name.size() >= 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".jpg") == 0) ++n;
  }
  return n;
}

// Copies point columns from to to-1 for every frame. xy and vis are frame-major, with N entries
// per frame.
Tracks columns(const Tracks& t, int from, int to) {
  Tracks out;
  out.n = t.n;
  out.N = to - from;
  for (int f = 0; f < t.n; ++f)
    for (int i = from; i < to; ++i) {
      out.xy.push_back(t.at(f, i));
      out.vis.push_back(t.vis[size_t(f) * t.N + i]);
    }
  return out;
}

Tracks with_vis(Tracks t, Mask vis) {
  t.vis = std::move(vis);
  return t;
}

// keep is indexed by point, and out.N is its count of set entries.
Tracks select(const Tracks& t, const Mask& keep) {
  Tracks out;
  out.n = t.n;
  out.N = static_cast<int>(detail::count(keep));
  for (int f = 0; f < t.n; ++f)
    for (int i = 0; i < t.N; ++i)
      if (keep[size_t(i)]) {
        out.xy.push_back(t.at(f, i));
        out.vis.push_back(t.vis[size_t(f) * t.N + i]);
      }
  return out;
}

pyjson::Value quad_json(const QuadD& q) {
  pyjson::Value a = pyjson::Value::array();
  for (const auto& p : q) a.push_back(pyjson::Value::array({p.x, p.y}));
  return a;
}

// Flushes each line so progress shows while tracking runs.
void line(std::ostream& out, const std::string& text) {
  out << text << '\n';
  out.flush();
}

// Reads the attempt folder, tracks the seed grid through all frames, solves the logo quad per
// frame and writes the quads, facing, and report files into dir.
struct Run {
  const cli::Args& args;
  std::ostream& out;
  fs::path attempt, dir, frames_dir, masks_dir;

  int operator()() {
    const std::string region_opt = args.str("region");
    // Clamped before the int cast so large values cannot wrap.
    const int grid = static_cast<int>(std::clamp<int64_t>(args.integer("grid"), -1, 1 << 20));
    const std::string device = args.str("device");
    const int64_t threads_arg = args.integer("threads");
    const int threads = static_cast<int>(std::clamp<int64_t>(threads_arg, -1, 1 << 16));

    fs::create_directories(dir);
    const fs::path meta_path = attempt / names::META_FILE;
    const pyjson::Value meta = pyjson::load_file(meta_path.string());
    if (!meta.is_object()) throw std::runtime_error(meta_path.string() + " is no JSON object");
    const int64_t seed64 = seed_from(meta.find("seed_local"), meta_path);
    QuadF quad;
    // A truthy case inside meta.json takes precedence; otherwise the case file beside it is read.
    if (const pyjson::Value* c = meta.find("case"); c && truthy(*c)) {
      quad = quad_from(*c, meta_path);
    } else {
      const fs::path case_path = attempt / names::CASE_FILE;
      quad = quad_from(pyjson::load_file(case_path.string()), case_path);
    }
    // The frame count is the number of .jpg files, and the seed must be one of positions 0 to n-1.
    const int n = count_frames(frames_dir);
    if (seed64 < 0 || seed64 >= n)
      throw std::runtime_error("seed frame " + std::to_string(seed64) + " lies outside the " +
                               std::to_string(n) + " frames of " + frames_dir.string());
    const int seed = static_cast<int>(seed64);
    const fs::path mask_path = masks_dir / names::frame(seed, "png");
    const cv::Mat seed_mask = cv::imread(mask_path.string(), cv::IMREAD_GRAYSCALE);
    if (seed_mask.empty())
      throw std::runtime_error("cannot read the seed mask " + mask_path.string());
    const cv::Mat seed_image =
        cv::imread((frames_dir / names::frame(seed)).string(), cv::IMREAD_COLOR);
    const int H = seed_mask.rows, W = seed_mask.cols;

    const cv::Mat region = region_mask(seed_mask, quad, seed_image, region_opt);
    Points g = grid_points(region, grid);
    line(out, "seed " + std::to_string(seed) + ", " + std::to_string(n) + " frames, region " +
                  region_opt + ": " + std::to_string(g.size()) + " grid points");
    const Points gc = seed_points(region, quad, grid);
    // Control points are tracked only when there are at least 20.
    const bool ctrl = gc.size() >= 20;

    const fs::path tracks_path = dir / names::TRACKS_NPZ_FILE;
    const fs::path ctrl_path = dir / names::TRACKS_CTRL_FILE;
    // The control tracks are saved with visibility limited to each frame's mask.
    auto write_ctrl = [&](const Tracks& t) {
      const Tracks limited = with_vis(t, visible_in_mask(t, masks_dir, n, W, H));
      save_track_archive(ctrl_path, limited, gc, seed);
    };
    Tracks tracks;
    // A reused archive replaces the fresh grid g, so later steps use the saved points. The control
    // file is only tracked separately if it is missing.
    if (args.flag("reuse") && fs::exists(tracks_path)) {
      TrackArchive a = load_track_archive(tracks_path, n);
      tracks = std::move(a.tracks);
      g = std::move(a.g);
      if (!fs::exists(ctrl_path) && ctrl)
        write_ctrl(track_points(frames_dir, gc, seed, n, device, threads));
    } else {
      const auto t0 = std::chrono::steady_clock::now();
      // Grid and control points go through a single tracking run. The first N columns are the grid
      // and the rest are the control points.
      Points pts = g;
      if (ctrl) pts.insert(pts.end(), gc.begin(), gc.end());
      const Tracks all = track_points(frames_dir, pts, seed, n, device, threads);
      const double dt =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      line(out, "tracked " + std::to_string(pts.size()) + " points in " +
                    pyfmt::format_fixed(dt, 0) + "s");
      const int N = static_cast<int>(g.size());
      tracks = columns(all, 0, N);
      save_track_archive(tracks_path, tracks, g, seed);
      if (ctrl) write_ctrl(columns(all, N, all.N));
    }

    // Visibility is limited to the masks before testing which points lie on the logo's plane.
    const Tracks limited = with_vis(tracks, visible_in_mask(tracks, masks_dir, n, W, H));
    const Mask on_face = plane_points(g, limited, quad);
    const size_t n_on = detail::count(on_face);
    line(out,
         "points on the logo's plane: " + std::to_string(n_on) + " of " + std::to_string(g.size()));
    SolveOptions so;
    so.seed = seed;
    const FaceSolve solved =
        solve_face(detail::pick(g, on_face), select(limited, on_face), quad, so);
    const std::vector<QuadD> S = smooth_quads(solved.quads, solved.R);

    std::vector<int> measured, missing;
    // A frame counts as measured when its smoothed quad's first corner x is finite.
    for (int f = 0; f < n; ++f)
      (std::isfinite(S[size_t(f)][0].x) ? measured : missing).push_back(f);
    const std::optional<Jerk> jerk = quad_jerk(S);
    pyjson::Value p50, p95;
    if (jerk) {
      p50 = jerk->p50;
      p95 = jerk->p95;
    }

    pyjson::Value report = pyjson::Value::object();
    report.set("seed", seed);
    report.set("frames", n);
    report.set("measured", measured.size());
    pyjson::Value miss = pyjson::Value::array();
    for (int f : missing) miss.push_back(f);
    report.set("missing", miss);
    report.set("region", region_opt);
    report.set("grid_points", g.size());
    report.set("on_face", n_on);
    report.set("jerk_p50", p50);
    report.set("jerk_p95", p95);
    report.set("frames_detail", pyjson::Value(solved.detail));

    pyjson::Value quads = pyjson::Value::object(), facing = pyjson::Value::array();
    // The quads file has one entry per frame, keyed by its position as text; facing holds 1.0 for
    // each measured frame and 0.0 otherwise.
    const std::vector<QuadD> filled = fill_quads(S, picture::points_cast<double>(quad));
    for (int f = 0; f < n; ++f) {
      quads.set(std::to_string(f), quad_json(filled[size_t(f)]));
      facing.push_back(std::isfinite(S[size_t(f)][0].x) ? 1.0 : 0.0);
    }
    fileio::write_atomic((dir / names::QUADS_FILE).string(), pyjson::dumps(quads));
    fileio::write_atomic((dir / names::facing_file).string(), pyjson::dumps(facing));
    pyjson::DumpOptions indent1;
    indent1.indent = 1;
    fileio::write_atomic((dir / names::FACE_REPORT_FILE).string(), pyjson::dumps(report, indent1));

    line(out, summary_line(S, jerk));
    return 0;
  }
};

}  // namespace

// A parser exit, such as help or a usage error, writes the parser's own texts and returns its
// code. Any std::exception from the run becomes a one-line "headfollow: error:" message and exit
// code 1.
int run_command(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  cli::Args args;
  try {
    args = make_parser().parse_or_throw(argv);
  } catch (const cli::Exit& e) {
    out << e.out;
    err << e.err;
    out.flush();
    return e.code;
  }
  try {
    const fs::path attempt = args.str("attempt");
    Run run{args,
            out,
            attempt,
            args.str("out"),
            attempt / names::frames_dir,
            attempt / names::masks_dir};
    return run();
  } catch (const std::exception& e) {
    out.flush();
    err << "headfollow: error: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace lv::headfollow
