// A rigid object filmed under a known homography per frame: a box face with a
// mild texture (from graf1.png), a thin dark seam and one sharp brightness edge,
// and a decal Quad placed on it. Frames as JPEG, masks (the face) as PNG.
#pragma once

#include <filesystem>
#include <functional>

#include <opencv2/core.hpp>

#include "engine/lumivarn_engine/wrap/landmarks/object_motion.hpp"
#include "engine/picture/quad.hpp"
#include "support/pyjson.hpp"

namespace lv::landmarks::testing {

struct ObjectScene {
  cv::Size frame{480, 360};
  cv::Size face{400, 320};               // the box face, in its own pixels
  cv::Rect2d decal{120, 100, 160, 120};  // the decal on the face
  double seam_u = 0.4;                   // dark seam at this decal u (< 0: none)
  double edge_u = 0.7;                   // brighter face right of this u (< 0: none)
  // Face -> frame for frame f: a drift with a slow scale, shear and tilt.
  std::function<cv::Matx33d(int)> h = [](int f) {
    const double t = f;
    return cv::Matx33d(1, 0, 40 + 1.5 * t, 0, 1, 20 + 0.8 * t, 0, 0, 1) *
           cv::Matx33d(1 + 0.002 * t, 0.001 * t, 0, -0.001 * t, 1, 0, 2e-6 * t, 0, 1);
  };
  // The decal's slide on the face in frame f (face pixels, along x).
  std::function<double(int)> slide = [](int) { return 0.0; };

  cv::Mat face_picture() const;
  picture::QuadD quad(int f) const;  // the decal in frame f
  pyjson::Value quads(int n) const;  // {"0": [[x, y] x 4], ...}
  void write(const std::filesystem::path& run, int n) const;
  // Where the face's motion from f to f + 1 carries the decal's corners.
  CornerMotion truth(int f) const;
};

// Answers of lines_oracle.py (NumPy / OpenCV-Python) to a list of requests,
// in one interpreter run.
pyjson::Value lines_oracle(const pyjson::Value& requests);

// The Quad as the quads.json entry [[x, y], ...].
pyjson::Value quad_json(const picture::QuadD& q);

}  // namespace lv::landmarks::testing
