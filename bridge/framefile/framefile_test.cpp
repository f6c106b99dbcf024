/*
 * Tests the frame files from one process: files are built by hand, with a 64-byte header holding
 * magic, version, width, height, stride, seq, slot and time, followed by two slots. These files,
 * or the output of CameraFile and FrameFileWriter, are then read back through FrameFileReader
 * (engine side, BGR) and FrameReader (application side, BGRA with a time). The cases cover the
 * byte layout, the alternation of slots, the seq rules of each reader and the stride. They also
 * check that malformed, hostile, cut, regrown or replaced files give no frame and make no reader
 * fault, block or throw. Each test works in its own fresh directory.
 */
#include "bridge/framefile/framefile.hpp"
#include "tests/testing/test_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace lv::framefile;

namespace {

// Each test gets a fresh directory, removed again in TearDown, so files from one test never reach
// another.
class FrameFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = lv::testing::fresh_test_dir("lv_framefile", false); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// With no range the whole file is returned; otherwise up to len bytes from off, cut to what was
// actually read, so a range past the end gives a shorter string.
std::string read_all(const std::string& p, size_t off = 0, size_t len = std::string::npos) {
  std::ifstream in(p, std::ios::binary);
  if (off == 0 && len == std::string::npos)
    return std::string(std::istreambuf_iterator<char>(in), {});
  std::string s(len, '\0');
  in.seekg(static_cast<std::streamoff>(off));
  in.read(s.data(), static_cast<std::streamsize>(len));
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

// Creates missing parent directories and truncates, so the file ends up exactly the given bytes.
void write_all(const std::string& p, const std::string& bytes) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Raw memcpy in host byte order; the offsets used match the header layout checked in the layout
// test.
template <class T>
void put_le(std::string& s, size_t off, T v) {
  std::memcpy(s.data() + off, &v, sizeof v);
}
template <class T>
T get_le(const std::string& s, size_t off) {
  T v;
  std::memcpy(&v, s.data() + off, sizeof v);
  return v;
}

// The defaults describe a 4 x 3 picture with tight rows (16 = 4 * 4) and one publication, seq 1 in
// slot 1 at 7 ns.
struct Header {
  std::string magic = "LVRN";
  uint32_t width = 4, height = 3, stride = 16;
  uint64_t seq = 1;
  uint32_t slot = 1;
  uint64_t time_ns = 7;
};

// A whole file: header, then slot 0 filled with 10s and slot 1 with 20s, of
// `size` bytes (default: exactly what the header needs).
std::string make_file(const Header& h, int64_t size = -1) {
  // Default size is the header plus two slots, e.g. 64 + 2 * 16 * 3 = 160 bytes.
  uint64_t need = 64 + 2 * uint64_t{h.stride} * h.height;
  std::string s(size < 0 ? need : static_cast<uint64_t>(size), '\0');
  // A file shorter than the header is left all zeros.
  if (s.size() >= 64) {
    std::memcpy(s.data(), h.magic.data(), 4);
    put_le<uint32_t>(s, 4, 1);
    put_le(s, 8, h.width);
    put_le(s, 12, h.height);
    put_le(s, 16, h.stride);
    put_le(s, 24, h.seq);
    put_le(s, 32, h.slot);
    put_le(s, 36, h.time_ns);
    uint64_t slot = uint64_t{h.stride} * h.height;
    // Slot 0 gets 10s; slot 1 and any bytes past it get 20s, so a reader that takes the wrong slot
    // is seen in the pixels.
    for (uint64_t i = 64; i < s.size(); ++i) s[i] = static_cast<char>(i < 64 + slot ? 10 : 20);
  }
  return s;
}

// Rewrites only the first 64 bytes in place, without truncating, so a reader that has already
// mapped the file sees the new seq in the same inode.
void set_seq(const std::string& p, uint64_t seq, uint32_t slot) {
  std::string s = read_all(p);
  put_le(s, 24, seq);
  put_le(s, 32, slot);
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  f.write(s.data(), 64);
}

}  // namespace

TEST_F(FrameFileTest, FreshCameraFileLayoutAndFirstPublications) {
  std::string p = path("cache/camera.bin");
  CameraFile cam(p);
  // 64 + 2 * 1920 * 1080 * 4 = 16'588'864: header plus two BGRA slots.
  EXPECT_EQ(fs::file_size(p), 16'588'864u);
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string s = read_all(p, 0, 64);
  EXPECT_EQ(s.substr(0, 4), "LVRN");
  EXPECT_EQ(get_le<uint32_t>(s, 4), 1u);
  EXPECT_EQ(get_le<uint32_t>(s, 8), 1920u);
  EXPECT_EQ(get_le<uint32_t>(s, 12), 1080u);
  EXPECT_EQ(get_le<uint32_t>(s, 16), 7680u);
  // Bytes 20 to 63, where seq, slot and time live, start as zero, so nothing counts as published.
  EXPECT_EQ(s.substr(20, 44), std::string(44, '\0'));

  FrameFileReader reader(p, 0.05);
  // seq 0 is not greater than the reader's 0, so the 50 ms timeout runs out.
  EXPECT_FALSE(reader.read().first) << "nothing published yet";

  // The first publication goes to slot 1, the next to slot 0.
  EXPECT_EQ(cam.target_slot(), 1u);
  std::memset(cam.target(), 0x11, kCameraSlotBytes);
  cam.publish(123);
  EXPECT_EQ(cam.seq(), 1u);
  EXPECT_EQ(cam.slot(), 1u);
  s = read_all(p, 0, 64);
  EXPECT_EQ(get_le<uint64_t>(s, 24), 1u);
  EXPECT_EQ(get_le<uint32_t>(s, 32), 1u);
  EXPECT_EQ(get_le<uint64_t>(s, 36), 123u);

  auto [ok, frame] = reader.read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(frame.cols, 1920);
  EXPECT_EQ(frame.rows, 1080);
  EXPECT_EQ(frame.type(), CV_8UC3);
  // 0x11 bytes in BGRA become 0x11 in every BGR channel.
  EXPECT_EQ(cv::countNonZero(frame.reshape(1) != 0x11), 0);
  EXPECT_FALSE(reader.read().first) << "the same frame is never returned twice";

  EXPECT_EQ(cam.target_slot(), 0u);
  std::memset(cam.target(), 0x22, kCameraSlotBytes);
  cam.publish(456);
  s = read_all(p, 0, 64);
  EXPECT_EQ(get_le<uint64_t>(s, 24), 2u);
  EXPECT_EQ(get_le<uint32_t>(s, 32), 0u);
  auto second = reader.read();
  ASSERT_TRUE(second.first);
  // The bottom-right pixel shows the whole second slot was converted.
  EXPECT_EQ(second.second.at<cv::Vec3b>(1079, 1919), cv::Vec3b(0x22, 0x22, 0x22));
}

// A file of the right size keeps its pixels (10 at byte 64, 20 in the last byte), but its seq and
// time go back to zero.
TEST_F(FrameFileTest, CameraFileResetsOnlyTheHeaderOfAnExistingFile) {
  std::string p = path("camera.bin");
  Header h{.width = 1920, .height = 1080, .stride = 7680, .seq = 99, .slot = 0};
  write_all(p, make_file(h));
  CameraFile cam(p);
  std::string s = read_all(p, 0, 65);
  EXPECT_EQ(get_le<uint64_t>(s, 24), 0u);
  EXPECT_EQ(get_le<uint64_t>(s, 36), 0u);
  EXPECT_EQ(s[64], 10);
  EXPECT_EQ(read_all(p, kCameraFileSize - 1, 1), std::string(1, 20));

  // A file of another size is replaced at the right size.
  std::string q = path("small.bin");
  // 1000 bytes is not the camera size, so CameraFile replaces the file.
  write_all(q, std::string(1000, 'x'));
  CameraFile other(q);
  EXPECT_EQ(fs::file_size(q), kCameraFileSize);
}

// Creating a path below a plain file fails; the system_error must name the full path.
TEST_F(FrameFileTest, CameraFileCreationFailureNamesThePath) {
  std::string blocker = path("file");
  write_all(blocker, "x");
  try {
    CameraFile cam(blocker + "/camera.bin");
    FAIL() << "created below a plain file";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find(blocker + "/camera.bin"), std::string::npos);
  }
}

