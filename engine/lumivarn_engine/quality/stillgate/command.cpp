/*
 * Implements the stillgate command: checks the arguments, loads the quads JSON, reads optional
 * seams from a wrap archive, judges the run and prints the verdict as one JSON line.
 */
#include "engine/lumivarn_engine/quality/stillgate/command.hpp"

#include <exception>
#include <stdexcept>
#include <vector>

#include "engine/lumivarn_engine/quality/stillgate/judge.hpp"
#include "engine/lumivarn_engine/quality/stillgate/run_files.hpp"

namespace lv::stillgate {

int run_command(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::string line;
  try {
    // Missing arguments throw like any other failure, so they end in the same "stillgate: ..."
    // line and status 1.
    if (args.empty()) throw std::invalid_argument("the run folder argument is missing");
    if (args.size() < 2) throw std::invalid_argument("the quads file argument is missing");
    const fs::path run(args[0]);
    const pyjson::Value quads = pyjson::load_file(args[1]);
    std::vector<double> seams;
    if (args.size() >= 3) seams = archive_seams(args[2]);
    // The verdict is complete before anything is printed: an error leaves stdout empty.
    line = pyjson::dumps(judge_run(run, quads, std::nullopt, std::move(seams))) + "\n";
  } catch (const std::exception& e) {
    err << "stillgate: " << e.what() << "\n";
    return 1;
  }
  out << line;
  out.flush();
  // A failing output stream gives status 1 even after a verdict was formed.
  return out ? 0 : 1;
}

}  // namespace lv::stillgate
