/*
 * Renders the synthetic scene and its ground truth. The face picture gets a texture, a brightness
 * edge and a seam, placed at decal-u positions in face pixels. Each frame warps it, and an
 * all-white mask, by h(f). quad maps the decal rectangle, shifted by slide(f), through the same
 * h(f). truth derives corner motion from h alone.
 */
#include "engine/lumivarn_engine/wrap/landmarks/testing/object_scene.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/wrap/landmarks/testing/run_fixture.hpp"
#include "support/process.hpp"

namespace lv::landmarks::testing {

namespace {
// A projective map, divided by the third coordinate.
cv::Point2d apply(const cv::Matx33d& h, cv::Point2d p) {
  const cv::Vec3d v = h * cv::Vec3d(p.x, p.y, 1.0);
  return {v[0] / v[2], v[1] / v[2]};
}
}  // namespace

cv::Mat ObjectScene::face_picture() const {
  cv::Mat g, out;
  cv::resize(graf_grey(), g, face, 0, 0, cv::INTER_AREA);
  // This maps grey 0..255 to 90..166.5.
  g.convertTo(out, CV_8U, 0.3, 90);  // mild texture around 128
  if (edge_u >= 0) {
    const int x = static_cast<int>(decal.x + edge_u * decal.width);
    // CV_8U addition saturates, so the bright side clips at 255.
    out.colRange(x, out.cols) += cv::Scalar(60);
  }
  if (seam_u >= 0) {
    const int x = static_cast<int>(decal.x + seam_u * decal.width);
    // The seam is 3 px wide, x - 1 to x + 1, so the seam cannot start at column 0.
    out.colRange(x - 1, x + 2).setTo(cv::Scalar(25));
  }
  return out;
}

picture::QuadD ObjectScene::quad(int f) const {
  const double s = slide(f);
  // The slide shifts the rectangle along face x before the homography, so it moves the decal on
  // the face and not the face.
  const auto r = picture::rect_quad(decal.x + s, decal.y, decal.width, decal.height);
  picture::QuadD q;
  for (size_t i = 0; i < 4; ++i) q[i] = apply(h(f), r[i]);
  return q;
}

pyjson::Value quad_json(const picture::QuadD& q) {
  pyjson::Array a;
  for (const auto& p : q) a.push_back(pyjson::Value::array({p.x, p.y}));
  return pyjson::Value(std::move(a));
}

pyjson::Value ObjectScene::quads(int n) const {
  pyjson::Value out = pyjson::Value::object();
  for (int f = 0; f < n; ++f) out.set(std::to_string(f), quad_json(quad(f)));
  return out;
}

void ObjectScene::write(const std::filesystem::path& run, int n) const {
  const cv::Mat pic = face_picture();
  // Nearest-neighbour warping keeps the mask at 0 or 255. Outside the face the picture is 40 and
  // the mask 0.
  const cv::Mat white(face, CV_8U, cv::Scalar(255));
  for (int f = 0; f < n; ++f) {
    cv::Mat frame_pic, mask;
    cv::warpPerspective(pic, frame_pic, cv::Mat(h(f)), frame, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        cv::Scalar(40));
    cv::warpPerspective(white, mask, cv::Mat(h(f)), frame, cv::INTER_NEAREST, cv::BORDER_CONSTANT,
                        cv::Scalar(0));
    write_frame(run, f, frame_pic);
    write_mask(run, f, mask);
  }
}

CornerMotion ObjectScene::truth(int f) const {
  // step carries frame-f points to frame f + 1. The corner displacements ignore any change of
  // slide.
  const cv::Matx33d step = h(f + 1) * h(f).inv();
  const auto q = quad(f);
  CornerMotion m;
  for (size_t i = 0; i < 4; ++i) m[i] = apply(step, q[i]) - q[i];
  return m;
}

pyjson::Value lines_oracle(const pyjson::Value& requests) {
  const auto r = process::run({LV_PYTHON, std::string(LV_TEST_DIR) + "/testing/lines_oracle.py"},
                              pyjson::dumps(requests));
  EXPECT_EQ(r.status, 0) << r.err;
  // On failure the test is marked failed and an empty array comes back, so callers go on.
  return r.status == 0 ? pyjson::loads(r.out) : pyjson::Value::array();
}

}  // namespace lv::landmarks::testing
