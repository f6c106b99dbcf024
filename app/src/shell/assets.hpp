// The page's files embedded in the program: a table generated at build time
// (each file one Brotli stream under its key, "/" + its path in app/ui) and
// the lookup the window's lumivarn://app/ scheme serves requests with.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lv::app {

struct EmbeddedAsset {
  std::string_view key;                   // "/index.html", "/g/camera.png", ...
  std::span<const unsigned char> packed;  // one Brotli stream
  size_t size = 0;                        // the file's size
};

// The generated table (app/ui, built by pack_assets).
std::span<const EmbeddedAsset> embedded_assets();

// Every answer of the scheme carries it: only the page's own files run and show.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'";

// The path the page fetches preview pictures from as raw bytes.
inline constexpr std::string_view kFramePath = "/frame";

// The "frame" command's arguments ({"after": N}) for the query of a frame
// request ("after=N", N decimal digits, nothing else); nullopt otherwise.
std::optional<std::string> frame_call_args(std::string_view query);

struct ServedAsset {
  std::string key;
  std::string content_type;
  std::string bytes;
};

// The file for a request path: one trailing "/" dropped, percent escapes
// decoded, empty meaning index.html; a missing key is tried with ".html",
// then "/index.html", then index.html itself. nullopt when none exists.
// Throws std::runtime_error when a stored stream does not decode.
std::optional<ServedAsset> serve_asset(std::span<const EmbeddedAsset> table, std::string_view path);

// "asset not found: " + path, the failure of a request serve_asset cannot answer.
std::string asset_not_found(std::string_view path);

// Percent escapes decoded; a malformed escape stays as it is.
std::string percent_decode(std::string_view text);

// From the name, and for pictures from their first bytes.
std::string content_type(std::string_view key, std::string_view bytes);

// One whole Brotli stream; throws std::runtime_error unless it decodes to
// exactly `size` bytes.
std::string brotli_decode(std::span<const unsigned char> packed, size_t size);

}  // namespace lv::app
