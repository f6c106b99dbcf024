/*
 * Checks the clip pipeline end to end and piece by piece: the whole-clip render, the PRINT_FRAMES
 * subset, failure part way through, the whole-clip statistics cache, the fold-mesh choice and its
 * gate, the look analysis and small parsing and rounding rules. Each render goes through
 * run_render, which swaps the real encoder for a recording one and captures the printed lines, so
 * tests can assert on every frame written, on the encoder calls and on the log. Environment
 * switches are set through print_env for one test scope, with every switch not given forced unset.
 * Fixture clips are generated fresh in a temporary folder for each test.
 */
#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_internal.hpp"
#include "engine/lumivarn_engine/cloth/shirtink/clip/testing/clip_run.hpp"
#include "engine/lumivarn_engine/io/names/names.hpp"
#include "support/fileio.hpp"
#include "support/npz.hpp"
#include "tests/testing/python.hpp"
#include "tests/testing/test_dir.hpp"

namespace si = lv::shirtink;
namespace fs = std::filesystem;
using namespace lv::shirtink::testing;

namespace {

// Marks a frame as unusable, either through its visibility or through its quad corners.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string read_text(const fs::path& p) {
  return lv::fileio::read_file(p.string());
}

// Pixel-exact equality: same size, same type and a maximum absolute difference of zero. Used to
// prove that a frame passed through untouched.
bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// A quad whose four corners are all NaN, so no corner is finite and the frame cannot be printed.
lv::picture::QuadD nan_quad() {
  lv::picture::QuadD q;
  q.fill({kNaN, kNaN});
  return q;
}

// The clip and its output folder, made once per test.
struct Clip {
  // The fixture clip is generated under dir/run, and the render's output goes to dir/out.
  lv::testing::TempDir dir{"clip"};
  lv::fixtures::ClothClip c;
  fs::path out;
  explicit Clip(int n = 16) {
    lv::fixtures::ClothClipOptions o;
    o.n = n;
    c = lv::fixtures::make_cloth_clip(dir / "run", o);
    out = dir / "out";
    // The output folder exists before any render writes its side files into it.
    fs::create_directories(out);
  }
  // Reads the unprinted source frame f from the fixture's frames folder, as 8-bit BGR, for
  // comparison with what the encoder received.
  cv::Mat source(int f) const { return cv::imread(c.frames + "/" + lv::names::frame(f)); }
};

// The recording of the latest run, also when it ended with an error.
std::shared_ptr<Recording> last_recording;

struct RunResult {
  // A fresh recording for each run, so counts such as made and released never carry over from an
  // earlier render.
  std::shared_ptr<Recording> rec = std::make_shared<Recording>();
  std::vector<std::string> lines;
};

// Renders with a recording encoder and returns what it received along with the printed lines. n
// below zero means the clip's own frame count; the tests pass an explicit n to render a different
// length.
RunResult run_render(si::ClipOptions& o, const Clip& clip, const si::Quads& quads,
                     const std::vector<double>& vis, const si::EdgeMeter& meter = toolkit_meter(),
                     int n = -1) {
  RunResult r;
  // Set before the render starts, so that when render throws, the partial recording can still be
  // inspected through last_recording.
  last_recording = r.rec;
  r.lines = lines_of(capture_stdout([&] {
    si::render(o, n < 0 ? clip.c.n : n, quads, vis, lv::fixtures::cloth_logo(),
               recording_factory(r.rec), meter);
  }));
  return r;
}

// ---- whole clip --------------------------------------------------------------------

