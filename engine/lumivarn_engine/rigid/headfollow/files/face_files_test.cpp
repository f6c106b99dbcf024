// Track archives: written as NumPy reads them, read back with their shapes checked.
#include <gtest/gtest.h>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/rigid/headfollow/files/face_files.hpp"
#include "support/npz.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::headfollow {
namespace {

// Builds n x N tracks with a distinct position per entry and visibility false on every third
// entry, so an order mistake in the round trip shows in both arrays.
Tracks sample(int n, int N, float base) {
  Tracks t;
  t.n = n, t.N = N;
  for (int i = 0; i < n * N; ++i) {
    t.xy.emplace_back(base + float(i), float(-i) / 3.f);
    t.vis.push_back(i % 3 != 0);
  }
  return t;
}

TEST(TrackArchive, RoundTripAndControlTracks) {
  lv::testing::TempDir dir("headfollow_files");
  const Tracks t = sample(4, 3, 1.5f);
  const Points g = {{1, 2}, {3, 4}, {5, 6}};
  fs::create_directories(dir / names::FACE_DIR);
  // The run folder's archive has 2 frames and the face/ one has 4, so the frame count tells which
  // file load_control_tracks read.
  save_track_archive(dir / names::TRACKS_CTRL_FILE, sample(2, 3, 9.f), g, 0);
  save_track_archive(dir / names::FACE_DIR / names::TRACKS_CTRL_FILE, t, g, 7);

  // rows 4 matches the stored frame count, so the frame check passes.
  const TrackArchive a = load_track_archive(dir / names::FACE_DIR / names::TRACKS_CTRL_FILE, 4);
  EXPECT_EQ(a.tracks.xy, t.xy);
  EXPECT_EQ(a.tracks.vis, t.vis);
  EXPECT_EQ(a.g, g);
  EXPECT_EQ(a.seed, 7);
  const npz::Archive raw =
      npz::load_npz((dir / names::FACE_DIR / names::TRACKS_CTRL_FILE).string());
  // The raw archive is checked as NumPy would see it: exactly four members, float32 tracks, bool
  // vis and a 0-d seed.
  ASSERT_EQ(raw.size(), 4u);
  EXPECT_EQ(npz::member(raw, "tracks").dtype, npz::DType::F4);
  EXPECT_EQ(npz::member(raw, "vis").dtype, npz::DType::B1);
  EXPECT_EQ(npz::member(raw, "seed").shape.size(), 0u);

  // face/ is looked at first, then the run folder, then there is none.
  auto c = load_control_tracks(dir.path());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->xy, t.xy);
  // With face/'s archive gone, the lookup falls back to the run folder's 2-frame archive.
  fs::remove(dir / names::FACE_DIR / names::TRACKS_CTRL_FILE);
  c = load_control_tracks(dir.path());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->n, 2);
  fs::remove(dir / names::TRACKS_CTRL_FILE);
  EXPECT_FALSE(load_control_tracks(dir.path()));
}

TEST(TrackArchive, RefusesArchivesThatDoNotFit) {
  lv::testing::TempDir dir("headfollow_files_bad");
  const std::string path = (dir / "tracks.npz").string();
  // 24 floats fill any tracks shape of 24 elements, so each case changes only the shape, not the
  // data.
  const std::vector<float> xy(4 * 3 * 2, 1.f), g3(6, 0.f), g2(4, 0.f);
  const bool vis[12] = {};
  auto write = [&](std::vector<size_t> tshape, std::vector<size_t> vshape,
                   std::vector<size_t> gshape, std::span<const float> g) {
    npz::Archive a;
    a.emplace_back("tracks", npz::Array::f4(tshape, std::span<const float>(xy.data(), 24)));
    a.emplace_back("vis", npz::Array::b1(vshape, std::span<const bool>(vis, 12)));
    a.emplace_back("g", npz::Array::f4(gshape, g));
    npz::save_npz(path, a, true);
  };
  // Each case is valid except for one mismatch: a frame count against rows, a transposed vis, g
  // one point short, or a last axis of 1 instead of 2.
  struct Case {
    std::vector<size_t> t, v, g;
    std::span<const float> gv;
    int rows;
    const char* what;
  } cases[] = {
      {{4, 3, 2}, {4, 3}, {3, 2}, g3, 5, "frames 4 for a clip of 5"},
      {{4, 3, 2}, {3, 4}, {3, 2}, g3, -1, "vis of another shape"},
      {{4, 3, 2}, {4, 3}, {2, 2}, g2, -1, "g of 2 points for 3 tracked"},
      {{4, 6, 1}, {4, 3}, {3, 2}, g3, -1, "tracks not (n, N, 2)"},
  };
  for (const auto& c : cases) {
    write(c.t, c.v, c.g, c.gv);
    try {
      load_track_archive(path, c.rows);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const ArchiveError& e) {
      // Each refusal must be an ArchiveError whose message contains the path.
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
  // The writer omits seed here, and the loader still accepts the archive, leaving seed empty.
  write({4, 3, 2}, {4, 3}, {3, 2}, g3);  // no seed: still read
  EXPECT_FALSE(load_track_archive(path, 4).seed);
}

}  // namespace
}  // namespace lv::headfollow
