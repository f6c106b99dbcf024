// The wall sticker: a second logo held fixed to the wall behind the person in
// the live picture. It waits a moment while it learns where the person is,
// takes the user's centre or a calm spot away from the person, follows the
// camera's motion through wall corners (a similarity M from the placement
// frame to the current one) and draws itself lit and blurred like the wall,
// hidden behind the person.
//
// One thread calls the sticker (the render thread or the clip command's
// loop) and owns every public field; other threads use where() only, which
// reads a snapshot that each call publishes whole.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/proto/feedscreen/track_pyramid.hpp"

namespace lv::feedscreen {

inline constexpr int SPOT_WAIT_FRAMES = 15;         // person maps summed before an automatic spot
inline constexpr double DEFAULT_WALL_WIDTH = 0.16;  // share of the frame width
inline constexpr double PERSON_EDGE_SIGMA = 1.5;    // blur of the person map over the sticker box
inline constexpr double FOLLOW_PX = 2.0;            // pixel tolerance of wall following
inline constexpr double FOLLOW_SHARE = 0.34;        // share of agreeing points that keeps M
inline constexpr double KEEPOUT_SHARE = 0.08;       // person keep-out radius / map width
inline constexpr int TRACK_WIDTH = 480;             // width of the background-motion copy
inline constexpr size_t MAX_WALL_POINTS = 150;      // cap of the followed wall points

// The sticker picture: 8-bit BGRA (a 3-channel file gets alpha 255), put on
// a backing plate when `plate` is set and not empty ("auto", "white",
// "black"), cropped to the box of alpha > 10. The picture is read as the
// renderer reads logos (picture_file::read_working: 16-bit values go to 8
// bits, a long side above 2048 is reduced to it). The result is a view into
// the loaded picture. Throws std::runtime_error for a file that picture_file
// refuses (missing, not a regular file, no PNG or JPEG header, a side above
// the renderer's logo limit by its header, a JPEG scan bomb) or cannot decode,
// and std::invalid_argument for a grey or 2-channel picture, a fully
// transparent picture or an unknown plate.
cv::Mat load_sticker_rgba(const std::string& path,
                          const std::optional<std::string>& plate = std::nullopt);

// A rectangle [left, top, width, height] as shares of the frame.
using Shares = std::array<double, 4>;

// The rectangle of `spot` under `M` in a frame of `hw` (rows, cols): the
// moved centre, sides scaled by sqrt|det A|, each share rounded to 4
// decimals. A rotation moves the centre only.
Shares rect_shares(const cv::Rect& spot, const cv::Matx23d& M, const cv::Size& hw);

class WallSticker {
 public:
  // Loads the picture first (load_sticker_rgba's errors pass through).
  // Throws std::invalid_argument for a non-finite `width` or `at`.
  explicit WallSticker(const std::string& logo_path,
                       const std::optional<std::string>& plate = std::nullopt,
                       double width = DEFAULT_WALL_WIDTH,
                       std::optional<cv::Point2d> at = std::nullopt);

  // One frame (8-bit BGR) with the person map of its latest analysis (one
  // channel, 0..1, any size: stretched over the frame). Returns `frame`
  // itself while no spot exists or the sticker box is under 4 pixels, else a
  // copy with the sticker drawn. A frame of another size than the previous
  // one starts the placement again.
  cv::Mat operator()(const cv::Mat& frame, const cv::Mat& person);

  // Back to waiting; a given centre replaces the stored one.
  void reset(std::optional<cv::Point2d> at = std::nullopt);

  // The current rectangle as shares of the latest frame, or nullopt while
  // waiting. Safe from any thread.
  std::optional<Shares> where() const;

  // (x, y, w, h) in `frame`'s pixels: around `at` when given, else the
  // calmest free box of the upper band beside the person; nullopt when none
  // fits or the sticker is under one pixel wide or high. Reads person_sum
  // and n; `person` is not read.
  std::optional<cv::Rect> choose_spot(const cv::Mat& frame, const cv::Mat& person) const;

  // 1 on the person (> 0.5) and a margin of KEEPOUT_SHARE of the map's width.
  static cv::Mat person_keepout(const cv::Mat& person);

  // Up to 120 wall corners of `gray` (full frame) around the sticker's
  // current rectangle and off the person; empty when none.
  std::vector<cv::Point2f> feature_mask(const cv::Mat& gray, const cv::Mat& person) const;

