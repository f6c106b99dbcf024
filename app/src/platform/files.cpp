#include "app/src/platform/files.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <filesystem>
#include <thread>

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

void reveal_folder(const std::string& folder) {
  try {
    process::Options opt;
    opt.argv = {"xdg-open", folder};
    opt.die_with_parent = false;  // the file manager it starts stays when we end
    auto child = std::make_shared<process::Child>(process::spawn(opt));
    std::thread([child] {
      try {
        child->wait();
      } catch (...) {
      }
    }).detach();
  } catch (...) {
  }
}

}  // namespace lv::app
