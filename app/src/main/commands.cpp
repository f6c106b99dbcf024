// The bodies of the page's commands. Commands that touch the state hold its
// lock for their whole work, engine requests included, except add_logo, which
// lets it go while the engine reads the picture; set_hide, replace, cameras,
// logo_bytes (but for its library check), frame, dump and the bridge
// pass-throughs take none.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <system_error>

#include <sys/stat.h>

#include "app/src/engine/engine_process.hpp"
#include "app/src/engine/text.hpp"
#include "app/src/main/core.hpp"
#include "app/src/platform/files.hpp"
#include "app/src/platform/folders.hpp"
#include "support/fileio.hpp"
#include "support/picture_file.hpp"

namespace lv::app {

namespace {

using pyjson::Value;

const pyjson::ParseOptions kStrict{.refuse_duplicate_keys = false, .allow_nan = false};

// Objects reach the page with their members in ascending order of their names.
Value sorted(Value v) {
  if (v.is_object()) {
    pyjson::Object& m = v.as_object();
    for (auto& [k, x] : m) x = sorted(std::move(x));
    std::stable_sort(m.begin(), m.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  } else if (v.is_array()) {
    for (Value& x : v.as_array()) x = sorted(std::move(x));
  }
  return v;
}

std::optional<Value> parse(const std::string& text) {
  try {
    return pyjson::loads(text, kStrict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string error_text(const std::exception& e) {
  if (const auto* se = dynamic_cast<const std::system_error*>(&e))
    return os_error_text(se->code().value());
  return e.what();
}

bool engine_alive(std::optional<process::Child>& child) {
  if (!child || !child->running()) return false;
  try {
    return !child->try_wait();
  } catch (const std::exception&) {
    return false;  // the wait failed: nothing recorded, asked again next time
  }
}

}  // namespace

pyjson::Value Core::state() {
  std::lock_guard lock(mu_);
  EngineHandle& h = state_.engine_handle;
  const bool taken = port_taken(state_);
  const bool running = engine_alive(h.child);
  Value engine = Value::object();
  if (running) {
    if (auto reply = get("/status", 0.4)) {
      if (auto v = parse(*reply)) engine = std::move(*v);
    }
  }
  Value log = Value::array();
  for (std::string& line : h.log_ring->newest(6)) log.push_back(std::move(line));
  Value system = bridge_.status();
  const std::string webcam =
      state_.engine_started ? webcam_verdict(bridge_.status()) : std::string("ok");
  int64_t uptime = 0;
  if (state_.engine_started) {
    const auto d = Clock::now() - *state_.engine_started;
    uptime = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  return sorted(Value(pyjson::Object{{"bundled", h.packaged},
                                     {"engine", std::move(engine)},
                                     {"engine_running", running},
                                     {"error", taken ? Value("port_taken") : Value()},
                                     {"log", std::move(log)},
                                     {"port", link_->port()},
                                     {"settings", settings_to_json(state_.settings)},
                                     {"system", std::move(system)},
                                     {"uptime", uptime},
                                     {"webcam", webcam}}));
}

pyjson::Value Core::cameras() {
  return sorted(bridge_.cameras());
}

pyjson::Value Core::update_status() {
  Value v = bridge_.update_status();
  const Value* st = v.is_object() ? v.find("state") : nullptr;
  if (st && st->is_string() && st->as_string() == "ready") {
    // The new version's relaunch waits for this process to end.
    stop_engine_and_capture();
    exit_process_(0);
  }
  return sorted(std::move(v));
}

pyjson::Value Core::logos() {
  std::lock_guard lock(mu_);
  const EngineHandle& h = state_.engine_handle;
  Value list = Value::array({lossy_utf8(join_path(h.root_folder, "proto/tarvin_logo.png"))});
  std::vector<std::string> added;
  std::error_code ec;
  const std::string folder = logos_folder();
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string text = lossy_utf8(join_path(folder, it->path().filename().string()));
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.ends_with(".png") || lower.ends_with(".jpg")) added.push_back(std::move(text));
  }
  std::stable_sort(added.begin(), added.end());
  for (std::string& p : added) list.push_back(std::move(p));
  return Value(pyjson::Object{{"current", lossy_utf8(h.current_logo)}, {"logos", std::move(list)}});
}

// Only the pictures of the library can be read: the page has no business
// with any other file of the user.
std::string Core::logo_bytes(const std::string& path, std::optional<int> tile) {
  const Value listed = logos();
  const auto& items = listed.at("logos").as_array();
  const bool known = std::any_of(items.begin(), items.end(),
                                 [&](const Value& v) { return v.as_string() == path; });
  if (!known) throw CommandError{os_error_text(EACCES)};
  std::string file = path;
  {
    std::lock_guard lock(mu_);
    const std::string folder = logos_folder();
    if (path.starts_with(folder + "/")) {
      // A link in the library may lead only to another picture of it.
      std::error_code ec;
      const std::string inside = std::filesystem::canonical(folder, ec).string() + "/";
      const std::string target = ec ? "" : std::filesystem::canonical(path, ec).string();
      if (!ec) {
        if (!target.starts_with(inside)) throw CommandError{os_error_text(EACCES)};
        file = target;  // the resolved picture, checked above
      }
    }
  }
  try {
    if (!tile) return fileio::read_file(file);
    const int side = std::clamp(*tile, kMinTileSide, kMaxTileSide);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw CommandError{os_error_text(errno)};
    const Tile id{st.st_dev,
                  st.st_ino,
                  st.st_size,
                  int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                  {}};
    const auto same = [&](const Tile& t) {
      return t.dev == id.dev && t.ino == id.ino && t.size == id.size && t.mtime_ns == id.mtime_ns;
    };
    const auto key = std::make_pair(file, side);
    {
      std::lock_guard lock(tiles_mu_);
      const auto it = tiles_.find(key);
      if (it != tiles_.end() && same(it->second)) return it->second.png;
    }
    // WebKit never decodes the user's file itself: a big JPEG is read at a
    // reduced scale by the bounded reader and handed on as a small PNG.
    const cv::Mat pic = picture_file::read_working(file, picture_file::kMaxSide, side);
    std::vector<unsigned char> png;
    if (pic.empty() || !cv::imencode(".png", pic, png))
      throw CommandError{"cannot make a tile of " + path};
    std::string out(png.begin(), png.end());
    std::lock_guard lock(tiles_mu_);
    if (tiles_.size() >= 64) tiles_.clear();  // a library is a few pictures
    Tile& kept = tiles_[key];
    kept = id;
    kept.png = out;
    return out;
  } catch (const std::exception& e) {
    throw CommandError{error_text(e)};
  }
}

// Replies without an answer in time may still be at work in the engine (a
// big picture takes a while): the core then follows the engine's status, so
// the library, the settings and the engine end up naming the same logo.
void Core::use_logo(const std::string& path) {
  // In turn with the adds; the engine is waited for without the state's lock,
  // so the window's state and preview go on meanwhile.
  std::lock_guard one_change(add_mu_);
  const std::optional<std::string> reply = get("/logo?path=" + encode_query(path), 5.0);
  std::string tint;
  {
    std::lock_guard lock(mu_);
    if (reply != "new placement") {
      if ((!reply || reply->empty()) && link_->owned_peer()) follow_logo(false, std::nullopt);
      throw CommandError{reply.value_or("")};
    }
    state_.engine_handle.current_logo = path;
    state_.settings.logo = path;
    save(state_);
    tint = state_.settings.tint;
  }
  if (tint != "original") get("/tint?v=" + encode_query(tint), 3.0);
}

// The choice is stored when the engine places it, or when no engine of ours
// runs (its start sends it); a refused picture is not stored.
std::string Core::set_wall_logo(const std::string& path) {
  std::lock_guard one_change(add_mu_);
  if (!link_->owned_peer()) {
    std::lock_guard lock(mu_);
    state_.settings.wall_logo = path;
    save(state_);
    return "";
  }
  const std::optional<std::string> reply = get("/wall_logo?path=" + encode_query(path), 3.0);
  std::lock_guard lock(mu_);
  if (reply == "wall placed") {
    state_.settings.wall_logo = path;
    save(state_);
  } else if (!reply || reply->empty()) {
    follow_logo(true, std::nullopt);
  }
  return reply.value_or("");
}

namespace {

// The engine names the stored file by its path; the user knows it by the
// name they picked.
std::string with_name(std::string text, const std::string& path, const std::string& name) {
  if (path.empty()) return text;
  for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + name.size()))
    text.replace(at, path.size(), name);
  return text;
}

// The engine's own reader and limit, so a picture the core stores is one the
// engine can read.
std::optional<std::string> picture_refusal(const std::string& data, const std::string& name) {
  if (data.size() > picture_file::kMaxBytes)
    return name + ": the file is larger than " + std::to_string(picture_file::kMaxBytes >> 20) +
           " MB";
  const std::optional<cv::Size> size = picture_file::header_size(data);
  if (!size) {
    const bool png = data.starts_with("\x89PNG");
    const bool jpeg = data.starts_with("\xFF\xD8\xFF");
    if (!png && !jpeg) return std::string(kOnlyPngJpeg);
    return "cannot read a PNG or JPEG header from " + name;
  }
  const int limit = picture_file::kMaxSide;
  if (size->width > limit || size->height > limit)
    return name + ": the picture is " + std::to_string(size->width) + " x " +
           std::to_string(size->height) + " pixels, more than " + std::to_string(limit) +
           " on a side";
  // Counted from the bytes alone: a scan bomb is refused without decoding.
  const int scans = picture_file::kMaxJpegScans;
  if (data.starts_with("\xFF\xD8\xFF") && picture_file::jpeg_scan_count(data, scans) > scans)
    return name + ": the JPEG has more than " + std::to_string(scans) + " scans";
  return std::nullopt;
}

}  // namespace

namespace {

// The library's files are written under this lock, not the state's: a big
// picture's write and flush never hold up the window's state.
std::mutex& library_writes() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void Core::take_back(const Pending& p) {
  std::lock_guard lock(library_writes());
  try {
    // Only our own write goes: a later one of that name stays, equal bytes or not.
    if (fileio::file_id(p.path) != p.written) return;
    if (p.previous) {
      fileio::write_atomic(p.path, *p.previous);
    } else {
      std::error_code ec;
      std::filesystem::remove(p.path, ec);
    }
  } catch (const std::exception&) {
  }
}

// A picture refused at any step leaves the library as it was: no new file,
// and a picture of the same name keeps its bytes. The state's lock is let go
// while the engine reads the picture, so the window's state and preview go on.
std::string Core::add_logo(const std::string& name, const std::string& data, bool wall) {
  if (const auto refusal = picture_refusal(data, name)) throw CommandError{*refusal};
  std::lock_guard one_add(add_mu_);
  std::string folder;
  {
    std::lock_guard lock(mu_);
    folder = logos_folder();
  }
  Pending pending;
  {
    std::lock_guard files(library_writes());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw CommandError{os_error_text(ec.value())};
    pending = Pending{join_path(folder, safe_file_name(name)), std::nullopt, {}};
    try {
      pending.previous = fileio::read_file(pending.path);
    } catch (const std::exception&) {
    }
    try {
      pending.written = fileio::write_atomic(pending.path, data);
    } catch (const std::exception& e) {
      throw CommandError{error_text(e)};
    }
  }
  const std::string text = lossy_utf8(pending.path);
  const double wait = follow_.add_answer_s;
  const std::optional<std::string> reply = wall ? get("/wall_logo?path=" + encode_query(text), wait)
                                                : get("/logo?path=" + encode_query(text), wait);
  std::lock_guard lock(mu_);
  if (reply == (wall ? "wall placed" : "new placement")) {
    if (wall) {
      state_.settings.wall_logo = text;
    } else {
      state_.settings.logo = text;
      state_.engine_handle.current_logo = pending.path;
    }
    save(state_);
    return text;
  }
  if (reply && !reply->empty()) {
    take_back(pending);
    throw CommandError{with_name(*reply, text, name)};
  }
  // No answer in time: the engine may still take it.
  if (link_->owned_peer())
    follow_logo(wall, std::move(pending));
  else
    take_back(pending);
  throw CommandError{"the engine did not answer"};
}

void Core::follow_logo(bool wall, std::optional<Pending> pending) {
  std::lock_guard lock(follow_mu_);
  if (stopping_) {
    if (pending) take_back(*pending);
    return;
  }
  std::erase_if(follows_, [](FollowThread& f) {
    if (!*f.done) return false;
    f.thread.join();
    return true;
  });
  const uint64_t mine = ++follow_gen_[wall];
  auto done = std::make_shared<std::atomic<bool>>(false);
  follows_.push_back({std::thread([this, wall, mine, done, p = std::move(pending)]() mutable {
                        follow_body(wall, mine, std::move(p));
                        *done = true;
                      }),
                      done});
}

void Core::follow_body(bool wall, uint64_t mine, std::optional<Pending> pending) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(follow_.limit_s));
  const auto pause = std::chrono::duration<double>(follow_.interval_s);
  const auto over = [&] { return stopping_ || follow_gen_[wall] != mine; };
  const std::string key = wall ? "wall_logo" : "logo";
  bool taken = false;
  while (Clock::now() < deadline) {
    {
      std::unique_lock lock(follow_mu_);
      if (follow_cv_.wait_for(lock, pause, over)) break;
    }
    const std::optional<EnginePeer> peer = link_->owned_peer();
    const std::optional<std::string> status =
        peer ? engine_get(*peer, "/status", 0.5) : std::optional<std::string>();
    const std::optional<Value> doc = status ? parse(*status) : std::nullopt;
    const Value* named = doc && doc->is_object() ? doc->find(key) : nullptr;
    const Value* file = doc && doc->is_object() ? doc->find(key + "_file") : nullptr;
    if (!named || !named->is_string() || named->as_string().empty()) continue;
    if (!file || !file->is_string()) continue;
    const std::string& logo = named->as_string();
    // Shown once the engine names the file it read: a picture it refused
    // keeps its name there (the wall's does) but not its file.
    const std::optional<fileio::FileId> wanted =
        pending ? std::optional(pending->written) : fileio::file_id(logo);
    if (pending && logo != lossy_utf8(pending->path)) continue;
    if (!wanted || file->as_string() != wanted->text()) continue;
    std::lock_guard state_lock(mu_);
    {
      std::lock_guard lock(follow_mu_);
      if (over()) break;
    }
    Settings& s = state_.settings;
    const std::string held =
        wall ? (s.wall_logo.empty() ? lossy_utf8(state_.engine_handle.current_logo) : s.wall_logo)
             : lossy_utf8(state_.engine_handle.current_logo);
    // A new write under the stored name is still a new picture.
    if (!pending && logo == held) continue;
    if (wall) {
      s.wall_logo = logo;
    } else {
      s.logo = logo;
      state_.engine_handle.current_logo = logo;
    }
    save(state_);
    taken = true;
    break;
  }
  if (pending && !taken) {
    std::lock_guard state_lock(mu_);
    take_back(*pending);
  }
}

// Only the engine proved ours gives the page its pictures.
std::string Core::frame(uint64_t after) {
  const std::optional<EnginePeer> peer = link_->owned_peer();
  if (!peer) return {};
  const auto got = engine_frame_poll(*peer, "/frame_small?after=" + std::to_string(after), 1.5);
  if (!got) return {};
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>(got->seq >> (8 * i));
  out += got->jpeg;
  return out;
}

// A saved folder comes back as {"folder", "opened"}, so the page can say
// where it went when no file manager showed it; only a folder the engine
// wrote below <cache>/runs is shown. Any other reply is the engine's text.
pyjson::Value Core::dump() {
  const std::optional<EnginePeer> peer = link_->owned_peer();
  const std::optional<std::string> reply =
      peer ? engine_get(*peer, "/dump", 90.0) : std::optional<std::string>();
  if (!reply) return Value("the engine did not answer");
  if (reply->empty() || (*reply)[0] != '/') return Value(*reply);
  const bool opened = folder_inside(*reply, runs_folder_) && reveal_(*reply);
  return Value::object({{"folder", *reply}, {"opened", opened}});
}

pyjson::Value Core::report_load() {
  std::lock_guard lock(mu_);
  try {
    return pyjson::loads(fileio::read_file(report_path()), kStrict);
  } catch (const std::exception&) {
    return Value::array();
  }
}

void Core::report_save(const pyjson::Value& sessions) {
  std::lock_guard lock(mu_);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(report_path()).parent_path(), ec);
  try {
    pyjson::DumpOptions opt = pyjson::compact();
    opt.sort_keys = true;
    opt.allow_nan = false;
    fileio::write_atomic(report_path(), pyjson::dumps(sessions, opt));
  } catch (const std::exception&) {
  }
}

