/*
 * Publishes the source stream as a PipeWire output node that drives its graph. connect() offers
 * every format at 30 and 60 fps. on_param records the format and rate the consumers settle on and
 * asks for buffers sized to match. on_state starts or stops the source stream as streaming begins
 * or ends. send converts each picture straight into a dequeued buffer; when none is free it copies
 * the picture and retries on a 4 ms timer. Registry events track the links leaving this node, so
 * busy marks can be cleared once no link remains and streaming has stopped.
 */
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>

#include "camera-extension/service/host.hpp"

namespace lv::camera::host {

namespace {

// A base table carrying only the version; the constructor copies it and fills in the stream
// callbacks.
const pw_stream_events kEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  return e;
}();

spa_video_format spa_format(PixelFormat f) {
  switch (f) {
    case PixelFormat::kBGRA:
      return SPA_VIDEO_FORMAT_BGRA;
    case PixelFormat::kI420:
      return SPA_VIDEO_FORMAT_I420;
    case PixelFormat::kNV12:
      return SPA_VIDEO_FORMAT_NV12;
    case PixelFormat::kYUY2:
      return SPA_VIDEO_FORMAT_YUY2;
  }
  return SPA_VIDEO_FORMAT_UNKNOWN;
}

}  // namespace

PipeWireOutput::PipeWireOutput(pw_core* core, SourceStream& source)
    : loop_(pw_context_get_main_loop(pw_core_get_context(core))), source_(source) {
  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Camera",
                        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                        PW_KEY_NODE_NAME, "lumivarn-camera", PW_KEY_NODE_DESCRIPTION, kDeviceName,
                        PW_KEY_NODE_NICK, kDeviceName, PW_KEY_DEVICE_ID, kDeviceUid, nullptr);
  stream_ = pw_stream_new(core, kDeviceName, props);
  if (!stream_) return;
  // One static table serves every instance; the `this` passed as data tells the callbacks apart.
  static pw_stream_events events = [] {
    pw_stream_events e = kEvents;
    e.state_changed = &PipeWireOutput::on_state;
    e.param_changed = &PipeWireOutput::on_param;
    e.add_buffer = &PipeWireOutput::on_add_buffer;
    e.remove_buffer = &PipeWireOutput::on_remove_buffer;
    return e;
  }();
  pw_stream_add_listener(stream_, &listener_, &events, this);
  // retry_ may be null if the loop refuses; arm_retry and the destructor check for that.
  retry_ = pw_loop_add_timer(loop_, &PipeWireOutput::on_retry, this);
  static const pw_registry_events registry_events = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = &PipeWireOutput::on_global;
    e.global_remove = &PipeWireOutput::on_global_remove;
    return e;
  }();
  // The registry reports every global, including links; on_global keeps only those from this node.
  registry_ = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  if (registry_) pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);
}

PipeWireOutput::~PipeWireOutput() {
  // The retry timer goes first so on_retry cannot run mid-teardown. Each listener is removed
  // before its object is destroyed. The source stream is stopped last, and only if it was still
  // running.
  if (retry_) pw_loop_destroy_source(loop_, retry_);
  if (registry_) {
    spa_hook_remove(&registry_listener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  }
  if (stream_) {
    spa_hook_remove(&listener_);
    pw_stream_destroy(stream_);
  }
  if (streaming_) source_.stop();
}

int PipeWireOutput::connect() {
  // The stream was not created in the constructor; this returns errno from then if it is still
  // set, else ENOMEM.
  if (!stream_) return -errno ? -errno : -ENOMEM;
  // Each format at each rate as its own entry: clients read a fixed rate
  // surely, where some misread a range. 30 first: clients that take the first
  // entry keep 30 fps.
  static constexpr int kRates[] = {30, 60};
  // 1024 bytes are budgeted per entry, so the 2 rates × 4 formats make 8 entries in 8 KiB.
  uint8_t buf[1024 * std::size(kRates) * std::size(kPixelFormats)];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
  spa_rectangle size = SPA_RECTANGLE(kWidth, kHeight);
  const spa_pod* params[std::size(kRates) * std::size(kPixelFormats)];
  uint32_t n = 0;
  // Formats form the outer loop, so the entries run BGRA@30, BGRA@60, I420@30 and onward in
  // kPixelFormats order.
  for (PixelFormat f : kPixelFormats)
    for (int r : kRates) {
      spa_fraction rate = SPA_FRACTION(static_cast<uint32_t>(r), 1);
      spa_pod_frame frame;
      spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
      spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                          SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                          SPA_FORMAT_VIDEO_format, SPA_POD_Id(spa_format(f)), SPA_FORMAT_VIDEO_size,
                          SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
                          SPA_POD_Fraction(&rate), 0);
      // Colour matrix and range are set only on YUV entries, matching the BT.601 limited range
      // that convert_picture produces.
      if (f != PixelFormat::kBGRA)
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_colorMatrix,
                            SPA_POD_Id(SPA_VIDEO_COLOR_MATRIX_BT601), SPA_FORMAT_VIDEO_colorRange,
                            SPA_POD_Id(SPA_VIDEO_COLOR_RANGE_16_235), 0);
      const auto* pod = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame));
      if (!pod) return -ENOSPC;  // the buffer above is too small for the entries
      params[n++] = pod;
    }
  // As driver, the node paces its graph, which is why write triggers each cycle. MAP_BUFFERS makes
  // d.data a mapped pointer that can be written to.
  return pw_stream_connect(
      stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, n);
}

