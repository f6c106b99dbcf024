// The stage threads: capture -> frames -> analyse -> analysed (or full ->
// tween -> analysed) -> render -> frames.bin and rendered; with the wall
// sticker on, render -> printed -> stick (drawing) -> rendered, and the wall
// followed beside them on the camera frames.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "engine/proto/feedhost/driver/engine.hpp"
#include "engine/proto/live/flow_tracker.hpp"
#include "engine/proto/live/neckline.hpp"
#include "engine/proto/live/occlusion.hpp"
#include "engine/proto/live/person_mask.hpp"
#include "engine/proto/live/pose_geometry.hpp"
#include "engine/proto/live/sampler.hpp"
#include "engine/proto/live/skin_cut.hpp"
#include "support/numeric.hpp"
#include "support/process.hpp"
#include "support/pyfmt.hpp"

namespace lv::feedhost::driver {

namespace {

// A zero or negative wait, such as for a frame already overdue, is skipped instead of being passed
// to sleep_for.
void sleep_s(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// Analysis size: WORK_WIDTH wide, H * s rows rounded half to even.
cv::Size work_size(int H, double s) {
  // The rounding is half to even, so with H * s = 360.5 the height is 360 rows, and with 361.5 it
  // is 362 rows.
  return {live::WORK_WIDTH, static_cast<int>(numeric::round_half_even(H * s))};
}

// extractChannel copies one plane of the multi-channel probability map into a single-channel
// matrix.
cv::Mat channel(const cv::Mat& probs, int c) {
  cv::Mat out;
  cv::extractChannel(probs, out, c);
  return out;
}

// NaN and infinity are stored as they are, and only finite values are rounded to n decimals.
pyjson::Value rounded(double x, int n) {
  return std::isfinite(x) ? pyjson::Value(pyfmt::round(x, n)) : pyjson::Value(x);
}

std::string cut(std::string s, size_t n) {
  // Cut on a character boundary so the line stays valid UTF-8.
  if (s.size() <= n) return s;
  // n counts characters, not bytes, so i ends at the byte after the n-th character.
  size_t count = 0, i = 0;
  while (i < s.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the character's length: below 0x80 one byte, below 0xE0 two, below 0xF0
    // three, else four. For example, a two-byte character advances i by 2 and count by 1.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  // The min keeps substr inside the string when the last character's lead byte claims more bytes
  // than remain.
  return s.substr(0, std::min(i, s.size()));
}

}  // namespace

// Reads frames until quit. A failed read either ends the run with the source's refusal, or reports
// a stall through the watch and tries again. Each frame is scaled to W x H, given a work-size copy
// and a timestamp, and put on frames.
void Engine::capture_loop() {
  double due = now();
  const bool video = source->is_video();
  const cv::Size size(W, H);
  const cv::Size work = work_size(H, s);
  // The name the watch reports follows the order run() uses to pick the source: video file first,
  // then frame file, then camera.
  NoFrameWatch watch(args.video        ? *args.video
                     : args.camera_shm ? *args.camera_shm
                                       : args.camera,
                     now());
  while (!state.quit) {
    auto [ok, frame] = next_frame(*source, 1.0 / video_fps, sleep_s);
    if (!ok) {
      if (const std::string why = source->refusal(); !why.empty()) {
        // A frame beyond the limit ends the run as one at the start does.
        fail(why);
        return;
      }
      if (const auto line = watch.check(now())) std::cerr << *line << std::endl;
      continue;
    }
    watch.frame(now());
    counts.captured++;
    capture_times.append(now(), CAPTURE_TIMES, CAPTURE_TIMES);
    // Every later stage and the frame file work at W x H.
    if (frame.size() != size)
      cv::resize(frame, frame, size, 0, 0, frame.cols > W ? cv::INTER_AREA : cv::INTER_LINEAR);
    auto item = std::make_shared<CameraItem>();
    item->t = now();
    item->frame = frame;
    cv::resize(frame, item->small, work, 0, 0, cv::INTER_AREA);
    frames.put(std::move(item));
    // due grows by one frame interval from the start, so a late frame shortens the next sleep.
    // Once playback is behind, sleep_s skips the wait altogether.
    if (video) {
      due += 1.0 / video_fps;
      sleep_s(due - now());
    }
  }
}

// Per frame, the image goes through gamma_view and segmentation, and the person probability is
// published. Pose runs only on some frames, then the tracker is stepped and tweening is possibly
// switched. The masked result goes to full or analysed, and a record goes to the blackbox.
void Engine::analyse() {
  uint64_t last = 0;
  int64_t k = 0;
  std::unique_ptr<live::OcclusionMask> occ;
  const live::ShirtTracker* occ_for = nullptr;
  std::shared_ptr<live::ShirtTracker> occ_owner;  // keeps occ_for's identity unique
  const int cores = process::usable_cores();
  while (!state.quit) {
    // frames.get takes the counter of the previous take and returns the new counter with the item.
    // An empty item is skipped.
    auto [counter, item] = frames.get(last);
    last = counter;
    if (!item) continue;
    const double t0 = now();
    const cv::Mat& small = item->small;
    auto [view, probs] = (*gamma_view)(
        small, [this](const cv::Mat& m) { return (*seg)(m); }, item->view());
    item->keep_view(gamma_view->use_fixed(), view);
    cv::Mat gray;
    cv::cvtColor(view, gray, cv::COLOR_BGR2GRAY);
    // The person probability is the complement of the background channel.
    state.person.set(std::make_shared<const cv::Mat>(1.0 - channel(probs, live::kBackground)));
    cv::Mat cloth;
    cv::resize(channel(probs, live::kClothes), cloth, view.size(), 0, 0, cv::INTER_LINEAR);

    const std::shared_ptr<live::ShirtTracker> tracker = state.lock.get();
    std::optional<live::ShoulderAxes> axes;
    std::optional<live::EarSpan> ear;
    std::optional<cv::Point2d> torso;
    // Pose runs on k = 0, on every SEG_EVERY-th frame after it, and whenever the tracker has no
    // mesh. On all other frames axes, ear and torso reach step() empty.
    if (k % live::SEG_EVERY == 0 || !tracker->state().mesh) {
      const cv::Mat person = live::person_mask(probs, view.size());
      const auto box = live::person_component(person, tracker->person_box);
      if (box) {
        tracker->person_box = box;
        const auto kp = (*pose)(
            view, {double((*box)[0]), double((*box)[1]), double((*box)[2]), double((*box)[3])});
        const auto pair = kp ? live::shoulder_pair(kp->pts, kp->score) : std::nullopt;
        if (pair) axes = live::shoulder_axes(*pair);
        // The ear span, the back flag and the torso quad are read only when a shoulder pair was
        // found.
        if (axes) {
          ear = live::ear_span(kp->pts, kp->score);
          tracker->set_back(live::shows_back(kp->pts, kp->score));
          torso = live::torso_quad(probs, kp->pts, kp->score, *pair, view.size());
        }
      }
    }
    const std::optional<live::PrintMesh> mesh =
        tracker->step(gray, cloth, nullptr, axes, ear, torso);
    ++k;
    std::optional<picture::QuadD> quad;
    if (mesh) quad = mesh_quad(*mesh, s);
    stats.analyse.append(now() - t0);
    // The test slowdown replaces the last sample, so tween_switch sees the slowed analysis time.
    if (test_slow_s != 0) {
      sleep_s(test_slow_s);
      stats.analyse.replace_last(now() - t0);
    }
    // At --fps 60 tweening never switches. Otherwise, every 30 analysed frames, the medians of the
    // last 30 analysis times and of up to 30 render times are weighed against a frame budget of 1
    // / fps (33.3 ms at 30). true turns tweening on, false turns it off, and nullopt leaves it as
    // it is.
    if (args.fps != 60 && k % 30 == 0) {
      const std::vector<double> times = stats.analyse.values();
      if (times.size() >= 30) {
        const double a = numeric::median(std::span(times).last(30));
        const std::vector<double> rt = stats.render.values();
        const double r =
            rt.empty() ? 0.0 : numeric::median(std::span(rt).last(std::min<size_t>(30, rt.size())));
        const std::optional<bool> to = tween_switch(state.fill, a, r, 1.0 / args.fps, cores);
        if (to == true) {
          state.fill = true;
          std::cout << "tween on: analysis " << pyfmt::format_fixed(a * 1000, 0) << " ms"
                    << std::endl;
        } else if (to == false) {
          state.fill = false;
          // Switching off empties full, so a later switch on does not start tweening from an old
          // key.
          full.clear();
          std::cout << "tween off: analysis " << pyfmt::format_fixed(a * 1000, 0) << " ms"
                    << std::endl;
        }
      }
    }
    tracker->history_limit = 3000;
    counts.analysed++;
    // occ_for is compared by address, and occ_owner keeps that tracker alive so a new one cannot
    // take the same address. A new tracker from state.lock gets a new occlusion mask built for its
    // aspect.
    if (occ_for != tracker.get() || !occ) {
      occ = std::make_unique<live::OcclusionMask>(tracker->aspect);
      occ_for = tracker.get();
      occ_owner = tracker;
    }
    cv::Mat mask;
    // Without a mesh the occlusion state is reset. With one, the skin mask is scaled by 1 - m
    // wherever the occlusion mask m is found on the mesh's four corners.
    cv::resize(live::skin_cut(probs), mask, view.size(), 0, 0, cv::INTER_LINEAR);
    if (!mesh) {
      occ->reset();
    } else {
      live::Quad q;
      for (size_t i = 0; i < 4; ++i) q[i] = (*mesh)[size_t(live::MESH_CORNERS[i])];
      if (auto m = (*occ)(small, q)) mask = mask.mul(1.0 - *m);
    }
    const live::TrackerState& ts = tracker->state();
    // With tweening on, the result becomes a key for tween(), holding k, gray, mesh, mask and vis.
    // Otherwise it goes straight to analysed with the quad at frame scale.
    if (state.fill) {
      full.put(std::make_shared<KeyItem>(KeyItem{k, gray, mesh, mask, ts.vis}));
    } else {
      analysed.put(std::make_shared<AnalysedItem>(
          AnalysedItem{item->t, item->frame, quad, mask, ts.vis, std::nullopt}));
    }

    // Corners are rounded to 1 decimal, facing and vis to 3, and values that are absent are stored
    // as empty Values.
    pyjson::Value rec = pyjson::Value::object();
    if (mesh) {
      pyjson::Value corners = pyjson::Value::array();
      for (int c : live::MESH_CORNERS) {
        const cv::Point2f p = (*mesh)[size_t(c)];
        corners.push_back(pyjson::Value::array({rounded(p.x, 1), rounded(p.y, 1)}));
      }
      rec.set("quad_an", corners);
    } else {
      rec.set("quad_an", nullptr);
    }
    rec.set("facing", rounded(ts.facing, 3));
    rec.set("vis", rounded(ts.vis, 3));
    rec.set("S", axes ? rounded(axes->S, 1) : pyjson::Value());
    rec.set("step",
            tracker->log.empty() ? pyjson::Value() : pyjson::Value(tracker->log.back().kind));
    rec.set("pts", ts.stats.pts.empty() ? pyjson::Value(0) : pyjson::Value(ts.stats.pts.back()));
    const auto renderer = state.eprint.get();
    const auto look = renderer ? renderer->look() : nullptr;
    rec.set("look", look ? look->to_json() : pyjson::Value());
    blackbox->add(item->t, small, rec);
  }
}

// While tweening is on, each camera frame gets the newest key's mesh and mask carried onto it by
// flow. The resulting quad is put on analysed, so render sees every frame, not only the analysed
// ones.
void Engine::tween() {
  live::QuadFlowTracker flow;
  uint64_t last = 0;
  while (!state.quit) {
    auto [counter, item] = frames.get(last);
    last = counter;
    if (!item || !state.fill) continue;
    const double t0 = now();
    const auto key = full.peek();
    // Before the first analysis, frames go out with no quad. After it, a frame with no key waiting
    // is dropped, and a key without a mesh sends the frame out unprinted.
    if (!key && counts.analysed != 0) continue;
    if (!key || !key->key_mesh) {
      analysed.put(std::make_shared<AnalysedItem>(
          AnalysedItem{item->t, item->frame, std::nullopt, cv::Mat(), 0.0, std::nullopt}));
      continue;
    }
    cv::Mat small = item->small, gray;
    // When the key was made at another size, the small image is rebuilt from the full frame. Its
    // view is then neither taken from nor stored on the item, since that cache belongs to
    // item->small.
    if (small.size() != key->key_gray.size())
      cv::resize(item->frame, small, key->key_gray.size(), 0, 0, cv::INTER_AREA);
    const bool fixed = gamma_view->use_fixed();
    const live::GammaView::Known known = item->view();
    cv::Mat view;
    if (known && known->first == fixed && small.data == item->small.data) {
      view = known->second;
    } else {
      view = gamma_view->view(small);
      if (small.data == item->small.data) item->keep_view(fixed, view);
    }
    cv::cvtColor(view, gray, cv::COLOR_BGR2GRAY);
    // mesh_in shares the key mesh's memory as MESH_NODES rows of (x, y). The const_cast only
    // satisfies cv::Mat's non-const pointer parameter.
    const cv::Mat mesh_in(live::MESH_NODES, 2, CV_32F,
                          const_cast<cv::Point2f*>(key->key_mesh->data()));
    // The mask is moved later, and only where the renderer reads it.
    const auto res = flow(gray, double(key->k), key->key_gray, mesh_in, key->key_mask, false);
    live::PrintMesh carried;
    cv::Mat m32;
    // The carried mesh, reshaped to MESH_NODES x 2 single-channel floats, is copied point by point
    // into a PrintMesh.
    res.mesh.reshape(1, live::MESH_NODES).convertTo(m32, CV_32F);
    for (int i = 0; i < live::MESH_NODES; ++i)
      carried[size_t(i)] = {m32.at<float>(i, 0), m32.at<float>(i, 1)};
    const picture::QuadD quad = mesh_quad(carried, s);
    stats.tween.append(now() - t0);
    analysed.put(std::make_shared<AnalysedItem>(
        AnalysedItem{item->t, item->frame, quad, res.mask, key->vis, res.motion}));
  }
}

void Engine::render() {
  uint64_t last = 0;
  while (!state.quit) {
    auto [counter, item] = analysed.get(last);
    last = counter;
    if (!item) continue;
    const double t0 = now();
    cv::Mat out = item->frame;
    // A frame is printed only when it has a quad, the logo is on and the picture is not hidden.
    // Every other frame goes out as captured.
    if (item->quad && state.logo_on && !state.hide) {
      const auto renderer = state.eprint.get();
      if (!renderer->ready()) {
        // Settling a renderer's colours and first statistics takes a third of
        // a second: the statistics thread does it while the camera's picture
        // goes on unprinted, instead of the picture stopping.
        measuring.put(std::make_shared<MeasureItem>(
            MeasureItem{renderer,
                        {item->frame, *item->quad, mask_reader(*item, W, H), cv::Point2d(0, 0)},
                        true}));
      } else {
        // After a render exception the line is printed and the frame goes out unprinted, since out
        // still holds the captured frame.
        try {
          out = (*renderer)(item->frame, *item->quad, mask_reader(*item, W, H), std::nullopt,
                            item->vis);
        } catch (const std::exception& e) {
          std::cout << "render error: " << cut(feedstamp::describe(e), 200) << std::endl;
        }
        // Input the renderer offers for statistics is handed to measure_stats() without the
        // prepare flag.
        if (auto in = renderer->take_statistics_input())
          measuring.put(std::make_shared<MeasureItem>(MeasureItem{renderer, std::move(*in)}));
      }
    }
    stats.render.append(now() - t0);
    RenderedItem r{item->t, item->frame, out, item->quad.has_value()};
    const auto wall = state.wall.get();
    const auto person = state.person.get();
    // The wall path is taken only when a wall exists, it is switched on and a person mask has been
    // published. Otherwise the frame is published at once.
    if (wall && state.wall_on && person)
      printed.put(std::make_shared<PrintedItem>(PrintedItem{std::move(r), wall, person}));
    else
      publish(std::move(r));
  }
}

void Engine::stick() {
  // The wait in stick() is one frame of the source: the file's rate for a video, --fps for a
  // camera.
  const double interval = 1.0 / (source->is_video() ? video_fps : args.fps);
  uint64_t last = 0;
  while (!state.quit) {
    auto [counter, item] = printed.get(last);
    last = counter;
    if (!item) continue;
    RenderedItem r = item->r;
    try {
      // Drawn with the M followed on this very frame when that comes within
      // a frame interval of its capture, else with the newest before it.
      item->wall->wait_followed(r.t, r.t + interval - now());
      cv::Mat with = item->wall->draw(r.out, *item->person, r.t);
      // With hide on, the wall is still drawn but the frame goes out without it.
      if (!state.hide) r.out = with;
    } catch (const std::exception& e) {
      std::cout << "wall error: " << cut(feedstamp::describe(e), 200) << std::endl;
    }
    // The frame is published even when the wall drawing threw.
    publish(std::move(r));
  }
}

void Engine::follow_wall() {
  // Below the stage threads' priority: on busy cores the wall is followed on
  // fewer frames than are drawn (the newest camera frame each time), on idle
  // ones on every frame, and the picture never waits for more than its wait
  // in stick().
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), BACKGROUND_NICE);
  uint64_t last = 0;
  while (!state.quit) {
    auto [counter, item] = frames.get(last);
    last = counter;
    // Frames are skipped while the wall is off or while no wall or person mask exists yet.
    if (!item || !state.wall_on) continue;
    const auto wall = state.wall.get();
    const auto person = state.person.get();
    if (!wall || !person) continue;
    const double t0 = now();
    try {
      wall->follow(item->frame, *person, item->t);
    } catch (const std::exception& e) {
      std::cout << "wall error: " << cut(feedstamp::describe(e), 200) << std::endl;
    }
    // Attempts that threw are timed too.
    stats.follow.append(now() - t0);
  }
}

void Engine::measure_stats() {
  // The renderer reads the newest measurement, so on busy cores measuring
  // fewer frames costs the picture nothing.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), BACKGROUND_NICE);
  uint64_t last = 0;
  while (!state.quit) {
    auto [counter, item] = measuring.get(last);
    last = counter;
    if (!item) continue;
    try {
      if (item->prepare) {
        // Prepare items queued before the renderer became ready are dropped once it is ready, so
        // it is not prepared twice.
        if (item->renderer->ready()) continue;
        item->renderer->prepare(item->in.frame, item->in.mask(), item->in.q);
      }
      // A prepare item is measured right after its prepare, on the same input.
      item->renderer->measure(item->in);
    } catch (const std::exception& e) {
      std::cout << "render error: " << cut(feedstamp::describe(e), 200) << std::endl;
    }
  }
}

// Every outgoing frame is counted, written to the shared-memory output when there is one, then put
// on rendered.
void Engine::publish(RenderedItem r) {
  counts.rendered++;
  if (shm) shm->put(r.out, r.t);
  rendered.put(std::make_shared<RenderedItem>(std::move(r)));
}

}  // namespace lv::feedhost::driver
