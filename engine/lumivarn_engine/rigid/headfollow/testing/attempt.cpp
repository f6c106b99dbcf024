/*
 * Builds synthetic clips with known answers for the head-follow tests. Each frame is a grey
 * backdrop with one or more textures warped onto it through known homographies, plus a mask of the
 * painted pixels. Per frame it records the logo quad's true corners and the face homography from
 * the seed frame to that frame. make_graf_attempt paints a single plane from OpenCV's graf1.png
 * sample; make_box_attempt paints the front and side of a box seen through a pinhole camera. Both
 * fill the whole Attempt first and call write_attempt last, which writes frames, masks, the meta
 * file and the case file under a.dir.
 */
#include "engine/lumivarn_engine/rigid/headfollow/testing/attempt.hpp"

#include <fstream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/cloth/trackers/testing.hpp"
#include "engine/lumivarn_engine/io/names/names.hpp"
#include "support/pyjson.hpp"

namespace lv::headfollow::testing {

namespace {

// Used to turn degrees into radians for the box's turn.
constexpr double kPi = 3.14159265358979323846;

// Reads only the first four points and divides each by its homogeneous w.
picture::QuadD map_quad(const cv::Matx33d& H, const std::vector<cv::Point2d>& pts) {
  picture::QuadD q;
  for (size_t k = 0; k < 4; ++k) {
    const cv::Vec3d v = H * cv::Vec3d(pts[k].x, pts[k].y, 1.0);
    q[k] = {v[0] / v[2], v[1] / v[2]};
  }
  return q;
}

// Binary mode leaves line endings as written; the stream state is checked after the write.
void write_text(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

// Paints a texture through H onto the frame; returns the face's footprint.
cv::Mat paint(cv::Mat& frame, const cv::Mat& texture, const cv::Matx33d& H) {
  // The texture is warped with cubic interpolation; the footprint comes from warping an all-255
  // image, and the 127 threshold makes partly covered edge pixels either in or out.
  cv::Mat warped, foot;
  cv::warpPerspective(texture, warped, cv::Mat(H), frame.size(), cv::INTER_CUBIC,
                      cv::BORDER_CONSTANT);
  cv::warpPerspective(cv::Mat(texture.size(), CV_8U, cv::Scalar(255)), foot, cv::Mat(H),
                      frame.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
  foot = foot > 127;
  // Only footprint pixels are overwritten, so a later paint covers an earlier one where they
  // overlap.
  warped.copyTo(frame, foot);
  return foot;
}

cv::Mat backdrop(cv::Size size) {
  cv::Mat b = lv::trackers::testing::make_texture(size, 99), grey;
  // Grey, low contrast and static: the backdrop carries no points (outside the mask).
  cv::cvtColor(b, grey, cv::COLOR_BGR2GRAY);
  // Scale 0.25 and offset 110 squeeze the grey into 110..173.75.
  grey.convertTo(grey, CV_8U, 0.25, 110);
  cv::cvtColor(grey, b, cv::COLOR_GRAY2BGR);
  return b;
}

}  // namespace

// Looks for graf1.png in two fixed system directories and throws if neither holds it.
fs::path opencv_samples() {
  for (const char* d :
       {"/usr/share/doc/opencv-doc/examples/data", "/usr/share/opencv4/samples/data"})
    if (fs::exists(fs::path(d) / "graf1.png")) return d;
  throw std::runtime_error("OpenCV's sample data (Debian's opencv-doc) is not installed");
}

// The worst single corner distance, not the mean.
double corner_error(const picture::QuadD& a, const picture::QuadD& b) {
  double e = 0;
  for (size_t k = 0; k < 4; ++k) e = std::max(e, std::hypot(a[k].x - b[k].x, a[k].y - b[k].y));
  return e;
}

void write_attempt(const Attempt& a, const std::vector<cv::Mat>& frames,
                   const std::vector<cv::Mat>& masks) {
  fs::create_directories(a.dir / names::frames_dir);
  fs::create_directories(a.dir / names::masks_dir);
  for (int t = 0; t < a.n; ++t) {
    // Frames are saved as JPEG at quality 95; masks are saved as PNG so they stay exact.
    cv::imwrite((a.dir / names::frames_dir / names::frame(t)).string(), frames[size_t(t)],
                {cv::IMWRITE_JPEG_QUALITY, 95});
    cv::imwrite((a.dir / names::masks_dir / names::frame(t, "png")).string(), masks[size_t(t)]);
  }
  // The meta JSON is assembled by hand and holds only the seed frame index.
  write_text(a.dir / names::META_FILE, "{\"seed_local\": " + std::to_string(a.seed) + "}");
  pyjson::Value quad = pyjson::Value::array();
  // The logo quad written to the case file is the seed frame's true quad, stored as floats.
  for (const auto& p : a.truth[size_t(a.seed)])
    quad.push_back(pyjson::Value::array({static_cast<float>(p.x), static_cast<float>(p.y)}));
  write_text(a.dir / names::CASE_FILE, pyjson::dumps(pyjson::Value::object({{"logo_quad", quad}})));
}

Attempt make_graf_attempt(const fs::path& dir, int n, int seed) {
  const cv::Mat tex = cv::imread((opencv_samples() / "graf1.png").string(), cv::IMREAD_COLOR);
  if (tex.empty()) throw std::runtime_error("cannot read graf1.png");
  Attempt a;
  a.dir = dir, a.n = n, a.seed = seed, a.size = cv::Size(480, 360);
  // Logo corners in texture pixels.
  const std::vector<cv::Point2d> logo = {{250, 190}, {560, 190}, {560, 450}, {250, 450}};
  const std::vector<cv::Point2d> face = {
      {0, 0}, {double(tex.cols), 0}, {double(tex.cols), double(tex.rows)}, {0, double(tex.rows)}};
  std::vector<cv::Matx33d> H;
  for (int t = 0; t < n; ++t) {
    // Turns 0.005 rad a frame away from the seed frame and grows the scale from 0.42 by 0.3% a
    // frame.
    const double ang = 0.005 * (t - seed), s = 0.42 * (1.0 + 0.003 * t);
    // Moves the texture centre to the origin so that the rotation and tilt act about it; centre is
    // applied first in the product below.
    const cv::Matx33d centre(1, 0, -tex.cols / 2.0, 0, 1, -tex.rows / 2.0, 0, 0, 1);
    const cv::Matx33d rot(s * std::cos(ang), -s * std::sin(ang), 0, s * std::sin(ang),
                          s * std::cos(ang), 0, 0, 0, 1);
    // Perspective grows with t; at t = 0 the map is affine.
    const cv::Matx33d tilt(1, 0, 0, 0, 1, 0, 4e-6 * t, -3e-6 * t, 1);
    // Centres the face near (240, 180) at mid-clip, drifting 0.8 px a frame in x and 0.4 px in y.
    const cv::Matx33d place(1, 0, 240 + 0.8 * (t - n / 2.0), 0, 1, 180 + 0.4 * (t - n / 2.0), 0, 0,
                            1);
    H.push_back(place * tilt * rot * centre);
  }
  std::vector<cv::Mat> frames, masks;
  for (int t = 0; t < n; ++t) {
    cv::Mat f = backdrop(a.size);
    masks.push_back(paint(f, tex, H[size_t(t)]));
    frames.push_back(f);
    a.truth.push_back(map_quad(H[size_t(t)], logo));
    // Maps the seed frame to frame t, so it is the identity at the seed frame.
    a.face_h.push_back(H[size_t(t)] * H[size_t(seed)].inv());
  }
  // The whole texture's outline as seen in the seed frame.
  for (const auto& p : map_quad(H[size_t(seed)], face)) a.face_polygon.emplace_back(p);
  write_attempt(a, frames, masks);
  return a;
}

Attempt make_box_attempt(const fs::path& dir, int n, int seed) {
  Attempt a;
  a.dir = dir, a.n = n, a.seed = seed, a.size = cv::Size(480, 360);
  const cv::Size ts(400, 320);  // texture pixels per face
  const cv::Mat front = lv::trackers::testing::make_texture(ts, 11);
  cv::Mat side = lv::trackers::testing::make_texture(ts, 23);
  side = side.mul(cv::Scalar(0.6, 0.9, 1.0));  // a warmer paint on the side
  const double w = 1.0, h = 0.8, d = 0.7;
  // Focal length 520 px with the principal point at (230, 180).
  const cv::Matx33d K(520, 0, 230, 0, 520, 180, 0, 0, 1);
  // Homography from texture pixels to the image for a box face with the given corner and axes: S
  // turns pixels into box units, M's columns are R e1, R e2 and R origin + T, and K projects.
  auto plane_h = [&](const cv::Matx33d& R, const cv::Vec3d& T, const cv::Vec3d& origin,
                     const cv::Vec3d& e1, const cv::Vec3d& e2, double len1, double len2) {
    const cv::Vec3d c1 = R * e1, c2 = R * e2, c3 = R * origin + T;
    const cv::Matx33d M(c1[0], c2[0], c3[0], c1[1], c2[1], c3[1], c1[2], c2[2], c3[2]);
    const cv::Matx33d S(len1 / ts.width, 0, 0, 0, len2 / ts.height, 0, 0, 0, 1);
    return K * M * S;
  };
  const std::vector<cv::Point2d> logo = {{80, 80}, {320, 80}, {320, 240}, {80, 240}};
  const std::vector<cv::Point2d> face = {
      {0, 0}, {double(ts.width), 0}, {double(ts.width), double(ts.height)}, {0, double(ts.height)}};
  std::vector<cv::Matx33d> HA;
  std::vector<cv::Mat> frames, masks;
  for (int t = 0; t < n; ++t) {
    // The box turns about the vertical axis from 20° by 0.5° a frame.
    const double th = (20.0 + 0.5 * t) * kPi / 180.0;
    const cv::Matx33d R(std::cos(th), 0, std::sin(th), 0, 1, 0, -std::sin(th), 0, std::cos(th));
    const cv::Vec3d T(-0.3 + 0.004 * t, 0.02, 2.3);
    // The front face lies at z = 0 and is w by h; the side face starts at x = w / 2, runs along z
    // for d and is also h tall.
    const cv::Matx33d ha = plane_h(R, T, {-w / 2, -h / 2, 0}, {1, 0, 0}, {0, 1, 0}, w, h);
    const cv::Matx33d hb = plane_h(R, T, {w / 2, -h / 2, 0}, {0, 0, 1}, {0, 1, 0}, d, h);
    cv::Mat f = backdrop(a.size);
    // The side is painted second, so it covers the front wherever the two overlap.
    const cv::Mat fa = paint(f, front, ha), fb = paint(f, side, hb);
    masks.push_back(fa | fb);
    frames.push_back(f);
    HA.push_back(ha);
    a.truth.push_back(map_quad(ha, logo));
  }
  // Face homographies follow the front face only.
  for (int t = 0; t < n; ++t) a.face_h.push_back(HA[size_t(t)] * HA[size_t(seed)].inv());
  for (const auto& p : map_quad(HA[size_t(seed)], face)) a.face_polygon.emplace_back(p);
  write_attempt(a, frames, masks);
  return a;
}

}  // namespace lv::headfollow::testing