TEST(ClipRender, PrintsEveryFrameOnceAndPassesUnprintableFramesThrough) {
  // Unsets all four pipeline switches, so this run has no PRINT_FRAMES subset and no folds.
  auto env = print_env();
  Clip clip(20);
  si::Quads quads = clip.c.quads;
  std::vector<double> vis = clip.c.visibility;
  const int W = clip.c.size.width;
  // Frames 3 to 7 are each unprintable for a different reason: zero visibility, NaN visibility, a
  // NaN quad, a quad too wide, and a quad off the frame.
  vis[3] = 0.0;
  vis[4] = kNaN;
  quads[5] = nan_quad();
  // Scales the corners' spread from corner 0 by 40, so the quad's bounds exceed the
  // three-frame-widths limit.
  for (auto& p : quads[6]) p.x = (p.x - quads[6][0].x) * 40.0;  // spread above 3 frame widths
  for (auto& p : quads[7]) p -= cv::Point2d(W + 200.0, 0);      // wholly left of the frame
  si::ClipOptions o = options_for(clip.c, clip.out.string());
  const RunResult r = run_render(o, clip, quads, vis);

  // Passed-through frames are written too, so the encoder receives all 20 frames.
  ASSERT_EQ(r.rec->frames.size(), 20u);
  // One encoder for the whole clip, released at the end and opened without a preview.
  EXPECT_EQ(r.rec->made, 1);
  EXPECT_TRUE(r.rec->released);
  EXPECT_EQ(r.rec->path, (clip.out / lv::names::RENDER_FILE).string());
  EXPECT_EQ(r.rec->fps, 25.0);
  EXPECT_FALSE(r.rec->preview);
  for (int f = 0; f < 20; ++f) {
    const cv::Mat src = clip.source(f);
    const cv::Mat& got = r.rec->frames[static_cast<size_t>(f)];
    // Each unprintable frame must reach the encoder pixel for pixel as the source.
    if (f >= 3 && f <= 7) {
      EXPECT_TRUE(same(got, src)) << "frame " << f << " should pass through";
      continue;
    }
    // Printed inside the quad, untouched far from it.
    const cv::Rect box = cv::boundingRect(
        std::vector<cv::Point2f>{quads[f][0], quads[f][1], quads[f][2], quads[f][3]});
    // The mean L1 difference per pixel inside the quad's bounding box, summed over the three
    // channels, must exceed 10, which shows the logo was printed there.
    EXPECT_GT(cv::norm(got(box), src(box), cv::NORM_L1) / box.area(), 10.0) << "frame " << f;
    // The top ten rows lie away from every fixture quad and must be left unchanged.
    EXPECT_TRUE(same(got.rowRange(0, 10), src.rowRange(0, 10))) << "frame " << f;
  }

  ASSERT_GE(r.lines.size(), 2u);
  EXPECT_EQ(r.lines.front().rfind("print-look: fabric L 0.", 0), 0u) << r.lines.front();
  EXPECT_NE(r.lines.front().find(", shutter "), std::string::npos);
  EXPECT_EQ(r.lines.back(), "done 20");
  // With PRINT_FOLDS unset, no deformation line is printed.
  for (const auto& l : r.lines) EXPECT_EQ(l.find("deformation"), std::string::npos) << l;

  // Side files, without a final line break.
  lv::pyjson::Object qo;
  // Builds the expected quads file: keys are the frame numbers as strings, and values are the four
  // corners as given to render, including the NaN and moved ones.
  for (int f = 0; f < 20; ++f) {
    lv::pyjson::Array pts;
    for (const auto& p : quads[static_cast<size_t>(f)])
      pts.push_back(lv::pyjson::Value::array({p.x, p.y}));
    qo.emplace_back(std::to_string(f), lv::pyjson::Value(std::move(pts)));
  }
  // The comparison is on the exact text, so any trailing newline in the file would fail it.
  EXPECT_EQ(read_text(clip.out / lv::names::QUADS_FILE), lv::pyjson::dumps(lv::pyjson::Value(qo)));
  const std::string facing = read_text(clip.out / lv::names::VISIBILITY_LOG_FILE);
  // Zero visibility is logged as 0.0 and NaN visibility as NaN, in frame order.
  EXPECT_EQ(facing.substr(0, 40), "[1.0, 1.0, 1.0, 0.0, NaN, 1.0, 1.0, 1.0,");
  const std::string stats = read_text(clip.out / lv::names::PRINT_STATS_FILE);
  // The stats file is indented by one space and ends in a closing brace, with no newline after it.
  EXPECT_EQ(stats.substr(0, 13), "{\n \"shutter\":");
  EXPECT_EQ(stats.back(), '}');
  const lv::pyjson::Value stats_json = lv::pyjson::loads(stats);
  std::vector<std::string> keys;
  for (const auto& [k, v] : stats_json.as_object()) keys.push_back(k);
  // Key order is part of the format, not only the set of keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"shutter", "Lfab_median", "level_median",
                                            "defocus_median", "mblur_median", "deform_source"}));
  EXPECT_EQ(lv::pyjson::loads(stats).at("deform_source").as_string(), "off");
  const lv::npz::Array mesh = lv::npz::load_npy((clip.out / lv::names::MESH_FILE).string());
  EXPECT_EQ(mesh.dtype, lv::npz::DType::F4);
  // One float32 mesh per frame, with G*G nodes of two components each. Every value is zero because
  // folds are off.
  EXPECT_EQ(mesh.shape, (std::vector<size_t>{20, static_cast<size_t>(si::G() * si::G()), 2}));
  for (float v : mesh.view<float>()) ASSERT_EQ(v, 0.0f);

  // What a person would look at: the source and the printed frame side by side.
  const fs::path art = fs::path(LV_BINARY_DIR) / "tests" / "artifacts";
  fs::create_directories(art);
  cv::Mat pair;
  cv::hconcat(clip.source(12), r.rec->frames[12], pair);
  cv::resize(pair, pair, cv::Size(), 2.0, 2.0, cv::INTER_CUBIC);
  cv::imwrite((art / "cloth_clip_print.png").string(), pair);
}

