// Logo library, preview relay, dump and brand report through the dispatcher.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/testing/core_fixture.hpp"
#include "support/fileio.hpp"
#include "support/process.hpp"
#include "tests/testing/picture_bytes.hpp"
#include "tests/testing/zero_png.hpp"

#include <opencv2/imgcodecs.hpp>

namespace lv::app {
namespace {

namespace fs = std::filesystem;
using pyjson::Value;
using testing::CoreTest;
using testing::FakeEngine;

std::string bytes_arg(std::string_view data) {
  std::string out = "[";
  for (unsigned char c : data) out += (out.size() > 1 ? "," : "") + std::to_string(c);
  return out + "]";
}

std::string add_args(const std::string& name, std::string_view data, bool wall) {
  return R"({"name": )" + pyjson::dumps(Value(name)) + R"(, "data": )" + bytes_arg(data) +
         R"(, "wall": )" + (wall ? "true" : "false") + "}";
}

TEST_F(CoreTest, LogosListsTheBuiltInLogoThenPicturesByBytes) {
  const std::string builtin = (root / "proto" / "tarvin_logo.png").string();
  EXPECT_EQ(
      pyjson::dumps(call("logos").value),
      pyjson::dumps(Value::object({{"current", builtin}, {"logos", Value::array({builtin})}})));
  const fs::path logos = dir / "settings" / "logos";
  fs::create_directories(logos / "sub.png");
  for (const char* name : {"b.png", "A.PNG", "c.jpeg", "d.jpg", "e.gif"})
    std::ofstream(logos / name) << name;
  const Value got = call("logos").value;
  EXPECT_EQ(got.at("logos"),
            Value::array({builtin, (logos / "A.PNG").string(), (logos / "b.png").string(),
                          (logos / "d.jpg").string(), (logos / "sub.png").string()}));
}

const std::string kPng = lv::testing::png_claiming(4, 4);

// While the engine reads a picture, the state answers: the add waits on its
// own lane without the state's lock. Adds run in order, the last one stays,
// whether their bytes came as they are (the window's upload) or by name.
TEST_F(CoreTest, AnAddLetsTheStateAnswerWhileTheEngineReads) {
  own_engine();
  const fs::path logos = dir / "settings" / "logos";
  engine.set_handler([&](const testing::SeenRequest& r) -> std::optional<std::string> {
    if (r.path.starts_with("/logo?")) std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    return script.answer(r);
  });
  const std::string before = load_settings(settings_path()).logo;
  std::promise<Reply> first, second;
  dispatcher().add_logo("a.png", kPng, false, [&](Reply r) { first.set_value(std::move(r)); });
  const std::string other = lv::testing::png_claiming(6, 6);
  ASSERT_TRUE(dispatcher().dispatch("add_logo", add_args("b.png", other, false),
                                    [&](Reply r) { second.set_value(std::move(r)); }));
  auto first_done = first.get_future();
  auto second_done = second.get_future();
  const Reply st = call("state");
  ASSERT_EQ(st.kind, Reply::Kind::Json) << st.error;
  EXPECT_EQ(st.value.at("settings").at("logo").as_string(), before);
  EXPECT_EQ(first_done.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the state waited for the engine";

  EXPECT_EQ(first_done.get().value.as_string(), (logos / "a.png").string());
  EXPECT_EQ(second_done.get().value.as_string(), (logos / "b.png").string());
  EXPECT_EQ(fileio::read_file((logos / "b.png").string()), other);
  EXPECT_EQ(seen_without_status(),
            (std::vector<std::string>{"/logo?path=" + encode_query((logos / "a.png").string()),
                                      "/logo?path=" + encode_query((logos / "b.png").string())}));
  EXPECT_EQ(load_settings(settings_path()).logo, (logos / "b.png").string());
  EXPECT_EQ(call("logos").value.at("current").as_string(), (logos / "b.png").string());
  engine.set_handler([this](const testing::SeenRequest& r) { return script.answer(r); });
}

// A tile is a PNG of the picture at the asked long side, within its bounds,
// made anew once the file is replaced; only library pictures have tiles.
TEST_F(CoreTest, LogoTilesAreSmallPngsOfTheLibrarysPictures) {
  own_engine();
  cv::Mat wide(300, 600, CV_8UC3, cv::Scalar(200, 30, 30));
  const std::string added =
      call("add_logo", add_args("wide.jpg", lv::testing::encoded_picture(".jpg", wide), false))
          .value.as_string();
  const auto tile = [&](const std::string& path, int side) {
    return call("logo_bytes", pyjson::dumps(Value::object({{"path", path}, {"tile", side}})));
  };
  struct Case {
    int asked;
    cv::Size got;
  };
  for (const Case& c : {Case{64, {64, 32}}, Case{0, {16, 8}}, Case{5000, {600, 300}}}) {
    const Reply r = tile(added, c.asked);
    ASSERT_EQ(r.kind, Reply::Kind::Raw) << r.error;
    ASSERT_TRUE(r.bytes.starts_with("\x89PNG")) << c.asked;
    const cv::Mat m =
        cv::imdecode(std::vector<uchar>(r.bytes.begin(), r.bytes.end()), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(m.size(), c.got) << c.asked;
  }
  // The same name again: the tile follows the new picture.
  cv::Mat tall(400, 100, CV_8UC3, cv::Scalar(30, 200, 30));
  call("add_logo", add_args("wide.jpg", lv::testing::encoded_picture(".jpg", tall), false));
  const Reply again = tile(added, 64);
  const cv::Mat m =
      cv::imdecode(std::vector<uchar>(again.bytes.begin(), again.bytes.end()), cv::IMREAD_COLOR);
  EXPECT_EQ(m.size(), cv::Size(16, 64));

  std::ofstream(dir / "secret.png", std::ios::binary) << lv::testing::encoded_picture(".png", wide);
  EXPECT_EQ(tile((dir / "secret.png").string(), 64).error, "Permission denied (os error 13)");
  std::ofstream(dir / "settings/logos/cut.png") << kPng.substr(0, 20);
  EXPECT_EQ(tile((dir / "settings/logos/cut.png").string(), 64).kind, Reply::Kind::Error);
}

TEST_F(CoreTest, AddLogoStoresUnderASafeNameAndAsksTheEngine) {
  own_engine();
  const fs::path logos = dir / "settings" / "logos";
  Reply r = call("add_logo", add_args("Мой логотип (2).png", kPng, false));
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.error;
  const std::string stored = (logos / "Мой_логотип__2_.png").string();
  EXPECT_EQ(r.value.as_string(), stored);
  EXPECT_EQ(fileio::read_file(stored), kPng);
  EXPECT_EQ(engine.paths(), std::vector<std::string>{"/logo?path=" + encode_query(stored)});
  EXPECT_EQ(load_settings(settings_path()).logo, stored);
  EXPECT_EQ(call("logos").value.at("current").as_string(), stored);

  // Same name again replaces the file; one entry in the list.
  const std::string second = lv::testing::png_claiming(5, 5);
  call("add_logo", add_args("Мой логотип (2).png", second, false));
  EXPECT_EQ(fileio::read_file(stored), second);
  EXPECT_EQ(call("logos").value.at("logos").size(), 2u);

  for (const char* name : {"", ".", ".."}) {
    r = call("add_logo", add_args(name, kPng, false));
    ASSERT_EQ(r.kind, Reply::Kind::Error) << name;
    EXPECT_NE(r.error.find(" (os error "), std::string::npos) << r.error;
  }
}

// Whatever refuses a picture, the library, settings.json and the engine keep
// naming the logo they named before, and the message names the user's file.
TEST_F(CoreTest, ARefusedPictureLeavesTheLibraryAsItWas) {
  own_engine();
  const fs::path logos = dir / "settings" / "logos";
  for (bool wall : {false, true}) {
    const std::string kept = wall ? "w.png" : "c.png";
    ASSERT_EQ(call("add_logo", add_args(kept, kPng, wall)).kind, Reply::Kind::Json);
    const Settings before = load_settings(settings_path());
    const std::string current = call("logos").value.at("current").as_string();
    const auto library = [&] {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(logos))
        names.push_back(e.path().filename().string() + "=" + fileio::read_file(e.path().string()));
      std::sort(names.begin(), names.end());
      return names;
    };
    const std::vector<std::string> files = library();
    engine.clear();

    struct Case {
      std::string name, data, engine_reply, error;
    };
    const std::string stored_new = (logos / "new.png").string();
    std::string stray_scans = lv::testing::jpeg_with_scans(1000);
    stray_scans.insert(stray_scans.find("\xFF\xDA"), 1, '\0');
    const Case cases[] = {
        {"anim.gif", "GIF89a\x01\x00\x01\x00", "", kOnlyPngJpeg},
        {"photo.webp", "RIFF\x10\x00\x00\x00WEBPVP8 ", "", kOnlyPngJpeg},
        {"draw.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "", kOnlyPngJpeg},
        {"huge.jpg", lv::testing::jpeg_claiming(9000, 6000), "",
         "huge.jpg: the picture is 9000 x 6000 pixels, more than 8192 on a side"},
        {"cut.png", kPng.substr(0, 20), "", "cannot read a PNG or JPEG header from cut.png"},
        // Scans hidden behind a stray byte are counted without decoding.
        {"scans.jpg", stray_scans, "", "scans.jpg: the JPEG has more than 64 scans"},
        // The engine refuses: its reply names the library's copy.
        {"new.png", kPng, "logo not usable: " + stored_new + ": broken",
         "logo not usable: new.png: broken"},
        {kept, lv::testing::png_claiming(6, 6), "logo not usable: bad", "logo not usable: bad"},
    };
    for (const Case& c : cases) {
      {
        std::lock_guard lock(script.mu);
        (wall ? script.wall_logo : script.logo) =
            c.engine_reply.empty() ? "unused" : c.engine_reply;
      }
      const Reply r = call("add_logo", add_args(c.name, c.data, wall));
      EXPECT_EQ(r.error, c.error) << c.name << " wall " << wall;
      EXPECT_EQ(library(), files) << c.name << " wall " << wall;
    }
    // Only the two the engine refused were asked about; nothing else changed.
    EXPECT_EQ(engine.paths().size(), 2u) << wall;
    const Settings after = load_settings(settings_path());
    EXPECT_EQ(after.logo, before.logo);
    EXPECT_EQ(after.wall_logo, before.wall_logo);
    EXPECT_EQ(call("logos").value.at("current").as_string(), current);
    std::lock_guard lock(script.mu);
    script.logo = "new placement";
    script.wall_logo = "wall placed";
  }
}

// A picture the engine is still at when the request times out: taken when
// the engine's status names it, taken back when it never does.
TEST_F(CoreTest, ALogoTheEngineTakesLateIsStoredOnceItIsInUse) {
  own_engine();
  const fs::path logos = dir / "settings" / "logos";
  const std::string big = (logos / "big.png").string();
  engine.set_handler([&](const testing::SeenRequest& r) -> std::optional<std::string> {
    if (r.path.starts_with("/logo?") || r.path.starts_with("/wall_logo?")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5600));
      // Like the engine: the status names a logo once it is swapped in.
      if (r.path.starts_with("/logo?")) script.shows(false, big);
    }
    return script.answer(r);
  });
  EXPECT_EQ(call("add_logo", add_args("big.png", kPng, false)).error, "the engine did not answer");
  EXPECT_NE(load_settings(settings_path()).logo, big);
  for (int i = 0; i < 500 && load_settings(settings_path()).logo != big; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(load_settings(settings_path()).logo, big);
  EXPECT_EQ(call("logos").value.at("current").as_string(), big);
  EXPECT_EQ(fileio::read_file(big), kPng);

  // The wall: the engine's wall logo never changes, so the picture goes.
  const Settings before = load_settings(settings_path());
  EXPECT_EQ(call("add_logo", add_args("late.png", kPng, true)).error, "the engine did not answer");
  for (int i = 0; i < 1000 && fs::exists(logos / "late.png"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(logos / "late.png"));
  EXPECT_EQ(load_settings(settings_path()).wall_logo, before.wall_logo);
  engine.set_handler([this](const testing::SeenRequest& r) { return script.answer(r); });
}

// A picture the engine takes late is kept when the engine took that very
// write, under the stored name too, and only then: an older follow leaves a
// newer write of the name alone, and a wall picture the engine refused (its
// name stays in the status) is neither stored nor kept, whether it was added
// or chosen from the library.
struct LateCase {
  const char* what;
  bool wall;
  std::string name;    // of the late picture; the library first holds "p.png"
  bool choose;         // chosen from the library (set_wall_logo, use_logo), not added
  const char* late;    // what the engine does after the time-out: took, refused, nothing
  bool retry;          // the user adds the same bytes again, taken at once
  bool kept;           // the late picture stays in the library (else it is gone)
  std::string stored;  // the setting afterwards
};

void PrintTo(const LateCase& c, std::ostream* os) {
  *os << c.what;
}

class LatePicture : public CoreTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LatePicture, IsKeptOnlyWhenTheEngineTookThatVeryWrite) {
  const LateCase& c = GetParam();
  own_engine();
  const fs::path logos = dir / "settings" / "logos";
  const std::string shown = (logos / "p.png").string(), late = (logos / c.name).string();
  const std::string before = lv::testing::png_claiming(4, 4),
                    after = lv::testing::png_claiming(6, 6);
  std::atomic<int> asked{0};
  engine.set_handler([&](const testing::SeenRequest& r) -> std::optional<std::string> {
    if (r.path.starts_with(c.wall ? "/wall_logo?" : "/logo?")) {
      const int n = ++asked;
      const std::string path = n == 2 ? late : shown;
      if (n == 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5300));
        if (std::string_view(c.late) == "took") script.shows(c.wall, path);
        if (std::string_view(c.late) == "refused") {
          script.shows(c.wall, path, false);
          return FakeEngine::ok("logo not usable: " + path + ": broken");
        }
      } else {
        script.shows(c.wall, path);
      }
    }
    return script.answer(r);
  });
  ASSERT_EQ(call("add_logo", add_args("p.png", before, c.wall)).kind, Reply::Kind::Json);
  if (c.choose) {
    fileio::write_atomic(late, after);
    const Reply r =
        call(c.wall ? "set_wall_logo" : "use_logo", pyjson::dumps(Value::object({{"path", late}})));
    EXPECT_EQ(c.wall ? r.value.as_string() : r.error, "") << "answered in time";
  } else {
    EXPECT_EQ(call("add_logo", add_args(c.name, after, c.wall)).error, "the engine did not answer");
  }
  const auto follow_over =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(follow.limit_s + 0.5);
  std::optional<fileio::FileId> retried;
  if (c.retry) {
    ASSERT_EQ(call("add_logo", add_args(c.name, after, c.wall)).kind, Reply::Kind::Json);
    retried = fileio::file_id(late);
  }
  // A follow's last status read may end a little past its deadline.
  std::this_thread::sleep_until(follow_over);
  for (int i = 0; i < 1000 && !c.kept && fs::exists(late); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (c.kept) {
    EXPECT_EQ(fileio::read_file(late), after);
  } else {
    EXPECT_FALSE(fs::exists(late));
  }
  if (retried) {
    EXPECT_EQ(fileio::file_id(late), retried);
  }
  const Settings s = load_settings(settings_path());
  EXPECT_EQ(c.wall ? s.wall_logo : s.logo, (logos / c.stored).string());
  if (!c.wall) {
    EXPECT_EQ(call("logos").value.at("current").as_string(), s.logo);
  }
  engine.set_handler([this](const testing::SeenRequest& r) { return script.answer(r); });
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, LatePicture,
    ::testing::Values(
        LateCase{"SameNameAnsweredLate", false, "p.png", false, "took", false, true, "p.png"},
        LateCase{"SameNameTriedAgain", false, "p.png", false, "nothing", true, true, "p.png"},
        LateCase{"WallRefusedLate", true, "q.png", false, "refused", false, false, "p.png"},
        LateCase{"WallChoiceRefusedLate", true, "q.png", true, "refused", false, true, "p.png"}),
    [](const ::testing::TestParamInfo<LateCase>& i) { return std::string(i.param.what); });

TEST_F(CoreTest, UseLogoAndWallLogo) {
  own_engine();
  // The stored tint is a query value like any other: CR LF adds no header.
  call("set_tint", R"({"v": "white\r\nX-Extra: 1"})");
  engine.clear();
  EXPECT_EQ(call("use_logo", R"({"path": "/l/a b.png"})").kind, Reply::Kind::Nothing);
  EXPECT_EQ(engine.paths(), (std::vector<std::string>{"/logo?path=/l/a%20b.png",
                                                      "/tint?v=white%0D%0AX-Extra%3A%201"}));
  for (const auto& req : engine.requests())
    EXPECT_EQ(req.head.find("\r\nX-Extra"), std::string::npos) << req.head;
  EXPECT_EQ(load_settings(settings_path()).logo, "/l/a b.png");
  EXPECT_EQ(call("logos").value.at("current").as_string(), "/l/a b.png");

  script.logo = "no such file";
  const Reply refused = call("use_logo", R"({"path": "/l/x.png"})");
  EXPECT_EQ(refused.error, "no such file");
  EXPECT_EQ(load_settings(settings_path()).logo, "/l/a b.png");

  // The wall's choice is stored when the engine places it, not when it refuses.
  EXPECT_EQ(call("set_wall_logo", R"({"path": "/w.png"})").value.as_string(), "wall placed");
  EXPECT_EQ(load_settings(settings_path()).wall_logo, "/w.png");
  script.wall_logo = "no such file";
  EXPECT_EQ(call("set_wall_logo", R"({"path": "/x.png"})").value.as_string(), "no such file");
  EXPECT_EQ(load_settings(settings_path()).wall_logo, "/w.png");
}

TEST_F(CoreTest, LogoBytesReadsOnlyLibraryPictures) {
  own_engine();
  Reply r = call("logo_bytes", R"({"path": ")" + (root / "proto/tarvin_logo.png").string() + "\"}");
  ASSERT_EQ(r.kind, Reply::Kind::ByteArray) << r.error;
  EXPECT_EQ(r.bytes, "built-in");
  const std::string added = call("add_logo", add_args("a.png", kPng, false)).value.as_string();
  EXPECT_EQ(call("logo_bytes", R"({"path": ")" + added + "\"}").bytes, kPng);
  std::ofstream(dir / "secret.png") << "secret";
  r = call("logo_bytes", R"({"path": ")" + (dir / "secret.png").string() + "\"}");
  EXPECT_EQ(r.error, "Permission denied (os error 13)");
  r = call("logo_bytes",
           R"({"path": ")" + (dir / "settings/logos/../../secret.png").string() + "\"}");
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  // A link in the library is read only while it stays inside the library;
  // a FIFO there is an error at once, not a wait.
  fs::create_symlink(dir / "secret.png", dir / "settings/logos/out.png");
  fs::create_symlink(added, dir / "settings/logos/in.png");
  ASSERT_EQ(::mkfifo((dir / "settings/logos/fifo.png").c_str(), 0600), 0);
  const auto bytes_of = [&](const char* name) {
    return call("logo_bytes", R"({"path": ")" + (dir / "settings/logos" / name).string() + "\"}");
  };
  EXPECT_EQ(bytes_of("out.png").error, "Permission denied (os error 13)");
  EXPECT_EQ(bytes_of("in.png").bytes, kPng);
  ::alarm(20);
  EXPECT_EQ(bytes_of("fifo.png").kind, Reply::Kind::Error);
  ::alarm(0);
  fs::remove(root / "proto/tarvin_logo.png");
  r = call("logo_bytes", R"({"path": ")" + (root / "proto/tarvin_logo.png").string() + "\"}");
  EXPECT_EQ(r.error, "No such file or directory (os error 2)");
}

