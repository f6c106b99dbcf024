/*
 * Makes the hostile test media by running ffmpeg and by patching bytes of small encoded files.
 * write_ts encodes test-chart clips, join_clips chains them into one stream whose picture size
 * changes, and the two write_stated_size functions rewrite header size fields so that a small file
 * claims a huge picture. Failures are recorded through gtest assertions; an ASSERT in a helper
 * only returns from that helper, so callers carry on unless they check for a fatal failure.
 */
#include "tests/testing/hostile_clips.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <opencv2/imgcodecs.hpp>

#include "support/fileio.hpp"
#include "support/process.hpp"

namespace lv::testing {

namespace {

// Runs the command and fails the current test, naming its last argument (the output file) and its
// error text, when it exits non-zero.
void run_ok(const std::vector<std::string>& argv) {
  const process::RunResult r = process::run(argv);
  ASSERT_EQ(r.status, 0) << argv.back() << ": " << r.err;
}

// Formats the size as ffmpeg's WxH text, for example 320x272.
std::string size_text(cv::Size s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height);
}

}  // namespace

void write_ts(const std::string& path, cv::Size size, int frames, bool fast) {
  run_ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
          "testsrc2=size=" + size_text(size) + ":rate=25", "-frames:v", std::to_string(frames),
          "-c:v", "libx264", "-preset", fast ? "ultrafast" : "medium", "-pix_fmt", "yuv420p",
          process::ffmpeg_path(path)});
}

void join_clips(const std::string& path, const std::vector<std::string>& parts, bool bytewise) {
  if (bytewise) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const std::string& p : parts) out << fileio::read_file(p);
    ASSERT_TRUE(out.good()) << path;
    return;
  }
  // The list file sits beside the output and is removed after the join.
  const std::string list = path + ".parts.txt";
  {
    std::ofstream out(list, std::ios::trunc);
    // Absolute paths are used because the concat demuxer resolves relative names against the list
    // file's folder; -safe 0 lets it accept them.
    for (const std::string& p : parts)
      out << "file '" << std::filesystem::absolute(p).string() << "'\n";
  }
  run_ok({"ffmpeg", "-v", "error", "-y", "-f", "concat", "-safe", "0", "-i",
          process::ffmpeg_path(list), "-c", "copy", process::ffmpeg_path(path)});
  std::filesystem::remove(list);
}

void write_stated_size_ffv1(const std::string& path, cv::Size stated) {
  // Encoded at the fixed 320 x 272 so that the search patterns below, which contain the made
  // sizes, find their elements.
  const std::string made = path + ".made.mkv";
  run_ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=gray:s=320x272:r=10",
          "-frames:v", "4", "-c:v", "ffv1", "-pix_fmt", "yuv420p", process::ffmpeg_path(made)});
  std::string bytes = fileio::read_file(made);
  std::filesystem::remove(made);
  // Matroska's PixelWidth (B0) and PixelHeight (BA), two bytes each.
  const auto rewrite = [&bytes](const std::string& element, int value) {
    const size_t at = bytes.find(element);
    ASSERT_NE(at, std::string::npos);
    // Exactly one match is required, so the patch cannot land on a lookalike byte run elsewhere in
    // the stream.
    ASSERT_EQ(bytes.find(element, at + 1), std::string::npos) << "the element is not unique";
    // The two bytes after the first two of the match take the value high byte first: 16000 writes
    // 0x3E and then 0x80.
    bytes[at + 2] = static_cast<char>((value >> 8) & 0xFF);
    bytes[at + 3] = static_cast<char>(value & 0xFF);
  };
  rewrite(std::string("\xB0\x82\x01\x40", 4), stated.width);
  rewrite(std::string("\xBA\x82\x01\x10", 4), stated.height);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

void write_stated_size_jpeg(const std::string& path, cv::Size stated) {
  std::vector<uchar> bytes;
  ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(16, 16, CV_8UC3, cv::Scalar(40, 90, 200)), bytes));
  // SOF0: FF C0, its length (2 bytes), the precision, then height and width.
  const std::string text(bytes.begin(), bytes.end());
  const size_t at = text.find("\xFF\xC0");
  ASSERT_NE(at, std::string::npos);
  // The height and width bytes end at at + 8, so that offset must lie inside the buffer.
  ASSERT_LT(at + 8, bytes.size());
  bytes[at + 5] = uchar(stated.height >> 8), bytes[at + 6] = uchar(stated.height & 0xFF);
  bytes[at + 7] = uchar(stated.width >> 8), bytes[at + 8] = uchar(stated.width & 0xFF);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

}  // namespace lv::testing
