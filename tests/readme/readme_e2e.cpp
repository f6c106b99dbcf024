// The README's offline example, line for line, from the checkout's folder
// (here a folder whose build/ is this build) on the clip the example makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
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

TEST(Readme, OfflineExampleRunsFromAPlainVideo) {
  const std::string readme = lv::fileio::read_file(LV_SOURCE_DIR "/README.md");
  const std::string block = shell_block(readme, "## Offline: from a plain video");
  ASSERT_FALSE(block.empty()) << "no example under the heading";
  // The example names the programs this build made.
  const std::string bin = LV_BINARY_DIR;
  for (const std::string exe :
       {LV_CLIPFORGE_EXE, LV_SPOTAUDIT_EXE, LV_LIVE_EXE, LV_FEEDSCREEN_EXE}) {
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
  EXPECT_EQ(verdict.at("fails").size(), 0u) << out[1];
  EXPECT_EQ(lv::pyjson::loads(out[2]).at("frames").as_int(), 24);
  EXPECT_EQ(out[3].rfind("frames 24 spot (", 0), 0u) << out[3];

  for (const char* video : {"run/result.mp4", "printed/result.mp4", "wall/result.mp4"})
    EXPECT_EQ(frame_count(w / video), "24") << video;
  // One printed frame to look at.
  fs::create_directories(LV_BINARY_DIR "/tests/artifacts");
  const auto shot = lv::process::run(
      {"ffmpeg", "-loglevel", "error", "-y", "-i", (w / "run/result.mp4").string(), "-vf",
       "select=eq(n\\,12)", "-frames:v", "1", LV_BINARY_DIR "/tests/artifacts/readme_offline.png"});
  EXPECT_EQ(shot.status, 0) << shot.err;
  fs::remove_all(home);
}

}  // namespace
