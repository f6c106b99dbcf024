/*
 * Runs the black box with ffmpeg present. Dumps must come out as H.264 at the derived rate, and
 * two dumps started together must each leave a whole video and a states.json.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/proto/feedhost/blackbox.hpp"
#include "engine/proto/feedhost/test_files.hpp"

namespace lv::feedhost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(BlackBoxFfmpeg, DumpsPlayInRealTimeAndConcurrentDumpsDoNotMix) {
  testing::TempDir tmp;
  const fs::path& dir = tmp.path();
  BlackBox b(30, dir.string());
  for (int i = 0; i < 30; ++i) {
    cv::Mat f(240, 320, CV_8UC3, cv::Scalar(i * 8, 100, 255 - i * 8));
    // Times 1/15 s apart: 30 entries span 29/15 s, so dump() derives 15 fps and the video lasts 2
    // s.
    b.add(50.0 + i / 15.0, f, lv::pyjson::Value::object({{"step", i}}));
  }
  // Waits up to 5 s for the worker to encode all 30 entries.
  for (int i = 0; i < 500 && b.size() < 30; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(b.size(), 30u);

  auto folder = b.dump();
  ASSERT_TRUE(folder);
  auto p = testing::probe(*folder + "/source.mp4");
  EXPECT_EQ(p.codec, "h264");
  EXPECT_EQ(p.frames, 30);
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 240);
  EXPECT_EQ(p.rate, "15/1");
  EXPECT_NEAR(p.duration, 2.0, 0.1);

  // Two dumps at once run one after the other, each leaving a whole video.
  std::optional<std::string> r1, r2;
  std::thread t1([&] { r1 = b.dump(); });
  std::thread t2([&] { r2 = b.dump(); });
  t1.join();
  t2.join();
  ASSERT_TRUE(r1 && r2);
  for (const auto& f : {*r1, *r2}) {
    EXPECT_EQ(testing::probe(f + "/source.mp4").frames, 30) << f;
    EXPECT_TRUE(fs::exists(f + "/states.json"));
  }
}

}  // namespace
}  // namespace lv::feedhost
