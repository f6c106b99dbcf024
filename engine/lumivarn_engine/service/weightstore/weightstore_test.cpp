/*
 * Tests the model cache and its helpers. The cache tests cover one build per key, cached nulls,
 * retried failures, type mismatches, concurrent first requests and re-entrant loaders. Further
 * tests check on_gpu's offload rule, malloc_trim through the C library, LUMIVARN_FEATURES parsing,
 * the classical feature matchers on a real picture, and the ONNX pose model with pickle refusal.
 * The cache is process-wide, so every test uses keys of its own and resets the global switches it
 * changes.
 */
#include "engine/lumivarn_engine/service/weightstore/weightstore.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>

#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/process.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::weightstore {
namespace {

struct Counter {
  int id;
};

// The key tuple is ("test", name, n). The "test" prefix keeps these entries apart from the real
// model families.
Key key(const std::string& name, int64_t n = 0) {
  return {std::string("test"), name, n};
}

TEST(ModelCache, BuildsOnceCachesNullAndRetriesFailures) {
  int calls = 0;
  auto make = [&] {
    ++calls;
    return std::make_shared<Counter>(Counter{calls});
  };
  auto a = get<Counter>(key("a"), make);
  EXPECT_EQ(get<Counter>(key("a"), make), a);
  // A different third item makes a new key, so make runs a second time. That is why calls ends at
  // 2, not 3.
  EXPECT_NE(get<Counter>(key("a", 1), make), a);  // tuples compare item by item
  EXPECT_EQ(calls, 2);

  int null_calls = 0;
  auto none = [&] {
    ++null_calls;
    return std::shared_ptr<Counter>();
  };
  EXPECT_EQ(get<Counter>(key("none"), none), nullptr);
  EXPECT_EQ(get<Counter>(key("none"), none), nullptr);
  // The null from the first call is stored, so the second call is a hit and the loader is not run
  // again.
  EXPECT_EQ(null_calls, 1);

  int fails = 0;
  auto failing = [&]() -> std::shared_ptr<Counter> {
    ++fails;
    throw std::runtime_error("weights missing");
  };
  EXPECT_THROW(get<Counter>(key("fail"), failing), std::runtime_error);
  EXPECT_THROW(get<Counter>(key("fail"), failing), std::runtime_error);
  EXPECT_EQ(fails, 2);                                  // nothing stored, the loader runs again
  EXPECT_NE(get<Counter>(key("fail"), make), nullptr);  // and the lock is free

  // Key ("test", "a", 0) holds a Counter, so asking for it as int throws even though a loader is
  // given.
  EXPECT_THROW(get<int>(key("a"), [] { return std::make_shared<int>(1); }), std::logic_error);
}

TEST(ModelCache, TwoThreadsGetOneBuild) {
  std::atomic<int> builds{0};
  auto slow = [&] {
    ++builds;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return std::make_shared<Counter>(Counter{7});
  };
  std::shared_ptr<Counter> r1, r2;
  // One thread sleeps 100 ms inside slow while holding the cache lock. The other blocks and then
  // finds the stored entry, so builds stays at 1.
  std::thread t1([&] { r1 = get<Counter>(key("shared"), slow); });
  std::thread t2([&] { r2 = get<Counter>(key("shared"), slow); });
  t1.join();
  t2.join();
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(r1, r2);
}

TEST(ModelCache, LoaderAskingAgainIsAnError) {
  auto inner = [] { return std::make_shared<Counter>(Counter{1}); };
  auto outer = [&] {
    get<Counter>(key("inner"), inner);
    return std::make_shared<Counter>(Counter{2});
  };
  // The inner get throws ReentryError before any lookup, so neither "inner" nor "outer" is stored.
  EXPECT_THROW(get<Counter>(key("outer"), outer), ReentryError);
  // The failed build stored nothing and released the lock.
  EXPECT_EQ(get<Counter>(key("inner"), inner)->id, 1);
  // Because the failed build left "outer" empty, this call runs inner and gets id 1.
  EXPECT_EQ(get<Counter>(key("outer"), inner)->id, 1);
}

struct Model : DeviceModel {
  std::vector<std::string> log;
  void cuda() override { log.push_back("cuda"); }
  void cpu() override { log.push_back("cpu"); }
};

TEST(OnGpu, OffloadsOnlyWhenSwitchedOnAndAllowed) {
  int emptied = 0;
  set_empty_cache_hook([&] { ++emptied; });
  struct Case {
    bool allowed, on;
    std::vector<std::string> log;
  } cases[] = {{false, false, {"cuda"}},
               {true, false, {"cuda"}},
               {false, true, {"cuda"}},
               {true, true, {"cuda", "cpu"}}};
  // Each case uses a fresh key, so every case starts with a new Model and an empty log.
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(k);
    allow_offload(c.allowed);
    set_offload(c.on);
    EXPECT_EQ(offload_allowed(), c.allowed);
    const Key mk = key("gpu", k++);
    auto loader = [] { return std::make_shared<Model>(); };
    // The body sees one log entry, the "cuda" that on_gpu recorded before calling it.
    const int seen = on_gpu<Model>(mk, loader, [](const std::shared_ptr<Model>& m) {
      return static_cast<int>(m->log.size());
    });
    EXPECT_EQ(seen, 1);  // on the accelerator while the body runs
    auto m = get<Model>(mk, loader);
    EXPECT_EQ(m->log, c.log);
    // A failing body: the same move back, and the error reaches the caller.
    m->log.clear();
    // After the clear, this run logs "cuda" again and, only when both switches are on, "cpu". The
    // result should match the first run's log.
    EXPECT_THROW(on_gpu<Model>(mk, loader,
                               [](const std::shared_ptr<Model>&) { throw std::range_error("x"); }),
                 std::range_error);
    EXPECT_EQ(m->log, c.log);
  }
  // Only the fourth case empties the cache, once after the normal body and once after the failing
  // one, giving 2.
  EXPECT_EQ(emptied, 2);
  // The switches and the hook are process-wide, so they are reset for the other tests.
  allow_offload(false);
  set_offload(false);
  set_empty_cache_hook({});
}

