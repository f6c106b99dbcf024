#include "support/video_reader.hpp"

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <opencv2/core.hpp>

#include "support/frame_limit.hpp"
#include "support/process.hpp"

namespace lv {

namespace {

constexpr size_t POOL = 8;  // output buffers kept for reuse

double rate(AVRational r) {
  return r.num > 0 && r.den > 0 ? av_q2d(r) : 0.0;
}

// Whether nothing but the pool holds `m` any more. The count is changed
// atomically by other threads' Mat copies, so it is read atomically too.
bool unused(const cv::Mat& m) {
  return m.u && __atomic_load_n(&m.u->refcount, __ATOMIC_ACQUIRE) == 1;
}

// The buffer of `f` that holds `p`, or null.
const AVBufferRef* holder(const AVFrame* f, const uint8_t* p) {
  auto in = [p](const AVBufferRef* b) { return b && p >= b->data && p < b->data + b->size; };
  for (const AVBufferRef* b : f->buf)
    if (in(b)) return b;
  for (int i = 0; i < f->nb_extended_buf; ++i)
    if (in(f->extended_buf[i])) return f->extended_buf[i];
  return nullptr;
}

// Whether every plane of `f` holds `rows` rows of `cols` pixels inside its
// own buffer, so that swscale may read that much of it.
bool holds(const AVFrame* f, int cols, int rows) {
  const auto fmt = AVPixelFormat(f->format);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
  if (!d || (d->flags & AV_PIX_FMT_FLAG_HWACCEL)) return false;
  int need[4] = {0, 0, 0, 0};
  if (av_image_fill_linesizes(need, fmt, cols) < 0) return false;
  const int planes = av_pix_fmt_count_planes(fmt);
  for (int p = 0; p < planes && p < 4; ++p) {
    if (need[p] <= 0) continue;
    if (!f->data[p] || f->linesize[p] < need[p]) return false;
    const bool chroma = (p == 1 || p == 2) && !(d->flags & AV_PIX_FMT_FLAG_RGB);
    const int64_t plane_rows = chroma ? AV_CEIL_RSHIFT(int64_t{rows}, d->log2_chroma_h) : rows;
    const AVBufferRef* b = holder(f, f->data[p]);
    if (!b || plane_rows <= 0) return false;
    const int64_t end =
        (f->data[p] - b->data) + int64_t{f->linesize[p]} * (plane_rows - 1) + need[p];
    if (end > int64_t(b->size)) return false;
  }
  return true;
}

}  // namespace

struct VideoReader::Impl {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* sws = nullptr;
  int stream = -1;
  int threads = 1;
  int rotation = 0;      // clockwise degrees the picture is turned by to be shown upright
  bool drained = false;  // the demuxer ended and the decoder was told
  std::array<cv::Mat, POOL> pool;
  // Why the header or a frame was refused by the frame limit. The decoder's
  // threads may write it while they allocate frames.
  std::mutex refused_mu;
  std::string refused;

  void refuse(const std::string& why) {
    std::lock_guard lock(refused_mu);
    if (refused.empty()) refused = why;
  }

  // Every frame's size is checked before its pixels are allocated. The
  // buffer asked for is the coded size; the picture's is the context's.
  static int get_buffer(AVCodecContext* c, AVFrame* f, int flags) {
    if (const auto why = frame_limit::refusal(c->width, c->height)) {
      static_cast<Impl*>(c->opaque)->refuse(*why);
      return AVERROR(ERANGE);
    }
    return avcodec_default_get_buffer2(c, f, flags);
  }

  ~Impl() { close(); }

  void close() {
    sws_freeContext(sws);
    sws = nullptr;
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    stream = -1;
    for (cv::Mat& m : pool) m.release();
  }