TEST(ClipRender, PrintFramesRendersOnlyTheListedFramesWithStills) {
  // The list is parsed leniently, so spaces and an empty entry are skipped and frames 3, 7 and 12
  // are rendered.
  auto env = print_env({{"PRINT_FRAMES", " 3, 7,,12 "}});
  Clip clip(14);
  std::vector<double> vis = clip.c.visibility;
  vis[7] = 0.0;
  si::ClipOptions o = options_for(clip.c, clip.out.string());
  const RunResult r = run_render(o, clip, clip.c.quads, vis);
  // Only the listed frames reach the encoder, in list order.
  ASSERT_EQ(r.rec->frames.size(), 3u);
  EXPECT_FALSE(same(r.rec->frames[0], clip.source(3)));
  // Frame 7 is listed but has zero visibility, so it is passed through.
  EXPECT_TRUE(same(r.rec->frames[1], clip.source(7)));
  EXPECT_FALSE(same(r.rec->frames[2], clip.source(12)));
  // A still image is written for each printed listed frame.
  for (int f : {3, 12}) {
    const cv::Mat still = cv::imread((clip.out / lv::names::still_name(f)).string());
    ASSERT_FALSE(still.empty()) << f;
  }
  // No still is written for a passed-through frame or for a frame that was not listed.
  EXPECT_FALSE(fs::exists(clip.out / lv::names::still_name(7)));
  EXPECT_FALSE(fs::exists(clip.out / lv::names::still_name(4)));
  // The visibility log holds only the rendered frames' values.
  EXPECT_EQ(read_text(clip.out / lv::names::VISIBILITY_LOG_FILE), "[1.0, 0.0, 1.0]");
}

TEST(ClipRender, ErrorInThePassReleasesTheEncoderAndNamesTheFile) {
  auto env = print_env();
  Clip clip(8);
  std::vector<double> vis = clip.c.visibility;
  si::ClipOptions o = options_for(clip.c, clip.out.string());
  // The analysis runs first with every mask; the pass then meets a missing one.
  o.precomp = (clip.dir / "look").string();
  o.precompute_only = true;
  run_render(o, clip, clip.c.quads, vis);
  // Frame 5's mask is removed after the analysis, so the second run fails only in the per-frame
  // pass.
  fs::remove(fs::path(clip.c.masks) / lv::names::frame(5, "png"));
  std::shared_ptr<Recording> rec;
  try {
    // The cache already exists, so this run renders from it and stops at frame 5.
    rec = run_render(o, clip, clip.c.quads, vis).rec;
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(lv::names::frame(5, "png")), std::string::npos)
        << e.what();
  }
  // Frames 0 to 4 were written before the error. The encoder was still released, and no stats file
  // was written for the failed run.
  EXPECT_EQ(last_recording->frames.size(), 5u);
  EXPECT_TRUE(last_recording->released);
  EXPECT_FALSE(fs::exists(clip.out / lv::names::PRINT_STATS_FILE));
}

// ---- cache ---------------------------------------------------------------------------

