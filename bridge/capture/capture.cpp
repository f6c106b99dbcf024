/*
 * Chooses a camera, runs one capture of it into a frame file, and keeps the process-wide backend,
 * current capture and capture log. CameraCapture::start maps the file, picks a device, opens a
 * session, sets a preset and possibly a 60 fps format, then starts the session. The session calls
 * capture_output for each picture and gone when it ends, both on its own thread, so every field
 * the getters read is kept under lock_. The free functions hold one shared backend and at most one
 * current capture under state_mu, and a 20-line log under log_mu.
 */
#include "bridge/capture/capture.hpp"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>

#include <opencv2/imgproc.hpp>

#include "bridge/appinfo/appinfo.hpp"

namespace lv::capture {

// Only an exact size counts: a device with just 3840x2160 does not support 1920x1080.
bool DeviceInfo::supports(int w, int h) const {
  for (const Format& f : formats)
    if (f.width == w && f.height == h) return true;
  return false;
}

// A case-sensitive substring test: a name containing "Virtual" is excluded, "virtual cam" is not.
bool excluded_camera(const std::string& name) {
  for (const char* word : {"Tarvin", "Lumivarn", "Virtual"})
    if (name.find(word) != std::string::npos) return true;
  return false;
}

// Excluded devices are dropped first, so not even an exact name can choose one. An unknown name
// falls through to the type order. Example: [USB external, Cam built-in] with no name gives Cam;
// [Phone continuity, USB external] gives USB; [Phone continuity] alone gives Phone.
std::optional<DeviceInfo> pick_camera(const std::vector<DeviceInfo>& all,
                                      const std::optional<std::string>& name) {
  if (appinfo::dev_switch(kTestNoCam)) return std::nullopt;
  std::vector<const DeviceInfo*> left;
  for (const DeviceInfo& d : all)
    if (!excluded_camera(d.name)) left.push_back(&d);
  if (name)
    for (const DeviceInfo* d : left)
      if (d->name == *name) return *d;
  for (DeviceType type : {DeviceType::BuiltInWideAngle, DeviceType::External})
    for (const DeviceInfo* d : left)
      if (d->type == type) return *d;
  if (!left.empty()) return *left.front();
  return std::nullopt;
}

std::optional<DeviceInfo> pick_camera(Backend& backend, const std::optional<std::string>& name) {
  // The switch is checked before discover(), so the backend is not even asked when it is on.
  if (appinfo::dev_switch(kTestNoCam)) return std::nullopt;
  return pick_camera(backend.discover(), name);
}

// 59 is enough and 58.9 is not; the size must be exactly 1920x1080, so a 3840x2160 format at 60
// does not count.
std::optional<Format> find_60fps_format(const DeviceInfo& device) {
  for (const Format& f : device.formats)
    if (f.width == 1920 && f.height == 1080 && f.max_fps >= 59) return f;
  return std::nullopt;
}

// ---------------------------------------------------------------------------

CameraCapture::CameraCapture(std::string path, std::shared_ptr<Backend> backend)
    : path_(std::move(path)), backend_(std::move(backend)), last_frame_(Clock::now()) {}

CameraCapture::~CameraCapture() {
  stop();
}

void CameraCapture::log(const std::string& line) const {
  if (on_log) on_log(line);
}

// Mapped once per object; a failure inside the CameraFile constructor (for example, a parent path
// that is a plain file) becomes false.
bool CameraCapture::create_frame_file() {
  if (file_) return true;
  try {
    file_ = std::make_unique<framefile::CameraFile>(path_);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool CameraCapture::start(const std::optional<std::string>& name, int fps) {
  if (!create_frame_file()) {
    log("capture: cannot create " + path_);
    return false;
  }
  // The file comes before the device, so an uncreatable path fails even when a camera exists.
  auto device = pick_camera(*backend_, name);
  if (!device) {
    log("capture: no camera found");
    return false;
  }
  {
    std::lock_guard lk(lock_);
    // Set before open so that gone() and device_name() can name the device as soon as the session
    // runs.
    device_name_ = device->name;
  }
  std::string error;
  // The backend's reason in error is not logged; the line names only the device.
  session_ = backend_->open(*device, error);
  if (!session_) {
    log("capture: cannot open " + device->name + " (camera permission?)");
    return false;
  }
  const char* preset = kPreset1920x1080;
  // If the session refuses the chosen preset it keeps its own, and that name shows in the log
  // line; a 640x480-only device keeps the High preset.
  if (!device->supports(1920, 1080) || appinfo::dev_switch(kTest720)) preset = kPreset1280x720;
  if (session_->can_set_preset(preset)) session_->set_preset(preset);

  // Only exactly 60 asks for 60 fps; 59 gives 30. The rate becomes 60 only when a 60 fps format
  // exists and the lock is granted, otherwise 30 is logged.
  int rate = 30;
  if (fps == 60) {
    if (auto format = find_60fps_format(*device)) {
      if (session_->lock_for_configuration()) {
        session_->set_active_format(*format, 60);
        session_->unlock_for_configuration();
        rate = 60;
      }
    }
  }
  {
    std::lock_guard lk(lock_);
    // Reset here so that "since" counts from the start and not from construction.
    last_frame_ = Clock::now();
  }
  // Both callbacks capture this; the destructor calls stop(), which is meant to end all callbacks
  // before the object goes away.
  session_->start({[this](const VideoFrame& f) { capture_output(f); },
                   [this](const std::string& why) { gone(why); }});
  log("capture: " + device->name + " at " + std::to_string(rate) + " fps, " + session_->preset());
  return true;
}

void CameraCapture::stop() {
  if (session_) session_->stop();
}

// Every frame not dropped by the silent switch is counted and its size recorded, but only BGRA
// frames refresh last_frame_. Writing also needs data, a positive size and a stride of at least
// width × 4 bytes.
void CameraCapture::capture_output(const VideoFrame& f) {
  if (!file_) return;
  if (appinfo::dev_switch(kTestSilent)) return;
  const bool bgra = f.pixel_format == kPixelBGRA;
  {
    std::lock_guard lk(lock_);
    got_.frames += 1;
    char fmt[16];
    // A pixel format other than BGRA is named by its four-character code as 8 hex digits.
    std::snprintf(fmt, sizeof fmt, "%08" PRIx32, f.pixel_format);
    got_.size = std::to_string(f.width) + "x" + std::to_string(f.height) + " " +
                (bgra ? std::string("BGRA") : std::string(fmt));
    if (bgra) last_frame_ = Clock::now();
  }
  if (!bgra || !f.data || f.width <= 0 || f.height <= 0) return;
  if (f.stride < size_t(f.width) * 4) return;

  using namespace framefile;
  unsigned char* dst = file_->target();
  // A frame of the slot's own size is copied, in one piece when its rows have the slot's stride
  // and row by row (skipping the row padding) when they do not.
  if (f.width == int(kCameraWidth) && f.height == int(kCameraHeight)) {
    if (f.stride == kCameraStride) {
      copy_to_slot(dst, f.data, kCameraSlotBytes);
    } else {
      for (uint32_t y = 0; y < kCameraHeight; ++y)
        copy_to_slot(dst + size_t(y) * kCameraStride, f.data + size_t(y) * f.stride, kCameraStride);
    }
  } else {
    // out wraps the file's target memory, and cv::resize into a Mat of the same size and type
    // writes there without reallocating, so the scaled picture lands straight in the slot.
    try {
      cv::Mat src(f.height, f.width, CV_8UC4, const_cast<unsigned char*>(f.data), f.stride);
      cv::Mat out(int(kCameraHeight), int(kCameraWidth), CV_8UC4, dst, kCameraStride);
      cv::resize(src, out, out.size(), 0, 0, cv::INTER_LINEAR);
    } catch (const cv::Exception&) {
      return;  // nothing published
    }
  }
  // Only a written picture is published; the test expects a negative time to come out as 0.
  file_->publish(framefile::seconds_to_ns(f.pts));
}

// Only marks the capture lost and logs; the session is left for stop() to end.
void CameraCapture::gone(const std::string& notification) {
  std::string name;
  {
    std::lock_guard lk(lock_);
    lost_ = true;
    name = device_name_;
  }
  log("capture: " + name + " went away (" + notification + ")");
}

// Lost when the session reported gone or the no-camera switch is on; "since" is in seconds.
CameraCapture::WebcamStatus CameraCapture::webcam_status() const {
  bool nocam = appinfo::dev_switch(kTestNoCam);
  std::lock_guard lk(lock_);
  return {lost_ || nocam, std::chrono::duration<double>(Clock::now() - last_frame_).count()};
}

CameraCapture::Got CameraCapture::got() const {
  std::lock_guard lk(lock_);
  return got_;
}

std::string CameraCapture::device_name() const {
  std::lock_guard lk(lock_);
  return device_name_;
}

// ---------------------------------------------------------------------------

namespace {

std::mutex state_mu;  // guards the backend and the current capture
std::shared_ptr<Backend> the_backend;
std::shared_ptr<CameraCapture> the_capture;

std::mutex log_mu;
std::deque<std::string> the_log;

}  // namespace

// Setting null makes the next backend() call build a Linux backend again.
void set_backend(std::shared_ptr<Backend> b) {
  std::lock_guard lk(state_mu);
  the_backend = std::move(b);
}

std::shared_ptr<Backend> backend() {
  std::lock_guard lk(state_mu);
  if (!the_backend) the_backend = make_linux_backend();
  return the_backend;
}

void append_capture_log(const std::string& line) {
  std::lock_guard lk(log_mu);
  the_log.push_back(line);
  while (the_log.size() > 20) the_log.pop_front();
}

std::vector<std::string> capture_log() {
  std::lock_guard lk(log_mu);
  return {the_log.begin(), the_log.end()};
}

// Swapped out under the lock but stopped outside it, so stopping the session never holds state_mu.
void capture_stop() {
  std::shared_ptr<CameraCapture> old;
  {
    std::lock_guard lk(state_mu);
    old.swap(the_capture);
  }
  if (old) old->stop();
}

// The previous capture is stopped before the new one opens a device. A failed start never becomes
// current; its object is dropped when cap goes out of scope.
bool capture_start(const std::string& name, const std::string& path, int fps) {
  capture_stop();
  auto cap = std::make_shared<CameraCapture>(path, backend());
  cap->on_log = append_capture_log;
  bool ok = cap->start(name.empty() ? std::nullopt : std::optional<std::string>(name), fps);
  if (ok) {
    std::lock_guard lk(state_mu);
    the_capture = cap;
  }
  return ok;
}

std::shared_ptr<CameraCapture> current_capture() {
  std::lock_guard lk(state_mu);
  return the_capture;
}

// Names come in discovery order without excluded ones; discover() runs again inside pick_camera,
// and the default is "" when nothing is picked or the no-camera switch is on.
CameraList camera_list(Backend& b) {
  CameraList list;
  for (const DeviceInfo& d : b.discover()) {
    if (excluded_camera(d.name)) continue;
    list.cameras.push_back(d.name);
    if (find_60fps_format(d)) list.fps60.push_back(d.name);
  }
  if (auto chosen = pick_camera(b, std::nullopt)) list.default_name = chosen->name;
  return list;
}

}  // namespace lv::capture
