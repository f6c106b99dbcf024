/*
 * Unit tests of BlackBox covering ring capacity and trimming, what add() drops, a dump's frame
 * rate and Python-compatible states.json text, and a failed dump that leaves the ring alone. Dumps
 * here go through OpenCV's writer, with PATH pointed away from ffmpeg. Because the worker runs
 * asynchronously, each test polls until the expected entries appear.
 */
#include "engine/proto/feedhost/blackbox.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <thread>

#include "engine/proto/feedhost/test_files.hpp"
#include "support/fileio.hpp"
#include "support/process.hpp"

namespace lv::feedhost {
namespace {

namespace fs = std::filesystem;
namespace pj = lv::pyjson;
using namespace std::chrono_literals;

class BlackBoxTest : public ::testing::Test {
 protected:
  // Polls for up to 3 s (300 x 10 ms) until the worker has encoded n entries.
  static bool filled(const BlackBox& b, size_t n) {
    for (int i = 0; i < 300 && b.size() < n; ++i) std::this_thread::sleep_for(10ms);
    return b.size() == n;
  }
  // The dump through OpenCV's writer: no ffmpeg on the search path.
  static std::optional<std::string> dump_without_ffmpeg(BlackBox& b) {
    // PATH is put back on both the normal and the throwing path, so a failed dump cannot leak into
    // later tests.
    const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", "/nonexistent", 1);
    std::optional<std::string> r;
    try {
      r = b.dump();
    } catch (...) {
      ::setenv("PATH", old.c_str(), 1);
      throw;
    }
    ::setenv("PATH", old.c_str(), 1);
    return r;
  }