TEST(ClipCache, PrecomputeWritesThirteenMembersAndWorkersReuseThem) {
  auto env = print_env();
  Clip clip(12);
  si::ClipOptions o = options_for(clip.c, clip.out.string());
  // A path without a suffix gets ".npz" appended, as the cache path on the line after checks.
  o.precomp = (clip.dir / "precomp").string();  // no suffix: ".npz" is added
  o.precompute_only = true;
  const RunResult first = run_render(o, clip, clip.c.quads, clip.c.visibility);
  // A precompute-only run that writes the cache never opens an encoder.
  EXPECT_EQ(first.rec->made, 0);
  ASSERT_FALSE(first.lines.empty());
  EXPECT_EQ(first.lines.back(), "print-look: whole-clip statistics written to precomp.npz");
  const fs::path cache = clip.dir / "precomp.npz";
  ASSERT_TRUE(fs::exists(cache));

  // Python's numpy and zipfile read the archive independently. The script prints each member's
  // dtype and shape, checks that every entry is stored uncompressed, and lists the keys of the
  // JSON held in diag.
  const std::string members = lv::testing::run_python(
      "import sys, zipfile, numpy as np\n"
      "z = np.load(sys.argv[1], allow_pickle=False)\n"
      "for k in z.files: print(k, z[k].dtype.str, z[k].shape)\n"
      "print(all(i.compress_type == zipfile.ZIP_STORED for i in "
      "zipfile.ZipFile(sys.argv[1]).infolist()))\n"
      "import json; d = json.loads(str(z['diag'])); print(list(d))\n",
      "", {cache.string()});
  // Sizes of the fold mesh D and the shading field Sh, per frame.
  const int g2 = si::G() * si::G(), gs2 = si::GS() * si::GS();
  // Thirteen members, in this order. diag is a scalar unicode string whose length is read back
  // with lv::npz, because it depends on the diagnostic text.
  EXPECT_EQ(members,
            "Lfab <f8 (12,)\np97 <f8 (12,)\ncast <f8 (12, 3)\nfab_rgb <f8 (12, 3)\n"
            "defocus <f8 (12,)\nlevel <f8 (12,)\nmblur <f8 (12,)\nshutter <f8 ()\n"
            "D <f8 (12, " +
                std::to_string(g2) +
                ", 2)\nB <f8 ()\nBvalid <f4 (12,)\n"
                "Sh <f4 (12, " +
                std::to_string(gs2) + ", 2)\ndiag <U" +
                std::to_string(lv::npz::member(lv::npz::load_npz(cache.string()), "diag").str_len) +
                " ()\nTrue\n['shutter', 'Lfab_median', 'level_median', 'defocus_median', "
                "'mblur_median', 'deform_source']\n");

  // A worker: same cache, precompute_only still set, a meter that must not run.
  const si::EdgeMeter refuse = [](const cv::Mat&, const cv::Mat&, cv::Point2d, double,
                                  std::optional<cv::Point2d>) -> std::pair<double, double> {
    // Any call to the meter means the whole-clip analysis was redone instead of read from the
    // cache.
    throw std::logic_error("the analysis ran again");
  };
  // Same options as the first run; with the cache present, this run renders all frames.
  const RunResult worker = run_render(o, clip, clip.c.quads, clip.c.visibility, refuse);
  EXPECT_EQ(worker.lines.front(), "print-look: whole-clip statistics from precomp.npz");
  EXPECT_EQ(worker.rec->frames.size(), 12u);
}

