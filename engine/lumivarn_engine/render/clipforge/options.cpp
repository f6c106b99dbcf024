/*
 * Declares the clip render command's options and copies their parsed values into an Options
 * struct. option_parser sets names, types, defaults and help text. options_from reads each value
 * back under its destination name, and parse_options chains the two, leaving bad command lines to
 * parse_or_throw. Mode inputs such as --recon, --tracks and --quads are only declared here;
 * nothing in this file checks which combination was given.
 */
#include "engine/lumivarn_engine/render/clipforge/options.hpp"

#include <cstdlib>

namespace lv::clipforge {

namespace {

// An absent option without a default reads as none and becomes an empty optional instead of a
// string.
std::optional<std::string> opt_str(const cli::Args& a, const std::string& dest) {
  if (a.is_none(dest)) return std::nullopt;
  return a.str(dest);
}

}  // namespace

// Each option added here must also be read in options_from under its destination name: leading
// dashes dropped, inner dashes turned to underscores, case kept. For example, --wrap-H is read as
// wrap_H.
cli::Parser option_parser(const std::string& prog) {
  cli::Parser p(prog);
  // The 3D inputs and --quads are all optional at parse time, so a command line with none of them
  // still parses.
  p.add(cli::option("--recon", cli::Type::Str, std::nullopt,
                    "per-frame or keyframe recon (3D mode)"));
  p.add(cli::option("--tracks", cli::Type::Str, std::nullopt,
                    "tracks.json from badgeset (corners3d) (3D mode)"));
  p.add(cli::option("--quads", cli::Type::Str, std::nullopt,
                    "ready 2D quads per frame (cloth mode): no 3D"));
  p.add(cli::option("--facing", cli::Type::Str, std::nullopt,
                    "cloth mode: per-frame visibility of the logo's side (garment_facing)"));
  // These four inputs are needed in every mode, and parsing fails when one is missing.
  p.add(cli::required("--frames"));
  p.add(cli::required("--masks"));
  p.add(cli::required("--logo"));
  p.add(cli::required("--out"));
  // Numeric defaults are given as text and converted by the parser according to the declared type.
  p.add(cli::option("--fps", cli::Type::Float, "24"));
  p.add(cli::flag("--plain", "no shading/specular (for comparison)"));
  p.add(cli::option(
      "--wrap", cli::Type::Str, std::nullopt,
      "wrap.npz from make_wrap: a large decal draped over the body, cut at panel gaps"));
  p.add(cli::option("--wrap-corr", cli::Type::Str, std::nullopt,
                    "landmark_anchor output: per-frame 2D correction of the decal"));
  p.add(cli::option("--wrap-H", cli::Type::Str, std::nullopt,
                    "anchor_align output: per-frame 3x3 correction of the wrap from direct image "
                    "alignment"));
  p.add(cli::option(
      "--wrap-off", cli::Type::Str, std::nullopt,
      "chain2d output: per-frame corner offsets of the wrap (2D chain through occlusions)"));
  p.add(cli::option(
      "--wrap-D", cli::Type::Str, std::nullopt,
      "anchor_align --method sections output: per-frame displacements of sections along "
      "the decal"));
  p.add(cli::option("--wrap-H-sigma", cli::Type::Float, "0.0",
                    "temporal smoothing of the --wrap-H corner corrections (frames)"));
  p.add(
      cli::option("--edge-corr", cli::Type::Str, std::nullopt,
                  "edge_anchor output: shift that holds the wrap against the body's flush lines"));
  p.add(cli::option("--wrap-track2d", cli::Type::Str, std::nullopt,
                    "track2d quads of the wrap's corners: slow position taken from the image"));
  p.add(cli::option("--track2d-sigma", cli::Type::Float, "6.0",
                    "only slower than this (frames) is taken from 2D"));
  p.add(cli::option("--wrap-smooth", cli::Type::Float, "1.0",
                    "temporal smoothing of the wrap grid (frames)"));
  p.add(cli::flag("--cylinder", "wrap the logo around an upright cylinder (cup, bottle, can)"));
  p.add(cli::flag("--texture",
                  "carry the surface's own fine texture/noise into the logo (printed look)"));
  p.add(cli::flag("--defocus",
                  "blur the logo like the camera blurs the object (measured on its outline)"));
  p.add(cli::flag("--ink",
                  "porous material (paper, cardboard, fabric): printed colours tinted by it"));
  p.add(cli::flag("--geometry-only", "only write quads.json/facing.json, no video"));
  // Exactly two integers, read as a half-open range: "--frame-range 10 20" renders frames 10 to
  // 19.
  cli::ArgSpec range;
  range.names = {"--frame-range"};
  range.type = cli::Type::Int;
  range.nargs = "2";
  range.metavars = {"F0", "F1"};
  range.help =
      "render only frames F0..F1-1 (a worker of a parallel render; the side files cover its "
      "range)";
  p.add(range);
  p.add(cli::option("--precomp", cli::Type::Str, std::nullopt,
                    "print look: whole-clip statistics cache (npz) shared by a parallel render's "
                    "workers"));
  p.add(cli::flag("--precompute-only", "print look: write --precomp and stop"));
  cli::ArgSpec workers;
  workers.names = {"--workers"};
  // The variable is read each time a parser is built and only sets the default, so an explicit
  // --workers still takes precedence. Its text is not checked here.
  const char* env_workers = std::getenv("LUMIVARN_RENDER_WORKERS");
  workers.default_value = env_workers ? std::string(env_workers) : std::string("auto");
  workers.help =
      "render the clip in this many processes by frame ranges (auto = cores/4, at most 4; 1 = "
      "in this process)";
  p.add(workers);
  p.add(cli::flag("--print-look",
                  "cloth mode: logo printed on the fabric (shirtink): shading transfer, "
                  "fold-following mesh warp, fabric texture, ink blending, matched blur"));
  cli::ArgSpec deform;
  deform.names = {"--deform"};
  deform.default_value = "auto";
  // Any value outside these four choices fails the parse.
  deform.choices = {"auto", "tracks", "flow", "off"};
  deform.help = "--print-look: source of the fold deformation";
  p.add(deform);
  p.add(cli::option("--deform-max", cli::Type::Float, "0.03",
                    "--print-look: max fold displacement, fraction of logo width"));
  p.add(cli::option("--print-texture", cli::Type::Float, "0.7",
                    "--print-look: how much fabric texture shows through the ink"));
  p.add(cli::option("--print-chroma", cli::Type::Float, "1.0",
                    "--print-look: chroma bleed sigma (px), 0 = off"));
  p.add(cli::option("--print-ink-max", cli::Type::Float, "0.8",
                    "--print-look: albedo of the brightest ink (linear)"));
  p.add(cli::option("--print-displace", cli::Type::Float, "0.2",
                    "--print-look: shading-driven fold displacement strength (0 = off)"));
  p.add(cli::option("--print-tracks", cli::Type::Str, std::nullopt,
                    "--print-look: tracks.npz from cloth (default: next to --frames)"));
  p.add(cli::option(
      "--full-source", cli::Type::Str, std::nullopt,
      "the upload, when the analysis ran on a smaller proxy (render/finepass): the "
      "composite is drawn on its frames at its own size; geometry and blur are scaled up"));
  p.add(cli::option("--full-first", cli::Type::Int, "0",
                    "--full-source: the upload's frame number of frame 0"));
  // Hidden from the help: only the parallel render passes them to its children.
  p.add(cli::option("--measures", cli::Type::Str, std::nullopt, "==SUPPRESS=="));
  p.add(cli::flag("--measure-only", "==SUPPRESS=="));
  return p;
}

// Options are read in declaration order. Float options use number, Int options use integer, flags
// use flag, and the required strings use str directly.
Options options_from(const cli::Args& a) {
  Options o;
  // Optional strings go through opt_str, so an absent path is empty rather than a string.
  o.recon = opt_str(a, "recon");
  o.tracks = opt_str(a, "tracks");
  o.quads = opt_str(a, "quads");
  o.facing = opt_str(a, "facing");
  o.frames = a.str("frames");
  o.masks = a.str("masks");
  o.logo = a.str("logo");
  o.out = a.str("out");
  o.fps = a.number("fps");
  o.plain = a.flag("plain");
  o.wrap = opt_str(a, "wrap");
  o.wrap_corr = opt_str(a, "wrap_corr");
  o.wrap_H = opt_str(a, "wrap_H");
  o.wrap_off = opt_str(a, "wrap_off");
  o.wrap_D = opt_str(a, "wrap_D");
  o.wrap_H_sigma = a.number("wrap_H_sigma");
  o.edge_corr = opt_str(a, "edge_corr");
  o.wrap_track2d = opt_str(a, "wrap_track2d");
  o.track2d_sigma = a.number("track2d_sigma");
  o.wrap_smooth = a.number("wrap_smooth");
  o.cylinder = a.flag("cylinder");
  o.texture = a.flag("texture");
  o.defocus = a.flag("defocus");
  o.ink = a.flag("ink");
  o.geometry_only = a.flag("geometry_only");
  // frame_range has no default, so it is set only when given. at() checks both indices before the
  // values are widened into an int64 pair.
  if (!a.is_none("frame_range")) {
    const auto& r = a.int_list("frame_range");
    o.frame_range = std::pair<int64_t, int64_t>(r.at(0), r.at(1));
  }
  o.precomp = opt_str(a, "precomp");
  o.precompute_only = a.flag("precompute_only");
  // workers stays text here ("auto", a count, or the environment's value); this file does not turn
  // it into a number.
  o.workers = a.str("workers");
  o.print_look = a.flag("print_look");
  // deform is always one of the declared choices, "auto" when not given.
  o.deform = a.str("deform");
  o.deform_max = a.number("deform_max");
  o.print_texture = a.number("print_texture");
  o.print_chroma = a.number("print_chroma");
  o.print_ink_max = a.number("print_ink_max");
  o.print_displace = a.number("print_displace");
  o.print_tracks = opt_str(a, "print_tracks");
  o.full_source = opt_str(a, "full_source");
  // full_first defaults to 0, so the upload's numbering matches frame 0 unless it is given.
  o.full_first = a.integer("full_first");
  o.measures = opt_str(a, "measures");
  o.measure_only = a.flag("measure_only");
  return o;
}

Options parse_options(const std::vector<std::string>& args) {
  // option_parser runs with its default program name, and any error surfaces as whatever
  // parse_or_throw throws.
  return options_from(option_parser().parse_or_throw(args));
}

}  // namespace lv::clipforge
