// Textured points on the object around a decal, in one reference frame:
// `find` places landmarks beside the decal for both axes, `find_features`
// places points in a band above its clean area. Both rank a point by the mean
// gradient in a template-sized window across the axis they measure, scaled
// down where the gradient along the other axis is weak, so edges and stripes
// along one image axis score nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "support/pyjson.hpp"

namespace lv::landmarks {

struct Landmark {
  cv::Point2d p;     // whole pixels of the reference frame
  std::string axis;  // "v" (ranked by the vertical gradient) or "u"
};

// At most `count` landmarks per axis, "v" ones first, each group strongest
// first; a pick weaker than 0.15 x its axis's first is dropped. Throws when
// the reference frame has no usable Quad or its frame or mask cannot be read.
std::vector<Landmark> find(const std::string& run, const pyjson::Value& quads, int64_t ref,
                           int count = 6);

// At most k points, strongest first, in the band 0.05 .. 0.75 clean-square
// heights above the clean square (side 1 / clean_cap) of the decal; picking
// stops under 0.2 x the first point's strength. Throws as find does.
std::vector<cv::Point2d> find_features(const std::string& run, const pyjson::Value& quads,
                                       int64_t ref, int k = 5);

}  // namespace lv::landmarks
