// How fast the engine's local server answers "/status" while one MJPEG viewer
// watches the 1280 x 720 stream: wrk (a second process, loopback only, bounded
// in time) measures the request rate and the latency percentiles, once as it
// is and once while slow clients hold connections with half-sent request heads.
//
//   feedhost_status_rate [seconds=5] [connections=8] [slow_clients=50]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/proto/feedhost/test_context.hpp"
#include "engine/proto/feedhost/web_server.hpp"
#include "support/process.hpp"

using namespace lv::feedhost;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int connections = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  const int slow_clients = argc > 3 ? std::max(0, std::atoi(argv[3])) : 50;

  LiveWebServer server(0, std::nullopt);
  TestEngineContext ctx;
  ctx.set_status(TestEngineContext::sample_status());
  server.attach(ctx);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  // The engine's main loop: a finished 1080p frame 30 times a second.
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    cv::Mat f(1080, 1920, CV_8UC3);
    cv::randu(f, 0, 255);
    cv::GaussianBlur(f, f, cv::Size(0, 0), 3);
    for (int i = 0; !stop; ++i) {
      cv::Mat shown = f.clone();
      cv::putText(shown, std::to_string(i), {100, 200}, cv::FONT_HERSHEY_SIMPLEX, 4,
                  {255, 255, 255}, 6);
      server.put(shown, shown);
      std::this_thread::sleep_for(33ms);
    }
  });

  // One viewer of the display stream, in a process of its own.
  lv::process::Options viewer_opt;
  viewer_opt.argv = {"curl",          "-s",         "-o",
                     "/dev/null",     "--max-time", std::to_string(seconds + 10),
                     base + "/stream"};
  viewer_opt.out = lv::process::Stdio::Null;
  viewer_opt.err = lv::process::Stdio::Null;
  lv::process::Child viewer = lv::process::spawn(viewer_opt);
  for (int i = 0; i < 200 && server.viewers(LiveWebServer::VIEW) == 0; ++i)
    std::this_thread::sleep_for(10ms);
  if (server.viewers(LiveWebServer::VIEW) != 1) {
    std::cerr << "the viewer did not attach\n";
    return 1;
  }
  std::this_thread::sleep_for(500ms);

  // One wrk run: the request rate and the 99th percentile latency in ms.
  auto measure = [&](const char* label) {
    auto r = lv::process::run(
        {"wrk", "-t" + std::to_string(std::min(2, connections)), "-c" + std::to_string(connections),
         "-d" + std::to_string(seconds) + "s", "--timeout", "2s", "--latency", base + "/status"});
    std::smatch m;
    double rate = -1, p99_ms = -1;
    if (std::regex_search(r.out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
      rate = std::stod(m[1]);
    if (std::regex_search(r.out, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s))"))) {
      p99_ms = std::stod(m[1]);
      if (m[2] == "us") p99_ms /= 1000;
      if (m[2] == "s") p99_ms *= 1000;
    }
    std::cout << "== " << label << "\n" << r.out;
    return std::pair(r.status == 0 ? rate : -1.0, p99_ms);
  };

  // A short run first, so that neither measured run pays for the server's warm-up.
  lv::process::run({"wrk", "-t1", "-c" + std::to_string(connections), "-d1s", base + "/status"});
  const auto [rate, p99_ms] = measure("no slow clients");
  // Clients that open a connection, send half a request head and wait.
  std::vector<int> held;
  for (int i = 0; i < slow_clients; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(server.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::cerr << "cannot open slow client " << i << "\n";
      return 1;
    }
    const char half[] = "GET /status HTTP/1.0\r\nHost: 127.0.0.1";
    if (::send(fd, half, sizeof half - 1, MSG_NOSIGNAL) < 0) return 1;
    held.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  const auto [slow_rate, slow_p99_ms] = measure("slow clients held");
  for (int fd : held) ::close(fd);

  const int viewers_after = server.viewers(LiveWebServer::VIEW);
  viewer.kill(SIGTERM);
  viewer.wait();
  stop = true;
  feeder.join();

  std::printf(
      "\nstatus_rate: %.0f requests/s (goal >= 2000), p99 %.2f ms (goal <= 5), "
      "viewer attached throughout: %s\n",
      rate, p99_ms, viewers_after == 1 ? "yes" : "no");
  std::printf(
      "status_rate with %d slow clients held: %.0f requests/s, p99 %.2f ms; "
      "ratio %.3f (goal >= 0.9)\n",
      slow_clients, slow_rate, slow_p99_ms, rate > 0 ? slow_rate / rate : 0.0);
  return rate > 0 && slow_rate > 0 ? 0 : 1;
}
