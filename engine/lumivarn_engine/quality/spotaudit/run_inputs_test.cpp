/*
 * Tests the run-folder readers, each in a fresh test folder that TearDown removes. Cases are
 * written as files through write(), then each reader is checked on fallbacks, Python-style
 * conversions, precedence of markers, non-regular files and frame order in a real encoded video.
 * The video tests spawn the ffmpeg program, so it must be on the path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/quality/spotaudit/spotaudit.hpp"
#include "support/process.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::spotaudit {
namespace {

class RunInputs : public ::testing::Test {
 protected:
  void SetUp() override { run = lv::testing::fresh_test_dir("spotaudit_inputs"); }
  void TearDown() override { fs::remove_all(run); }
  void write(const std::string& name, const std::string& text) {
    // Overwrites the file in binary mode, so byte-exact text such as invalid UTF-8 reaches the
    // reader.
    std::ofstream(run / name, std::ios::binary) << text;
  }
  fs::path run;
};

TEST_F(RunInputs, CaseDocumentFallsBackToTheSecondFile) {
  // No case file yet: the empty object.
  EXPECT_EQ(read_artifact_json(run), pyjson::Value::object());
  write(names::CASE_FILE_ALT, R"({"b": 2})");
  EXPECT_EQ(read_artifact_json(run).at("b").as_int(), 2);
  // A CASE_FILE that does not parse falls through to CASE_FILE_ALT.
  write(names::CASE_FILE, "not json");
  EXPECT_EQ(read_artifact_json(run).at("b").as_int(), 2);
  // A parsing CASE_FILE wins even though it is a list.
  write(names::CASE_FILE, "[1]");
  EXPECT_TRUE(read_artifact_json(run).is_array());
  // Bytes that are not UTF-8 in the first file and broken JSON in the second leave only the empty
  // object.
  write(names::CASE_FILE, "\xff\xfe");
  write(names::CASE_FILE_ALT, "{");
  EXPECT_EQ(read_artifact_json(run), pyjson::Value::object());
}

TEST_F(RunInputs, HintBox) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<HintBox> want;
  };
  // Each case replaces CASE_FILE; a null json leaves no case file at all.
  const std::vector<Case> cases = {
      {"no case", nullptr, std::nullopt},
      {"hint under auto wins",
       R"({"auto": {"hint": {"used": true, "box_px": [1, 2, 3, 4], "seed": 5}},
           "hint": {"used": true, "box_px": [9, 9, 9, 9], "seed": 1}})",
       HintBox{5, {1, 2, 3, 4}}},
      {"top-level hint",
       R"({"auto": {}, "hint": {"used": 1, "box_px": ["1.5", 2, 3, 4], "frame": "7"}})",
       HintBox{7, {1.5, 2, 3, 4}}},
      {"frame falls back to seed_frame",
       R"({"seed_frame": 9.7, "hint": {"used": true, "box_px": [1, 2, 3, 4], "size_from": null}})",
       HintBox{9, {1, 2, 3, 4}}},
      {"frame falls back to 0",
       R"({"hint": {"used": true, "box_px": [1, 2, 3, 4], "size_from": "hint box"}})",
       HintBox{0, {1, 2, 3, 4}}},
      {"other size_from",
       R"({"hint": {"used": true, "box_px": [1, 2, 3, 4], "size_from": "logo"}})", std::nullopt},
      {"empty box", R"({"hint": {"used": true, "box_px": []}})", std::nullopt},
      {"not used", R"({"hint": {"used": false, "box_px": [1, 2, 3, 4]}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first keeps one case's document from leaking into the next.
    fs::remove(run / names::CASE_FILE);
    if (c.json) write(names::CASE_FILE, c.json);
    const auto got = read_hint_box(run);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(got->frame, c.want->frame);
      EXPECT_EQ(got->box, c.want->box);
    }
  }
  // A present seed holding null, or a frame of NaN, cannot be converted.
  write(names::CASE_FILE, R"({"hint": {"used": true, "box_px": [1, 2, 3, 4], "seed": null}})");
  // Conversion errors are expected as std::invalid_argument.
  EXPECT_THROW(read_hint_box(run), std::invalid_argument);
  write(names::CASE_FILE, R"({"hint": {"used": true, "box_px": [1, 2, 3, 4], "frame": NaN}})");
  EXPECT_THROW(read_hint_box(run), std::invalid_argument);
  write(names::CASE_FILE, R"([1, 2])");
  // A top-level list fails at the first lookup instead of giving nullopt.
  EXPECT_THROW(read_hint_box(run), std::invalid_argument);
}

TEST_F(RunInputs, RunMode) {
  // With no marker the information file is read, and its absence throws.
  EXPECT_THROW(run_mode(run), std::exception);  // no marker and no information file
  write(names::RUN_INFO_FILE, R"({"mode": "Cloth"})");
  // The mode comparison is case-sensitive.
  EXPECT_EQ(run_mode(run), "rigid");
  write(names::RUN_INFO_FILE, R"({"mode": "cloth"})");
  EXPECT_EQ(run_mode(run), "cloth");
  write(names::RUN_INFO_FILE, R"({"mode": "rigid"})");
  write(names::CLOTH_FACING_FILE, "[]");
  // The cloth facing file outranks the information file's "rigid".
  EXPECT_EQ(run_mode(run), "cloth");
  fs::create_directories(run / names::WRAP_DIR);
  // A wrap folder outranks the cloth facing file.
  EXPECT_EQ(run_mode(run), "wrap");
  fs::remove_all(run / names::WRAP_DIR);
  write(names::wrap_file, "");
  // An empty wrap file is enough; only its existence counts.
  EXPECT_EQ(run_mode(run), "wrap");
}

TEST_F(RunInputs, VisibilitySeries) {
  using V = std::vector<double>;
  // No facing file: every frame keeps 1.0.
  EXPECT_EQ(read_run_arrays(run, 3), (V{1, 1, 1}));
  write(names::FACING_FILE, "[0.5, null, 1.0]");
  // null counts as 0, and frames past the short list stay 1.0.
  EXPECT_EQ(read_run_arrays(run, 5), (V{0.5, 0.0, 1.0, 1.0, 1.0}));
  EXPECT_EQ(read_run_arrays(run, 2), (V{0.5, 0.0}));
  write(names::FACING_FILE, R"({"1": 0.3})");
  // Missing object keys count as 0.
  EXPECT_EQ(read_run_arrays(run, 3), (V{0.0, 0.3, 0.0}));
  write(names::FACING_FILE, R"([0.9, false, "0.25", true])");
  write(names::CLOTH_FACING_FILE, "[0.5, 0.5, 0.5, 0.5]");
  // Element-wise minimum of both files: 0.9, 0, 0.25, 1 against 0.5 each gives 0.5, 0, 0.25, 0.5.
  EXPECT_EQ(read_run_arrays(run, 4), (V{0.5, 0.0, 0.25, 0.5}));
  write(names::CLOTH_FACING_FILE, "[NaN]");
  // NaN in either file wins the minimum.
  EXPECT_TRUE(std::isnan(read_run_arrays(run, 1)[0]));
  write(names::CLOTH_FACING_FILE, R"(["x"])");
  EXPECT_THROW(read_run_arrays(run, 1), std::invalid_argument);
  write(names::CLOTH_FACING_FILE, "3");
  // A bare number is neither a list nor an object.
  EXPECT_THROW(read_run_arrays(run, 1), std::invalid_argument);
  EXPECT_THROW(read_run_arrays(run, -1), std::invalid_argument);
  // Every entry of a list is converted before the list is cut to n.
  write(names::CLOTH_FACING_FILE, R"([0.5, 0.5, "x"])");
  EXPECT_THROW(read_run_arrays(run, 2), std::invalid_argument);
}

// Run files are read only when they are regular files: a FIFO or a device in
// their place fails at once instead of blocking or being read for gigabytes.
TEST_F(RunInputs, NonRegularRunFilesFailAtOnce) {
  // A FIFO where the facing file belongs, a link to /dev/zero where the cloth facing file belongs
  // and a FIFO in place of the clip.
  ASSERT_EQ(::mkfifo((run / names::FACING_FILE).c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", run / names::CLOTH_FACING_FILE);
  ASSERT_EQ(::mkfifo((run / "clip.mp4").c_str(), 0600), 0);
  ::alarm(20);
  EXPECT_THROW(read_run_arrays(run, 2), std::system_error);
  fs::remove(run / names::FACING_FILE);
  // With the FIFO gone, the /dev/zero link is the next file read, and it must also fail at once.
  EXPECT_THROW(read_run_arrays(run, 2), std::system_error);
  const int64_t wanted[] = {0};
  // The regular-file check in read_video_frames turns the FIFO into an empty result.
  EXPECT_TRUE(read_video_frames(run / "clip.mp4", wanted).empty());
  ::alarm(0);
}

TEST_F(RunInputs, SeedFrame) {
  struct Case {
    const char* json;
    std::optional<int64_t> want;
  };
  // A float seed truncates and a numeric text converts; null, fractional text, NaN, a missing key,
  // a list or broken JSON give nullopt.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt},
      {R"({"seed_local": 7.9})", 7},
      {R"({"seed_local": "7"})", 7},
      {R"({"seed_local": null})", std::nullopt},
      {R"({"seed_local": "7.9"})", std::nullopt},
      {R"({"seed_local": NaN})", std::nullopt},
      {R"({"other": 1})", std::nullopt},
      {"[7]", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json ? c.json : "missing");
    fs::remove(run / names::RUN_INFO_FILE);
    if (c.json) write(names::RUN_INFO_FILE, c.json);
    EXPECT_EQ(read_seed_local(run), c.want);
  }
}

// Three frames of grey 30, 130 and 230, losslessly encoded into a folder whose
// name holds a '%' pattern and a protocol-like prefix.
TEST_F(RunInputs, VideoFramesByDecodingOrder) {
  // The folder name holds a protocol-like prefix and an image-sequence pattern.
  const fs::path dir = run / "concat:x%03d";
  fs::create_directories(dir);
  const fs::path video = dir / "clip.mp4";
  process::Options o;
  // Lossless x264 (qp 0, yuv444p) keeps each grey close to its value after decoding.
  o.argv = {"ffmpeg",    "-hide_banner",
            "-loglevel", "error",
            "-y",        "-f",
            "rawvideo",  "-pix_fmt",
            "gray",      "-s",
            "64x48",     "-framerate",
            "30",        "-i",
            "pipe:0",    "-c:v",
            "libx264",   "-qp",
            "0",         "-pix_fmt",
            "yuv444p",   process::ffmpeg_path(video.string())};
  o.in = process::Stdio::Pipe;
  process::Child enc = process::spawn(o);
  // Each write is one whole 64 by 48 grey frame.
  for (int g : {30, 130, 230}) enc.write_in(std::string(64 * 48, static_cast<char>(g)));
  ASSERT_EQ(enc.wait(), 0);

  // Duplicate and unordered indices: only frames 0 and 2 come back.
  const std::vector<int64_t> wanted = {2, 0, 2};
  const auto frames = read_video_frames(video, wanted);
  ASSERT_EQ(frames.size(), 2u);
  // The tolerance of 2 allows for the colour conversion.
  EXPECT_NEAR(cv::mean(frames.at(0))[0], 30, 2);
  EXPECT_NEAR(cv::mean(frames.at(2))[0], 230, 2);
  // Frames come back as three-channel 8-bit BGR even though the source was grey.
  EXPECT_EQ(frames.at(2).type(), CV_8UC3);
  // A relative path starting with a protocol-like name is still read as a file.
  const fs::path cwd = fs::current_path();
  // Switches into the run folder so the path below is relative, then restores the working folder.
  fs::current_path(run);
  const auto relative = read_video_frames("concat:x%03d/clip.mp4", wanted);
  fs::current_path(cwd);
  EXPECT_EQ(relative.size(), 2u);

  const std::vector<int64_t> beyond = {5};
  // The clip has three frames, so frame 5 is never reached.
  EXPECT_TRUE(read_video_frames(video, beyond).empty());
  EXPECT_TRUE(read_video_frames(video, {}).empty());
  const std::vector<int64_t> first = {0};
  EXPECT_TRUE(read_video_frames(run / "missing.mp4", first).empty());
}

}  // namespace
}  // namespace lv::spotaudit
