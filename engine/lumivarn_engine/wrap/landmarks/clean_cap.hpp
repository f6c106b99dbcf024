// The placement's scale cap of a run, read from its clean-cap side file.
#pragma once

#include <string>

namespace lv::landmarks {

// The "scale" member of run/artifacts/clean_cap.json clamped to [0.05, 1.0]
// (a value not above 0.05, NaN and false give 0.05; true gives 1.0). Never
// fails: no file, an unreadable or broken file, a top level that is not an
// object, or a scale that is not a number (text, null) give 1.0.
double clean_cap(const std::string& run);

}  // namespace lv::landmarks
