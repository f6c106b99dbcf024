// The wall sticker: a second logo held fixed to the wall behind the person in
// the live picture. It waits a moment while it learns where the person is,
// takes the user's centre or a calm spot away from the person, follows the
// camera's motion through wall corners (a similarity M from the placement
// frame to the current one) and draws itself lit and blurred like the wall,
// hidden behind the person.
//
// The work comes in two halves. follow() waits, places and follows the wall
// (the state: person maps, spot, wall points, M); draw() draws the sticker
// with the newest published spot and M into a frame, hidden behind that
// frame's own person map. The call operator does both on one frame, in that
// order. One thread follows and owns every public field but `lg` and
// `lg_wh`, which belong to the one thread that draws; any thread may use
// where(), followed() and wait_followed(), which read the snapshot each
// follow() publishes whole. The live engine follows on a thread of its own,
// off the frame path, and may follow fewer frames than it draws.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/proto/feedscreen/track_pyramid.hpp"

namespace lv::feedscreen {

inline constexpr int SPOT_WAIT_FRAMES = 15;  // person maps summed before an automatic spot
inline constexpr double SPOT_WAIT_S = 0.5;   // ... or seconds of stamps, if sooner
// Waiting calls, or seconds of stamps, after which an automatic spot takes
// the candidate the person covered least when no candidate is wholly free.
inline constexpr int SPOT_SETTLE_FRAMES = 90;  // 3 s at 30 fps
inline constexpr double SPOT_SETTLE_S = 3.0;
inline constexpr double DEFAULT_WALL_WIDTH = 0.16;  // share of the frame width
inline constexpr double PERSON_EDGE_SIGMA = 1.5;    // blur of the person map over the sticker box
inline constexpr double FOLLOW_PX = 2.0;            // pixel tolerance of wall following
inline constexpr double FOLLOW_SHARE = 0.34;        // share of agreeing points that keeps M
inline constexpr double KEEPOUT_SHARE = 0.08;       // person keep-out radius / map width
inline constexpr int TRACK_WIDTH = 480;             // width of the background-motion copy
inline constexpr size_t MAX_WALL_POINTS = 150;      // cap of the followed wall points

// The sticker picture as its file gives it: 8-bit BGRA (a 3-channel file gets
// alpha 255), read as the renderer reads logos (picture_file::read_working:
// 16-bit values go to 8 bits, a long side above 2048 is reduced to it).
// Throws std::runtime_error for a file that picture_file refuses (missing,
// not a regular file, no PNG or JPEG header, a side above the renderer's logo
// limit by its header, a JPEG scan bomb) or cannot decode, and
// std::invalid_argument for a grey or 2-channel picture.
cv::Mat read_sticker_picture(const std::string& path);

// The sticker made of a read picture: put on a backing plate when `plate` is
// set and not empty ("auto", "white", "black"), cropped to the box of alpha >
// 10. Without a plate, a view into `picture`, which is never written. Throws
// std::invalid_argument for a fully transparent picture or an unknown plate;
// `name` names the picture in the message.
cv::Mat sticker_rgba(const cv::Mat& picture, const std::optional<std::string>& plate,
                     const std::string& name);

// The two above in one: the file read and made into the sticker.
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
  // From a sticker that sticker_rgba made (8-bit BGRA, cropped), shared and
  // never written, so that a new width or centre reads no file.
  WallSticker(cv::Mat sticker, double width, std::optional<cv::Point2d> at);

  // One frame (8-bit BGR) with the person map of its latest analysis (one
  // channel, 0..1, any size: stretched over the frame): follow(), then
  // draw(). Returns `frame` itself while no spot exists or the sticker box is
  // under 4 pixels, else a copy with the sticker drawn. A frame of another
  // size than the previous one starts the placement again.
  cv::Mat operator()(const cv::Mat& frame, const cv::Mat& person);

  // The state half of a frame: waits and places, or follows the wall from
  // the previously followed frame into this one; then publishes spot, M and
  // `stamp` (the frame's time in seconds, e.g. its capture time; growing).
  void follow(const cv::Mat& frame, const cv::Mat& person, double stamp = 0);