uint32_t PipeWireOutput::node_id() const {
  return stream_ ? pw_stream_get_node_id(stream_) : SPA_ID_INVALID;
}

void PipeWireOutput::on_state(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto* self = static_cast<PipeWireOutput*>(data);
  // Only changes into or out of streaming matter; repeated states are ignored.
  const bool streaming = state == PW_STREAM_STATE_STREAMING;
  if (streaming == self->streaming_) return;
  self->streaming_ = streaming;
  if (streaming) {
    self->source_.start();
  } else {
    // Pictures queued for consumers that left must not greet the next ones.
    pw_stream_flush(self->stream_, false);
    // A kept picture is discarded here without being counted as dropped.
    self->retries_left_ = 0;
    self->arm_retry(false);
    self->clear_stale_marks();
    self->source_.stop();
  }
}

void PipeWireOutput::on_param(void* data, uint32_t id, const spa_pod* param) {
  auto* self = static_cast<PipeWireOutput*>(data);
  if (id != SPA_PARAM_Format) return;
  // The old format is cleared first, so a failed parse leaves none, and write then marks each
  // buffer corrupted.
  self->format_.reset();
  if (!param) return;  // the format was cleared: the next consumers settle anew
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  for (PixelFormat f : kPixelFormats)
    if (spa_format(f) == info.format) self->format_ = f;
  if (!self->format_) return;
  // The rate the consumers settled on is the stream's frame duration.
  if (info.framerate.num > 0 && info.framerate.denom > 0) {
    StreamProperties p;
    // For example, 30/1 gives kNsPerSecond / 30 per frame, and 60/1 half that.
    p.frame_duration_ns = kNsPerSecond * int64_t{info.framerate.denom} / info.framerate.num;
    self->source_.set_properties(p);
  }
  // For NV12 at 1920 × 1080 this is 3,110,400 bytes with stride 1920.
  const FrameLayout layout = frame_layout(*self->format_, kWidth, kHeight);
  uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
  const spa_pod* params[2];
  // This asks for 4 buffers (2 to 8 allowed), each one memfd block of the layout's size and
  // stride, plus a header meta for pts and seq.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
      SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int>(layout.bytes)), SPA_PARAM_BUFFERS_stride,
      SPA_POD_Int(static_cast<int>(layout.stride)), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
      SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  pw_stream_update_params(self->stream_, params, 2);
}

void PipeWireOutput::on_add_buffer(void* data, pw_buffer* b) {
  // buffers_ mirrors the stream's current buffers, so clear_stale_marks can walk them.
  static_cast<PipeWireOutput*>(data)->buffers_.push_back(b);
}

void PipeWireOutput::on_remove_buffer(void* data, pw_buffer* b) {
  auto& v = static_cast<PipeWireOutput*>(data)->buffers_;
  v.erase(std::remove(v.begin(), v.end(), b), v.end());
}

void PipeWireOutput::on_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                               const spa_dict* props) {
  auto* self = static_cast<PipeWireOutput*>(data);
  if (!props || std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0) return;
  const char* out = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
  const uint32_t node = self->node_id();
  // A link names its output node as a decimal string, so the node id is compared in that form.
  // Before connect the id is invalid and no link is kept.
  if (out && node != SPA_ID_INVALID && std::to_string(node) == out) self->links_.push_back(id);
}

void PipeWireOutput::on_global_remove(void* data, uint32_t id) {
  auto* self = static_cast<PipeWireOutput*>(data);
  auto& v = self->links_;
  const auto it = std::find(v.begin(), v.end(), id);
  if (it == v.end()) return;
  v.erase(it);
  // Removing the last link may leave marks with no holder left to clear them.
  self->clear_stale_marks();
}

