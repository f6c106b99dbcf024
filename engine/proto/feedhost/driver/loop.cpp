// The main loop: shows each finished picture, renews the status record,
// prints the status and stall lines, keeps the preview pictures on disk,
// answers the preview window's keys and runs the recordings.
#include <ctime>
#include <deque>
#include <filesystem>
#include <iostream>

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/proto/feedhost/data_dir.hpp"
#include "engine/proto/feedhost/driver/engine.hpp"
#include "engine/proto/feedhost/driver/keys.hpp"
#include "engine/proto/feedhost/recorder.hpp"
#include "support/numeric.hpp"
#include "support/pyfmt.hpp"

namespace lv::feedhost::driver {

namespace fs = std::filesystem;

namespace {

// The window's title, which every later highgui call (resize, show, destroy) also uses as the name
// to find that window.
const char* const WIN = "Lumivarn Live (demo)";

// One line of guidance shown during an automatic recording, from `start` seconds into it until the
// next prompt's start.
struct Prompt {
  double start;
  const char* text;
};
// The default prompts: TURN is used only when --prompts is exactly "turn", and any other value
// falls back to these.
const std::vector<Prompt> MOVES = {{0, "sit still"},
                                   {5, "lean left and right"},
                                   {10, "move a hand across your chest"},
                                   {15, "turn your body left and right"},
                                   {20, "lean towards the camera and back"}};
const std::vector<Prompt> TURN = {
    {0, "face the camera"},      {5, "turn your BODY to the left, face to camera"},
    {10, "back to the front"},   {15, "turn your BODY to the right, face to camera"},
    {20, "turn fully sideways"}, {25, "back to the front"}};

// Local wall-clock time as six digits; localtime_r fills this call's own tm rather than a shared
// one, so it can run beside other threads.
std::string hhmmss() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H%M%S", &tm);
  return buf;
}

// A recording folder not used before: rec_HHMMSS, else rec_HHMMSS_2, ...
std::string new_rec_folder() {
  const fs::path base = fs::path(data_dir()) / ("rec_" + hhmmss());
  fs::path p = base;
  std::error_code ec;
  // Two folders made in the same second share a base name, hence the suffix: with rec_101500 and
  // rec_101500_2 present, rec_101500_3 is returned. An error from exists reads as absent and ends
  // the search.
  for (int i = 2; fs::exists(p, ec); ++i) p = base.string() + "_" + std::to_string(i);
  return p.string();
}

std::string f0(double x) {
  return pyfmt::format_fixed(x, 0);
}

// The number of stamps within the last second of `now`, which is the rate per second when the
// stamps are one per frame.
int count_recent(const std::vector<double>& times, double now) {
  int n = 0;
  for (double x : times)
    if (now - x < 1.0) ++n;
  return n;
}

// Median of a stage's times (of its newest `last_n` when given) in ms; 0 when empty.
double median_ms(const TimeList& l, size_t last_n = 0) {
  auto v = l.values();
  // Example: 40 entries with last_n 30 lose their oldest 10; last_n 0 keeps them all.
  if (last_n && v.size() > last_n) v.erase(v.begin(), v.end() - std::ptrdiff_t(last_n));
  return v.empty() ? 0.0 : numeric::median(v) * 1000;
}

}  // namespace

