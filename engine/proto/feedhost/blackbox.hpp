// The engine's recent past: a ring of the last analysed pictures as JPEGs with
// their capture times and analysis states, written out on request as
// dump_HHMMSS/source.mp4 + states.json.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/proto/feedhost/bounded_queue.hpp"
#include "support/pyjson.hpp"

namespace lv::feedhost {

class BlackBox {
 public:
  static constexpr double BLACKBOX_SECONDS = 90;
  static constexpr size_t QUEUE_SIZE = 60;

  // Keeps int(90 * fps) entries. `dir` is where dumps go; empty: data_dir().
  explicit BlackBox(double fps = 30, std::string dir = {});
  ~BlackBox();  // encodes what is pending, then stops the worker
  BlackBox(const BlackBox&) = delete;
  BlackBox& operator=(const BlackBox&) = delete;

  // Never waits: a full queue, or a state that is not an object, drops the item.
  // `frame` is kept by reference until encoded; the caller leaves it unchanged.
  void add(double t, const cv::Mat& frame, const lv::pyjson::Value& state);

  // Writes the ring into <dir>/dump_HHMMSS and returns that folder, or nullopt
  // while the ring holds fewer than two entries. Dumps run one at a time.
  // Throws when the folder, the video or states.json cannot be written.
  std::optional<std::string> dump();

  size_t size() const;  // entries in the ring
  size_t capacity() const { return capacity_; }

  struct Entry {
    double t = 0;
    std::shared_ptr<const std::vector<unsigned char>> jpeg;
    std::shared_ptr<const lv::pyjson::Value> state;
  };
  std::vector<Entry> entries() const;  // a snapshot, oldest first

 private:
  struct Item {
    double t;
    cv::Mat frame;
    lv::pyjson::Value state;
  };
  void worker();
  void write_video(const std::vector<Entry>& snap, const std::string& path, double fps);

  const size_t capacity_;
  const std::string dir_;
  BoundedQueue<Item> q_{QUEUE_SIZE};
  mutable std::mutex ring_mu_;
  std::deque<Entry> ring_;
  std::mutex dump_mu_;
  std::thread worker_;
};

}  // namespace lv::feedhost
