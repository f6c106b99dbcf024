// The device and its streams on a driven clock with hand-fired timers.
#include "camera-extension/device.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "camera-extension/streams.hpp"

using namespace lv::camera;

namespace {

// Nanoseconds per millisecond, matching the clock's unit.
constexpr int64_t kMs = 1'000'000;

struct DrivenClock : Clock {
  // Starts at 1 s; tests move time only by adding to t.
  int64_t t = 1000 * kMs;
  int64_t now_ns() override { return t; }
};

// Timers that never fire by themselves. A test runs a repeating timer's handler by calling
// last->fn(), and runs delayed handlers taken from `later`.
struct HandTimers : Timers {
  struct Rep : Timer {
    HandTimers* owner;
    std::function<void()> fn;
    bool cancelled = false;
    // Only records the cancel; fn stays callable, so tests check `cancelled` or timer_active()
    // instead.
    void cancel() override { cancelled = true; }
  };
  std::vector<Rep*> live;  // timers made and not destroyed
  int made = 0;
  struct Later {
    int64_t delay;
    std::function<void()> fn;
  };
  std::deque<Later> later;

  std::unique_ptr<Timer> repeating(int64_t interval, int64_t leeway,
                                   std::function<void()> fn) override {
    // Every repeating timer the device asks for must use the 30 fps period and a 2 ms leeway.
    EXPECT_EQ(interval, kFrame30);
    EXPECT_EQ(leeway, 2 * kMs);
    auto r = std::make_unique<Rep>();
    r->owner = this;
    r->fn = std::move(fn);
    ++made;
    // The device owns the returned timer, so `last` stays usable only while the device keeps that
    // timer.
    last = r.get();
    return r;
  }
  void after(int64_t delay, std::function<void()> fn) override {
    later.push_back({delay, std::move(fn)});
  }
  Rep* last = nullptr;
};

struct Sent {
  std::vector<uint8_t> first_pixel;
  int64_t duration, pts;
};

// Keeps only the first pixel's 4 bytes and the timing, because a Picture is valid only during the
// call.
struct Recorder : SourceOutput {
  std::vector<Sent> sent;
  void send(const Picture& p, const Timing& t) override {
    sent.push_back({{p.data, p.data + 4}, t.duration_ns, t.pts_ns});
  }
};

// Declaration order matters: provider is built from clock, timers and out, so they come first, and
// dev refers into the provider.
struct Rig {
  DrivenClock clock;
  HandTimers timers;
  Recorder out;
  ProviderSource provider{clock, timers, out};
  DeviceSource& dev = provider.device();
};

// Copies one BGRA pixel into a vector so pixels compare with EXPECT_EQ and print on failure.
std::vector<uint8_t> px(const uint8_t* c) {
  return {c[0], c[1], c[2], c[3]};
}

}  // namespace

TEST(Placeholder, GreyWithTheLimeBandOnRows535To545) {
  Image img = make_placeholder();
  ASSERT_EQ(img.bytes.size(), size_t{1920} * 1080 * 4);
  // Rows 534 and 546 lie just outside the band and 535 and 545 on its edges; the three columns
  // check a row's start, middle and end.
  for (int row : {0, 534, 535, 540, 545, 546, 1079}) {
    const bool band = row == 535 || row == 540 || row == 545;
    for (int x : {0, 959, 1919}) {
      const uint8_t* p = &img.bytes[row * img.stride + x * 4];
      EXPECT_EQ(px(p), px(band ? kLime : kGrey)) << "row " << row << " x " << x;
    }
  }
  EXPECT_EQ(px(kGrey), (std::vector<uint8_t>{28, 28, 28, 255}));
  EXPECT_EQ(px(kLime), (std::vector<uint8_t>{61, 255, 200, 255}));
}

TEST(Device, PlaceholderOnlyAfterMoreThanHalfASecondWithoutSinkPictures) {
  Rig r;
  r.dev.startSource();
  ASSERT_NE(r.timers.last, nullptr);
  r.timers.last->fn();  // never a sink picture: the placeholder
  ASSERT_EQ(r.out.sent.size(), 1u);
  EXPECT_EQ(r.out.sent[0].first_pixel, px(kGrey));

  std::vector<uint8_t> red(kFrameBytes, 0);
  // Byte 2 is red in BGRA order, so the first pixel reads {0, 0, 255, 0}.
  red[2] = 255;
  Picture pic{red.data(), kWidth, kHeight, kStride};
  r.dev.sinkFrame(&pic);  // forwarded at once
  ASSERT_EQ(r.out.sent.size(), 2u);
  EXPECT_EQ(r.out.sent[1].first_pixel, (std::vector<uint8_t>{0, 0, 255, 0}));

  // The sink picture arrived at the old t, so the gap is now exactly kIdleLimit, which is not over
  // the limit.
  r.clock.t += 500 * kMs;  // exactly 0.5 s: nothing
  r.timers.last->fn();
  EXPECT_EQ(r.out.sent.size(), 2u);
  r.clock.t += 1;  // just over
  r.timers.last->fn();
  ASSERT_EQ(r.out.sent.size(), 3u);
  EXPECT_EQ(r.out.sent[2].first_pixel, px(kGrey));
  // The placeholder's pts is the clock time of the tick that sent it.
  EXPECT_EQ(r.out.sent[2].pts, r.clock.t);
}

