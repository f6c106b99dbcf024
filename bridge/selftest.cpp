// The camera self-test as a PipeWire consumer of the "Video/Source" node
// described "Tarvin Camera".
#include "bridge/selftest.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <thread>

#include "bridge/bridge.hpp"
#include "bridge/lumivarn_bridge.h"
#include "support/fileio.hpp"

namespace lv::bridge {

namespace {

// Byte distance between samples. A 1920x1080 BGRA frame of 8294400 bytes gives 2024 offsets. Since
// 4099 ≡ 3 (mod 4), successive samples cycle through the four byte positions, so every fourth
// sample lands on alpha and is skipped, leaving 1518.
constexpr size_t kSampleStep = 4099;
constexpr uint8_t kPlaceholderGrey = 28;
constexpr const char* kCameraName = "Tarvin Camera";

}  // namespace

// Every call counts a frame, even one with null data. A null frame returns before sampling, so
// prev still holds the last real frame's samples.
void count_frame(FrameCounts& c, const uint8_t* data, size_t size, size_t stride, size_t width) {
  ++c.frames;
  if (!data) return;
  const size_t row_bytes = width * 4;
  std::vector<uint8_t> samples;
  samples.reserve(size / kSampleStep + 1);
  for (size_t off = 0; off < size; off += kSampleStep) {
    // A stride of 0 treats the buffer as one unpadded row, so only the alpha test can reject a
    // sample.
    const size_t in_row = stride ? off % stride : off;
    if (in_row >= row_bytes || in_row % 4 == 3) continue;  // padding or alpha
    samples.push_back(data[off]);
  }
  const size_t n = samples.size();
  size_t grey = 0;
  for (uint8_t s : samples) grey += s == kPlaceholderGrey;
  // The test is strict under integer division: for n = 1518, 9*1518/10 = 1366, so 1367 grey
  // samples are needed. A frame with no samples never counts.
  if (grey > 9 * n / 10) ++c.placeholder;
  // Only the shorter of the two sample lists is compared, but the sum is divided by this frame's
  // count. The first frame only sets prev.
  if (c.has_prev && n > 0) {
    const size_t m = std::min(n, c.prev.size());
    uint64_t sum = 0;
    for (size_t i = 0; i < m; ++i)
      sum += static_cast<uint64_t>(std::abs(int(c.prev[i]) - int(samples[i])));
    // Strictly above half a level: with 1518 samples the summed difference must exceed 759, so
    // exactly 0.5 is not a change.
    if (static_cast<double>(sum) / static_cast<double>(n) > 0.5) ++c.changed;
  }
  c.prev = std::move(samples);
  c.has_prev = true;
}

// The rate is 0 when seconds is not positive. The change denominator is frames minus one, floored
// at 0. snprintf cuts the text at 511 characters before the note is appended.
std::string selftest_line(int frames, double seconds, const std::string& size, int changed,
                          int placeholder, const std::string& note) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "selftest: %d frames in %.0f s (%.1f fps) %s, changed %d/%d, placeholder %d",
                frames, seconds, seconds > 0 ? frames / seconds : 0.0, size.c_str(), changed,
                std::max(frames - 1, 0), placeholder);
  // Adding a std::string to the char array builds a new std::string.
  return buf + note;
}

// Only double quotes and backslashes are escaped; every other byte is copied as is.
std::string name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char ch : names[i]) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  return out + "]";
}

// State shared by the caller's thread and the PipeWire loop thread. The callbacks run on the loop
// thread, while the caller touches the fields only under the loop lock or after teardown.
struct CameraSelfTest::Impl {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook registry_listener{}, core_listener{}, stream_listener{};
  pw_stream* stream = nullptr;
  // Sequence number of the core sync sent in open. synced is set by its done reply or by any core
  // error.
  int sync_seq = -1;
  bool synced = false;

  struct Node {
    uint32_t id;
    std::string name;
    std::string serial;
  };
  // Every Video/Source node, in registry order, with a display name and the serial used as the
  // stream target.
  std::vector<Node> cameras;

  std::string png_path;
  double seconds = 5;
  // The negotiated format, parsed in on_param. on_process reads the frame width and height from
  // it.
  spa_video_info_raw format{};

  // Filled on the loop thread, read after it stopped.
  FrameCounts counts;
  std::vector<uint8_t> last;
  size_t last_stride = 0;
  uint32_t last_w = 0, last_h = 0;
  std::string size;

