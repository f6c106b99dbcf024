/*
 * Tests the finepass delivery path: analysis sizing and proxies, the ffmpeg argument lists,
 * deliver_encoded with and without a renderer preview, and full_resolution_pass driven by the case
 * file. Several tests run the real ffmpeg and ffprobe and inspect their output. Others pass a
 * Runner that records commands and relies on the fixed argument positions of the combined encode.
 * A global environment sets a small analysis limit before any test reads the configuration.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/render/finepass/finepass.hpp"
#include "engine/lumivarn_engine/render/finepass/testing.hpp"
#include "support/fileio.hpp"
#include "support/pyjson.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::finepass {
namespace {

using testing::run_ok;

// The sample clip (768 x 576) is "large" for these tests: a limit of 320 makes
// a proxy of it. The limit is configuration, read once per process.
class SmallLimit : public ::testing::Environment {
 public:
  // Runs before any test, which matters because the limit is read once per process; the process id
  // in the file name keeps concurrent test binaries from sharing one config file.
  void SetUp() override {
    const auto path = std::filesystem::temp_directory_path() /
                      ("finepass_cfg_" + std::to_string(::getpid()) + ".json");
    fileio::write_atomic(path.string(),
                         std::string_view(R"({"finepass": {"ANALYSIS_LONG": 320}})"));
    ::setenv("LUMIVARN_CONFIG", path.c_str(), 1);
  }
};
// Registration runs during static initialization, and googletest owns the environment object from
// then on.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SmallLimit);

// Returns ffprobe's CSV line for the first video stream, for example "320,240\n" for width and
// height.
std::string probe(const std::string& video, const std::string& entries) {
  return run_ok({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", entries,
                 "-of", "csv=p=0", video});
}

// Offsets of the top-level boxes "moov" and "mdat" of an MP4 file.
std::pair<size_t, size_t> box_offsets(const std::string& path) {
  const std::string b = fileio::read_file(path);
  size_t moov = std::string::npos, mdat = std::string::npos;
  // Each box starts with a 4-byte big-endian size and a 4-byte type; a size of 1 means a 64-bit
  // size follows in the next 8 bytes.
  for (size_t off = 0; off + 8 <= b.size();) {
    uint64_t size = (uint64_t(uint8_t(b[off])) << 24) | (uint64_t(uint8_t(b[off + 1])) << 16) |
                    (uint64_t(uint8_t(b[off + 2])) << 8) | uint64_t(uint8_t(b[off + 3]));
    const std::string type = b.substr(off + 4, 4);
    if (size == 1 && off + 16 <= b.size()) {
      size = 0;
      for (int i = 0; i < 8; ++i) size = (size << 8) | uint8_t(b[off + 8 + i]);
    }
    if (type == "moov") moov = off;
    if (type == "mdat") mdat = off;
    // Sizes below 8, including 0 for "to end of file", end the walk so a malformed file cannot
    // loop forever; a box never seen stays npos.
    if (size < 8) break;
    off += size;
  }
  return {moov, mdat};
}

TEST(AnalysisSize, Table) {
  struct Case {
    int w, h;
    std::optional<int64_t> limit;
    cv::Size want;
  } cases[] = {
      {1920, 1080, 1280, {1280, 720}},      {3840, 2160, 1280, {1280, 720}},
      {1080, 1920, 1280, {720, 1280}},      {1280, 720, 1280, {1280, 720}},
      {640, 480, 1280, {640, 480}},         {1000, 2001, 1280, {640, 1280}},
      {1921, 1081, 0, {1921, 1081}},        {722, 2000, 1000, {360, 1000}},
      {726, 2000, 1000, {364, 1000}},        // halves of 180.5 and 181.5 go to the even side
      {768, 576, std::nullopt, {320, 240}},  // the configured limit
  };
  // The long side is cut to the limit and the aspect kept, with even widths. For 1000x2001 at
  // 1280, 1280*1000/2001 is about 639.7, giving 640. For 722x2000 at 1000, the width is 361, whose
  // half 180.5 goes to 180, giving 360. A limit of 0 leaves the size alone.
  for (const Case& c : cases)
    EXPECT_EQ(analysis_size(c.w, c.h, c.limit), c.want) << c.w << "x" << c.h;
}

// The 6-frame sample becomes dir/analysis.mp4 at 320x240 with every frame kept, no temporary file
// left, and one logged line. Later calls reuse a non-empty file, remake an empty one, and return
// the upload itself when it is small or unreadable.
TEST(AnalysisProxy, MadeReusedAndRedoneWhenEmpty) {
  const auto dir = lv::testing::fresh_test_dir("finepass_proxy");
  const std::string up = testing::make_clip(dir, 6);
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  const std::string dst = make_analysis_proxy(up, dir, log);
  EXPECT_EQ(dst, (dir / "analysis.mp4").string());
  EXPECT_EQ(probe(dst, "stream=width,height"), "320,240\n");
  EXPECT_EQ(run_ok({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                    "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", dst}),
            "6\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "analysis.tmp.mp4"));
  const std::string line =
      "analysis at 320x240 (upload 768x576); the delivered video is rendered at 768x576";
  ASSERT_EQ(lines, std::vector<std::string>{line});

  // Reused as it is, whatever it holds; the line is written again.
  fileio::write_atomic(dst, std::string_view("kept"));
  EXPECT_EQ(make_analysis_proxy(up, dir, log), dst);
  EXPECT_EQ(fileio::read_file(dst), "kept");
  EXPECT_EQ(lines.size(), 2u);

  // A 0-byte leftover is made again.
  fileio::write_atomic(dst, std::string_view(""));
  make_analysis_proxy(up, dir, log);
  EXPECT_EQ(probe(dst, "stream=width,height"), "320,240\n");

  // Small enough, or no size: the upload itself, no line.
  const std::string small = (dir / "small.mp4").string();
  run_ok({"ffmpeg", "-v", "error", "-y", "-i", up, "-vf", "scale=320:240", "-c:v", "libx264",
          "-preset", "ultrafast", small});
  EXPECT_EQ(make_analysis_proxy(small, dir / "none", log), small);
  fileio::write_atomic((dir / "bad.mp4").string(), std::string_view("x"));
  EXPECT_EQ(make_analysis_proxy((dir / "bad.mp4").string(), dir, log), (dir / "bad.mp4").string());
  EXPECT_EQ(lines.size(), 3u);

  // ffmpeg failing (no such output folder) throws with its arguments and status.
  try {
    make_analysis_proxy(up, dir / "missing", log);
    ADD_FAILURE() << "no error";
  } catch (const CalledProcessError& e) {
    EXPECT_NE(e.status(), 0);
    EXPECT_EQ(e.argv().front(), "ffmpeg");
    EXPECT_NE(std::string(e.what()).find("returned non-zero exit status"), std::string::npos);
  }
}

TEST(EncoderArguments, ListsAndNames) {
  // These 16 and 8 entries fix the 38-entry layout checked below: 6 input, 2 filter, 2 map, 16
  // fast, 1 output, 2 map, 8 preview, 1 output.
  EXPECT_EQ(ENCODE_ARGS_FAST.size(), 16u);
  EXPECT_EQ(ENCODE_ARGS_PREVIEW.size(), 8u);
  struct NameCase {
    const char* in;
    const char* out;
  } names[] = {{"out/result.mp4", "out/result_full.mp4"},
               {"a.b.mp4", "a.b_full.mp4"},
               {"clip", "clip_full"},
               {"/x/y/r.mov", "/x/y/r_full.mov"}};
  for (const auto& c : names) EXPECT_EQ(full_name(c.in), fs::path(c.out)) << c.in;

  const auto cmd =
      encode_with_preview_command("/r/raw.mp4", "/o/full.mp4", "/o/p.mp4", {1280, 720});
  ASSERT_EQ(cmd.size(), 38u);
  // For these absolute paths, process::ffmpeg_path adds a "file:" prefix.
  EXPECT_EQ(cmd[5], "file:/r/raw.mp4");
  EXPECT_EQ(cmd[7], "[0:v]split=2[a][b];[b]scale=1280:720:flags=area[c]");
  EXPECT_EQ(cmd[9], "[a]");
  EXPECT_EQ(std::vector<std::string>(cmd.begin() + 10, cmd.begin() + 26), ENCODE_ARGS_FAST);
  EXPECT_EQ(cmd[26], "file:/o/full.mp4");
  EXPECT_EQ(cmd[28], "[c]");
  EXPECT_EQ(std::vector<std::string>(cmd.begin() + 29, cmd.begin() + 37), ENCODE_ARGS_PREVIEW);
  EXPECT_EQ(cmd[37], "file:/o/p.mp4");
  // Even a destination that looks like an option goes through process::ffmpeg_path.
  EXPECT_EQ(faststart_remux_command("/r/raw.mp4", "-i.mp4"),
            (std::vector<std::string>{"ffmpeg", "-v", "error", "-y", "-i", "file:/r/raw.mp4",
                                      "-c:v", "copy", "-movflags", "+faststart",
                                      process::ffmpeg_path("-i.mp4")}));
}

// Each test gets a fresh folder where render/ holds raw.mp4 and out/ holds result.mp4, so the
// preview beside raw and the _full name beside dest are separate files.
class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = lv::testing::fresh_test_dir("finepass_deliver");
    fs::create_directories(dir / "render");
    fs::create_directories(dir / "out");
    raw = dir / "render" / "raw.mp4";
    dest = dir / "out" / "result.mp4";
  }
  void write(const fs::path& p, std::string_view s) { fileio::write_atomic(p.string(), s); }
  fs::path dir, raw, dest;
};

// With a non-empty preview present, the runner must never be called. Raw stays, its copy replaces
// the stale _full file with raw's mode 0640, and the preview is moved onto dest.
TEST_F(Delivery, RenderersPreviewIsMovedWithoutEncoding) {
  write(raw, "RAW");
  ::chmod(raw.c_str(), 0640);
  write(raw.parent_path() / names::PREVIEW_FILE, "PREVIEW");
  write(full_name(dest), "stale");
  deliver_encoded(raw, dest, {320, 240}, [](const auto&) -> int {
    ADD_FAILURE() << "no program may run";
    return 0;
  });
  EXPECT_EQ(fileio::read_file(raw.string()), "RAW");
  EXPECT_EQ(fileio::read_file(full_name(dest).string()), "RAW");
  EXPECT_EQ(fs::status(full_name(dest)).permissions(), fs::status(raw).permissions());
  EXPECT_EQ(fileio::read_file(dest.string()), "PREVIEW");
  EXPECT_FALSE(fs::exists(raw.parent_path() / names::PREVIEW_FILE));
}

// The real encode of a 5-frame clip keeps the full video at 768x576 with BT.709 tags and its moov
// box ahead of mdat. The preview is 320x240, and the temporary file is gone.
TEST_F(Delivery, EncodesBothVideosTaggedAndIndexedInFront) {
  run_ok({"ffmpeg", "-v", "error", "-y", "-i", testing::kVtest, "-frames:v", "5", "-c:v", "libx264",
          "-preset", "ultrafast", raw.string()});
  write(raw.parent_path() / names::PREVIEW_FILE, "");  // empty: counts as missing
  deliver_encoded(raw, dest, {320, 240});
  const std::string full = full_name(dest).string();
  EXPECT_EQ(probe(full, "stream=width,height,color_space,color_transfer,color_primaries"),
            "768,576,bt709,bt709,bt709\n");
  EXPECT_EQ(probe(dest.string(), "stream=width,height"), "320,240\n");
  auto [moov, mdat] = box_offsets(full);
  ASSERT_NE(moov, std::string::npos);
  ASSERT_NE(mdat, std::string::npos);
  EXPECT_LT(moov, mdat);
  EXPECT_FALSE(fs::exists(dir / "out" / "result_full.tmp.mp4"));
}

TEST_F(Delivery, FailedEncodeLeavesNoFullVideo) {
  write(raw, "not a video");
  // Raw holds text, so the real ffmpeg run through check_call fails with CalledProcessError.
  EXPECT_THROW(deliver_encoded(raw, dest, {320, 240}), CalledProcessError);
  // A runner's non-zero status fails the delivery as well.
  std::vector<std::string> seen;
  try {
    deliver_encoded(raw, dest, {320, 240}, [&](const std::vector<std::string>& c) {
      seen = c;
      return 3;
    });
    ADD_FAILURE() << "no error";
  } catch (const CalledProcessError& e) {
    EXPECT_EQ(e.status(), 3);
  }
  // The recorded command targets the temporary name at 26 and dest at 37; after the failure
  // neither the full video nor its temporary file exists.
  ASSERT_EQ(seen.size(), 38u);
  EXPECT_EQ(seen[26], process::ffmpeg_path((dir / "out" / "result_full.tmp.mp4").string()));
  EXPECT_EQ(seen[37], process::ffmpeg_path(dest.string()));
  EXPECT_FALSE(fs::exists(full_name(dest)));
  EXPECT_FALSE(fs::exists(dir / "out" / "result_full.tmp.mp4"));
}

// Uses the Delivery folder as the run folder, so the case file and frames folder sit beside
// render/ and out/.
class Pass : public Delivery {
 protected:
  void case_file(std::string_view text) { write(dir / names::CASE_FILE, text); }
  void first_frame(int w, int h) {
    fs::create_directories(dir / names::frames_dir);
    ASSERT_TRUE(cv::imwrite((dir / names::frames_dir / names::FIRST_FRAME_FILE).string(),
                            cv::Mat(h, w, CV_8UC3, cv::Scalar(9, 9, 9))));
  }
  std::vector<std::vector<std::string>> calls;
  // A runner that records its commands; on success it writes each output it names.
  Runner exec(int status) {
    return [this, status](const std::vector<std::string>& c) {
      calls.push_back(c);
      // Only the 38-entry encode writes files, and substr(5) drops the "file:" prefix; the
      // 11-entry remux writes nothing.
      if (status == 0 && c.size() == 38) {
        write(c[26].substr(5), "FULL");
        write(c[37].substr(5), "SMALL");
      }
      return status;
    };
  }
};

// A missing or broken case file reads as an empty object, and an empty "source_full" is falsy and
// gives no arguments; a full source without "range" throws.
TEST_F(Pass, CaseSettings) {
  EXPECT_EQ(read_case_local(dir), pyjson::Value::object());
  EXPECT_TRUE(full_source_args(dir).empty());
  case_file("{not json");
  EXPECT_EQ(read_case_local(dir), pyjson::Value::object());
  case_file(R"({"source_full": "", "range": [1, 2]})");
  EXPECT_TRUE(full_source_args(dir).empty());
  case_file(R"({"source_full": "/up/clip.mov", "range": [120, 480], "other": 1})");
  EXPECT_EQ(full_source_args(dir),
            (std::vector<std::string>{"--full-source", "/up/clip.mov", "--full-first", "120"}));
  case_file(R"({"source_full": "/up/clip.mov"})");
  EXPECT_THROW(full_source_args(dir), std::runtime_error);
}

TEST_F(Pass, RemuxWithoutFullSource) {
  write(full_name(dest), "stale");
  case_file(R"({"source_full": null})");
  // A null full source takes the remux branch, whose runner status comes back unchanged; the stale
  // _full file is removed first.
  EXPECT_EQ(full_resolution_pass(raw, dest, dir, exec(7)), 7);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], faststart_remux_command(raw, dest));
  EXPECT_FALSE(fs::exists(full_name(dest)));

  // The real remux puts the index in front.
  run_ok({"ffmpeg", "-v", "error", "-y", "-i", testing::kVtest, "-frames:v", "3", "-c:v", "libx264",
          "-preset", "ultrafast", raw.string()});
  // The freshly encoded raw file has its index after the media data, so the remux visibly moves
  // it.
  ASSERT_GT(box_offsets(raw.string()).first, box_offsets(raw.string()).second);
  EXPECT_EQ(
      full_resolution_pass(
          raw, dest, dir, [](const std::vector<std::string>& c) { return process::run(c).status; }),
      0);
  auto [moov, mdat] = box_offsets(dest.string());
  EXPECT_LT(moov, mdat);
}

TEST_F(Pass, FullSourceDelivers) {
  case_file(R"({"source_full": "/up/clip.mov", "range": [0, 10]})");
  first_frame(1280, 720);
  write(raw, "RAW");
  // The renderer's preview present: done without running anything.
  write(raw.parent_path() / names::PREVIEW_FILE, "P");
  // The preview is moved onto dest, so the next call finds none and must encode.
  EXPECT_EQ(full_resolution_pass(raw, dest, dir, exec(1)), 0);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(fileio::read_file(dest.string()), "P");
  // Without it: one encode scaled to the first frame's size; a failing runner gives 1.
  EXPECT_EQ(full_resolution_pass(raw, dest, dir, exec(1)), 1);
  ASSERT_EQ(calls.size(), 1u);
  // The preview size comes from the 1280x720 first frame, not from raw.
  EXPECT_EQ(calls[0][7], "[0:v]split=2[a][b];[b]scale=1280:720:flags=area[c]");
  EXPECT_FALSE(fs::exists(full_name(dest)));  // removed up front, never written
  EXPECT_EQ(full_resolution_pass(raw, dest, dir, exec(0)), 0);
  // The recording runner wrote FULL under the temporary name, which was then renamed to the
  // full-size name.
  EXPECT_EQ(fileio::read_file(full_name(dest).string()), "FULL");
  EXPECT_EQ(fileio::read_file(dest.string()), "SMALL");
  // A runner that reports success without writing the full-size video.
  EXPECT_THROW(full_resolution_pass(raw, dest, dir, [](const auto&) { return 0; }),
               std::runtime_error);
  // No first analysis frame: an error.
  fs::remove(dir / names::frames_dir / names::FIRST_FRAME_FILE);
  // cv::imread gives an empty image for the removed frame, which full_resolution_pass reports as a
  // runtime_error.
  EXPECT_THROW(full_resolution_pass(raw, dest, dir, exec(0)), std::runtime_error);
}

}  // namespace
}  // namespace lv::finepass