// Headers another process could have left: none may give a frame or read
// outside the file.
TEST_F(FrameFileTest, BadHeadersGiveNoFrame) {
  struct Case {
    const char* what;
    Header h;
    int64_t size;
  };
  // Each case must give no frame. The bad stride cases are 15 < 4 * 4 and 0, the zero-size cases
  // width 0 and height 0, and files shorter than the header announces include 159 bytes, header
  // only, 63 bytes and empty. The slot cases are 2 and 0xFFFFFFFF, and the last case leaves seq 0
  // with nothing published.
  const Case cases[] = {
      {"magic", {.magic = "LVRX"}, -1},
      {"lowercase magic", {.magic = "lvrn"}, -1},
      {"stride below 4 x width", {.width = 4, .height = 3, .stride = 15}, 64 + 2 * 16 * 3},
      {"stride 0", {.width = 4, .height = 3, .stride = 0}, 200},
      {"width 0", {.width = 0, .height = 3, .stride = 16}, -1},
      {"height 0", {.width = 4, .height = 0, .stride = 16}, 200},
      {"size overflows 64 bits", {.width = 4, .height = 0xFFFFFFFF, .stride = 0xFFFFFFFF}, 200},
      {"slot bytes overflow int rows",
       {.width = 0x3FFFFFFF, .height = 1, .stride = 0xFFFFFFFC},
       200},
      {"one byte short", {}, 64 + 2 * 16 * 3 - 1},
      {"header only", {}, 64},
      {"63 bytes", {}, 63},
      {"empty", {}, 0},
      {"slot 2", {.seq = 2, .slot = 2}, -1},
      {"slot 0xFFFFFFFF", {.seq = 1, .slot = 0xFFFFFFFF}, -1},
      {"nothing published", {.seq = 0, .slot = 0}, -1},
  };
  // Both readers are tried, the application reader twice, so a failed first read must leave it in
  // a state that fails again and does not crash.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string p = path("bad.bin");
    write_all(p, make_file(c.h, c.size));
    FrameFileReader engine(p, 0.01);
    EXPECT_FALSE(engine.read().first);
    // Nothing was taken, so the engine reader's seq stays 0.
    EXPECT_EQ(engine.seq(), 0u);
    FrameReader app(p);
    cv::Mat pic;
    EXPECT_FALSE(app.read(pic).has_value());
    EXPECT_FALSE(app.read(pic).has_value());
  }
}

