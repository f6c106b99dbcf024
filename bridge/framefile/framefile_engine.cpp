// The engine's side of the frame files: FrameFileReader (camera.bin) and
// FrameFileWriter (frames.bin).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "bridge/framefile/framefile.hpp"

namespace lv::framefile {

namespace {

using Clock = std::chrono::steady_clock;

// Copies v's bytes in host order; memcpy allows an unaligned p inside the header.
void store_u32(unsigned char* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}

// A picture nobody else holds any more (only the list refers to it), else a
// new one that takes the place of the oldest in the list.
cv::Mat take_spare(std::vector<cv::Mat>& spare, size_t& next, int h, int w) {
  // At most four pictures are kept; once the list is full, `next` walks it round-robin, so the
  // fifth new picture replaces the first.
  constexpr size_t kSpares = 4;
  // A refcount of 1 means only this list still holds the picture, so handing it out again cannot
  // overwrite a frame a caller kept.
  for (cv::Mat& m : spare)
    if (m.u && m.u->refcount == 1 && m.rows == h && m.cols == w) return m;
  cv::Mat fresh(h, w, CV_8UC3);
  if (spare.size() < kSpares) {
    spare.push_back(fresh);
  } else {
    spare[next] = fresh;
    next = (next + 1) % kSpares;
  }
  return fresh;
}

}  // namespace

// The last seq handed out by read(); it is 0 until a frame is taken.
uint64_t FrameFileReader::seq() const {
  std::lock_guard lk(mu_);
  return seq_;
}

bool FrameFileReader::map_file() {
  std::lock_guard lk(mu_);
  // A released reader never maps again.
  if (released_) return false;
  return map_file_locked();
}

// mm_ and geo_ are set only when the header parses and the file holds every byte it announces; any
// failure leaves both untouched.
bool FrameFileReader::map_file_locked() {
  auto m = ReadMapping::open(path_);
  if (!m) return false;
  auto geo = read_geometry(m->data());
  if (!geo) return false;
  auto need = required_size(*geo);
  if (!need || !m->intact(*need)) return false;
  mm_ = std::move(*m);
  geo_ = *geo;
  return true;
}

// Drops the mapping when the path now names another file (stat fails, or the device or inode
// differs) or the mapped file has become shorter than its geometry needs, so that read() maps
// afresh.
void FrameFileReader::check_file_locked() {
  struct stat st {};
  const bool same =
      ::stat(path_.c_str(), &st) == 0 && st.st_dev == mm_.dev() && st.st_ino == mm_.ino();
  if (!same || !mm_.intact(*required_size(geo_))) mm_.reset();
}

// The newest unseen frame as BGR, or nullopt; drops the mapping when the file
// turns out cut during the copy.
std::optional<cv::Mat> FrameFileReader::take_locked() {
  const unsigned char* base = mm_.data();
  for (;;) {
    Publication pub = snapshot(base);
    if (pub.seq > seq_) pub = settle(base, pub);
    // Only a seq greater than the last one taken counts, so a writer restarted at a lower seq
    // gives nothing until it passes that seq; slots other than 0 and 1 are refused.
    if (pub.seq <= seq_ || pub.slot >= 2) return std::nullopt;
    int w = static_cast<int>(geo_.width), h = static_cast<int>(geo_.height);
    // A header over the mapped slot with no copy; the stride skips any row padding.
    cv::Mat bgra(h, w, CV_8UC4, const_cast<unsigned char*>(base + geo_.slot_offset(pub.slot)),
                 geo_.stride);
    cv::Mat bgr = take_spare(spare_, next_spare_, h, w);
    // The spare has the same size and type, so cvtColor fills it in place.
    cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
    // The file was cut during the copy, so the picture is dropped and the file is mapped again on
    // a later poll.
    if (mm_.faulted()) {
      mm_.reset();
      return std::nullopt;
    }
    // An unchanged seq after the copy means this publication still stands, so the copied pixels
    // belong to it.
    if (still_current(base, pub.seq)) {
      seq_ = pub.seq;
      return bgr;
    }
    // published again during the copy: take the newer one at once
  }
}

std::pair<bool, cv::Mat> FrameFileReader::read() {
  // A negative timeout counts as zero; with zero the loop never runs, and read() returns false
  // without looking at the file.
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(timeout_ > 0 ? timeout_ : 0.0));
  while (Clock::now() < deadline) {
    // Waits 2 ms between polls while the file is mapped, and 50 ms while it cannot be mapped.
    std::chrono::microseconds pause{2000};
    {
      // The lock is held for one attempt only, so release() from another thread gets in between
      // polls.
      std::lock_guard lk(mu_);
      if (released_) return {false, cv::Mat()};
      try {
        if (mm_) check_file_locked();
        if (!mm_ && !map_file_locked()) {
          pause = std::chrono::microseconds{50000};
        } else if (auto frame = take_locked()) {
          return {true, std::move(*frame)};
        } else if (!mm_) {
          pause = std::chrono::microseconds{50000};
        }
      } catch (...) {
        // Out of memory or a picture OpenCV refuses: no frame, try again later.
        mm_.reset();
        pause = std::chrono::microseconds{50000};
      }
    }
    auto left = deadline - Clock::now();
    // Never sleeps past the deadline; e.g. 1 ms left with a 50 ms pause sleeps 1 ms.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, std::max(left, {})));
  }
  return {false, cv::Mat()};
}

