// The whole application for end-to-end runs: Xvfb, a private PipeWire, the
// camera service, a described camera, an engine root whose engine is the
// stand-in, and lumivarn-live started by WebKitWebDriver, driven over the
// WebDriver protocol (libcurl to 127.0.0.1).
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/process.hpp"
#include "support/pyjson.hpp"
#include "tests/testing/pipewire_session.hpp"

namespace lv::testing {

namespace fs = std::filesystem;
using lv::pyjson::Value;

// Binds a loopback TCP socket to port 0 (the zeroed sin_port), so the kernel picks a free port,
// then reads that port back with getsockname and closes the socket before returning it.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Polls `ok` every 100 ms until it holds or `limit` passes. A condition that is already true
// returns at once without sleeping.
inline bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// One WebDriver session against WebKitWebDriver on a port of ours.
class WebDriver {
 public:
  explicit WebDriver(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

  // Each call uses a fresh curl handle. Returns the reply's "value" member, or a null Value if
  // there is none. Throws on a transport failure, or when "value" is an object with "error"
  // (WebDriver's way of reporting a failed command), and puts the raw reply in the message.
  Value request(const std::string& method, const std::string& path, const Value& body = Value()) {
    CURL* c = curl_easy_init();
    std::string out;
    const std::string url = base_ + path;
    const std::string data = body.is_null() ? "" : lv::pyjson::dumps(body);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // Only POST attaches the body; GET and DELETE send none, though every request carries the JSON
    // content type header.
    if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, data.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) -> size_t {
          static_cast<std::string*>(u)->append(p, s * n);
          return s * n;
        });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    const CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK)
      throw std::runtime_error("webdriver: " + std::string(curl_easy_strerror(rc)));
    Value v = lv::pyjson::loads(out);
    const Value* value = v.find("value");
    if (value && value->is_object() && value->find("error"))
      throw std::runtime_error("webdriver " + path + ": " + out);
    return value ? *value : Value();
  }

  // Any failure, including nothing listening yet, counts as not up, so this can be polled through
  // wait_for while the driver starts.
  bool up() {
    try {
      request("GET", "/status");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Opens a New Session that asks WebKitWebDriver to launch `binary` with --automation. The kept
  // session id goes into every later path, so start must come before run, click, send_keys or
  // screenshot.
  void start(const std::string& binary) {
    Value caps = Value::object(
        {{"capabilities",
          Value::object(
              {{"alwaysMatch",
                Value::object({{"webkitgtk:browserOptions",
                                Value::object({{"binary", binary},
                                               {"args", Value::array({"--automation"})}})}})}})}});
    session_ = request("POST", "/session", caps).find("sessionId")->as_string();
  }
  // Does nothing without a session. A failing DELETE is ignored so teardown goes on, and the id is
  // cleared either way.
  void stop() {
    if (session_.empty()) return;
    try {
      request("DELETE", "/session/" + session_);
    } catch (const std::exception&) {
    }
    session_.clear();
  }

  // Runs a function body in the page; its return value comes back.
  Value run(const std::string& script, Value args = Value::array()) {
    return request("POST", "/session/" + session_ + "/execute/sync",
                   Value::object({{"script", script}, {"args", std::move(args)}}));
  }
  // Under WebDriver's async execute, the script gets a completion callback as its last argument,
  // and whatever it passes there is the result.
  Value run_async(const std::string& script) {
    return request("POST", "/session/" + session_ + "/execute/async",
                   Value::object({{"script", script}, {"args", Value::array()}}));
  }
  void click(const std::string& css) { request("POST", element(css) + "/click", Value::object()); }
  // Types `text` into the element, as a user would; for a file input, the
  // path of the file it picks.
  void send_keys(const std::string& css, const std::string& text) {
    request("POST", element(css) + "/value", Value::object({{"text", text}}));
  }
  // The window's picture as PNG bytes.
  std::string screenshot() {
    // Decodes the base64 reply by hand: each known character adds six bits to `val`, and once
    // eight or more are pending the top byte is emitted. With `bits` starting at -8, four
    // characters move it to -2, 4 (byte, -4), 2 (byte, -6), 0 (byte, -8), giving three bytes; '='
    // padding is skipped.
    const std::string b64 = request("GET", "/session/" + session_ + "/screenshot").as_string();
    std::string out;
    int val = 0, bits = -8;
    for (unsigned char ch : b64) {
      const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      const char* at = std::strchr(table, ch);
      // strchr also matches the table's terminating NUL, so a zero byte must be skipped
      // explicitly.
      if (!at || !ch) continue;
      val = (val << 6) + static_cast<int>(at - table);
      bits += 6;
      if (bits >= 0) {
        out += static_cast<char>((val >> bits) & 0xff);
        bits -= 8;
      }
    }
    return out;
  }

 private:
  // The path of the first element `css` finds.
  std::string element(const std::string& css) {
    Value el = request("POST", "/session/" + session_ + "/element",
                       Value::object({{"using", "css selector"}, {"value", css}}));
    // A found element comes back as an object whose single member holds the element id, so the
    // first member is taken without naming its key.
    return "/session/" + session_ + "/element/" + el.as_object().begin()->second.as_string();
  }

  std::string base_;
  std::string session_;
};

struct LiveWorldOptions {
  bool pattern_camera = false;  // a 30 fps moving pattern instead of the demo clip
  bool setup_done = false;      // a settings file that says the setup is done
  std::string camera_video;     // the camera's clip when not the pattern (empty: a demo clip)
};

// Everything but the driver's session: folders, PipeWire, camera service,
// described camera and engine root.
class LiveWorld {
 public:
  LiveWorld(const fs::path& dir, const std::string& standin_engine, const std::string& service,
            LiveWorldOptions opt = LiveWorldOptions())
      : dir_(dir), pipewire_(dir / "pw") {
    for (const char* sub : {"home", "data", "cache", "config", "root/proto"})
      fs::create_directories(dir_ / sub);
    fs::create_symlink(standin_engine, dir_ / "root/proto/feedhost");
    cv::Mat logo(120, 240, CV_8UC4, cv::Scalar(0, 0, 0, 0));
    logo(cv::Rect(20, 20, 200, 80)).setTo(cv::Scalar(40, 40, 230, 255));
    cv::imwrite((dir_ / "root/proto/tarvin_logo.png").string(), logo);
    std::ofstream cameras(dir_ / "cameras.json");
    // The pattern camera gets no "video" key; otherwise the clip path goes into the JSON as given,
    // defaulting to the OpenCV demo clip.
    if (opt.pattern_camera)
      cameras << R"({"cameras": [{"name": "Desk Camera", "type": "builtin"}]})";
    else
      cameras << R"({"cameras": [{"name": "Desk Camera", "type": "builtin", "video": ")"
              << (opt.camera_video.empty() ? "/usr/share/doc/opencv-doc/examples/data/vtest.avi"
                                           : opt.camera_video)
              << R"("}]})";
    cameras.close();
    if (opt.setup_done) {
      fs::create_directories(settings_file().parent_path());
      std::ofstream(settings_file()) << R"({"setup_done": true})";
    }
    if (!pipewire_.ready()) throw std::runtime_error("PipeWire did not start");
    lv::process::Options o;
    o.argv = {service};
    o.env = env();
    o.out = o.err = lv::process::Stdio::Null;
    service_ = lv::process::spawn(o);
  }

  // The application's environment.
  std::map<std::string, std::string> env(const std::string& language = "ru") const {
    // Copies this process's environment and points home, the XDG folders, the engine root and the
    // camera file into `dir`. DISPLAY and WAYLAND_DISPLAY are removed, so the display comes from
    // whatever launches with it, such as xvfb-run.
    std::map<std::string, std::string> e;
    for (char** p = environ; *p; ++p) {
      const std::string kv = *p;
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) e[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    e["HOME"] = (dir_ / "home").string();
    e["XDG_DATA_HOME"] = (dir_ / "data").string();
    e["XDG_CACHE_HOME"] = (dir_ / "cache").string();
    e["XDG_CONFIG_HOME"] = (dir_ / "config").string();
    e["LUMIVARN_ROOT"] = (dir_ / "root").string();
    e["LUMIVARN_CAMERA_FILE"] = (dir_ / "cameras.json").string();
    e["LUMIVARN_E2E"] = "1";
    e["LANGUAGE"] = language;
    e["LC_ALL"] = "C.UTF-8";
    e.erase("DISPLAY");
    e.erase("WAYLAND_DISPLAY");
    return e;
  }

  fs::path settings_file() const { return dir_ / "data/com.lumivarn.live/settings.json"; }
  fs::path engine_pid_file() const { return dir_ / "root/standin.pid"; }

 private:
  fs::path dir_;
  PipeWireSession pipewire_;
  lv::process::Child service_;
};