// map_file succeeds only when the file holds every byte the header needs: 160 passes, 159 fails,
// and a missing file fails.
TEST_F(FrameFileTest, MappingNeedsTheWholeFile) {
  std::string p = path("f.bin");
  write_all(p, make_file({}, 64 + 2 * 16 * 3));
  EXPECT_TRUE(FrameFileReader(p).map_file());
  write_all(p, make_file({}, 64 + 2 * 16 * 3 - 1));
  EXPECT_FALSE(FrameFileReader(p).map_file());
  EXPECT_FALSE(FrameFileReader(path("missing.bin")).map_file());
}

TEST_F(FrameFileTest, EngineReaderHonoursStrideAndTakesOnlyGreaterSeq) {
  std::string p = path("f.bin");
  // stride 20 > 4 × 4: four padding bytes per row, slot 1 at 64 + 60.
  Header h{.width = 4, .height = 3, .stride = 20, .seq = 500, .slot = 0};
  std::string s = make_file(h);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 4; ++c) s[64 + 60 + y * 20 + x * 4 + c] = static_cast<char>(y * 10 + x);
  for (int y = 0; y < 3; ++y) s[64 + 60 + y * 20 + 16] = 99;  // padding, never read
  write_all(p, s);

  FrameFileReader r(p, 0.05);
  auto first = r.read();
  ASSERT_TRUE(first.first);
  // seq 500 points at slot 0, which make_file filled with 10s.
  EXPECT_EQ(first.second.at<cv::Vec3b>(2, 3), cv::Vec3b(10, 10, 10)) << "slot 0";
  EXPECT_EQ(r.seq(), 500u);

  // The engine reader takes only a seq greater than the last one (500), so 3 is ignored.
  set_seq(p, 3, 1);  // a new capture restarted at a lower seq
  EXPECT_FALSE(r.read().first);
  // 501 passes and points at slot 1; the padding bytes of 99 must not show up in the picture.
  set_seq(p, 501, 1);
  auto next = r.read();
  ASSERT_TRUE(next.first);
  cv::Mat expect(3, 4, CV_8UC3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) expect.at<cv::Vec3b>(y, x) = cv::Vec3b::all(y * 10 + x);
  cv::Mat diff = next.second != expect;
  EXPECT_EQ(cv::countNonZero(diff.reshape(1)), 0);
}

