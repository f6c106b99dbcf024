/*
 * Checks the names module against what the tools rely on. Constants under which two tools name one
 * file must stay equal. Names printed or read literally must keep their text. Names sharing a
 * folder must not collide or contain a slash. Frame, still and cache names must follow their
 * formats and refuse bad input.
 */
#include "engine/lumivarn_engine/io/names/names.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace n = lv::names;

// Constants under which two tools name one file must stay equal, or the
// reader of a run folder looks for a file its writer never made.
TEST(Names, OneFileUnderSeveralNames) {
  struct Same {
    const char* a;
    const char* b;
    const char* why;
  };
  // Built once so its c_str() stays valid for the whole list and loop below.
  const std::string first = n::frame(0);
  const std::vector<Same> same = {
      {n::RENDER_FILE, n::RESULT_FILE, "cloth pass render = clip render result"},
      {n::MESH_FILE, n::DEFORM_FILE, "cloth pass mesh = file the parallel render copies"},
      {n::VISIBILITY_LOG_FILE, n::FACING_FILE, "parallel print-look join reads FACING_FILE"},
      {n::PASS_END_TEXT, n::DONE_MARK, "print-look run ends the clip render command"},
      {n::META_FILE, n::RUN_INFO_FILE, "seed_local lives in one run information file"},
      {n::CASE_FILE, n::case_file, "audit and judge read the same case"},
      {n::CASE_FILE_ALT, n::alt_case_file, "audit and judge read the same second case"},
      {n::facing_dir, n::FACE_DIR, "judge reads the face tracking's facing file"},
      {n::facing_file, n::FACING_FILE, "face tracking writes facing.json"},
      {n::REFERENCE_FRAME_FILE, first.c_str(), "reference frame is frame 0"},
      {n::FIRST_FRAME_FILE, first.c_str(), "first frame is frame 0"},
      {n::PROBE_FRAME_FILE, first.c_str(), "probe frame is frame 0"},
  };
  // EXPECT_STREQ compares the text, since two equal constants are still separate arrays.
  for (const auto& s : same) EXPECT_STREQ(s.a, s.b) << s.why;
  EXPECT_EQ(first, "00000.jpg");
}

// Literal names the tools print in help texts or read without the module.
TEST(Names, LiteralNames) {
  // Keys are the constants as strings. If a key repeated an earlier one, the map would silently
  // drop that pair and leave it unchecked.
  const std::map<std::string, std::string> literal = {
      {n::QUADS_FILE, "quads.json"},
      {n::FACING_FILE, "facing.json"},
      {n::TRACKS_NPZ_FILE, "tracks.npz"},
      {n::TRACKS_CTRL_FILE, "tracks_ctrl.npz"},
      {n::META_FILE, "meta.json"},
      {n::CASE_FILE, "case_local.json"},
      {n::frames_dir, "frames"},
      {n::masks_dir, "car_masks"},
      {n::FACE_DIR, "face"},
      {n::CLEAN_CAP_FILE, "clean_cap.json"},
      {n::TRACKS_FILE, "tracks.json"},
      {n::FACE_REPORT_FILE, "report.json"},
      {n::ANALYSIS_FILE, "analysis.mp4"},
      {n::PRECOMP_FILE, "precomp.npz"},
      {n::CONCAT_LIST_FILE, "list.txt"},
      {n::PARTS_DIR, "parts"},
      {n::LIVE_SBS_FILE, "sbs.mp4"},
      {n::LIVE_TRACK_FILE, "track.npz"},
      {n::LIVE_TIMING_FILE, "timing.json"},
      {n::RAW_RESULT_FILE, "result_raw.mp4"},
  };
  for (const auto& [got, want] : literal) EXPECT_EQ(got, want);
  // The mesh file is written by a .npy writer that appends ".npy" to a bare name.
  EXPECT_TRUE(std::string(n::MESH_FILE).ends_with(".npy"));
}