  bool open(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (avformat_open_input(&fmt, process::ffmpeg_path(path).c_str(), nullptr, nullptr) < 0)
      return false;
    // A size the container states is checked before anything is decoded;
    // the probe's decoders are bound as ours are.
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
      if (header_refused(fmt->streams[i])) return false;
    std::vector<AVDictionary*> probe(fmt->nb_streams, nullptr);
    for (AVDictionary*& o : probe)
      av_dict_set_int(&o, "max_pixels", frame_limit::kDecoderMaxPixels, 0);
    const int probed = avformat_find_stream_info(fmt, probe.data());
    for (AVDictionary*& o : probe) av_dict_free(&o);
    if (probed < 0) return false;
    stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0 || header_refused(fmt->streams[stream])) return false;
    const AVCodecParameters* par = fmt->streams[stream]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec || !(dec = avcodec_alloc_context3(codec))) return false;
    if (avcodec_parameters_to_context(dec, par) < 0) return false;
    dec->thread_count = threads;
    dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    // The decoder refuses a frame far beyond the limit before it allocates
    // anything for it; each frame's buffer is asked for through get_buffer,
    // which holds the exact limit.
    dec->max_pixels = frame_limit::kDecoderMaxPixels;
    dec->opaque = this;
    // The decoder's own complaints (a damaged packet concealed, a buffer
    // refused above) stay off the error output: the reader's callers say in
    // one line what matters.
    dec->log_level_offset = AV_LOG_VERBOSE - AV_LOG_ERROR;
    dec->get_buffer2 = get_buffer;
#if FF_API_THREAD_SAFE_CALLBACKS
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    dec->thread_safe_callbacks = 1;  // get_buffer only takes a lock
#pragma GCC diagnostic pop
#endif
    if (avcodec_open2(dec, codec, nullptr) < 0) return false;
    pkt = av_packet_alloc();
    frame = av_frame_alloc();
    rotation = display_rotation(fmt->streams[stream]);
    return pkt && frame;
  }

  // Whether a video stream's header states a size beyond the frame limit
  // (a cover picture is not a frame of the clip).
  bool header_refused(const AVStream* s) {
    const AVCodecParameters* par = s->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_VIDEO || (s->disposition & AV_DISPOSITION_ATTACHED_PIC))
      return false;
    const auto why = frame_limit::refusal(par->width, par->height);
    if (why) refuse(*why);
    return why.has_value();
  }

  // Phone clips are stored sideways with a display matrix; they are turned
  // upright as cv::VideoCapture turns them. Only quarter turns count.
  static int display_rotation(const AVStream* s) {
    const uint8_t* m = av_stream_get_side_data(s, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (!m) return 0;
    // A degenerate matrix gives NaN.
    const double angle = av_display_rotation_get(reinterpret_cast<const int32_t*>(m));
    if (!std::isfinite(angle)) return 0;
    const int cw = ((static_cast<int>(std::lround(angle)) % 360) + 360) % 360;
    return cw == 90 || cw == 180 || cw == 270 ? cw : 0;
  }

  // Whether the decoder met a frame beyond the frame limit. A frame far
  // beyond it is refused by the decoder's own max_pixels before a buffer is
  // asked for: its size is then the decoder's, read after the error.
  bool refused_frame() {
    if (const auto why = frame_limit::refusal(dec->width, dec->height)) refuse(*why);
    return was_refused();
  }

  bool was_refused() {
    std::lock_guard lock(refused_mu);
    return !refused.empty();
  }

  // The next decoded frame into `frame`; false at the end, on an error or at
  // a frame beyond the frame limit.
  bool decode() {
    for (;;) {
      const int r = avcodec_receive_frame(dec, frame);
      if (r == 0) return true;
      if (r != AVERROR(EAGAIN) || drained) {
        if (r != AVERROR_EOF) refused_frame();
        return false;
      }
      const int got = av_read_frame(fmt, pkt);
      if (got < 0) {
        drained = true;
        if (avcodec_send_packet(dec, nullptr) < 0) return false;
        continue;
      }
      const bool ours = pkt->stream_index == stream;
      const int sent = ours ? avcodec_send_packet(dec, pkt) : 0;
      av_packet_unref(pkt);
      if (sent < 0 && refused_frame()) return false;
      // A damaged packet is skipped as cv::VideoCapture skips it.
      if (sent < 0 && sent != AVERROR_INVALIDDATA) return false;
    }
  }

  // A buffer of rows x cols BGR no one else holds: a pooled one, else new.
  cv::Mat buffer(int rows, int cols) {
    for (cv::Mat& m : pool)
      if (m.rows == rows && m.cols == cols && unused(m)) return m;
    for (cv::Mat& m : pool)
      if (m.empty() || unused(m)) {
        m.create(rows, cols, CV_8UC3);
        return m;
      }
    return cv::Mat(rows, cols, CV_8UC3);
  }

  std::pair<bool, cv::Mat> read() {
    // A refused stream stays refused: its frames end at the refusal.
    if (!dec || was_refused() || !decode()) return {false, cv::Mat()};
    const int w = frame->width, h = frame->height;
    if (w <= 0 || h <= 0 || frame->format < 0) return {false, cv::Mat()};
    if (const auto why = frame_limit::refusal(w, h)) {
      refuse(*why);
      return {false, cv::Mat()};
    }
    // Converted at the coded size as cv::VideoCapture does (swscale picks
    // its path by the size), then cut to the picture; but only while the
    // frame is the decoder's size and its buffers hold that much. A stream
    // that changes size mid-way is converted at each frame's own size.
    int cw = w, ch = h;
    if (w == dec->width && h == dec->height && dec->coded_width >= w && dec->coded_height >= h &&
        holds(frame, dec->coded_width, dec->coded_height)) {
      cw = dec->coded_width;
      ch = dec->coded_height;
    }
    sws = sws_getCachedContext(sws, cw, ch, AVPixelFormat(frame->format), cw, ch, AV_PIX_FMT_BGR24,
                               SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws) return {false, cv::Mat()};
    cv::Mat out = buffer(ch, cw);
    uint8_t* dst[4] = {out.data, nullptr, nullptr, nullptr};
    const int dst_step[4] = {int(out.step[0]), 0, 0, 0};
    sws_scale(sws, frame->data, frame->linesize, 0, ch, dst, dst_step);
    av_frame_unref(frame);
    cv::Mat picture = out(cv::Rect(0, 0, w, h));
    if (rotation != 0) {
      cv::Mat upright;
      cv::rotate(picture, upright,
                 rotation == 90    ? cv::ROTATE_90_CLOCKWISE
                 : rotation == 180 ? cv::ROTATE_180
                                   : cv::ROTATE_90_COUNTERCLOCKWISE);
      return {true, upright};
    }
    return {true, picture.isContinuous() ? picture : picture.clone()};
  }

  bool rewind() {
    if (!dec) return false;
    const AVStream* s = fmt->streams[stream];
    const int64_t start = s->start_time != AV_NOPTS_VALUE ? s->start_time : 0;
    if (av_seek_frame(fmt, stream, start, AVSEEK_FLAG_BACKWARD) < 0) return false;
    avcodec_flush_buffers(dec);
    drained = false;
    return true;
  }
};

