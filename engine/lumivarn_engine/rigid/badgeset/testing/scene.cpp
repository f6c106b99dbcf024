/*
 * Builds a test scene on disk. Cameras circle a box centred at the origin and look at that centre.
 * Rays from each camera are cast at the box to fill a working-size depth and confidence map and a
 * source-size frame and mask. The cameras and maps are packed into recon.npz. A two-rectangle logo
 * is drawn, and case.json gets the seed frame and logo_quad, the projection of a known 3D
 * rectangle on the front face through Scene::project_src. Scene keeps K, E and the
 * working-to-source scale, so tests can project further points the same way.
 */
#include "engine/lumivarn_engine/rigid/badgeset/testing/scene.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "support/fileio.hpp"
#include "support/npz.hpp"

namespace lv::badgeset::testing {

namespace fs = std::filesystem;
using Vec3 = Eigen::Vector3d;

namespace {

constexpr double kPi = 3.14159265358979323846;

// The defaults, infinite t and face -1, mean the ray missed.
struct Hit {
  double t = std::numeric_limits<double>::infinity();
  int face = -1;  // 0..5: -x, +x, -y, +y, -z, +z
};

// Slab test against the box from -half to +half on each axis. For axis a, face 2a is the -half
// side and 2a+1 the +half side; the swap keeps each face tied to its entry distance. A ray
// parallel to a slab and outside it misses.
Hit hit_box(const Vec3& o, const Vec3& d, const Vec3& half) {
  double t0 = -std::numeric_limits<double>::infinity(),
         t1 = std::numeric_limits<double>::infinity();
  int face = -1;
  for (int a = 0; a < 3; ++a) {
    if (std::fabs(d(a)) < 1e-15) {
      if (o(a) < -half(a) || o(a) > half(a)) return {};
      continue;
    }
    double ta = (-half(a) - o(a)) / d(a), tb = (half(a) - o(a)) / d(a);
    int fa = 2 * a, fb = 2 * a + 1;
    if (ta > tb) std::swap(ta, tb), std::swap(fa, fb);
    if (ta > t0) t0 = ta, face = fa;
    t1 = std::min(t1, tb);
  }
  // Empty slab overlap is a miss. So is t0 <= 0, which covers a ray starting inside the box or a
  // box behind it.
  if (t0 > t1 || t0 <= 0) return {};
  return {t0, face};
}

}  // namespace

// K gives working pixels, and dividing by sx and sy gives source pixels. Example: with sx = 0.5,
// working x 100 becomes source x 200.
cv::Point2d Scene::project_src(size_t i, const Vec3& X) const {
  const Vec3 cam = E[i].leftCols<3>() * X + E[i].col(3);
  const Vec3 h = K[i] * cam;
  return {h(0) / h(2) / sx, h(1) / h(2) / sy};
}

// LV_BINARY_DIR comes from the build; the folder is created if absent.
fs::path artifacts_dir() {
  const fs::path p = fs::path(LV_BINARY_DIR) / "tests" / "artifacts";
  fs::create_directories(p);
  return p;
}

Scene make_scene(const fs::path& dir, const SceneSpec& spec) {
  Scene s;
  s.dir = dir;
  s.recon = dir / "recon.npz";
  s.kase = dir / "case.json";
  s.frames = dir / "frames";
  s.masks = dir / "masks";
  s.logo = dir / "logo.png";
  s.out = dir / "out";
  fs::create_directories(s.frames);
  fs::create_directories(s.masks);
  // Defaults give 480 / 960 = 0.5 on both axes.
  s.sx = static_cast<double>(spec.work_w) / spec.src_w;
  s.sy = static_cast<double>(spec.work_h) / spec.src_h;
  // Texture for the front face, read from a fixed system path; the scene cannot be built without
  // it.
  const cv::Mat tex =
      cv::imread("/usr/share/doc/opencv-doc/examples/data/graf1.png", cv::IMREAD_COLOR);
  if (tex.empty()) throw std::runtime_error("graf1.png of opencv-doc is missing");

  const size_t n = spec.orbit_deg.size();
  const int W = spec.work_w, H = spec.work_h;
  // Depth stays 0 where a ray misses the box.
  std::vector<double> intr, extr, depth(n * static_cast<size_t>(W * H), 0.0);
  std::vector<float> conf(n * static_cast<size_t>(W * H));
  for (size_t i = 0; i < n; ++i) {
    const double th = spec.orbit_deg[i] * kPi / 180.0;
    const double height = -1.5 + spec.elevation_swing * (static_cast<double>(i % 3) - 1.0);
    // Cameras sit on a circle of radius 8 in the x-z plane; 0 degrees places the camera at z = -8,
    // facing the front face.
    const Vec3 C(8.0 * std::sin(th), height, -8.0 * std::cos(th));
    // Look-at frame: z points to the origin, and x comes from the world axis (0, 1, 0) crossed
    // with z. The rows of R are the camera axes, so E = [R | -R C].
    const Vec3 z = (-C).normalized();
    const Vec3 x = Vec3(0, 1, 0).cross(z).normalized();
    const Vec3 y = z.cross(x);
    Eigen::Matrix3d R;
    R.row(0) = x.transpose();
    R.row(1) = y.transpose();
    R.row(2) = z.transpose();
    Eigen::Matrix<double, 3, 4> E;
    E.leftCols<3>() = R;
    E.col(3) = -R * C;
    Eigen::Matrix3d K;
    // Focal length 400 with the principal point at the working image's centre.
    K << 400, 0, W / 2.0, 0, 400, H / 2.0, 0, 0, 1;
    s.K.push_back(K);
    s.E.push_back(E);
    s.frame_numbers.push_back(spec.first_frame + static_cast<int64_t>(i));
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) intr.push_back(K(r, c));
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) extr.push_back(E(r, c));
    const Eigen::Matrix3d Kinv = K.inverse();
    // Returns a world direction whose camera-frame z is 1, since R times R-transpose cancels out.
    auto ray = [&](double u, double v) { return Vec3(R.transpose() * (Kinv * Vec3(u, v, 1))); };

