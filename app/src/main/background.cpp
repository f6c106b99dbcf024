/*
 * Runs the self-test and update-check timing on injected callbacks and an injected sleeper, so
 * tests can replace both. linked() wires the callbacks to the bridge's C functions, passing text
 * through lossy_utf8 and freeing the bridge's result with lv_free.
 */
#include "app/src/main/background.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/src/engine/text.hpp"
#include "app/src/platform/bridge_port.hpp"
#include "bridge/lumivarn_bridge.h"

namespace lv::app {

using std::chrono::seconds;

SelftestCalls SelftestCalls::linked() {
  SelftestCalls c;
  c.start = [](const std::string& path) {
    const std::string p = to_c_string(lossy_utf8(path));
    lv_selftest_start(p.c_str());
  };
  c.result = [] {
    char* text = lv_selftest_result();
    // A null result from the bridge becomes an empty string.
    if (!text) return std::string();
    std::string out = lossy_utf8(text);
    lv_free(text);
    return out;
  };
  return c;
}

Sleeper real_sleep() {
  // sleep_for goes on after an interruption until the whole time has passed.
  return [](Clock::duration t) { std::this_thread::sleep_for(t); };
}

void selftest_thread(const std::string& picture_path, const SelftestCalls& calls,
                     const Sleeper& sleep) {
  sleep(seconds(15));
  calls.start(picture_path);
  sleep(seconds(8));
  std::string line = "selftest: " + calls.result() + "\n";
  auto out = std::filesystem::path(picture_path).replace_filename("selftest.txt");
  // The file is truncated, so an earlier run's verdict is replaced; if the open fails, nothing is
  // written and nothing is reported.
  std::ofstream(out, std::ios::binary | std::ios::trunc) << line;
}

void update_timer(const std::function<void()>& check, const Sleeper& sleep) {
  // The 15 s at the top of the loop and the 21,600 s after each check give checks 21,615 s apart.
  for (;;) {
    sleep(seconds(15));
    check();
    sleep(seconds(21600));
  }
}

}  // namespace lv::app
