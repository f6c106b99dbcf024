// The request link to the engine's local server: one HTTP/1.0 GET per
// connection to 127.0.0.1, the reply read until the server closes.
//
// Every failure is one outcome, no answer (nullopt): refused or slow connect
// (0.3 s), a receive wait beyond the time-out, a reply that is not UTF-8 or has
// no blank line, a 403 (the engine refused our token), or a reply beyond
// 64 MiB.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lv::app {

// Where the current engine listens and the token of its run.
struct EnginePeer {
  int port = 8090;
  std::string token;  // sent as X-Lumivarn-Token when not empty
};

inline constexpr size_t kMaxReplyBytes = size_t{64} << 20;

std::optional<std::string> engine_get(const EnginePeer& peer, std::string_view path,
                                      double timeout_s);

struct PreviewFrame {
  std::string jpeg;
  uint64_t seq = 0;
};
// Only a 200 reply; its body whole and the value of its "X-Seq: " header
// (0 when missing or not a number).
std::optional<PreviewFrame> engine_frame_poll(const EnginePeer& peer, std::string_view path,
                                              double timeout_s);

// The HTTP status of a GET on `path` with the peer's token, whatever the body;
// nullopt when nothing readable came back.
std::optional<int> engine_status_code(const EnginePeer& peer, std::string_view path,
                                      double timeout_s);

// Whether the server on the peer's port is the engine of this run.
enum class EngineOwner {
  unknown,  // not answered yet (starting, or silent)
  ours,     // accepts this run's token and refuses a wrong one
  foreign,  // another program holds the port
};

// An engine of ours answers /status to its token and refuses any other with
// 403; an engine started without a token answers everyone, and any other
// program answers neither as ours does. An engine with another token stays
// unknown: ours then ends on its listen failure, which the core reads.
EngineOwner probe_engine_owner(const EnginePeer& peer, double timeout_s);

// Keeps A-Z a-z 0-9 - . _ ~ / and writes every other byte as %XX.
std::string encode_query(std::string_view value);

// The shortest text that reads back as x, positional, without a fraction when
// whole: 1, -0.2, 0.0000001.
std::string query_number(double x);

// The peer of the engine run that is current and whether it proved to be
// ours, readable without the application's lock (the preview and the dump
// read it from other threads). Requests go only to a server proved ours, so
// another program on the port never gets the core's requests nor gives the
// page its pictures.
class EngineLink {
 public:
  explicit EngineLink(int port) : port_(port) {}
  int port() const { return port_; }
  // This run's peer, proved or not (the readiness wait probes it).
  EnginePeer peer() const {
    std::lock_guard lock(mu_);
    return {port_, token_};
  }
  // The peer only while it is proved ours.
  std::optional<EnginePeer> owned_peer() const {
    std::lock_guard lock(mu_);
    if (owner_ != EngineOwner::ours) return std::nullopt;
    return EnginePeer{port_, token_};
  }
  EngineOwner owner() const {
    std::lock_guard lock(mu_);
    return owner_;
  }
  // A new run: its owner is unknown until probed.
  void set_token(std::string token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
    owner_ = EngineOwner::unknown;
  }
  // The verdict of a probe, kept only while `token` is still this run's.
  void settle(const std::string& token, EngineOwner owner) {
    std::lock_guard lock(mu_);
    if (token == token_) owner_ = owner;
  }
  // The run's engine ended: nothing on the port is ours any more.
  void disown() {
    std::lock_guard lock(mu_);
    if (owner_ == EngineOwner::ours) owner_ = EngineOwner::unknown;
  }

 private:
  const int port_;
  mutable std::mutex mu_;
  std::string token_;
  EngineOwner owner_ = EngineOwner::unknown;
};

}  // namespace lv::app
