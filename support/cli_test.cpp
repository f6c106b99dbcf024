/*
 * Checks the argparse-compatible parser in cli.hpp against Python's own argparse and against
 * spelled-out expectations. The main test serialises a table of parser definitions and command
 * lines to JSON, runs an embedded Python script on them once, and compares each result with what
 * Parser::parse_or_throw gives for the same definition: exit code, stdout text, stderr text and
 * the parsed values, all reduced to one common text form by the two describe overloads. Further
 * tests pin down messages and accessor behaviour, refused definitions, and the real process exits
 * of Parser::parse.
 */
#include "support/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support/process.hpp"
#include "support/pyfmt.hpp"
#include "support/pyjson.hpp"

namespace lv::cli {
namespace {

using pyjson::Value;
using Strings = std::vector<std::string>;

// Builds a plain text option or positional with the default Store action; every other field keeps
// its ArgSpec default.
ArgSpec opt(Strings names, std::string help = {}) {
  ArgSpec a;
  a.names = std::move(names);
  a.help = std::move(help);
  return a;
}
// Applies f to a copy and returns it, so a spec can be adjusted inline inside a braced definition
// list.
ArgSpec with(ArgSpec a, const std::function<void(ArgSpec&)>& f) {
  f(a);
  return a;
}

// One parser definition and the command lines to try on it; both sides parse each case against
// identical arguments.
struct ParserDef {
  std::string prog, description, epilog;
  std::vector<ArgSpec> args;
  std::vector<Strings> cases;  // command lines run through both parsers
};

// Adds the specs in order, so -h/--help and the specs' order in usage and help match the order the
// Python side adds them.
Parser build(const ParserDef& d) {
  Parser p(d.prog, d.description, d.epilog);
  for (auto& a : d.args) p.add(a);
  return p;
}

// The same definition as keyword arguments of Python's add_argument.
Value to_python(const ArgSpec& a) {
  // Only fields that differ from ArgSpec's defaults go into the keyword arguments, so argparse
  // applies its own defaults for the rest.
  Value kw = Value::object();
  Value names = Value::array();
  for (auto& n : a.names) names.push_back(n);
  if (a.type != Type::Str) kw.set("type", a.type == Type::Int ? "int" : "float");
  if (a.action == Action::StoreTrue) kw.set("action", "store_true");
  if (a.action == Action::StoreFalse) kw.set("action", "store_false");
  if (a.action == Action::Append) kw.set("action", "append");
  if (a.default_value) {
    // Flag defaults are sent as booleans: the text "True" becomes true and any other text false.
    if (a.action == Action::StoreTrue || a.action == Action::StoreFalse)
      kw.set("default", *a.default_value == "True");
    else
      kw.set("default", *a.default_value);
  }
  // Choices travel as text; the script converts them with the option's type, so {"30", "60"} on an
  // int option becomes [30, 60] in Python.
  if (!a.choices.empty()) {
    Value c = Value::array();
    for (auto& s : a.choices) c.push_back(s);
    kw.set("choices", c);
  }
  if (!a.help.empty()) kw.set("help", a.help);
  if (!a.metavar.empty()) kw.set("metavar", a.metavar);
  if (!a.metavars.empty()) {
    Value m = Value::array();
    for (auto& s : a.metavars) m.push_back(s);
    // The script turns this list into a tuple, the form argparse expects for one metavar per
    // value.
    kw.set("metavar", m);  // a tuple on the Python side
  }
  if (!a.dest.empty()) kw.set("dest", a.dest);
  if (a.required) kw.set("required", true);
  if (!a.nargs.empty()) {
    // An all-digit nargs such as "2" is sent as a JSON integer, because argparse takes a count of
    // values only as an int; "?", "*" and "+" stay strings.
    if (a.nargs.find_first_not_of("0123456789") == std::string::npos)
      kw.set("nargs", int64_t{std::stoi(a.nargs)});
    else
      kw.set("nargs", a.nargs);
  }
  // Shape read by the script as a['names'] and a['kw'].
  return Value::object({{"names", names}, {"kw", kw}});
}

// Reads the definitions as JSON on stdin and builds a fresh ArgumentParser for each command line.
// Each parse runs with stdout and stderr swapped for buffers; the code stays -1 when parse_args
// returns and ns stays None on SystemExit. Results are printed as one JSON array in
// definition-then-case order. enc tests bool before int because a Python bool is also an int, and
// sends floats as repr text so digits compare exactly.
constexpr const char* kOracle = R"(
import argparse, io, json, os, sys
os.environ['COLUMNS'] = '80'
types = {'int': int, 'float': float}
def enc(v):
    if v is None: return ['n']
    if isinstance(v, bool): return ['b', v]
    if isinstance(v, int): return ['i', v]
    if isinstance(v, float): return ['f', repr(v)]
    if isinstance(v, str): return ['s', v]
    return ['l', [enc(x) for x in v]]
results = []
for d in json.load(sys.stdin):
    for argv in d['cases']:
        p = argparse.ArgumentParser(prog=d['prog'], description=d['description'] or None,
                                    epilog=d['epilog'] or None)
        for a in d['args']:
            kw = dict(a['kw'])
            if kw.get('help') == argparse.SUPPRESS:
                kw['help'] = argparse.SUPPRESS  # argparse compares by identity
            if isinstance(kw.get('metavar'), list):
                kw['metavar'] = tuple(kw['metavar'])
            if 'type' in kw:
                kw['type'] = types[kw['type']]
                if 'choices' in kw:
                    kw['choices'] = [kw['type'](c) for c in kw['choices']]
            p.add_argument(*a['names'], **kw)
        out, err = io.StringIO(), io.StringIO()
        sys.stdout, sys.stderr = out, err
        code, ns = -1, None
        try:
            ns = {k: enc(v) for k, v in vars(p.parse_args(argv)).items()}
        except SystemExit as e:
            code = e.code
        finally:
            sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
        results.append({'out': out.getvalue(), 'err': err.getvalue(), 'code': code, 'ns': ns})
print(json.dumps(results))
)";

// Renders the script's tagged encoding as text: ["i", 3] gives "3", ["s", "a"] gives "'a'", and
// ["l", [["i", 10], ["i", 20]]] gives "[10, 20]".
std::string describe(const Value& v) {
  const std::string& tag = v.at(0).as_string();
  if (tag == "n") return "None";
  if (tag == "b") return v.at(1).as_bool() ? "True" : "False";
  if (tag == "i") return std::to_string(v.at(1).as_int());
  if (tag == "f") return v.at(1).as_string();
  if (tag == "s") return "'" + v.at(1).as_string() + "'";
  std::string s = "[";
  for (size_t i = 0; i < v.at(1).size(); ++i) s += (i ? ", " : "") + describe(v.at(1).at(i));
  return s + "]";
}

// Renders a parsed value in the same text form as the other overload, so a
// std::vector<int64_t>{10, 20} also gives "[10, 20]" and the maps compare equal.
std::string describe(const cli::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "None";
  if (auto b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  if (auto i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto d = std::get_if<double>(&v)) return pyfmt::repr(*d);
  if (auto s = std::get_if<std::string>(&v)) return "'" + *s + "'";
  // Each list type is copied into a list of cli::Value so its elements go through the scalar
  // branches above by recursion.
  std::vector<cli::Value> items;
  if (auto l = std::get_if<std::vector<int64_t>>(&v)) items.assign(l->begin(), l->end());
  if (auto l = std::get_if<std::vector<double>>(&v)) items.assign(l->begin(), l->end());
  if (auto l = std::get_if<std::vector<std::string>>(&v)) items.assign(l->begin(), l->end());
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + describe(items[i]);
  return s + "]";
}

// Brackets each argument so empty ones and ones with spaces stay visible in failure traces: {"-o",
// "r", "a b"} gives " [-o] [r] [a b]".
std::string show(const Strings& argv) {
  std::string s;
  for (auto& a : argv) s += " [" + a + "]";
  return s;
}

// Definitions close to the engine's and the offline tools' command lines,
// plus the corners of argparse that those lines can reach.
std::vector<ParserDef> oracle_table() {
  // Built once per test run; the same table feeds both the JSON for the script and the C++
  // parsers.
  std::vector<ParserDef> t;
  // A store_true flag; this local lambda is what the table calls, not the header's flag().
  auto flag = [](Strings n, std::string h) {
    return with(opt(std::move(n), std::move(h)), [](ArgSpec& a) { a.action = Action::StoreTrue; });
  };
  // An option of the given type whose default is given as text, converted by the type on both
  // sides.
  auto typed = [](Strings n, Type ty, std::string def, std::string h) {
    return with(opt(std::move(n), std::move(h)), [&](ArgSpec& a) {
      a.type = ty;
      a.default_value = def;
    });
  };

  // A camera-host command line; the cases try invalid choices and values, negative and exponent
  // numbers, padded, underscored and non-ASCII numbers, abbreviations, stray positionals, "--" and
  // a repeated option with no value.
  t.push_back(
      {"feedhost",
       "",
       "",
       {typed({"--camera"}, Type::Str, "MacBook Pro Camera",
              "camera name (see --list), e.g. 'iPhone Camera'"),
        typed({"--logo"}, Type::Str, "/opt/lumivarn/proto/lumivarn_logo.png", ""),
        flag({"--list"}, "list cameras and exit"),
        typed({"--web"}, Type::Int, "8090",
              "also serve the result at http://127.0.0.1:PORT (0 = off)"),
        flag({"--no-window"}, "no OpenCV window (watch the web page instead)"),
        opt({"--shm"},
            "also write the clean result to this memory-mapped file (the Mac "
            "app's camera)"),
        opt({"--camera-shm"},
            "camera frames from this memory-mapped file (the Mac app captures them)"),
        with(typed({"--fps"}, Type::Int, "30", "60: every frame of a 60 fps camera printed"),
             [](ArgSpec& a) {
               // Int choices: the C++ side compares after conversion, the script compares with
               // ints.
               a.choices = {"30", "60"};
             }),
        opt({"--video"}, "test: a file played at its own frame rate instead of the camera"),
        typed({"--headless"}, Type::Float, "0",
              "test: no window, run this many seconds, print stats"),
        opt({"--save"},
            "with --headless: write source.mp4 + result.mp4 of the run to this "
            "folder"),
        flag({"--minute-stats"}, "with --headless: a JSON line of stats every minute"),
        with(typed({"--prompts"}, Type::Str, "moves", "auto-record prompt set"),
             [](ArgSpec& a) {
               a.choices = {"moves", "turn"};
             }),
        typed({"--auto-record"}, Type::Float, "0",
              "record this many seconds after the logo is placed, with on-screen prompts, "
              "then quit")},
       {{},
        {"-h"},
        {"--fps", "60", "--no-window", "--web", "0"},
        {"--fps", "45"},
        {"--fps=sixty"},
        {"--prompts", "spin"},
        {"--prompts=turn", "--prompts", "moves"},
        {"--headless", "1e3", "--save", "/tmp/x"},
        {"--headless", "-2.5"},
        {"--headless", "-1e3"},
        {"--headless", "inf"},
        {"--head", "5", "--min", "--cam", "FaceTime HD"},
        {"--camera", "--list"},
        {"--no", "--list=1"},
        {"--web", " 80_90 "},
        {"--fps", "\u0666\u0660", "--web", "\u0663_\u0663", "--headless", "\u0661.\u0665"},
        {"--web", "\u00b2"},
        {"--web", "3.5"},
        {"--video", "a.mp4", "extra", "--bogus"},
        {"--bogus", "-h"},
        {"--", "--fps"},
        {"--"},
        {"--fps", "30", "--fps"}}});

  // The description, epilog and helps use %(prog)s, %(default)s, %(default)r, %(choices)s and %%
  // so help formatting must expand them as argparse's % formatting does.
  t.push_back(
      {"clip_render",
       "Prints a logo onto the cloth of a recorded clip. Run %(prog)s -h.",
       "Results go to the run folder; see %(prog)s --help for 100%% of the story.",
       {opt({"video"}, "source clip"),
        typed({"--fps"}, Type::Float, "30.0", "output rate (default: %(default)s)"),
        with(opt({"--mode"}, "how to print (one of %(choices)s; default %(default)r)"),
             [](ArgSpec& a) {
               // A default that is one of the choices; %(default)r in the help then shows it
               // quoted.
               a.choices = {"a", "b"};
               a.default_value = "a";
             }),
        with(opt({"-o", "--out"}, "result file"), [](ArgSpec& a) { a.required = true; }),
        flag({"-v", "--verbose"}, "say more"),
        with(flag({"-q"}, "say less"), [](ArgSpec& a) { a.action = Action::StoreFalse; }),
        with(opt({"-t", "--tag"}, "repeatable tag"), [](ArgSpec& a) { a.action = Action::Append; }),
        with(typed({"-n"}, Type::Int, "3", "%(prog)s repeats, %(default)s by default, %%"),
             [](ArgSpec& a) { a.metavar = "N"; }),
        opt({"--secret"}, "==SUPPRESS=="),
        with(opt({"--size"}, ""), [](ArgSpec& a) { a.nargs = "?"; })},
       {{"--help"},
        {},
        {"v.mp4"},
        {"v.mp4", "-o", "r.mp4"},
        {"v.mp4", "-o", "r.mp4", "--fps", "x"},
        {"-o=r", "v", "--fps=25", "-n4"},
        {"v", "-or", "-vq", "-vn", "7"},
        {"v", "-or", "-vx"},
        {"v", "-or", "-v=1"},
        {"v", "-or", "--verbose=1"},
        {"v", "-or", "--mode", "c"},
        {"v", "-or", "--mode=b", "--mode", "a"},
        {"v", "-or", "-t", "a", "--tag=b", "-tc"},
        {"v", "-or", "--size"},
        {"v", "-or", "--size", "L"},
        {"v", "-or", "--secret", "s", "--fps", "-5"},
        {"v", "-or", "--fps", "-.5"},
        {"v", "-or", "-n", "-3"},
        {"v", "-or", "-n"},
        {"-", "-o", "--"},
        {"--", "-v.mp4", "-o", "r"},
        {"-o", "r", "--", "-v.mp4"},
        {"-o", "r", "a b"},
        {"-o", "r", "-x y"},
        {"v", "w", "-o", "r"},
        {"v", "-o", "r", "-o", "s", "-O"},
        {"-h", "--bogus", "-o"},
        {"v", "--fps", "1", "-h"},
        {"v", "-o"},
        {"v", "-o", "r", "--n", "2"},
        {"v", "-o", "r", "--ve", "--ver=1"}}});

  // A long program name goes on its own usage line; metavars, a required
  // option and nargs forms in the usage; long words in the help.
  ArgSpec files = with(opt({"files"}, "inputs"), [](ArgSpec& a) { a.nargs = "+"; });
  // A "*" positional after the "+" one: the cases check how the argument list is split between
  // them.
  ArgSpec extra = with(opt({"extra"}, ""), [](ArgSpec& a) { a.nargs = "*"; });
  // The program name alone fills the usage line, so options must wrap onto following lines; the
  // long help words and address test breaking of words that fit no line.
  t.push_back(
      {"a_rather_long_program_name_that_does_not_leave_room_for_options.py",
       "",
       "",
       {files, extra,
        with(opt({"--resolution-of-the-output-video"},
                 "width and height as WxH, for example 1920x1080; see "
                 "https://example.org/a-very-long-address-that-never-fits-on-one-line-of-help-text/"
                 "and-goes-on"),
             [](ArgSpec& a) { a.metavar = "WxH"; }),
        with(opt({"--quality"},
                 "x264 constant-rate-factor value--lower is better-looking output, "
                 "self-explanatory really"),
             [](ArgSpec& a) {
               // Int choices: "023" converts to 23 and must be accepted as that choice.
               a.type = Type::Int;
               a.choices = {"18", "23", "28"};
             }),
        with(opt({"--also"}, ""), [](ArgSpec& a) { a.nargs = "*"; }),
        with(opt({"--one-or-more"}, "values"), [](ArgSpec& a) { a.nargs = "+"; }),
        with(opt({"--must"}, "required option"), [](ArgSpec& a) { a.required = true; }),
        with(opt({"--x"}, "ratio"), [](ArgSpec& a) { a.type = Type::Float; })},
       {{"-h"},
        {},
        {"--must", "m"},
        {"--must", "m", "a", "b", "c"},
        {"a", "--also", "--must", "m", "b"},
        {"a", "--also", "x", "y", "--must", "m"},
        {"--must", "m", "a", "--one-or-more"},
        {"--must", "m", "a", "--one-or-more", "1", "2", "--", "3"},
        {"--must", "m", "a", "--quality", "19"},
        {"--must", "m", "a", "--quality", "023"},
        {"--must", "m", "a", "--x", "1_0.5", "--x", "nan"},
        {"--must", "m", "--", "a", "--", "b"},
        {"--must", "m", "a", "--resolution", "1x1", "--qual", "18"},
        {"--must", "m", "a", "--o", "z"}}});

  // Short, shorter and abbreviated options; a negative-number-like option.
  t.push_back(
      {"abbrev",
       "",
       "",
       {flag({"--foo"}, "f"), flag({"--foobar"}, "fb"), flag({"--fob"}, "fob"),
        with(opt({"-1", "--one"}, "numeric option"), [](ArgSpec& a) { a.type = Type::Int; }),
        with(opt({"pos"}, ""), [](ArgSpec& a) { a.nargs = "?"; })},
       {{"--fo"},
        {"--foo"},
        {"--foob"},
        {"--fo=1"},
        {"-1", "5"},
        {"-1", "-5"},
        {"-5"},
        {"--one", "-2"},
        {"x", "y"},
        {"-h"}}});

  // Positionals only: choices as metavar, a help-less positional, a
  // positional with a metavar, and an optional positional with a default.
  t.push_back({"pos",
               "A parser with positionals only and a long description that has to wrap "
               "at the width of the terminal, which is eighty columns minus two here.",
               "",
               {with(opt({"kind"}, "what to do"),
                     [](ArgSpec& a) {
                       // A choices positional shows its choices in place of a metavar.
                       a.choices = {"render", "judge"};
                     }),
                with(opt({"count"}, "how many"),
                     [](ArgSpec& a) {
                       a.type = Type::Int;
                       a.metavar = "N";
                     }),
                opt({"where"}),
                with(opt({"scale"}, "scale (default %(default)s)"),
                     [](ArgSpec& a) {
                       // An optional positional with a text default converted as a float, so an
                       // omitted scale parses to 1.5.
                       a.nargs = "?";
                       a.type = Type::Float;
                       a.default_value = "1.5";
                     })},
               {{"-h"},
                {},
                {"render"},
                {"draw", "1", "x"},
                {"judge", "x", "y"},
                {"judge", "-3", "y"},
                {"judge", "3", "y", "2"},
                {"judge", "3", "y", "two"},
                {"judge", "3", "y", "2", "more"},
                {"judge", "3", "--", "-y"}}});

  // Only options, enough to wrap the usage line after a short prog.
  ParserDef wide{"wide", "", "", {}, {{"-h"}, {"--option-number-3", "x"}}};
  // Nine options after a short prog are enough to wrap the usage line.
  for (int i = 0; i < 9; ++i)
    wide.args.push_back(opt({"--option-number-" + std::to_string(i)}, "opt"));
  t.push_back(wide);
  // Help texts from words that exercise every chunk rule of textwrap
  // (hyphenated words, em-dashes, options, numbers, long words), at
  // several help positions.
  const Strings words = {"a",
                         "word",
                         "well-known",
                         "self-explanatory-thing",
                         "x-",
                         "-y",
                         "--z",
                         "foo--bar",
                         "e.g.",
                         "1-2",
                         "a_b-cd",
                         "über-cool",
                         "x264-crf",
                         "--",
                         "ab-c-de",
                         "one,two",
                         "(see",
                         "--list),",
                         "it's",
                         "\"q\"-x",
                         "averyveryverylongwordwithouthyphensthatcannotfitonanylineofthehelp",
                         "a-very-long-hyphenated-word-that-must-be-broken-somewhere-inside-it"};
  // A fixed seed keeps the generated help texts the same on every run, so a failure can be
  // reproduced.
  std::mt19937 rng(12345);
  for (int p = 0; p < 3; ++p) {
    ParserDef d{"words" + std::to_string(p), "", "", {}, {{"-h"}}};
    std::string desc;
    // Sixty random words make a description long enough to wrap several times.
    for (int w = 0; w < 60; ++w) desc += words[rng() % words.size()] + " ";
    d.description = desc;
    for (int i = 0; i < 25; ++i) {
      std::string help;
      // Each help has between 1 and 30 words.
      size_t n = 1 + rng() % 30;
      for (size_t w = 0; w < n; ++w) help += (w ? " " : "") + words[rng() % words.size()];
      // Names have 1 to 8 + 8p letters, moving the help column across the three parsers; the
      // trailing index keeps names distinct, since add() refuses a repeated option string.
      std::string name = "--" + std::string(1 + rng() % (8 + 8 * p), 'o') + std::to_string(i);
      d.args.push_back(opt({name}, help));
    }
    t.push_back(d);
  }
  // Fixed counts of values: a tuple metavar, a repeated one, a count of one,
  // a positional pair; too few, too many, "=" forms and bad values.
  t.push_back(
      {"ranges",
       "",
       "",
       {with(opt({"--frame-range"}, "render only frames F0..F1-1 (nargs %(nargs)s, %(metavar)s)"),
             [](ArgSpec& a) {
               // Two int values under the tuple metavar F0 F1.
               a.type = Type::Int;
               a.nargs = "2";
               a.metavars = {"F0", "F1"};
             }),
        with(opt({"--size"}, "w h"),
             [](ArgSpec& a) {
               // Two floats with no metavar, so the dest name is shown for each value.
               a.type = Type::Float;
               a.nargs = "2";
             }),
        with(opt({"--one"}, "a list of one"), [](ArgSpec& a) { a.nargs = "1"; }),
        with(opt({"--mode"}, "three choices"),
             [](ArgSpec& a) {
               // The choices are checked against each of the three values.
               a.nargs = "3";
               a.choices = {"a", "b"};
             }),
        with(opt({"xy"}, "a point"),
             [](ArgSpec& a) {
               // A positional that takes exactly two ints; the cases give it one, two and three.
               a.type = Type::Int;
               a.nargs = "2";
             })},
       {{"-h"},
        {"1", "2"},
        {"1", "2", "--frame-range", "10", "20"},
        {"--frame-range", "20", "10", "3", "4"},
        {"1", "2", "--frame-range", "10"},
        {"1", "2", "--frame-range"},
        {"1", "2", "--frame-range", "10", "x"},
        {"1", "2", "--frame-range", "10", "20", "30"},
        {"1", "2", "--frame-range=10", "20"},
        {"1", "2", "--frame-range", "-1", "5"},
        {"1", "2", "--frame-range", "10", "--size", "1", "2"},
        {"1", "2", "--size", "1.5", "nan"},
        {"1", "2", "--one", "x"},
        {"1", "2", "--one=x"},
        {"1", "2", "--mode", "a", "b", "a"},
        {"1", "2", "--mode", "a", "c", "a"},
        {"1"},
        {"1", "--", "2"},
        {"1", "2", "3"}}});
  // No arguments at all besides -h.
  t.push_back({"bare", "", "", {}, {{"-h"}, {}, {"x"}, {"-x"}}});
  return t;
}

TEST(Cli, MatchesPythonArgparse) {
  // The table is built once and both sides read it, so they parse the same definitions in the same
  // order.
  auto table = oracle_table();
  Value defs = Value::array();
  for (auto& d : table) {
    Value args = Value::array();
    for (auto& a : d.args) args.push_back(to_python(a));
    Value cases = Value::array();
    for (auto& c : d.cases) {
      Value argv = Value::array();
      for (auto& s : c) argv.push_back(s);
      cases.push_back(argv);
    }
    defs.push_back(Value::object({{"prog", d.prog},
                                  {"description", d.description},
                                  {"epilog", d.epilog},
                                  {"args", args},
                                  {"cases", cases}}));
  }
  // Sends the definitions on the script's stdin; a non-zero status fails the test with the
  // script's stderr.
  auto r = process::run({LV_PYTHON, "-c", kOracle}, pyjson::dumps(defs));
  ASSERT_EQ(r.status, 0) << r.err;
  Value results = pyjson::loads(r.out);
  // k walks the results in the script's order (definitions, then cases); compared counts the
  // command lines actually checked.
  size_t k = 0, compared = 0;
  for (auto& d : table) {
    // One Parser serves all of a definition's cases; parse_or_throw is const, so the cases cannot
    // affect one another.
    Parser p = build(d);
    for (auto& argv : d.cases) {
      ASSERT_LT(k, results.size());
      const Value& want = results.at(k++);
      SCOPED_TRACE(d.prog + show(argv));
      // -1 matches the code the script records when parsing returns without an exit.
      int code = -1;
      std::string out, err;
      std::map<std::string, std::string> ns;
      try {
        Args a = p.parse_or_throw(argv);
        for (auto& [dest, v] : a.values) ns[dest] = describe(v);
      } catch (const Exit& e) {
        code = e.code;
        out = e.out;
        err = e.err;
      }
      EXPECT_EQ(code, want.at("code").as_int());
      EXPECT_EQ(out, want.at("out").as_string());
      EXPECT_EQ(err, want.at("err").as_string());
      std::map<std::string, std::string> want_ns;
      if (!want.at("ns").is_null())
        for (auto& [dest, v] : want.at("ns").as_object()) want_ns[dest] = describe(v);
      EXPECT_EQ(ns, want_ns);
      ++compared;
    }
  }
  // Fails if the script returned more results than there are cases.
  EXPECT_EQ(compared, results.size());
}

// What 3.12 does where Debian's 3.11 can't be asked, and the messages the
// tools' users see most, spelt out.
TEST(Cli, ParseResultsAndMessages) {
  // A parser whose messages are checked as literal text below; --n has the text default "7".
  Parser p("prog");
  p.add(with(opt({"--fps"}), [](ArgSpec& a) { a.type = Type::Float; }));
  p.add(with(opt({"--mode"}), [](ArgSpec& a) { a.choices = {"a", "b"}; }));
  p.add(with(opt({"--n"}), [](ArgSpec& a) {
    a.type = Type::Int;
    a.default_value = "7";
  }));
  p.add(opt({"video"}));
  EXPECT_EQ(p.format_usage(), "usage: prog [-h] [--fps FPS] [--mode {a,b}] [--n N] video\n");

  struct Case {
    Strings argv;
    std::string err;  // empty: parses
  };
  // Every error message below is expected right after this usage line on stderr.
  const std::string usage = p.format_usage();
  std::vector<Case> cases = {
      {{"v", "--fps", "x"}, "prog: error: argument --fps: invalid float value: 'x'\n"},
      {{"v", "--mode", "x"},
       "prog: error: argument --mode: invalid choice: 'x' (choose from 'a', 'b')\n"},
      {{"v", "w"}, "prog: error: unrecognized arguments: w\n"},
      {{}, "prog: error: the following arguments are required: video\n"},
      {{"v", "--n", "1_000"}, ""},
      // Negative numbers with underscores or an exponent are options to
      // Python 3.12 (3.14 changed that).
      {{"v", "--n", "-1_000"}, "prog: error: argument --n: expected one argument\n"},
      {{"v", "--fps", "-1e-3"}, "prog: error: argument --fps: expected one argument\n"},
      // Beyond 64 bits: refused here, where Python would keep a big int.
      {{"v", "--n", "99999999999999999999"},
       "prog: error: argument --n: invalid int value: '99999999999999999999'\n"},
      {{"v", "--mode", "it's"},
       "prog: error: argument --mode: invalid choice: \"it's\" (choose from 'a', 'b')\n"},
      {{"v", "--mode", "a\tb\xff"},
       "prog: error: argument --mode: invalid choice: 'a\\tb\\udcff' (choose from 'a', 'b')\n"},
      // Unassigned, format and private-use characters are escaped as Python escapes them.
      {{"v", "--fps", "\xcd\xb8\xd8\x80\xee\x80\x80"},
       "prog: error: argument --fps: invalid float value: '\\u0378\\u0600\\ue000'\n"},
  };
  // An empty err means the command line must parse; otherwise it must exit with code 2, nothing on
  // stdout, and usage plus the message on stderr.
  for (auto& c : cases) {
    SCOPED_TRACE(show(c.argv));
    if (c.err.empty()) {
      EXPECT_NO_THROW(p.parse_or_throw(c.argv));
      continue;
    }
    try {
      p.parse_or_throw(c.argv);
      ADD_FAILURE() << "parsed";
    } catch (const Exit& e) {
      EXPECT_EQ(e.code, 2);
      EXPECT_EQ(e.out, "");
      EXPECT_EQ(e.err, usage + c.err);
    }
  }
  // With "=", -1_000 is attached to --n as its value instead of being read as an option.
  Args a = p.parse_or_throw({"v.mp4", "--fps", "-2.5", "--n=-1_000"});  // "=" keeps it a value
  EXPECT_EQ(a.str("video"), "v.mp4");
  // number() returns the float as given, and widens the int of --n to -1000.0.
  EXPECT_EQ(a.number("fps"), -2.5);
  EXPECT_EQ(a.integer("n"), -1000);
  EXPECT_EQ(a.number("n"), -1000.0);
  // --mode has no default and was not given, so it holds None.
  EXPECT_TRUE(a.is_none("mode"));
  EXPECT_THROW(a.value("nothing"), std::out_of_range);
  // Asking for an int from a text value throws a std::logic_error, not a converted value.
  EXPECT_THROW(a.integer("video"), std::logic_error);
  a = p.parse_or_throw({"v"});
  // The default "7" comes back as the int 7, converted by the option's type.
  EXPECT_EQ(a.integer("n"), 7);  // text default converted by the type
  EXPECT_TRUE(a.is_none("fps"));

  // A fixed count of two ints under a tuple metavar: parsed as an int list, None when absent, and
  // an error naming the count when short.
  Parser r("prog");
  r.add(with(opt({"--frame-range"}), [](ArgSpec& a) {
    a.type = Type::Int;
    a.nargs = "2";
    a.metavars = {"F0", "F1"};
  }));
  EXPECT_EQ(r.format_usage(), "usage: prog [-h] [--frame-range F0 F1]\n");
  EXPECT_EQ(r.parse_or_throw({"--frame-range", "10", "20"}).int_list("frame_range"),
            (std::vector<int64_t>{10, 20}));
  EXPECT_TRUE(r.parse_or_throw({}).is_none("frame_range"));
  try {
    r.parse_or_throw({"--frame-range", "10"});
    ADD_FAILURE() << "parsed";
  } catch (const Exit& e) {
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.err,
              r.format_usage() + "prog: error: argument --frame-range: expected 2 arguments\n");
  }

  // -h exits with code 0, writes only to stdout, and writes exactly format_help(), which starts
  // with the usage line and the positionals section.
  try {
    p.parse_or_throw({"-h"});
    ADD_FAILURE() << "no exit";
  } catch (const Exit& e) {
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.err, "");
    EXPECT_EQ(e.out, p.format_help());
    EXPECT_THAT(e.out, ::testing::StartsWith(usage + "\npositional arguments:\n  video\n"));
  }
}