// Resident bytes of this process.
[[maybe_unused]] long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  // The second field of /proc/self/statm counts resident pages, so it is multiplied by the page
  // size.
  return resident * ::sysconf(_SC_PAGESIZE);
}

TEST(ReleaseMemory, TrimsAndIgnoresAMissingLibrary) {
  // dlopen fails for this name, and release_memory_from returns without error.
  EXPECT_NO_THROW(release_memory_from("liblumivarn_no_such_library.so.9"));
  // The dynamic loader offers no malloc_trim (and needs no other library that would).
  try {
    release_memory_from("ld-linux-x86-64.so.2");
    ADD_FAILURE() << "no error for a library without malloc_trim";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ld-linux-x86-64.so.2 offers no malloc_trim");
  }
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps the freed pages, not the C library's";
#else
  // 64 MB in 16 KB blocks, freed but every 64th and the last: the free runs
  // lie between live blocks, so free() itself cannot give them back.
  constexpr size_t kBlocks = 4096, kSize = 16 << 10;
  // Writing every 1024 bytes touches each page of each block, so all 64 MB become resident before
  // the frees.
  std::vector<char*> blocks(kBlocks);
  for (auto& b : blocks) {
    b = static_cast<char*>(std::malloc(kSize));
    ASSERT_NE(b, nullptr);
    volatile char* touch = b;  // a store the compiler cannot drop before free()
    for (size_t k = 0; k < kSize; k += 1024) touch[k] = 1;
  }
  // Indices 0 to 4094 are visited, and the 64 multiples of 64 are kept. That frees 4031 blocks,
  // about 63 MB, while the last block stays live.
  for (size_t i = 0; i + 1 < kBlocks; ++i)
    if (i % 64 != 0) std::free(std::exchange(blocks[i], nullptr));
  const long before = resident_bytes();
  release_memory();
  const long after = resident_bytes();
  for (char* b : blocks) std::free(b);
  // A drop of more than 32 MB shows that malloc_trim returned at least half of the freed memory.
  EXPECT_GT(before - after, 32L << 20) << "resident " << before << " -> " << after;
#endif
}

