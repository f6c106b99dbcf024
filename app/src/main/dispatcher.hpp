// The one door of the page to the core: a command name and its JSON argument
// object in, one reply out. Transport-neutral: the window's shell turns a
// Reply into a resolved or rejected call.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/src/main/core.hpp"
#include "support/pyjson.hpp"

namespace lv::app {

struct Reply {
  enum class Kind {
    Json,       // value
    Nothing,    // null
    ByteArray,  // bytes, sent as a JSON array of numbers 0..255
    Raw,        // bytes, sent as they are (an array buffer): frames, tiles
    Error,      // text: the rejection
  };
  Kind kind = Kind::Nothing;
  pyjson::Value value;
  std::string bytes;
  std::string error;

  static Reply json(pyjson::Value v) { return {Kind::Json, std::move(v), {}, {}}; }
  static Reply text(std::string s) { return json(pyjson::Value(std::move(s))); }
  static Reply nothing() { return {}; }
  static Reply byte_array(std::string b) { return {Kind::ByteArray, {}, std::move(b), {}}; }
  static Reply raw(std::string b) { return {Kind::Raw, {}, std::move(b), {}}; }
  static Reply fail(std::string e) { return {Kind::Error, {}, {}, std::move(e)}; }
};

class Dispatcher {
 public:
  using Done = std::function<void(Reply)>;

  // frame and dump wait on the engine, each on a lane of `workers` threads
  // of its own: dumps (up to 90 s each) never hold up the preview. add_logo,
  // use_logo and set_wall_logo (one at a time, in order) and logo_bytes
  // (tiles) have lanes of their own, so a big picture or an engine busy
  // reading one never holds up the window's thread; so has state, whose
  // engine status may take its whole 0.4 s while the engine is busy.
  explicit Dispatcher(Core& core, size_t workers = 4);
  ~Dispatcher();  // finishes the queued calls
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // False for a name that is not a command (the shell then rejects the call
  // with not_found). Otherwise `done` is called exactly once: before the
  // return, or for frame, dump, state, the logo choices and logo_bytes later
  // on a worker thread.
  bool dispatch(std::string_view name, std::string_view args_json, Done done);

  // add_logo with the picture's bytes as they are, for a shell that receives
  // them without JSON (a file of many megabytes); `done` is called once, on
  // the add_logo lane, in order with the adds dispatched by name.
  void add_logo(std::string name, std::string data, bool wall, Done done);

  // dispatch, waiting for the reply; an unknown name gives the not_found error.
  Reply call(std::string_view name, std::string_view args_json = "{}");

  static std::string not_found(std::string_view name);
  static const std::vector<std::string>& command_names();

 private:
  // Worker threads taking jobs in order; the destructor finishes the queue.
  class Lane {
   public:
    explicit Lane(size_t workers);
    ~Lane();
    void run(std::function<void()> job);

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
  };

  Core& core_;
  Lane frames_;
  Lane dumps_;
  Lane adds_;
  Lane tiles_;
  Lane states_;
};

}  // namespace lv::app