void PipeWireOutput::clear_stale_marks() {
  // Only with no consumer linked and nothing sent: every mark left is stale.
  if (streaming_ || !links_.empty()) return;
  for (pw_buffer* b : buffers_)
    if (auto* busy = static_cast<spa_meta_busy*>(
            spa_buffer_find_meta_data(b->buffer, SPA_META_Busy, sizeof(spa_meta_busy))))
      __atomic_store_n(&busy->count, 0, __ATOMIC_SEQ_CST);
}

void PipeWireOutput::send(const Picture& p, const Timing& t) {
  // Pictures that arrive while not streaming are ignored and not counted.
  if (!stream_ || !streaming_) return;
  // A new picture supersedes one still waiting for a buffer, and the waiting one counts as
  // dropped.
  if (retries_left_ > 0) ++dropped_;  // the kept picture is replaced
  retries_left_ = 0;
  if (write(p, t)) {
    arm_retry(false);
    return;
  }
  // Never waits: every buffer is still held by consumers, so the picture is
  // kept for a moment.
  keep(p, t);
}

void PipeWireOutput::keep(const Picture& p, const Timing& t) {
  // A picture with no data, an empty size or rows shorter than its width × 4 cannot be copied, so
  // it is counted as dropped.
  if (!p.data || p.width <= 0 || p.height <= 0 || p.stride < size_t(p.width) * 4) {
    ++dropped_;
    return;
  }
  held_.width = p.width;
  held_.height = p.height;
  // The kept copy has tight rows, so source padding is not stored.
  held_.stride = size_t(p.width) * 4;
  held_.bytes.resize(held_.stride * size_t(p.height));
  for (int y = 0; y < p.height; ++y)
    std::memcpy(held_.bytes.data() + size_t(y) * held_.stride, p.data + size_t(y) * p.stride,
                held_.stride);
  held_timing_ = t;
  // 125 retries at 4 ms each allow half a second before the picture is given up.
  retries_left_ = kRetries;
  arm_retry(true);
}

void PipeWireOutput::arm_retry(bool on) {
  if (!retry_) return;
  // 4,000,000 ns fits in tv_nsec. When off, both fields are zero, which disarms the timer.
  timespec value{0, on ? kRetryInterval : 0}, interval{0, on ? kRetryInterval : 0};
  pw_loop_update_timer(loop_, retry_, &value, &interval, false);
}

void PipeWireOutput::on_retry(void* data, uint64_t) {
  auto* self = static_cast<PipeWireOutput*>(data);
  // The timer stops itself if nothing is kept or streaming has ended.
  if (self->retries_left_ <= 0 || !self->streaming_) {
    self->arm_retry(false);
    return;
  }
  if (self->write(self->held_.view(), self->held_timing_)) {
    self->retries_left_ = 0;
  } else if (--self->retries_left_ == 0) {
    ++self->dropped_;
  }
  if (self->retries_left_ == 0) self->arm_retry(false);
}

bool PipeWireOutput::write(const Picture& p, const Timing& t) {
  pw_buffer* b = pw_stream_dequeue_buffer(stream_);
  if (!b) return false;
  spa_buffer* buf = b->buffer;
  spa_data& d = buf->datas[0];
  uint32_t written = 0;
  // Converted straight into the consumers' buffer, once per picture.
  const FrameLayout layout = frame_layout(format_.value_or(PixelFormat::kBGRA), kWidth, kHeight);
  // If there is no format, no mapping, a size other than kWidth × kHeight, or a failed conversion,
  // the buffer is still queued, with size 0 and flagged corrupted. write still returns true, so
  // such a picture is never kept for retry.
  if (format_ && d.data && p.width == kWidth && p.height == kHeight &&
      convert_picture(p, *format_, static_cast<uint8_t*>(d.data), d.maxsize))
    written = static_cast<uint32_t>(layout.bytes);
  d.chunk->stride = static_cast<int32_t>(layout.stride);
  d.chunk->offset = 0;
  d.chunk->size = written;
  d.chunk->flags = written ? 0 : SPA_CHUNK_FLAG_CORRUPTED;
  if (auto* h = static_cast<spa_meta_header*>(
          spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)))) {
    h->pts = t.pts_ns;
    h->flags = 0;
    // seq_ counts every queued buffer, corrupted ones included.
    h->seq = seq_++;
    h->dts_offset = 0;
  }
  pw_stream_queue_buffer(stream_, b);
  // As the driver, the node starts a graph cycle itself so the queued buffer reaches consumers.
  pw_stream_trigger_process(stream_);
  return true;
}

}  // namespace lv::camera::host