// Each refused definition throws std::invalid_argument from add() and leaves the parser unchanged,
// so later add() calls see only --fps.
TEST(Cli, BadDefinitionsAreRefused) {
  Parser p("prog");
  p.add(opt({"--fps"}));
  EXPECT_THROW(p.add(opt({"--fps"})), std::invalid_argument);
  // -h is already taken by the built-in help option.
  EXPECT_THROW(p.add(opt({"-h"})), std::invalid_argument);
  // A spec cannot mix a positional name with option strings.
  EXPECT_THROW(p.add(opt({"x", "--x"})), std::invalid_argument);
  EXPECT_THROW(p.add(opt({})), std::invalid_argument);
  // Positionals cannot be marked required.
  EXPECT_THROW(p.add(with(opt({"pos"}), [](ArgSpec& a) { a.required = true; })),
               std::invalid_argument);
  // Every choice must convert by the type; "x" is not an int.
  EXPECT_THROW(p.add(with(opt({"--k"}),
                          [](ArgSpec& a) {
                            a.type = Type::Int;
                            a.choices = {"1", "x"};
                          })),
               std::invalid_argument);
  // A count must be a positive number; "0" and "2x" are refused.
  EXPECT_THROW(p.add(with(opt({"--k"}), [](ArgSpec& a) { a.nargs = "0"; })), std::invalid_argument);
  EXPECT_THROW(p.add(with(opt({"--k"}), [](ArgSpec& a) { a.nargs = "2x"; })),
               std::invalid_argument);
  // A fixed count takes no default.
  EXPECT_THROW(p.add(with(opt({"--k"}),
                          [](ArgSpec& a) {
                            a.nargs = "2";
                            a.default_value = "1";
                          })),
               std::invalid_argument);
  // A tuple metavar needs exactly one name per value and a fixed count; three names for two
  // values, and names without a count, are refused.
  EXPECT_THROW(p.add(with(opt({"--k"}),
                          [](ArgSpec& a) {
                            a.nargs = "2";
                            a.metavars = {"A", "B", "C"};
                          })),
               std::invalid_argument);
  EXPECT_THROW(p.add(with(opt({"--k"}), [](ArgSpec& a) { a.metavars = {"A"}; })),
               std::invalid_argument);
  // "*" and "+" lists hold text only, so an int type is refused.
  EXPECT_THROW(p.add(with(opt({"--k"}),
                          [](ArgSpec& a) {
                            a.nargs = "+";
                            a.type = Type::Int;
                          })),
               std::invalid_argument);
  // The lone % is accepted by add() and only found when help is formatted, where format_help()
  // throws as argparse's % formatting would fail.
  p.add(opt({"--pct"}, "50% off"));
  EXPECT_THROW(p.format_help(), std::invalid_argument);
}