    // Depth at working size: the camera z of the surface, or of the tilted plane.
    const double tilt = spec.depth_tilt_deg * kPi / 180.0;
    const Vec3 pn(std::sin(tilt), 0, -std::cos(tilt)), pc(0, 0, -spec.half.z());
    for (int v = 0; v < H; ++v)
      for (int u = 0; u < W; ++u) {
        const Vec3 d = ray(u + 0.5, v + 0.5);
        const Hit h = hit_box(C, d, spec.half);
        const size_t at = i * static_cast<size_t>(W * H) + static_cast<size_t>(v * W + u);
        // A fixed confidence pattern from 1.0 to 2.0 in 0.25 steps, varying over the image.
        conf[at] = 1.0f + 0.25f * static_cast<float>((u * 7 + v * 3) % 5);
        if (h.face < 0) continue;
        double t = h.t;
        // On a tilted seed frame, pixels that hit the box take their depth from the tilted plane
        // through the front face's centre pc instead.
        if (i == spec.seed && spec.depth_tilt_deg != 0.0) t = (pc - C).dot(pn) / d.dot(pn);
        // Because d has camera z 1, this equals t.
        depth[at] = (R * (t * d))(2);
      }

    // Frame and mask at source size.
    cv::Mat frame(spec.src_h, spec.src_w, CV_8UC3, cv::Scalar(60, 30, 20));
    cv::Mat mask(spec.src_h, spec.src_w, CV_8U, cv::Scalar(0));
    for (int v = 0; v < spec.src_h; ++v)
      for (int u = 0; u < spec.src_w; ++u) {
        // Source pixel centres are scaled into working pixels, because K is in working pixels.
        const Vec3 d = ray((u + 0.5) * s.sx, (v + 0.5) * s.sy);
        const Hit h = hit_box(C, d, spec.half);
        if (h.face < 0) continue;
        mask.at<uint8_t>(v, u) = 255;
        const Vec3 X = C + h.t * d;
        // Each face gets its own blue value from 90 + 25 * face; face 4 (-z), the front face,
        // instead samples graf1 stretched over its x and y extent.
        cv::Vec3b col(static_cast<uint8_t>(90 + 25 * h.face), 120, 140);
        if (h.face == 4) {
          const int tx =
              std::clamp(static_cast<int>((X.x() + spec.half.x()) / (2 * spec.half.x()) * tex.cols),
                         0, tex.cols - 1);
          const int ty =
              std::clamp(static_cast<int>((X.y() + spec.half.y()) / (2 * spec.half.y()) * tex.rows),
                         0, tex.rows - 1);
          col = tex.at<cv::Vec3b>(ty, tx);
        }
        frame.at<cv::Vec3b>(v, u) = col;
      }
    const int64_t f = s.frame_numbers.back();
    // Frames are written as JPEG at quality 95; masks are 0/255 PNGs.
    cv::imwrite((s.frames / names::frame(f)).string(), frame, {cv::IMWRITE_JPEG_QUALITY, 95});
    cv::imwrite((s.masks / names::frame(f, "png")).string(), mask);
  }
  npz::Archive a;
  // Sizes are stored as width then height.
  const int64_t size[2] = {W, H}, src[2] = {spec.src_w, spec.src_h};
  a.push_back({"size", npz::Array::i8({2}, size)});
  a.push_back({"frames", npz::Array::i8({n}, s.frame_numbers)});
  a.push_back({"intrinsic", npz::Array::f8({n, 3, 3}, intr)});
  a.push_back({"extrinsic", npz::Array::f8({n, 3, 4}, extr)});
  a.push_back(
      {"depth", npz::Array::f8({n, static_cast<size_t>(H), static_cast<size_t>(W)}, depth)});
  a.push_back(
      {"depth_conf", npz::Array::f4({n, static_cast<size_t>(H), static_cast<size_t>(W)}, conf)});
  a.push_back({"src_size", npz::Array::i8({2}, src)});
  npz::save_npz(s.recon.string(), a, false);

  // The logo: an opaque box on a transparent canvas.
  cv::Mat logo(spec.logo_canvas, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  cv::rectangle(logo, spec.logo_box, cv::Scalar(30, 40, 220, 255), cv::FILLED);
  // The inner bar sits 1/8 of the width in, across the middle third of the height, and is 3/4
  // wide. Example: box 50, 50, 300, 100 gives 87, 83, 225, 33.
  const cv::Rect inner(spec.logo_box.x + spec.logo_box.width / 8,
                       spec.logo_box.y + spec.logo_box.height / 3, spec.logo_box.width * 3 / 4,
                       spec.logo_box.height / 3);
  cv::rectangle(logo, inner, cv::Scalar(250, 250, 250, 255), cv::FILLED);
  cv::imwrite(s.logo.string(), logo);

  // The true logo rectangle on the front face and its quad on the seed frame.
  const double phi = spec.logo_turn_deg * kPi / 180.0;
  // The width axis ax and height axis bx, turned by phi within the front face.
  const Vec3 ax(std::cos(phi), std::sin(phi), 0), bx(-std::sin(phi), std::cos(phi), 0);
  const Vec3 c(spec.logo_centre.x(), spec.logo_centre.y(), -spec.half.z());
  const double hw = spec.logo_w / 2, hh = spec.logo_h / 2;
  // Corners are listed in the order TL, TR, BR, BL that Scene::logo3d documents.
  s.logo3d.row(0) = (c - ax * hw - bx * hh).transpose();
  s.logo3d.row(1) = (c + ax * hw - bx * hh).transpose();
  s.logo3d.row(2) = (c + ax * hw + bx * hh).transpose();
  s.logo3d.row(3) = (c - ax * hw + bx * hh).transpose();
  pyjson::Value quad = pyjson::Value::array();
  for (int k = 0; k < 4; ++k) {
    const cv::Point2d p = s.project_src(spec.seed, s.logo3d.row(k).transpose());
    quad.push_back(pyjson::Value::array({p.x, p.y}));
  }
  pyjson::Value kase =
      pyjson::Value::object({{"seed_frame", s.frame_numbers[spec.seed]}, {"logo_quad", quad}});
  // Keys in case_extra overwrite seed_frame or logo_quad when they share a name.
  for (const auto& [k, v] : spec.case_extra.as_object()) kase.set(k, v);
  fileio::write_atomic(s.kase.string(), pyjson::dumps(kase));
  return s;
}

}  // namespace lv::badgeset::testing