TEST_F(CoreTest, FrameRelaysTheEnginesPreviewOnAWorker) {
  own_engine();
  const Reply none = call("frame", R"({"after": 0})");
  EXPECT_EQ(none.kind, Reply::Kind::Raw);
  EXPECT_TRUE(none.bytes.empty());  // 204: no picture yet

  std::string jpeg(12000, '\0');
  for (size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<char>(i * 7);
  jpeg.replace(100, 4, "\r\n\r\n");
  script.frame = {{5, jpeg}};
  const auto caller = std::this_thread::get_id();
  std::promise<std::pair<Reply, std::thread::id>> got;
  ASSERT_TRUE(dispatcher().dispatch("frame", R"({"after": 4})", [&](Reply r) {
    got.set_value({std::move(r), std::this_thread::get_id()});
  }));
  auto [reply, thread] = got.get_future().get();
  EXPECT_NE(thread, caller);
  ASSERT_EQ(reply.bytes.size(), 12008u);
  EXPECT_EQ(reply.bytes.substr(0, 8), std::string("\x05\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(reply.bytes.substr(8), jpeg);
  EXPECT_EQ(engine.paths().back(), "/frame_small?after=4");

  script.frame = {{0x0102030405060708ull, "j"}};
  EXPECT_EQ(call("frame", R"({"after": 18446744073709551})").bytes,
            std::string("\x08\x07\x06\x05\x04\x03\x02\x01j", 9));
  // `after` is any u64, also above 2^63 - 1.
  for (const char* after : {"9223372036854775808", "18446744073709551615"}) {
    const Reply r = call("frame", std::string(R"({"after": )") + after + "}");
    EXPECT_EQ(r.kind, Reply::Kind::Raw) << r.error;
    EXPECT_EQ(engine.paths().back(), std::string("/frame_small?after=") + after);
  }
}

// A saved folder comes back with whether the file manager showed it; only a
// folder below the runs is handed to it, and the engine's other texts pass.
TEST_F(CoreTest, DumpShowsOnlyFoldersBelowTheRuns) {
  own_engine();
  const fs::path runs = fs::path(cache()) / "runs";
  core();
  fs::create_directories(runs / "dump_101010");
  fs::create_directories(dir / "elsewhere");
  const std::string inside = (runs / "dump_101010").string();
  const auto saved = [](const std::string& folder, bool opened) {
    return Value::object({{"folder", folder}, {"opened", opened}});
  };
  const struct {
    std::string reply;
    bool opens;  // what the file manager answers
    Value expect;
    bool shown;
  } cases[] = {
      {inside, true, saved(inside, true), true},
      {inside, false, saved(inside, false), true},
      {"nothing recorded yet", true, Value("nothing recorded yet"), false},
      {"", true, Value(""), false},
      {(dir / "elsewhere").string(), true, saved((dir / "elsewhere").string(), false), false},
      {(runs / "dump_101010/../../..").string(), true,
       saved((runs / "dump_101010/../../..").string(), false), false},
      {(runs / "missing").string(), true, saved((runs / "missing").string(), false), false},
  };
  for (const auto& c : cases) {
    script.dump = c.reply;
    reveal_opens = c.opens;
    revealed.clear();
    EXPECT_EQ(call("dump").value, c.expect) << c.reply;
    EXPECT_EQ(revealed.size(), c.shown ? 1u : 0u) << c.reply;
  }
}

TEST_F(CoreTest, ReportFileMatchesPythonAndLoadsBack) {
  EXPECT_EQ(pyjson::dumps(call("report_load").value), "[]");
  const std::string sessions =
      R"([{"start": 1.7e12, "end": 1700000000123, "live": 61.5, "wear": 0.1, "wall": 0,)"
      R"( "logo": "Мой \"логотип\".png", "wall_logo": "😀\u0001/x"}, {"z": [1e22, 1e-7], "a": null}])";
  EXPECT_EQ(call("report_save", R"({"sessions": )" + sessions + "}").kind, Reply::Kind::Nothing);
  const std::string path = (dir / "settings" / "report.json").string();
  const process::RunResult py = process::run({LV_PYTHON, "-c",
                                              "import json,sys; v=json.loads(sys.stdin.read()); "
                                              "sys.stdout.write(json.dumps(v, separators=(',', "
                                              "':'), sort_keys=True, ensure_ascii=False))"},
                                             sessions);
  ASSERT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(fileio::read_file(path), py.out);
  EXPECT_EQ(call("report_load").value, pyjson::loads(sessions));

  const std::pair<const char*, const char*> cases[] = {
      {R"({"a": 1})", R"({"a": 1})"}, {"[1] x", "[]"}, {"", "[]"}, {"[NaN]", "[]"}, {" 3 \n", "3"},
  };
  for (const auto& [file, want] : cases) {
    fileio::write_atomic(path, std::string(file));
    EXPECT_EQ(pyjson::dumps(call("report_load").value), want) << file;
  }
}

}  // namespace
}  // namespace lv::app
