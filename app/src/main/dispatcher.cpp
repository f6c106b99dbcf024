/*
 * Turns a command name and its JSON argument text into a Reply by looking the name up in one
 * static table of bodies. Each body reads its arguments through Args and then calls Core or its
 * bridge. Args parses the text once and checks each key only when a body asks for it, so a bad
 * argument throws ArgError before the body's Core call, and run turns that or a CommandError into
 * an error reply. dispatch queues frame, dump, the logo choices, logo_bytes and state as jobs on
 * their own Lane thread pools, and runs every other command at once on the caller's thread. call
 * wraps dispatch with a promise so it can wait for the reply.
 */
#include "app/src/main/dispatcher.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <map>

namespace lv::app {

namespace {

using pyjson::Value;

// A missing or ill-typed argument stops the call before its body runs.
struct ArgError {
  // The full message, handed to Reply::fail unchanged.
  std::string text;
};

// Walks arrays and object members recursively. Strings, booleans and null count as finite, so only
// a number somewhere inside can fail; for example [2, -1e400] fails on its second item.
bool finite(const Value& v) {
  if (v.is_number()) return std::isfinite(v.as_double());
  if (v.is_array())
    return std::all_of(v.as_array().begin(), v.as_array().end(),
                       [](const Value& x) { return finite(x); });
  if (v.is_object())
    return std::all_of(v.as_object().begin(), v.as_object().end(),
                       [](const auto& m) { return finite(m.second); });
  return true;
}

// Names the JSON kind in the words used by fail's messages; the last return only answers a kind
// outside the switch.
const char* kind_text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "boolean";
    case Value::Kind::Int:
      return "integer";
    case Value::Kind::Float:
      return "floating point";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "value";
}

// An integer from 0 to 2^64 - 1.
bool is_whole(const Value& v) {
  // A Float such as 60.5 is never whole, and a signed integer is refused when it is negative, for
  // example -1.
  return v.is_int() && !(v.is_int64() && v.as_int() < 0);
}

// Holds one command's parsed argument object. Each getter looks up its key, checks kind and range,
// and throws ArgError naming both the key and the command.
class Args {
 public:
  Args(std::string_view command, std::string_view text) : command_(command) {
    // Blank or whitespace-only text leaves doc_ unparsed with no parse error recorded, so a body
    // that reads no key runs normally.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
    try {
      // Duplicate keys are allowed, and NaN or Infinity literals fail to parse. The parse error is
      // kept rather than thrown, so a command that reads no key still runs, and one that does
      // reports the error under the first key it asks for.
      doc_ = pyjson::loads(
          text, {.refuse_duplicate_keys = false, .allow_nan = false, .unsigned_64 = true});
    } catch (const pyjson::ParseError& e) {
      parse_error_ = e.what();
    }
  }

  // 1e400 parses as infinity; no command can store or send that.
  double number(const char* key) const {
    const Value& v = get(key);
    // Int and float kinds are both accepted, so {"v": 1} gives 1.0; the finite check then catches
    // literals that overflowed to infinity.
    if (!v.is_number()) fail(key, v, "f64");
    if (!finite(v)) reject(key, "number out of range, expected a finite f64");
    return v.as_double();
  }
  uint32_t u32(const char* key) const {
    const Value& v = get(key);
    // Example: 4294967296 passes is_whole but exceeds the u32 maximum, while 60.5 fails is_whole;
    // both report the value as found.
    if (!is_whole(v) || v.as_uint64() > 4294967295u) fail(key, v, "u32");
    return static_cast<uint32_t>(v.as_uint64());
  }
  uint64_t u64(const char* key) const {
    const Value& v = get(key);
    if (!is_whole(v)) fail(key, v, "u64");
    return v.as_uint64();
  }
  bool flag(const char* key) const {
    const Value& v = get(key);
    if (!v.is_bool()) fail(key, v, "a boolean");
    return v.as_bool();
  }
  std::string text(const char* key) const {
    const Value& v = get(key);
    if (!v.is_string()) fail(key, v, "a string");
    return v.as_string();
  }
  std::string bytes(const char* key) const {
    const Value& v = get(key);
    if (!v.is_array()) fail(key, v, "a sequence");
    std::string out;
    out.reserve(v.size());
    for (const Value& b : v.as_array()) {
      // Each element must be a whole number up to 255 and becomes one char. For [1, 256] the
      // failure is on 256 under key data, and the message shows that element, not the whole array.
      if (!is_whole(b) || b.as_uint64() > 255) fail(key, b, "u8");
      out += static_cast<char>(b.as_uint64());
    }
    return out;
  }
  // Never throws, even after a parse error, so a body can branch on an optional key before reading
  // it.
  bool has(const char* key) const { return doc_.is_object() && doc_.find(key); }
  const Value& any(const char* key) const {
    // Returns a reference into doc_ that is valid only while this Args lives; apart from the
    // recursive finite test, the value is handed on unchecked.
    const Value& v = get(key);
    if (!finite(v)) reject(key, "number out of range, expected finite numbers");
    return v;
  }

