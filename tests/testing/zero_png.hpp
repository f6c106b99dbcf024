// Hostile picture fixtures made at test time.
#pragma once

#include <string>

namespace lv::testing {

// An 8-bit RGBA PNG of w x h pixels, all zero: a few MB on disk for sizes that
// take gigabytes decoded (30000 x 30000 is 3.5 MB). Rows are built from one
// compressed band repeated, so making it costs about as much as one band.
void write_zero_png(const std::string& path, int w, int h);

// A 32 x 32 progressive JPEG with its last scan repeated until it has `scans`
// scans (libjpeg's own script gives 10).
std::string jpeg_with_scans(int scans);

}  // namespace lv::testing
