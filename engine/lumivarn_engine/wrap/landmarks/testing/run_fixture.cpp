/*
 * Builds run folders for tests. graf1 is read once as grey; write_run warps it or a given source
 * per frame into JPEG frames, with PNG masks that default to full. Both oracles pipe a JSON
 * request list to a Python script and parse its stdout.
 */
#include "engine/lumivarn_engine/wrap/landmarks/testing/run_fixture.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "support/process.hpp"

namespace lv::landmarks::testing {

namespace fs = std::filesystem;

std::string graf_path() {
  return "/usr/share/doc/opencv-doc/examples/data/graf1.png";
}

const cv::Mat& graf_grey() {
  // The static is loaded on the first call only; if the file is missing it stays empty, and every
  // later call adds a failure.
  static const cv::Mat g = cv::imread(graf_path(), cv::IMREAD_GRAYSCALE);
  if (g.empty()) ADD_FAILURE() << "missing " << graf_path() << " (opencv-doc)";
  return g;
}

void write_frame(const fs::path& run, int f, const cv::Mat& picture) {
  fs::create_directories(run / names::frames_dir);
  const fs::path p = run / names::frames_dir / names::frame(f);
  // ASSERT inside a void helper returns from the helper only; the calling test continues.
  ASSERT_TRUE(cv::imwrite(p.string(), picture, {cv::IMWRITE_JPEG_QUALITY, 95})) << p;
}

void write_mask(const fs::path& run, int f, const cv::Mat& mask) {
  fs::create_directories(run / names::masks_dir);
  // Masks are PNG, lossless, so their 0/255 values survive, unlike the JPEG frames.
  const fs::path p = run / names::masks_dir / names::frame(f, "png");
  ASSERT_TRUE(cv::imwrite(p.string(), mask)) << p;
}

void write_run(const fs::path& run, int n, cv::Size size, const std::function<cv::Matx33d(int)>& h,
               const std::function<cv::Mat(int)>& mask, const cv::Mat& source) {
  for (int f = 0; f < n; ++f) {
    cv::Mat frame;
    // BORDER_REFLECT fills uncovered frame areas with mirrored picture instead of a flat colour.
    cv::warpPerspective(source.empty() ? graf_grey() : source, frame, cv::Mat(h(f)), size,
                        cv::INTER_LINEAR, cv::BORDER_REFLECT);
    write_frame(run, f, frame);
    write_mask(run, f, mask ? mask(f) : cv::Mat(size, CV_8U, cv::Scalar(255)));
  }
}

cv::Matx33d shift(double dx, double dy) {
  return {1, 0, dx, 0, 1, dy, 0, 0, 1};
}

pyjson::Value oracle(const pyjson::Value& requests) {
  const auto r = process::run({LV_PYTHON, std::string(LV_TEST_DIR) + "/landmark_oracle.py"},
                              pyjson::dumps(requests));
  EXPECT_EQ(r.status, 0) << r.err;
  // A non-zero exit fails the test and yields an empty array.
  return r.status == 0 ? pyjson::loads(r.out) : pyjson::Value::array();
}

}  // namespace lv::landmarks::testing