 private:
  [[noreturn]] void reject(const char* key, const std::string& detail) const {
    throw ArgError{"invalid args `" + std::string(key) + "` for command `" + command_ +
                   "`: " + detail};
  }
  [[noreturn]] void fail(const char* key, const Value& v, const char* expected) const {
    std::string shown = kind_text(v);
    // Scalars are shown with their JSON text, for example string "1", with non-ASCII left
    // unescaped; sequences, maps and null show only their kind.
    if (v.is_number() || v.is_bool() || v.is_string()) {
      pyjson::DumpOptions opt;
      opt.ensure_ascii = false;
      shown += " " + pyjson::dumps(v, opt);
    }
    reject(key, "invalid type: " + shown + ", expected " + expected);
  }
  const Value& get(const char* key) const {
    // A stored parse error wins over lookup, so "not json" reports under whichever key the body
    // asks for first.
    if (parse_error_) reject(key, *parse_error_);
    // A top-level array such as [] counts as having no keys, so the first key asked for reports
    // missing.
    const Value* v = doc_.is_object() ? doc_.find(key) : nullptr;
    if (!v) reject(key, "command " + command_ + " missing required key " + key);
    return *v;
  }

  std::string command_;
  Value doc_;
  std::optional<std::string> parse_error_;
};

using Body = std::function<Reply(Core&, const Args&)>;

// Built once on first use. std::less<> lets find take a string_view without building a string, and
// the map's ordering gives command_names its sorted order. Bodies that take no arguments never
// read Args, so extra or junk keys, and even unparsable text, do not stop them.
const std::map<std::string, Body, std::less<>>& table() {
  static const std::map<std::string, Body, std::less<>> t = {
      {"state", [](Core& c, const Args&) { return Reply::json(c.state()); }},
      {"cameras", [](Core& c, const Args&) { return Reply::json(c.cameras()); }},
      {"update_status", [](Core& c, const Args&) { return Reply::json(c.update_status()); }},
      {"update_install",
       [](Core& c, const Args&) {
         c.bridge().update_install();
         return Reply::nothing();
       }},
      {"logos", [](Core& c, const Args&) { return Reply::json(c.logos()); }},
      {"logo_bytes",
       [](Core& c, const Args& a) {
         const std::string path = a.text("path");
         // Without tile the whole file goes back as a JSON number array. With tile the reply is
         // raw bytes, and the side is clamped to kMaxTileSide before the cast, so it always fits
         // an int.
         if (!a.has("tile")) return Reply::byte_array(c.logo_bytes(path));
         const uint32_t tile = a.u32("tile");
         return Reply::raw(
             c.logo_bytes(path, static_cast<int>(std::min<uint32_t>(tile, kMaxTileSide))));
       }},
      {"use_logo",
       [](Core& c, const Args& a) {
         c.use_logo(a.text("path"));
         return Reply::nothing();
       }},
      {"set_wall_logo",
       [](Core& c, const Args& a) { return Reply::text(c.set_wall_logo(a.text("path"))); }},
      {"add_logo",
       [](Core& c, const Args& a) {
         // Keys are read in the order name, data, wall, so the first bad or missing one is the one
         // reported.
         std::string name = a.text("name");
         std::string data = a.bytes("data");
         const bool wall = a.flag("wall");
         return Reply::text(c.add_logo(name, data, wall));
       }},
      {"frame", [](Core& c, const Args& a) { return Reply::raw(c.frame(a.u64("after"))); }},
      {"dump", [](Core& c, const Args&) { return Reply::json(c.dump()); }},
      {"report_load", [](Core& c, const Args&) { return Reply::json(c.report_load()); }},
      {"report_save",
       [](Core& c, const Args& a) {
         c.report_save(a.any("sessions"));
         return Reply::nothing();
       }},
      {"set_size", [](Core& c, const Args& a) { return Reply::text(c.set_size(a.number("v"))); }},
      {"set_side", [](Core& c, const Args& a) { return Reply::text(c.set_side(a.number("v"))); }},
      {"set_height",
       [](Core& c, const Args& a) { return Reply::text(c.set_height(a.number("v"))); }},
      {"set_tint", [](Core& c, const Args& a) { return Reply::text(c.set_tint(a.text("v"))); }},
      {"set_plate", [](Core& c, const Args& a) { return Reply::text(c.set_plate(a.text("v"))); }},
      {"set_logo_on",
       [](Core& c, const Args& a) { return Reply::text(c.set_logo_on(a.flag("on"))); }},
      {"set_hide", [](Core& c, const Args& a) { return Reply::text(c.set_hide(a.flag("on"))); }},
      {"replace", [](Core& c, const Args&) { return Reply::text(c.replace()); }},
      {"set_wall", [](Core& c, const Args& a) { return Reply::text(c.set_wall(a.flag("on"))); }},
      {"set_wall_size",
       [](Core& c, const Args& a) { return Reply::text(c.set_wall_size(a.number("v"))); }},
      {"set_wall_at",
       [](Core& c, const Args& a) {
         const double x = a.number("x");
         const double y = a.number("y");
         return Reply::text(c.set_wall_at(x, y));
       }},
      {"set_wall_plate",
       [](Core& c, const Args& a) { return Reply::text(c.set_wall_plate(a.text("v"))); }},
      {"set_camera",
       [](Core& c, const Args& a) {
         c.set_camera(a.text("name"));
         return Reply::nothing();
       }},
      {"set_fps",
       [](Core& c, const Args& a) {
         c.set_fps(a.u32("v"));
         return Reply::nothing();
       }},
      {"start_engine",
       [](Core& c, const Args&) {
         c.start_engine();
         return Reply::nothing();
       }},
      {"setup_done",
       [](Core& c, const Args&) {
         c.setup_done();
         return Reply::nothing();
       }},
      {"request_camera",
       [](Core& c, const Args&) {
         c.bridge().camera_request();
         return Reply::nothing();
       }},
      {"install_camera",
       [](Core& c, const Args&) {
         c.bridge().install_camera();
         return Reply::nothing();
       }},
      {"open_camera_settings",
       [](Core& c, const Args&) {
         c.bridge().open_camera_settings();
         return Reply::nothing();
       }},
  };
  return t;
}

Reply run(Core& core, const Body& body, std::string_view name, std::string_view args) {
  try {
    // The Args temporary lives until the body returns, so references from any() stay valid. Only
    // ArgError and CommandError become error replies; other exceptions pass on to the caller.
    return body(core, Args(name, args));
  } catch (const ArgError& e) {
    return Reply::fail(e.text);
  } catch (const CommandError& e) {
    return Reply::fail(e.text);
  }
}

}  // namespace