#define LV_VALUE_COMMAND(NAME, TYPE, FIELD, PATH, TIMEOUT) \
  std::string Core::NAME(TYPE v) {                         \
    std::lock_guard lock(mu_);                             \
    state_.settings.FIELD = v;                             \
    save(state_);                                          \
    return get_text(PATH, TIMEOUT);                        \
  }

LV_VALUE_COMMAND(set_size, double, size, "/size?v=" + query_number(v), 2.0)
LV_VALUE_COMMAND(set_side, double, side, "/side?v=" + query_number(v), 2.0)
LV_VALUE_COMMAND(set_height, double, height, "/height?v=" + query_number(v), 2.0)
LV_VALUE_COMMAND(set_tint, const std::string&, tint, "/tint?v=" + encode_query(v), 3.0)
LV_VALUE_COMMAND(set_plate, const std::string&, plate, "/plate?v=" + encode_query(v), 3.0)
LV_VALUE_COMMAND(set_wall_plate, const std::string&, wall_plate, "/wall_plate?v=" + encode_query(v),
                 3.0)
LV_VALUE_COMMAND(set_logo_on, bool, clothes_on, v ? "/logo_on" : "/logo_off", 2.0)
#undef LV_VALUE_COMMAND

std::string Core::set_wall_at(double x, double y) {
  std::lock_guard lock(mu_);
  state_.settings.wall_x = x;
  state_.settings.wall_y = y;
  save(state_);
  return get_text(x >= 0 ? "/wall_at?x=" + query_number(x) + "&y=" + query_number(y) : "/wall_at",
                  3.0);
}

