// Hostile clips and frame pictures made at test time, each a few KB: streams
// that change their picture size mid-way and headers that state a huge picture.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace lv::testing {

// An H.264 MPEG-TS of `frames` frames of ffmpeg's moving test chart at `size`,
// 25 frames a second, with B-frames (the decoder gives frames out late);
// `fast`: x264's fastest preset, without B-frames, for a large size.
void write_ts(const std::string& path, cv::Size size, int frames, bool fast = false);

// The parts one after the other in one MPEG-TS, so the picture size changes
// where a part begins. `bytewise`: the files' bytes joined as `cat a b` joins
// them (the demuxer then warns of the timestamps' jump on the error output);
// else joined by ffmpeg's concat demuxer without re-encoding, which warns of
// nothing.
void join_clips(const std::string& path, const std::vector<std::string>& parts, bool bytewise);

// A 4-frame FFV1 Matroska clip whose header states `stated` (each side at
// most 65535): made at 320 x 272 and its header's sizes rewritten. A real
// clip of 16000 x 16000 takes ffmpeg a minute and 5 GB to make; this one
// costs what its header makes a reader spend.
void write_stated_size_ffv1(const std::string& path, cv::Size stated);

// A baseline JPEG of 16 x 16 pixels whose header (SOF0) states `stated`.
void write_stated_size_jpeg(const std::string& path, cv::Size stated);

}  // namespace lv::testing
