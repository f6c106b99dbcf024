/*
 * Wraps a writer factory so each video and preview it opens is encoded under a temporary name
 * beside its final one, recording every temporary/final pair in names_. commit renames each
 * temporary file that exists to its final name and empties the list, so the destructor then
 * removes nothing. Without commit, the destructor deletes every recorded temporary. The wrapping
 * lambda captures this, so writers() must not be called once the object is gone.
 */
#include "engine/lumivarn_engine/render/clipforge/temp_videos.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "support/process.hpp"

namespace lv::clipforge {

namespace fs = std::filesystem;

std::string temp_video_name(const std::string& path) {
  const fs::path p(path);
  // Example: "a/b/clip.mp4" gives "a/b/clip.tmp.mp4", and a path with no extension just gains
  // ".tmp".
  return (p.parent_path() / (p.stem().string() + ".tmp" + p.extension().string())).string();
}

TempVideos::TempVideos(shirtink::WriterFactory inner) {
  writers_ = [this, inner = std::move(inner)](const std::string& path, double fps, int w, int h,
                                              const std::optional<shirtink::PreviewSpec>& preview) {
    const auto note = [this](const std::string& final_name) {
      std::string temp = temp_video_name(final_name);
      const auto known = std::find_if(names_.begin(), names_.end(),
                                      [&](const auto& n) { return n.first == temp; });
      // A temporary name already recorded is not added again, so commit renames it only once.
      if (known == names_.end()) names_.emplace_back(temp, final_name);
      std::error_code ec;
      fs::remove(temp, ec);  // a killed run's leftover is never taken for this one's
      process::remove_on_interrupt(temp);
      return temp;
    };
    std::optional<shirtink::PreviewSpec> small = preview;
    if (small && !small->path.empty()) small->path = note(small->path);
    const std::string temp = note(path);
    return inner(temp, fps, w, h, small);
  };
}

TempVideos::~TempVideos() {
  std::error_code ec;
  for (const auto& [temp, final_name] : names_) {
    fs::remove(temp, ec);
    process::keep_on_interrupt(temp);
  }
}

void TempVideos::commit() {
  for (const auto& [temp, final_name] : names_) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(temp, ec)))  // else a writer that made no file
      fs::rename(temp, final_name);
    process::keep_on_interrupt(temp);
  }
  names_.clear();
}

}  // namespace lv::clipforge
