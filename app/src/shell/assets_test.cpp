/*
 * Checks the embedded-asset lookup against small tables packed in the test and against the
 * generated table. pack compresses a text with the Brotli encoder and records its plain size. view
 * turns the packs into EmbeddedAsset entries that borrow their bytes, so the packs must outlive
 * the table. The tests cover path-to-key mapping, content types, the index fallback, refusal of
 * cut or mis-sized streams, percent decoding, the built table's pictures and the frame query's
 * checks.
 */
#include "app/src/shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace lv::app {
namespace {

struct Packed {
  std::string key;
  std::vector<unsigned char> data;
  size_t size;
};

Packed pack(std::string key, const std::string& plain) {
  // n goes in as the buffer's capacity and comes back as the compressed length, which the resize
  // keeps.
  size_t n = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
  std::vector<unsigned char> out(n);
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &n,
                                    out.data()));
  out.resize(n);
  return {std::move(key), std::move(out), plain.size()};
}

// Each entry views its Packed's key and bytes in place, so the returned table is valid only while
// packed lives.
std::vector<EmbeddedAsset> view(const std::vector<Packed>& packed) {
  std::vector<EmbeddedAsset> t;
  for (const Packed& p : packed) t.push_back({p.key, p.data, p.size});
  return t;
}

// Big-endian 32-bit read at a byte offset, the order PNG stores its header numbers in. The uint8_t
// casts keep negative chars from sign-extending.
uint32_t be32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
         uint32_t(uint8_t(b[at + 2])) << 8 | uint32_t(uint8_t(b[at + 3]));
}

TEST(Assets, RequestPathsFindTheirFiles) {
  const std::vector<Packed> packed = {pack("/index.html", "<!doctype html>start"),
                                      pack("/app.js", "tick()"),
                                      pack("/g/camera.png", "\x89PNG\r\n\x1a\npixels"),
                                      pack("/help.html", "help"), pack("/docs/index.html", "docs")};
  const auto table = view(packed);
  struct Case {
    const char* path;
    const char* key;
    const char* type;
  };
  // "/app.js%" keeps its malformed escape, so key "app.js%" matches nothing and falls back to the
  // index. "/%67/camera.png" shows that an escaped ordinary letter decodes too.
  for (const Case& c :
       {Case{"", "/index.html", "text/html"}, Case{"/", "/index.html", "text/html"},
        Case{"/app.js", "/app.js", "text/javascript"},
        Case{"/g/camera.png", "/g/camera.png", "image/png"},
        Case{"/g/camera.png/", "/g/camera.png", "image/png"},
        Case{"/g%2Fcamera.png", "/g/camera.png", "image/png"},
        Case{"/%67/camera.png", "/g/camera.png", "image/png"},
        Case{"/help", "/help.html", "text/html"}, Case{"/docs", "/docs/index.html", "text/html"},
        Case{"/no/such/file.css", "/index.html", "text/html"},
        Case{"/app.js%", "/index.html", "text/html"}}) {
    SCOPED_TRACE(c.path);
    const auto got = serve_asset(table, c.path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->key, c.key);
    EXPECT_EQ(got->content_type, c.type);
  }
  EXPECT_EQ(serve_asset(table, "/app.js")->bytes, "tick()");
}

TEST(Assets, WithoutIndexAMissingKeyIsNotFound) {
  const std::vector<Packed> packed = {pack("/style.css", "body{}")};
  const auto table = view(packed);
  // This table has no /index.html, so nothing catches the miss.
  EXPECT_FALSE(serve_asset(table, "/nothing"));
  EXPECT_EQ(asset_not_found("/nothing"), "asset not found: /nothing");
  EXPECT_EQ(serve_asset(table, "/style.css")->content_type, "text/css");
}