void Engine::main_loop() {
  const bool window = !args.no_window;
  if (window) {
    cv::namedWindow(WIN, cv::WINDOW_NORMAL);
    cv::resizeWindow(WIN, 1280, 720);
  }
  // Automatic recording: it starts 5 s after the first placed picture, lasts --auto_record
  // seconds, and its end also ends the loop.
  const bool auto_on = args.auto_record != 0;
  const std::vector<Prompt>& prompts = args.prompts == "turn" ? TURN : MOVES;
  std::unique_ptr<Mp4Recorder> rec;
  std::deque<double> shown;
  std::deque<double> latencies;
  // t_last_placed starts far in the past so that the status reports no placed picture until one is
  // shown.
  double t_stall = 0, t_status = 0, t_status_log = 0, t_dump = 0, t_last_placed = -1e9,
         t_toggle = 0;
  int64_t n_dump = 0;
  std::optional<double> t_placed;
  bool auto_done = false;
  uint64_t last = 0;

  // Closes the recording: the recorder, and why a file of it failed.
  auto close_rec = [&] {
    auto why = rec->close();
    return std::make_pair(std::move(rec), std::move(why));
  };

  while (!stop_requested_) {
    const uint64_t previous = last;
    // The wait is capped at half a second so that keys are still polled and stall lines still
    // printed while no picture arrives.
    auto [counter, item] = rendered.get(last, 0.5);
    last = counter;
    // A time-out returns the old counter, so a repeated counter or an empty slot counts as no new
    // picture.
    const bool fresh = counter != previous && item;
    if (!fresh) {
      if (now() - t_stall > 2.0) {
        t_stall = now();
        std::cout << "status: no new frame;" << std::endl;
      }
    } else {
      if (item->placed) t_last_placed = now();
      const double tnow = now();
      shown.push_back(tnow);
      while (!shown.empty() && !(tnow - shown.front() < 1.0)) shown.pop_front();
      latencies.push_back(tnow - item->t);
      while (latencies.size() > 30) latencies.pop_front();

      if (rec) rec->write(item->frame, item->out);
      // Set once, at the first placed picture, and never reset; a later loss of the shirt does not
      // restart the countdown.
      if (auto_on && item->placed && !t_placed) t_placed = now();
      // Example: first placed at t=100 s, so recording begins with the first placed picture at or
      // after t=105 s, and only once per run.
      if (!rec && auto_on && item->placed && !auto_done && now() - *t_placed >= 5) {
        rec = std::make_unique<Mp4Recorder>(new_rec_folder(), W, H, 30);
        std::cout << "auto recording to " << rec->path << std::endl;
      }
      // close_rec moves the recorder out, leaving `rec` null; either outcome leaves the loop, the
      // failed one through fail().
      if (auto_on && rec && rec->seconds() >= args.auto_record) {
        const auto [r, why] = close_rec();
        if (why) {
          // The run was to make this recording: it ends as failed.
          fail("recording failed: ", *why);
          break;
        }
        std::cout << "recorded " << r->path << " (" << f0(r->seconds()) << " s, " << r->n.load()
                  << " frames, dropped " << r->dropped.load() << ")" << std::endl;
        auto_done = true;
        break;
      }

      // Never empty here, since a latency was pushed just above.
      const std::vector<double> lat(latencies.begin(), latencies.end());
      const double lat_ms = numeric::median(lat) * 1000;
      // The status record is renewed at most twice a second, and its log line at most once every
      // 10 s.
      if (tnow - t_status > 0.5) {
        t_status = tnow;
        const auto tracker = state.lock.get();
        const auto snap = tracker->snapshot();
        StatusInput in;
        in.camera_fps = count_recent(capture_times.values(), tnow);
        in.shown_fps = int(shown.size());
        in.latency_ms = lat_ms;
        // True when any placed picture was shown in the last second, which smooths over single
        // unplaced frames.
        in.placed = tnow - t_last_placed < 1.0;
        in.item_placed = item->placed;
        state.status.set(std::make_shared<const pyjson::Value>(build_status(in, *snap)));
        if (tnow - t_status_log >= 10.0) {
          t_status_log = tnow;
          std::cout << "status: camera " << count_recent(capture_times.values(), tnow)
                    << " fps, shown " << shown.size() << " fps, latency " << f0(lat_ms)
                    << " ms, logo " << (item->placed ? "on the shirt" : "NOT placed")
                    << ", place tries " << snap->place_tries.value_or(0) << ", fabric pts "
                    << (snap->stats.pts.empty() ? 0 : snap->stats.pts.back()) << ", pose frames ok "
                    << (snap->smooth_state ? "True" : "False") << std::endl;
        }
      }

      std::string bar = "camera " + std::to_string(count_recent(capture_times.values(), tnow)) +
                        " fps | shown " + std::to_string(shown.size()) + " fps | latency " +
                        f0(lat_ms) + " ms | analyse " + f0(median_ms(stats.analyse, 30)) +
                        " ms render " + f0(median_ms(stats.render, 30)) + " ms";
      if (!item->placed) bar += " | looking for the shirt...";
      if (rec) bar += " | REC " + f0(rec->seconds()) + " s (v = stop)";
      // The full-size view only for the window, the web's full view or a
      // picture on disk; the web's small picture gets the bar drawn on itself.
      const bool dump_due = tnow - t_dump > 1.0;
      cv::Mat view;
      // When none of these holds, `view` stays an empty Mat and the web server is handed it as
      // such.
      if (window || dump_due || (web && web->viewers(LiveWebServer::VIEW) > 0)) {
        view = item->out.clone();
        draw_status_bar(view, bar);
        if (auto_on && !rec && t_placed && !auto_done) {
          cv::rectangle(view, cv::Point(0, H - 110), cv::Point(W, H), cv::Scalar(0, 0, 0), -1);
          // Counts down from 5 using the placed time; f0 rounds, so 4.6 s left shows as 5.
          cv::putText(view, "recording starts in " + f0(5 - (now() - *t_placed)),
                      cv::Point(24, H - 30), cv::FONT_HERSHEY_SIMPLEX, 2.2,
                      cv::Scalar(255, 255, 255), 5, cv::LINE_AA);
        } else if (auto_on && rec) {
          const double secs = rec->seconds();
          // Prompts are in rising start order, so the last one already begun wins: 12 s into MOVES
          // gives "move a hand across your chest".
          const char* text = prompts.front().text;
          for (const Prompt& p : prompts)
            if (p.start <= secs) text = p.text;
          cv::rectangle(view, cv::Point(0, H - 110), cv::Point(W, H), cv::Scalar(0, 0, 180), -1);
          cv::putText(view, "REC " + f0(secs) + "s: " + text, cv::Point(24, H - 30),
                      cv::FONT_HERSHEY_SIMPLEX, 2.0, cv::Scalar(255, 255, 255), 5, cv::LINE_AA);
        }
      }
      if (web) web->put(view, item->out, bar);
      if (window) cv::imshow(WIN, view);
      if (dump_due) {
        t_dump = tnow;
        ++n_dump;
        // The preview pictures are a convenience: a folder or file that cannot
        // be written must not stop the engine.
        try {
          const fs::path dir = fs::path(data_dir()) / "live_view";
          std::error_code ec;
          fs::create_directories(dir, ec);
          cv::Mat small;
          cv::resize(view, small, cv::Size(640, 360), 0, 0, cv::INTER_LINEAR);
          // The counter modulo 4 cycles through view_0 to view_3, so at most four preview files
          // exist and each is overwritten every fourth second.
          cv::imwrite((dir / ("view_" + std::to_string(n_dump % 4) + ".jpg")).string(), small);
        } catch (const std::exception&) {
        }
      }
    }

    // waitKeyEx also lets highgui process the window's events; with no window nothing is polled
    // and k stays -1.
    const int k = window ? key_code(cv::waitKeyEx(1)) : -1;
    // Esc, or q, or the Cyrillic letter on the same key in either case, ends the loop.
    if (k == 27 || is_key(k, U'q', U'й')) break;
    if (is_key(k, U'r', U'к')) {
      const auto tint = state.tint.get();
      try {
        auto r =
            make_renderer(state.logo.get(), tint.value_or("original") == "original", std::nullopt);
        auto tracker = std::make_shared<live::ShirtTracker>(r->aspect());
        state.eprint.set(std::move(r));
        state.lock.set(std::move(tracker));
      } catch (const std::exception& e) {
        std::cout << "logo not usable: " << e.what() << std::endl;
      }
    }
    if (is_key(k, U'l', U'д')) state.logo_on = !state.logo_on;
    // Only a fresh picture is saved, because on a time-out `item` may be null or a picture already
    // shown.
    if (is_key(k, U's', U'ы') && fresh) {
      const std::string path = (fs::path(data_dir()) / ("snap_" + hhmmss() + ".png")).string();
      std::error_code ec;
      fs::create_directories(data_dir(), ec);
      bool ok = false;
      try {
        ok = cv::imwrite(path, item->out);
      } catch (const cv::Exception&) {
      }
      std::cout << (ok ? "snapshot " : "snapshot failed: ") << path << std::endl;
    }
    // At most one toggle per second, so a held key does not start and immediately stop a
    // recording.
    if (is_key(k, U'v', U'м') && now() - t_toggle > 1.0) {
      t_toggle = now();
      if (rec) {
        const auto [r, why] = close_rec();
        if (why)
          std::cout << "recording failed: " << *why << std::endl;
        else
          std::cout << "recorded " << r->path << " (" << f0(r->seconds()) << " s, dropped "
                    << r->dropped.load() << " frames)" << std::endl;
      } else {
        // Recordings made here and automatic ones are written at 30 fps whatever --fps says.
        rec = std::make_unique<Mp4Recorder>(new_rec_folder(), W, H, 30);
        std::cout << "recording to " << rec->path << std::endl;
      }
    }
  }

  // Setting quit lets the stage threads finish; then the open recording is closed, where a failed
  // file marks the run as failed, and the source is released.
  state.quit = true;
  if (rec)
    if (const auto why = rec->close()) fail("recording failed: ", *why);
  source->release();
  if (window) cv::destroyAllWindows();
  std::cout << "analyse p50 " << pyfmt::format_fixed(median_ms(stats.analyse), 1)
            << " ms, render p50 " << pyfmt::format_fixed(median_ms(stats.render), 1) << " ms"
            << std::endl;
}

}  // namespace lv::feedhost::driver
