// The driver's small parts: the mailbox, query reading, keys, the status
// reason, the width cap, the time lists and the capture of a silent source.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/proto/feedhost/driver/control.hpp"
#include "engine/proto/feedhost/driver/display.hpp"
#include "engine/proto/feedhost/driver/engine.hpp"
#include "engine/proto/feedhost/driver/keys.hpp"
#include "engine/proto/feedhost/driver/latest_slot.hpp"

namespace lv::feedhost::driver {
namespace {

using Slot = LatestSlot<int>;
// Wraps a value as the shared const pointer that LatestSlot<int> stores and hands back.
auto item(int v) {
  return std::make_shared<const int>(v);
}

// Checks when tween_switch turns tweening on, turns it off, or leaves it (nullopt). The interval
// is one frame at 30 fps, about 0.0333 s.
TEST(TweenSwitch, AnalysisThresholdsAndTheProcessorBudgetOnFewCores) {
  constexpr double kInterval = 1.0 / 30;
  struct Case {
    bool on;
    double analysis, render;
    int cores;
    std::optional<bool> want;
  };
  // Worked cases: on two cores, 0.024 + 0.020 = 0.044 exceeds 0.0333 and turns it on. 0.018 +
  // 0.006 = 0.024 is under 0.8 × 0.0333 ≈ 0.0267 and turns it off. 0.020 + 0.010 = 0.030 is over
  // 0.0267, so it stays on.
  const Case cases[] = {
      {false, 0.032, 0.005, 8, true},          // slow analysis, any machine
      {false, 0.024, 0.020, 8, std::nullopt},  // fits on many cores
      {false, 0.024, 0.020, 2, true},          // does not fit the interval on two
      {false, 0.010, 0.020, 2, std::nullopt}, {true, 0.020, 0.010, 8, false},
      {true, 0.018, 0.006, 2, false},         // fits with a fifth to spare
      {true, 0.020, 0.010, 2, std::nullopt},  // fits, but barely: stays on
      {true, 0.025, 0.001, 8, std::nullopt},  // between the thresholds
  };
  // The streamed inputs name the failing case, since a bare EXPECT_EQ would not.
  for (const Case& c : cases)
    EXPECT_EQ(tween_switch(c.on, c.analysis, c.render, kInterval, c.cores), c.want)
        << c.on << " " << c.analysis << " " << c.render << " " << c.cores;
}

TEST(LatestSlot, NewestWinsAndTimeOutsKeepTheCounter) {
  Slot slot;
  const auto t0 = std::chrono::steady_clock::now();
  // With nothing put, get blocks for its whole 0.2 s timeout, then returns counter 0 and a null
  // item.
  auto [c0, i0] = slot.get(0, 0.2);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190));
  EXPECT_EQ(c0, 0u);
  EXPECT_EQ(i0, nullptr);
  // Three puts raise the counter to 3, and only the newest item survives for a reader.
  for (int v : {1, 2, 3}) slot.put(item(v));
  auto [c1, i1] = slot.get(0);
  EXPECT_EQ(c1, 3u);
  EXPECT_EQ(*i1, 3);
  // Waiting for more than there is: "greater than", not "different from".
  auto [c2, i2] = slot.get(5, 0.05);
  EXPECT_EQ(c2, 3u);
  EXPECT_EQ(*i2, 3);
  // clear drops the item without a new count.
  slot.clear();
  EXPECT_EQ(slot.peek(), nullptr);
  // A zero timeout returns at once, and the counter still reads 3 after clear.
  EXPECT_EQ(slot.get(0, 0).first, 3u);
}

