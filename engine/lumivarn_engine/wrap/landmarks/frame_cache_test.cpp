/*
 * Checks the cache through its public calls: eviction steps driven by a table, hits that share the
 * stored buffer, empty loads that are not stored, clear, and a loader that throws.
 */
#include "engine/lumivarn_engine/wrap/landmarks/frame_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lv::landmarks {
namespace {

CacheKey key(const std::string& name) {
  return CacheKey{name, "run", 0, std::nullopt};
}

// A 1 x n 8-bit Mat, so its size in bytes equals n.
cv::Mat bytes(int n) {
  return cv::Mat(1, n, CV_8U, cv::Scalar(1));
}

// Each step: a get of `name` with an array of `size` bytes; then the names
// expected to be held and the bytes used.
struct Step {
  std::string name;
  int size;
  std::vector<std::string> held;
  int64_t used;
};
struct Case {
  const char* what;
  int64_t budget;
  std::vector<Step> steps;
};

TEST(FrameCache, EvictsLeastRecentlyUsedBeyondTheBudget) {
  // In the first case each insert brings the total to 120 bytes against a budget of 100, so the
  // older picture goes. At 120 against 120 nothing is over, so both stay.
  const std::vector<Case> cases = {
      {"100 bytes, 60 each",
       100,
       {{"A", 60, {"A"}, 60}, {"B", 60, {"B"}, 60}, {"C", 60, {"C"}, 60}}},
      {"budget met exactly keeps both",
       120,
       {{"A", 60, {"A"}, 60}, {"B", 60, {"A", "B"}, 120}, {"C", 60, {"B", "C"}, 120}}},
      {"a hit renews A, so C evicts B",
       120,
       {{"A", 60, {"A"}, 60},
        {"B", 60, {"A", "B"}, 120},
        {"A", 60, {"A", "B"}, 120},
        {"C", 60, {"A", "C"}, 120}}},
      {"an oversized array stays alone until the next insertion",
       100,
       {{"A", 200, {"A"}, 200}, {"B", 10, {"B"}, 10}}},
      {"budget 0 keeps the newest", 0, {{"A", 5, {"A"}, 5}, {"B", 5, {"B"}, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameCache cache(c.budget);
    for (const Step& s : c.steps) {
      // The loader runs only on a miss, so a hit such as the third step of the renewal case leaves
      // used unchanged.
      cache.get(key(s.name), [&] { return bytes(s.size); });
      EXPECT_EQ(cache.used(), s.used) << "after " << s.name;
      EXPECT_EQ(cache.size(), s.held.size()) << "after " << s.name;
      for (const auto& h : s.held) EXPECT_TRUE(cache.contains(key(h))) << h << " after " << s.name;
    }
  }
}

TEST(FrameCache, HitsShareTheStoredArrayAndNoneIsNotStored) {
  FrameCache cache(1000);
  int loads = 0;
  const cv::Mat a = cache.get(key("A"), [&] {
    ++loads;
    return bytes(10);
  });
  const cv::Mat again = cache.get(key("A"), [&] {
    ++loads;
    return bytes(10);
  });
  EXPECT_EQ(loads, 1);
  // Copies of a cv::Mat share its buffer, so equal data pointers show that the stored picture came
  // back.
  EXPECT_EQ(a.data, again.data);

  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(cache
                    .get(key("missing"),
                         [&] {
                           ++loads;
                           return cv::Mat();
                         })
                    .empty());
  EXPECT_EQ(loads, 3) << "a loader giving none is asked again";
  // Still only A's 10 bytes: the two empty loads added nothing.
  EXPECT_EQ(cache.used(), 10);
  EXPECT_FALSE(cache.contains(key("missing")));

  // Keys differ by every member, the file identity included.
  CacheKey v = key("A");
  v.version = FileVersion{1, 2, 3};
  // A set version differs from none, so the key misses.
  EXPECT_FALSE(cache.contains(v));

  cache.run = "run";
  cache.clear();
  EXPECT_EQ(cache.used(), 0);
  EXPECT_FALSE(cache.run.has_value());
  EXPECT_FALSE(cache.contains(key("A")));
}

TEST(FrameCache, LoaderErrorLeavesTheCacheUnchanged) {
  FrameCache cache(100);
  cache.get(key("A"), [] { return bytes(10); });
  // get calls load() before it changes any member, so the throw leaves A and its 10 bytes as they
  // were.
  EXPECT_THROW(cache.get(key("B"), []() -> cv::Mat { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.used(), 10);
}

}  // namespace
}  // namespace lv::landmarks
