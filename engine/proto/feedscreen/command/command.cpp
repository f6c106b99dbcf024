// The `feedscreen` command: puts the wall sticker on every frame of a
// recorded clip (or of another video of the same clip given with --under) and
// writes out/result.mp4 in H.264.
#include "engine/proto/feedscreen/command/command.hpp"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "engine/proto/feedscreen/wall_sticker.hpp"
#include "engine/proto/live/gamma.hpp"
#include "engine/proto/live/seg_model.hpp"
#include "engine/proto/live/settings.hpp"
#include "support/cli.hpp"
#include "support/fileio.hpp"
#include "support/process.hpp"
#include "support/pyfmt.hpp"
#include "support/video_reader.hpp"

namespace fs = std::filesystem;

namespace lv::feedscreen {
namespace {

// Positional clip, logo and out are required. A --max-frames of 0 means no limit (see the frame
// loop). The --width default is the repr of DEFAULT_WALL_WIDTH, so it is parsed like a typed
// value.
lv::cli::Parser make_parser() {
  using lv::cli::Type;
  lv::cli::Parser p("feedscreen");
  p.add(lv::cli::option("clip"));
  p.add(lv::cli::option("logo"));
  p.add(lv::cli::option("out"));
  p.add(lv::cli::option("--max-frames", Type::Int, "0"));
  p.add(lv::cli::option("--plate"));
  p.add(lv::cli::option("--at", Type::Str, std::nullopt,
                        "x,y in 0..1: the sticker's centre (else: chosen by itself)"));
  p.add(
      lv::cli::option("--width", Type::Float, lv::pyfmt::repr(lv::feedscreen::DEFAULT_WALL_WIDTH)));
  p.add(lv::cli::option("--under", Type::Str, std::nullopt,
                        "a live result.mp4 of the same clip: the wall goes on it (both modes)"));
  return p;
}

// "x,y": two finite numbers, as Python's float() reads them.
std::optional<cv::Point2d> parse_at(const std::string& text) {
  // Exactly one comma is accepted: "0.5,0.3" gives (0.5, 0.3), while "0.5" or "0.1,0.2,0.3" give
  // nullopt.
  const size_t comma = text.find(',');
  if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos)
    return std::nullopt;
  const auto x = lv::pyfmt::parse_float(std::string_view(text).substr(0, comma));
  const auto y = lv::pyfmt::parse_float(std::string_view(text).substr(comma + 1));
  if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return std::nullopt;
  return cv::Point2d(*x, *y);
}

// Rounds the way pyfmt::round_to_int does; used for the heights of resized frames.
int nearest(double v) {
  return static_cast<int>(lv::pyfmt::round_to_int(v));
}

}  // namespace