VideoReader::VideoReader(const std::string& path, int threads) : d_(std::make_unique<Impl>()) {
  d_->threads = threads > 0 ? threads : process::usable_cores();
  if (!d_->open(path)) d_->close();
}

VideoReader::~VideoReader() = default;

bool VideoReader::is_open() const {
  return d_->dec != nullptr;
}

cv::Size VideoReader::size() const {
  if (!d_->dec) return {0, 0};
  const AVCodecParameters* par = d_->fmt->streams[d_->stream]->codecpar;
  if (d_->rotation == 90 || d_->rotation == 270) return {par->height, par->width};
  return {par->width, par->height};
}

double VideoReader::fps() const {
  if (!d_->dec) return 0.0;
  const AVStream* s = d_->fmt->streams[d_->stream];
  const double avg = rate(s->avg_frame_rate);
  return avg > 0 ? avg : rate(s->r_frame_rate);
}

int VideoReader::threads() const {
  return d_->threads;
}

std::pair<bool, cv::Mat> VideoReader::read() {
  return d_->read();
}

std::string VideoReader::refusal() const {
  std::lock_guard lock(d_->refused_mu);
  return d_->refused;
}

bool VideoReader::rewind() {
  return d_->rewind();
}

void VideoReader::release() {
  d_->close();
}

}  // namespace lv
