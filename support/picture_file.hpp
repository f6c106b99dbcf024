// Pictures that a user or a request names (logos, stickers): read so that a
// hostile file costs no more than its own bytes. The size comes from the
// header before any pixel is allocated, and a JPEG's scans are counted both
// from its bytes first and by the decoder as it meets them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

namespace lv::picture_file {

// The largest side of a logo or sticker picture.
inline constexpr int kMaxSide = 8192;
// The largest file read: a PNG of kMaxSide x kMaxSide with four channels
// stays below this even when it hardly compresses.
inline constexpr size_t kMaxBytes = size_t{288} << 20;
// The long side a logo or sticker is worked at: a larger picture is reduced to
// it once, right after decoding. No built-in logo is larger.
inline constexpr int kWorkSide = 2048;
// The most scans a JPEG may have: libjpeg's own progressive script writes 10
// in colour, 6 in grey, and every scan costs a pass over the whole picture.
inline constexpr int kMaxJpegScans = 64;

// Width and height from a PNG or JPEG header, without decoding any pixel;
// nothing for other bytes or a header that cannot be read.
std::optional<cv::Size> header_size(std::string_view bytes);

// The scans (SOS markers) of JPEG `bytes`, counted up to `limit` + 1 without
// decoding, where libjpeg's marker reader finds them: stray bytes, stuffed
// FF 00 and fill bytes before a marker are skipped as it skips them.
int jpeg_scan_count(std::string_view bytes, int limit);

// The picture at `path` decoded with cv::imdecode `flags`; a JPEG is decoded
// by libjpeg with the same settings and its EXIF orientation ignored. The file is opened
// without blocking and read only when it is a regular file (a FIFO, a device
// or a folder is refused at once), at most kMaxBytes of it; a picture whose
// header cannot be read, or with a side above `max_side`, is refused before
// its pixels are allocated, and so is a JPEG of more than kMaxJpegScans scans
// (the decode stops at the first scan beyond them).
// Throws std::runtime_error naming the path.
cv::Mat read(const std::string& path, int flags, int max_side = kMaxSide);

// The picture at `path` as logos and stickers are used, refused as `read`
// refuses: all its channels (a colour JPEG as BGR, a grey one as one channel,
// as cv::IMREAD_UNCHANGED gives them), 8 bits a channel (16-bit values scaled
// by 1/257), reduced by area averaging to a long side of `work_side` when it
// is longer (the other side scaled alike and rounded). A JPEG at least twice that long
// is decoded at 1/2, 1/4 or 1/8 of its size (the EXIF orientation ignored, as
// an unchanged read ignores it); a PNG at least twice that long is read row by
// row and area-averaged as it comes (the same weights as cv::INTER_AREA on the
// whole picture, 16-bit values averaged before they go to 8 bits), so it is
// never held at full size; a smaller 16-bit picture is reduced before it goes
// to 8 bits. Every size gives the same channels and the same refusals.
cv::Mat read_working(const std::string& path, int max_side = kMaxSide, int work_side = kWorkSide);

}  // namespace lv::picture_file