// The default header has seq 1 published, yet a zero timeout returns false without reading it.
TEST_F(FrameFileTest, ZeroTimeoutAnswersAtOnce) {
  std::string p = path("f.bin");
  write_all(p, make_file({}));
  FrameFileReader r(p, 0.0);
  EXPECT_FALSE(r.read().first);
  EXPECT_EQ(r.seq(), 0u);
}

TEST_F(FrameFileTest, WriterHeaderSlotsAndTime) {
  std::string p = path("out/frames.bin");
  // Width 6 gives stride 24, so the file is 64 + 2 * 24 * 4 = 256 bytes.
  FrameFileWriter w(p, 6, 4);
  EXPECT_EQ(fs::file_size(p), 64u + 2 * 24 * 4);
  std::string s = read_all(p);
  EXPECT_EQ(s.substr(0, 4), "LVRN");
  EXPECT_EQ(get_le<uint32_t>(s, 8), 6u);
  EXPECT_EQ(get_le<uint32_t>(s, 12), 4u);
  EXPECT_EQ(get_le<uint32_t>(s, 16), 24u);
  EXPECT_EQ(get_le<uint64_t>(s, 24), 0u);

  cv::Mat frame(4, 6, CV_8UC3, cv::Scalar(1, 2, 3));
  // 1.5 s is stored as 1'500'000'000 ns.
  w.put(frame, 1.5);
  s = read_all(p);
  EXPECT_EQ(get_le<uint64_t>(s, 24), 1u);
  EXPECT_EQ(get_le<uint32_t>(s, 32), 1u);
  EXPECT_EQ(get_le<uint64_t>(s, 36), 1'500'000'000u);
  size_t slot1 = 64 + 24 * 4;
  // The BGR value (1, 2, 3) lands in slot 1 as BGRA bytes 01 02 03 ff.
  EXPECT_EQ(s.substr(slot1, 4), std::string("\x01\x02\x03\xff", 4));

  frame.setTo(cv::Scalar(4, 5, 6));
  // The second put goes to slot 0; its last pixel sits at 64 + 96 - 4.
  w.put(frame, 2.0);
  s = read_all(p);
  EXPECT_EQ(get_le<uint64_t>(s, 24), 2u);
  EXPECT_EQ(get_le<uint32_t>(s, 32), 0u);
  EXPECT_EQ(s.substr(64 + 24 * 4 - 4, 4), std::string("\x04\x05\x06\xff", 4));

  // Wrong sizes and types are refused before anything is written.
  for (const cv::Mat& bad : {cv::Mat(4, 5, CV_8UC3), cv::Mat(5, 6, CV_8UC3), cv::Mat(4, 6, CV_8UC4),
                             cv::Mat(4, 6, CV_16UC3), cv::Mat()})
    EXPECT_THROW(w.put(bad, 3.0), std::invalid_argument);
  // The refused puts left the file byte for byte unchanged.
  EXPECT_EQ(read_all(p), s);
  EXPECT_THROW(FrameFileWriter(path("z.bin"), 0, 4), std::invalid_argument);
}

// A file of the same size is reused: the old seq 77 and time 5 stay until the first put restarts
// seq at 1.
TEST_F(FrameFileTest, WriterReusesOrResizesAnEarlierFile) {
  std::string p = path("frames.bin");
  Header h{.width = 6, .height = 4, .stride = 24, .seq = 77, .slot = 1, .time_ns = 5};
  write_all(p, make_file(h));
  {
    FrameFileWriter w(p, 6, 4);
    std::string s = read_all(p);
    EXPECT_EQ(get_le<uint64_t>(s, 24), 77u) << "old seq stays until the first put";
    EXPECT_EQ(get_le<uint64_t>(s, 36), 5u);
    w.put(cv::Mat(4, 6, CV_8UC3, cv::Scalar::all(0)), 0.0);
    EXPECT_EQ(get_le<uint64_t>(read_all(p), 24), 1u);
  }
  // A wider frame needs a bigger file, which starts again at seq 0.
  FrameFileWriter bigger(p, 8, 4);
  EXPECT_EQ(fs::file_size(p), 64u + 2 * 32 * 4);
  EXPECT_EQ(get_le<uint64_t>(read_all(p), 24), 0u);
}

TEST_F(FrameFileTest, EngineReaderReturnsOnlyTheNewest) {
  std::string p = path("frames.bin");
  FrameFileWriter w(p, 8, 2);
  FrameFileReader r(p, 0.05);
  // Three frames are published before any read.
  for (int i = 1; i <= 3; ++i) w.put(cv::Mat(2, 8, CV_8UC3, cv::Scalar::all(i)), i);
  auto got = r.read();
  ASSERT_TRUE(got.first);
  // The reader returns only seq 3; seqs 1 and 2 are skipped.
  EXPECT_EQ(got.second.at<cv::Vec3b>(0, 0)[0], 3);
  EXPECT_EQ(r.seq(), 3u);
  EXPECT_FALSE(r.read().first);
}

// Because the reader reuses only pictures that no one else holds, frames kept here must keep their
// pixels after 12 further reads.
TEST_F(FrameFileTest, FramesTheCallerHoldsAreNeverWrittenAgain) {
  std::string p = path("frames.bin");
  FrameFileWriter w(p, 8, 2);
  FrameFileReader r(p, 0.05);
  std::vector<cv::Mat> held;
  for (int i = 1; i <= 12; ++i) {
    w.put(cv::Mat(2, 8, CV_8UC3, cv::Scalar::all(i)), i);
    auto got = r.read();
    ASSERT_TRUE(got.first);
    if (i % 2) held.push_back(got.second);  // the others are dropped at once
  }
  for (size_t k = 0; k < held.size(); ++k)
    EXPECT_EQ(held[k].at<cv::Vec3b>(1, 7), cv::Vec3b::all(uchar(2 * k + 1))) << k;
}

// Nothing is published, so read() would poll for 5 s; release() from another thread must end it
// well within 2 s.
TEST_F(FrameFileTest, ReleaseDuringReadIsSafe) {
  std::string p = path("camera.bin");
  CameraFile cam(p);  // nothing published: read() polls until released
  FrameFileReader r(p, 5.0);
  std::atomic<bool> done{false};
  bool ok = true;
  auto t0 = std::chrono::steady_clock::now();
  std::thread reader([&] {
    ok = r.read().first;
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  r.release();
  reader.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(ok);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  std::memset(cam.target(), 1, kCameraSlotBytes);
  cam.publish(1);
  // A new publication after release still gives nothing.
  EXPECT_FALSE(r.read().first) << "a released reader stays closed";
}

// The application reader returns the time in ns and a 4-channel picture of width x height, without
// stride padding.
TEST_F(FrameFileTest, AppReaderTakesAnyOtherSeqAndCopiesRows) {
  std::string p = path("frames.bin");
  Header h{.width = 4, .height = 3, .stride = 20, .seq = 41, .slot = 1, .time_ns = 99};
  write_all(p, make_file(h));
  FrameReader r(p);
  cv::Mat pic;
  auto t = r.read(pic);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, 99u);
  EXPECT_EQ(pic.size(), cv::Size(4, 3));
  EXPECT_EQ(pic.type(), CV_8UC4);
  EXPECT_EQ(cv::countNonZero(pic.reshape(1) != 20), 0);
  // Same seq 41 as before, so nothing is taken.
  EXPECT_FALSE(r.read(pic).has_value());
  // A new engine run counts from 1 again: any different seq is taken.
  set_seq(p, 1, 1);
  // The application reader takes any seq different from the last one, so the lower seq 1 still
  // counts.
  EXPECT_TRUE(r.read(pic).has_value());
  EXPECT_EQ(r.last_seq(), 1u);
}

// The application reader must follow the path when the file is missing, replaced at another size
// or deleted and made again.
TEST_F(FrameFileTest, AppReaderFollowsARecreatedOrResizedFile) {
  std::string p = path("frames.bin");
  FrameReader r(p);
  cv::Mat pic;
  EXPECT_FALSE(r.read(pic).has_value()) << "missing file";

  {
    FrameFileWriter w(p, 4, 2);
    w.put(cv::Mat(2, 4, CV_8UC3, cv::Scalar::all(1)), 0);
    ASSERT_TRUE(r.read(pic).has_value());
    EXPECT_EQ(pic.size(), cv::Size(4, 2));
  }
  // The next engine run writes bigger frames: the file is replaced and the
  // reader must map the new one rather than keep the old.
  FrameFileWriter w2(p, 16, 8);
  // The bigger writer resized the file with seq 0, so nothing is published yet.
  EXPECT_FALSE(r.read(pic).has_value()) << "new file, nothing published";
  w2.put(cv::Mat(8, 16, CV_8UC3, cv::Scalar::all(7)), 0);
  ASSERT_TRUE(r.read(pic).has_value());
  EXPECT_EQ(pic.size(), cv::Size(16, 8));
  // BGR 7s come back as BGRA with alpha 255.
  EXPECT_EQ(pic.at<cv::Vec4b>(7, 15), cv::Vec4b(7, 7, 7, 255));

  // Deleted and made again at the same size.
  fs::remove(p);
  // Same size as before, but a new file after the remove; the reader must still see frames in it.
  FrameFileWriter w3(p, 16, 8);
  w3.put(cv::Mat(8, 16, CV_8UC3, cv::Scalar::all(9)), 0);
  ASSERT_TRUE(r.read(pic).has_value());
  EXPECT_EQ(pic.at<cv::Vec4b>(0, 0), cv::Vec4b(9, 9, 9, 255));
}

TEST_F(FrameFileTest, AppReaderRetriesAHeaderLargerThanTheMapping) {
  std::string p = path("frames.bin");
  Header h{.width = 4, .height = 3, .stride = 16, .seq = 5, .slot = 1};
  std::string s = make_file(h);
  // With 4 rows the file would need 64 + 2 * 16 * 4 = 192 bytes, but it holds 160.
  put_le<uint32_t>(s, 12, 4);  // announces 4 rows, the file holds 3
  write_all(p, s);
  FrameReader r(p);
  cv::Mat pic;
  EXPECT_FALSE(r.read(pic).has_value());
  EXPECT_FALSE(r.read(pic).has_value());
  // Because the frame was not taken, last_seq stays 0 and the file is checked again on later
  // reads.
  EXPECT_EQ(r.last_seq(), 0u) << "not taken, so it is checked again";
}

// What another process may leave at the path: no reader may block, throw,
// allocate by the header's word or fault.
TEST_F(FrameFileTest, HostileFilesGiveNoFrameAtOnce) {
  // Writes a 64-byte header, then truncates the file to the announced size, leaving a sparse file
  // of holes that uses no disk.
  auto sparse = [&](const Header& h, uint64_t size) {
    std::string p = path("camera.bin");
    write_all(p, make_file(h, 64));
    EXPECT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
  };
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  // The cases are a FIFO, where open() could block, a directory, and headers announcing huge or
  // very wide pictures that readers must refuse.
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path("camera.bin").c_str(), 0600), 0); }},
      {"a folder", [&] { fs::create_directories(path("camera.bin")); }},
      {"16384 x 16384",
       [&] {
         // 2 * 65536 * 16384 bytes of slots, about 2 GiB, all sparse.
         sparse({.width = 16384, .height = 16384, .stride = 65536}, 64 + 2 * 65536ull * 16384);
       }},
      {"536870911 x 1",
       [&] {
         sparse({.width = 536870911, .height = 1, .stride = 2147483644}, 64 + 2 * 2147483644ull);
       }},
      {"8193 wide", [&] { sparse({.width = 8193, .height = 1, .stride = 32772}, 64 + 2 * 32772); }},
      {"8192 x 8192, more pixels than 7680 x 4320",
       [&] { sparse({.width = 8192, .height = 8192, .stride = 32768}, 64 + 2 * 32768ull * 8192); }},
  };
  // The directory is emptied between cases, because a FIFO or a folder at the path would stop the
  // next case from writing a file there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.make();
    ::alarm(20);  // a reader blocked in open() ends the test program
    auto t0 = std::chrono::steady_clock::now();
    FrameFileReader engine(path("camera.bin"), 0.05);
    EXPECT_FALSE(engine.read().first);
    EXPECT_FALSE(engine.map_file());
    FrameReader app(path("camera.bin"));
    cv::Mat pic;
    EXPECT_FALSE(app.read(pic).has_value());
    engine.release();
    ::alarm(0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // The refused file must not have made the application reader allocate a picture.
    EXPECT_TRUE(pic.empty());
  }
}

