// Settings of the landmark module and every read of a run folder's frames and
// object masks: raw grey pictures through the module's frame cache, smoothed
// frames (whole, memoised, or as a window), eroded masks and mask tests.
//
// A run is named by its folder text; that text goes into cache keys, so the
// same folder written two ways counts as two runs. The frame cache holds one
// run at a time: a read naming another run empties it. `release` gives the
// memory back when a caller is done with a run.
//
// Thread safety: the frame cache and the module's smoothing memo are guarded
// by one module lock; pictures handed out are shared and only read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <opencv2/core.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/wrap/landmarks/frame_cache.hpp"

namespace lv::landmarks {

// Half-width (columns) and half-height (rows) of a landmark template.
inline constexpr int HALF_W = 30;
inline constexpr int HALF_H = 14;
// Gaussian sigma of the smoothed grey frames, and the margin smoothed around
// a window so that the window equals the same part of the whole smoothed frame
// (the kernel for 0.8 reaches 3 pixels).
inline constexpr double GRAY_SIGMA = 0.8;
inline constexpr int GRAY_MARGIN = 8;
// The run's clean-cap side file, in names::artifacts_dir.
inline constexpr const char* CLEAN_CAP_FILE = names::CLEAN_CAP_FILE;

// Tracker search margin and template renewal interval (config "landmarks").
int64_t SEARCH();
int64_t REFRESH();
// LUMIVARN_LANDMARKS_FAST: on unless exactly "0". Off reads every file again
// and smooths whole frames. set_fast switches it for the whole process (tests,
// benchmarks).
bool FAST();
void set_fast(bool on);
// LUMIVARN_LANDMARKS_CACHE_MB (default 2048) x 1048576, truncated.
int64_t CACHE_BYTES();
// The rules, for given values (null: unset). cache_bytes_from throws
// std::invalid_argument naming the variable for text that is no number or a
// value that is not finite.
bool fast_from(const char* value);
int64_t cache_bytes_from(const char* value);
// Reads every setting now (programs call it at start); throws on a bad one.
void load_settings();

// (mtime ns, size, inode) of a file, or none when it cannot be queried.
std::optional<FileVersion> _version(const std::string& path);

// The files of frame f: frames_dir/frame(f) and masks_dir/frame(f, "png").
std::string frame_path(const std::string& run, int64_t f);
std::string mask_path(const std::string& run, int64_t f);

// Frame f's grey picture (kind "frame") or its mask's (any other kind), 8-bit,
// as imread decodes in grey mode; an empty Mat when the file is missing or
// cannot be decoded (nothing is cached then).
cv::Mat load_image(const std::string& run, int64_t f, const std::string& kind);

// Empties the frame cache, the smoothing memo and then whatever registered a
// release hook (the seam memo registers itself when it is first used).
void release();
void on_release(std::function<void()> hook);

// A memo of whole smoothed frames, keyed by (run, frame, frame file identity).
// Emptied at once when a new key would make it hold more than 81.
class GrayMemo {
 public:
  using Key = std::tuple<std::string, int64_t, std::optional<FileVersion>>;
  size_t size() const { return m_.size(); }
  void clear() { m_.clear(); }
  const cv::Mat* find(const Key& k) const;
  const cv::Mat& put(const Key& k, cv::Mat value);  // keeps an entry already there

 private:
  std::map<Key, cv::Mat> m_;
};
inline constexpr size_t GRAY_MEMO_LIMIT = 80;

// Frame f as float32, blurred with sigma GRAY_SIGMA. With no memo given the
// module's memo is used. Throws std::runtime_error naming the file when the
// frame cannot be read.
cv::Mat smooth_gray(const std::string& run, int64_t f, GrayMemo* memo = nullptr);

// Rows y0..y1-1 and columns x0..x1-1 of smooth_gray(run, f), smoothing only the
// window and its margin (FAST on). A window outside the frame is refused
// (std::out_of_range); an unreadable frame throws naming the file.
cv::Mat smooth_gray_keyed(const std::string& run, int64_t f, int y0, int y1, int x0, int x1);

// Frame f read once for its size and any number of smoothed windows, each as
// smooth_gray_keyed gives it (the tracker's per-frame reads in one).
class FrameView {
 public:
  FrameView(const std::string& run, int64_t f);
  int rows() const { return picture_.rows; }
  int cols() const { return picture_.cols; }
  cv::Mat window(int y0, int y1, int x0, int x1) const;

 private:
  int64_t f_;
  bool smoothed_;    // FAST off: the whole smoothed frame
  cv::Mat picture_;  // FAST on: the cached grey picture
};

// A grey picture (8-bit) as float32 blurred with sigma GRAY_SIGMA, and a mask
// picture's object (> 127) eroded as object_mask does: the smoothing and the
// erosion of the module's reads, for a picture or a part of one.
cv::Mat smooth_picture(const cv::Mat& grey8);
cv::Mat erode_object(const cv::Mat& mask8, int erode);

// (height, width) of frame f; throws naming the file when it cannot be read.
std::pair<int, int> _shape(const std::string& run, int64_t f);

// Frame f's object (mask > 127) eroded by an erode x erode square, pixels
// beyond the picture counting as object: CV_8U, 1 inside, 0 outside.
cv::Mat object_mask(const std::string& run, int64_t f, int erode = 15);

// True when the mask is above 127 all over the erode-sized window at (y, x)
// (FAST on; the part inside the picture), or when object_mask(run, f,
// erode) is set there (FAST off; std::out_of_range outside the picture).
bool inside_mask(const std::string& run, int64_t f, int y, int x, int erode = 3);

// NumPy's float64 -> int32 cast on x86: truncation toward zero, and
// INT32_MIN for NaN or a value beyond the int32 range.
int32_t to_int32(double x);

}  // namespace lv::landmarks
