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
  if (args.empty()) {
    err << "usage: spotaudit RUN_DIR\nspotaudit: error: the run folder argument is missing\n";
    return 1;
  }
  std::string line;
  try {
    // The whole line is built before anything is printed: an error leaves stdout empty.
    line = verdict_line(judge(measure(fs::path(args[0]))));
  } catch (const std::exception& e) {
    err << "spotaudit: error: " << e.what() << "\n";
    return 1;
  }
  out << line;
  out.flush();
  return out ? 0 : 1;
}

}  // namespace lv::spotaudit
