// The README's offline example, line for line, from the checkout's folder
// (here a folder whose build/ is this build) on the clip the example makes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/fileio.hpp"
#include "support/process.hpp"
#include "support/pyjson.hpp"
#include "tests/testing/test_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The first ```sh block after the heading `heading`; empty when there is none.
std::string shell_block(const std::string& readme, const std::string& heading) {
  const size_t at = readme.find("\n" + heading + "\n");
  if (at == std::string::npos) return "";
  const size_t open = readme.find("\n```sh\n", at);
  if (open == std::string::npos) return "";
  const size_t body = open + 7;
  const size_t close = readme.find("\n```\n", body);
  if (close == std::string::npos) return "";
  return readme.substr(body, close - body + 1);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string frame_count(const fs::path& video) {
  auto r = lv::process::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                             "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                             lv::process::ffmpeg_path(video.string())});
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

// Frame `n` of a video, decoded by ffmpeg; empty when it has none.
cv::Mat frame_at(const fs::path& video, int n) {
  const fs::path png = video.parent_path() / ("frame_" + std::to_string(n) + ".png");
  const auto r = lv::process::run({"ffmpeg", "-loglevel", "error", "-y", "-i",
                                   lv::process::ffmpeg_path(video.string()), "-vf",
                                   "select=eq(n\\," + std::to_string(n) + ")", "-frames:v", "1",
                                   lv::process::ffmpeg_path(png.string())});
  return r.status == 0 ? cv::imread(png.string(), cv::IMREAD_COLOR) : cv::Mat();
}

TEST(Readme, OfflineExampleRunsFromAPlainVideo) {
  const std::string readme = lv::fileio::read_file(LV_SOURCE_DIR "/README.md");
  const std::string block = shell_block(readme, "## Offline: from a plain video");
  ASSERT_FALSE(block.empty()) << "no example under the heading";
  // The example names the programs this build made.
  const std::string bin = LV_BINARY_DIR;
  for (const std::string exe :
       {LV_CLIPFORGE_EXE, LV_SPOTAUDIT_EXE, LV_LIVE_EXE, LV_FEEDSCREEN_EXE, LV_PERSON_CLIP_EXE}) {
    ASSERT_EQ(exe.rfind(bin + "/", 0), 0u) << exe;
    EXPECT_NE(block.find("\"$B/" + exe.substr(bin.size() + 1) + "\""), std::string::npos)
        << exe << " is not the program the README runs";
  }

  const fs::path home = lv::testing::fresh_test_dir("readme_offline");
  fs::create_directory_symlink(bin, home / "build");
  fs::create_directories(home / "tmp");
  lv::process::Options o;
  o.argv = {"bash", "-euo", "pipefail", "-c", block};
  o.cwd = home.string();
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["TMPDIR"] = (home / "tmp").string();
  env.erase("LIVE_MODELS");
  o.env = env;
  const auto r = lv::process::run(o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  std::vector<fs::path> scratch;
  for (const auto& e : fs::directory_iterator(home / "tmp")) scratch.push_back(e.path());
  ASSERT_EQ(scratch.size(), 1u);
  const fs::path w = scratch[0];

  // clipforge's closing line, spotaudit's verdict on measured frames, the live
  // chain's timing line and the sticker's summary, in that order.
  const auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 4u) << r.out;
  EXPECT_EQ(out[0], "done 24");
  const auto verdict = lv::pyjson::loads(out[1]);
  EXPECT_EQ(verdict.at("stats").at("mode").as_string(), "cloth");
  EXPECT_GT(verdict.at("stats").at("frames").as_int(), 0) << out[1];
  // The product's logo writes its name in white: on the test pattern the
  // audit finds the letters hard to read, and finds nothing else.
  EXPECT_EQ(lv::pyjson::dumps(verdict.at("fails")), R"(["low_contrast"])") << out[1];
  EXPECT_EQ(lv::pyjson::loads(out[2]).at("frames").as_int(), 24);
  EXPECT_EQ(out[3].rfind("frames 24 spot (", 0), 0u) << out[3];

  for (const char* video : {"run/result.mp4", "printed/result.mp4", "wall/result.mp4"})
    EXPECT_EQ(frame_count(w / video), "24") << video;
  // The sticker shows at the spot the summary names, and the wall away from
  // it stays as it was: the share of pixels that changed clearly.
  int sx = 0, sy = 0, sw = 0, sh = 0;
  ASSERT_EQ(std::sscanf(out[3].c_str(), "frames 24 spot (%d, %d, %d, %d)", &sx, &sy, &sw, &sh), 4);
  const cv::Mat before = frame_at(w / "person.mp4", 20),
                after = frame_at(w / "wall/result.mp4", 20);
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(before.size(), after.size());
  const cv::Rect spot(sx, sy, sw, sh);
  ASSERT_EQ(spot & cv::Rect(0, 0, before.cols, before.rows), spot);
  EXPECT_NEAR(sx + sw / 2.0, 0.7 * before.cols, 2);
  EXPECT_NEAR(sy + sh / 2.0, 0.3 * before.rows, 2);
  const auto changed = [&](const cv::Rect& box) {
    cv::Mat diff, most;
    cv::absdiff(before(box), after(box), diff);
    cv::Mat ch[3];
    cv::split(diff, ch);
    most = cv::max(cv::max(ch[0], ch[1]), ch[2]);
    return cv::countNonZero(most > 40) / static_cast<double>(box.area());
  };
  EXPECT_GT(changed(spot), 0.1) << "no sticker at its spot";
  EXPECT_LT(changed(cv::Rect(20, 20, sw, sh)), 0.01) << "the wall changed away from the sticker";

  // One printed frame to look at.
  fs::create_directories(LV_BINARY_DIR "/tests/artifacts");
  const auto shot = lv::process::run(
      {"ffmpeg", "-loglevel", "error", "-y", "-i", (w / "run/result.mp4").string(), "-vf",
       "select=eq(n\\,12)", "-frames:v", "1", LV_BINARY_DIR "/tests/artifacts/readme_offline.png"});
  EXPECT_EQ(shot.status, 0) << shot.err;
  fs::remove_all(home);
}

}  // namespace