// Distinct files that share a folder must have distinct names.
TEST(Names, DistinctWithinAFolder) {
  // Each inner list is one folder. A file known under two constants appears once per list, e.g.
  // REFERENCE_FRAME_FILE but not FIRST_FRAME_FILE, so equal aliases are not reported as
  // duplicates.
  const std::vector<std::vector<std::string>> folders = {
      // output folder of the cloth print pass
      {n::REFERENCE_FRAME_FILE, n::META_FILE, n::TRACKS_NPZ_FILE, n::QUADS_FILE, n::MESH_FILE,
       n::RENDER_FILE, n::PREVIEW_FILE, n::VISIBILITY_LOG_FILE, n::PRINT_STATS_FILE},
      // a run folder and the clip render command's output folder (often one folder)
      {n::frames_dir,
       n::masks_dir,
       n::artifacts_dir,
       n::FACE_DIR,
       n::WRAP_DIR,
       n::PARTS_DIR,
       n::META_FILE,
       n::CASE_FILE,
       n::CASE_FILE_ALT,
       n::TRACKS_NPZ_FILE,
       n::TRACKS_CTRL_FILE,
       n::TRACKS_FILE,
       n::QUADS_FILE,
       n::FACING_FILE,
       n::CLOTH_FACING_FILE,
       n::RESULT_FILE,
       n::PREVIEW_FILE,
       n::PRINT_STATS_FILE,
       n::MESH_FILE,
       n::WRAP_POINTS_FILE,
       n::TRACK2D_FLAGS_FILE,
       n::PRECOMP_FILE,
       n::CONCAT_LIST_FILE,
       n::ANALYSIS_FILE,
       n::wrap_file,
       n::grid_file,
       n::features_file,
       n::offsets_file,
       n::FACE_REPORT_FILE,
       n::LOGO_FILE,
       n::cache_name("0123456789ab"),
       n::still_name(0)},
      // face folder
      {n::TRACKS_NPZ_FILE, n::TRACKS_CTRL_FILE, n::QUADS_FILE, n::facing_file, n::FACE_REPORT_FILE},
  };
  for (const auto& names : folders) {
    std::set<std::string> seen;
    for (const auto& name : names) {
      // insert reports false in .second for a name already seen in this folder.
      EXPECT_TRUE(seen.insert(name).second) << "duplicate " << name;
      // No slash, so each name stays one path component and can be joined either way names.hpp
      // allows.
      EXPECT_EQ(name.find('/'), std::string::npos) << name;
      EXPECT_FALSE(name.empty());
    }
  }
}

TEST(Names, FrameNames) {
  EXPECT_EQ(n::frame(7, "png"), "00007.png");
  EXPECT_EQ(n::frame(99999), "99999.jpg");
  EXPECT_NE(n::frame(3), n::frame(3, "png"));
  EXPECT_EQ(n::still_name(42), "still_00042.png");
  // Name order is frame order over the whole range.
  std::vector<int> idx = {0, 1, 9, 10, 99, 100, 999, 1000, 9999, 10000, 99999};
  std::vector<std::string> names;
  for (int i : idx) names.push_back(n::frame(i));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  // Both ends just outside 0..99999 throw.
  EXPECT_THROW(n::frame(-1), std::out_of_range);
  EXPECT_THROW(n::frame(100000), std::out_of_range);
  EXPECT_THROW(n::still_name(-5), std::out_of_range);
  // Empty, path-like, dotted and spaced extensions are all refused.
  for (const char* bad : {"", "../x", "p/ng", ".png", "jp g"}) {
    EXPECT_THROW(n::frame(1, bad), std::invalid_argument) << bad;
  }
}

TEST(Names, CacheName) {
  EXPECT_EQ(n::cache_name("0123456789ab"), "motion_0123456789ab.json");
  // Keys one character short or long, upper-case, or holding path text are all refused.
  for (const char* bad :
       {"", "0123456789a", "0123456789abc", "0123456789AB", "../../etc/xx", "0123456789a/"}) {
    EXPECT_THROW(n::cache_name(bad), std::invalid_argument) << bad;
  }
}
