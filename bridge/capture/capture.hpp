// Webcam capture into camera.bin: the choice of the camera, the 60 fps format
// search, the capture log and the one current capture of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/capture/backend.hpp"
#include "bridge/framefile/framefile.hpp"

namespace lv::capture {

// Developer switches (environment variables naming an existing path; only in
// developer builds).
inline constexpr const char* kTest720 = "LUMIVARN_TEST_720";
inline constexpr const char* kTestNoCam = "LUMIVARN_TEST_NOCAM";
inline constexpr const char* kTestSilent = "LUMIVARN_TEST_SILENT";

// Our own virtual camera and other virtual devices: never captured or listed.
bool excluded_camera(const std::string& name);

// The camera to capture: the one named exactly (when it is not excluded),
// else the first built-in wide-angle camera, else the first external one,
// else the first left; nullopt when none is left or the no-camera switch is on.
std::optional<DeviceInfo> pick_camera(Backend& backend, const std::optional<std::string>& name);
std::optional<DeviceInfo> pick_camera(const std::vector<DeviceInfo>& devices,
                                      const std::optional<std::string>& name);

// The first format of exactly 1920 × 1080 whose rate reaches 59 fps.
std::optional<Format> find_60fps_format(const DeviceInfo& device);

class CameraCapture {
 public:
  using Clock = std::chrono::steady_clock;

  struct WebcamStatus {
    bool lost = true;
    double since = 0;  // seconds since the last BGRA frame (or the start)
  };
  struct Got {
    int64_t frames = 0;
    std::string size;  // "1920x1080 BGRA", or the pixel format as 8 hex digits
  };

  CameraCapture(std::string path, std::shared_ptr<Backend> backend);
  ~CameraCapture();
  CameraCapture(const CameraCapture&) = delete;
  CameraCapture& operator=(const CameraCapture&) = delete;

  // Where log lines go; set before start().
  std::function<void(const std::string&)> on_log;

  // Opens the camera (name: nullopt for the automatic choice) and starts
  // writing its frames into the frame file; fps 60 asks for 60 fps.
  bool start(const std::optional<std::string>& name, int fps);
  // Maps the frame file once per object.
  bool create_frame_file();
  // Stops the session; no frame is written after it returns.
  void stop();

  WebcamStatus webcam_status() const;
  Got got() const;
  std::string device_name() const;
  const std::string& path() const { return path_; }

 private:
  void capture_output(const VideoFrame& frame);
  void gone(const std::string& notification);
  void log(const std::string& line) const;

  const std::string path_;
  const std::shared_ptr<Backend> backend_;
  std::unique_ptr<framefile::CameraFile> file_;  // written only on the session's thread
  std::unique_ptr<Session> session_;

  mutable std::mutex lock_;  // guards everything below
  std::string device_name_;
  Clock::time_point last_frame_;
  bool lost_ = false;
  Got got_;
};

// The backend the process captures from (the Linux one unless replaced).
void set_backend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> backend();

// lv_capture_start / lv_capture_stop: at most one capture is current.
bool capture_start(const std::string& name, const std::string& path, int fps);
void capture_stop();
std::shared_ptr<CameraCapture> current_capture();

// The last 20 capture log lines, oldest first.
std::vector<std::string> capture_log();
void append_capture_log(const std::string& line);

// What the user can choose from.
struct CameraList {
  std::vector<std::string> cameras;
  std::string default_name;  // "" when none
  std::vector<std::string> fps60;
};
CameraList camera_list(Backend& backend);

}  // namespace lv::capture
