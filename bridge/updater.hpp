// The self-updater: a manifest over HTTPS, a signed tar archive of the whole
// program folder, the old folder to the Trash and a relaunch once this
// process has ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/pyjson.hpp"

namespace lv::bridge::update {

// The product's values are build settings (never read at run time); tests
// hand in their own.
struct Settings {
  std::string base_url;        // the manifest is <base_url>/live/latest.json
  std::string ca_file;         // empty: the system's certificate store
  std::string public_key;      // base64 of the raw 32-byte Ed25519 key
  std::string install_folder;  // the program folder an update replaces
  std::string program;         // started from the new folder, relative to it
  // Moves the old program folder to the Trash; its path is the last argument.
  std::vector<std::string> trash_command = {"gio", "trash", "--"};
  bool russian = false;  // messages in Russian
  pid_t wait_for = 0;    // the process whose end starts the new program; 0: this one
};

// The product's settings: the build's base URL, CA file and key; the running
// program's folder and name.
Settings product_settings();

// True when version a is newer than b (dotted numbers, missing parts are 0).
bool compare_versions(const std::string& a, const std::string& b);

// Lowercase hexadecimal SHA-256 of a file; empty when it cannot be read.
std::string file_sha256_hex(const std::string& path, std::vector<unsigned char>* raw = nullptr);

// Ed25519 verification of `message` with a base64 raw public key and a
// base64 signature; false for any malformed input.
bool verify_signature(const std::string& public_key_b64, const std::string& signature_b64,
                      const std::vector<unsigned char>& message);

// Starts `program` once process `pid` has ended, detached from this process.
// The paths travel as arguments, never inside the shell text.
void relaunch(pid_t pid, const std::string& program);

class Updater {
 public:
  explicit Updater(Settings settings);
  ~Updater();  // waits for the running check or install
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Both return at once; the work runs on a thread of its own.
  void check();
  void install();
  pyjson::Value status() const;

  // Tests: waits until the running check or install has ended.
  void wait();

 private:
  void start_worker(void (Updater::*fn)());
  void run_check();
  void run_install();
  bool download(const std::string& target, std::string& error);
  void verify_and_install(const std::string& archive);
  void fail(const std::string& english, const std::string& russian, const std::string& detail);
  void set_state(const std::string& state);

  const Settings settings_;
  mutable std::mutex mu_;  // every field below
  std::string state_ = "idle";
  std::string version_, notes_, message_, url_, sha256_, signature_;
  double progress_ = 0;
  std::thread worker_;
  std::mutex worker_mu_;  // start and join of worker_
};

// The one updater of the process behind lv_update_*.
Updater& shared();

}  // namespace lv::bridge::update
