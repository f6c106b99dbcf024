// A synthetic finished run for the audit's tests and benchmark: a light box
// (the object) on a darker wall, a dark lettered logo sliding along it, the
// source frames, object masks, quads, run files, the logo and optionally the
// rendered clip (encoded with the ffmpeg program).
#pragma once

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/quality/spotaudit/spotaudit.hpp"
#include "engine/picture/homography.hpp"
#include "support/process.hpp"
#include "support/pyjson.hpp"

namespace lv::spotaudit::testing {

namespace fs = std::filesystem;

struct RunSetup {
  int W = 320, H = 240;
  int frames = 12;
  cv::Rect object{40, 40, 240, 160};  // the box, in frame pixels
  double logo_w = 96, logo_h = 32;    // the quad's size
  double x0 = 80, y = 100, dx = 2.0;  // the quad's top-left in frame 0 and its motion per frame
  int logo_grey = 25;                 // grey level of the logo's ink
  bool render = true;                 // write the rendered clip
  bool lossless = true;               // lossless x264 (exact tests) or crf 18 (benchmark)
  std::string case_json = R"({"surface": "flat_edged", "seed_frame": 3})";
  std::string meta_json = R"({"mode": "rigid", "seed_local": 3})";
};

// Logo: dark letters-like blocks "as a word" over a transparent background, 8-bit BGRA.
inline cv::Mat synthetic_logo(int grey = 25) {
  cv::Mat logo(60, 180, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  // Four glyph blocks of one height and top (the letters) and an underline bar.
  for (int i = 0; i < 4; ++i) {
    cv::rectangle(logo, cv::Rect(10 + i * 42, 8, 30, 36), cv::Scalar(grey, grey, grey, 255),
                  cv::FILLED);
    cv::rectangle(logo, cv::Rect(18 + i * 42, 16, 14, 20), cv::Scalar(0, 0, 0, 0), cv::FILLED);
  }
  cv::rectangle(logo, cv::Rect(10, 50, 160, 6), cv::Scalar(grey, grey, grey, 255), cv::FILLED);
  return logo;
}

inline Quad quad_at(const RunSetup& s, int f) {
  const double x = s.x0 + s.dx * f, y = s.y;
  return {cv::Point2d(x, y), cv::Point2d(x + s.logo_w, y), cv::Point2d(x + s.logo_w, y + s.logo_h),
          cv::Point2d(x, y + s.logo_h)};
}

inline void write_text(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

// Writes the run into `run` (created) and the logo into its parent folder.
inline void make_run(const fs::path& run, const RunSetup& s) {
  fs::create_directories(run / names::frames_dir);
  fs::create_directories(run / names::masks_dir);
  const cv::Mat logo = synthetic_logo(s.logo_grey);
  cv::Mat premult;
  logo.convertTo(premult, CV_32FC4, 1.0 / 255);
  for (auto it = premult.begin<cv::Vec4f>(); it != premult.end<cv::Vec4f>(); ++it) {
    for (int k = 0; k < 3; ++k) (*it)[k] *= 255 * (*it)[3];
  }
  cv::imwrite((run.parent_path() / names::LOGO_FILE).string(), logo);

  // The rendered clip: raw BGR frames piped into the ffmpeg program.
  std::optional<process::Child> enc;
  if (s.render) {
    std::vector<std::string> argv = {"ffmpeg",
                                     "-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-y",
                                     "-f",
                                     "rawvideo",
                                     "-pix_fmt",
                                     "bgr24",
                                     "-s",
                                     std::to_string(s.W) + "x" + std::to_string(s.H),
                                     "-framerate",
                                     "30",
                                     "-i",
                                     "pipe:0",
                                     "-c:v",
                                     "libx264",
                                     "-threads",
                                     "1"};
    if (s.lossless) {
      argv.insert(argv.end(), {"-qp", "0", "-pix_fmt", "yuv444p"});
    } else {
      argv.insert(argv.end(), {"-crf", "18", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
    }
    argv.push_back(process::ffmpeg_path((run / names::RENDER_FILE).string()));
    process::Options o;
    o.argv = argv;
    o.in = process::Stdio::Pipe;
    o.err = process::Stdio::Pipe;
    enc = process::spawn(o);
  }
  pyjson::Value quads = pyjson::Value::object();
  for (int f = 0; f < s.frames; ++f) {
    cv::Mat img(s.H, s.W, CV_8UC3, cv::Scalar(70, 80, 90));
    img(s.object).setTo(cv::Scalar(200, 205, 210));
    cv::Mat mask = cv::Mat::zeros(s.H, s.W, CV_8U);
    mask(s.object).setTo(255);
    cv::imwrite((run / names::frames_dir / names::frame(f)).string(), img);
    cv::imwrite((run / names::masks_dir / names::frame(f, "png")).string(), mask);
    const Quad q = quad_at(s, f);
    pyjson::Value qv = pyjson::Value::array();
    for (const auto& p : q) qv.push_back(pyjson::Value::array({p.x, p.y}));
    quads.set(std::to_string(f), qv);
    if (s.render) {
      // Composite the logo under the quad, which holds the corners of its visible box.
      const picture::QuadF dst = picture::points_cast<float>(q);
      const cv::Mat H(picture::homography(picture::rect_quad(10.f, 8.f, 160.f, 48.f), dst));
      // Premultiplied, so that the logo's transparent surround does not darken its rim.
      cv::Mat warped;
      cv::warpPerspective(premult, warped, H, img.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                          cv::Scalar::all(0));
      cv::Mat out = img.clone();
      std::vector<cv::Point2f> corners(dst.begin(), dst.end());
      const cv::Rect box = cv::boundingRect(corners) & cv::Rect(0, 0, s.W, s.H);
      for (int r = box.y; r < box.br().y; ++r) {
        for (int c = box.x; c < box.br().x; ++c) {
          const cv::Vec4f l = warped.at<cv::Vec4f>(r, c);
          cv::Vec3b& o = out.at<cv::Vec3b>(r, c);
          for (int k = 0; k < 3; ++k) o[k] = cv::saturate_cast<uint8_t>(o[k] * (1 - l[3]) + l[k]);
        }
      }
      if (!enc->write_in(std::span<const char>(reinterpret_cast<const char*>(out.data),
                                               out.total() * out.elemSize()))) {
        throw std::runtime_error("ffmpeg stopped reading: " + enc->read_all_err());
      }
    }
  }
  write_text(run / names::QUADS_FILE, pyjson::dumps(quads));
  write_text(run / names::CASE_FILE, s.case_json);
  write_text(run / names::RUN_INFO_FILE, s.meta_json);

  if (enc) {
    enc->close_in();
    const std::string err = enc->read_all_err();
    if (enc->wait() != 0) throw std::runtime_error("ffmpeg failed: " + err);
  }
}

}  // namespace lv::spotaudit::testing
