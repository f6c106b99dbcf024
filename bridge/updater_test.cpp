#include "bridge/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "bridge/appinfo/appinfo.hpp"
#include "bridge/testing/https_server.hpp"
#include "support/fileio.hpp"
#include "support/process.hpp"
#include "tests/testing/test_dir.hpp"

namespace lv::bridge::update {
namespace {

namespace fs = std::filesystem;
using testing::Answer;

// An answer with the given status and body; every other Answer field keeps its default.
Answer body(int status, std::string text) {
  Answer a;
  a.status = status;
  a.body = std::move(text);
  return a;
}

// Each row asks whether a is newer than b: "1..2" drops its empty part and beats 1.1, "1.2b" reads
// as 1.0 so it only beats 0.9, and the 20-digit part overflows to 0.
TEST(CompareVersions, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"1.2.0", "1.2", false},
      {"1.2", "1.2.0", false},
      {"1.10", "1.9", true},
      {"1.9", "1.10", false},
      {"1..2", "1.1", true},
      {"1.2b", "1.0", false},
      {"1.2b", "0.9", true},
      {"+2", "1", true},
      {"-1", "0", false},
      {"2", "", true},
      {"", "0.0", false},
      {"1.0.1", "1", true},
      {"99999999999999999999", "1", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compare_versions(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

std::string slurp(const fs::path& p) {
  return fileio::read_file(p.string());
}

class UpdaterTest : public ::testing::Test {
 protected:
  // Current version 1.2, so the published 1.3 is newer. The install folder's name holds an
  // apostrophe, spaces and $(touch pwned), which the relaunch must pass as one argument; the file
  // "old" marks the build an install replaces.
  void SetUp() override {
    appinfo::AppInfo info;
    info.version = "1.2";
    appinfo::set(info);
    server_ = std::make_unique<testing::HttpsServer>(dir_.path());
    settings_.base_url = server_->base();
    settings_.ca_file = server_->ca_file();
    settings_.public_key = key_.public_base64();
    settings_.install_folder = (dir_ / "apps" / "Tar vin's $(touch pwned) app").string();
    settings_.program = "run me";
    // The real Trash of a private data folder on the same file system.
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    fs::create_directories(dir_ / "data");
    fs::create_directories(settings_.install_folder);
    std::ofstream(fs::path(settings_.install_folder) / "old") << "old build";
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    appinfo::set({});
  }

  // An archive of a program folder holding `identifier` and the program,
  // which notes its own path and whether `waited_on` had ended.
  std::string make_archive(const std::string& identifier, const std::string& extra = "",
                           bool gzip = false) {
    fs::path src = dir_ / "src";
    fs::remove_all(src);
    fs::create_directories(src);
    std::ofstream(src / "identifier") << identifier << "\n";
    fs::path prog = src / settings_.program;
    // The program writes $0, the path it was started with, into the file named by
    // LV_RELAUNCH_MARK.
    std::ofstream(prog) << "#!/bin/sh\nprintf '%s' \"$0\" > \"$LV_RELAUNCH_MARK\"\n";
    fs::permissions(prog, fs::perms::owner_all);
    if (!extra.empty()) std::ofstream(src / extra) << "x";
    fs::path tar = dir_ / "update.tar";
    EXPECT_EQ(
        process::run({"tar", gzip ? "-czf" : "-cf", tar.string(), "-C", src.string(), "."}).status,
        0);
    // The archive's bytes; the caller serves them and computes digests from them.
    return slurp(tar);
  }

  // The signature over "<version>\n<lower-case hex SHA-256 of the archive>".
  std::string sign(const std::string& archive, const std::string& version = "1.3") {
    const std::string text = version + "\n" + sha_of(archive);
    return key_.sign_base64(std::vector<unsigned char>(text.begin(), text.end()));
  }
  std::string sha_of(const std::string& archive, std::vector<unsigned char>* raw = nullptr) {
    // file_sha256_hex works on files, so the bytes go through a temporary file.
    fs::path f = dir_ / "digest.tmp";
    { std::ofstream(f, std::ios::binary) << archive; }
    return file_sha256_hex(f.string(), raw);
  }

  // Serves the archive and a manifest naming it, with its checksum and signature.
  void publish(const std::string& archive, Answer download = {}, std::string sha = "",
               std::string signature = "") {
    // Empty sha or signature means the correct value, so a case can break exactly one of them; the
    // manifest always offers version 1.3 at /dl/update.tar.
    if (sha.empty()) sha = sha_of(archive);
    if (signature.empty()) signature = sign(archive);
    download.body = archive;
    server_->answer("/dl/update.tar", download);
    server_->answer("/live/latest.json",
                    body(200, R"({"version":"1.3","notes":"new","url":")" + server_->base() +
                                  R"(/dl/update.tar","sha256":")" + sha + R"(","signature":")" +
                                  signature + R"("})"));
  }

  // wait() joins the worker, so status() shows the finished check.
  pyjson::Value check(Updater& u) {
    u.check();
    u.wait();
    return u.status();
  }

  pyjson::Value install(Updater& u) {
    EXPECT_EQ(check(u).at("state").as_string(), "available");
    u.install();
    u.wait();
    return u.status();
  }

  // Staging folders are made in the install folder's parent under this prefix; one left behind
  // means an install did not clean up.
  bool staging_left() const {
    for (auto& e : fs::directory_iterator(dir_ / "apps"))
      if (e.path().filename().string().rfind(".lumivarn-update-", 0) == 0) return true;
    return false;
  }

  lv::testing::TempDir dir_{"updater"};
  testing::SigningKey key_;
  std::unique_ptr<testing::HttpsServer> server_;
  Settings settings_;
};

// Uppercase "AB" passes because digests are lowercased and an unknown key is ignored; each
// missing, non-string or non-https field, and each unparsable body, gives idle with no message.
TEST_F(UpdaterTest, ManifestStates) {
  struct Case {
    std::string manifest;
    int status;
    const char* state;
  } cases[] = {
      {R"({"version":"1.2.0","url":"https://h/a.tar","sha256":"AB","signature":"s"})", 200,
       "latest"},
      {R"({"version":"1.10","url":"https://h/a.tar","sha256":"AB","signature":"s","x":1})", 200,
       "available"},
      {R"({"version":"1.9","url":"http://h/a.tar","sha256":"ab","signature":"s"})", 200, "idle"},
      {R"({"version":"1.9","url":"https://h/a.tar","signature":"s"})", 200, "idle"},
      {R"({"version":"1.9","url":"https://h/a.tar","sha256":"ab"})", 200, "idle"},
      {R"({"version":1.9,"url":"https://h/a.tar","sha256":"ab","signature":"s"})", 200, "idle"},
      {R"({"version":"1.9","url":"not a url","sha256":"ab","signature":"s"})", 200, "idle"},
      {R"([1,2])", 200, "idle"},
      {"<html>", 500, "idle"},
      // The status code is not looked at: a valid body counts.
      {R"({"version":"1.3","url":"https://h/a.tar","sha256":"ab","signature":"s"})", 503,
       "available"},
  };
  // A fresh Updater per case, so no earlier offer carries over.
  for (const Case& c : cases) {
    Updater u(settings_);
    server_->answer("/live/latest.json", body(c.status, c.manifest));
    auto st = check(u);
    EXPECT_EQ(st.at("state").as_string(), c.state) << c.manifest;
    EXPECT_EQ(st.at("message").as_string(), "");
  }

  // An unusable manifest keeps what the last good one offered.
  Updater u(settings_);
  server_->answer("/live/latest.json",
                  body(200, R"({"version":"1.3","notes":"n","url":"https://h/a","sha256":"AB",)"
                            R"("signature":"s"})"));
  EXPECT_EQ(check(u).at("version").as_string(), "1.3");
  server_->answer(
      "/live/latest.json",
      body(200, R"({"version":"1.4","url":"http://h/a","sha256":"ab","signature":"s"})"));
  // The http URL makes the check idle, yet version and notes from the 1.3 manifest stay visible.
  auto st = check(u);
  EXPECT_EQ(st.at("state").as_string(), "idle");
  EXPECT_EQ(st.at("version").as_string(), "1.3");
  EXPECT_EQ(st.at("notes").as_string(), "n");
  EXPECT_TRUE(st.at("enabled").as_bool());
  EXPECT_EQ(st.at("current").as_string(), "1.2");

  // Without a server at all: idle.
  Settings gone = settings_;
  // Nothing is expected to listen on port 1, so the transfer fails and the check ends idle.
  gone.base_url = "https://127.0.0.1:1";
  Updater none(gone);
  EXPECT_EQ(check(none).at("state").as_string(), "idle");
}

TEST_F(UpdaterTest, DeveloperBuildNeverChecks) {
  appinfo::AppInfo dev;
  dev.bundle_id = "com.lumivarn.live.dev";
  appinfo::set(dev);
  publish(make_archive("com.lumivarn.live"));
  Updater u(settings_);
  auto st = check(u);
  EXPECT_EQ(st.at("state").as_string(), "idle");
  EXPECT_FALSE(st.at("enabled").as_bool());
  // The server never saw a manifest request.
  EXPECT_EQ(server_->hits("/live/latest.json"), 0);
  u.install();  // not "available": nothing
  u.wait();
  EXPECT_EQ(u.status().at("state").as_string(), "idle");
}

TEST_F(UpdaterTest, RefusedUpdatesLeaveTheOldFolder) {
  std::string good = make_archive("com.lumivarn.live");
  std::vector<unsigned char> good_digest;
  // Raw digest for the case signing the 32 digest bytes instead of "<version>\n<hex>".
  sha_of(good, &good_digest);
  std::string other_id = make_archive("com.example.other");
  Answer cut;
  // The server stops after 100 bytes, so the transfer fails partway through the body.
  cut.cut_after = 100;
  Answer missing;
  missing.status = 404;
  Answer redirect_http;
  redirect_http.status = 302;
  // make_curl allows only https redirects, so curl refuses this one without fetching it.
  redirect_http.location = "http://127.0.0.1:1/update.tar";
  struct Case {
    const char* name;
    std::string archive;
    Answer download;
    std::string sha, signature;
    std::string message;
  } cases[] = {
      {"bad checksum", good, {}, std::string(64, 'a'), "", "the update file is damaged (checksum)"},
      {"bad signature",
       good,
       {},
       "",
       key_.sign_base64({1, 2, 3}),
       "the update failed the signature check"},
      {"not base64", good, {}, "", "%%%", "the update failed the signature check"},
      {"signed over the digest alone",
       good,
       {},
       "",
       key_.sign_base64(good_digest),
       "the update failed the signature check"},
      // A signed older build offered as 1.3.
      {"signed as another version",
       good,
       {},
       "",
       sign(good, "1.1"),
       "the update failed the signature check"},
      {"wrong identifier", other_id, {}, "", "", "the update failed the signature check"},
      {"not an archive", std::string(5000, 'z'), {}, "", "", "the update file did not open"},
      {"cut download", good, cut, "", "", "download failed: "},
      {"HTTP 404", good, missing, "", "", "download failed: HTTP 404"},
      {"redirect to http", good, redirect_http, "", "", "download failed: "},
  };
  // Each refusal must end "failed" with the expected message start, keep "old", and leave no
  // staging folder; "not an archive" is 5000 'z' bytes matching neither gzip nor ustar.
  for (Case& c : cases) {
    publish(c.archive, c.download, c.sha, c.signature);
    Updater u(settings_);
    auto st = install(u);
    EXPECT_EQ(st.at("state").as_string(), "failed") << c.name;
    // Only a prefix is compared, so curl's error text may follow "download failed: ".
    EXPECT_EQ(st.at("message").as_string().substr(0, c.message.size()), c.message) << c.name;
    EXPECT_EQ(slurp(fs::path(settings_.install_folder) / "old"), "old build") << c.name;
    EXPECT_FALSE(staging_left()) << c.name;
    // "failed" accepts a new check.
    EXPECT_EQ(check(u).at("state").as_string(), "available") << c.name;
  }
}

// Each case adds one bad member beside a correct identifier, so archive_is_safe is the check that
// must refuse it.
TEST_F(UpdaterTest, UnsafeArchiveMembersAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> add;
    bool gzip = false;
  } cases[] = {
      {"link out of the folder", [](const fs::path& d) { fs::create_symlink("/etc", d / "link"); }},
      {"set-uid program",
       [](const fs::path& d) {
         std::ofstream(d / "suid") << "x";
         ::chmod((d / "suid").c_str(), 04755);
       }},
      {"set-gid program",
       [](const fs::path& d) {
         std::ofstream(d / "sgid") << "x";
         ::chmod((d / "sgid").c_str(), 02755);
       }},
      {"line feed in a name", [](const fs::path& d) { std::ofstream(d / "a\nb") << "x"; }},
      {"escape in a name", [](const fs::path& d) { std::ofstream(d / "a\x1b[2Jb") << "x"; }},
      {"C1 control in a name",
       [](const fs::path& d) {
         std::ofstream(d /
                       "a\xc2\x9b"
                       "b")
             << "x";
       }},
      // 40 MB of zeros in a download of some 40 kB: past 8 times the download.
      {"expands past 8 times the download",
       [](const fs::path& d) {
         std::ofstream(d / "zeros");
         // 41,943,040 zero bytes compress to near 40 kB, giving a cap near 320 kB; the stream
         // stays within cap plus 64 MiB, so the member size check is what refuses it.
         fs::resize_file(d / "zeros", 40u << 20);
       },
       true},
  };
  for (const Case& c : cases) {
    fs::path src = dir_ / "evil";
    fs::remove_all(src);
    fs::create_directories(src);
    std::ofstream(src / "identifier") << "com.lumivarn.live";
    c.add(src);
    fs::path tar = dir_ / "evil.tar";
    ASSERT_EQ(process::run({"tar", c.gzip ? "-czf" : "-cf", tar.string(), "-C", src.string(), "."})
                  .status,
              0)
        << c.name;
    publish(slurp(tar));
    Updater u(settings_);
    EXPECT_EQ(install(u).at("message").as_string(), "the update file did not open") << c.name;
    EXPECT_EQ(slurp(fs::path(settings_.install_folder) / "old"), "old build") << c.name;
    EXPECT_FALSE(staging_left()) << c.name;
  }
}

TEST_F(UpdaterTest, ProgressFollowsTheAnnouncedLength) {
  std::string archive = make_archive("com.lumivarn.live");
  Answer chunked;
  chunked.chunked = true;
  // With a Content-Length, progress ends at now/total = 1.0; a chunked answer announces no total,
  // so progress stays 0.
  for (bool with_length : {true, false}) {
    // A bad signature stops the install after the whole download.
    publish(archive, with_length ? Answer{} : chunked, "", key_.sign_base64({0}));
    Updater u(settings_);
    auto st = install(u);
    EXPECT_EQ(st.at("state").as_string(), "failed");
    EXPECT_EQ(st.at("progress").as_double(), with_length ? 1.0 : 0.0);
  }
}

TEST_F(UpdaterTest, RussianMessages) {
  settings_.russian = true;
  std::string archive = make_archive("com.lumivarn.live");
  // The same Updater serves both installs: "failed" accepts the new check that install(u) runs
  // first.
  publish(archive, {}, std::string(64, 'a'));
  Updater u(settings_);
  EXPECT_EQ(install(u).at("message").as_string(), "файл обновления повреждён (контрольная сумма)");
  publish(archive, body(404, ""));
  EXPECT_EQ(install(u).at("message").as_string(), "не скачалось: HTTP 404");
}

TEST_F(UpdaterTest, InstallReplacesTheFolderAndRelaunchesAfterTheParentEnds) {
  // A gzip archive here, so the gzip path of tar_stream_size and extraction of a .tar.gz are both
  // exercised.
  publish(make_archive("com.lumivarn.live", "", true));
  fs::path mark = dir_ / "relaunched";
  ::setenv("LV_RELAUNCH_MARK", mark.c_str(), 1);
  // Stands in for this process: the new program waits for its end.
  process::Options opt;
  opt.argv = {"sleep", "30"};
  process::Child parent = process::spawn(opt);
  settings_.wait_for = parent.pid();
  Updater u(settings_);
  auto st = install(u);
  ::unsetenv("LV_RELAUNCH_MARK");
  ASSERT_EQ(st.at("state").as_string(), "ready") << st.at("message").as_string();
  EXPECT_EQ(st.at("message").as_string(), "");
  EXPECT_EQ(slurp(fs::path(settings_.install_folder) / "identifier"), "com.lumivarn.live\n");
  EXPECT_FALSE(fs::exists(fs::path(settings_.install_folder) / "old"));
  EXPECT_FALSE(staging_left());
  // The old folder went to the Trash.
  EXPECT_EQ(
      slurp(dir_ / "data/Trash/files" / fs::path(settings_.install_folder).filename() / "old"),
      "old build");
  // A further check is refused while "ready".
  u.check();
  EXPECT_EQ(u.status().at("state").as_string(), "ready");

  // 600 ms gives the 0.2-second polling loop several turns; no mark yet means the shell still
  // waits on the live sleep process.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(fs::exists(mark)) << "started before its parent ended";
  parent.kill();
  // wait() reaps the child; until then kill -0 still reaches the zombie and the relaunch would not
  // start.
  parent.wait();
  // The shell makes the file before it writes the path into it.
  for (int i = 0; i < 50 && (!fs::exists(mark) || slurp(mark).empty()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(mark));
  // $0 equals the full path to "run me" inside the folder with quotes and $(...), so the path
  // travelled intact.
  EXPECT_EQ(slurp(mark), (fs::path(settings_.install_folder) / "run me").string());
  // No pwned file in the apps folder or the working folder: the folder name never ran as shell
  // text.
  EXPECT_FALSE(fs::exists(dir_ / "apps/pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST(UpdaterSignature, DigestOfAFileAndItsSignature) {
  lv::testing::TempDir dir("sig");
  fs::path f = dir / "f";
  std::ofstream(f) << "abc";
  std::vector<unsigned char> digest;
  // The expected hex is the SHA-256 of the three bytes "abc".
  EXPECT_EQ(file_sha256_hex(f.string(), &digest),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(file_sha256_hex((dir / "none").string()), "");
  testing::SigningKey key, other;
  std::string sig = key.sign_base64(digest);
  EXPECT_TRUE(verify_signature(key.public_base64(), sig, digest));
  EXPECT_FALSE(verify_signature(other.public_base64(), sig, digest));
  digest[0] ^= 1;
  EXPECT_FALSE(verify_signature(key.public_base64(), sig, digest));
  EXPECT_FALSE(verify_signature("", sig, digest));
  // Dropping 4 of the 88 characters leaves 84, which decode to 61 bytes, so the length check
  // refuses the signature.
  EXPECT_FALSE(verify_signature(key.public_base64(), sig.substr(4), digest));
}

}  // namespace
}  // namespace lv::bridge::update
