// The measuring run: rendered pictures counted and timed for --headless
// seconds, optionally recorded, then one summary line.
#include <iostream>

#include "engine/proto/feedhost/driver/engine.hpp"
#include "engine/proto/feedhost/recorder.hpp"
#include "support/numeric.hpp"
#include "support/pyfmt.hpp"

namespace lv::feedhost::driver {

namespace {

pyjson::Value r1(double x) {
  return std::isfinite(x) ? pyjson::Value(pyfmt::round(x, 1)) : pyjson::Value(x);
}

// Median of the newest `n` entries (all when fewer) in ms; NaN when empty.
double recent_median_ms(const TimeList& l, size_t n) {
  auto v = l.values();
  if (v.size() > n) v.erase(v.begin(), v.end() - std::ptrdiff_t(n));
  return v.empty() ? std::nan("") : numeric::median(v) * 1000;
}

// A stage's median without its first 10 entries, in ms; 0 while it has 10 or fewer.
double stage_median_ms(const TimeList& l) {
  auto v = l.values();
  if (v.size() <= 10) return 0.0;
  return numeric::median(std::span(v).subspan(10)) * 1000;
}

}  // namespace

void Engine::headless() {
  const double deadline = now() + args.headless;
  const double start = deadline - args.headless;
  uint64_t last = 0;
  int64_t shown = 0;
  std::vector<double> latencies;
  double window_start = now();
  int64_t window_count = 0;
  std::vector<double> window_lat;
  // Pictures shown while the wall sticker is on and still finding its spot.
  int64_t searching = 0;
  double search_first = 0, search_last = 0;
  std::unique_ptr<Mp4Recorder> rec;
  if (args.save) rec = std::make_unique<Mp4Recorder>(*args.save, W, H, args.fps);

  while (now() < deadline && !stop_requested_) {
    auto [counter, item] = rendered.get(last, 0.5);
    last = counter;
    if (item) {
      if (rec) rec->write(item->frame, item->out);
      ++shown;
      ++window_count;
      const double lat = now() - item->t;
      latencies.push_back(lat);
      // Only the minute lines empty it: without them it would grow all run.
      if (args.minute_stats) window_lat.push_back(lat);
      if (latencies.size() > 5000) latencies.erase(latencies.begin(), latencies.end() - 5000);
      if (state.wall_on)
        if (const auto wall = state.wall.get(); wall && !wall->where()) {
          if (searching++ == 0) search_first = now();
          search_last = now();
        }
    }
    if (args.minute_stats && now() - window_start >= 60) {
      const double t = now();
      const auto snap = state.lock.get()->snapshot();
      pyjson::Value m = pyjson::Value::object();
      m.set("t_min", r1((t - start) / 60));
      m.set("fps", r1(window_count / (t - window_start)));
      m.set("lat_p50",
            window_lat.empty() ? pyjson::Value() : r1(numeric::median(window_lat) * 1000));
      m.set("lat_p95",
            window_lat.empty() ? pyjson::Value() : r1(numeric::percentile(window_lat, 95) * 1000));
      m.set("analyse_ms", r1(recent_median_ms(stats.analyse, 300)));
      m.set("render_ms", r1(recent_median_ms(stats.render, 300)));
      m.set("logo_w", snap->mesh ? r1(live::first_row_length(*snap->mesh)) : pyjson::Value());
      m.set("facing", std::isfinite(snap->facing) ? pyjson::Value(pyfmt::round(snap->facing, 2))
                                                  : pyjson::Value(snap->facing));
      m.set("pts",
            snap->stats.pts.empty() ? pyjson::Value(0) : pyjson::Value(snap->stats.pts.back()));
      m.set("blackbox_frames", static_cast<int64_t>(blackbox->size()));
      std::cout << pyjson::dumps(m) << std::endl;
      stats.analyse.cut_to(TIMES_KEEP);
      stats.tween.cut_to(TIMES_KEEP);
      stats.render.cut_to(TIMES_KEEP);
      stats.follow.cut_to(TIMES_KEEP);
      window_start = now();
      window_count = 0;
      window_lat.clear();
    }
  }

  state.quit = true;
  if (failed()) {
    // A run cut short by a fault measured nothing: its one line is the fault's.
    if (rec) (void)rec->close();
    return;
  }
  std::string line =
      "shown " + pyfmt::format_fixed(double(shown) / args.headless, 1) + " fps | latency p50 ";
  if (latencies.size() > 10) {
    const std::span<const double> l = std::span(latencies).subspan(10);
    line += pyfmt::format_fixed(numeric::median(l) * 1000, 0) + " ms p95 " +
            pyfmt::format_fixed(numeric::percentile(l, 95) * 1000, 0);
  } else {
    line += "n/a ms p95 n/a";  // too few pictures for a figure
  }
  line += " ms | analyse p50 " + pyfmt::format_fixed(stage_median_ms(stats.analyse), 1) +
          " ms | render p50 " + pyfmt::format_fixed(stage_median_ms(stats.render), 1) +
          " ms | analysed " + pyfmt::format_fixed(double(stats.analyse.size()) / args.headless, 1) +
          "/s";
  if (stats.tween.size() > 0)
    line += " | tween p50 " + pyfmt::format_fixed(stage_median_ms(stats.tween), 1) + " ms";
  if (stats.follow.size() > 0)
    line += " | wall follow p50 " + pyfmt::format_fixed(stage_median_ms(stats.follow), 1) +
            " ms | followed " +
            pyfmt::format_fixed(double(stats.follow.size()) / args.headless, 1) + "/s";
  if (searching > 1 && search_last > search_first)
    line += " | wall search " + pyfmt::format_fixed(search_last - search_first, 1) + " s at " +
            pyfmt::format_fixed(double(searching - 1) / (search_last - search_first), 1) + " fps";
  std::cout << line << std::endl;
  if (rec)
    if (const auto why = rec->close()) fail("recording failed: ", *why);
}

}  // namespace lv::feedhost::driver
