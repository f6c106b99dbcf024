// Command lines parsed the way Python's argparse parses them, with the same
// usage line, help text and error messages (exit 2 on a bad option or value).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace lv::cli {

enum class Type { Str, Int, Float };
enum class Action { Store, StoreTrue, StoreFalse, Append };

struct ArgSpec {
  // {"--fps"}, {"-o", "--out"} for options; {"video"} for a positional.
  std::vector<std::string> names;
  Type type = Type::Str;
  Action action = Action::Store;
  // Default as Python would hold it: nullopt = None; text converted by `type`
  // (argparse converts string defaults too). store_true/false default to
  // false/true unless given.
  std::optional<std::string> default_value;
  std::vector<std::string> choices;  // compared after conversion, as text
  std::string help;                  // "==SUPPRESS==" hides it
  std::string metavar;
  std::string dest;  // derived as argparse does when empty
  bool required = false;
  std::string nargs;  // "", "?", "*", "+" or a count ("2"): a list of that many values
  // Tuple metavar of a fixed-count option, one name per value ({"F0", "F1"}).
  std::vector<std::string> metavars;
};

// The specs most command lines are made of: an option or positional of one
// value, a store_true flag, and a required option.
ArgSpec option(std::string name, Type type = Type::Str,
               std::optional<std::string> default_value = std::nullopt, std::string help = {});
ArgSpec flag(std::string name, std::string help = {});
ArgSpec required(std::string name, std::string help = {});

// Parsed value: None, text, int, float, bool or a list (texts; ints or floats
// only from a fixed count of values).
using Value = std::variant<std::monostate, std::string, int64_t, double, bool,
                           std::vector<std::string>, std::vector<int64_t>, std::vector<double>>;

class Args {
 public:
  bool is_none(const std::string& dest) const;
  const std::string& str(const std::string& dest) const;
  int64_t integer(const std::string& dest) const;
  double number(const std::string& dest) const;  // float, or int widened
  bool flag(const std::string& dest) const;
  const std::vector<std::string>& list(const std::string& dest) const;
  const std::vector<int64_t>& int_list(const std::string& dest) const;
  const std::vector<double>& float_list(const std::string& dest) const;
  const Value& value(const std::string& dest) const;  // throws std::out_of_range
  std::map<std::string, Value> values;
};

// Thrown by parse_or_throw where argparse would exit: code 0 for -h/--help
// (text on `out`), 2 for errors (usage + "prog: error: ..." on `err`).
struct Exit : std::runtime_error {
  Exit(int code, std::string out, std::string err);
  int code;
  std::string out;
  std::string err;
};

// -h/--help comes first, as argparse adds it. Lists (nargs "*"/"+", Append)
// hold text only, and Append takes no default; a fixed count ("2") keeps the
// type and takes no default; add() throws
// std::invalid_argument for those and for definitions argparse refuses
// (conflicting option strings, a required positional, bad choices).
class Parser {
 public:
  explicit Parser(std::string prog, std::string description = {}, std::string epilog = {});
  Parser& add(ArgSpec arg);

  // argv without the program name. Throws Exit.
  Args parse_or_throw(const std::vector<std::string>& args) const;
  // Prints and exits where argparse would.
  Args parse(int argc, char** argv) const;

  std::string format_usage() const;  // "usage: prog [-h] ...\n"
  std::string format_help() const;   // argparse's HelpFormatter at COLUMNS=80 (Python 3.12)

 private:
  std::string prog_, description_, epilog_;
  std::vector<ArgSpec> specs_;
};

}  // namespace lv::cli
