/*
 * Checks FullFrameReader against an independent decode of the same frames, including going back,
 * reading past the end, seeking by time in streams that start late, and rotated or unreadable
 * uploads. Also checks the exact decoder argument lists for each frame-selection mode, the probe
 * parsers on canned ffprobe output, and scale_to_full against the same warp run by OpenCV's Python
 * binding.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <opencv2/imgcodecs.hpp>

#include "engine/lumivarn_engine/render/finepass/finepass.hpp"
#include "engine/lumivarn_engine/render/finepass/testing.hpp"
#include "support/fileio.hpp"
#include "tests/testing/hostile_clips.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::finepass {
namespace {

using testing::direct_decode;
using testing::kVtest;
using testing::same_picture;

// kVtest at 768x576 against a 384x288 analysis frame gives scale 2 and a 10 fps rate, so frames
// come out in time mode whenever first > 0.
TEST(FullFrameReader, FramesEqualADirectDecodeAndGoingBackRestarts) {
  const auto want = direct_decode(kVtest, 768, 576, 8);
  FullFrameReader r(kVtest, 0, 8, cv::Size(384, 288));
  EXPECT_EQ(r.W, 768);
  EXPECT_EQ(r.H, 576);
  EXPECT_EQ(r.scale, 2.0);
  ASSERT_TRUE(r.fps.has_value());
  EXPECT_EQ(*r.fps, 10.0);
  // The constructor only probes; no decoder exists before the first read.
  EXPECT_EQ(r.p, nullptr);
  for (int f = 0; f < 8; ++f) EXPECT_TRUE(same_picture(r.read(f), want[f])) << f;
  EXPECT_EQ(r.starts, 1);
  // After frame 7, next is 8, so asking for 5 restarts the decoder and reads 0..5 again.
  EXPECT_TRUE(same_picture(r.read(5), want[5]));  // behind next: decoded again from 0
  EXPECT_EQ(r.starts, 2);
  EXPECT_EQ(r.next, 6);
  // n = 8 makes the decoder stop after 8 frames: reading 8 drops 6 and 7, then finds the pipe
  // ended, leaving next at 8.
  try {
    r.read(8);
    ADD_FAILURE() << "frame 8 of 8 was delivered";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "full-size frame 8 missing from " + kVtest);
  }
  EXPECT_EQ(r.next, 8);
  // 9 is not behind next, so no restart happens and the ended pipe fails the read at once.
  EXPECT_THROW(r.read(9), std::runtime_error);  // at the end: fails again at once
  EXPECT_EQ(r.starts, 2);
  EXPECT_TRUE(same_picture(r.read(3), want[3]));
  EXPECT_EQ(r.starts, 3);
  r.close();
  EXPECT_EQ(r.p, nullptr);

  FullFrameReader skip(kVtest, 0, 8, cv::Size(384, 288));
  // A first read of frame 6 uses one decoder, dropping frames 0..5 on the way.
  EXPECT_TRUE(same_picture(skip.read(6), want[6]));  // 0..5 decoded and dropped
  EXPECT_EQ(skip.starts, 1);
  EXPECT_EQ(skip.next, 7);
}

// An upload whose header states a frame beyond the frame limit is refused
// before a decoder starts.
TEST(FullFrameReader, UploadBeyondTheFrameLimitIsRefused) {
  const auto dir = lv::testing::fresh_test_dir("finepass_huge");
  const std::string huge = (dir / "huge.mkv").string();
  lv::testing::write_stated_size_ffv1(huge, {16000, 16000});
  try {
    FullFrameReader r(huge, 0, 4, cv::Size(320, 272));
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "full-size video " + huge +
                                         ": frame of 16000 x 16000 pixels refused: more than "
                                         "8192 pixels a side");
  }
}

// first 300 at 10 fps seeks to 300/10 - 1 = 29 s; the frames must equal those trim picks by frame
// number, 300..303.
TEST(FullFrameReader, LateStartSeeksByTime) {
  FullFrameReader r(kVtest, 300, 4, cv::Size(768, 576));
  const auto args = r.decoder_args();
  EXPECT_EQ(std::vector<std::string>(args.begin() + 3, args.begin() + 6),
            (std::vector<std::string>{"-ss", "29.000000", "-copyts"}));
  const auto want = direct_decode(kVtest, 768, 576, 4, "trim=start_frame=300:end_frame=304");
  for (int f = 0; f < 4; ++f) EXPECT_TRUE(same_picture(r.read(f), want[f])) << f;
}

// A stream that does not begin at time 0 (MPEG-TS starts it at about 1.4 s,
// and a remux that keeps the timestamps carries that over): the start by time still delivers the
// frames asked for.
TEST(FullFrameReader, LateStartOfAStreamThatBeginsAfterZero) {
  const auto dir = lv::testing::fresh_test_dir("finepass_offset");
  // A 40-frame clip copied into MPEG-TS and back with -copyts keeps the transport stream's start
  // offset in the mp4.
  const std::string up = testing::make_clip(dir, 40);
  const std::string ts = (dir / "up.ts").string(), shifted = (dir / "shifted.mp4").string();
  testing::run_ok({"ffmpeg", "-v", "error", "-y", "-i", up, "-c", "copy", ts});
  testing::run_ok({"ffmpeg", "-v", "error", "-y", "-copyts", "-i", ts, "-c", "copy", shifted});
  EXPECT_EQ(probe_start(up), 0.0);
  const double start = probe_start(shifted);
  ASSERT_GT(start, 1.0);
  // first 1 seeks to max(0, 0.1 - 1) = 0 s, while 25 and 33 seek past the start; each must equal
  // the unshifted clip's frames by number.
  for (const int64_t first : {1, 25, 33}) {
    SCOPED_TRACE(first);
    FullFrameReader r(shifted, first, 4, cv::Size(768, 576));
    ASSERT_EQ(r.fps, 10.0);  // the start is found by time
    EXPECT_EQ(r.start, start);
    const auto want = direct_decode(
        up, 768, 576, 4,
        "trim=start_frame=" + std::to_string(first) + ":end_frame=" + std::to_string(first + 4));
    for (int f = 0; f < 4; ++f) EXPECT_TRUE(same_picture(r.read(f), want[f])) << f;
  }
  // Only the first line counts; "N/A", empty output and "nan" all give 0.
  for (const auto& [out, t] :
       std::vector<std::pair<std::string, double>>{{"1.400000\n", 1.4},
                                                   {"1.400000\n\n1.400000\n", 1.4},
                                                   {"0.021000", 0.021},
                                                   {"N/A\n", 0.0},
                                                   {"", 0.0},
                                                   {"nan", 0.0}})
    EXPECT_EQ(start_from_probe_output(out), t) << out;
}

// first 0 always counts frames; the table then covers time mode (first 1 gives 1/30 - 1/60 =
// 0.016667 and "-ss 0"), a missing or zero rate falling back to counting, and a start offset of
// 1.4 added to the select time.
TEST(FullFrameReader, DecoderArguments) {
  FullFrameReader r(kVtest, 0, 10, cv::Size(768, 576));
  EXPECT_EQ(r.decoder_args(), (std::vector<std::string>{"ffmpeg",
                                                        "-v",
                                                        "error",
                                                        "-max_pixels",
                                                        "67108864",
                                                        "-i",
                                                        process::ffmpeg_path(kVtest),
                                                        "-map",
                                                        "0:v:0",
                                                        "-vf",
                                                        "select=between(n\\,0\\,9)",
                                                        "-vsync",
                                                        "0",
                                                        "-frames:v",
                                                        "10",
                                                        "-f",
                                                        "rawvideo",
                                                        "-pix_fmt",
                                                        "bgr24",
                                                        "-"}));
  // The decoder's pixel limit: 8192 x 8192.
  const std::string M = "-max_pixels", P = "67108864";
  struct Case {
    int64_t first, n;
    std::optional<double> fps;
    std::vector<std::string> input;  // options before "-i"
    std::string filter;
    double start = 0.0;
  } cases[] = {
      {0, 10, 30.0, {M, P}, "select=between(n\\,0\\,9)"},
      {1, 10, 30.0, {"-ss", "0.000000", "-copyts", M, P}, "select=gte(t\\,0.016667)"},
      {300, 50, 30.0, {"-ss", "9.000000", "-copyts", M, P}, "select=gte(t\\,9.983333)"},
      {300, 50, std::nullopt, {M, P}, "select=between(n\\,300\\,349)"},
      {300, 50, 0.0, {M, P}, "select=between(n\\,300\\,349)"},
      {300, 50, 30.0, {"-ss", "9.000000", "-copyts", M, P}, "select=gte(t\\,11.383333)", 1.4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    // decoder_args reads only these public fields, so one probed reader is reused for every case.
    r.first = c.first;
    r.n = c.n;
    r.fps = c.fps;
    r.start = c.start;
    auto args = r.decoder_args();
    // Options from position 3 (after "ffmpeg -v error") up to "-i" are the input options compared.
    auto i = std::find(args.begin(), args.end(), "-i");
    EXPECT_EQ(std::vector<std::string>(args.begin() + 3, i), c.input);
    EXPECT_EQ(*(std::find(args.begin(), args.end(), "-vf") + 1), c.filter);
    EXPECT_EQ(*(std::find(args.begin(), args.end(), "-frames:v") + 1), std::to_string(c.n));
  }
}

// Rates: a missing denominator means 1, a non-number and a zero denominator throw different
// exceptions; for the probe text one field, zero rates and unequal rates all give nullopt.
TEST(Probe, RatesAndSizes) {
  EXPECT_DOUBLE_EQ(parse_rate("30000/1001"), 30000.0 / 1001);
  EXPECT_EQ(parse_rate("25"), 25.0);
  EXPECT_EQ(parse_rate("30/"), 30.0);
  EXPECT_THROW(parse_rate("x/2"), std::invalid_argument);
  EXPECT_THROW(parse_rate("3/0"), std::domain_error);
  struct RateCase {
    const char* out;
    std::optional<double> fps;
  } rates[] = {{"30000/1001,30000/1001\n", 30000.0 / 1001},
               {"25/1,2997/100", std::nullopt},
               {"0/0,0/0", std::nullopt},
               {"", std::nullopt},
               {"30/1,30/1", 30.0},
               {"30/1", std::nullopt},
               {"0/1,0/1", std::nullopt},
               {"30/1,30/1,7/0", 30.0}};
  for (const auto& c : rates) EXPECT_EQ(fps_from_probe_output(c.out), c.fps) << c.out;

  struct SizeCase {
    const char* json;
    VideoSize size;
  } sizes[] = {
      {R"({"streams":[{"width":1920,"height":1080,"tags":{"rotate":"90"}}]})", {1080, 1920, 90}},
      {R"({"streams":[{"width":1920,"height":1080,"tags":{"rotate":"-90"}}]})", {1080, 1920, 90}},
      {R"({"streams":[{"width":1920,"height":1080,"tags":{"rotate":"270"}}]})", {1080, 1920, 90}},
      {R"({"streams":[{"width":1920,"height":1080,"tags":{"rotate":"180"}}]})", {1920, 1080, 0}},
      {R"({"streams":[{"width":1920,"height":1080,"tags":{},"side_data_list":[{"rotation":-90}]}]})",
       {1080, 1920, 90}},
      {R"({"streams":[{"width":640,"height":480}]})", {640, 480, 0}},
      {R"({"streams":[]})", {0, 0, 0}},
      {"", {0, 0, 0}},
  };
  for (const auto& c : sizes) EXPECT_EQ(size_from_probe_json(c.json), c.size) << c.json;
  EXPECT_THROW(size_from_probe_json("not json"), pyjson::ParseError);
}

TEST(FullFrameReader, RotatedUploadIsReadUpright) {
  const auto dir = lv::testing::fresh_test_dir("finepass_rot");
  const std::string up = testing::make_clip(dir, 3);
  const std::string rot = (dir / "rot.mp4").string();
  // Copying with a rotate tag leaves the stored 768x576 frames unchanged; the probe must report
  // the upright 576x768 and a quarter turn.
  testing::run_ok(
      {"ffmpeg", "-v", "error", "-y", "-i", up, "-c", "copy", "-metadata:s:v", "rotate=90", rot});
  EXPECT_EQ(probe_size(rot), (VideoSize{576, 768, 90}));
  FullFrameReader r(rot, 0, 3, cv::Size(288, 384));
  // 576 upright width over the 288-wide analysis frame gives 2.0.
  EXPECT_EQ(r.scale, 2.0);
  const auto want = direct_decode(rot, 576, 768, 3);
  for (int f = 0; f < 3; ++f) EXPECT_TRUE(same_picture(r.read(f), want[f])) << f;
}

TEST(FullFrameReader, UploadWithoutSizeIsRefused) {
  const auto dir = lv::testing::fresh_test_dir("finepass_nosize");
  const std::string bad = (dir / "notes.mp4").string();
  // A text file gives zeros from the size probe and no rate, and the constructor refuses it.
  fileio::write_atomic(bad, std::string_view("not a video"));
  EXPECT_EQ(probe_size(bad), (VideoSize{0, 0, 0}));
  EXPECT_EQ(probe_fps(bad), std::nullopt);
  EXPECT_THROW(FullFrameReader(bad, 0, 5, cv::Size(100, 100)), std::runtime_error);
}

// A random 60x90 three-channel mask is saved as PNG, so Python reads the very same bytes; the
// third case has a negative x0 and scale 2.6, which samples outside the mask and exercises border
// replication.
TEST(ScaleToFull, MatchesOpenCVPython) {
  const auto dir = lv::testing::fresh_test_dir("finepass_scale");
  cv::Mat mask(60, 90, CV_8UC3);
  cv::randu(mask, 0, 256);
  const std::string png = (dir / "mask.png").string();
  ASSERT_TRUE(cv::imwrite(png, mask));
  struct Case {
    double x0, y0, x1, y1, scale;
  } cases[] = {{100, 50, 300, 150, 2.0}, {0, 0, 137, 91, 1.5}, {-20, 10, 230, 170, 2.6}};
  // One interpreter run for every case: out<k>.raw holds case k's float32 result.
  std::vector<std::string> argv = {
      LV_PYTHON, "-c",
      "import sys, cv2, numpy as np\n"
      "m = cv2.imread(sys.argv[1], cv2.IMREAD_UNCHANGED)\n"
      "v = list(map(float, sys.argv[3:]))\n"
      "for k in range(len(v) // 5):\n"
      "    x0, y0, x1, y1, s = v[5 * k:5 * k + 5]\n"
      "    src = np.float32([[x0 / s, y0 / s], [x1 / s, y0 / s], [x0 / s, y1 / s]])\n"
      "    dst = np.float32([[0, 0], [x1 - x0, 0], [0, y1 - y0]])\n"
      "    M = cv2.getAffineTransform(src, dst)\n"
      "    r = cv2.warpAffine(m.astype(np.float32) / 255, M, (int(x1 - x0), int(y1 - y0)),\n"
      "                       flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)\n"
      "    open('%s/out%d.raw' % (sys.argv[2], k), 'wb').write(np.float32(r).tobytes())\n",
      png, dir.string()};
  // std::to_string gives six decimals, which holds every case value exactly.
  for (const Case& c : cases)
    for (double x : {c.x0, c.y0, c.x1, c.y1, c.scale}) argv.push_back(std::to_string(x));
  testing::run_ok(argv);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(k);
    const cv::Mat got = scale_to_full(mask, c.x0, c.y0, c.x1, c.y1, c.scale);
    ASSERT_EQ(got.rows, int(c.y1 - c.y0));
    ASSERT_EQ(got.cols, int(c.x1 - c.x0));
    ASSERT_EQ(got.type(), CV_32FC3);
    const std::string bytes =
        fileio::read_file((dir / ("out" + std::to_string(k) + ".raw")).string());
    ASSERT_EQ(bytes.size(), got.total() * got.elemSize());
    // Wraps the Python result's bytes without copying, as a float32 three-channel picture of the
    // same size.
    const cv::Mat want(got.rows, got.cols, CV_32FC3, const_cast<char*>(bytes.data()));
    EXPECT_LE(cv::norm(got, want, cv::NORM_INF), 1e-6);
  }
  // Crop origin (100, 50) at scale 2 starts at mask row 25, column 50, so output (0, 0) is that
  // pixel divided by 255.
  const cv::Mat one = scale_to_full(mask, 100, 50, 300, 150, 2.0);
  const cv::Vec3b m = mask.at<cv::Vec3b>(25, 50);
  EXPECT_FLOAT_EQ(one.at<cv::Vec3f>(0, 0)[1], m[1] / 255.0f);
}

}  // namespace
}  // namespace lv::finepass