TEST(FeatureKind, FromTheEnvironmentEveryCall) {
  struct Case {
    const char* value;  // null: unset
    const char* kind;   // null: an error
    const char* message;
  } cases[] = {
      {nullptr, "superpoint", ""},
      {"  ALIKED \t", "aliked", ""},
      {"SuperPoint", "superpoint", ""},
      {"", nullptr, "LUMIVARN_FEATURES: expected one of ['aliked', 'superpoint'], got ''"},
      {"orb", nullptr, "LUMIVARN_FEATURES: expected one of ['aliked', 'superpoint'], got 'orb'"},
  };
  // The variable is set before each call, so every case checks that feature_kind reads the
  // environment afresh.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      ::setenv("LUMIVARN_FEATURES", c.value, 1);
    else
      ::unsetenv("LUMIVARN_FEATURES");
    if (c.kind) {
      EXPECT_EQ(feature_kind(), c.kind);
    } else {
      try {
        feature_kind();
        ADD_FAILURE() << "no error";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  ::unsetenv("LUMIVARN_FEATURES");
}

TEST(FeatureMatcher, OnePairPerKind) {
  ::setenv("LUMIVARN_FEATURES", "aliked", 1);
  // With "aliked" set, the ORB pair is built and cached under ("features+lg", "aliked").
  auto orb = feature_matcher();
  ::unsetenv("LUMIVARN_FEATURES");
  auto sift = feature_matcher();
  EXPECT_NE(orb, sift);
  // With the variable unset, the kind is "superpoint", and the same SIFT object comes back from
  // the cache.
  EXPECT_EQ(feature_matcher(), sift);
  EXPECT_EQ(orb->kind, "aliked");
  EXPECT_NE(dynamic_cast<cv::ORB*>(orb->extractor.get()), nullptr);
  EXPECT_NE(dynamic_cast<cv::SIFT*>(sift->extractor.get()), nullptr);
  // Real use on the sample pictures: at most 2048 points, cross-checked matches.
  cv::Mat a = cv::imread("/usr/share/doc/opencv-doc/examples/data/graf1.png", cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(a.empty());
  for (const auto& fm : {orb, sift}) {
    std::vector<cv::KeyPoint> ka, kb;
    cv::Mat da, db;
    fm->extractor->detectAndCompute(a, cv::noArray(), ka, da);
    cv::Mat b;
    cv::resize(a, b, cv::Size(), 0.8, 0.8);
    fm->extractor->detectAndCompute(b, cv::noArray(), kb, db);
    EXPECT_LE(ka.size(), 2048u);
    EXPECT_GT(ka.size(), 500u);
    std::vector<cv::DMatch> m;
    fm->matcher->match(da, db, m);
    int good = 0;
    for (const auto& d : m) {
      // Picture b is a scaled by 0.8, so a true match's point in a, multiplied by 0.8, should lie
      // within 3 px of its partner in b.
      const cv::Point2f p = ka[d.queryIdx].pt * 0.8f, q = kb[d.trainIdx].pt;
      good += cv::norm(p - q) < 3.0;
    }
    EXPECT_GT(good, static_cast<int>(m.size()) / 2) << fm->kind;
  }
}

class PoseModel : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh folder per test keeps the model path, and so its cache key, apart from earlier runs.
    dir = lv::testing::fresh_test_dir("weightstore_pose");
    model = (dir / "pose.onnx").string();
    // A stand-in network of the exported shape: 1x3x640x640 -> channel means.
    auto r =
        process::run({LV_PYTHON, "-c",
                      "import sys, onnx\n"
                      "from onnx import helper, TensorProto as T\n"
                      "g = helper.make_graph([helper.make_node('GlobalAveragePool', ['images'], "
                      "['out'])], 'pose', [helper.make_tensor_value_info('images', T.FLOAT, "
                      "[1, 3, 640, 640])], [helper.make_tensor_value_info('out', T.FLOAT, "
                      "[1, 3, 1, 1])])\n"
                      "m = helper.make_model(g, opset_imports=[helper.make_opsetid('', 11)])\n"
                      "m.ir_version = 7\n"
                      "onnx.save(m, sys.argv[1])\n",
                      model});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::filesystem::path dir;
  std::string model;
};

TEST_F(PoseModel, CachedPerPathTextAndRuns) {
  // The first call builds the detector and runs the warm-up pass. The second returns the cached
  // object.
  auto p = pose_detector(model);
  EXPECT_EQ(pose_detector(model), p);
  const std::string dotted = (dir / "." / "pose.onnx").string();
  // The path text differs even though the file is the same, so this builds a second detector.
  EXPECT_NE(pose_detector(dotted), p);
  // A white picture letterboxed on grey: the means lie between grey and white.
  auto out = p->run(cv::Mat(100, 200, CV_8UC3, cv::Scalar(255, 255, 255)));
  ASSERT_EQ(out.size(), 1u);
  const float* v = out[0].ptr<float>();
  // A 200 x 100 white picture becomes 640 x 320 on the 640 x 640 canvas, a share of 0.5. The mean
  // is then grey + (1 - grey) x 0.5, about 0.724, the same in every channel.
  const float grey = 114 / 255.f, white_share = 320.f / 640.f;
  EXPECT_NEAR(v[0], grey + (1 - grey) * white_share, 5e-3);
}

TEST_F(PoseModel, PickledCheckpointsAreRefused) {
  // These three files are refused by extension, by the ZIP signature and by a first byte of 0x80,
  // respectively.
  std::ofstream((dir / "m.pt").string()) << "anything";
  std::ofstream((dir / "zip.onnx").string()) << "PK\x03\x04rest";
  std::ofstream((dir / "pickle.onnx").string()) << "\x80\x02rest";
  for (const char* name : {"m.pt", "zip.onnx", "pickle.onnx"}) {
    EXPECT_THROW(pose_detector((dir / name).string()), std::invalid_argument) << name;
  }
  // A missing file fails at the read in refuse_pickle, before any network is loaded.
  EXPECT_THROW(pose_detector((dir / "missing.onnx").string()), std::runtime_error);
}

TEST(ProcessSettingsGuard, PutsVariablesAndThreadsBack) {
  ::setenv("LV_TEST_SET", "4", 1);
  ::unsetenv("LV_TEST_UNSET");
  const int threads = cv::getNumThreads();
  // The guard records "4" for one variable and absence for the other, together with the current
  // thread count.
  ProcessSettingsGuard guard({"LV_TEST_SET", "LV_TEST_UNSET"});
  ::setenv("LV_TEST_SET", "1", 1);
  ::setenv("LV_TEST_UNSET", "1", 1);
  // The thread count is switched to a value that surely differs, so the restore can be observed.
  cv::setNumThreads(threads == 1 ? 2 : 1);
  guard.restore();
  EXPECT_STREQ(std::getenv("LV_TEST_SET"), "4");
  EXPECT_EQ(std::getenv("LV_TEST_UNSET"), nullptr);
  EXPECT_EQ(cv::getNumThreads(), threads);
}

}  // namespace
}  // namespace lv::weightstore
