// Devices described by a JSON file: a moving test pattern or a looped video.
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include <opencv2/imgproc.hpp>

#include "bridge/capture/backend.hpp"
#include "bridge/capture/paced_session.hpp"
#include "support/env.hpp"
#include "support/frame_limit.hpp"
#include "support/pyjson.hpp"
#include "support/video_reader.hpp"

namespace lv::capture {

namespace {

namespace fs = std::filesystem;
namespace pj = lv::pyjson;

// One camera entry from the JSON file. lost_after_frames of zero or less never disconnects;
// open_fails makes open refuse the device, and lock_fails makes lock_for_configuration return
// false.
struct FileDevice {
  DeviceInfo info;
  std::string video;  // empty: test pattern
  uint32_t pixel_format = kPixelBGRA;
  bool open_fails = false;
  bool lock_fails = false;
  int64_t lost_after_frames = 0;
};

// Header values of a clip; fps stays 30 unless the header gives a finite rate in (0, 1000].
struct VideoProps {
  int width = 0, height = 0;
  double fps = 30;
};

// The clip's size and rate from its header; nothing when it cannot be read
// or is beyond the frame limit (`why` then says so).
std::optional<VideoProps> probe_video(const std::string& path, std::string* why = nullptr) {
  const VideoReader video(path);
  if (!video.is_open()) {
    // With a refusal from the reader the reason reads "path: refusal", otherwise "cannot read
    // path".
    if (why) *why = video.refusal().empty() ? "cannot read " + path : path + ": " + video.refusal();
    return std::nullopt;
  }
  VideoProps p;
  p.width = video.size().width;
  p.height = video.size().height;
  const double fps = video.fps();
  if (std::isfinite(fps) && fps > 0 && fps <= 1000) p.fps = fps;
  // A non-positive size also gives nothing, but leaves `why` untouched.
  if (p.width <= 0 || p.height <= 0) return std::nullopt;
  return p;
}

const pj::Value* member(const pj::Value& obj, const char* key) {
  return obj.find(key);
}

DeviceType parse_type(const std::string& word) {
  if (word == "builtin") return DeviceType::BuiltInWideAngle;
  if (word == "continuity") return DeviceType::Continuity;
  return DeviceType::External;
}

// An unreadable file, or one without a "cameras" array, gives an empty list. Entries without a
// string name are skipped but still advance index, so each id stays tied to its position: with a
// nameless second entry, the third is "#3".
std::vector<FileDevice> load_devices(const std::string& path) {
  std::vector<FileDevice> out;
  pj::Value doc;
  try {
    doc = pj::load_file(path);
  } catch (const std::exception&) {
    return out;
  }
  const pj::Value* cams = member(doc, "cameras");
  if (!cams || !cams->is_array()) return out;
  fs::path folder = fs::path(path).parent_path();
  int index = 0;
  for (const pj::Value& c : cams->as_array()) {
    ++index;
    const pj::Value* name = member(c, "name");
    if (!name || !name->is_string()) continue;
    FileDevice d;
    d.info.name = name->as_string();
    // open finds the device again by this id, and LinuxBackend routes every id starting with
    // "file:" here.
    d.info.id = "file:" + path + "#" + std::to_string(index);
    if (auto* t = member(c, "type"); t && t->is_string()) d.info.type = parse_type(t->as_string());
    if (auto* v = member(c, "video"); v && v->is_string()) {
      fs::path p(v->as_string());
      // Relative clip paths resolve against the JSON file's folder, not the working directory.
      d.video = (p.is_absolute() ? p : folder / p).string();
    }
    if (auto* pf = member(c, "pixel_format");
        pf && pf->is_string() && pf->as_string().size() == 4) {
      const std::string& s = pf->as_string();
      d.pixel_format = fourcc(s[0], s[1], s[2], s[3]);
    }
    if (auto* b = member(c, "open_fails"); b && b->is_bool()) d.open_fails = b->as_bool();
    if (auto* b = member(c, "lock_fails"); b && b->is_bool()) d.lock_fails = b->as_bool();
    if (auto* n = member(c, "lost_after_frames"); n && n->is_int())
      d.lost_after_frames = n->as_int();
    // An explicit formats list wins; else the probed clip's size and rate; else 1920 x 1080 and
    // 1280 x 720 at 30. Listed entries lacking integer sizes, with a non-positive side or refused
    // by the frame limit are dropped, and max_fps defaults to 30. A clip that cannot be probed
    // leaves formats empty, but the device is still listed.
    if (auto* fmts = member(c, "formats"); fmts && fmts->is_array()) {
      for (const pj::Value& f : fmts->as_array()) {
        auto* w = member(f, "width");
        auto* h = member(f, "height");
        auto* r = member(f, "max_fps");
        if (!w || !h || !w->is_int() || !h->is_int()) continue;
        Format fm{static_cast<int>(w->as_int()), static_cast<int>(h->as_int()),
                  r && r->is_number() ? r->as_double() : 30.0};
        if (fm.width > 0 && fm.height > 0 && !frame_limit::refusal(fm.width, fm.height))
          d.info.formats.push_back(fm);
      }
    } else if (!d.video.empty()) {
      if (auto p = probe_video(d.video)) d.info.formats.push_back({p->width, p->height, p->fps});
    } else {
      d.info.formats = {{1920, 1080, 30}, {1280, 720, 30}};
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Pictures of one file device.
class FileSession final : public PacedSession {
 public:
  // Whether video_props_ holds a value decides, in plan and make, between playing the clip and
  // drawing the pattern.
  FileSession(FileDevice dev, std::optional<VideoProps> video)
      : PacedSession(dev.info), dev_(std::move(dev)), video_props_(video) {}
  // The delivery thread uses this object's members: join it before they go.
  ~FileSession() override { stop(); }

  bool lock_for_configuration() override { return !dev_.lock_fails; }

 protected:
  // A clip plays at its own size and rate whatever the preset or active format, and each start
  // gets a new reader, so playback begins again from the first frame.
  Plan plan() override {
    if (video_props_) {
      // Decoder threads as many as the process may use: a described
      // camera must not take the processors the engine needs.
      cap_ = std::make_unique<VideoReader>(dev_.video);
      return {video_props_->width, video_props_->height, video_props_->fps};
    }
    Plan p = PacedSession::plan();
    // Gradient kept as the clean picture: blue rises left to right, green top to bottom, red fixed
    // at 96, opaque; make restores square areas from it.
    background_.create(p.height, p.width, CV_8UC4);
    for (int y = 0; y < p.height; ++y) {
      auto* row = background_.ptr<cv::Vec4b>(y);
      for (int x = 0; x < p.width; ++x)
        row[x] = cv::Vec4b(uchar(x * 255 / p.width), uchar(y * 255 / p.height), 96, 255);
    }
    return p;
  }

  // False when the device is gone.
  bool make(int64_t n, cv::Mat& bgra, std::string& why) override {
    // delivered_ counts make calls over the session's life and start does not reset it: with
    // lost_after_frames 3, calls 1 to 3 deliver and call 4 reports disconnection.
    if (dev_.lost_after_frames > 0 && ++delivered_ > dev_.lost_after_frames) {
      why = kDeviceDisconnected;
      return false;
    }
    if (video_props_) {
      if (!cap_) cap_ = std::make_unique<VideoReader>(dev_.video);
      auto [ok, bgr] = cap_->read();
      // An empty refusal means the clip ended: rewind and read again; if that fails without a
      // refusal, reopen the file and read once more. A refusal skips looping and goes straight to
      // failure.
      if (!ok && cap_->refusal().empty()) {  // end of the clip: loop
        if (cap_->rewind()) std::tie(ok, bgr) = cap_->read();
        if (!ok && cap_->refusal().empty()) {
          cap_ = std::make_unique<VideoReader>(dev_.video);
          std::tie(ok, bgr) = cap_->read();
        }
      }
      if (!ok) {
        // A frame beyond the frame limit fails the session, saying so.
        why = kSessionRuntimeError;
        if (!cap_->refusal().empty()) why += ": " + dev_.video + ": " + cap_->refusal();
        return false;
      }
      // Each frame keeps its own size, so a clip whose size changes mid-way is delivered at the
      // new size.
      cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
      return true;
    }
    // A square moving over a gradient; only the squares' areas change.
    int side = std::max(8, background_.rows / 4);
    // The square steps 13 pixels across and 7 down per frame, bouncing: the position runs modulo
    // twice the span and is folded back past it. At 1920 wide with side 270, span_x is 1650; k =
    // 200 gives 2600, folded to 3300 - 2600 = 700. The intersection trims the square when it is
    // larger than the picture.
    auto place = [&](int64_t k) {
      int span_x = std::max(1, background_.cols - side),
          span_y = std::max(1, background_.rows - side);
      int x = int((k * 13) % (2 * span_x)), y = int((k * 7) % (2 * span_y));
      if (x >= span_x) x = 2 * span_x - x;
      if (y >= span_y) y = 2 * span_y - y;
      return cv::Rect(x, y, side, side) & cv::Rect(0, 0, background_.cols, background_.rows);
    };
    // On the first frame, or when bgra's size or type differs, the whole background is copied;
    // otherwise only place(n - 1)'s area is restored from it before the new square is drawn.
    if (bgra.size() != background_.size() || bgra.type() != background_.type()) {
      background_.copyTo(bgra);
    } else {
      cv::Rect old = place(n - 1);
      background_(old).copyTo(bgra(old));
    }
    // Scalar channels are in BGRA order.
    cv::rectangle(bgra, place(n), cv::Scalar(40, 200, 255, 255), cv::FILLED);
    return true;
  }

  uint32_t pixel_format() const override { return dev_.pixel_format; }

 private:
  FileDevice dev_;
  std::optional<VideoProps> video_props_;
  std::unique_ptr<VideoReader> cap_;
  cv::Mat background_;
  int64_t delivered_ = 0;
};

class FileBackend final : public Backend {
 public:
  explicit FileBackend(std::string path) : path_(std::move(path)) {}

  // The file is read again on every call, so edits show at the next discovery.
  std::vector<DeviceInfo> discover() override {
    std::vector<DeviceInfo> out;
    for (FileDevice& d : load_devices(path_)) out.push_back(std::move(d.info));
    return out;
  }

  // The file is reloaded and the device matched by id; no match yields "the device is gone". A
  // clip's header is probed again, and probe_video writes its reason straight into error.
  std::unique_ptr<Session> open(const DeviceInfo& device, std::string& error) override {
    for (FileDevice& d : load_devices(path_)) {
      if (d.info.id != device.id) continue;
      if (d.open_fails) {
        error = "the device refused the input";
        return nullptr;
      }
      std::optional<VideoProps> props;
      if (!d.video.empty()) {
        props = probe_video(d.video, &error);
        if (!props) return nullptr;
      }
      return std::make_unique<FileSession>(std::move(d), props);
    }
    error = "the device is gone";
    return nullptr;
  }

 private:
  std::string path_;
};

// Described devices come first, and only while the variable is set and not empty; V4L2 devices
// follow.
class LinuxBackend final : public Backend {
 public:
  std::vector<DeviceInfo> discover() override {
    std::vector<DeviceInfo> out;
    if (auto file = env::get(kCameraFileVariable); file && !file->empty())
      out = FileBackend(*file).discover();
    for (DeviceInfo& d : v4l2_->discover()) out.push_back(std::move(d));
    return out;
  }

  std::unique_ptr<Session> open(const DeviceInfo& device, std::string& error) override {
    // A "file:" id opens through a backend built on the variable's value at this moment.
    if (device.id.rfind("file:", 0) == 0) {
      auto file = env::get(kCameraFileVariable);
      if (!file) {
        error = "the device is gone";
        return nullptr;
      }
      return FileBackend(*file).open(device, error);
    }
    return v4l2_->open(device, error);
  }

 private:
  std::unique_ptr<Backend> v4l2_ = make_v4l2_backend();
};

}  // namespace

std::unique_ptr<Backend> make_file_backend(std::string path) {
  return std::make_unique<FileBackend>(std::move(path));
}

std::unique_ptr<Backend> make_linux_backend() {
  return std::make_unique<LinuxBackend>();
}

}  // namespace lv::capture
