/*
 * Answers requests for the page's embedded files. serve_asset drops one trailing slash,
 * percent-decodes the path and tries a short list of candidate keys against the table by linear
 * search, then Brotli-decodes the hit and picks its content type. An unknown key falls back to
 * /index.html, so nullopt comes only from a table without that entry. frame_call_args separately
 * checks a frame request's query and turns it into the command's JSON arguments.
 */
#include "app/src/shell/assets.hpp"

#include <brotli/decode.h>

#include <stdexcept>

namespace lv::app {

namespace {

// Value of one hex digit in either case, -1 for anything else, which lets percent_decode reject a
// bad escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first entry with an equal key wins, so a later duplicate key is never reached.
const EmbeddedAsset* find(std::span<const EmbeddedAsset> table, std::string_view key) {
  for (const EmbeddedAsset& a : table)
    if (a.key == key) return &a;
  return nullptr;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The escape needs two characters after the %, so a % among the last two characters is kept as
    // is: "%4" at the end stays "%4".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The signatures are checked before the name, so a PNG stored under .html still reports image/png;
// the name decides only otherwise.
std::string content_type(std::string_view key, std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (ends_with(key, ".html") || ends_with(key, ".htm")) return "text/html";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".js") || ends_with(key, ".mjs")) return "text/javascript";
  if (ends_with(key, ".json")) return "application/json";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (ends_with(key, ".png")) return "image/png";
  return "application/octet-stream";
}

std::string brotli_decode(std::span<const unsigned char> packed, size_t size) {
  // One spare byte tells a longer stream from an exact one.
  std::string probe(size + 1, '\0');
  size_t got = probe.size();
  const BrotliDecoderResult r = BrotliDecoderDecompress(packed.size(), packed.data(), &got,
                                                        reinterpret_cast<uint8_t*>(probe.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || got != size)
    throw std::runtime_error("embedded asset does not decode");
  probe.resize(got);
  return probe;
}

std::optional<ServedAsset> serve_asset(std::span<const EmbeddedAsset> table,
                                       std::string_view path) {
  std::string_view p = path;
  // The slash is dropped before decoding and before the empty check, so "/" becomes empty and then
  // index.html.
  if (p.ends_with('/')) p.remove_suffix(1);
  std::string decoded = percent_decode(p);
  std::string key = decoded.empty() ? "index.html" : decoded;
  // Only one leading slash is removed; each candidate below puts one back.
  if (key.starts_with('/')) key.erase(0, 1);
  const EmbeddedAsset* hit = nullptr;
  // Candidates in order: "/help" gives key "help" and tries /help, then /help.html. The last
  // candidate makes every unknown path fall back to the index page.
  for (const std::string& k :
       {"/" + key, "/" + key + ".html", "/" + key + "/index.html", std::string("/index.html")}) {
    if ((hit = find(table, k))) break;
  }
  if (!hit) return std::nullopt;
  ServedAsset out;
  out.key = std::string(hit->key);
  out.bytes = brotli_decode(hit->packed, hit->size);
  out.content_type = content_type(out.key, out.bytes);
  return out;
}

std::string asset_not_found(std::string_view path) {
  return "asset not found: " + std::string(path);
}

std::optional<std::string> frame_call_args(std::string_view query) {
  constexpr std::string_view key = "after=";
  if (query.substr(0, key.size()) != key) return std::nullopt;
  const std::string_view digits = query.substr(key.size());
  // At most 20 digits; the command itself refuses a value past 64 bits.
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  return "{\"after\": " + std::string(digits) + "}";
}

}  // namespace lv::app
