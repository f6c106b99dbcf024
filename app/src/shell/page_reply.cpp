/*
 * Wraps a reply's value as {"v": ...}; when the pyjson dump throws, as it does on a non-finite
 * number, and for the Raw and Error kinds, no text is given.
 */
#include "app/src/shell/page_reply.hpp"

namespace lv::app {

std::optional<std::string> page_json(const Reply& r) {
  switch (r.kind) {
    case Reply::Kind::Json: {
      pyjson::DumpOptions opt;
      opt.ensure_ascii = false;
      opt.allow_nan = false;
      try {
        return "{\"v\":" + pyjson::dumps(r.value, opt) + "}";
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
    case Reply::Kind::ByteArray: {
      std::string text = "{\"v\":[";
      // Each byte takes at most three digits and a comma, and 8 covers the wrapper.
      text.reserve(r.bytes.size() * 4 + 8);
      for (size_t i = 0; i < r.bytes.size(); ++i) {
        if (i) text += ',';
        // The cast to unsigned char makes a high byte read as 255, not as a negative number.
        text += std::to_string(static_cast<unsigned char>(r.bytes[i]));
      }
      return text + "]}";
    }
    case Reply::Kind::Nothing:
      return "{\"v\":null}";
    case Reply::Kind::Raw:
    case Reply::Kind::Error:
      break;
  }
  return std::nullopt;
}

}  // namespace lv::app
