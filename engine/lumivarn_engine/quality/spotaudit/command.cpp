#include <exception>

#include "engine/lumivarn_engine/quality/spotaudit/spotaudit.hpp"

namespace lv::spotaudit {

std::string verdict_line(const Judgement& j) {
  pyjson::Value fails = pyjson::Value::array();
  for (const auto& f : j.fails) fails.push_back(f);
  const pyjson::Value doc = pyjson::Value::object({{"stats", j.stats}, {"fails", fails}});
  return pyjson::dumps(doc) + "\n";
}

int run_command(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    err << "usage: spotaudit RUN_DIR\n";
    return 1;
  }
  std::string line;
  std::string missed;
  try {
    // The whole line is built before anything is printed: an error leaves stdout empty.
    const PlacementRecord rec = measure(fs::path(args[0]));
    if (rec.frames.empty()) missed = rec.missed;
    line = verdict_line(judge(rec));
  } catch (const std::exception& e) {
    err << "spotaudit: error: " << e.what() << "\n";
    return 1;
  }
  // No frame measured for want of an input: say which, beside the verdict.
  if (!missed.empty())
    err << "spotaudit: no frame could be measured: cannot read " << missed << "\n";
  out << line;
  out.flush();
  return out ? 0 : 1;
}

}  // namespace lv::spotaudit
