// Clip render toolkit: the dark-object test and the logo blur sigma, beside the
// edge blur meter and the module settings (meter/edge_blur.hpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/lumivarn_engine/render/clipforge/meter/edge_blur.hpp"

namespace lv::clipforge {

constexpr double DARK_LEVEL = 0.4;

// Whether the object of a clip is dark: median over up to `samples` frames of
// the 95th-percentile grey inside the mask, below `dark` (fraction of white).
// `visible`: nullopt, or per-frame flags of the frames that may be sampled.
bool object_is_dark(const std::string& frames, const std::string& masks,
                    const std::optional<std::vector<bool>>& visible, int n,
                    double dark = DARK_LEVEL, int samples = 8);

// Gaussian sigma for the warped logo from the object's defocus (nullopt or
// non-finite: 0.6), the warp's own blur removed in quadrature, at least `floor`.
double logo_blur_sigma(std::optional<double> defocus, std::optional<double> floor = std::nullopt,
                       std::optional<double> warp = std::nullopt);

}  // namespace lv::clipforge
