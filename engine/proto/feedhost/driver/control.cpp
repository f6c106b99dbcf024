// The control commands of the local server: show, hide and re-place the
// print, its logo, tint, plate, size and offsets, the wall sticker, status.
#include "engine/proto/feedhost/driver/control.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "engine/proto/feedhost/data_dir.hpp"
#include "engine/proto/feedhost/driver/engine.hpp"
#include "engine/proto/live/sampler.hpp"
#include "support/fileio.hpp"
#include "support/picture_file.hpp"
#include "support/process.hpp"
#include "support/pyfmt.hpp"

namespace lv::feedhost::driver {

namespace fs = std::filesystem;

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" as a blank, %XX escapes as bytes, then the bytes as UTF-8 with each bad
// sequence as U+FFFD.
std::string form_decode(std::string_view s) {
  std::string bytes;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      bytes += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      bytes += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      bytes += s[i];
    }
  }
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    const size_t start = i;
    const int32_t cp = pyfmt::decode_utf8(bytes, i);
    if (cp < 0)
      pyfmt::append_utf8(out, 0xFFFD);
    else
      out.append(bytes, start, i - start);
  }
  return out;
}

std::optional<std::string> file_text(const std::optional<fileio::FileId>& id) {
  return id ? std::optional(id->text()) : std::nullopt;
}

bool regular_file(const std::string& f) {
  std::error_code ec;
  return !f.empty() && fs::is_regular_file(f, ec);
}

std::optional<std::string> plate_word(const std::optional<std::string>& v) {
  if (v && (*v == "white" || *v == "black")) return v;
  return std::nullopt;
}

