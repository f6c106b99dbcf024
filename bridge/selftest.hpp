// The camera self-test: reads "Tarvin Camera" through PipeWire the way any
// camera program would, for a few seconds, counts frames, changes and
// placeholder pictures, keeps the last frame as PNG and leaves one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lv::bridge {

// What the self-test makes of the frames it sees.
struct FrameCounts {
  int frames = 0;
  int changed = 0;
  int placeholder = 0;
  std::vector<uint8_t> prev;  // samples of the previous frame
  bool has_prev = false;
};

// Samples every 4099th byte of a BGRA frame, colour bytes only (alpha is
// always 255 and would dilute both tests): a placeholder frame has more than
// 9/10 of its samples at 28; a frame has changed when its samples differ
// from the previous frame's by more than 0.5 on average.
void count_frame(FrameCounts& counts, const uint8_t* data, size_t size, size_t stride,
                 size_t width);

// "selftest: N frames in 5 s (R fps) WxH, changed c/(N-1), placeholder p<note>"
std::string selftest_line(int frames, double seconds, const std::string& size, int changed,
                          int placeholder, const std::string& note);

// ["a", "b"]
std::string name_list(const std::vector<std::string>& names);

class CameraSelfTest : public std::enable_shared_from_this<CameraSelfTest> {
 public:
  CameraSelfTest();
  ~CameraSelfTest();
  CameraSelfTest(const CameraSelfTest&) = delete;
  CameraSelfTest& operator=(const CameraSelfTest&) = delete;

  // Opens the camera and starts reading. The failure line when the camera
  // is missing or cannot be opened, else nothing (call finish after
  // `seconds`).
  std::optional<std::string> open(const std::string& png_path, double seconds);
  // Stops reading, writes the PNG and answers the result line.
  std::string finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide self-test behind lv_selftest_start / lv_selftest_result,
// with the duration as a parameter (lv_selftest_start uses 5 s).
void selftest_start(const std::string& png_path, double seconds);
std::string selftest_result();

}  // namespace lv::bridge