TEST(Device, SinkPicturesWithoutASourceClientOnlyRefreshTheIdleClock) {
  Rig r;
  std::vector<uint8_t> black(kFrameBytes, 0);
  Picture pic{black.data(), kWidth, kHeight, kStride};
  // No source client yet, so nothing goes out, but the idle clock is set.
  r.dev.sinkFrame(&pic);
  EXPECT_TRUE(r.out.sent.empty());
  r.dev.startSource();
  // The clock has not moved, so the gap since the sink picture is 0.
  r.timers.last->fn();  // the sink picture came just now: no placeholder
  EXPECT_TRUE(r.out.sent.empty());
  r.dev.sinkFrame(nullptr);  // a sample without a picture sends nothing
  EXPECT_TRUE(r.out.sent.empty());
}

TEST(Device, DurationIsTheElapsedTimeClampedTo60To30FramesASecond) {
  Rig r;
  std::vector<uint8_t> buf(kFrameBytes, 7);
  Picture pic{buf.data(), kWidth, kHeight, kStride};
  struct Step {
    int64_t gap, want;
  } steps[] = {{0, kFrame30},  // first picture
               {10 * kMs, kFrame60}, {25 * kMs, 25 * kMs}, {100 * kMs, kFrame30},
               {kFrame60, kFrame60}, {kFrame30, kFrame30}};
  // Each gap is added before its send. 10 ms is raised to kFrame60, 100 ms is lowered to kFrame30,
  // and the two bounds pass unchanged.
  for (const Step& s : steps) {
    r.clock.t += s.gap;
    r.dev.send(pic);
    EXPECT_EQ(r.out.sent.back().duration, s.want) << "gap " << s.gap;
    EXPECT_EQ(r.out.sent.back().pts, r.clock.t);
  }
}

TEST(Device, IdleTimerFollowsTheSourceClients) {
  Rig r;
  EXPECT_FALSE(r.dev.timer_active());
  r.dev.startSource();
  HandTimers::Rep* first = r.timers.last;
  r.dev.startSource();
  // A second client reuses the running timer instead of asking for another.
  EXPECT_EQ(r.timers.made, 1) << "one timer for any number of clients";
  EXPECT_EQ(r.dev.source_running(), 2);
  r.dev.stopSource();
  EXPECT_TRUE(r.dev.timer_active());
  // One client still runs, so the timer stays uncancelled.
  EXPECT_FALSE(first->cancelled);
  r.dev.stopSource();
  EXPECT_FALSE(r.dev.timer_active());
  EXPECT_EQ(r.dev.source_running(), 0);
  r.dev.stopSource();  // stray stop
  EXPECT_EQ(r.dev.source_running(), 0);
  r.dev.startSource();
  EXPECT_EQ(r.timers.made, 2) << "a new timer after the last one was cancelled";
  EXPECT_EQ(r.dev.source_running(), 1);
}

TEST(Device, PropertiesAnsweredOnlyWhenAsked) {
  Rig r;
  EXPECT_EQ(r.dev.property("transport_type"), "virt");
  EXPECT_EQ(r.dev.property("model"), "Tarvin Camera");
  EXPECT_EQ(r.dev.property("manufacturer"), std::nullopt);
  EXPECT_EQ(r.provider.property("manufacturer"), "Tarvin");

  // The test expects only the asked-for keys to be filled. frame_duration_ns stays empty here, and
  // sink_queue_size stays empty when only sink_underrun_count is asked.
  auto sink = r.dev.sink().properties({"sink_queue_size", "sink_buffers_required"});
  EXPECT_EQ(sink.sink_queue_size, 1);
  EXPECT_EQ(sink.sink_buffers_required, 1);
  EXPECT_FALSE(sink.frame_duration_ns);
  EXPECT_FALSE(r.dev.sink().properties({"sink_underrun_count"}).sink_queue_size);

  SourceStream& src = r.dev.source();
  EXPECT_EQ(src.properties({"frame_duration"}).frame_duration_ns, kFrame30);
  StreamProperties set;
  set.frame_duration_ns = kFrame60;
  // The source accepts a new frame duration, and later reads return it.
  EXPECT_TRUE(src.set_properties(set));
  EXPECT_EQ(src.properties({"frame_duration"}).frame_duration_ns, kFrame60);
  EXPECT_FALSE(src.properties({"frame_duration"}).active_format_index);
  EXPECT_STREQ(src.name(), "Tarvin Camera");
  EXPECT_STREQ(r.dev.sink().name(), "Tarvin Camera Input");
}