// WebKitWebDriver on a fresh Xvfb display (xvfb-run -a), as its own process
// group so that driver, display and the application go together.
class DriverProcess {
 public:
  // setsid puts xvfb-run and everything it starts into a new process group, which stop() signals
  // by negative pid. xvfb-run -a picks a free display number and sets DISPLAY for the driver.
  DriverProcess(const std::map<std::string, std::string>& env) : port_(free_port()) {
    lv::process::Options o;
    o.argv = {"setsid",
              "xvfb-run",
              "-a",
              "-s",
              "-screen 0 1400x900x24 -nolisten tcp",
              "WebKitWebDriver",
              "--port=" + std::to_string(port_)};
    o.env = env;
    o.out = o.err = lv::process::Stdio::Null;
    child_ = lv::process::spawn(o);
  }
  ~DriverProcess() { stop(); }
  int port() const { return port_; }
  void stop() {
    // Returns at once if the process was never spawned or has already exited, so the destructor
    // after an explicit stop does nothing.
    if (child_.pid() <= 0 || !child_.running()) return;
    ::kill(-child_.pid(), SIGTERM);
    // After SIGTERM the group gets up to 100 × 20 ms = 2 s to exit. SIGKILL then goes to the group
    // anyway, reaching any member still alive, and wait reaps the leader.
    for (int i = 0; i < 100 && !child_.try_wait(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(-child_.pid(), SIGKILL);
    child_.wait();
  }

 private:
  int port_;
  lv::process::Child child_;
};

}  // namespace lv::testing
