// engine_logo [CORES]: what a large logo costs the running engine. The engine
// runs on a 1920 x 1080 synthetic person clip at 30 fps with the stand-in
// models, pinned to CORES (2) of the process's processors; once it shows
// frames, /logo is sent with one picture and, while that runs, /size every
// 200 ms. Per picture: the /logo time, the engine's peak memory above its
// size before the /logo (VmHWM after resetting it through clear_refs), the
// slowest /size reply meanwhile, and the shown fps afterwards (median of the
// status over 4 s) beside that of the 512-px logo. The pictures take turns,
// three runs each, a fresh engine for every run; each figure is the median
// and spread over the runs. Goals: /logo <= 3 s, peak <= 600 MB, /size <= 1 s,
// shown fps within 10 % of the 512-px logo's.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/engine/engine_bench.hpp"
#include "bench/spread.hpp"
#include "tests/fixtures/person_scene.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A field of /proc/PID/status in kB (VmRSS, VmHWM), -1 when absent.
double status_kb(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1));
  return -1;
}

// A logo-like picture: a filled rounded shape with letters on transparency,
// smooth enough to compress as logos do.
cv::Mat logo_picture(cv::Size size, int depth) {
  cv::Mat m(size, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  const int w = size.width, h = size.height;
  cv::rectangle(m, {w / 10, h / 4}, {w * 9 / 10, h * 3 / 4}, {40, 120, 235, 255}, cv::FILLED,
                cv::LINE_AA);
  cv::putText(m, "LOGO", {w / 6, h * 2 / 3}, cv::FONT_HERSHEY_SIMPLEX, w / 180.0,
              {250, 250, 250, 255}, std::max(1, w / 60), cv::LINE_AA);
  if (depth == CV_8U) return m;
  cv::Mat deep;
  m.convertTo(deep, CV_16U, 257.0);
  return deep;
}

// A photo-like picture: gradients and noise, no alpha.
cv::Mat photo(cv::Size size) {
  cv::Mat m(size, CV_8UC3);
  for (int y = 0; y < m.rows; ++y) {
    cv::Vec3b* p = m.ptr<cv::Vec3b>(y);
    for (int x = 0; x < m.cols; ++x)
      p[x] = cv::Vec3b(uchar(x * 255 / m.cols), uchar(y * 255 / m.rows), uchar((x + y) % 256));
  }
  cv::Mat noise(size, CV_8UC3);
  cv::randu(noise, 0, 40);
  return m + noise;
}

struct Result {
  bool ok = false;
  std::string reply;
  double logo_s = 0, peak_mb = 0, size_s = 0, fps = 0;
};

// One fresh engine: warm up, /logo with the picture, figures.
Result run_once(const std::vector<std::string>& pin, const std::string& feedhost,
                const fs::path& clip, const std::map<std::string, std::string>& env,
                const fs::path& picture) {
  Result res;
  const lv::bench::ServedEngine engine(pin, feedhost, clip, env);
  if (engine.warm()) {
    const pid_t pid = engine.pid();
    const double rss_kb = status_kb(pid, "VmRSS");
    std::ofstream(("/proc/" + std::to_string(pid) + "/clear_refs").c_str()) << "5";
    std::atomic<bool> done{false};
    double slowest_size = 0;
    std::thread sizes([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      while (!done) {
        const auto s0 = Clock::now();
        engine.get("/size?v=1.0", 60);
        slowest_size = std::max(slowest_size, seconds_since(s0));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    const auto l0 = Clock::now();
    res.reply = engine.get("/logo?path=" + picture.string(), 600);
    res.logo_s = seconds_since(l0);
    done = true;
    sizes.join();
    res.size_s = slowest_size;
    res.peak_mb = (status_kb(pid, "VmHWM") - rss_kb) / 1024.0;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<double> fps;
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (const int f = engine.shown_fps(); f >= 0) fps.push_back(f);
    }
    res.fps = lv::bench::median(fps);
    res.ok = res.reply == "new placement";
  }
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t cores = argc > 1 ? size_t(std::max(1, std::atoi(argv[1]))) : 2;
  const fs::path dir = fs::temp_directory_path() / ("lv_logo_bench_" + std::to_string(::getpid()));
  const std::map<std::string, std::string> env = lv::bench::standin_env(dir);
  const std::string feedhost = lv::bench::feedhost_under_test(LV_FEEDHOST_EXE);
  const fs::path clip = dir / "person.mp4";
  lv::bench::write_person_clip(clip);

  struct Picture {
    std::string name;
    fs::path path;
    std::vector<Result> runs;
  };
  std::vector<Picture> pictures;
  auto add = [&](const std::string& name, const std::string& file, const cv::Mat& m,
                 std::vector<int> params = {}) {
    const fs::path p = dir / file;
    cv::imwrite(p.string(), m, params);
    pictures.push_back({name, p, {}});
  };
  add("512 x 171 PNG (reference)", "ref.png", logo_picture({512, 171}, CV_8U));
  add("4000 x 3000 photo JPEG", "photo.jpg", photo({4000, 3000}), {cv::IMWRITE_JPEG_QUALITY, 90});
  add("8192 x 8192 JPEG", "big.jpg", photo({8192, 8192}), {cv::IMWRITE_JPEG_QUALITY, 90});
  {
    // 8 x 8 pixels whose frame header declares 8192 x 8192.
    std::vector<unsigned char> buf;
    cv::imencode(".jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(90)), buf);
    std::string s(buf.begin(), buf.end());
    const size_t sof = s.find("\xFF\xC0");
    for (const size_t at : {sof + 5, sof + 7}) s[at] = char(0x20), s[at + 1] = 0;
    std::ofstream(dir / "declared.jpg", std::ios::binary) << s;
    pictures.push_back({"JPEG declaring 8192 x 8192 (" + std::to_string(s.size()) + " bytes)",
                        dir / "declared.jpg",
                        {}});
  }
  add("4096 x 4096 PNG with alpha", "p4096.png", logo_picture({4096, 4096}, CV_8U));
  add("8192 x 8192 PNG with alpha", "p8192.png", logo_picture({8192, 8192}, CV_8U));
  add("8192 x 8192 16-bit PNG with alpha", "p8192_16.png", logo_picture({8192, 8192}, CV_16U));

  const std::vector<std::string> pin = lv::bench::pin_prefix(cores);
  std::printf("engine 1920 x 1080 at 30 fps on %zu cores, %s; feedhost %s\n",
              pin.empty() ? lv::bench::allowed_cpus().size() : cores, lv::bench::machine().c_str(),
              feedhost.c_str());
  for (int run = 0; run < 3; ++run)
    for (Picture& p : pictures) {
      const Result r = run_once(pin, feedhost, clip, env, p.path);
      std::printf(
          "  run %d, %s: %s; /logo %.2f s, peak +%.0f MB, /size %.2f s, shown %.0f fps; "
          "load %s\n",
          run + 1, p.name.c_str(), r.ok ? "new placement" : r.reply.c_str(), r.logo_s, r.peak_mb,
          r.size_s, r.fps, lv::bench::load().c_str());
      std::fflush(stdout);
      p.runs.push_back(r);
    }
  const double ref_fps = [&] {
    std::vector<double> f;
    for (const Result& r : pictures[0].runs) f.push_back(r.fps);
    return lv::bench::median(f);
  }();
  for (const Picture& p : pictures) {
    std::vector<double> logo, peak, size, fps;
    for (const Result& r : p.runs) {
      logo.push_back(r.logo_s);
      peak.push_back(r.peak_mb);
      size.push_back(r.size_s);
      fps.push_back(r.fps);
    }
    std::printf(
        "%s: /logo %s s, peak +%s MB, slowest /size %s s, shown %s fps (%.0f %% of the "
        "reference)\n",
        p.name.c_str(), lv::bench::spread(logo).c_str(), lv::bench::spread(peak, "%.0f").c_str(),
        lv::bench::spread(size).c_str(), lv::bench::spread(fps, "%.0f").c_str(),
        ref_fps > 0 ? 100.0 * lv::bench::median(fps) / ref_fps : 0.0);
  }
  std::printf(
      "goals: /logo <= 3 s, peak <= +600 MB, /size <= 1 s, shown >= 90 %% of the "
      "reference; after: %s\n",
      lv::bench::load().c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
