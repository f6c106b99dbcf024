/*
 * Reads a run folder's frames, its masks and the landmark settings. Settings are fixed in function
 * statics at first use. FAST chooses between decoding on every read and going through the module's
 * FrameCache, which holds one run and keys pictures by file identity. Smoothed frames come whole
 * and memoised, or per window with a margin. One module lock guards the cache, the memo and the
 * hooks.
 */
#include "engine/lumivarn_engine/wrap/landmarks/frames.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/config/config.hpp"
#include "support/pyfmt.hpp"

namespace lv::landmarks {

namespace fs = std::filesystem;

// ---- settings ----------------------------------------------------------------

namespace {

// Callers keep the result in a static, so the value is checked and fixed at first use; if the
// check throws, the static stays unset and the next call checks again.
int64_t config_int(const char* key, int64_t least) {
  const auto& v = config::config_value("landmarks", key);
  if (!v.is_int() || v.as_int() < least)
    throw config::Error(std::string("landmarks ") + key + " must be an integer of at least " +
                        std::to_string(least));
  return v.as_int();
}

std::atomic<bool>& fast_flag() {
  // The environment is read only once; after that only set_fast changes the flag. Relaxed order is
  // enough because the flag guards no other data.
  static std::atomic<bool> on{fast_from(std::getenv("LUMIVARN_LANDMARKS_FAST"))};
  return on;
}

}  // namespace

int64_t SEARCH() {
  static const int64_t v = config_int("SEARCH", 0);
  return v;
}

int64_t REFRESH() {
  static const int64_t v = config_int("REFRESH", 1);
  return v;
}

bool fast_from(const char* value) {
  // Only the exact text "0" turns FAST off; an unset variable or an empty string leaves it on.
  return value == nullptr || std::strcmp(value, "0") != 0;
}

bool FAST() {
  return fast_flag().load(std::memory_order_relaxed);
}

void set_fast(bool on) {
  fast_flag().store(on, std::memory_order_relaxed);
}

int64_t cache_bytes_from(const char* value) {
  // Unset means 2048 MB. The text is parsed as a float, so " 1e-6 " gives 1.048576 bytes,
  // truncated to 1, and "0.5" gives 524288.
  const std::string text = value ? value : "2048";
  const auto mb = pyfmt::parse_float(text);
  if (!mb)
    throw std::invalid_argument("LUMIVARN_LANDMARKS_CACHE_MB: could not convert string to float: " +
                                pyfmt::repr_str(text));
  const double bytes = *mb * 1048576.0;
  // int() of an infinite or NaN product raises; beyond int64 it would be a big int.
  if (!std::isfinite(bytes) || std::abs(bytes) >= 9.2e18)
    throw std::invalid_argument("LUMIVARN_LANDMARKS_CACHE_MB: not a usable number of megabytes: " +
                                pyfmt::repr_str(text));
  // A negative number passes these checks and gives a negative budget, which the cache treats as
  // keeping only the newest picture.
  return static_cast<int64_t>(bytes);
}

int64_t CACHE_BYTES() {
  static const int64_t v = cache_bytes_from(std::getenv("LUMIVARN_LANDMARKS_CACHE_MB"));
  return v;
}

void load_settings() {
  // Each call forces one static, so a bad setting throws here at start and not at the first frame
  // read.
  SEARCH();
  REFRESH();
  FAST();
  CACHE_BYTES();
}

int32_t to_int32(double x) {
  const double t = std::trunc(x);
  // NaN fails both comparisons and so also lands on INT32_MIN; 2147483647.5 truncates to
  // 2147483647 and passes.
  if (!(t >= -2147483648.0 && t <= 2147483647.0)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(t);
}

// ---- module state ------------------------------------------------------------------

namespace {

struct Module {
  std::mutex mu;
  // Built on the first module() call, so CACHE_BYTES is read then at the latest.
  FrameCache cache{CACHE_BYTES()};
  GrayMemo gray;
  std::vector<std::function<void()>> hooks;
};

Module& module() {
  static Module m;
  return m;
}

cv::Mat read_grey(const std::string& path) {
  return cv::imread(path, cv::IMREAD_GRAYSCALE);
}

std::runtime_error unreadable(const std::string& path) {
  return std::runtime_error("cannot read picture " + path);
}

}  // namespace

cv::Mat smooth_picture(const cv::Mat& grey8) {
  cv::Mat f, out;
  grey8.convertTo(f, CV_32F);
  cv::GaussianBlur(f, out, cv::Size(0, 0), GRAY_SIGMA, GRAY_SIGMA);
  return out;
}

cv::Mat erode_object(const cv::Mat& mask8, int erode) {
  cv::Mat bin = mask8 > 127;  // 255 / 0
  bin &= 1;
  cv::Mat out;
  cv::erode(bin, out, cv::Mat::ones(erode, erode, CV_8U));
  return out;
}

std::optional<FileVersion> _version(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileVersion{static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                     static_cast<int64_t>(st.st_size), static_cast<uint64_t>(st.st_ino)};
}

std::string frame_path(const std::string& run, int64_t f) {
  return (fs::path(run) / names::frames_dir / names::frame(f)).string();
}

std::string mask_path(const std::string& run, int64_t f) {
  return (fs::path(run) / names::masks_dir / names::frame(f, "png")).string();
}

cv::Mat load_image(const std::string& run, int64_t f, const std::string& kind) {
  const std::string path = kind == "frame" ? frame_path(run, f) : mask_path(run, f);
  if (!FAST()) return read_grey(path);
  Module& m = module();
  std::lock_guard lock(m.mu);
  if (m.cache.run != run) {
    m.cache.clear();
    m.cache.run = run;
  }
  // The identity comes from stat before decoding. A rewritten file gets a new key and is decoded
  // again, while its old entry waits for eviction.
  return m.cache.get(CacheKey{kind, run, f, _version(path)}, [&] { return read_grey(path); });
}

void release() {
  Module& m = module();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(m.mu);
    m.cache.clear();
    m.gray.clear();
    // The hooks are copied and stay registered, so each later release calls all of them again.
    hooks = m.hooks;
  }
  // Outside the module lock: a hook's own lock may be held around frame reads.
  for (const auto& h : hooks) h();
}

void on_release(std::function<void()> hook) {
  Module& m = module();
  std::lock_guard lock(m.mu);
  m.hooks.push_back(std::move(hook));
}

// ---- smoothing -------------------------------------------------------------------

const cv::Mat* GrayMemo::find(const Key& k) const {
  const auto it = m_.find(k);
  return it == m_.end() ? nullptr : &it->second;
}

const cv::Mat& GrayMemo::put(const Key& k, cv::Mat value) {
  if (const cv::Mat* have = find(k)) return *have;
  // With 81 entries, a new key empties the memo first and leaves 1; at 80 entries it grows to 81.
  if (m_.size() > GRAY_MEMO_LIMIT) m_.clear();
  return m_.emplace(k, std::move(value)).first->second;
}

cv::Mat smooth_gray(const std::string& run, int64_t f, GrayMemo* memo) {
  const std::string path = frame_path(run, f);
  const GrayMemo::Key key{run, f, _version(path)};
  auto compute = [&] {
    const cv::Mat g = load_image(run, f, "frame");
    if (g.empty()) throw unreadable(path);
    return smooth_picture(g);
  };
  if (memo) {
    if (const cv::Mat* hit = memo->find(key)) return *hit;
    return memo->put(key, compute());
  }
  Module& m = module();
  {
    std::lock_guard lock(m.mu);
    if (const cv::Mat* hit = m.gray.find(key)) return *hit;
  }
  // Smoothed outside the lock; a value another thread stored meanwhile wins.
  cv::Mat value = compute();
  std::lock_guard lock(m.mu);
  return m.gray.put(key, std::move(value));
}

namespace {
void check_window(int64_t f, int h, int w, int y0, int y1, int x0, int x1) {
  if (0 <= y0 && y0 <= y1 && y1 <= h && 0 <= x0 && x0 <= x1 && x1 <= w) return;
  throw std::out_of_range("window rows " + std::to_string(y0) + ".." + std::to_string(y1) +
                          ", columns " + std::to_string(x0) + ".." + std::to_string(x1) +
                          " lies outside frame " + std::to_string(f) + " of " + std::to_string(w) +
                          " x " + std::to_string(h));
}
}  // namespace

// FAST is read once here, so a later set_fast does not change this view. With FAST off the view
// holds the whole smoothed frame; with FAST on it holds the raw cached picture.
FrameView::FrameView(const std::string& run, int64_t f) : f_(f), smoothed_(!FAST()) {
  picture_ = smoothed_ ? smooth_gray(run, f) : load_image(run, f, "frame");
  if (picture_.empty()) throw unreadable(frame_path(run, f));
}

cv::Mat FrameView::window(int y0, int y1, int x0, int x1) const {
  const cv::Mat& g = picture_;
  check_window(f_, g.rows, g.cols, y0, y1, x0, x1);
  if (smoothed_) return g(cv::Range(y0, y1), cv::Range(x0, x1));
  // Window rows 40..68 of 150 smooth rows 32..76. At the top, rows 0..28 smooth rows 0..36, where
  // the picture's own border blurs as in the whole frame.
  const int ya = std::max(y0 - GRAY_MARGIN, 0), yb = std::min(y1 + GRAY_MARGIN, g.rows);
  const int xa = std::max(x0 - GRAY_MARGIN, 0), xb = std::min(x1 + GRAY_MARGIN, g.cols);
  if (ya >= yb || xa >= xb) return cv::Mat(y1 - y0, x1 - x0, CV_32F);
  const cv::Mat s = smooth_picture(g(cv::Range(ya, yb), cv::Range(xa, xb)));
  // The window is shifted back by the margin's start: 40 - 32 = 8 gives rows 8..36 of s. A
  // zero-row window 30..30 gives rows 8..8, an empty Mat.
  return s(cv::Range(y0 - ya, y1 - ya), cv::Range(x0 - xa, x1 - xa));
}

cv::Mat smooth_gray_keyed(const std::string& run, int64_t f, int y0, int y1, int x0, int x1) {
  return FrameView(run, f).window(y0, y1, x0, x1);
}

std::pair<int, int> _shape(const std::string& run, int64_t f) {
  const cv::Mat g = load_image(run, f, "frame");
  if (g.empty()) throw unreadable(frame_path(run, f));
  return {g.rows, g.cols};
}

cv::Mat object_mask(const std::string& run, int64_t f, int erode) {
  const cv::Mat m = load_image(run, f, "mask");
  if (m.empty()) throw unreadable(mask_path(run, f));
  return erode_object(m, erode);
}

bool inside_mask(const std::string& run, int64_t f, int y, int x, int erode) {
  if (!FAST()) {
    const cv::Mat m = object_mask(run, f, erode);
    if (y < 0 || y >= m.rows || x < 0 || x >= m.cols)
      throw std::out_of_range("pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                              ") lies outside the mask of frame " + std::to_string(f));
    return m.at<uint8_t>(y, x) != 0;
  }
  const cv::Mat m = load_image(run, f, "mask");
  if (m.empty()) throw unreadable(mask_path(run, f));
  // Erode 3 gives r = 1, a 3 x 3 window centred on (y, x). Rows and columns past the picture are
  // skipped, as the erosion counts them as object.
  const int r = erode / 2;
  const int ya = std::max(y - r, 0), yb = std::min(y + r + 1, m.rows);
  const int xa = std::max(x - r, 0), xb = std::min(x + r + 1, m.cols);
  for (int yy = ya; yy < yb; ++yy) {
    const uint8_t* row = m.ptr<uint8_t>(yy);
    for (int xx = xa; xx < xb; ++xx)
      if (row[xx] <= 127) return false;
  }
  return true;
}

}  // namespace lv::landmarks
