/*
 * An LRU store of pictures: index_ maps each key to its node in order_, with the newest use at the
 * end, and used_ sums the bytes of the stored pictures.
 */
#include "engine/lumivarn_engine/wrap/landmarks/frame_cache.hpp"

namespace lv::landmarks {

namespace {
int64_t bytes_of(const cv::Mat& m) {
  return static_cast<int64_t>(m.total() * m.elemSize());
}
}  // namespace

cv::Mat FrameCache::get(const CacheKey& key, const std::function<cv::Mat()>& load) {
  if (auto it = index_.find(key); it != index_.end()) {
    // splice relinks the node to the newest end without copying it or invalidating the iterator
    // kept in index_.
    order_.splice(order_.end(), order_, it->second);
    return it->second->second;
  }
  cv::Mat m = load();
  if (m.empty()) return m;
  order_.emplace_back(key, m);
  index_.emplace(key, std::prev(order_.end()));
  used_ += bytes_of(m);
  while (used_ > budget_ && order_.size() > 1) {
    used_ -= bytes_of(order_.front().second);
    index_.erase(order_.front().first);
    order_.pop_front();
  }
  return m;
}

void FrameCache::clear() {
  order_.clear();
  index_.clear();
  used_ = 0;
  run.reset();
}

}  // namespace lv::landmarks
