// Test helpers of the clip pipeline: a recording encoder, environment
// switches set for one scope, and the clip's run with its printed lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_pipeline.hpp"
#include "engine/lumivarn_engine/render/clipforge/meter/edge_blur.hpp"
#include "tests/fixtures/cloth/cloth_clip.hpp"

namespace lv::shirtink::testing {

// Everything the pass handed to its encoder.
struct Recording {
  std::string path;
  double fps = 0;
  int w = 0, h = 0;
  std::optional<PreviewSpec> preview;
  std::vector<cv::Mat> frames;
  bool released = false;
  int made = 0;
};

class RecordingWriter : public FrameWriter {
 public:
  explicit RecordingWriter(std::shared_ptr<Recording> r) : r_(std::move(r)) {}
  void write(const cv::Mat& frame) override {
    ASSERT_EQ(frame.type(), CV_8UC3);
    ASSERT_EQ(frame.cols, r_->w);
    ASSERT_EQ(frame.rows, r_->h);
    r_->frames.push_back(frame.clone());
  }
  void release() override { r_->released = true; }

 private:
  std::shared_ptr<Recording> r_;
};

inline WriterFactory recording_factory(std::shared_ptr<Recording> r) {
  return [r](const std::string& path, double fps, int w, int h,
             const std::optional<PreviewSpec>& preview) -> std::unique_ptr<FrameWriter> {
    r->path = path;
    r->fps = fps;
    r->w = w;
    r->h = h;
    r->preview = preview;
    ++r->made;
    return std::make_unique<RecordingWriter>(r);
  };
}

// The clip render command's meter: the toolkit's edge blur.
inline EdgeMeter toolkit_meter() {
  return [](const cv::Mat& gray, const cv::Mat& mask, cv::Point2d c, double size,
            std::optional<cv::Point2d> motion) {
    const clipforge::EdgeBlur b = clipforge::measure_edge_blur(gray, mask, c, size, motion);
    return std::pair{b.defocus, b.motion_length.value_or(std::nan(""))};
  };
}

// Sets (or, with nullopt, unsets) environment variables until it goes.
class ScopedEnv {
 public:
  ScopedEnv(std::map<std::string, std::optional<std::string>> vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      old_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      set(k, v);
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : old_) set(k, v);
  }

 private:
  static void set(const std::string& k, const std::optional<std::string>& v) {
    if (v)
      ::setenv(k.c_str(), v->c_str(), 1);
    else
      ::unsetenv(k.c_str());
  }
  std::map<std::string, std::optional<std::string>> old_;
};

// The pipeline's switches, all unset unless given.
inline ScopedEnv print_env(std::map<std::string, std::optional<std::string>> vars = {}) {
  for (const char* k : {"PRINT_FOLDS", "PRINT_DEFORM_ONLY", "PRINT_FRAMES", "PRINT_ABL"})
    vars.try_emplace(k, std::nullopt);
  return ScopedEnv(std::move(vars));
}

inline ClipOptions options_for(const fixtures::ClothClip& c, const std::string& out) {
  ClipOptions o;
  o.frames = c.frames;
  o.masks = c.masks;
  o.out = out;
  o.fps = 25.0;
  return o;
}

// Standard output of f(); the capture ends also when f throws.
template <class F>
std::string capture_stdout(F&& f) {
  ::testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

// Splits captured standard output into lines.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace lv::shirtink::testing
