// The clip render command's options: one field per option, named after the
// option without its dashes (inner dashes as underscores, case kept), as the
// cloth print pipeline and the parallel render read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/cli.hpp"

namespace lv::clipforge {

struct Options {
  std::optional<std::string> recon, tracks, quads, facing;
  std::string frames, masks, logo, out;
  double fps = 24.0;
  bool plain = false;
  std::optional<std::string> wrap, wrap_corr, wrap_H, wrap_off, wrap_D;
  double wrap_H_sigma = 0.0;
  std::optional<std::string> edge_corr, wrap_track2d;
  double track2d_sigma = 6.0;
  double wrap_smooth = 1.0;
  bool cylinder = false, texture = false, defocus = false, ink = false, geometry_only = false;
  std::optional<std::pair<int64_t, int64_t>> frame_range;  // F0 .. F1 - 1
  std::optional<std::string> precomp;
  bool precompute_only = false;
  std::string workers = "auto";
  bool print_look = false;
  std::string deform = "auto";
  double deform_max = 0.03, print_texture = 0.7, print_chroma = 1.0, print_ink_max = 0.8,
         print_displace = 0.2;
  std::optional<std::string> print_tracks, full_source;
  int64_t full_first = 0;
  // Hidden, between a parallel render and its children: the clip's blur
  // measurements read from this file, or (measure_only, with frame_range) the
  // range's per-frame values written to it and nothing rendered.
  std::optional<std::string> measures;
  bool measure_only = false;
};

// A path option that holds a non-empty text (an empty one counts as absent).
inline bool given(const std::optional<std::string>& p) {
  return p && !p->empty();
}

// The parser of the 39 options, in usage order (and two hidden ones). `--workers` defaults to
// LUMIVARN_RENDER_WORKERS when set (also when empty), else "auto".
cli::Parser option_parser(const std::string& prog = "clipforge");

// Throws cli::Exit where the parser would end the program (2 on a bad
// command line, 0 for --help).
Options parse_options(const std::vector<std::string>& args);
Options options_from(const cli::Args& a);

}  // namespace lv::clipforge
