// The engine's local HTTP server on 127.0.0.1 with its preview encoder:
// control commands, "/dump", the "/frame_small" long-poll, two viewer pages
// and three MJPEG streams. One GET per connection, HTTP/1.0, a thread per
// connection up to a bound; only the kinds of JPEG someone watches are encoded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/proto/feedhost/engine_context.hpp"

namespace lv::feedhost {

// The status bar across the top of a picture: 44 rows and the text at scale
// 1 (a full-size frame), everything scaled by `scale` for a smaller picture.
void draw_status_bar(cv::Mat& picture, const std::string& bar, double scale = 1.0);

class LiveWebServer {
 public:
  enum Kind { VIEW = 0, CLEAN = 1, SMALL = 2 };

  static const std::string_view PAGE;
  static const std::string_view OBS_PAGE;

  // Bounds on what local clients may hold. Past `connections` open
  // connections, the one that has spent longest sending its request head is
  // closed to make room (503 when every one is already being answered); a
  // stream beyond `viewers` gets 503; a head not complete within `head_time`
  // is answered 408. Control requests so stay answerable under any load.
  // A "/dump" stops counting as a connection once its head is read: one that
  // comes while a dump is being written takes that dump's answer, and past
  // `dumps` waiting requests a further one gets 503.
  struct Limits {
    int connections = 64;
    int viewers = 16;
    std::chrono::milliseconds head_time{10000};
    int dumps = 256;
  };

  // Binds 127.0.0.1:port (0: a free port, see port()) with address reuse and
  // starts serving, and the encoder thread. Throws std::system_error when the
  // port cannot be bound. Requests must name this server in Host
  // (127.0.0.1 or localhost, with this server's port or none) and come from
  // no other site (Origin, Sec-Fetch-Site, each at most once), else 403.
  // Control requests, "/dump" and "/frame_small" also need the header
  // X-Lumivarn-Token when LIVE_TOKEN is set (and not empty). The streams need
  // none, but a connection whose socket belongs to another user than this
  // process's gets 403 without a body.
  explicit LiveWebServer(int port);
  // As above with the token given (nullopt or empty: none needed).
  LiveWebServer(int port, std::optional<std::string> token);
  LiveWebServer(int port, std::optional<std::string> token, Limits limits);
  ~LiveWebServer();  // stops accepting, ends streams and polls, waits for requests
  LiveWebServer(const LiveWebServer&) = delete;
  LiveWebServer& operator=(const LiveWebServer&) = delete;

  int port() const;

  void set_control(ControlTable control);
  void set_blackbox(std::shared_ptr<BlackBox> blackbox);
  // The blackbox first, then the command table.
  void attach(EngineContext& ctx);

  // Hands the newest display picture and finished frame to the encoder and
  // returns at once; drops them while nobody watches or polls. The pictures
  // are kept by reference: the caller leaves them unchanged. `view` may be
  // empty (made only while someone watches it); `bar`, the status line, is
  // drawn scaled on the small picture.
  void put(const cv::Mat& view, const cv::Mat& clean, const std::string& bar = {});

  int viewers(Kind k) const;
  uint64_t small_seq() const;

  // Width 960, height 960 * h / w rounded half to even.
  static cv::Size small_size(int w, int h);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace lv::feedhost