TEST(ClipCache, ACacheThatDoesNotFitTheClipIsRefusedBeforeTheEncoder) {
  auto env = print_env();
  Clip clip(10);
  si::ClipOptions o = options_for(clip.c, clip.out.string());
  o.precomp = (clip.dir / "precomp.npz").string();
  o.precompute_only = true;
  // Builds a cache for the 10-frame clip.
  run_render(o, clip, clip.c.quads, clip.c.visibility);

  // Longer clip than the cache.
  si::Quads longer = clip.c.quads;
  // Extends the clip to 14 frames by repeating the last quad.
  longer.resize(14, clip.c.quads.back());
  std::vector<double> vis(14, 1.0);
  try {
    run_render(o, clip, longer, vis, toolkit_meter(), 14);
    ADD_FAILURE() << "accepted a short cache";
  } catch (const std::runtime_error& e) {
    // The length check names the failing member and both lengths.
    EXPECT_NE(std::string(e.what()).find("Lfab has 10 frames, the clip has 14"), std::string::npos)
        << e.what();
  }
  // Checked before any encoder is made.
  EXPECT_EQ(last_recording->made, 0);
  // Another mesh size.
  lv::npz::Archive a = lv::npz::load_npz(o.precomp->c_str());
  // Rewrites only D with 4 entries per frame, while keeping 10 frames, so only the mesh-size check
  // can fail.
  for (auto& [k, v] : a)
    if (k == "D") v = lv::npz::Array::f8({10, 4, 2}, std::vector<double>(80, 0.0));
  lv::npz::save_npz(*o.precomp, a, false);
  EXPECT_THROW(
      {
        try {
          run_render(o, clip, clip.c.quads, clip.c.visibility);
        } catch (const std::runtime_error& e) {
          EXPECT_NE(std::string(e.what()).find("D has 4 entries per frame, expected " +
                                               std::to_string(si::G() * si::G())),
                    std::string::npos)
              << e.what();
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(last_recording->made, 0);
}

TEST(ClipCache, DeformOnlyWritesQuadsAndMeshOnly) {
  // PRINT_DEFORM_ONLY skips the look analysis and the encoder.
  auto env = print_env({{"PRINT_DEFORM_ONLY", "1"}});
  Clip clip(6);
  si::ClipOptions o = options_for(clip.c, clip.out.string());
  o.precomp = (clip.dir / "precomp.npz").string();
  const RunResult r = run_render(o, clip, clip.c.quads, clip.c.visibility);
  EXPECT_EQ(r.rec->made, 0);
  // The cache is not written even though a cache path is set.
  EXPECT_FALSE(fs::exists(*o.precomp));
  EXPECT_TRUE(fs::exists(clip.out / lv::names::QUADS_FILE));
  EXPECT_EQ(lv::npz::load_npy((clip.out / lv::names::MESH_FILE).string()).shape[0], 6u);
  // Exactly two files, the quads and the mesh, end up in the output folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(clip.out), fs::directory_iterator()), 2);
}

// ---- fold mesh ---------------------------------------------------------------------------

TEST(ClipFolds, FoldsOnlyWithPrintFoldsExactlyOne) {
  Clip clip(10);
  // Both an unset switch and the value "true" leave folds off; only "1" turns them on.
  for (const std::optional<std::string>& folds :
       {std::optional<std::string>(), std::optional<std::string>("true")}) {
    auto env = print_env({{"PRINT_FOLDS", folds}});
    si::ClipOptions o = options_for(clip.c, clip.out.string());
    o.deform = "tracks";
    lv::pyjson::Value diag = lv::pyjson::Value::object();
    cv::Mat D;
    EXPECT_EQ(capture_stdout([&] {
                // When folds are off, choose_fold_mesh prints nothing. It resets deform to "off"
                // and the displacement to 0, and returns an all-zero mesh.
                D = si::choose_fold_mesh(o, 10, clip.c.quads, clip.c.run.string(), diag);
              }),
              "");
    EXPECT_EQ(o.deform, "off");
    EXPECT_EQ(o.print_displace, 0.0);
    EXPECT_EQ(lv::pyjson::dumps(diag), "{\"deform_source\": \"off\"}");
    EXPECT_EQ(cv::countNonZero(D.reshape(1, 1)), 0);
  }

  auto env = print_env({{"PRINT_FOLDS", "1"}});
  si::ClipOptions o = options_for(clip.c, clip.out.string());
  o.deform = "tracks";
  lv::pyjson::Value diag = lv::pyjson::Value::object();
  cv::Mat D;
  const auto lines = lines_of(capture_stdout(
      [&] { D = si::choose_fold_mesh(o, 10, clip.c.quads, clip.c.run.string(), diag); }));
  // The three lines are: deformation statistics, the follow check over 8 frames, and the final
  // check with its verdict.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("print-look: deformation from tracks: p95 ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("print-look: fabric-follow over 8 frames {\"points\": ", 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[2].rfind("print-look: fabric-follow check {\"points\": ", 0), 0u);
  // "tracks" keeps the mesh whatever the check says.
  EXPECT_TRUE(lines[2].ends_with(" -> mesh kept")) << lines[2];
  // The mesh from the tracks bends by more than 0.1 somewhere.
  EXPECT_GT(cv::norm(D.reshape(1, 1), cv::NORM_INF), 0.1);
  std::vector<std::string> keys;
  for (const auto& [k, v] : diag.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"deform_mag_p95_px", "deform_jerk_p95_pct",
                                            "deform_jerk_max_pct", "fabric_follow",
                                            "fabric_follow_8", "deform_source"}));
  EXPECT_EQ(diag.at("deform_source").as_string(), "tracks");
  // Turning folds on sets the print displacement to 0.2.
  EXPECT_EQ(o.print_displace, 0.2);

  // "tracks" without an archive: no source, the check still runs.
  o.print_tracks = (clip.dir / "missing.npz").string();
  lv::pyjson::Value diag2 = lv::pyjson::Value::object();
  const auto lines2 = lines_of(capture_stdout(
      [&] { si::choose_fold_mesh(o, 10, clip.c.quads, clip.c.run.string(), diag2); }));
  ASSERT_EQ(lines2.size(), 3u);
  EXPECT_EQ(lines2[0].rfind("print-look: deformation from off: p95 0.00px", 0), 0u) << lines2[0];
  EXPECT_TRUE(lines2[2].ends_with(" -> mesh off")) << lines2[2];
}

// Without a run folder the run is the frames folder's parent, however the
// frames folder is written: its track archive bends the print.
TEST(ClipFolds, RunFolderIsTheParentOfTheFramesFolder) {
  // Both switches are set: folds on, and no encoder or analysis, so each case only builds the
  // mesh.
  auto env = print_env({{"PRINT_FOLDS", "1"}, {"PRINT_DEFORM_ONLY", "1"}});
  Clip clip(6);
  const fs::path home = fs::current_path();
  const std::string frames_name = fs::path(clip.c.frames).filename().string();
  // Absolute frame paths with zero, one or two trailing slashes, and relative names resolved from
  // the run folder itself.
  struct Case {
    std::string frames;
    fs::path cwd;
  } cases[] = {{clip.c.frames, home},
               {clip.c.frames + "/", home},
               {clip.c.frames + "//", home},
               {frames_name, clip.c.run},
               {frames_name + "/", clip.c.run}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    si::ClipOptions o = options_for(clip.c, clip.out.string());
    o.frames = c.frames;
    o.deform = "tracks";
    // Changes the working directory for relative paths. It is restored on both the throwing path
    // and the normal path, so later cases and tests run from the original folder.
    fs::current_path(c.cwd);
    std::vector<std::string> lines;
    try {
      lines = run_render(o, clip, clip.c.quads, clip.c.visibility).lines;
    } catch (...) {
      fs::current_path(home);
      throw;
    }
    fs::current_path(home);
    const auto source = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("print-look: deformation from ");
    });
    ASSERT_NE(source, lines.end());
    // "tracks" as the source shows that the track archive was found in the frames folder's parent.
    EXPECT_TRUE(source->starts_with("print-look: deformation from tracks: ")) << *source;
  }
  // The root's parent is the root itself, and an empty folder joins to the bare name.
  EXPECT_EQ(si::clip::parent_folder("/"), "/");
  EXPECT_EQ(si::clip::in_folder("", "meta.json"), "meta.json");
  EXPECT_EQ(si::clip::in_folder("run", "meta.json"), "run/meta.json");
}

