#include "app/src/platform/files.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace lv::app {

std::string safe_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  const int32_t len = static_cast<int32_t>(name.size());
  for (int32_t i = 0; i < len;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    bool keep = c == '-' || c == '.';
    if (c >= 0 && !keep) {
      const int8_t type = u_charType(c);
      keep = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
             type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    }
    if (keep)
      out.append(name.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    else
      out += '_';
  }
  return out;
}

bool folder_inside(const std::string& folder, const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return false;
  const fs::path f = fs::canonical(folder, ec);
  if (ec) return false;
  const fs::path r = fs::canonical(root, ec);
  if (ec) return false;
  const std::string fs_ = f.string(), rs = r.string() + "/";
  return fs_.size() > rs.size() && fs_.compare(0, rs.size(), rs) == 0;
}

namespace {

// Openers that outlasted their wait, reaped by a later call. Never destroyed:
// a Child's destructor would kill an opener still running at exit.
struct Slow {
  std::mutex mu;
  std::vector<process::Child> children;
};
Slow& slow_openers() {
  static Slow* s = new Slow;
  return *s;
}

}  // namespace

bool reveal_folder(const std::string& folder, std::chrono::milliseconds bound) {
  Slow& slow = slow_openers();
  {
    std::lock_guard lock(slow.mu);
    std::erase_if(slow.children, [](process::Child& c) { return c.try_wait().has_value(); });
  }
  process::Child child;
  try {
    process::Options opt;
    opt.argv = {"xdg-open", folder};
    opt.in = opt.out = opt.err = process::Stdio::Null;
    // Its own group: a Ctrl-C at the application's terminal leaves the file
    // manager it starts alone.
    opt.own_group = true;
    opt.die_with_parent = false;  // the file manager it starts stays when we end
    child = process::spawn(opt);
  } catch (const std::exception&) {
    return false;
  }
  // xdg-open returns once it has handed the folder to the file manager.
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (const auto status = child.try_wait()) return *status == 0;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard lock(slow.mu);
  slow.children.push_back(std::move(child));
  return true;
}

}  // namespace lv::app