// The file cut under a reader that has already mapped it: the next read gives
// no frame (and must not touch the missing pages).
TEST_F(FrameFileTest, ReadersOfAFileCutAfterMappingGiveNoFrame) {
  // The file is cut to the header only, to nothing, or to the middle of slot 0.
  for (off_t cut : {off_t{64}, off_t{0}, off_t{64 + kCameraSlotBytes / 2}}) {
    SCOPED_TRACE(cut);
    std::string p = path("camera.bin");
    fs::remove(p);
    CameraFile cam(p);
    std::memset(cam.target(), 5, kCameraSlotBytes);
    cam.publish(1);
    FrameFileReader engine(p, 0.05);
    ASSERT_TRUE(engine.read().first);
    FrameReader app(p);
    cv::Mat pic;
    ASSERT_TRUE(app.read(pic).has_value());

    ASSERT_EQ(::truncate(p.c_str(), cut), 0);
    // Where the header survives, a new frame is announced in slot 0, whose pages are partly or
    // wholly gone.
    if (cut >= 64) set_seq(p, 2, 0);  // a new frame announced in what is left
    // Both readers must notice the cut and give nothing rather than touch the missing pages.
    EXPECT_FALSE(engine.read().first);
    EXPECT_FALSE(app.read(pic).has_value());
  }
}