  // How far the background at the sticker's centre moved since the previous
  // call, in frame pixels, measured on a TRACK_WIDTH-wide copy; nullopt when
  // it can't be measured. Always keeps this frame for the next call.
  std::optional<double> background_motion(const cv::Mat& gray, const cv::Mat& person);

  // Tracks the wall points from prev_gray into `gray` and updates M when the
  // points and the background motion call for it; `beside`, when given, runs
  // at the same time as the tracking.
  void follow_wall(const cv::Mat& gray, const cv::Mat& person,
                   const std::function<void()>& beside = {});

  // ref_points / cur_points = `ref` / `cur` extended with new corners (first
  // MAX_WALL_POINTS), or unchanged when none are found.
  void top_up_points(const cv::Mat& gray, const cv::Mat& person, std::vector<cv::Point2f> ref,
                     std::vector<cv::Point2f> cur);

  // Render-thread state (see the class comment).
  cv::Mat logo;  // 8-bit BGRA, cropped to its opaque box
  double width;
  std::optional<cv::Point2d> at;
  cv::Mat person_sum;  // CV_32F sum of the 0/1 maps while waiting; empty = none
  int64_t n = 0;
  std::optional<cv::Rect> spot;
  std::vector<cv::Point2f> ref_points;  // wall points in placement-frame pixels
  std::vector<cv::Point2f> cur_points;  // the same points in prev_gray
  cv::Mat prev_gray;
  cv::Matx23d M = cv::Matx23d(1, 0, 0, 0, 1, 0);
  std::optional<double> wall_texture;  // Laplacian variance of the wall under the spot
  std::optional<cv::Size> frame_hw;
  cv::Mat lg;                     // logo resized to the spot's size, CV_32FC4 0..1
  std::optional<cv::Size> lg_wh;  // the spot size `lg` was made for

 private:
  struct Snapshot {
    cv::Rect spot;
    cv::Matx23d M;
    cv::Size hw;
  };
  std::optional<Shares> where_now() const;
  void publish();
  // The pyramids track_points reads: prev_gray's (kept from the last frame
  // when it is the same picture) and `gray`'s.
  void prepare_tracking(const cv::Mat& gray);
  // Lucas-Kanade at full resolution over the prepared pyramids, forward and
  // back.
  void track_points(std::vector<cv::Point2f>& p1, std::vector<uchar>& st,
                    std::vector<cv::Point2f>& p0r, std::vector<uchar>& st2);

  struct BgFrame {
    cv::Mat g;                 // grey at TRACK_WIDTH
    cv::Mat free;              // 1 off the person's keep-out
    std::vector<cv::Mat> pyr;  // g's tracking pyramid with derivatives
  };
  // This frame's small copy and the previous one's, which are compared.
  void keep_background(const cv::Mat& gray, const cv::Mat& person);
  static BgFrame shrink_background(const cv::Mat& gray);  // without its free mask
  static cv::Size background_size(cv::Size frame);
  // Corners of `prev` off the person there and in `free`; none without
  // `prev` or with a mask of another size.
  static std::vector<cv::Point2f> corners_between(const std::optional<BgFrame>& prev,
                                                  const cv::Mat& free);
  // background_motion's figure from the last two kept copies: corners of the
  // older (none without two copies of one size), then their motion.
  std::optional<double> measure_background(cv::Size frame) const;
  std::vector<cv::Point2f> background_corners() const;
  std::optional<double> background_shift(const std::vector<cv::Point2f>& corners,
                                         cv::Size frame) const;
  std::optional<BgFrame> bg_prev_, bg_before_;  // the newest copy and the one before
  bool wall_moved_ = false;                     // the points disagreed with M on the last frame
  // Background motion summed over the frames in which the wall points have
  // disagreed with M and M was held; 0 again once M explains or follows them.
  double held_motion_ = 0.0;
  // The pyramid of prev_gray, kept for the next frame's tracking, and the
  // buffers the current frame's is built in.
  TrackPyramid prev_pyr_, cur_pyr_;

  mutable std::mutex snap_mu_;
  std::shared_ptr<const Snapshot> snap_;
};

namespace detail {
// Runs independent tasks at once where OpenCV has threads to spare (inside
// another parallel region, one after another); the first failure is
// rethrown once all have ended.
void side_by_side(std::initializer_list<std::function<void()>> tasks);
// Blur sigma of the sticker for the wall's Laplacian variance.
double sharpness_sigma(std::optional<double> wall_texture);
// A blended value 0..1 to 8 bits: clipped, rounded half up.
uchar to_u8(float v);
}  // namespace detail

}  // namespace lv::feedscreen
