/*
 * Builds the on-disk inputs of a cloth clip render test and runs the clip command inside this
 * process. make_cloth_run writes the fixture clip, its quads as JSON keyed by frame index, a logo
 * PNG and an optional facing JSON under dir, then assembles the matching arguments. run passes
 * those arguments to run_command with a recording writer factory. clean_env unsets the command's
 * environment switches unless the caller sets them.
 */
#include "engine/lumivarn_engine/render/clipforge/testing/clip_scene.hpp"

#include <sstream>

#include <opencv2/imgcodecs.hpp>

#include "engine/lumivarn_engine/render/clipforge/clip_run.hpp"

#include "support/fileio.hpp"
#include "support/pyjson.hpp"

namespace lv::clipforge::testing {

ClothRun make_cloth_run(const std::filesystem::path& dir, int n, cv::Size size,
                        const std::optional<std::string>& facing, int logo_width, double speed) {
  ClothRun r;
  fixtures::ClothClipOptions opt;
  opt.n = n;
  opt.size = size;
  opt.speed = speed;
  r.clip = fixtures::make_cloth_clip(dir / "run", opt);
  // Keys are frame indices as strings: frame 0's four corners sit under "0" as [[x, y], ...].
  pyjson::Value q = pyjson::Value::object();
  for (int i = 0; i < n; ++i) {
    pyjson::Value pts = pyjson::Value::array();
    for (const auto& p : r.clip.quads[static_cast<size_t>(i)])
      pts.push_back(pyjson::Value::array({p.x, p.y}));
    q.set(std::to_string(i), pts);
  }
  r.quads = (dir / "quads_in.json").string();
  fileio::write_atomic(r.quads, pyjson::dumps(q));
  cv::Mat logo8;
  // Values are multiplied by 255 on conversion to four-channel 8-bit for the PNG.
  fixtures::cloth_logo(logo_width).convertTo(logo8, CV_8UC4, 255.0);
  r.logo = (dir / "logo.png").string();
  cv::imwrite(r.logo, logo8);
  r.out = (dir / "out").string();
  r.args = {"--quads",    r.quads,  "--frames", r.clip.frames, "--masks",
            r.clip.masks, "--logo", r.logo,     "--out",       r.out};
  if (facing) {
    r.facing = (dir / "facing_in.json").string();
    fileio::write_atomic(r.facing, *facing);
    r.args.insert(r.args.end(), {"--facing", r.facing});
  }
  return r;
}

Result run(const std::vector<std::string>& args,
           const std::shared_ptr<shirtink::testing::Recording>& rec) {
  std::ostringstream out, err;
  const int status = run_command(args, out, err, shirtink::testing::recording_factory(rec));
  return {status, out.str(), err.str()};
}

shirtink::testing::ScopedEnv clean_env(std::map<std::string, std::optional<std::string>> vars) {
  for (const char* k : {"LUMIVARN_RENDER_THREADS", "LUMIVARN_RENDER_WORKERS", "PRINT_FRAMES",
                        "LUMIVARN_NO_LOGO_UPSCALE", "NO_MBLUR", "NO_MASK", "NO_WOBBLE_GUARD"})
    vars.try_emplace(k, std::nullopt);
  return shirtink::testing::ScopedEnv(std::move(vars));
}

}  // namespace lv::clipforge::testing
