/*
 * Checks EncoderPipe::command's argument lists without running ffmpeg. Each expected list is built
 * from a shared input head plus either a single-output tail or a split tail with a preview output,
 * and it must match exactly. The cases cover frame-rate formatting, previews that must fall back
 * to one output, and odd sizes rounded up to even ones.
 */
#include "engine/lumivarn_engine/render/clipforge/encoder_pipe.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace lv::clipforge {
namespace {

using Strings = std::vector<std::string>;

// Must equal finepass::ENCODE_ARGS_FAST item for item, since command inserts that list verbatim;
// this includes the bt709 tags and the +faststart flag.
const Strings FAST = {"-c:v",        "libx264", "-preset",          "fast",
                      "-crf",        "18",      "-pix_fmt",         "yuv420p",
                      "-colorspace", "bt709",   "-color_primaries", "bt709",
                      "-color_trc",  "bt709",   "-movflags",        "+faststart"};
// The preview's own encode arguments, which command takes from finepass::ENCODE_ARGS_PREVIEW.
const Strings PREVIEW = {"-c:v", "libx264", "-preset",  "veryfast",
                         "-crf", "18",      "-pix_fmt", "yuv420p"};

// size is "WxH" and rate is the three-decimal string, e.g. "1920x1080" and "25.000".
Strings head(const std::string& size, const std::string& rate) {
  return {"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt",
          "bgr24",  "-s", size,    "-r", rate, "-i",       "-"};
}
Strings single(const std::string& size, const std::string& rate) {
  Strings s = head(size, rate);
  s.insert(s.end(), {"-vf", "scale=out_color_matrix=bt709:out_range=tv"});
  s.insert(s.end(), FAST.begin(), FAST.end());
  s.push_back(process::ffmpeg_path("out/result.mp4"));
  return s;
}
// small is in the scale filter's "W:H" form, e.g. "960:540".
Strings split(const std::string& size, const std::string& rate, const std::string& small) {
  Strings s = head(size, rate);
  s.insert(s.end(), {"-filter_complex",
                     "[0:v]scale=out_color_matrix=bt709:out_range=tv,split=2[a][b];[b]scale=" +
                         small + ":flags=area[c]",
                     "-map", "[a]"});
  s.insert(s.end(), FAST.begin(), FAST.end());
  // The main output path has to sit between its encode arguments and the second -map, in that
  // order.
  s.insert(s.end(), {process::ffmpeg_path("out/result.mp4"), "-map", "[c]"});
  s.insert(s.end(), PREVIEW.begin(), PREVIEW.end());
  s.push_back(process::ffmpeg_path("out/preview.mp4"));
  return s;
}

TEST(EncoderPipe, CommandLines) {
  struct Case {
    const char* what;
    double fps;
    int w, h;
    std::optional<PreviewSpec> preview;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"no preview", 25, 1920, 1080, std::nullopt, single("1920x1080", "25.000")},
      {"24 fps", 24, 640, 360, std::nullopt, single("640x360", "24.000")},
      {"29.97 fps", 29.97, 640, 360, std::nullopt, single("640x360", "29.970")},
      {"preview without a path", 30, 640, 360, PreviewSpec{"", {320, 180}},
       single("640x360", "30.000")},
      {"preview of the video's own size", 30, 640, 360, PreviewSpec{"out/preview.mp4", {640, 360}},
       single("640x360", "30.000")},
      {"preview", 30, 1920, 1080, PreviewSpec{"out/preview.mp4", {960, 540}},
       split("1920x1080", "30.000", "960:540")},
      // Odd sizes go up to even ones: the frames are padded, the preview scaled.
      {"odd frame", 25, 641, 361, std::nullopt, single("642x362", "25.000")},
      {"odd preview", 25, 1281, 721, PreviewSpec{"out/preview.mp4", {641, 361}},
       split("1282x722", "25.000", "642:362")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases use "out/result.mp4", because single and split build the expected lists with that
    // path.
    EXPECT_EQ(EncoderPipe::command("out/result.mp4", c.fps, c.w, c.h, c.preview), c.want);
  }
}

}  // namespace
}  // namespace lv::clipforge