TEST(ClipFolds, GateNeedsBothStepsToFollowTheFabric) {
  // Builds a follow result with 100 points in all, a count of non-rigid points, and four optional
  // median errors in percent.
  auto r = [](int64_t pts, std::optional<double> q, std::optional<double> m,
              std::optional<double> nq, std::optional<double> nm) {
    si::FollowResult x;
    x.points = 100;
    x.quad_err_med_pct = q;
    x.mesh_err_med_pct = m;
    x.nonrigid_points = pts;
    x.nonrigid_quad_med_pct = nq;
    x.nonrigid_mesh_med_pct = nm;
    return x;
  };
  // With non-rigid errors of 0.0284 mesh against 0.03 quad, the ratio is about 0.947, below 0.95,
  // so this result passes.
  const si::FollowResult good = r(40, 0.02, 0.02, 0.03, 0.0284);
  struct Case {
    const char* what;
    si::FollowResult r1, r8;
    bool accept;
  };
  const Case cases[] = {
      {"40 points and equal errors pass", good, good, true},
      {"39 points", r(39, 0.02, 0.02, 0.03, 0.0284), good, false},
      {"exactly 0.95 times fails", good, r(40, 0.02, 0.02, 0.04, 0.95 * 0.04), false},
      {"mesh error above quad error", good, r(40, 0.02, 0.021, 0.03, 0.01), false},
      {"r1 passes, r8 fails", good, r(10, 0.02, 0.01, 0.03, 0.01), false},
      {"null median", good, r(40, std::nullopt, 0.01, 0.03, 0.01), false},
      {"NaN median", r(40, 0.02, 0.01, kNaN, 0.01), good, false},
  };
  for (const Case& c : cases) EXPECT_EQ(si::mesh_follows_fabric(c.r1, c.r8), c.accept) << c.what;
}

