// Placement audit: the `spotaudit RUN_DIR` command.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "engine/lumivarn_engine/quality/spotaudit/judge.hpp"

namespace lv::spotaudit {

// ---- command -------------------------------------------------------------------------------

// {"stats": ..., "fails": [...]} as one line of Python's json.dumps text, with "\n".
std::string verdict_line(const Judgement& j);
// `spotaudit RUN_DIR`: args[0] is the run folder, further ones are ignored.
// Prints the verdict line on `out` and returns 0; on a missing argument or
// any error prints a message on `err`, nothing on `out`, and returns 1.
int run_command(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace lv::spotaudit
