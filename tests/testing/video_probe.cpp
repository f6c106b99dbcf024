/*
 * Asks ffprobe for the first video stream as JSON and copies its fields into a VideoProbe; it also
 * draws gradient frames for tests to encode.
 */
#include "tests/testing/video_probe.hpp"

#include "support/process.hpp"
#include "support/pyjson.hpp"

namespace lv::testing {

VideoProbe probe_video(const std::string& file) {
  // -count_frames makes ffprobe decode the whole stream to fill nb_read_frames, so the call takes
  // as long as a full decode.
  const auto r = process::run(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
       "stream=codec_name,pix_fmt,color_space,width,height,nb_read_frames,r_frame_rate", "-of",
       "json", process::ffmpeg_path(file)});
  VideoProbe p;
  // A failed ffprobe run, or a file without a stream, gives the all-empty probe.
  if (r.status != 0) return p;
  const pyjson::Value v = pyjson::loads(r.out);
  const pyjson::Value* streams = v.find("streams");
  if (!streams || streams->size() == 0) return p;
  const pyjson::Value& s = streams->at(size_t{0});
  // Missing or wrongly typed fields read as empty text or 0.
  auto text = [&s](const char* k) {
    const pyjson::Value* x = s.find(k);
    return x && x->is_string() ? x->as_string() : std::string();
  };
  auto number = [&s](const char* k) {
    const pyjson::Value* x = s.find(k);
    return x && x->is_int() ? static_cast<int>(x->as_int()) : 0;
  };
  p.codec = text("codec_name");
  p.pix_fmt = text("pix_fmt");
  p.colour = text("color_space");
  p.rate = text("r_frame_rate");
  p.w = number("width");
  p.h = number("height");
  // ffprobe's JSON carries the frame count as a string, so it is parsed here.
  const std::string n = text("nb_read_frames");
  p.frames = n.empty() ? 0 : std::stoi(n);
  return p;
}

cv::Mat gradient_frame(cv::Size size, int i) {
  cv::Mat f(size, CV_8UC3);
  // Position is scaled to 0 to 254, never 255: at width 256, x = 128 gives 127; red steps by 4 per
  // frame and wraps, so i = 32 gives 0.
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x)
      f.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x * 255 / size.width), uchar(y * 255 / size.height),
                                        uchar((128 + 4 * i) % 256));
  return f;
}

}  // namespace lv::testing