  // Keeps Video/Source nodes only. The name falls back from description to nick to node name, then
  // to "". The serial falls back to the id written as text.
  static void on_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                        const spa_dict* props) {
    auto* self = static_cast<Impl*>(data);
    if (!props || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
    const char* cls = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    if (!cls || std::strcmp(cls, "Video/Source") != 0) return;
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
    if (!name) name = spa_dict_lookup(props, PW_KEY_NODE_NICK);
    if (!name) name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
    self->cameras.push_back({id, name ? name : "", serial ? serial : std::to_string(id)});
  }
  // Only the reply to this object's own sync ends the wait in open.
  static void on_done(void* data, uint32_t id, int seq) {
    auto* self = static_cast<Impl*>(data);
    if (id == PW_ID_CORE && seq == self->sync_seq) {
      self->synced = true;
      pw_thread_loop_signal(self->loop, false);
    }
  }
  // Any core error also ends the wait, so open does not sit out the full three seconds.
  static void on_error(void* data, uint32_t id, int, int, const char*) {
    auto* self = static_cast<Impl*>(data);
    if (id == PW_ID_CORE) {
      self->synced = true;  // nothing more will come
      pw_thread_loop_signal(self->loop, false);
    }
  }
  static void on_param(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(data);
    if (param && id == SPA_PARAM_Format) spa_format_video_raw_parse(param, &self->format);
  }
  // Runs on the loop thread for each buffer. The chunk offset and size are clamped to maxsize, so
  // a bad chunk cannot reach past the mapped data. The stride falls back to width*4 when the chunk
  // reports none. The buffer is requeued whether or not it held data.
  static void on_process(void* data) {
    auto* self = static_cast<Impl*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(self->stream);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    if (d.data && d.chunk) {
      const size_t off = std::min<size_t>(d.chunk->offset, d.maxsize);
      const size_t size = std::min<size_t>(d.chunk->size, d.maxsize - off);
      const uint32_t w = self->format.size.width, h = self->format.size.height;
      const size_t stride = d.chunk->stride > 0 ? size_t(d.chunk->stride) : size_t{w} * 4;
      const auto* bytes = static_cast<const uint8_t*>(d.data) + off;
      count_frame(self->counts, bytes, size, stride, w);
      self->size = std::to_string(w) + "x" + std::to_string(h);
      self->last.assign(bytes, bytes + size);
      self->last_stride = stride;
      self->last_w = w;
      self->last_h = h;
    }
    pw_stream_queue_buffer(self->stream, b);
  }

  // Destroys the stream, the registry and the core under the loop lock, removing each hook before
  // its object. Every pointer is nulled, so finish and the destructor can both call this.
  void teardown() {
    if (loop) pw_thread_loop_lock(loop);
    if (stream) {
      spa_hook_remove(&stream_listener);
      pw_stream_destroy(stream);
      stream = nullptr;
    }
    if (registry) {
      spa_hook_remove(&registry_listener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
      registry = nullptr;
    }
    if (core) {
      spa_hook_remove(&core_listener);
      pw_core_disconnect(core);
      core = nullptr;
    }
    if (loop) pw_thread_loop_unlock(loop);
    // Stopping joins the loop thread, so no callback runs after this line and counts and last can
    // be read.
    if (loop) pw_thread_loop_stop(loop);
    if (context) pw_context_destroy(context);
    context = nullptr;
    if (loop) pw_thread_loop_destroy(loop);
    loop = nullptr;
  }
};

// PipeWire is initialised once for each self-test object made.
CameraSelfTest::CameraSelfTest() : impl_(std::make_unique<Impl>()) {
  pw_init(nullptr, nullptr);
}

CameraSelfTest::~CameraSelfTest() {
  impl_->teardown();
}

// Opens synchronously on the caller's thread. If the context or connection fails, the camera list
// stays empty and the result is the "not in the camera list ([])" line. Every return path leaves
// the loop unlocked.
std::optional<std::string> CameraSelfTest::open(const std::string& png_path, double seconds) {
  Impl& m = *impl_;
  m.png_path = png_path;
  m.seconds = seconds;
  m.loop = pw_thread_loop_new("lumivarn.selftest", nullptr);
  if (!m.loop) return "selftest: cannot open Tarvin Camera: " + std::string(std::strerror(errno));
  m.context = pw_context_new(pw_thread_loop_get_loop(m.loop), nullptr, 0);
  pw_thread_loop_start(m.loop);
  pw_thread_loop_lock(m.loop);
  m.core = m.context ? pw_context_connect(m.context, nullptr, 0) : nullptr;
  if (m.core) {
    static const pw_registry_events reg_events = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global = &Impl::on_global;
      return e;
    }();
    static const pw_core_events core_events = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.done = &Impl::on_done;
      e.error = &Impl::on_error;
      return e;
    }();
    pw_core_add_listener(m.core, &m.core_listener, &core_events, &m);
    m.registry = pw_core_get_registry(m.core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(m.registry, &m.registry_listener, &reg_events, &m);
    m.sync_seq = pw_core_sync(m.core, PW_ID_CORE, 0);
    // The camera list is complete once the server answered the sync.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The timed wait releases the loop lock while it waits, so the registry and core callbacks can
    // run. The total wait is about three seconds at most.
    while (!m.synced && std::chrono::steady_clock::now() < end)
      pw_thread_loop_timed_wait(m.loop, 1);
  }
  const Impl::Node* cam = nullptr;
  std::vector<std::string> names;
  for (const auto& n : m.cameras) {
    names.push_back(n.name);
    // The first node whose name matches the camera name exactly is chosen.
    if (!cam && n.name == kCameraName) cam = &n;
  }
  if (!cam) {
    pw_thread_loop_unlock(m.loop);
    return "selftest: Tarvin Camera is not in the camera list (" + name_list(names) + ")";
  }
  m.stream = pw_stream_new(m.core, "lumivarn-selftest",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                             "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                                             PW_KEY_TARGET_OBJECT, cam->serial.c_str(), nullptr));
  // When the stream cannot be made, the reported error is ENOMEM's text.
  int res = -ENOMEM;
  if (m.stream) {
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.param_changed = &Impl::on_param;
      e.process = &Impl::on_process;
      return e;
    }();
    pw_stream_add_listener(m.stream, &m.stream_listener, &events, &m);
    uint8_t buf[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
    // Offers BGRA only, at any size from 1x1 to 8192x8192 (default 1920x1080) and any rate up to
    // 1000 fps (default 30).
    spa_rectangle def = SPA_RECTANGLE(1920, 1080), lo = SPA_RECTANGLE(1, 1),
                  hi = SPA_RECTANGLE(8192, 8192);
    spa_fraction rdef = SPA_FRACTION(30, 1), rlo = SPA_FRACTION(0, 1), rhi = SPA_FRACTION(1000, 1);
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRA), SPA_FORMAT_VIDEO_size,
        SPA_POD_CHOICE_RANGE_Rectangle(&def, &lo, &hi), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rdef, &rlo, &rhi)))};
    // MAP_BUFFERS makes d.data point at mapped memory in on_process. A negative result is a
    // negative errno, turned into text below.
    res = pw_stream_connect(
        m.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
  }
  pw_thread_loop_unlock(m.loop);
  if (res < 0) return "selftest: cannot open Tarvin Camera: " + std::string(std::strerror(-res));
  return std::nullopt;
}