// A tint names a file: only letters, digits, "-" and "_".
bool tint_word_ok(const std::string& v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// The reply of a /logo that a newer /logo overtook before its renderer was in place.
constexpr const char* kNewerLogo = "replaced by a newer logo";

// A print preparation's turn, from arrival to the end of the handler.
class Turn {
 public:
  Turn(PrintTurns& turns, bool logo) : turns_(turns), ticket_(turns.arrive(logo)) {
    turns_.wait(ticket_);
  }
  ~Turn() { turns_.leave(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  uint64_t ticket() const { return ticket_; }

 private:
  PrintTurns& turns_;
  const uint64_t ticket_;
};

}  // namespace

uint64_t PrintTurns::arrive(bool logo) {
  std::lock_guard lock(mu_);
  const uint64_t t = next_++;
  if (logo) newest_logo_ = t;
  return t;
}

void PrintTurns::wait(uint64_t ticket) {
  std::unique_lock lock(mu_);
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

void PrintTurns::leave() {
  {
    std::lock_guard lock(mu_);
    ++serving_;
  }
  turn_.notify_all();
}

bool PrintTurns::newer_logo(uint64_t ticket) const {
  std::lock_guard lock(mu_);
  return newest_logo_ > ticket;
}

std::optional<std::string> query_value(const std::string& path, const std::string& key) {
  const size_t q = path.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view query(path);
  query.remove_prefix(q + 1);
  if (const size_t h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq + 1 == pair.size()) continue;
    if (form_decode(pair.substr(0, eq)) != key) continue;
    std::string v = form_decode(pair.substr(eq + 1));
    if (v.empty()) continue;
    return v;
  }
  return std::nullopt;
}

std::optional<double> query_number(const std::string& path, const std::string& key) {
  const auto v = query_value(path, key);
  if (!v) return std::nullopt;
  const auto x = pyfmt::parse_float(*v);
  // A number that is not finite cannot place anything.
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return x;
}

std::shared_ptr<feedstamp::PrintRenderer> Engine::make_renderer(const std::string& logo,
                                                                bool recolour,
                                                                std::optional<std::string> plate) {
  // Built on the one preparing thread: what a renderer holds (frame-sized
  // buffers among it) then comes from one allocator arena, where the next
  // renderer reuses what the replaced one freed.
  return prepare_lane_.run([&] {
    auto r = std::make_shared<feedstamp::PrintRenderer>(logo, recolour, std::move(plate));
    // The row work over half the cores, 2 to 4 threads: the other half is left
    // to analysis, decoding and the statistics, which run on the "stats" thread
    // (on 4 cores a third row thread cost more than it gave).
    const int cores = process::usable_cores();
    r->set_split_threads(cores >= 2 ? std::clamp(cores / 2, 2, 4) : 1);
    r->set_statistics_outside(true);
    const auto item = analysed.peek();
    if (item && item->quad && !item->mask.empty()) {
      try {
        const feedstamp::MaskReader mask = mask_reader(*item, W, H);
        r->prepare(item->frame, mask(), *item->quad);
        r->measure({item->frame, *item->quad, mask, cv::Point2d(0, 0)});
      } catch (const std::exception&) {
        // Left to the first call, which reports what it meets.
      }
    }
    return r;
  });
}

void Engine::test_pause() const {
  if (test_slow_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(test_slow_s));
}

std::string Engine::replace_placement() {
  const auto renderer = state.eprint.get();
  auto tracker = std::make_shared<live::ShirtTracker>(renderer->aspect());
  tracker->user_scale = state.user_scale.get();
  tracker->user_side = state.user_side.get();
  tracker->user_down = state.user_down.get();
  state.lock.set(std::move(tracker));
  return "new placement";
}

cv::Mat Engine::try_sticker(const WallPicture& pic, const std::string& plate) {
  if (pic.picture.empty()) return {};
  try {
    return feedscreen::sticker_rgba(pic.picture, plate, pic.path);
  } catch (const std::exception&) {
    return {};  // place_wall meets it again and says why
  }
}

std::shared_ptr<Engine::WallPicture> Engine::read_wall_picture(const std::string& path) {
  auto pic = std::make_shared<WallPicture>();
  pic->path = path;
  try {
    pic->picture = feedscreen::read_sticker_picture(path);
  } catch (const std::exception& e) {
    pic->refusal = e.what();
  }
  // Its stickers with every plate, made here too, before the lock: a later
  // /wall_plate then answers at once instead of building one on a busy engine.
  for (const char* plate : {"", "white", "black"})
    if (cv::Mat made = try_sticker(*pic, plate); !made.empty())
      pic->stickers.emplace(plate, std::move(made));
  return pic;
}

std::shared_ptr<Engine::WallPicture> Engine::first_wall_picture() {
  std::string path;
  {
    std::lock_guard lock(rebuild_mu_);
    if (wall_picture_) return nullptr;
    path = state.wall_logo.get();
  }
  return read_wall_picture(path);
}

std::string Engine::place_wall(std::shared_ptr<WallPicture> first) {
  // No /wall_logo came yet: the start logo, read by the caller (or here,
  // should it not have).
  if (!wall_picture_)
    wall_picture_ = first ? std::move(first) : read_wall_picture(state.wall_logo.get());
  WallPicture& pic = *wall_picture_;
  // A refused picture is refused again, until a /wall_logo brings another.
  if (pic.picture.empty()) return "logo not usable: " + pic.refusal;
  try {
    const std::string plate = state.wall_plate.get().value_or("");
    auto made = pic.stickers.find(plate);
    if (made == pic.stickers.end())
      made =
          pic.stickers.emplace(plate, feedscreen::sticker_rgba(pic.picture, plate, pic.path)).first;
    state.wall.set(std::make_shared<feedscreen::WallSticker>(made->second, state.wall_width.get(),
                                                             state.wall_at.get()));
    return "wall placed";
  } catch (const std::exception& e) {
    return std::string("logo not usable: ") + e.what();
  }
}

ControlTable Engine::control_table() {
  using Handler = ControlHandler;
  auto flag = [](std::atomic<bool>& f, bool v, std::string reply) -> Handler {
    return [&f, v, reply](const std::string&) {
      f = v;
      return reply;
    };
  };
  auto clipped_setter = [this](Cell<double>& cell, double lo, double hi) -> Handler {
    return [this, &cell, lo, hi](const std::string& path) -> std::string {
      const auto v = query_number(path, "v");
      if (!v) return "bad value";
      std::lock_guard lock(rebuild_mu_);
      cell.set(std::clamp(*v, lo, hi));
      return replace_placement();
    };
  };

  ControlTable t;
  t.emplace_back("logo_on", flag(state.logo_on, true, "logo on"));
  t.emplace_back("logo_off", flag(state.logo_on, false, "logo off"));
  t.emplace_back("hide_on", flag(state.hide, true, "hidden"));
  t.emplace_back("hide_off", flag(state.hide, false, "shown"));
  t.emplace_back("height", clipped_setter(state.user_down, -0.2, 0.2));
  t.emplace_back("plate", [this](const std::string& path) -> std::string {
    const auto plate = plate_word(query_value(path, "v"));
    const Turn turn(print_turns_, false);
    test_pause();
    const auto tint = state.tint.get();
    std::shared_ptr<feedstamp::PrintRenderer> r;
    std::string refused;
    try {
      r = make_renderer(state.logo.get(), tint.value_or("original") == "original", plate);
    } catch (const std::exception& e) {
      refused = std::string("logo not usable: ") + e.what();
    }
    std::lock_guard lock(rebuild_mu_);
    state.plate.set(plate);
    if (!r) return refused;
    state.eprint.set(std::move(r));
    return replace_placement();
  });
  t.emplace_back("wall_on", [this](const std::string&) -> std::string {
    auto first = first_wall_picture();
    std::lock_guard lock(rebuild_mu_);
    state.wall_on = true;
    return state.wall.get() ? "wall on" : place_wall(std::move(first));
  });
  t.emplace_back("wall_off", flag(state.wall_on, false, "wall off"));
  t.emplace_back("wall_logo", [this](const std::string& path) -> std::string {
    const std::string f = query_value(path, "path").value_or("");
    if (!regular_file(f)) return "no such file";
    // Read here, in its turn and outside the lock, once: the other wall
    // commands and /size, /replace never wait for a picture's decoding.
    const Turn turn(wall_turns_, true);
    if (wall_turns_.newer_logo(turn.ticket())) return kNewerLogo;
    test_pause();
    auto pic = read_wall_picture(f);
    std::lock_guard lock(rebuild_mu_);
    if (wall_turns_.newer_logo(turn.ticket())) return kNewerLogo;
    // Refused, the file is still the wall logo: the next wall commands say why.
    state.wall_logo.set(f);
    wall_picture_ = std::move(pic);
    return place_wall();
  });
  t.emplace_back("wall_plate", [this](const std::string& path) -> std::string {
    const std::optional<std::string> plate = plate_word(query_value(path, "v"));
    auto first = first_wall_picture();
    // A plate not built yet for this picture is built outside the lock too:
    // on a large picture it takes a while.
    std::shared_ptr<WallPicture> pic;
    {
      std::lock_guard lock(rebuild_mu_);
      pic = wall_picture_ ? wall_picture_ : first;
      if (pic && (pic->picture.empty() || pic->stickers.contains(plate.value_or(""))))
        pic = nullptr;
    }
    cv::Mat made = pic ? try_sticker(*pic, plate.value_or("")) : cv::Mat();
    std::lock_guard lock(rebuild_mu_);
    if (!made.empty()) pic->stickers.emplace(plate.value_or(""), std::move(made));
    state.wall_plate.set(plate);
    return place_wall(std::move(first));
  });
  t.emplace_back("wall_size", [this](const std::string& path) -> std::string {
    const auto v = query_number(path, "v");
    if (!v) return "bad value";
    auto first = first_wall_picture();
    std::lock_guard lock(rebuild_mu_);
    state.wall_width.set(std::clamp(*v, 0.05, 0.4));
    if (const auto w = state.wall.get())
      if (const auto r = w->where())
        state.wall_at.set(cv::Point2d((*r)[0] + (*r)[2] / 2, (*r)[1] + (*r)[3] / 2));
    return place_wall(std::move(first));
  });
  t.emplace_back("wall_at", [this](const std::string& path) -> std::string {
    std::optional<cv::Point2d> at;
    if (query_value(path, "x")) {
      const auto x = query_number(path, "x");
      const auto y = x ? query_number(path, "y") : std::nullopt;
      if (!x || !y) return "bad value";
      at = cv::Point2d(std::clamp(*x, 0.0, 1.0), std::clamp(*y, 0.0, 1.0));
    }
    auto first = first_wall_picture();
    std::lock_guard lock(rebuild_mu_);
    state.wall_at.set(at);
    return place_wall(std::move(first));
  });
  t.emplace_back("replace", [this](const std::string&) {
    std::lock_guard lock(rebuild_mu_);
    return replace_placement();
  });
  t.emplace_back("logo", [this](const std::string& path) -> std::string {
    const std::string f = query_value(path, "path").value_or("");
    if (!regular_file(f)) return "no such file";
    const Turn turn(print_turns_, true);
    if (print_turns_.newer_logo(turn.ticket())) return kNewerLogo;
    test_pause();
    const fileio::HeldFile read(f);
    std::shared_ptr<feedstamp::PrintRenderer> r;
    try {
      r = make_renderer(f, true, state.plate.get());
    } catch (const std::exception& e) {
      return std::string("logo not usable: ") + e.what();
    }
    std::lock_guard lock(rebuild_mu_);
    if (print_turns_.newer_logo(turn.ticket())) return kNewerLogo;
    state.logo.set(f);
    state.logo_file.set(file_text(read.met()));
    state.logo_src_path.set(f);
    state.tint.set("original");
    state.eprint.set(std::move(r));
    return replace_placement();
  });
  t.emplace_back("tint", [this](const std::string& path) -> std::string {
    const std::string v = query_value(path, "v").value_or("original");
    if (!tint_word_ok(v)) return "bad value";
    const Turn turn(print_turns_, false);
    test_pause();
    // Only a /logo, in its own turn, changes these.
    const std::string src = state.logo_src_path.get().value_or(state.logo.get());
    state.logo_src_path.set(src);
    std::string f = src;
    if (v != "original") {
      // The tinted copy is made where renderers are (see make_renderer).
      const auto refused = prepare_lane_.run([&]() -> std::optional<std::string> {
        // Read as the renderer reads it: a FIFO or a huge picture in place of
        // the chosen file is refused at once, a large one reduced.
        cv::Mat img;
        try {
          img = picture_file::read_working(src, feedstamp::kMaxLogoSide);
        } catch (const std::exception& e) {
          return std::string("logo not usable: ") + e.what();
        }
        if (img.dims != 2 || img.channels() != 4) return "logo has no transparency";
        const double c = v == "white" ? 245 : 18;
        std::vector<cv::Mat> ch;
        cv::split(img, ch);
        for (int i = 0; i < 3; ++i) ch[size_t(i)].setTo(c);
        cv::merge(ch, img);
        f = (fs::path(data_dir()) / ("logo_" + v + ".png")).string();
        try {
          fs::create_directories(data_dir());
          std::vector<unsigned char> png;
          if (!cv::imencode(".png", img, png)) throw std::runtime_error("cannot encode " + f);
          fileio::write_atomic(f, std::span<const unsigned char>(png));
        } catch (const std::exception& e) {
          return std::string("logo not usable: ") + e.what();
        }
        return std::nullopt;
      });
      if (refused) return *refused;
    }
    std::shared_ptr<feedstamp::PrintRenderer> r;
    try {
      r = make_renderer(f, v == "original", state.plate.get());
    } catch (const std::exception& e) {
      return std::string("logo not usable: ") + e.what();
    }
    std::lock_guard lock(rebuild_mu_);
    state.logo.set(f);
    state.eprint.set(std::move(r));
    state.tint.set(v);
    return plate_word(state.plate.get()) ? replace_placement() : "tinted";
  });
  t.emplace_back("size", clipped_setter(state.user_scale, 0.5, 1.5));
  t.emplace_back("side", clipped_setter(state.user_side, -0.3, 0.3));
  t.emplace_back("status",
                 [this](const std::string&) { return pyjson::dumps(*state.status.get()); });
  t.emplace_back("health", [this](const std::string&) {
    pyjson::Value c = pyjson::Value::object({{"captured", counts.captured.load()},
                                             {"analysed", counts.analysed.load()},
                                             {"rendered", counts.rendered.load()}});
    return pyjson::dumps(pyjson::Value::object({{"counts", c}, {"logo_on", state.logo_on.load()}}));
  });
  // A placed wall picture records the file it was read from, unless its path
  // was replaced meanwhile: then a newer /wall_logo of that path reads the new
  // file, and an older request finishing late must not overwrite what it recorded.
  for (auto& [name, handler] : t) {
    if (name != "wall_logo") continue;
    handler = [this, place = std::move(handler)](const std::string& path) {
      const std::string f = query_value(path, "path").value_or("");
      const fileio::HeldFile read(f);
      std::string reply = place(path);
      const auto met = read.met();
      std::lock_guard lock(rebuild_mu_);
      if (reply == "wall placed" && met && state.wall_logo.get() == f)
        state.wall_logo_file.set(met->text());
      return reply;
    };
  }
  return t;
}

}  // namespace lv::feedhost::driver
