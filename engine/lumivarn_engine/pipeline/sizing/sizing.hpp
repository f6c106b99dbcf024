// The clean-cap size of a rigid logo: how far the logo must shrink so that a
// clean patch of the object stays around it, and the report the landmark
// tracking reads ("scale").
//
// Stand-in: the rule that turns the seed picture, its mask and the logo's
// footprint into a cap is not ours to invent, so cap_from_hint caps nothing
// (1.0) and reports {"scale": 1.0}. Callers take it through CapFromHint, so
// the real rule, or a test's, drops in without touching them.
#pragma once

#include <functional>

#include <opencv2/core.hpp>

#include "engine/picture/quad.hpp"
#include "support/pyjson.hpp"

namespace lv::sizing {

struct Cap {
  double cap = 1.0;    // below 1 shrinks the logo about its centre
  pyjson::Value info;  // the report, written as the clean-cap file
};

// seed_img: the seed frame (8-bit BGR); seed_mask: its object mask (0/1,
// source size); footprint: the logo's corners in the seed frame, source
// pixels; logo_quad: the case's "logo_quad" as stored.
using CapFromHint =
    std::function<Cap(const cv::Mat& seed_img, const cv::Mat& seed_mask,
                      const picture::QuadD& footprint, const pyjson::Value& logo_quad)>;

Cap cap_from_hint(const cv::Mat& seed_img, const cv::Mat& seed_mask,
                  const picture::QuadD& footprint, const pyjson::Value& logo_quad);

}  // namespace lv::sizing