TEST(Cli, ParseExitsLikeArgparse) {
  // Children started by earlier tests leave the process's spawner thread
  // running: the dying copy is a fresh one, so it holds no other thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // parse() prints and ends the process, so it is checked with death tests.
  Parser p("prog");
  p.add(with(opt({"--fps"}), [](ArgSpec& a) { a.type = Type::Float; }));
  // Writable char arrays, since parse() takes char** like main's argv.
  char prog[] = "/usr/bin/prog", fps[] = "--fps", bad[] = "x", help[] = "-h";
  // Null-terminated like a real argv; argc counts the entries before the null.
  char* bad_argv[] = {prog, fps, bad, nullptr};
  // The expected stderr is a regular expression, so the usage brackets are escaped.
  EXPECT_EXIT(p.parse(3, bad_argv), ::testing::ExitedWithCode(2),
              "usage: prog \\[-h\\] \\[--fps FPS\\]\nprog: error: argument --fps: invalid float "
              "value: 'x'\n");
  char* help_argv[] = {prog, help, nullptr};
  // An empty pattern matches any stderr; only the exit code 0 is checked here.
  EXPECT_EXIT(p.parse(2, help_argv), ::testing::ExitedWithCode(0), "");
  // An empty prog is taken from argv[0], as argparse does.
  Parser q("");
  // With an empty prog the name comes from the last path component of argv[0], "/usr/bin/prog"
  // giving "prog"; q defines no --fps, so both words are unrecognized. The anchors require the
  // whole of stderr to match.
  EXPECT_EXIT(q.parse(3, bad_argv), ::testing::ExitedWithCode(2),
              "^usage: prog \\[-h\\]\nprog: error: unrecognized arguments: --fps x\n$");
}

}  // namespace
}  // namespace lv::cli