// ---- analysis -------------------------------------------------------------------------------

TEST(ClipAnalysis, ShutterNeedsTenFastFrames) {
  // With speed 4 in every frame, the expected values match the median of blur over speed clipped
  // to 0.3..0.6: 1.8/4 = 0.45, 3.6/4 = 0.9 giving 0.6, and 0.4/4 = 0.1 giving 0.3. When fewer than
  // ten frames count, the shutter is 0.5.
  const std::vector<double> fast(10, 4.0);
  struct Case {
    const char* what;
    std::vector<double> mblur, speed;
    double shutter;
  };
  const Case cases[] = {
      {"nine frames", std::vector<double>(9, 1.6), std::vector<double>(9, 4.0), 0.5},
      {"ten frames: median", {1.6, 1.6, 1.6, 1.6, 1.6, 2.0, 2.0, 2.0, 2.0, 2.0}, fast, 0.45},
      {"speed exactly 2.0 does not count",
       std::vector<double>(10, 1.0),
       {2.0, 4, 4, 4, 4, 4, 4, 4, 4, 4},
       0.5},
      {"NaN blur does not count", {kNaN, 1, 1, 1, 1, 1, 1, 1, 1, 1}, fast, 0.5},
      {"clipped high", std::vector<double>(10, 3.6), fast, 0.6},
      {"clipped low", std::vector<double>(10, 0.4), fast, 0.3},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(si::shutter_from(c.mblur, c.speed), c.shutter) << c.what;
}

TEST(ClipAnalysis, MotionBlurNeedsThreeMeasuredFrames) {
  Clip clip(8);
  // The centre track is for an 8-frame clip in a 320 x 240 frame.
  const cv::Mat ct = si::centre_track(clip.c.quads, 8, 320, 240);
  for (int measured : {2, 3}) {
    int calls = 0;
    const si::EdgeMeter meter = [&](const cv::Mat& gray, const cv::Mat& mask, cv::Point2d, double,
                                    std::optional<cv::Point2d> motion) {
      EXPECT_EQ(gray.type(), CV_32F);
      EXPECT_EQ(mask.type(), CV_8U);
      EXPECT_TRUE(motion.has_value());
      const int f = calls++;
      // Defocus is never measured; motion length is measured for the first `measured` calls only.
      return std::pair{kNaN, f < measured ? 1.0 + f : kNaN};
    };
    lv::pyjson::Value diag = lv::pyjson::Value::object();
    si::PrintLook L;
    const std::string line = capture_stdout([&] {
      L = si::analyse_print_look(8, clip.c.quads, ct, clip.c.frames, clip.c.masks, meter, diag);
    });
    // The meter is called once per frame, whether or not it returns a value.
    EXPECT_EQ(calls, 8);
    // Motion blur is set only with three or more measured frames; with two, the median in diag is
    // null.
    EXPECT_EQ(L.mblur.has_value(), measured == 3);
    EXPECT_EQ(diag.at("mblur_median").is_null(), measured == 2);
    // No defocus measured: 0.8 everywhere.
    EXPECT_EQ(cv::norm(L.defocus - 0.8, cv::NORM_INF), 0.0);
    EXPECT_NE(line.find("scene blur sigma 0.80px, shutter 0.50\n"), std::string::npos) << line;
  }
}

TEST(ClipAnalysis, NoUsableQuadReadsNothing) {
  // The folders are empty, so any frame or mask read would fail; the run must not read at all.
  lv::testing::TempDir dir("clip");  // empty folders: a read would fail
  const si::Quads quads(5, nan_quad());
  const cv::Mat ct = si::centre_track(quads, 5, 100, 100);
  lv::pyjson::Value diag = lv::pyjson::Value::object();
  si::PrintLook L;
  EXPECT_EQ(capture_stdout([&] {
              L = si::analyse_print_look(5, quads, ct, dir.path().string(), dir.path().string(),
                                         toolkit_meter(), diag);
            }),
            "print-look: fabric L nan, exposure 0.95, scene blur sigma 0.80px, shutter 0.50\n");
  EXPECT_EQ(lv::pyjson::dumps(diag),
            "{\"shutter\": 0.5, \"Lfab_median\": NaN, \"level_median\": 0.9486832980505138, "
            "\"defocus_median\": 0.8, \"mblur_median\": null}");
  EXPECT_FALSE(L.mblur);
}

// ---- small rules ------------------------------------------------------------------------------

TEST(ClipRules, CentreTrackAndFrameRange) {
  // A 40 x 20 rectangle at (10, 20), so the expected centre x is 10 + 40/2 = 30.
  si::Quads q(3, lv::picture::rect_quad(10.0, 20.0, 40.0, 20.0));
  q[1][0].x = kNaN;
  for (auto& p : q[2]) p.y = std::numeric_limits<double>::infinity();
  const cv::Mat ct = si::centre_track(q, 3, 200, 100);
  // A NaN corner gives a centre of 0, and infinite y gives 1000 for a 200 x 100 frame.
  EXPECT_EQ(ct.at<double>(0, 0), 30.0);
  EXPECT_EQ(ct.at<double>(1, 0), 0.0);
  EXPECT_EQ(ct.at<double>(2, 1), 1000.0);

  si::ClipOptions o;
  // With no range set, all 30 frames are rendered.
  EXPECT_EQ(si::frames_to_render(o, 30).start, 0);
  EXPECT_EQ(si::frames_to_render(o, 30).stop, 30);
  o.frame_range = {{10, 20}};
  EXPECT_EQ(si::frames_to_render(o, 30).start, 10);
  EXPECT_EQ(si::frames_to_render(o, 30).stop, 20);
  o.frame_range = {{10, 31}};
  // A stop past the clip's end is rejected.
  EXPECT_THROW(si::frames_to_render(o, 30), std::invalid_argument);
}

TEST(ClipRules, PrintFramesText) {
  EXPECT_EQ(si::parse_print_frames(" 3, 7,,12 "), (std::vector<int64_t>{3, 7, 12}));
  EXPECT_TRUE(si::parse_print_frames("").empty());
  EXPECT_TRUE(si::parse_print_frames(" , ,").empty());
  // Any entry that is not a number rejects the whole text.
  EXPECT_THROW(si::parse_print_frames("3,x"), std::invalid_argument);
}

TEST(ClipRules, WriteBackRoundsHalvesUp) {
  cv::Mat frame(1, 6, CV_8UC3, cv::Scalar::all(9));
  const cv::Mat crop =
      (cv::Mat_<cv::Vec3f>(1, 4) << cv::Vec3f(1.2f, -0.1f, 0.5f), cv::Vec3f(0.498f, 0.0f, 1.0f),
       cv::Vec3f(NAN, 0.25f, 0.75f), cv::Vec3f(0.002f, 0.001f, 0.999f));
  // Places the 1 x 4 crop at column 1, row 0, so columns 0 and 5 keep their value of 9.
  si::write_back(frame, crop, 1, 0);
  EXPECT_EQ(frame.at<cv::Vec3b>(0, 0), cv::Vec3b(9, 9, 9));
  // Values are clamped to 0..1 and scaled by 255, with halves rounded up: 1.2 gives 255, -0.1
  // gives 0, and 0.5*255 = 127.5 gives 128.
  EXPECT_EQ(frame.at<cv::Vec3b>(0, 1), cv::Vec3b(255, 0, 128));
  // 0.498*255 = 126.99 gives 127. A NaN channel becomes 0.
  EXPECT_EQ(frame.at<cv::Vec3b>(0, 2), cv::Vec3b(127, 0, 255));
  // 0.25*255 = 63.75 gives 64, and 0.75*255 = 191.25 gives 191.
  EXPECT_EQ(frame.at<cv::Vec3b>(0, 3), cv::Vec3b(0, 64, 191));
  // 0.002*255 = 0.51 gives 1, 0.001*255 = 0.255 gives 0, and 0.999*255 = 254.745 gives 255.
  EXPECT_EQ(frame.at<cv::Vec3b>(0, 4), cv::Vec3b(1, 0, 255));
  EXPECT_EQ(frame.at<cv::Vec3b>(0, 5), cv::Vec3b(9, 9, 9));
}

}  // namespace