Dispatcher::Lane::Lane(size_t workers) {
  // At least one thread starts even when workers is zero. Jobs run outside the lock, so a long job
  // blocks only its own thread, and a one-thread lane runs its jobs one at a time in submission
  // order.
  for (size_t i = 0; i < std::max<size_t>(1, workers); ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
          // The queue is empty here only when stopping_ is set, so queued jobs are drained before
          // a worker exits.
          if (jobs_.empty()) return;
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    });
  }
}

Dispatcher::Lane::~Lane() {
  {
    std::lock_guard lock(mu_);
    // Setting the flag under the lock keeps a waiting worker from missing the wake-up; the joins
    // then wait for every queued job to finish.
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void Dispatcher::Lane::run(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  // Waking one worker is enough, since one job was added.
  cv_.notify_one();
}

Dispatcher::Dispatcher(Core& core, size_t workers)
    : core_(core), frames_(workers), dumps_(workers), adds_(1), tiles_(2), states_(1) {}

Dispatcher::~Dispatcher() = default;

bool Dispatcher::dispatch(std::string_view name, std::string_view args_json, Done done) {
  const auto& t = table();
  // Lookup is exact, so case and spaces count; an unknown name returns false without ever calling
  // done.
  const auto it = t.find(name);
  if (it == t.end()) return false;
  // The logo choices take turns with the adds on one lane: each waits for the
  // engine, and a newer choice must land after an older one.
  const bool logo_change = name == "add_logo" || name == "use_logo" || name == "set_wall_logo";
  Lane* lane = name == "frame"        ? &frames_
               : name == "dump"       ? &dumps_
               : logo_change          ? &adds_
               : name == "logo_bytes" ? &tiles_
               : name == "state"      ? &states_
                                      : nullptr;
  if (lane) {
    // The arguments are read on the lane too: a picture's bytes may be many.
    lane->run([this, body = &it->second, n = std::string(name), a = std::string(args_json),
               done = std::move(done)] { done(run(core_, *body, n, a)); });
    return true;
  }
  // Every other command runs synchronously, so done is called before dispatch returns.
  done(run(core_, it->second, name, args_json));
  return true;
}

void Dispatcher::add_logo(std::string name, std::string data, bool wall, Done done) {
  // The bytes skip Args and JSON entirely. The job queues on adds_ behind earlier adds and logo
  // choices, and only CommandError becomes an error reply.
  adds_.run([this, name = std::move(name), data = std::move(data), wall, done = std::move(done)] {
    try {
      done(Reply::text(core_.add_logo(name, data, wall)));
    } catch (const CommandError& e) {
      done(Reply::fail(e.text));
    }
  });
}

Reply Dispatcher::call(std::string_view name, std::string_view args_json) {
  // The promise is shared because Done is a std::function, which needs a copyable callable, while
  // std::promise can only be moved.
  auto promise = std::make_shared<std::promise<Reply>>();
  std::future<Reply> reply = promise->get_future();
  if (!dispatch(name, args_json, [promise](Reply r) { promise->set_value(std::move(r)); }))
    return Reply::fail(not_found(name));
  // Blocks until the body has run, either on this thread or on a lane worker.
  return reply.get();
}

std::string Dispatcher::not_found(std::string_view name) {
  // For "set_size " the trailing space is kept, which gives two spaces before "not found".
  return "Command " + std::string(name) + " not found";
}

const std::vector<std::string>& Dispatcher::command_names() {
  // Built once from the table's keys, in the map's sorted order.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [k, v] : table()) out.push_back(k);
    return out;
  }();
  return names;
}

}  // namespace lv::app
