// Camera devices behind one small interface, so that the capture above it is
// the same whatever delivers the pictures: devices described by a JSON file
// (a moving test pattern or a looped video file) and V4L2 cameras.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lv::capture {

// Kinds of video device, in the order the automatic choice prefers them.
enum class DeviceType { BuiltInWideAngle, External, Continuity };

// One device format: its picture size and the highest rate of its frame-rate ranges.
struct Format {
  int width = 0;
  int height = 0;
  double max_fps = 0;
};

struct DeviceInfo {
  std::string id;    // backend's own key (device file entry, /dev node)
  std::string name;  // the name the user sees
  DeviceType type = DeviceType::External;
  std::vector<Format> formats;

  // A preset of W × H is supported when a format has exactly that size.
  bool supports(int width, int height) const;
};

// Session presets by their names.
inline constexpr const char* kPresetHigh = "AVCaptureSessionPresetHigh";
inline constexpr const char* kPreset1920x1080 = "AVCaptureSessionPreset1920x1080";
inline constexpr const char* kPreset1280x720 = "AVCaptureSessionPreset1280x720";
// Why a running capture ended.
inline constexpr const char* kDeviceDisconnected = "AVCaptureDeviceWasDisconnectedNotification";
inline constexpr const char* kSessionRuntimeError = "AVCaptureSessionRuntimeErrorNotification";

constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 |
         uint32_t(uint8_t(d));
}
inline constexpr uint32_t kPixelBGRA = fourcc('B', 'G', 'R', 'A');

// One picture as the device delivers it. `data` is null when the picture has
// no readable memory; valid only during the callback.
struct VideoFrame {
  int width = 0;
  int height = 0;
  uint32_t pixel_format = kPixelBGRA;
  const unsigned char* data = nullptr;
  size_t stride = 0;
  double pts = 0;  // presentation time in seconds
};

struct Handlers {
  // Called on the session's own thread, one frame after the other.
  std::function<void(const VideoFrame&)> frame;
  // The device went away or the session failed; the name says which
  // (kDeviceDisconnected, kSessionRuntimeError), a failed session's name may
  // be followed by ": " and the reason. Called at most once.
  std::function<void(const std::string&)> gone;
};

// A capture session on one device.
class Session {
 public:
  virtual ~Session() = default;

  virtual bool can_set_preset(const std::string& preset) const = 0;
  virtual void set_preset(const std::string& preset) = 0;
  virtual std::string preset() const = 0;

  // Exclusive configuration of the device, for the active format and rate.
  virtual bool lock_for_configuration() = 0;
  virtual void set_active_format(const Format& format, double fps) = 0;
  virtual void unlock_for_configuration() = 0;

  // Starts delivering frames; returns once the session runs.
  virtual void start(Handlers handlers) = 0;
  // Stops and joins the delivery thread; no callback runs after it returns.
  virtual void stop() = 0;
  virtual bool running() const = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Video devices in the system's order.
  virtual std::vector<DeviceInfo> discover() = 0;
  // The device input; null with a reason in `error` when it cannot be opened.
  virtual std::unique_ptr<Session> open(const DeviceInfo& device, std::string& error) = 0;
};

// ---------------------------------------------------------------------------
// Linux: devices from the JSON file named by LUMIVARN_CAMERA_FILE, then the
// V4L2 capture devices /dev/video* (only where the kernel has any).
//
// Device file: {"cameras": [ {
//     "name": "Desk Camera",                  required
//     "type": "builtin" | "external" | "continuity"        (default "external")
//     "formats": [{"width": 1920, "height": 1080, "max_fps": 60}, ...]
//                 (default: 1920x1080 and 1280x720 at 30; a video: its own size and rate)
//     "video": "clip.mp4"     looped at its own rate (relative to the file's folder);
//                              without it a moving test pattern
//     "pixel_format": "BGRA"  any other four letters deliver pictures of that format
//     "open_fails": false     the device input cannot be made
//     "lock_fails": false     the device cannot be locked for configuration
//     "lost_after_frames": 0  after that many frames the device is disconnected
// } ] }
inline constexpr const char* kCameraFileVariable = "LUMIVARN_CAMERA_FILE";

// Devices of one device file (empty when missing or unreadable).
std::unique_ptr<Backend> make_file_backend(std::string path);
std::unique_ptr<Backend> make_v4l2_backend();
// The file named by LUMIVARN_CAMERA_FILE at each discovery, then V4L2.
std::unique_ptr<Backend> make_linux_backend();

}  // namespace lv::capture
