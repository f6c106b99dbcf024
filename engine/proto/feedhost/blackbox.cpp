/*
 * Keeps the recent analysis as a bounded ring. add() offers frame and state to a queue without
 * waiting, and one worker thread encodes each frame as a JPEG and appends it, dropping the oldest
 * entries beyond capacity. dump() copies the ring and derives a frame rate from the first and last
 * times. It then writes source.mp4 through ffmpeg or OpenCV's writer, followed by states.json.
 */
#include "engine/proto/feedhost/blackbox.hpp"

#include <cmath>
#include <ctime>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <stdexcept>

#include "engine/proto/feedhost/data_dir.hpp"
#include "engine/proto/feedhost/ffmpeg_platform.hpp"
#include "support/fileio.hpp"
#include "support/process.hpp"
#include "support/pyfmt.hpp"

namespace lv::feedhost {

namespace fs = std::filesystem;
namespace pj = lv::pyjson;

namespace {

// Truncated to whole entries: 30 fps gives 2700 and 0.1 fps gives 9, while NaN or negative rates
// throw.
size_t ring_capacity(double fps) {
  const double n = BlackBox::BLACKBOX_SECONDS * fps;
  if (!std::isfinite(n) || n < 0 || n > 1e7)
    throw std::invalid_argument("blackbox fps " + lv::pyfmt::repr(fps) + " is out of range");
  return size_t(n);
}

// Six digits, so the folder name dump_HHMMSS has eleven characters.
std::string local_hhmmss() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H%M%S", &tm);
  return buf;
}

cv::Mat decode(const BlackBox::Entry& e) {
  return cv::imdecode(*e.jpeg, cv::IMREAD_COLOR);
}

}  // namespace

BlackBox::BlackBox(double fps, std::string dir)
    : capacity_(ring_capacity(fps)), dir_(dir.empty() ? data_dir() : std::move(dir)) {
  worker_ = std::thread([this] { worker(); });
}

BlackBox::~BlackBox() {
  // Closing first lets pop() still hand out the queued items, so the join waits for them to be
  // encoded.
  q_.close();
  worker_.join();
}

void BlackBox::add(double t, const cv::Mat& frame, const pj::Value& state) {
  // Non-object states are dropped, and null becomes an empty object so that dump() can add "t" to
  // it.
  if (!state.is_object() && !state.is_null()) return;
  try {
    q_.offer(Item{t, frame, state.is_null() ? pj::Value::object() : state});
  } catch (const std::exception&) {
    // add never fails its caller: the item is lost, like one from a full queue
  }
}

void BlackBox::worker() {
  while (auto item = q_.pop()) {
    std::vector<unsigned char> jpeg;
    try {
      if (item->frame.empty() ||
          !cv::imencode(".jpg", item->frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, 90}))
        continue;
    } catch (const cv::Exception&) {
      continue;  // a picture the encoder refuses is skipped
    }
    // The encoder's buffer grows by doubling; the ring keeps the bytes, not
    // the spare room (a full ring would hold up to twice its pictures).
    jpeg.shrink_to_fit();
    Entry e{item->t, std::make_shared<const std::vector<unsigned char>>(std::move(jpeg)),
            std::make_shared<const pj::Value>(std::move(item->state))};
    // Encoding ran outside this lock, so size() and entries() only wait for the append and trim.
    std::lock_guard lock(ring_mu_);
    ring_.push_back(std::move(e));
    while (ring_.size() > capacity_) ring_.pop_front();
  }
}

size_t BlackBox::size() const {
  std::lock_guard lock(ring_mu_);
  return ring_.size();
}

std::vector<BlackBox::Entry> BlackBox::entries() const {
  std::lock_guard lock(ring_mu_);
  return {ring_.begin(), ring_.end()};
}

std::optional<std::string> BlackBox::dump() {
  // One dump at a time, so two in the same second never write one folder together.
  std::lock_guard dump_lock(dump_mu_);
  const std::vector<Entry> snap = entries();
  // Fewer than two entries give no time span, so nothing is written, not even the folder.
  if (snap.size() < 2) return std::nullopt;

  const fs::path folder = fs::path(dir_) / ("dump_" + local_hhmmss());
  fs::create_directories(folder);

  const double t0 = snap.front().t;
  // The span is floored at a millisecond: 30 entries 1/15 s apart give 29 / (29/15) = 15 fps, and
  // equal times give 1000.
  const double fps = double(snap.size() - 1) / std::max(snap.back().t - t0, 0.001);
  write_video(snap, (folder / "source.mp4").string(), fps);

  pj::Array states;
  states.reserve(snap.size());
  for (const Entry& e : snap) {
    // A copy, so the ring's state keeps no "t"; a "t" already present is overwritten where it
    // stands.
    pj::Value s = *e.state;
    s.set("t", lv::pyfmt::round(e.t - t0, 3));
    states.push_back(std::move(s));
  }
  pj::Value doc = pj::Value::object();
  doc.set("fps", fps);
  doc.set("t0", t0);
  doc.set("states", pj::Value(std::move(states)));
  lv::fileio::write_atomic((folder / "states.json").string(), pj::dumps(doc));
  return folder.string();
}

void BlackBox::write_video(const std::vector<Entry>& snap, const std::string& path, double fps) {
  const cv::Mat first = decode(snap.front());
  if (first.empty()) throw std::runtime_error("blackbox: the first picture does not decode");
  const int w = first.cols, h = first.rows;

  auto frame_at = [&](size_t i) {
    // Pictures that do not decode come back empty, and both writers skip them.
    cv::Mat m = i == 0 ? first : decode(snap[i]);
    // The video takes its size from the first picture; a stray size would garble the stream.
    if (!m.empty() && (m.cols != w || m.rows != h)) cv::resize(m, m, cv::Size(w, h));
    return m;
  };

  if (!find_on_path("ffmpeg").empty()) {
    lv::process::Options opt;
    opt.argv = blackbox_encoder_command(kPlatform, w, h, fps, lv::process::ffmpeg_path(path));
    opt.in = lv::process::Stdio::Pipe;
    lv::process::Child child = lv::process::spawn(opt);
    for (size_t i = 0; i < snap.size(); ++i) {
      const cv::Mat m = frame_at(i);
      if (m.empty()) continue;
      // A refused write means ffmpeg stopped reading, so its input is closed and the child reaped
      // before throwing.
      if (!child.write_in(std::span<const char>(reinterpret_cast<const char*>(m.data),
                                                m.total() * m.elemSize()))) {
        child.close_in();
        child.wait();
        throw std::runtime_error("blackbox: ffmpeg stopped reading the pictures of " + path);
      }
    }
    child.close_in();
    child.wait();
    return;
  }

  // If neither codec opens, no video is made and dump() still goes on to write states.json.
  cv::VideoWriter vw(path, cv::VideoWriter::fourcc('a', 'v', 'c', '1'), fps, cv::Size(w, h));
  if (!vw.isOpened())
    vw.open(path, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps, cv::Size(w, h));
  if (!vw.isOpened()) return;
  for (size_t i = 0; i < snap.size(); ++i) {
    const cv::Mat m = frame_at(i);
    if (!m.empty()) vw.write(m);
  }
  vw.release();
}

}  // namespace lv::feedhost
