#include "support/video_reader.hpp"

#include <sys/stat.h>

#include <array>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <opencv2/core.hpp>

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
    if (avformat_find_stream_info(fmt, nullptr) < 0) return false;
    stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) return false;
    const AVCodecParameters* par = fmt->streams[stream]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec || !(dec = avcodec_alloc_context3(codec))) return false;
    if (avcodec_parameters_to_context(dec, par) < 0) return false;
    dec->thread_count = threads;
    dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (avcodec_open2(dec, codec, nullptr) < 0) return false;
    pkt = av_packet_alloc();
    frame = av_frame_alloc();
    rotation = display_rotation(fmt->streams[stream]);
    return pkt && frame;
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

  // The next decoded frame into `frame`; false at the end or on an error.
  bool decode() {
    for (;;) {
      const int r = avcodec_receive_frame(dec, frame);
      if (r == 0) return true;
      if (r != AVERROR(EAGAIN) || drained) return false;
      const int got = av_read_frame(fmt, pkt);
      if (got < 0) {
        drained = true;
        if (avcodec_send_packet(dec, nullptr) < 0) return false;
        continue;
      }
      const bool ours = pkt->stream_index == stream;
      const int sent = ours ? avcodec_send_packet(dec, pkt) : 0;
      av_packet_unref(pkt);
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
    if (!dec || !decode()) return {false, cv::Mat()};
    const int w = frame->width, h = frame->height;
    // Converted at the coded size as cv::VideoCapture does (swscale picks
    // its path by the size), then cut to the picture.
    const int cw = dec->coded_width >= w ? dec->coded_width : w;
    const int ch = dec->coded_height >= h ? dec->coded_height : h;
    if (w <= 0 || h <= 0 || frame->format < 0) return {false, cv::Mat()};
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

bool VideoReader::rewind() {
  return d_->rewind();
}

void VideoReader::release() {
  d_->close();
}

}  // namespace lv