  testing::TempDir tmp;
  const fs::path& dir = tmp.path();
  cv::Mat frame = cv::Mat(48, 64, CV_8UC3, cv::Scalar(30, 120, 220));
};

TEST_F(BlackBoxTest, FewerThanTwoEntriesDumpNothing) {
  BlackBox b(30, dir.string());
  EXPECT_EQ(b.dump(), std::nullopt);
  b.add(1.0, frame, pj::Value::object());
  ASSERT_TRUE(filled(b, 1));
  EXPECT_EQ(b.dump(), std::nullopt);
  // The refused dumps created not even the data folder.
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(BlackBoxTest, TheRingKeepsNinetySecondsAtItsRate) {
  BlackBox def;
  EXPECT_EQ(def.capacity(), 2700u);
  BlackBox b(0.1, dir.string());  // int(90 * 0.1) = 9 entries
  ASSERT_EQ(b.capacity(), 9u);
  // Twelve entries into a ring of 9 keep t = 3 to 11, and the polling waits for the last one.
  for (int i = 0; i < 12; ++i) b.add(i, frame, pj::Value::object({{"i", i}}));
  for (int i = 0; i < 300 && (b.entries().empty() || b.entries().back().t != 11); ++i)
    std::this_thread::sleep_for(10ms);
  auto e = b.entries();
  ASSERT_EQ(e.size(), 9u);
  EXPECT_EQ(e.front().t, 3);
  EXPECT_EQ(e.front().state->at("i").as_int(), 3);
  // The stored picture is the JPEG of the frame.
  cv::Mat back = cv::imdecode(*e.back().jpeg, cv::IMREAD_COLOR);
  EXPECT_EQ(back.size(), frame.size());
  // A state that is no mapping, or an empty picture, is dropped without error.
  b.add(12, frame, pj::Value(3));
  b.add(13, cv::Mat(), pj::Value::object());
  b.add(14, frame, pj::Value::object());
  // Waiting for t = 14 is enough: the queue is first in, first out, so the empty picture was
  // handled before it.
  for (int i = 0; i < 300 && b.entries().back().t != 14; ++i) std::this_thread::sleep_for(10ms);
  for (auto& x : b.entries()) EXPECT_TRUE(x.t != 12 && x.t != 13);
  // An analysis-size picture: only its JPEG's bytes are held, not the
  // encoder's spare room (2700 of them would hold up to twice as much).
  cv::Mat detailed(540, 960, CV_8UC3);
  cv::randu(detailed, 0, 255);
  b.add(15, detailed, pj::Value::object());
  for (int i = 0; i < 300 && b.entries().back().t != 15; ++i) std::this_thread::sleep_for(10ms);
  for (const BlackBox::Entry& x : b.entries()) EXPECT_EQ(x.jpeg->capacity(), x.jpeg->size());
}

TEST_F(BlackBoxTest, SameTimesGiveRate1000AndStatesInPythonsText) {
  BlackBox b(30, dir.string());
  b.add(
      5.25, frame,
      pj::Value::object(
          {{"quad_an", pj::Value::array({pj::Value::array({1.5, 2.0}), pj::Value::array({3, 4})})},
           {"facing", 0.9},
           {"vis", nullptr},
           {"look", pj::Value::object({{"name", "\xc3\xa9"}})}}));
  // Equal times floor the span to 0.001 s, giving fps 1000.0. The second state's "t": 99 becomes
  // 0.0 where it stood, while the first state gets "t" appended last.
  b.add(5.25, frame, pj::Value::object({{"t", 99}, {"S", 1.0}}));
  ASSERT_TRUE(filled(b, 2));
  auto folder = dump_without_ffmpeg(b);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(fs::path(*folder).filename().string().starts_with("dump_"));
  EXPECT_EQ(fs::path(*folder).filename().string().size(), 11u);
  EXPECT_EQ(fs::path(*folder).parent_path(), dir);
  EXPECT_EQ(lv::fileio::read_file(*folder + "/states.json"),
            R"({"fps": 1000.0, "t0": 5.25, "states": [{"quad_an": [[1.5, 2.0], [3, 4]], )"
            R"("facing": 0.9, "vis": null, "look": {"name": "\u00e9"}, "t": 0.0}, )"
            R"({"t": 0.0, "S": 1.0}]})");
  // OpenCV's writer made the video.
  EXPECT_GT(fs::file_size(*folder + "/source.mp4"), 0u);
  EXPECT_EQ(b.size(), 2u);  // dump leaves the ring as it was
}

TEST_F(BlackBoxTest, RateAndTimesMatchPython) {
  BlackBox b(30, dir.string());
  // Uneven gaps make fps 3 / 0.45678 and rounded offsets that the Python oracle must reproduce
  // byte for byte.
  const double ts[] = {1000.0, 1000.1, 1000.3333, 1000.45678};
  for (double t : ts) b.add(t, frame, pj::Value::object({{"step", 1}}));
  ASSERT_TRUE(filled(b, 4));
  auto folder = dump_without_ffmpeg(b);
  ASSERT_TRUE(folder);
  auto oracle =
      lv::process::run({LV_PYTHON, "-c",
                        "import json; ts=[1000.0, 1000.1, 1000.3333, 1000.45678]; t0=ts[0]\n"
                        "fps=(len(ts)-1)/max(ts[-1]-t0, 0.001)\n"
                        "print(json.dumps({'fps': fps, 't0': t0, 'states': [{'step': 1, 't': "
                        "round(t-t0, 3)} for t in ts]}), end='')"});
  ASSERT_EQ(oracle.status, 0) << oracle.err;
  EXPECT_EQ(lv::fileio::read_file(*folder + "/states.json"), oracle.out);
}

TEST_F(BlackBoxTest, AFolderThatCannotBeMadeFailsTheDumpAndKeepsTheRing) {
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  // The dump folder lies below a regular file, so creating it throws.
  BlackBox b(30, (dir / "file" / "below").string());
  b.add(1.0, frame, pj::Value::object());
  b.add(2.0, frame, pj::Value::object());
  ASSERT_TRUE(filled(b, 2));
  EXPECT_THROW(b.dump(), std::exception);
  // The failure comes after the snapshot and leaves the ring untouched.
  EXPECT_EQ(b.size(), 2u);
}

}  // namespace
}  // namespace lv::feedhost
