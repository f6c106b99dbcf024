/*
 * Tracks query points through a clip of numbered frame files. Each tracker runs from the seed
 * frame forwards to the last frame and backwards to frame 0, and join_runs merges the two runs
 * into one frame-major Tracks table. Online trackers are fed one frame at a time, each call
 * passing the previous call's state. Dense trackers get the whole run scaled to a working size,
 * and their flow and visibility fields are sampled bilinearly at the points. Models come from the
 * weightstore, keyed by configuration; an empty checkpoint selects the OpenCV trackers.
 */
#include "engine/lumivarn_engine/cloth/trackers/trackers.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/config/config.hpp"
#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/service/weightstore/weightstore.hpp"

namespace lv::trackers {

// Half precision is on unless the value is exactly "0", so an unset variable or "false" both turn
// it on.
bool tapnext_half_from(const char* value) {
  return value == nullptr || std::strcmp(value, "0") != 0;
}
// Compiling is on only for exactly "1".
bool tapnext_compile_from(const char* value) {
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Read once per process; later changes to the environment are ignored.
bool TAPNEXT_HALF() {
  static const bool on = tapnext_half_from(std::getenv("LUMIVARN_TAPNEXT_HALF"));
  return on;
}

bool TAPNEXT_COMPILE() {
  static const bool on = tapnext_compile_from(std::getenv("LUMIVARN_TAPNEXT_COMPILE"));
  return on;
}

const std::map<std::string, TrackFn> TRACKERS = {{"tapnext", &track_tapnext},
                                                 {"alltracker", &track_alltracker}};

namespace {

// Throws a config error unless the key holds a string.
const std::string& cfg_text(const char* key) {
  const pyjson::Value& v = config::config_value("trackers", key);
  if (!v.is_string()) throw config::Error(std::string("trackers/") + key + " must be a text");
  return v.as_string();
}

// IMREAD_COLOR yields 3-channel BGR, whatever the file holds.
cv::Mat read_frame(const fs::path& frames, int f) {
  const fs::path p = frames / names::frame(f);
  cv::Mat img = cv::imread(p.string(), cv::IMREAD_COLOR);
  if (img.empty())
    throw std::runtime_error("cannot read frame " + std::to_string(f) + ": " + p.string());
  return img;
}

// The seed must lie in [0, n); g is not checked.
void check_clip(const Points& g, int seed, int n) {
  if (n < 1 || seed < 0 || seed >= n)
    throw std::invalid_argument("seed frame " + std::to_string(seed) + " lies outside the clip's " +
                                std::to_string(n) + " frames");
  (void)g;
}

// Example: order_from(2, 5, 1) gives {2,3,4} and order_from(2, -1, -1) gives {2,1,0}. The loop
// stops only on equality, so end must be reachable by step.
std::vector<int> order_from(int seed, int end, int step) {
  std::vector<int> order;
  for (int f = seed; f != end; f += step) order.push_back(f);
  return order;
}

}  // namespace

// Both runs start at the seed, so row 0 of bwd duplicates row 0 of fwd and is dropped. Example:
// n=5 and seed 2 give fwd frames {2,3,4} and bwd frames {2,1,0}. The output takes bwd rows 2 and 1
// (frames 0 and 1), then all of fwd.
Tracks join_runs(const Tracks& fwd, const Tracks& bwd, int n) {
  const int joined = std::max(bwd.n - 1, 0) + fwd.n;
  if (joined != n || fwd.N != bwd.N)
    throw std::logic_error("tracker runs joined to " + std::to_string(joined) + " frames, not " +
                           std::to_string(n));
  Tracks out;
  out.n = n;
  out.N = fwd.N;
  for (int r = bwd.n - 1; r >= 1; --r) {
    out.xy.insert(out.xy.end(), bwd.xy.begin() + size_t(r) * bwd.N,
                  bwd.xy.begin() + size_t(r + 1) * bwd.N);
    out.vis.insert(out.vis.end(), bwd.vis.begin() + size_t(r) * bwd.N,
                   bwd.vis.begin() + size_t(r + 1) * bwd.N);
  }
  out.xy.insert(out.xy.end(), fwd.xy.begin(), fwd.xy.end());
  out.vis.insert(out.vis.end(), fwd.vis.begin(), fwd.vis.end());
  return out;
}

namespace {

// The list must be an array whose every element is an integer; one non-integer makes the counts
// differ and throws.
std::vector<int64_t> tapnext_resolution() {
  const pyjson::Value& res = config::config_value("trackers", "tapnext_input_resolution");
  std::vector<int64_t> resolution;
  if (res.is_array())
    for (const auto& v : res.as_array())
      if (v.is_int()) resolution.push_back(v.as_int());
  if (!res.is_array() || resolution.size() != res.size())
    throw config::Error("trackers/tapnext_input_resolution must be a list of integers");
  return resolution;
}

// An empty checkpoint gives an LkTracker, which takes no half or compile setting.
std::shared_ptr<OnlineTracker> new_tapnext(const std::string& ckpt, bool half, bool compile) {
  if (ckpt.empty()) return std::make_shared<LkTracker>();
  return load_torch_online(ckpt, half, compile);
}

}  // namespace

// The resolution and both flags are part of the cache key, so a change to any of them yields a
// separately cached model.
std::shared_ptr<OnlineTracker> tapnext_loader() {
  const std::string ckpt = cfg_text("tapnext_checkpoint");
  const std::vector<int64_t> resolution = tapnext_resolution();
  const bool half = TAPNEXT_HALF(), compile = TAPNEXT_COMPILE();
  const weightstore::Key key = {std::string("tapnext"), ckpt, resolution, half, compile};
  return weightstore::get<OnlineTracker>(
      key, [&]() -> std::shared_ptr<OnlineTracker> { return new_tapnext(ckpt, half, compile); });
}

// Builds an uncached model with half and compile off.
std::shared_ptr<OnlineTracker> tapnext_processor() {
  (void)tapnext_resolution();  // checked as on the cached road
  return new_tapnext(cfg_text("tapnext_checkpoint"), false, false);
}

// Keyed only by name and checkpoint; an empty checkpoint gives a DisTracker.
std::shared_ptr<DenseTracker> alltracker_loader() {
  const std::string ckpt = cfg_text("alltracker_checkpoint");
  return weightstore::get<DenseTracker>({std::string("alltracker"), ckpt},
                                        [&]() -> std::shared_ptr<DenseTracker> {
                                          if (ckpt.empty()) return std::make_shared<DisTracker>();
                                          return load_torch_dense(ckpt);
                                        });
}

Tracks track_online(OnlineTracker& model, const fs::path& frames, const Points& g, int seed,
                    int n) {
  check_clip(g, seed, n);
  // Each run starts with no state and feeds g as the query on its first frame, which is always the
  // seed.
  auto run = [&](const std::vector<int>& order) {
    Tracks r;
    r.n = static_cast<int>(order.size());
    r.N = static_cast<int>(g.size());
    std::shared_ptr<OnlineState> state;
    for (size_t k = 0; k < order.size(); ++k) {
      const cv::Mat img = read_frame(frames, order[k]);
      OnlineStep step = model.track_frame(img, k == 0 ? &g : nullptr, std::move(state));
      if (step.points.size() != g.size() || step.visible.size() != g.size())
        throw std::runtime_error("the online tracker answered " +
                                 std::to_string(step.points.size()) + " points for " +
                                 std::to_string(g.size()));
      r.xy.insert(r.xy.end(), step.points.begin(), step.points.end());
      // Visibility is stored as 0 or 1, whatever nonzero value the tracker answers.
      for (uint8_t v : step.visible) r.vis.push_back(v ? 1 : 0);
      state = std::move(step.state);
    }
    return r;
  };
  const Tracks fwd = run(order_from(seed, n, 1));
  const Tracks bwd = run(order_from(seed, -1, -1));
  return join_runs(fwd, bwd, n);
}

Tracks track_tapnext(const fs::path& frames, const Points& g, int seed, int n) {
  // Checked before the model is loaded, so a bad seed never loads one.
  check_clip(g, seed, n);
  return track_online(*tapnext_loader(), frames, g, seed, n);
}

// Scales the longer side down to limit, never up, and rounds each side down to a multiple of 8.
// Example: 1000 x 700 with limit 512 gives s = 0.512, W = 512 and H = 358, rounded to 352. The
// returned scales are W and H over the frame size, so they can differ per axis.
WorkingSize working_size(cv::Size frame0, int64_t limit) {
  if (limit <= 0) throw std::invalid_argument("alltracker_size must be positive");
  const double s =
      std::min(1.0, static_cast<double>(limit) / std::max(frame0.height, frame0.width));
  const int W = static_cast<int>(frame0.width * s) / 8 * 8;
  const int H = static_cast<int>(frame0.height * s) / 8 * 8;
  if (W < 8 || H < 8)
    throw std::invalid_argument("frames of " + std::to_string(frame0.width) + " x " +
                                std::to_string(frame0.height) + " give a working size of " +
                                std::to_string(W) + " x " + std::to_string(H) + ", below 8 pixels");
  return {W, H, static_cast<double>(W) / frame0.width, static_cast<double>(H) / frame0.height};
}

// Grid coordinates run from -1 to 1, mapping to pixel 0 and to W-1 or H-1; e.g. with W = 13, x = 0
// lands on column 6. Out-of-field neighbours count as zero, and the output has one row per point
// and one column per channel.
cv::Mat grid_sample(const cv::Mat& field, const Points& grid) {
  CV_Assert(field.depth() == CV_32F && field.dims == 2);
  const int H = field.rows, W = field.cols, C = field.channels();
  cv::Mat out(static_cast<int>(grid.size()), C, CV_32F, cv::Scalar(0));
  for (size_t k = 0; k < grid.size(); ++k) {
    float* o = out.ptr<float>(static_cast<int>(k));
    const float ix = ((grid[k].x + 1.f) / 2.f) * static_cast<float>(W - 1);
    const float iy = ((grid[k].y + 1.f) / 2.f) * static_cast<float>(H - 1);
    if (!std::isfinite(ix) || !std::isfinite(iy)) {
      for (int c = 0; c < C; ++c) o[c] = std::nanf("");
      continue;
    }
    // Rows of points entirely outside stay at the zero they were filled with.
    if (ix <= -1.f || iy <= -1.f || ix >= static_cast<float>(W) || iy >= static_cast<float>(H))
      continue;  // every neighbour is padding
    const float x0 = std::floor(ix), y0 = std::floor(iy), x1 = x0 + 1, y1 = y0 + 1;
    const float wts[4] = {(x1 - ix) * (y1 - iy), (ix - x0) * (y1 - iy), (x1 - ix) * (iy - y0),
                          (ix - x0) * (iy - y0)};
    const int xs[4] = {int(x0), int(x1), int(x0), int(x1)},
              ys[4] = {int(y0), int(y0), int(y1), int(y1)};
    for (int q = 0; q < 4; ++q) {
      // Missing neighbours add nothing; the weights of the others are not rescaled.
      if (xs[q] < 0 || ys[q] < 0 || xs[q] >= W || ys[q] >= H) continue;
      const float* v = field.ptr<float>(ys[q]) + static_cast<size_t>(xs[q]) * C;
      for (int c = 0; c < C; ++c) o[c] += v[c] * wts[q];
    }
  }
  return out;
}

Tracks track_alltracker(const fs::path& frames, const Points& g, int seed, int n) {
  check_clip(g, seed, n);
  const auto model = alltracker_loader();
  const pyjson::Value& lim = config::config_value("trackers", "alltracker_size");
  if (!lim.is_int()) throw config::Error("trackers/alltracker_size must be an integer");
  // All frames are assumed to share frame 0's size.
  const WorkingSize ws = working_size(read_frame(frames, 0).size(), lim.as_int());
  const int N = static_cast<int>(g.size());
  Points q(N), grid(N);
  for (int i = 0; i < N; ++i) {
    // Example: g = (200,50) with sx = sy = 0.5 gives q = (100,25) working pixels and grid x =
    // 100/127*2-1.
    q[i] = cv::Point2f(static_cast<float>(g[i].x * ws.sx), static_cast<float>(g[i].y * ws.sy));
    grid[i] = cv::Point2f(q[i].x / static_cast<float>(ws.W - 1) * 2.f - 1.f,
                          q[i].y / static_cast<float>(ws.H - 1) * 2.f - 1.f);
  }
  auto load = [&](const std::vector<int>& order) {
    std::vector<cv::Mat> clip;
    for (int f : order) {
      cv::Mat small, rgb;
      cv::resize(read_frame(frames, f), small, cv::Size(ws.W, ws.H));
      cv::cvtColor(small, rgb, cv::COLOR_BGR2RGB);
      clip.push_back(rgb);
    }
    return clip;
  };
  auto run = [&](const std::vector<int>& order) {
    Tracks r;
    r.N = N;
    // A run of only the seed frame, for a seed at either end of the clip, returns g as visible
    // without calling the model.
    if (order.size() == 1) {
      r.n = 1;
      r.xy = g;
      r.vis.assign(N, 1);
      return r;
    }
    DenseOutput out = model->forward_sliding(load(order), 4);
    const int T = static_cast<int>(out.flow.size());
    if (out.vis.size() != out.flow.size())
      throw std::runtime_error(
          "the dense tracker answered flow and visibility of different lengths");
    r.n = T;
    r.xy.assign(size_t(T) * N, cv::Point2f(0, 0));
    r.vis.assign(size_t(T) * N, 0);
    for (int t = 0; t < T; ++t) {
      if (out.flow[t].size() != cv::Size(ws.W, ws.H) || out.flow[t].type() != CV_32FC2 ||
          out.vis[t].size() != cv::Size(ws.W, ws.H) || out.vis[t].depth() != CV_32F ||
          out.vis[t].channels() < 2)
        throw std::runtime_error("the dense tracker's fields are not of the working size");
      const cv::Mat d = grid_sample(out.flow[t], grid), s = grid_sample(out.vis[t], grid);
      for (int i = 0; i < N; ++i) {
        // The flow is in working pixels, added to q and scaled back: a flow of 2 at sx = 0.5 moves
        // the point 4 frame pixels.
        const float x = q[i].x + d.at<float>(i, 0), y = q[i].y + d.at<float>(i, 1);
        r.at(t, i) = cv::Point2f(static_cast<float>(x / ws.sx), static_cast<float>(y / ws.sy));
        // Strictly above 0.1 on channel 1, so a score of exactly 0.1 counts as not visible.
        r.vis[size_t(t) * N + i] = s.at<float>(i, 1) > 0.1f;
      }
    }
    // The fields are released before weightstore::empty_cache is called.
    out = {};
    weightstore::empty_cache();
    return r;
  };
  const Tracks fwd = run(order_from(seed, n, 1));
  const Tracks bwd = run(order_from(seed, -1, -1));
  return join_runs(fwd, bwd, n);
}

}  // namespace lv::trackers
