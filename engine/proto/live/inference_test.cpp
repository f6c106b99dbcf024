/*
 * Checks that model files are described from their own bytes, that plan_session picks providers
 * and options from the offered list and environment switches, and that a real session runs and
 * reports its providers. PlanTest clears the four switches the plan reads before and after each
 * case so that one test's values never reach the next.
 */
#include "engine/proto/live/inference.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/proto/live/testkit.hpp"

namespace lv::live {
namespace {

TEST(ModelInfo, ReadsInputsAndOutputsFromTheFile) {
  const ModelInfo pose = read_model_info(testkit::standin("standin_pose.onnx"));
  ASSERT_EQ(pose.inputs.size(), 1u);
  EXPECT_EQ(pose.inputs[0].name, "input");
  EXPECT_EQ(pose.inputs[0].dims, (std::vector<int64_t>{1, 3, 256, 192}));
  ASSERT_EQ(pose.outputs.size(), 2u);
  EXPECT_EQ(pose.outputs[0].name, "simcc_x");
  EXPECT_EQ(pose.outputs[1].name, "simcc_y");
  EXPECT_EQ(pose.outputs[1].dims, (std::vector<int64_t>{1, 17, 512}));

  // An initializer listed among the inputs is not an input; symbolic sizes stay symbolic.
  const ModelInfo sym = read_model_info(testkit::standin("standin_symbolic.onnx"));
  ASSERT_EQ(sym.inputs.size(), 1u);
  EXPECT_EQ(sym.inputs[0].name, "input");
  // -1 marks a symbolic size, whose name is kept in dim_params at the same index, so dimension 2
  // is called h.
  EXPECT_EQ(sym.inputs[0].dims, (std::vector<int64_t>{-1, 3, -1, -1}));
  EXPECT_EQ(sym.inputs[0].dim_params[2], "h");
}

TEST(ModelInfo, MalformedOrMissingFilesAreErrors) {
  EXPECT_THROW(read_model_info("/nonexistent.onnx"), std::runtime_error);
  // Truncated or inconsistent bytes must raise runtime_error rather than yield partial info.
  EXPECT_THROW(parse_model_info(std::string("\x3a\xff\xff\xff\xff\x0f", 6)), std::runtime_error);
  EXPECT_THROW(parse_model_info(std::string("\x3a\x05\x5a\x10", 4)), std::runtime_error);
  EXPECT_THROW(parse_model_info(std::string("\x0b", 1)), std::runtime_error);  // group wire type
  EXPECT_TRUE(parse_model_info("").inputs.empty());
}

class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    // unsetenv changes the whole process, hence clearing on both SetUp and TearDown.
    for (const char* k : {"LIVE_COREML_UNITS", "LIVE_ORT_THREADS", "LIVE_ORT_SPIN", "LIVE_ORT_CPU"})
      ::unsetenv(k);
  }
  static std::vector<std::string> names(const SessionPlan& p) {
    std::vector<std::string> n;
    for (const auto& e : p.providers) n.push_back(e.name);
    return n;
  }
};

// With CoreML offered, the plan keeps CoreML then CPU and drops DirectML, even with LIVE_ORT_CPU
// set and trt requested; the TensorRT cache stays empty.
TEST_F(PlanTest, CoreMlFirstWhateverElse) {
  ::setenv("LIVE_ORT_CPU", "1", 1);
  ::setenv("LIVE_ORT_SPIN", "1", 1);
  const SessionPlan p = plan_session(
      {"CoreMLExecutionProvider", "DmlExecutionProvider", "CPUExecutionProvider"}, true, "/m");
  EXPECT_EQ(names(p),
            (std::vector<std::string>{"CoreMLExecutionProvider", "CPUExecutionProvider"}));
  EXPECT_EQ(p.providers[0].options[1],
            (std::pair<std::string, std::string>{"MLComputeUnits", "ALL"}));
  EXPECT_EQ(p.intra_op_threads, 2);
  EXPECT_EQ(p.inter_op_threads, 1);
  // The first two config entries follow LIVE_ORT_SPIN, set to 1 above, as "1" then "0".
  EXPECT_EQ(p.config[0].second, "1");
  EXPECT_EQ(p.config[1].second, "0");
  EXPECT_TRUE(p.trt_cache.empty());
  ::setenv("LIVE_ORT_THREADS", "two", 1);
  // A non-numeric thread count is an error, not a silent default.
  EXPECT_THROW(plan_session({"CoreMLExecutionProvider"}, false, "/m"), std::invalid_argument);
}

TEST_F(PlanTest, DirectMlHonoursExactlyOneForCpu) {
  // Only the exact value "1" leaves a single provider, which is CPU; "true" and "yes" keep
  // DirectML in front.
  for (auto [cpu, want] : {std::pair<const char*, size_t>{"1", 1}, {"true", 2}, {"yes", 2}}) {
    ::setenv("LIVE_ORT_CPU", cpu, 1);
    const SessionPlan p =
        plan_session({"DmlExecutionProvider", "CPUExecutionProvider"}, false, "/m");
    EXPECT_EQ(p.providers.size(), want) << cpu;
    EXPECT_EQ(p.providers.back().name, "CPUExecutionProvider");
    // These three settings hold for DirectML whatever LIVE_ORT_CPU says.
    EXPECT_FALSE(p.enable_mem_pattern);
    EXPECT_TRUE(p.sequential);
    EXPECT_EQ(p.inter_op_threads, 0);
  }
}

TEST_F(PlanTest, CudaOptionallyBehindTensorRt) {
  // Only CPU offered still plans CUDA before it; the session, not the plan, finds out whether CUDA
  // can run.
  SessionPlan p = plan_session({"CPUExecutionProvider"}, false, "/m");
  EXPECT_EQ(names(p), (std::vector<std::string>{"CUDAExecutionProvider", "CPUExecutionProvider"}));
  EXPECT_EQ(p.intra_op_threads, 0);
  EXPECT_TRUE(p.trt_cache.empty());
  p = plan_session({"CPUExecutionProvider"}, true, "/m");
  EXPECT_EQ(names(p)[0], "TensorrtExecutionProvider");
  // With trt the cache lives at models_dir/trt_cache and is also passed as the last TensorRT
  // option.
  EXPECT_EQ(p.trt_cache, "/m/trt_cache");
  EXPECT_EQ(p.providers[0].options.back().second, "/m/trt_cache");
}

TEST(Session, RunsTheStandInAndReportsWhatRuns) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("lvp_live_trt_" + std::to_string(::getpid()));
  auto s = make_session(testkit::standin("standin_seg.onnx"), true, dir.string());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "trt_cache"));  // made even when it can't be used
  std::filesystem::remove_all(dir);
  // OpenCvSession appends CPU unconditionally, so this holds on any machine.
  EXPECT_EQ(s->providers().back(), "CPUExecutionProvider");
  EXPECT_EQ(s->inputs()[0].name, "image");
  const int sz[4] = {1, 256, 256, 3};
  // A 1x256x256x3 tensor of 0.5 fed to the input named image; the model answers with one output
  // whose dimension 3 is 6.
  const auto out = s->run(cv::Mat(4, sz, CV_32F, cv::Scalar(0.5)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size[3], 6);
  EXPECT_THROW(make_session("/nonexistent/m.onnx", false, "/m"), std::runtime_error);
}

}  // namespace
}  // namespace lv::live