namespace {

// A client whose answers the test hands out one by one.
struct Supplier : SinkSupplier {
  // Done callbacks for the sink stream's requests, answered oldest first.
  std::deque<Done> pending;
  // The (seq, ns) pairs the stream reports through scheduled().
  std::vector<std::pair<uint64_t, uint64_t>> scheduled_;
  void request(Done done) override { pending.push_back(std::move(done)); }
  void scheduled(uint64_t seq, uint64_t ns) override { scheduled_.emplace_back(seq, ns); }
  // Answers the oldest request; the assertion fails if none is outstanding.
  void answer(std::optional<SinkSample> s, bool error = false) {
    ASSERT_FALSE(pending.empty());
    Done d = std::move(pending.front());
    pending.pop_front();
    d(s, error);
  }
};

}  // namespace

TEST(SinkStream, OneRequestChainForwardingEachPictureAndReportingItsNumber) {
  Rig r;
  Supplier app;
  SinkStream& sink = r.dev.sink();
  // start succeeds even without an authorized client, but requests nothing.
  EXPECT_TRUE(sink.start());  // no client yet: no chain
  EXPECT_TRUE(app.pending.empty());
  sink.stop();

  sink.authorize(&app);
  sink.start();
  EXPECT_TRUE(r.dev.sink_running());
  ASSERT_EQ(app.pending.size(), 1u);
  // A source client must run for sink pictures to reach out.
  r.dev.startSource();

  std::vector<uint8_t> buf(kFrameBytes, 9);
  Picture pic{buf.data(), kWidth, kHeight, kStride};
  r.clock.t += 5 * kMs;
  // Each answer is reported with its seq and the clock time, is forwarded, and issues exactly one
  // new request.
  app.answer(SinkSample{&pic, 41});
  app.answer(SinkSample{&pic, 42});
  ASSERT_EQ(app.scheduled_.size(), 2u);
  EXPECT_EQ(app.scheduled_[0].first, 41u);
  EXPECT_EQ(app.scheduled_[1].first, 42u);
  EXPECT_EQ(app.scheduled_[1].second, uint64_t(r.clock.t));
  EXPECT_EQ(r.out.sent.size(), 2u);
  EXPECT_EQ(app.pending.size(), 1u) << "exactly one request outstanding";

  app.answer(SinkSample{nullptr, 43});  // an empty answer asks again at once
  EXPECT_EQ(app.pending.size(), 1u);

  // Errors retry 5 ms later, as long as the stream runs.
  app.answer(std::nullopt, true);
  // An error does not ask again at once; it queues a delayed retry instead.
  EXPECT_TRUE(app.pending.empty());
  ASSERT_EQ(r.timers.later.size(), 1u);
  EXPECT_EQ(r.timers.later[0].delay, 5 * kMs);
  r.timers.later[0].fn();
  r.timers.later.pop_front();
  EXPECT_EQ(app.pending.size(), 1u);

  // A second start keeps one chain: the old request ends when it answers.
  sink.start();
  // The new start adds its own request while the old one stays pending, so two are outstanding
  // until the old one answers.
  EXPECT_EQ(app.pending.size(), 2u);
  app.answer(SinkSample{&pic, 44});  // the old chain's picture still goes out
  EXPECT_EQ(r.out.sent.size(), 3u);
  EXPECT_EQ(app.pending.size(), 1u);

  // Stop with a request outstanding: its picture is handed on, then the chain ends.
  sink.stop();
  EXPECT_FALSE(r.dev.sink_running());
  app.answer(SinkSample{&pic, 45});
  EXPECT_EQ(r.out.sent.size(), 4u);
  EXPECT_TRUE(app.pending.empty());
  app.scheduled_.clear();

  // An error while stopped schedules a retry that asks nothing.
  sink.start();
  sink.stop();
  app.answer(std::nullopt, true);
  ASSERT_EQ(r.timers.later.size(), 1u);
  r.timers.later[0].fn();
  EXPECT_TRUE(app.pending.empty());
}

TEST(SinkStream, DetachingTheClientStopsTheSink) {
  Rig r;
  Supplier a, b;
  SinkStream& sink = r.dev.sink();
  sink.authorize(&a);
  sink.start();
  sink.detach(&b);  // not the client: nothing changes
  EXPECT_TRUE(sink.running());
  sink.detach(&a);
  EXPECT_FALSE(sink.running());
  EXPECT_FALSE(r.dev.sink_running());
  // Detaching the authorized client also clears it.
  EXPECT_EQ(sink.client(), nullptr);
}