// Two processes: a child cuts the file and grows it again, announcing a new
// frame each time, while this process reads with both readers. Neither may
// fault; what they hand out is a whole frame.
TEST_F(FrameFileTest, ReadersSurviveAFileCutAndRegrownUnderThem) {
  const std::string p = path("camera.bin");
  {
    CameraFile cam(p);
    std::memset(cam.target(), 7, kCameraSlotBytes);
    cam.publish(1);
  }
  // The header after seq 1; the child reuses it to announce its own frames.
  std::string head = read_all(p, 0, 64);
  const auto seconds = std::chrono::seconds(3);
  // The child cuts and regrows the file for three seconds while the parent reads with both
  // readers.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here: this is a fork of a threaded program.
    int fd = ::open(p.c_str(), O_RDWR);
    if (fd < 0) ::_exit(2);
    timespec start{}, now{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    // The last cut keeps all of slot 0 and 4096 bytes of slot 1.
    const off_t cuts[] = {64, 0, 64 + kCameraSlotBytes / 3, 64 + kCameraSlotBytes + 4096};
    for (uint64_t seq = 2;; ++seq) {
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec >= seconds.count()) break;
      // Each round regrows the file to full size, announces seq in slot seq % 2, waits 1 to 7 ms,
      // then cuts and waits 0.3 ms.
      if (::ftruncate(fd, static_cast<off_t>(kCameraFileSize)) != 0) ::_exit(3);
      std::memcpy(head.data() + 24, &seq, 8);
      const uint32_t slot = seq % 2;
      std::memcpy(head.data() + 32, &slot, 4);
      if (::pwrite(fd, head.data(), 64, 0) != 64) ::_exit(4);
      // The wait varies with seq, e.g. seq 2 waits 1 + 2 = 3 ms, so cuts land at changing points
      // of a read.
      timespec pause{0, static_cast<long>(1'000'000 + (seq % 7) * 1'000'000)};
      ::nanosleep(&pause, nullptr);
      if (::ftruncate(fd, cuts[seq % 4]) != 0) ::_exit(5);
      pause.tv_nsec = 300'000;
      ::nanosleep(&pause, nullptr);
    }
    // Whole again, with one more frame announced: the readers must recover.
    if (::ftruncate(fd, static_cast<off_t>(kCameraFileSize)) != 0) ::_exit(6);
    // UINT64_MAX / 2 is odd, so the last frame is announced in slot 1, above any seq used while
    // cutting.
    const uint64_t last = UINT64_MAX / 2;
    std::memcpy(head.data() + 24, &last, 8);
    const uint32_t last_slot = last % 2;
    std::memcpy(head.data() + 32, &last_slot, 4);
    if (::pwrite(fd, head.data(), 64, 0) != 64) ::_exit(7);
    ::_exit(0);
  }
  // Short 5 ms timeouts keep both readers polling many times within the three seconds.
  FrameFileReader engine(p, 0.005);
  FrameReader app(p);
  cv::Mat pic;
  int engine_frames = 0, app_frames = 0;
  const auto until = std::chrono::steady_clock::now() + seconds;
  while (std::chrono::steady_clock::now() < until) {
    auto [ok, frame] = engine.read();
    if (ok) {
      ++engine_frames;
      // a slot holds 7s or, where the file was cut and grown again, zeros
      EXPECT_EQ(frame.size(), cv::Size(1920, 1080));
    }
    if (app.read(pic)) ++app_frames;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // How many frames came through depends on the machine's load; after the
  // cutting both readers take the last frame of the whole file again.
  std::printf("frames taken while cut: engine %d, application %d\n", engine_frames, app_frames);
  // Polls for up to 10 s until both readers report the final seq.
  bool engine_back = false, app_back = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(engine_back && app_back) && std::chrono::steady_clock::now() < give_up) {
    // (The last frame may have been taken already in the loop above.)
    if (!engine_back) engine.read();
    if (!app_back) app.read(pic);
    engine_back = engine.seq() == UINT64_MAX / 2;
    app_back = app.last_seq() == UINT64_MAX / 2;
  }
  EXPECT_TRUE(engine_back);
  EXPECT_TRUE(app_back);
}