// The PNG is written only when last holds at least stride*(h-1) + w*4 bytes. For 1920x1080 with
// stride 7680, that is 7680*1079 + 7680 = 8294400.
std::string CameraSelfTest::finish() {
  Impl& m = *impl_;
  // Stopping the loop waits for a frame being analysed.
  m.teardown();
  std::string note;
  if (!m.last.empty() && m.last_w > 0 && m.last_h > 0 &&
      m.last.size() >= m.last_stride * (m.last_h - 1) + size_t{m.last_w} * 4) {
    try {
      // The Mat wraps last's bytes with the buffer's stride and does not copy them.
      cv::Mat img(static_cast<int>(m.last_h), static_cast<int>(m.last_w), CV_8UC4, m.last.data(),
                  m.last_stride);
      std::vector<uchar> png;
      if (cv::imencode(".png", img, png)) {
        fileio::write_atomic(m.png_path, std::span<const unsigned char>(png.data(), png.size()));
        note = ", last frame " + std::filesystem::path(m.png_path).filename().string();
      }
    } catch (const std::exception&) {
      // An exception from encoding or writing leaves the counts line without the last-frame note.
      note.clear();  // not written: the line goes without the note
    }
  }
  // The line reports the requested duration, not a measured one.
  return selftest_line(m.counts.frames, m.seconds, m.size, m.counts.changed, m.counts.placeholder,
                       note);
}

namespace {

std::mutex result_mu;
std::string result_text;
// The newest test. A test's own thread keeps it alive after it is replaced here.
std::shared_ptr<CameraSelfTest> current;

void set_result(std::string text) {
  std::lock_guard lk(result_mu);
  result_text = std::move(text);
}

}  // namespace

// Sets "running" before opening, so a poll during open sees it. A failed open writes its failure
// line at once. Otherwise a detached thread sleeps for `seconds`, then writes finish's line. Each
// test writes its own line, so when two overlap the one that ends last is shown.
void selftest_start(const std::string& png_path, double seconds) {
  auto test = std::make_shared<CameraSelfTest>();
  {
    std::lock_guard lk(result_mu);
    current = test;  // a running older test keeps itself alive until it ends
    result_text = "running";
  }
  if (auto failed = test->open(png_path, seconds)) {
    set_result(*failed);
    return;
  }
  std::thread([test, seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    set_result(test->finish());
  }).detach();
}

std::string selftest_result() {
  std::lock_guard lk(result_mu);
  return result_text;
}

}  // namespace lv::bridge

extern "C" {
// A null path becomes "", and the run lasts 5 s.
__attribute__((visibility("default"))) void lv_selftest_start(const char* png_path) {
  lv::bridge::selftest_start(png_path ? png_path : "", 5.0);
}
// The line is copied into a heap text, which the caller releases with lv_free.
__attribute__((visibility("default"))) char* lv_selftest_result(void) {
  return lv::bridge::heap_text(lv::bridge::selftest_result());
}
}
