// Logo library, preview relay, dump and brand report through the dispatcher.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "app/testing/core_fixture.hpp"
#include "support/fileio.hpp"
#include "support/process.hpp"
#include "tests/testing/picture_bytes.hpp"

namespace lv::app {
namespace {

namespace fs = std::filesystem;
using pyjson::Value;
using testing::CoreTest;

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
    const Case cases[] = {
        {"anim.gif", "GIF89a\x01\x00\x01\x00", "", kOnlyPngJpeg},
        {"photo.webp", "RIFF\x10\x00\x00\x00WEBPVP8 ", "", kOnlyPngJpeg},
        {"draw.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "", kOnlyPngJpeg},
        {"huge.jpg", lv::testing::jpeg_claiming(9000, 6000), "",
         "huge.jpg: the picture is 9000 x 6000 pixels, more than 8192 on a side"},
        {"cut.png", kPng.substr(0, 20), "", "cannot read a PNG or JPEG header from cut.png"},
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
      std::lock_guard lock(script.mu);
      // Like the engine: the status names a logo once it is swapped in.
      if (r.path.starts_with("/logo?")) script.status = R"({"logo": ")" + big + R"("})";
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