// Negative and NaN times give 0; values past the range, and infinity, saturate to UINT64_MAX.
TEST(FrameFileTime, SecondsToNs) {
  EXPECT_EQ(seconds_to_ns(1.5), 1'500'000'000u);
  EXPECT_EQ(seconds_to_ns(-2.0), 0u);
  EXPECT_EQ(seconds_to_ns(std::nan("")), 0u);
  EXPECT_EQ(seconds_to_ns(1e30), UINT64_MAX);
  EXPECT_EQ(seconds_to_ns(std::numeric_limits<double>::infinity()), UINT64_MAX);
}

TEST(FrameFileCopy, CopyToSlotAnyAlignmentAndLength) {
  std::vector<unsigned char> src(1000), dst(1100);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 31 + 7);
  // The offsets cover aligned and unaligned starts, and the lengths fall on both sides of 16 and
  // 64, including 0.
  for (size_t dst_off : {0, 1, 7, 15, 16, 33})
    for (size_t src_off : {0, 3, 16})
      for (size_t n : {0, 1, 15, 63, 64, 65, 127, 500, 900}) {
        // The 0xEE fill marks every byte copy_to_slot must not touch.
        std::fill(dst.begin(), dst.end(), 0xEE);
        copy_to_slot(dst.data() + dst_off, src.data() + src_off, n);
        ASSERT_TRUE(
            std::equal(src.begin() + src_off, src.begin() + src_off + n, dst.begin() + dst_off))
            << dst_off << " " << src_off << " " << n;
        // Bytes before and after the copied range must still be 0xEE.
        ASSERT_TRUE(
            std::all_of(dst.begin(), dst.begin() + dst_off, [](auto c) { return c == 0xEE; }));
        ASSERT_TRUE(
            std::all_of(dst.begin() + dst_off + n, dst.end(), [](auto c) { return c == 0xEE; }));
      }
}
