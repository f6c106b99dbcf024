/*
 * Builds the ffmpeg command lines for delivery and performs the delivery. deliver_encoded takes
 * one of two paths. If the renderer left a non-empty preview, it copies raw as the full-size video
 * and moves the preview to dest. Otherwise it runs one ffmpeg job that writes the full-size video
 * under a temporary name and a scaled preview to dest. Either way, the full-size name appears only
 * through a final rename.
 */
#include <system_error>

#include "engine/lumivarn_engine/io/names/names.hpp"
#include "engine/lumivarn_engine/render/finepass/finepass.hpp"

namespace lv::finepass {

// The full-size list tags BT.709 colour and moves the index to the front; the preview list has
// neither.
const std::vector<std::string> ENCODE_ARGS_FAST = {
    "-c:v",        "libx264", "-preset",          "fast",
    "-crf",        "18",      "-pix_fmt",         "yuv420p",
    "-colorspace", "bt709",   "-color_primaries", "bt709",
    "-color_trc",  "bt709",   "-movflags",        "+faststart"};
const std::vector<std::string> ENCODE_ARGS_PREVIEW = {"-c:v", "libx264", "-preset",  "veryfast",
                                                      "-crf", "18",      "-pix_fmt", "yuv420p"};

// Inserts "_full" before the last suffix: "out/result.mp4" gives "out/result_full.mp4", and
// "a.b.mp4" gives "a.b_full.mp4".
fs::path full_name(const fs::path& path) {
  return path.parent_path() / (path.stem().string() + "_full" + path.extension().string());
}

std::vector<std::string> encode_with_preview_command(const fs::path& raw, const fs::path& full,
                                                     const fs::path& preview, cv::Size small_size) {
  std::vector<std::string> cmd = {"ffmpeg", "-v", "error",
                                  "-y",     "-i", process::ffmpeg_path(raw.string())};
  // One decode is split in two: [a] stays full size, and [c] is [b] scaled to small_size by area
  // averaging. The resulting 38 entries put the full output at index 26 and the preview at 37.
  cmd.insert(cmd.end(),
             {"-filter_complex", "[0:v]split=2[a][b];[b]scale=" + std::to_string(small_size.width) +
                                     ":" + std::to_string(small_size.height) + ":flags=area[c]"});
  cmd.insert(cmd.end(), {"-map", "[a]"});
  cmd.insert(cmd.end(), ENCODE_ARGS_FAST.begin(), ENCODE_ARGS_FAST.end());
  cmd.push_back(process::ffmpeg_path(full.string()));
  cmd.insert(cmd.end(), {"-map", "[c]"});
  cmd.insert(cmd.end(), ENCODE_ARGS_PREVIEW.begin(), ENCODE_ARGS_PREVIEW.end());
  cmd.push_back(process::ffmpeg_path(preview.string()));
  return cmd;
}

// Copies the video stream without re-encoding; +faststart places the index ahead of the media
// data.
std::vector<std::string> faststart_remux_command(const fs::path& raw, const fs::path& dst) {
  return {"ffmpeg",
          "-v",
          "error",
          "-y",
          "-i",
          process::ffmpeg_path(raw.string()),
          "-c:v",
          "copy",
          "-movflags",
          "+faststart",
          process::ffmpeg_path(dst.string())};
}

namespace {

// The temporary name keeps the suffix: ffmpeg picks the container by it.
fs::path temp_name(const fs::path& path) {
  return path.parent_path() / (path.stem().string() + ".tmp" + path.extension().string());
}

void move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  // Only a cross-device rename falls back to copy then remove; any other failure throws.
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("move", from, to, ec);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::remove(from);
}

}  // namespace

void deliver_encoded(const fs::path& raw, const fs::path& dest, cv::Size small_size,
                     const Runner& run) {
  const fs::path preview = raw.parent_path() / names::PREVIEW_FILE;
  const fs::path full = full_name(dest);
  const fs::path tmp = temp_name(full);
  std::error_code ec;
  // A non-empty preview beside raw is used as it is; an empty one counts as missing and falls
  // through to encoding.
  if (fs::exists(preview) && fs::file_size(preview, ec) > 0) {
    fs::remove(full);
    fs::remove(dest);
    // The copy lands under the temporary name with raw's permissions before the rename, so the
    // full-size name only ever holds a complete file.
    fs::copy_file(raw, tmp, fs::copy_options::overwrite_existing);
    fs::permissions(tmp, fs::status(raw).permissions());
    fs::rename(tmp, full);
    move_file(preview, dest);
    return;
  }
  const auto cmd = encode_with_preview_command(raw, tmp, dest, small_size);
  try {
    if (run) {
      if (const int status = run(cmd); status != 0) throw CalledProcessError(cmd, status);
    } else {
      check_call(cmd);
    }
  } catch (...) {
    // A failed encode deletes its partial temporary file before rethrowing.
    fs::remove(tmp, ec);
    throw;
  }
  if (!fs::exists(tmp))
    throw std::runtime_error("the encode reported success but wrote no " + full.string());
  fs::rename(tmp, full);
}

}  // namespace lv::finepass
