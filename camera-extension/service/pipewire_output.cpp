#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "camera-extension/service/host.hpp"

namespace lv::camera::host {

namespace {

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

PipeWireOutput::PipeWireOutput(pw_core* core, SourceStream& source) : source_(source) {
  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Camera",
                        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                        PW_KEY_NODE_NAME, "lumivarn-camera", PW_KEY_NODE_DESCRIPTION, kDeviceName,
                        PW_KEY_NODE_NICK, kDeviceName, PW_KEY_DEVICE_ID, kDeviceUid, nullptr);
  stream_ = pw_stream_new(core, kDeviceName, props);
  if (!stream_) return;
  static pw_stream_events events = [] {
    pw_stream_events e = kEvents;
    e.state_changed = &PipeWireOutput::on_state;
    e.param_changed = &PipeWireOutput::on_param;
    return e;
  }();
  pw_stream_add_listener(stream_, &listener_, &events, this);
}

PipeWireOutput::~PipeWireOutput() {
  if (stream_) {
    spa_hook_remove(&listener_);
    pw_stream_destroy(stream_);
  }
  if (streaming_) source_.stop();
}

int PipeWireOutput::connect() {
  if (!stream_) return -errno ? -errno : -ENOMEM;
  uint8_t buf[2048];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
  spa_rectangle size = SPA_RECTANGLE(kWidth, kHeight);
  spa_fraction rate = SPA_FRACTION(30, 1), lo = SPA_FRACTION(30, 1), hi = SPA_FRACTION(60, 1);
  const spa_pod* params[std::size(kPixelFormats)];
  uint32_t n = 0;
  for (PixelFormat f : kPixelFormats) {
    spa_pod_frame frame;
    spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                        SPA_FORMAT_VIDEO_format, SPA_POD_Id(spa_format(f)), SPA_FORMAT_VIDEO_size,
                        SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
                        SPA_POD_CHOICE_RANGE_Fraction(&rate, &lo, &hi), 0);
    if (f != PixelFormat::kBGRA)
      spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_colorMatrix,
                          SPA_POD_Id(SPA_VIDEO_COLOR_MATRIX_BT601), SPA_FORMAT_VIDEO_colorRange,
                          SPA_POD_Id(SPA_VIDEO_COLOR_RANGE_16_235), 0);
    params[n++] = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &frame));
  }
  return pw_stream_connect(
      stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, n);
}

uint32_t PipeWireOutput::node_id() const {
  return stream_ ? pw_stream_get_node_id(stream_) : SPA_ID_INVALID;
}

void PipeWireOutput::on_state(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto* self = static_cast<PipeWireOutput*>(data);
  const bool streaming = state == PW_STREAM_STATE_STREAMING;
  if (streaming == self->streaming_) return;
  self->streaming_ = streaming;
  if (streaming) {
    self->source_.start();
  } else {
    // Pictures queued for consumers that left must not greet the next ones.
    pw_stream_flush(self->stream_, false);
    self->source_.stop();
  }
}

void PipeWireOutput::on_param(void* data, uint32_t id, const spa_pod* param) {
  auto* self = static_cast<PipeWireOutput*>(data);
  if (id != SPA_PARAM_Format) return;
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
    p.frame_duration_ns = kNsPerSecond * int64_t{info.framerate.denom} / info.framerate.num;
    self->source_.set_properties(p);
  }
  const FrameLayout layout = frame_layout(*self->format_, kWidth, kHeight);
  uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof(buf));
  const spa_pod* params[2];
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

void PipeWireOutput::send(const Picture& p, const Timing& t) {
  if (!stream_ || !streaming_) return;
  // Never waits: with every buffer still held by consumers the picture is dropped.
  pw_buffer* b = pw_stream_dequeue_buffer(stream_);
  if (!b) {
    ++dropped_;
    return;
  }
  spa_buffer* buf = b->buffer;
  spa_data& d = buf->datas[0];
  uint32_t written = 0;
  // Converted straight into the consumers' buffer, once per picture.
  const FrameLayout layout = frame_layout(format_.value_or(PixelFormat::kBGRA), kWidth, kHeight);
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
    h->seq = seq_++;
    h->dts_offset = 0;
  }
  pw_stream_queue_buffer(stream_, b);
  pw_stream_trigger_process(stream_);
}

}  // namespace lv::camera::host
