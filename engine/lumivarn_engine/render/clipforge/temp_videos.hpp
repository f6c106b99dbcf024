// A run's videos are encoded under temporary names beside their final ones
// and renamed only when the run succeeds, so a failed or killed run never
// replaces a finished result with a broken one.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/lumivarn_engine/cloth/shirtink/clip/clip_pipeline.hpp"

namespace lv::clipforge {

// "dir/result.mp4" -> "dir/result.tmp.mp4": the suffix stays, as ffmpeg picks
// the container by it.
std::string temp_video_name(const std::string& path);

class TempVideos {
 public:
  explicit TempVideos(shirtink::WriterFactory inner);
  ~TempVideos();  // removes the temporary files that were not committed
  TempVideos(const TempVideos&) = delete;
  TempVideos& operator=(const TempVideos&) = delete;

  // The inner factory, handed the temporary names of the video and preview.
  const shirtink::WriterFactory& writers() const { return writers_; }

  // Gives every temporary file its final name. Call only after every writer
  // was released.
  void commit();

 private:
  shirtink::WriterFactory writers_;
  std::vector<std::pair<std::string, std::string>> names_;  // temporary, final
};

}  // namespace lv::clipforge