std::string Core::set_wall_size(double v) {
  std::lock_guard lock(mu_);
  state_.settings.wall_size = v;
  save(state_);
  const std::string reply = get_text("/wall_size?v=" + query_number(v), 3.0);
  const std::optional<std::string> status = get("/status", 0.5);
  const std::optional<Value> doc = status ? parse(*status) : std::nullopt;
  const Value* rect = doc && doc->is_object() ? doc->find("wall_rect") : nullptr;
  if (rect && rect->is_array()) {
    const auto e = [&](size_t i) {
      return i < rect->size() && rect->at(i).is_number() ? rect->at(i).as_double() : 0.0;
    };
    state_.settings.wall_x = e(0) + e(2) * 0.5;
    state_.settings.wall_y = e(1) + e(3) * 0.5;
    save(state_);
  }
  return reply;
}

std::string Core::set_wall(bool on) {
  std::vector<std::string> requests;
  {
    std::lock_guard lock(mu_);
    state_.settings.wall_on = on;
    save(state_);
    if (!on) return get_text("/wall_off", 2.0);
    requests = apply_all_settings(state_.settings, lossy_utf8(state_.engine_handle.current_logo));
  }
  std::optional<std::string> last;
  for (const std::string& r : requests)
    if (r.starts_with("/wall")) last = get(r, 3.0);
  return last.value_or("");
}

std::string Core::set_hide(bool on) {
  return get_text(on ? "/hide_on" : "/hide_off", 2.0);
}

std::string Core::replace() {
  return get_text("/replace", 2.0);
}

void Core::set_camera(const std::string& name) {
  std::lock_guard lock(mu_);
  state_.settings.camera = name;
  save(state_);
  start_capture_and_engine(state_);
}

void Core::set_fps(uint32_t v) {
  std::lock_guard lock(mu_);
  state_.settings.fps = v == 60 ? 60 : 30;
  save(state_);
  start_capture_and_engine(state_);
}

// Another program on the engine's port: nothing starts until the user has
// closed it and started the application again.
void Core::start_engine() {
  std::lock_guard lock(mu_);
  if (port_taken(state_)) return;
  std::optional<process::Child>& child = state_.engine_handle.child;
  bool start = !child || !child->running();
  if (!start) {
    try {
      start = child->try_wait().has_value();
    } catch (const std::exception&) {
      start = true;
    }
  }
  if (start) start_capture_and_engine(state_);
}

void Core::setup_done() {
  std::lock_guard lock(mu_);
  state_.settings.setup_done = true;
  save(state_);
}

}  // namespace lv::app