  // The drawing half: the sticker under the newest published spot and M,
  // lit like this frame's wall and hidden behind `person`, drawn into a copy
  // of `frame`; `frame` itself while no spot is published for this frame's
  // size or the sticker box is under 4 pixels. With `stamp`, under the spot
  // and M of the newest followed frame not newer than it (of the oldest
  // kept when all are newer), so that a frame is never drawn with the M of
  // a later one.
  cv::Mat draw(const cv::Mat& frame, const cv::Mat& person,
               std::optional<double> stamp = std::nullopt);

  // The stamp of the newest followed frame; nullopt before the first.
  std::optional<double> followed() const;
  // Waits until a frame stamped `stamp` or later has been followed or
  // `timeout_s` has passed; true in the first case.
  bool wait_followed(double stamp, double timeout_s) const;

  // Back to waiting; a given centre replaces the stored one.
  void reset(std::optional<cv::Point2d> at = std::nullopt);

  // The current rectangle as shares of the latest frame, or nullopt while
  // waiting. Safe from any thread.
  std::optional<Shares> where() const;

  // (x, y, w, h) in `frame`'s pixels: around `at` when given, else the
  // calmest free box of the upper band beside the person; nullopt when none
  // fits or the sticker is under one pixel wide or high. With `settle`, a
  // box the person touched is taken too: the one with the fewest busy
  // pixels, then the calmest. Reads person_sum and n; `person` is not read.
  std::optional<cv::Rect> choose_spot(const cv::Mat& frame, const cv::Mat& person,
                                      bool settle = false) const;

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
  // points and the background motion call for it.
  void follow_wall(const cv::Mat& gray, const cv::Mat& person);

  // ref_points / cur_points = `ref` / `cur` extended with new corners (first
  // MAX_WALL_POINTS), or unchanged when none are found.
  void top_up_points(const cv::Mat& gray, const cv::Mat& person, std::vector<cv::Point2f> ref,
                     std::vector<cv::Point2f> cur);

  // Render-thread state (see the class comment).
  cv::Mat logo;  // 8-bit BGRA, cropped to its opaque box
  double width;
  std::optional<cv::Point2d> at;
  // CV_32F sum of every 0/1 map since waiting began (empty = none) and how
  // many it holds: the keep-out is where the person was in a share of them.
  cv::Mat person_sum;
  int64_t n = 0;
  int64_t waited = 0;     // calls since waiting began
  double wait_start = 0;  // the stamp of the first of them
  std::optional<cv::Rect> spot;
  std::vector<cv::Point2f> ref_points;  // wall points in placement-frame pixels
  std::vector<cv::Point2f> cur_points;  // the same points in prev_gray
  cv::Mat prev_gray;
  cv::Matx23d M = cv::Matx23d(1, 0, 0, 0, 1, 0);
  std::optional<double> wall_texture;  // Laplacian variance of the wall under the spot
  std::optional<cv::Size> frame_hw;
  cv::Mat lg;                     // logo resized to the spot's size, CV_32FC4 0..1 (draw())
  std::optional<cv::Size> lg_wh;  // the spot size `lg` was made for

 private:
  struct Snapshot {
    cv::Rect spot;
    cv::Matx23d M;
    cv::Size hw;
    std::optional<double> wall_texture;
  };
  std::optional<Shares> where_now() const;
  // The snapshot of the state now; with `stamp`, the frame it follows.
  void publish(std::optional<double> stamp = std::nullopt);
  // The newest snapshot, or with `stamp` the one draw() names.
  std::shared_ptr<const Snapshot> snapshot(std::optional<double> stamp = std::nullopt) const;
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
  mutable std::condition_variable followed_cv_;
  std::shared_ptr<const Snapshot> snap_;
  std::optional<double> followed_;
  // The snapshots of the last followed frames by stamp, oldest first.
  std::vector<std::pair<double, std::shared_ptr<const Snapshot>>> history_;
  std::mutex draw_mu_;  // lg, lg_wh
};

namespace detail {
// Blur sigma of the sticker for the wall's Laplacian variance.
double sharpness_sigma(std::optional<double> wall_texture);
// A blended value 0..1 to 8 bits: clipped, rounded half up.
uchar to_u8(float v);
}  // namespace detail

}  // namespace lv::feedscreen
