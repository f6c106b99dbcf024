// A least-recently-used cache of decoded pictures under a budget in bytes.
//
// The landmark code reads the same frames and masks many times over (tracking
// out, tracking back, seams, lines); through the cache each file is decoded
// once while it stays cached. The cache knows nothing of files: the caller
// gives the key (with the file's identity, so a rewritten file misses) and the
// loader, and decides when to empty it.
//
// Not synchronised: the module's one instance is guarded by the module lock.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

namespace lv::landmarks {

// A file's identity: modification time (ns), size and inode.
struct FileVersion {
  int64_t mtime_ns = 0;
  int64_t size = 0;
  uint64_t inode = 0;
  auto operator<=>(const FileVersion&) const = default;
};

// (kind, run text, frame, file identity or none).
struct CacheKey {
  std::string kind;
  std::string run;
  int64_t f = 0;
  std::optional<FileVersion> version;
  auto operator<=>(const CacheKey&) const = default;
};

class FrameCache {
 public:
  // Stored unchanged: 0 or less keeps only the newest picture.
  explicit FrameCache(int64_t budget) : budget_(budget) {}

  // The cached picture (the very Mat stored, not a copy), else load() once
  // and store what it gives. An empty Mat from load() means "none": returned
  // and not stored. Eviction drops the least recently used pictures while
  // more than the budget is held and more than one picture is left.
  cv::Mat get(const CacheKey& key, const std::function<cv::Mat()>& load);
  void clear();  // also resets `run`

  bool contains(const CacheKey& key) const { return index_.count(key) != 0; }
  int64_t budget() const { return budget_; }
  int64_t used() const { return used_; }
  size_t size() const { return order_.size(); }

  // The run whose pictures are held; the caller sets it.
  std::optional<std::string> run;

 private:
  using Entry = std::pair<CacheKey, cv::Mat>;
  int64_t budget_;
  int64_t used_ = 0;
  std::list<Entry> order_;  // least recently used first
  std::map<CacheKey, std::list<Entry>::iterator> index_;
};

}  // namespace lv::landmarks
