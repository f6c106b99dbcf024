// lumivarn-camera-service: publishes the virtual camera "Tarvin Camera" as a
// PipeWire video source (and on a v4l2loopback device labelled so, where one
// exists) and takes the application's pictures on the sink socket.
//
//   lumivarn-camera-service [--socket PATH] [--version]
#include <pipewire/pipewire.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "camera-extension/protocol.hpp"
#include "camera-extension/service/host.hpp"

using namespace lv::camera;

namespace {

// Set by a core error, so that main returns 1 once the loop stops.
bool lost = false;

void on_core_error(void* data, uint32_t id, int, int res, const char* message) {
  // Errors about other objects are ignored; only an error on the core itself ends the service.
  if (id != PW_ID_CORE) return;
  std::fprintf(stderr, "lumivarn-camera-service: PipeWire: %s (%s)\n", message ? message : "",
               std::strerror(-res));
  lost = true;
  pw_main_loop_quit(static_cast<pw_main_loop*>(data));
}

void on_signal(void* data, int) {
  pw_main_loop_quit(static_cast<pw_main_loop*>(data));
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket = wire::socket_path();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--version") {
      std::printf("%s\n", host::kServiceVersion);
      return 0;
    } else if (a == "--socket" && i + 1 < argc) {
      socket = argv[++i];
    } else {
      std::fprintf(stderr, "usage: lumivarn-camera-service [--socket PATH] [--version]\n");
      return 2;
    }
  }
  // Ignored so that writing to a peer that has gone returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  pw_init(&argc, &argv);
  pw_main_loop* main_loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(main_loop);
  // Signals are delivered through the loop, so the quit happens on the loop's own thread.
  pw_loop_add_signal(loop, SIGTERM, on_signal, main_loop);
  pw_loop_add_signal(loop, SIGINT, on_signal, main_loop);
  pw_context* context = pw_context_new(loop, nullptr, 0);
  pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
  if (!core) {
    std::fprintf(stderr, "addDevice failed: cannot reach PipeWire: %s\n", std::strerror(errno));
    return 1;
  }
  spa_hook core_listener{};
  // The events table is static because the listener keeps pointing at it for as long as it is
  // registered.
  static const pw_core_events core_events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = on_core_error;
    return e;
  }();
  pw_core_add_listener(core, &core_listener, &core_events, main_loop);

  // This scope ends before the core is disconnected, so the sink, writer, node and provider
  // release their PipeWire objects first. Destruction runs in reverse order of declaration, so
  // node goes before the provider that owns its source stream.
  int status = 0;
  {
    host::MonotonicClock clock;
    host::LoopTimers timers(loop);
    host::FanOut outputs;
    ProviderSource provider(clock, timers, outputs);
    DeviceSource& device = provider.device();
    host::PipeWireOutput node(core, device.source());
    outputs.add(&node);
    std::unique_ptr<host::V4l2Writer> v4l2;
    if (auto dev = host::find_v4l2_device()) {
      v4l2 = std::make_unique<host::V4l2Writer>(dev->fd);
      outputs.add(v4l2.get());
      std::fprintf(stderr, "lumivarn-camera-service: also writing %s (YUYV)\n", dev->path.c_str());
    }
    host::SinkServer sink(loop, device);
    std::string why;
    // The node is connected before the socket is bound. If either step fails, the loop never runs
    // and the exit status is 1.
    if (int res = node.connect(); res < 0) {
      std::fprintf(stderr, "addStream failed: %s\n", std::strerror(-res));
      status = 1;
    } else if (!sink.listen(socket, &why)) {
      std::fprintf(stderr, "addStream failed: %s\n", why.c_str());
      status = 1;
    } else {
      pw_main_loop_run(main_loop);
      // A quit caused by a core error is reported as failure, while a quit by signal returns 0.
      if (lost) status = 1;
    }
  }
  spa_hook_remove(&core_listener);
  pw_core_disconnect(core);
  pw_context_destroy(context);
  pw_main_loop_destroy(main_loop);
  pw_deinit();
  return status;
}
