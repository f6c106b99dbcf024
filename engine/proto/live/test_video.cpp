#include "engine/proto/live/test_video.hpp"

#include "support/process.hpp"
#include "support/pyjson.hpp"

namespace lv::live::testing {

VideoProbe probe_video(const std::string& file) {
  const auto r = process::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                               "-show_entries",
                               "stream=codec_name,pix_fmt,color_space,width,height,nb_read_frames",
                               "-of", "json", process::ffmpeg_path(file)});
  VideoProbe p;
  if (r.status != 0) return p;
  const pyjson::Value v = pyjson::loads(r.out);
  const pyjson::Value* streams = v.find("streams");
  if (!streams || streams->size() == 0) return p;
  const pyjson::Value& s = streams->at(size_t{0});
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
  p.w = number("width");
  p.h = number("height");
  const std::string n = text("nb_read_frames");
  p.frames = n.empty() ? 0 : std::stoi(n);
  return p;
}

}  // namespace lv::live::testing
