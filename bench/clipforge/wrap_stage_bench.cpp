// The wrap stage for 600 frames of a 48 x 32 grid (projection, smoothing and
// all six corrections, the hand-off included) against its NumPy / SciPy /
// OpenCV-Python oracle timed inside one Python process: median wall times and
// their ratio (goal >= 10x faster).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/lumivarn_engine/render/clipforge/wrap_grid.hpp"
#include "support/npz.hpp"
#include "support/process.hpp"
#include "support/pyjson.hpp"

namespace cf = lv::clipforge;
namespace fs = std::filesystem;

int main() {
  // 600 frames of a 32-row by 48-column grid, each side timed 7 times.
  const int n = 600, Gv = 32, Gu = 48, reps = 7;
  const std::string oracle =
      std::string(LV_SOURCE_DIR) + "/engine/lumivarn_engine/render/clipforge/wrap_oracle.py";
  const fs::path d = fs::temp_directory_path() / "lumivarn_wrap_stage_bench";
  // The fixed directory is cleared first so files from an earlier run can't reach the fixture.
  fs::remove_all(d);
  fs::create_directories(d);
  // The oracle's "make" mode writes the cameras, frames and correction files into d. A non-zero
  // status stops the bench before any timing.
  auto r = lv::process::run({LV_PYTHON, oracle, "make", d.string(), std::to_string(n),
                             std::to_string(Gv), std::to_string(Gu)});
  if (r.status != 0) {
    std::fprintf(stderr, "fixture: %s\n", r.err.c_str());
    return 1;
  }
  const auto cams = lv::npz::load_npz((d / "cams.npz").string());
  const auto K = lv::npz::as_doubles(lv::npz::member(cams, "K"));
  const auto E = lv::npz::as_doubles(lv::npz::member(cams, "E"));
  std::vector<cf::Camera> cameras(n);
  for (int i = 0; i < n; ++i) {
    // K holds 9 doubles and E holds 12 per frame, row-major. Frame 2, for example, reads K from
    // index 18 and E from index 24.
    cameras[i].K = cv::Matx33d(K.data() + 9 * i);
    cameras[i].P = cv::Matx34d(E.data() + 12 * i);
  }
  // Points the settings at the fixture files; the other fields keep their defaults. The same
  // values go to the oracle below, so both sides do the same work.
  cf::WrapSettings s;
  s.frames_dir = (d / "frames").string();
  s.wrap_corr = (d / "corr.npz").string();
  s.wrap_track2d = (d / "t2d" / "quads.json").string();
  s.edge_corr = (d / "edge.npz").string();
  s.wrap_H = (d / "H.npz").string();
  s.wrap_off = (d / "off.npz").string();
  s.wrap_D = (d / "D.npz").string();
  s.wrap_H_sigma = 2.0;
  // 1.5 here matches the "wmax" passed to the oracle.
  const cf::WobbleLimit limit{1.5, "1.5"};

  using clock = std::chrono::steady_clock;
  auto since = [](clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock::now() - t0).count();
  };
  std::vector<double> ms;
  std::vector<std::vector<double>> step_ms;
  std::string lines;
  for (int k = 0; k < reps; ++k) {
    std::vector<lv::picture::QuadD> quads;
    std::ostringstream out;
    const auto t0 = clock::now();
    cf::run_wrap_stage((d / "wrap.npz").string(), s, cameras, limit, quads, out);
    ms.push_back(since(t0));
    // Keeps the messages of the full run only; `out` is fresh each rep, so only the last rep's
    // text is printed.
    lines = out.str();
    // The same steps one by one, for where the time goes.
    std::vector<double> st;
    auto t = clock::now();
    // The projection time includes loading wrap.npz. The steps are pushed in the order of
    // step_names below.
    const auto wrap = lv::npz::load_npz((d / "wrap.npz").string());
    cf::WrapGrid g = cf::project_grid(wrap, "wrap.npz", cameras);
    st.push_back(since(t));
    t = clock::now();
    cf::smooth_grid(g, s.frames_dir, s.wrap_smooth);
    st.push_back(since(t));
    t = clock::now();
    cf::landmark_correction(g, s.wrap_corr, limit, out);
    st.push_back(since(t));
    t = clock::now();
    cf::anchor_to_track2d(g, s.wrap_track2d, s.frames_dir, s.track2d_sigma, limit, false, out);
    st.push_back(since(t));
    t = clock::now();
    cf::edge_correction(g, s.edge_corr, limit, out);
    st.push_back(since(t));
    t = clock::now();
    cf::image_alignment(g, s.wrap_H, s.frames_dir, s.wrap_H_sigma, out);
    st.push_back(since(t));
    t = clock::now();
    cf::chain_correction(g, s.wrap_off, out);
    st.push_back(since(t));
    t = clock::now();
    cf::section_correction(g, s.wrap_D, s.frames_dir, s.wrap_H_sigma, out);
    st.push_back(since(t));
    t = clock::now();
    cf::hand_off(g, wrap, "wrap.npz", quads, out);
    st.push_back(since(t));
    step_ms.push_back(st);
  }
  // The median is the middle element after sorting, index 3 of 7.
  std::sort(ms.begin(), ms.end());
  const double ours = ms[ms.size() / 2];
  const char* step_names[] = {"projection", "smoothing", "landmark", "anchoring", "edge",
                              "alignment",  "chain",     "sections", "hand-off"};
  std::printf("steps (median ms):");
  // The 9 matches the nine times pushed per rep. Column j is sorted across reps and its middle
  // value printed.
  for (size_t j = 0; j < 9; ++j) {
    std::vector<double> v;
    for (const auto& st : step_ms) v.push_back(st[j]);
    std::sort(v.begin(), v.end());
    std::printf(" %s %.2f", step_names[j], v[v.size() / 2]);
  }
  std::printf("\n");

  // Mirrors the C++ settings one for one, so the oracle reads the same files with the same sigmas
  // and limit.
  const lv::pyjson::Value args = lv::pyjson::Value::object({{"wrap", (d / "wrap.npz").string()},
                                                            {"cams", (d / "cams.npz").string()},
                                                            {"frames", s.frames_dir},
                                                            {"wmax", 1.5},
                                                            {"wrap_smooth", s.wrap_smooth},
                                                            {"track2d_sigma", s.track2d_sigma},
                                                            {"wrap_H_sigma", s.wrap_H_sigma},
                                                            {"wrap_corr", s.wrap_corr},
                                                            {"wrap_track2d", s.wrap_track2d},
                                                            {"edge_corr", s.edge_corr},
                                                            {"wrap_H", s.wrap_H},
                                                            {"wrap_off", s.wrap_off},
                                                            {"wrap_D", s.wrap_D}});
  std::ofstream(d / "args.json") << lv::pyjson::dumps(args);
  r = lv::process::run(
      {LV_PYTHON, oracle, "bench", (d / "args.json").string(), std::to_string(reps)});
  if (r.status != 0) {
    std::fprintf(stderr, "oracle: %s\n", r.err.c_str());
    return 1;
  }
  // The oracle prints seconds, converted here to ms. std::stod throws if the output does not begin
  // with a number.
  const double theirs = std::stod(r.out) * 1000.0;
  std::printf("%s", lines.c_str());
  std::printf(
      "wrap stage, %d frames x %dx%d grid, all corrections: %.2f ms; NumPy/SciPy/OpenCV-Python "
      "oracle in-process: %.2f ms; %.1fx faster (goal >= 10x); %d OpenCV thread(s)\n",
      n, Gu, Gv, ours, theirs, theirs / ours, cv::getNumThreads());
  fs::remove_all(d);
  return 0;
}
