/*
 * Checks and repairs UTF-8 with pyfmt::decode_utf8, which moves the index past one sequence and
 * returns a negative value for a bad one. ASCII bytes are skipped without decoding.
 */
#include "app/src/engine/text.hpp"

#include <cstring>

#include "support/pyfmt.hpp"

namespace lv::app {

bool valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    if (pyfmt::decode_utf8(bytes, i) < 0) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  // Valid input is copied whole without rebuilding it.
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (size_t i = 0; i < bytes.size();) {
    const size_t start = i;
    const int32_t cp = pyfmt::decode_utf8(bytes, i);
    if (cp < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.substr(start, i - start));
  }
  return out;
}

// The GNU strerror_r returns a pointer to the message, which need not be buf.
std::string os_error_text(int err) {
  char buf[256];
  const char* msg = ::strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

}  // namespace lv::app
