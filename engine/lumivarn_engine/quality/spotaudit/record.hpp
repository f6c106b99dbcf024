// Placement audit: the record of one measured run and its .npz archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine/lumivarn_engine/quality/spotaudit/constants.hpp"

namespace lv::spotaudit {

// ---- placement record ---------------------------------------------------------------

// What measure() finds in one run. Per-frame series have one entry per
// measured frame (ascending); canvas planes are 8-bit of logo_canvas(aspect).
struct PlacementRecord {
  std::vector<int64_t> frames;
  std::vector<double> qw, qh;  // quad width / height, px
  std::vector<double> obj_along,
      obj_across;                    // object extent along/across the logo, NaN if unmeasured
  std::vector<double> obj_w, obj_h;  // object extent in x / y
  std::vector<double> tilt;          // degrees, NaN without an edge line
  std::vector<cv::Mat> src_L, out_L, mask;  // canvas planes (L* 0..100, L*, 0/1)
  std::optional<double> tilt_seed;          // absent when the seed frame was not measured
  int64_t W = 0, H = 0, n = 0, n_visible = 0;
  double aspect = 1.0;
  double letter_frac = -1.0;   // -1.0: no letters
  cv::Mat alpha_r, letters_r;  // logo alpha / letters at the canvas logo size
  std::string mode = "rigid";
  std::string surface = "generic";
  int64_t hint_frame = -1;
  std::vector<double> hint_box = {0.0, 0.0, 0.0, 0.0};
  // The first frame picture or mask a sampled frame lacked (not saved).
  std::string missed;
};

// Compressed .npz readable by numpy.load(allow_pickle=False); ".npz" is
// appended when missing; an existing file is replaced atomically.
void save(const PlacementRecord& rec, const fs::path& path);
// Reads what save() writes. Throws lv::npz::Error or std::runtime_error
// naming the member on a missing or malformed member.
PlacementRecord load(const fs::path& path);

}  // namespace lv::spotaudit