// Later reads return false at once, and pictures no caller holds are freed.
void FrameFileReader::release() {
  std::lock_guard lk(mu_);
  released_ = true;
  mm_.reset();
  spare_.clear();
}

// ---------------------------------------------------------------------------

FrameFileWriter::FrameFileWriter(const std::string& path, int W, int H) : W_(W), H_(H), row_(0) {
  // W > INT_MAX / 4 keeps W * 4 from overflowing an int.
  if (W <= 0 || H <= 0 || W > INT_MAX / 4)
    throw std::invalid_argument("frame file size " + std::to_string(W) + "x" + std::to_string(H));
  // Rows are tight at 4 bytes a pixel, e.g. width 6 gives stride 24 and a file of 64 + 2 * 24 * 4
  // = 256 bytes.
  row_ = W * 4;
  Geometry g{static_cast<uint32_t>(W), static_cast<uint32_t>(H), static_cast<uint32_t>(row_)};
  auto size = required_size(g);
  if (!size)
    throw std::invalid_argument("frame file size " + std::to_string(W) + "x" + std::to_string(H));
  mm_ = open_shared(path, static_cast<size_t>(*size));
  // Only magic, version, width, height and stride are written; seq, slot and time keep what
  // open_shared left there.
  unsigned char head[24] = {};
  std::memcpy(head, kMagic, 4);
  store_u32(head + kOffVersion, kVersion);
  store_u32(head + kOffWidth, g.width);
  store_u32(head + kOffHeight, g.height);
  store_u32(head + kOffStride, g.stride);
  std::memcpy(mm_.data(), head, sizeof head);
}

void FrameFileWriter::put(const cv::Mat& frame, double t) {
  // The frame is checked before anything is written, so a refused frame leaves the file unchanged.
  if (frame.type() != CV_8UC3 || frame.rows != H_ || frame.cols != W_ || frame.dims != 2)
    throw std::invalid_argument("put: frame is " + std::to_string(frame.cols) + "x" +
                                std::to_string(frame.rows) + " with " +
                                std::to_string(frame.channels()) + " channels, the file holds " +
                                std::to_string(W_) + "x" + std::to_string(H_) + " BGR");
  // Writes into the slot not last published, leaving the published one intact for readers.
  uint32_t s = (slot_ + 1) % 2;
  Geometry g{static_cast<uint32_t>(W_), static_cast<uint32_t>(H_), static_cast<uint32_t>(row_)};
  cv::Mat dst(H_, W_, CV_8UC4, mm_.data() + g.slot_offset(s), static_cast<size_t>(row_));
  // dst matches the frame's size with 4 channels, so no reallocation happens and the pixels land
  // in the mapped file.
  cv::cvtColor(frame, dst, cv::COLOR_BGR2BGRA);  // alpha 255, straight into the slot
  ++seq_;
  slot_ = s;
  // Published only after the pixels are in place; t becomes nanoseconds, e.g. 1.5 s gives
  // 1'500'000'000.
  publish(mm_.data(), {seq_, s, seconds_to_ns(t)});
}

}  // namespace lv::framefile
