// The command: its run start and the stages of a run in this process, in order.
#include <ostream>

#include <opencv2/core.hpp>

#include <opencv2/core/utility.hpp>

#include "engine/lumivarn_engine/config/config.hpp"
#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/render/clipforge/clip_run.hpp"
#include "engine/lumivarn_engine/render/clipforge/parallel.hpp"
#include "engine/lumivarn_engine/render/clipforge/temp_videos.hpp"
#include "engine/lumivarn_engine/render/clipforge/toolkit.hpp"
#include "support/fileio.hpp"
#include "support/process.hpp"
#include "support/pyfmt.hpp"

namespace lv::clipforge {

void render_clip(const Options& o, int frame_count, const shirtink::WriterFactory& writers,
                 std::ostream& out) {
  if (o.frame_range) {  // checked before anything is read or encoded
    const auto [f0, f1] = *o.frame_range;
    if (f0 < 0 || f1 > frame_count)
      throw CommandError("--frame-range " + std::to_string(f0) + " " + std::to_string(f1) +
                         " lies outside the clip's " + std::to_string(frame_count) + " frames");
    if (f1 <= f0)
      throw CommandError("--frame-range " + std::to_string(f0) + " " + std::to_string(f1) +
                         " holds no frame");
  }
  // Declared first, so its temporary files go only once the encoders ended.
  TempVideos videos(writers);
  ClipRun r(o, frame_count, out, videos.writers());
  read_inputs(r);
  if (hand_off_print_look(r)) {
    videos.commit();
    return;
  }
  build_quads(r);
  wrap_stage(r);
  quad_centres(r);
  cylinder_turn(r);
  measure_clip(r);
  if (o.measure_only) return;  // a parallel render's measuring child
  open_full_source(r);
  prepare_artwork(r);
  frame_loop(r);
  finish_run(r);
  // A geometry-only run's video is empty, and it still replaces an earlier one:
  // the side files beside it are this run's.
  videos.commit();
  r.out << names::DONE_MARK << " " << r.n << "\n";
}

double wobble_max() {
  static const double v = config::config_value("clipforge", "WOBBLE_MAX").as_double();
  return v;
}

int run_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                const shirtink::WriterFactory& writers) {
  try {
    load_settings();
    wobble_max();
  } catch (const std::exception& e) {
    err << "clipforge: " << e.what() << "\n";
    return 1;
  }
  Options o;
  try {
    o = parse_options(args);
  } catch (const cli::Exit& e) {
    out << e.out;
    err << e.err;
    return e.code;
  }
  try {
    const char* threads_env = std::getenv("LUMIVARN_RENDER_THREADS");
    const std::string threads = threads_env ? threads_env : "4";
    const std::optional<int64_t> t = pyfmt::parse_int(threads);
    if (!t || *t < INT32_MIN || *t > INT32_MAX)
      throw CommandError("LUMIVARN_RENDER_THREADS: invalid literal for int() with base 10: " +
                         pyfmt::repr_str(threads));
    cv::setNumThreads(process::capped_threads(*t));
    // The run's files must never land among the pictures it reads.
    for (const auto& [name, folder] :
         {std::pair<const char*, const std::string&>{"--frames", o.frames}, {"--masks", o.masks}})
      if (fileio::same_file(o.out, folder))
        throw std::runtime_error("--out " + o.out + " is the " + name +
                                 " folder: the render would write among its inputs");
    const int frame_count = count_frames(o.frames);
    if (render_parallel(o, frame_count, args, out)) return 0;
    render_clip(o, frame_count, writers, out);
  } catch (const CommandError& e) {
    out.flush();
    err << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    out.flush();
    err << "clipforge: " << e.what() << "\n";
    return 1;
  }
  out.flush();
  return 0;
}

}  // namespace lv::clipforge