// Two readers block on the same slot, and one put must release both with the same counter and
// item.
TEST(LatestSlot, OnePutWakesEveryReader) {
  Slot slot;
  std::vector<std::pair<uint64_t, int>> got(2);
  std::vector<std::thread> readers;
  for (size_t r = 0; r < 2; ++r)
    readers.emplace_back([&, r] {
      auto [c, i] = slot.get(0, 5.0);
      got[r] = {c, i ? *i : -1};
    });
  // Gives both readers time to block inside get, so the put is seen as a wake-up rather than as an
  // item already there.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  slot.put(item(7));
  for (auto& t : readers) t.join();
  EXPECT_EQ(got[0], (std::pair<uint64_t, int>(1, 7)));
  EXPECT_EQ(got[1], (std::pair<uint64_t, int>(1, 7)));
}

// Precedence and emptiness rules of window_display, with ":97" standing for a display that cannot
// open.
TEST(WindowDisplay, QtChoiceElseAnXDisplayThatOpensElseWayland) {
  using O = std::optional<std::string>;
  // No X server listens on display 97 here.
  const O none, empty = "", no_x = ":97";
  struct Case {
    O qt, display, wayland;
    bool ok;
  };
  // A set DISPLAY that fails to open gives false even when WAYLAND_DISPLAY is set. An empty
  // DISPLAY counts as unset and falls through to Wayland.
  const Case cases[] = {
      {none, none, none, false},          {empty, empty, empty, false},
      {none, no_x, none, false},          {none, no_x, O("wayland-0"), false},
      {O("offscreen"), none, none, true}, {O("xcb"), no_x, none, true},
      {none, none, O("wayland-0"), true}, {none, empty, O("wayland-0"), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(window_display(c.qt, c.display, c.wayland), c.ok)
        << c.qt.value_or("-") << " " << c.display.value_or("-") << " " << c.wayland.value_or("-");
}

// Table of query_value cases: repeated keys, a key without "=", "+" and %XX decoding, a fragment
// after "#", an escaped "=" inside a key, and invalid UTF-8.
TEST(Query, FormDecodedFirstNonEmptyValue) {
  struct Case {
    const char* path;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"/size?v=0.7&v=1.2", "v", "0.7"},
      {"/size?v=&v=1.2", "v", "1.2"},  // empty values are dropped
      {"/size?v", "v", std::nullopt},
      {"/size", "v", std::nullopt},
      {"/wall_logo?path=%2Ftmp%2Fa+b.png", "path", "/tmp/a b.png"},
      {"/logo?path=%E2%82%AC.png#frag", "path", "\xE2\x82\xAC.png"},
      {"/logo?path=%FF.png", "path", "\xEF\xBF\xBD.png"},  // bad UTF-8 -> U+FFFD
      {"/wall_at?x=0.5", "y", std::nullopt},
      {"/x?a%3Db=1", "a=b", "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(query_value(c.path, c.key), c.want) << c.path;

  // "%20" decodes to blanks around "1e-1", and the surrounding whitespace is accepted as Python's
  // float() accepts it, giving 0.1.
  EXPECT_EQ(query_number("/size?v=%201e-1%20", "v"), 0.1);
  // Underscore digit grouping is accepted as in Python, so "1_0" reads as 10. Below, "1e999"
  // overflows to infinity and is refused like "inf" and "nan".
  EXPECT_EQ(query_number("/size?v=1_0", "v"), 10.0);
  for (const char* bad :
       {"/size?v=abc", "/size?v=nan", "/size?v=inf", "/size?v=-Infinity", "/size?v=1e999", "/size"})
    EXPECT_EQ(query_number(bad, "v"), std::nullopt) << bad;
}

// key_code drops the bits from 16 up (modifiers), maps X keysyms such as 0xFF1B (Escape) to 27 and
// Cyrillic keysyms to Unicode, and passes -1 through.
TEST(Keys, KeysymsAndModifiersToCodePoints) {
  EXPECT_EQ(key_code(-1), -1);
  EXPECT_EQ(key_code('q'), 'q');
  EXPECT_EQ(key_code('Q' | (1 << 16)), 'Q');  // shift held
  EXPECT_EQ(key_code(0xFF1B), 27);
  EXPECT_EQ(key_code(0x6CA), 0x439);                   // й
  EXPECT_EQ(key_code(0x6EA | (0x2004 << 16)), 0x419);  // Й with modifiers
  EXPECT_EQ(key_code(0x6D9), 0x44B);                   // ы
  EXPECT_EQ(key_code(0x6CD), 0x43C);                   // м
  // is_key accepts the Latin letter and its Cyrillic twin in either case; for q that is 113, 81,
  // 1081 and 1049.
  for (int k : {113, 81, 1081, 1049}) EXPECT_TRUE(is_key(k, U'q', U'й')) << k;
  for (int k : {114, 82, 1082, 1050}) EXPECT_TRUE(is_key(k, U'r', U'к')) << k;
  for (int k : {108, 76, 1076, 1044}) EXPECT_TRUE(is_key(k, U'l', U'д')) << k;
  for (int k : {115, 83, 1099, 1067}) EXPECT_TRUE(is_key(k, U's', U'ы')) << k;
  for (int k : {118, 86, 1084, 1052}) EXPECT_TRUE(is_key(k, U'v', U'м')) << k;
  EXPECT_FALSE(is_key(-1, U'q', U'й'));
  EXPECT_FALSE(is_key('w', U'q', U'й'));
}

// Without a mesh, the tracker's own reason or "looking" is reported. With a mesh, visibility of
// 0.5 or more gives no reason, and below that back outranks far, which outranks turned.
TEST(Status, ReasonRule) {
  live::TrackerSnapshot t;
  EXPECT_EQ(status_reason(t), "looking");
  t.reason = "no_room";
  EXPECT_EQ(status_reason(t), "no_room");
  t.mesh = live::PrintMesh{};
  t.vis = 0.5;
  EXPECT_EQ(status_reason(t), std::nullopt);
  t.vis = 0.49;
  EXPECT_EQ(status_reason(t), "turned");
  t.far = true;
  EXPECT_EQ(status_reason(t), "far");
  t.back = true;
  EXPECT_EQ(status_reason(t), "back");
  // A NaN visibility fails the 0.5 test, so the mesh still counts as not shown and "back" is
  // reported.
  t.vis = std::nan("");
  EXPECT_EQ(status_reason(t), "back");
}

// Widths above 1920 scale down to 1920 with the height rounded half to even. Widths of 1920 or
// less pass unchanged.
TEST(Startup, WidthCapRoundsHalfToEven) {
  EXPECT_EQ(capped_size({3840, 2160}), cv::Size(1920, 1080));
  // 2161 × 1920 / 3840 = 1080.5, which rounds to the even 1080; likewise 1081.5 rounds to 1082.
  EXPECT_EQ(capped_size({3840, 2161}), cv::Size(1920, 1080));  // 1080.5
  EXPECT_EQ(capped_size({3840, 2163}), cv::Size(1920, 1082));  // 1081.5
  EXPECT_EQ(capped_size({1280, 720}), cv::Size(1280, 720));
  EXPECT_EQ(capped_size({1920, 1200}), cv::Size(1920, 1200));
}

// With default limits, a TimeList holds 6000 values. The next append trims it to the newest 1000,
// which here are 5001 through 6000.
TEST(Stats, TimeListCutsToItsNewestThousand) {
  TimeList l;
  for (int i = 0; i < 6000; ++i) l.append(i);
  EXPECT_EQ(l.size(), 6000u);
  l.append(6000);
  const auto v = l.values();
  ASSERT_EQ(v.size(), 1000u);
  EXPECT_EQ(v.front(), 5001);
  EXPECT_EQ(v.back(), 6000);
  l.replace_last(-1);
  EXPECT_EQ(l.values().back(), -1);
  TimeList cap;
  // With CAPTURE_TIMES as both the limit and the kept count, each append past 60 drops one oldest
  // value, so after 61 appends value 0 is gone.
  for (int i = 0; i < 61; ++i) cap.append(i, CAPTURE_TIMES, CAPTURE_TIMES);
  EXPECT_EQ(cap.values().front(), 1);
  EXPECT_EQ(cap.size(), 60u);
}

TEST(Mesh, QuadIsTheCornersInFramePixels) {
  live::PrintMesh m{};
  // Nodes lie on a grid five wide, 10 px apart across and 20 px down. Dividing by s = 0.5 doubles
  // them, so the far corner node at (40, 80) lands at (80, 160).
  for (int i = 0; i < live::MESH_NODES; ++i) m[size_t(i)] = {float(i % 5) * 10, float(i / 5) * 20};
  const picture::QuadD q = mesh_quad(m, 0.5);
  EXPECT_EQ(q[0], cv::Point2d(0, 0));
  EXPECT_EQ(q[1], cv::Point2d(80, 0));
  EXPECT_EQ(q[2], cv::Point2d(80, 160));
  EXPECT_EQ(q[3], cv::Point2d(0, 160));
}

}  // namespace
// A video source whose file was cut while it played: every read fails.
class CutVideo : public FrameSource {
 public:
  // Counts every read so the test can see how often next_frame tries the source.
  std::pair<bool, cv::Mat> read() override {
    ++reads;
    return {false, cv::Mat()};
  }
  void release() override {}
  // Reports a successful rewind, so next_frame goes on to its second read.
  bool rewind() override {
    ++rewinds;
    return true;
  }
  bool is_video() const override { return true; }
  std::string refusal() const override { return refused; }
  int reads = 0, rewinds = 0;
  std::string refused;
};

// A video that yields nothing must not spin: each next_frame call does one rewind and then waits
// one interval through the injected wait.
TEST(Capture, ASourceThatGivesNothingIsTriedOnceAFrameInterval) {
  CutVideo cut;
  std::vector<double> waits;
  const auto wait = [&](double s) { waits.push_back(s); };
  // Ten calls give 20 reads, 10 rewinds and ten waits of 0.04 s each.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(next_frame(cut, 0.04, wait).first);
  // Each try: a read, the rewind, a read again, then one frame interval.
  EXPECT_EQ(cut.reads, 20);
  EXPECT_EQ(cut.rewinds, 10);
  EXPECT_EQ(waits, std::vector<double>(10, 0.04));

  // A refused frame returns at once: no rewind, no wait.
  cut.refused = "frame of 16 x 9000 pixels refused: more than 8192 pixels a side";
  EXPECT_FALSE(next_frame(cut, 0.04, wait).first);
  // The refusal stops next_frame after its first read: the read count grows by one while rewinds
  // and waits stay unchanged.
  EXPECT_EQ(cut.reads, 21);
  EXPECT_EQ(cut.rewinds, 10);
  EXPECT_EQ(waits.size(), 10u);
}

// NoFrameWatch starts its clock at 100 s and reports once when 5 s pass without a frame, then
// stays silent until a frame arrives.
TEST(Capture, ASilentSourceIsReportedOnceUntilItGivesAFrame) {
  NoFrameWatch watch("/clips/cut.mp4", 100.0);
  EXPECT_EQ(watch.check(104.9), std::nullopt);
  EXPECT_EQ(watch.check(105.0), "no frame from /clips/cut.mp4 for 5 s");
  EXPECT_EQ(watch.check(107.0), std::nullopt);
  EXPECT_EQ(watch.check(200.0), std::nullopt);
  // A frame at 201 restarts the clock and allows one more report, which comes at 206 and not at
  // 205.5.
  watch.frame(201.0);
  EXPECT_EQ(watch.check(205.5), std::nullopt);
  EXPECT_EQ(watch.check(206.0), "no frame from /clips/cut.mp4 for 5 s");
}

}  // namespace lv::feedhost::driver
