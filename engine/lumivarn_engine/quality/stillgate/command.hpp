// The `stillgate RUN QUADS [WRAP]` command.
#pragma once

#include <ostream>
#include <span>
#include <string>

namespace lv::stillgate {

// args[0] the run folder, args[1] the quads JSON file, args[2] (optional) a
// wrap archive whose "cut" mask gives the seams (0.15 < u < 0.85); without it
// the run is judged with no seams. Further arguments are ignored. Prints the
// verdict as one line of Python's json.dumps text on `out` and returns 0,
// whatever the verdict; on any error prints one "stillgate: ..." line on
// `err`, nothing on `out`, and returns 1.
int run_command(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace lv::stillgate
