// Placement audit: the judge's limits and messages, the canvas and sampling
// constants, and the picture-layer names the audit speaks in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/picture/lab.hpp"
#include "engine/picture/logo_canvas.hpp"
#include "engine/picture/logo_letters.hpp"
#include "engine/picture/quad.hpp"

namespace lv::spotaudit {

namespace fs = std::filesystem;

// The four image points of the logo's corners: top-left, top-right,
// bottom-right, bottom-left (the images of the unit square's corners).
using Quad = picture::QuadD;
using picture::Canvas;
using picture::letter_frac;
using picture::letter_mask;
using picture::logo_canvas;
using picture::LogoLetters;
using picture::to_lab;
using picture::warp_logo;

// ---- constants -------------------------------------------------------------

// Ordered (key, value) tables: lookup by key, iteration in listed order.
using Limits = std::vector<std::pair<std::string, double>>;
using Messages = std::vector<std::pair<std::string, std::string>>;

// Default thresholds of the judge, one per failure code's test.
extern const Limits LIMITS;
// Lightness gradient (L* per pixel) above which a surface pixel is detail.
inline constexpr double DETAIL_GRAD = 2.5;
// Lightness difference below which an ink pixel does not stand out.
inline constexpr double INK_DL = 12.0;
using picture::CANVAS_PX;
// Largest number of evenly spread frames that measure() samples.
inline constexpr int64_t SAMPLE_FRAMES = 10;
// Failure code -> message.
extern const Messages FAIL_MESSAGES;
inline constexpr char NEVER_IN_VIEW[] = "logo never in view";

// Value under `key`; std::out_of_range naming the key when missing.
double limit(const Limits& limits, std::string_view key);
// Message of a failure code, nullptr when it has none.
const std::string* fail_message(std::string_view code);

}  // namespace lv::spotaudit