int run(const std::vector<std::string>& argv) {
  const lv::cli::Parser parser = make_parser();
  lv::cli::Args args;
  try {
    // Help and parse errors arrive as an Exit carrying their own stdout, stderr and exit code,
    // which are passed through unchanged.
    args = parser.parse_or_throw(argv);
  } catch (const lv::cli::Exit& e) {
    std::cout << e.out;
    std::cerr << e.err;
    return e.code;
  }
  const std::string clip = args.str("clip"), logo = args.str("logo"), out = args.str("out");
  const int64_t max_frames = args.integer("max_frames");
  // All three outputs live in out. OpenCV writes result_raw.mp4, ffmpeg writes result.tmp.mp4, and
  // the temp file is renamed to result.mp4 only on success.
  const std::string raw = (fs::path(out) / "result_raw.mp4").string();
  const std::string result = (fs::path(out) / "result.mp4").string();
  const std::string encoding = (fs::path(out) / "result.tmp.mp4").string();
  std::vector<std::string> inputs = {clip, logo};
  if (!args.is_none("under")) inputs.push_back(args.str("under"));
  // An input that is the same file as an output would be overwritten or renamed over while it is
  // still read, so the run stops with exit 1 before touching anything.
  for (const std::string& input : inputs)
    for (const std::string& output : {raw, result, encoding})
      if (lv::fileio::same_file(input, output)) {
        std::cerr << "feedscreen: " << input << " is " << output
                  << ", an output of this run: it would be overwritten\n";
        return 1;
      }

  lv::live::SegModel seg;
  std::optional<cv::Point2d> at;
  if (!args.is_none("at")) {
    at = parse_at(args.str("at"));
    if (!at) {
      std::cerr << parser.format_usage() << "feedscreen: error: argument --at: expected x,y: "
                << lv::pyfmt::repr_str(args.str("at")) << "\n";
      return 2;
    }
    // Shares of the frame's width and height: anything else lands off the picture.
    if (at->x < 0 || at->x > 1 || at->y < 0 || at->y > 1) {
      std::cerr << "feedscreen: error: argument --at: x and y must lie in 0..1: "
                << lv::pyfmt::repr_str(args.str("at")) << "\n";
      return 2;
    }
  }
  std::optional<std::string> plate;
  if (!args.is_none("plate")) plate = args.str("plate");
  // When at is nullopt, the sticker chooses its spot from the frames.
  WallSticker sticker(logo, plate, args.number("width"), at);

  // Read by absolute "file:" path: no image-sequence pattern or protocol in
  // the name is ever interpreted.
  lv::VideoReader cap(clip);
  std::optional<lv::VideoReader> under;
  if (!args.is_none("under")) under.emplace(args.str("under"));
  // A clip beyond the frame limit ends the run with its one line.
  const auto refused = [](const lv::VideoReader& r) {
    if (r.refusal().empty()) return false;
    std::cerr << "feedscreen: " << r.refusal() << "\n";
    return true;
  };
  // Refusals are checked before the output directory is created, so a refused clip leaves nothing
  // behind.
  if (refused(cap) || (under && refused(*under))) return 1;
  double fps = cap.fps();
  // NaN fails fps > 0, so a reported 0, a negative value, NaN or infinity all fall back to 25.
  if (!(fps > 0) || !std::isfinite(fps)) fps = 25;
  fs::create_directories(out);
  // An interrupted run leaves neither of its temporary videos.
  lv::process::remove_on_interrupt(raw);
  lv::process::remove_on_interrupt(encoding);

  cv::VideoWriter writer;
  int64_t count = 0;
  bool person_seen = false;  // anywhere in any frame, as the keep-out reads the map
  for (;;) {
    auto [ok, frame] = cap.read();
    // A failed read is either a refusal (exit 1) or the clip's end (leave the loop).
    if (!ok) {
      if (refused(cap)) return 1;
      break;
    }
    // This test runs after a read. With --max-frames 10, the 11th frame is read and then dropped.
    if (max_frames != 0 && count >= max_frames) break;
    if (const auto refusal = lv::live::frame_size_refusal(frame.cols, frame.rows)) {
      std::cerr << "feedscreen: " << *refusal << "\n";
      return 1;
    }
    // Only wider frames shrink. The new height keeps the aspect ratio: rows * FULL_WIDTH / cols,
    // rounded to the nearest integer.
    if (frame.cols > lv::live::FULL_WIDTH) {
      cv::Mat shrunk;
      const int h = nearest(static_cast<double>(frame.rows) * lv::live::FULL_WIDTH / frame.cols);
      cv::resize(frame, shrunk, cv::Size(lv::live::FULL_WIDTH, h), 0, 0, cv::INTER_AREA);
      frame = shrunk;
    }
    cv::Mat work;
    // The WORK_WIDTH copy feeds only the segmenter. The sticker is drawn on the full-size frame.
    const int wh = nearest(static_cast<double>(frame.rows) * lv::live::WORK_WIDTH / frame.cols);
    cv::resize(frame, work, cv::Size(lv::live::WORK_WIDTH, wh), 0, 0, cv::INTER_LINEAR);
    const lv::live::SegProbs probs = seg(lv::live::auto_gamma_lut(work));
    cv::Mat person;
    cv::extractChannel(probs, person, lv::live::kBackground);
    // The person probability is taken as 1 minus the background channel.
    person = 1.0 - person;
    // Once any pixel of any frame exceeds 0.5 this stays true. It only picks the final hint
    // message.
    if (!person_seen) {
      double top = 0;
      cv::minMaxLoc(person, nullptr, &top);
      person_seen = top > 0.5;
    }

    cv::Mat base = frame, extra;
    // If the --under video ends before the clip, extra stays empty and the clip frame itself is
    // used. A refusal from it still ends the run.
    if (under) {
      auto [more, next] = under->read();
      if (!more && refused(*under)) return 1;
      if (more) extra = next;
    }
    if (!extra.empty()) {
      // The under frame is brought to the clip frame's size. The person map still comes from the
      // clip, not from this frame.
      if (extra.size() != frame.size())
        cv::resize(extra, base, frame.size(), 0, 0, cv::INTER_LINEAR);
      else
        base = extra;
    }
    const cv::Mat done = sticker(base, person);
    // The writer opens on the first frame because the output size is known only then. It writes
    // mp4v, which is re-encoded afterwards.
    if (!writer.isOpened()) {
      writer.open(lv::process::ffmpeg_path(raw), cv::CAP_FFMPEG,
                  cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps, done.size());
      if (!writer.isOpened()) throw std::runtime_error("cannot write " + raw);
    }
    writer.write(done);
    ++count;
  }
  // With no frame there is no writer and no raw file, so there is nothing to encode.
  if (count == 0) {
    std::cerr << "feedscreen: no frame read from " << clip << "\n";
    return 1;
  }
  // Released first so that ffmpeg reads a finished raw file.
  writer.release();

  int status = 0;
  try {
    lv::process::Options encode;
    // The raw file is re-encoded to H.264 (yuv420p, CRF 20) at the temp path. -y overwrites a temp
    // file left over from an earlier run.
    encode.argv = {
        "ffmpeg",  "-loglevel", "error",   "-y",   "-i", lv::process::ffmpeg_path(raw),     "-c:v",
        "libx264", "-pix_fmt",  "yuv420p", "-crf", "20", lv::process::ffmpeg_path(encoding)};
    encode.own_group = true;  // a Ctrl-C is this command's to handle
    const lv::process::RunResult r = lv::process::run(encode);
    std::cout << r.out << std::flush;
    std::cerr << r.err << std::flush;
    status = r.status;
  } catch (const std::system_error&) {
    status = 127;  // not found or not runnable, as a shell reports it
  }
  // The earlier result is replaced only by a finished one.
  if (status == 0) {
    fs::rename(encoding, result);
    ::unlink(raw.c_str());
  } else {
    ::unlink(encoding.c_str());
  }

  std::ostringstream line;
  // Prints, for example, "frames 120 spot (x, y, width, height)", or "spot None" when no spot was
  // placed.
  line << "frames " << count << " spot ";
  if (sticker.spot)
    line << "(" << sticker.spot->x << ", " << sticker.spot->y << ", " << sticker.spot->width << ", "
         << sticker.spot->height << ")";
  else
    line << "None";
  std::cout << line.str() << std::endl;
  // The hint appears only when no spot was found, no --at was given, and the sticker has already
  // seen SPOT_WAIT_FRAMES frames.
  if (!sticker.spot && !at && sticker.n >= SPOT_WAIT_FRAMES)
    std::cerr << (person_seen ? "feedscreen: no free wall spot was found beside the person"
                              : "feedscreen: no person was found in the clip, and no free wall "
                                "spot either")
              << ": --at X,Y places the sticker\n";
  // The failure is reported after the summary line, so the frame count is still shown.
  if (status != 0) {
    std::cerr << "feedscreen: re-encode failed (exit " << status << ")\n";
    return 1;
  }
  return 0;
}

}  // namespace lv::feedscreen