TEST(Assets, DamagedStreamsAreRefused) {
  std::vector<Packed> packed = {pack("/index.html", std::string(1000, 'x'))};
  // Halving the stream cuts it off mid-data, so it cannot decode completely.
  packed[0].data.resize(packed[0].data.size() / 2);
  EXPECT_THROW(serve_asset(view(packed), "/"), std::runtime_error);
  // A stream that decodes to more or fewer bytes than recorded is damaged too.
  std::vector<Packed> longer = {pack("/index.html", "abcdef")};
  // Six plain bytes recorded as five: the decoder fills the spare probe byte, got is 6, and the
  // mismatch throws. Recorded as seven, got is still 6.
  longer[0].size = 5;
  EXPECT_THROW(serve_asset(view(longer), "/"), std::runtime_error);
  longer[0].size = 7;
  EXPECT_THROW(serve_asset(view(longer), "/"), std::runtime_error);
}

TEST(Assets, PercentDecoding) {
  EXPECT_EQ(percent_decode("a%20b%2fc"), "a b/c");
  // "%zz" has no hex digits and "%4" lacks its second one, so both pass through unchanged.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("%D0%B4"), "\xD0\xB4");
}

// The built table: every file of the page, pictures of the expected sizes,
// 8-bit RGBA (transparent backgrounds), each decoding to its recorded size.
TEST(Assets, BuiltTableHoldsThePage) {
  struct Picture {
    const char* key;
    uint32_t w, h;
  };
  for (const Picture& p :
       {Picture{"/g/thumb.png", 500, 467}, Picture{"/g/camera.png", 500, 431},
        Picture{"/g/sticker.png", 500, 414}, Picture{"/g/sign.png", 469, 500},
        Picture{"/g/hang.png", 450, 500}, Picture{"/g/wordmark-white.png", 360, 100}}) {
    SCOPED_TRACE(p.key);
    const auto a = serve_asset(embedded_assets(), p.key);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->key, p.key);
    // Long enough to hold the signature and the whole header chunk read below.
    ASSERT_GT(a->bytes.size(), 33u);
    EXPECT_EQ(a->content_type, "image/png");
    EXPECT_EQ(a->bytes.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(a->bytes, 16), p.w);
    EXPECT_EQ(be32(a->bytes, 20), p.h);
    EXPECT_EQ(uint8_t(a->bytes[24]), 8);  // bit depth
    EXPECT_EQ(uint8_t(a->bytes[25]), 6);  // RGBA
  }
  const auto index = serve_asset(embedded_assets(), "/");
  ASSERT_TRUE(index);
  EXPECT_NE(index->bytes.find("<script src=\"app.js\"></script>"), std::string::npos);
  for (const char* key : {"/style.css", "/app.js"}) {
    const auto a = serve_asset(embedded_assets(), key);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->key, key);
  }
  for (const EmbeddedAsset& a : embedded_assets()) {
    SCOPED_TRACE(std::string(a.key));
    // Every entry, not only the ones named above, must decode to its recorded size.
    EXPECT_EQ(brotli_decode(a.packed, a.size).size(), a.size);
    // Text shrinks well; the pictures are compressed already.
    if (a.key.ends_with(".html") || a.key.ends_with(".js") || a.key.ends_with(".css")) {
      // For example, a 10000-byte script must pack to under 5000 bytes.
      EXPECT_LT(a.packed.size() * 2, a.size);
    }
  }
}

}  // namespace
}  // namespace lv::app

TEST(Assets, FrameRequestQueries) {
  // The largest 64-bit value has exactly 20 digits and passes, and 21 digits are refused here. "&"
  // fails the query because only digits may follow "after=".
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"after=0", R"({"after": 0})"},
      {"after=18446744073709551615", R"({"after": 18446744073709551615})"},
      {"after=", std::nullopt},
      {"after=1x", std::nullopt},
      {"after=-1", std::nullopt},
      {"after=1&t=2", std::nullopt},
      {"before=1", std::nullopt},
      {"", std::nullopt},
      {"after=123456789012345678901", std::nullopt},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(lv::app::frame_call_args(query), want) << query;
}
