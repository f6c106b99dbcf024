// Pictures that a user or a request names (logos, stickers): read so that a
// hostile file costs no more than its own bytes. The size comes from the
// header before any pixel is allocated.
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

// Width and height from a PNG or JPEG header, without decoding any pixel;
// nothing for other bytes or a header that cannot be read.
std::optional<cv::Size> header_size(std::string_view bytes);

// The picture at `path` decoded with cv::imdecode `flags`. The file is opened
// without blocking and read only when it is a regular file (a FIFO, a device
// or a folder is refused at once), at most kMaxBytes of it; a picture whose
// header cannot be read, or with a side above `max_side`, is refused before
// its pixels are allocated. Throws std::runtime_error naming the path.
cv::Mat read(const std::string& path, int flags, int max_side = kMaxSide);

}  // namespace lv::picture_file
