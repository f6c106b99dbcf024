/*
 * Writes the files of a judged run for tests: the scene's frames and masks, text and quads JSON, a
 * wrap archive holding a cut mask, and an offsets archive. Archives go through npz::save_npz, and
 * write_text fails the current test when the stream is bad after writing.
 */
#include "engine/lumivarn_engine/quality/stillgate/testing/judge_runs.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "support/npz.hpp"

namespace lv::stillgate::testing {

landmarks::testing::ObjectScene judge_scene() {
  return landmarks::testing::ObjectScene{};
}

void write_scene_run(const fs::path& run, int n) {
  judge_scene().write(run, n);
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary);
  f << text;
  // ASSERT in a void function only returns from it; the calling test continues but is marked
  // failed.
  ASSERT_TRUE(f.good()) << path;
}

void write_cut_archive(const fs::path& path, int rows, int cols, const std::vector<int>& cut_cols) {
  // A row-major rows x cols mask of zeros, with each cut column set in every row.
  std::vector<uint8_t> cut(static_cast<size_t>(rows * cols), 0);
  for (int r = 0; r < rows; ++r)
    for (int c : cut_cols) cut[static_cast<size_t>(r * cols + c)] = 1;
  fs::create_directories(path.parent_path());
  npz::save_npz(
      path.string(),
      {{"cut", npz::Array::u1({static_cast<size_t>(rows), static_cast<size_t>(cols)}, cut)}},
      false);
}

void write_offsets(const fs::path& run, const std::vector<EndPair>& off) {
  std::vector<double> v;
  // Flattened frame by frame, end by end, x before y, to fit the frames x 2 x 2 shape.
  for (const auto& e : off)
    for (const auto& p : e) {
      v.push_back(p.x);
      v.push_back(p.y);
    }
  npz::save_npz((run / names::offsets_file).string(),
                {{"off", npz::Array::f8({off.size(), 2, 2}, v)}}, false);
}

void write_quads(const fs::path& path, const pyjson::Value& quads) {
  write_text(path, pyjson::dumps(quads));
}

}  // namespace lv::stillgate::testing
