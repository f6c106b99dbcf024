// Mirrors the parsing and formatting steps of Python's argparse (3.12) with
// the default HelpFormatter at 80 columns, so that usage lines, help pages and
// error messages come out byte for byte as the Python tools printed them.
#include "support/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>

#include "support/pyfmt.hpp"

namespace lv::cli {

namespace {

// Help text equal to this marker hides an action: suppressed() checks it, and both the usage line
// and the help sections skip such actions.
constexpr const char* kSuppress = "==SUPPRESS==";
// Width used for usage lines and description and epilog text; help columns are derived from it in
// format_help (help_width = kWidth - help_position, never below 11).
constexpr int kWidth = 80 - 2;  // argparse: terminal columns - 2, 80 when unknown
// Cap on the column where help text starts. With a longest invocation "-o OUT, --out OUT" (17) the
// column is 17 + 2 indent + 2 = 21; anything past 22 characters is capped at 24.
constexpr int kMaxHelpPosition = 24;

// ---- text as Python sees it: code points, surrogateescape for bad bytes ----

std::u32string decode(const std::string& s) {
  // Text is turned into code points before chunking, so wrap() measures and cuts whole characters
  // rather than UTF-8 bytes.
  return pyfmt::decode_surrogateescape(s);
}

// Inverse of decode(); wrap() uses it to turn each assembled line back into bytes.
std::string encode(const std::u32string& s) {
  return pyfmt::encode_surrogateescape(s);
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é" (two bytes) counts as 1
// column. Usage lines and help columns are all measured with this.
size_t length(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Space plus the control characters 9 to 13 (tab, newline, vertical tab, form feed, carriage
// return).
bool is_ascii_space(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// repr() of a str.
std::string repr(const std::string& s) {
  return pyfmt::repr_str(s);
}

// An empty vector gives an empty string; the separator goes only between items.
std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

// ---- textwrap.wrap with argparse's defaults (break_on_hyphens, drop_whitespace) ----

bool is_word(char32_t c) {
  if (c < 0x80)
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  // Non-ASCII: letters unless in the common punctuation and symbol blocks.
  if ((c >= 0xA0 && c <= 0xBF) || c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;
  if (c >= 0x3000 && c <= 0x303F) return false;
  return true;
}
// Word characters other than ASCII digits (underscore included); used by the hyphen-splitting
// rule.
bool is_letter(char32_t c) {
  return is_word(c) && !(c >= '0' && c <= '9');
}
// Characters after which a run of two or more dashes becomes a chunk of its own.
bool is_word_punct(char32_t c) {
  return is_word(c) || c == '!' || c == '"' || c == '\'' || c == '&' || c == '.' || c == ',' ||
         c == '?';
}

// The chunks of TextWrapper.wordsep_re: runs of white space, em-dashes
// ("--" between words) and words split after their inner hyphens.
std::vector<std::u32string> split_chunks(const std::u32string& t) {
  // The chunks always partition the input in order: each pass pushes t[p, end) and moves p to end,
  // with end > p, so joining the chunks gives t back.
  std::vector<std::u32string> chunks;
  const size_t n = t.size();
  // Reads past the end as 0, so look-ahead tests near the end simply fail instead of reading out
  // of range.
  auto at = [&](size_t i) -> char32_t { return i < n ? t[i] : 0; };
  // Returns the index after the dash run, or 0 for no match; 0 is unambiguous because it is only
  // called at i >= 1 and a match ends at least two places later.
  auto dashes_then_word = [&](size_t i) {  // -{2,}(?=\w) at i
    size_t j = i;
    while (j < n && t[j] == '-') ++j;
    return j - i >= 2 && j < n && is_word(t[j]) ? j : size_t(0);
  };
  size_t p = 0;
  while (p < n) {
    // A run of white space is one chunk; wrap() later drops such chunks at line starts and ends.
    if (is_ascii_space(t[p])) {
      size_t q = p;
      while (q < n && is_ascii_space(t[q])) ++q;
      chunks.push_back(t.substr(p, q - p));
      p = q;
      continue;
    }
    // Dashes after a word: "a--b" splits into "a", "--", "b", as the word loop below stops "a"
    // where this rule can take over.
    if (p > 0 && is_word_punct(t[p - 1])) {
      if (size_t e = dashes_then_word(p)) {
        chunks.push_back(t.substr(p, e - p));
        p = e;
        continue;
      }
    }
    // The word starts as one character and grows one at a time until one of the three stop rules
    // below fires.
    size_t i = p + 1;  // end of the lazily grown word
    size_t end = 0;
    while (true) {
      // A hyphen ends the chunk (kept with it) when two letters, or letter-hyphen-letter, lie
      // behind and a letter then a letter or hyphen-letter lie ahead. For "long-term": at i = 4,
      // "ng" behind and "te" ahead, so the chunks are "long-" and "term".
      if (at(i) == '-') {
        bool behind = (i >= 2 && is_letter(t[i - 2]) && is_letter(t[i - 1])) ||
                      (i >= 3 && is_letter(t[i - 3]) && t[i - 2] == '-' && is_letter(t[i - 1]));
        bool ahead = is_letter(at(i + 1)) &&
                     (is_letter(at(i + 2)) || (at(i + 2) == '-' && is_letter(at(i + 3))));
        if (i + 1 < n && behind && ahead) {
          end = i + 1;
          break;
        }
      }
      // White space or the end of the text ends the word without taking the space.
      if (i >= n || is_ascii_space(t[i])) {
        end = i;
        break;
      }
      // A dash run that may become its own chunk ends the word here, which is how "a--b" yields
      // "a" before the dashes.
      if (is_word_punct(t[i - 1]) && dashes_then_word(i)) {
        end = i;
        break;
      }
      ++i;
    }
    chunks.push_back(t.substr(p, end - p));
    p = end;
  }
  return chunks;
}

// True for an empty string as well.
bool all_space(const std::u32string& s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return is_ascii_space(c); });
}

// Greedy line filling over the chunks; reversed so that back() is always the next chunk and can be
// popped cheaply.
std::vector<std::string> wrap(const std::string& text, size_t width,
                              const std::string& indent = "") {
  std::vector<std::u32string> chunks = split_chunks(decode(text));
  std::reverse(chunks.begin(), chunks.end());
  std::vector<std::string> lines;
  // Indent width in code points; it shrinks the room left for text on every line.
  const size_t ind = length(indent);
  while (!chunks.empty()) {
    std::vector<std::u32string> cur;
    size_t cur_len = 0;
    // Python: width - len(indent) may go below 1; then one character per pass.
    long w = static_cast<long>(width) - static_cast<long>(ind);
    // White space at the start of a line other than the first is dropped; the first line's leading
    // space is already removed by collapse_ws in every caller.
    if (!lines.empty() && all_space(chunks.back())) chunks.pop_back();
    while (!chunks.empty()) {
      size_t l = chunks.back().size();
      // Lengths are in code points; a chunk joins the line only if the total stays within w.
      if (static_cast<long>(cur_len + l) <= w) {
        cur.push_back(std::move(chunks.back()));
        chunks.pop_back();
        cur_len += l;
      } else {
        break;
      }
    }
    // Reached only when the next chunk alone is wider than a line; it is cut to fill what is left
    // of the current one instead of being moved down.
    if (!chunks.empty() && static_cast<long>(chunks.back().size()) > w) {
      // A word longer than a line: cut it, after its last hyphen when it has one.
      size_t space_left = w < 1 ? 1 : static_cast<size_t>(w) - cur_len;
      std::u32string& chunk = chunks.back();
      size_t end = space_left;
      if (chunk.size() > space_left) {
        // Prefers cutting after the last hyphen inside the room, if something other than dashes
        // precedes it: with room 6, "ab-cdefgh" is cut as "ab-".
        size_t hyphen = chunk.rfind(U'-', space_left - 1);
        if (hyphen != std::u32string::npos && hyphen > 0 && hyphen < space_left &&
            std::any_of(chunk.begin(), chunk.begin() + static_cast<long>(hyphen),
                        [](char32_t c) { return c != '-'; }))
          end = hyphen + 1;
      }
      cur.push_back(chunk.substr(0, end));
      chunk.erase(0, std::min(end, chunk.size()));
      // The chunk is removed only once all of it has been placed; otherwise its remainder leads
      // the next line.
      if (chunk.empty()) chunks.pop_back();
    }
    // Trailing white space is dropped before the line is assembled.
    if (!cur.empty() && all_space(cur.back())) cur.pop_back();
    // A pass that placed nothing adds no line, so text of only white space yields no lines.
    if (!cur.empty()) {
      std::u32string line;
      for (auto& c : cur) line += c;
      lines.push_back(indent + encode(line));
    }
  }
  return lines;
}

// argparse: runs of ASCII white space become one space, then strip().
std::string collapse_ws(const std::string& s) {
  // Leading space is skipped because out is still empty, and trailing space never produces a
  // separator: "  a \n b  " gives "a b".
  std::string out;
  bool in_ws = false;
  for (char c : s) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      in_ws = true;
    } else {
      if (in_ws && !out.empty()) out.push_back(' ');
      in_ws = false;
      out.push_back(c);
    }
  }
  return out;
}

// ---- actions ----

enum class Nargs { One, Optional, ZeroOrMore, OneOrMore, Zero, Fixed };

// nargs given as a whole number ("2"): its count, 0 otherwise.
size_t fixed_count(const std::string& nargs) {
  // Only 1 to 4 digits, so stoul cannot overflow. "0" yields 0 and therefore counts as not fixed,
  // which add() then rejects as unsupported nargs.
  if (nargs.empty() || nargs.size() > 4 ||
      !std::all_of(nargs.begin(), nargs.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return static_cast<size_t>(std::stoul(nargs));
}

Nargs nargs_of(const ArgSpec& a) {
  // Flags take no values whatever their nargs; add() also forbids nargs on them.
  if (a.action == Action::StoreTrue || a.action == Action::StoreFalse) return Nargs::Zero;
  if (a.nargs == "?") return Nargs::Optional;
  if (a.nargs == "*") return Nargs::ZeroOrMore;
  if (a.nargs == "+") return Nargs::OneOrMore;
  // Anything else, including the empty string, means exactly one value; other texts are refused in
  // add().
  if (fixed_count(a.nargs) > 0) return Nargs::Fixed;
  return Nargs::One;
}

bool is_optional(const ArgSpec& a) {
  // Relies on add() having refused empty names, so names[0][0] exists.
  return !a.names.empty() && a.names[0][0] == '-';
}
bool suppressed(const ArgSpec& a) {
  return a.help == kSuppress;
}

std::string type_name(Type t) {
  return t == Type::Int ? "int" : t == Type::Float ? "float" : "str";
}

// The value that `type` makes of a text; nullopt where Python's int()/float() raise.
std::optional<Value> convert(Type t, const std::string& s) {
  // Str conversion always succeeds, so only Int and Float can fail.
  if (t == Type::Int) {
    if (auto v = pyfmt::parse_int(s)) return Value(*v);
    return std::nullopt;
  }
  if (t == Type::Float) {
    if (auto v = pyfmt::parse_float(s)) return Value(*v);
    return std::nullopt;
  }
  return Value(s);
}

// str() and repr() of a parsed value.
std::string py_str(const Value& v) {
  // Python spellings: None, True, False, floats through pyfmt::repr. Lists are bracketed with ",
  // ": ints {1, 2} give "[1, 2]", and each text item goes through repr().
  if (std::holds_alternative<std::monostate>(v)) return "None";
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto d = std::get_if<double>(&v)) return pyfmt::repr(*d);
  if (auto b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  std::vector<std::string> items;
  if (auto l = std::get_if<std::vector<int64_t>>(&v))
    for (int64_t i : *l) items.push_back(std::to_string(i));
  else if (auto f = std::get_if<std::vector<double>>(&v))
    for (double d : *f) items.push_back(pyfmt::repr(d));
  else
    for (auto& s : std::get<std::vector<std::string>>(v)) items.push_back(repr(s));
  return "[" + join(items, ", ") + "]";
}
std::string py_repr(const Value& v) {
  // Only plain text differs between str() and repr(); everything else prints the same.
  if (auto s = std::get_if<std::string>(&v)) return repr(*s);
  return py_str(v);
}

std::vector<Value> converted_choices(const ArgSpec& a) {
  std::vector<Value> out;
  // Dereferencing is sound because add() refuses any choice its type cannot convert.
  for (auto& c : a.choices) out.push_back(*convert(a.type, c));  // checked in add()
  return out;
}

// An explicit metavar wins; otherwise choices are listed converted, so Int choices "01","2" show
// as "{1,2}"; otherwise the caller's fallback.
std::string metavar_of(const ArgSpec& a, const std::string& fallback) {
  if (!a.metavar.empty()) return a.metavar;
  if (!a.choices.empty()) {
    std::vector<std::string> parts;
    for (auto& c : converted_choices(a)) parts.push_back(py_str(c));
    return "{" + join(parts, ",") + "}";
  }
  return fallback;
}

// ASCII letters only; other bytes pass through unchanged.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// With metavar "N": "?" gives "[N]", "*" "[N ...]", "+" "N [N ...]", nargs "2" "N N" (or the tuple
// names), flags "".
std::string format_args(const ArgSpec& a, const std::string& default_metavar) {
  std::string m = metavar_of(a, default_metavar);
  switch (nargs_of(a)) {
    case Nargs::Fixed:
      // A tuple metavar names each value; a single one is repeated.
      return a.metavars.empty() ? join(std::vector<std::string>(fixed_count(a.nargs), m), " ")
                                : join(a.metavars, " ");
    case Nargs::Optional:
      return "[" + m + "]";
    case Nargs::ZeroOrMore:
      return "[" + m + " ...]";
    case Nargs::OneOrMore:
      return m + " [" + m + " ...]";
    case Nargs::Zero:
      return "";
    case Nargs::One:
      break;
  }
  return m;
}

// Header of an action in the help listing: names {"-o","--out"} with dest "out" give "-o OUT,
// --out OUT"; flags list their names only, and positionals show their metavar or dest.
std::string invocation(const ArgSpec& a) {
  if (!is_optional(a)) return metavar_of(a, a.dest);
  if (nargs_of(a) == Nargs::Zero) return join(a.names, ", ");
  std::string args = format_args(a, upper(a.dest));
  std::vector<std::string> parts;
  for (auto& n : a.names) parts.push_back(n + " " + args);
  return join(parts, ", ");
}

// The name an error message gives an argument.
std::string action_name(const ArgSpec& a) {
  if (is_optional(a)) return join(a.names, "/");
  if (!a.metavar.empty()) return a.metavar;
  return a.dest;
}

// Flag defaults become bools (only the text "True" is true); other defaults stay as the given
// text, uncoverted, or None when absent.
Value default_of(const ArgSpec& a) {
  if (a.action == Action::StoreTrue) return a.default_value ? *a.default_value == "True" : false;
  if (a.action == Action::StoreFalse) return a.default_value ? *a.default_value == "True" : true;
  if (!a.default_value) return std::monostate{};
  return *a.default_value;
}

// help % params, as argparse expands help texts.
std::string expand_help(const ArgSpec& a, const std::string& prog) {
  const std::string& h = a.help;
  std::string out;
  for (size_t i = 0; i < h.size(); ++i) {
    if (h[i] != '%') {
      out.push_back(h[i]);
      continue;
    }
    if (i + 1 < h.size() && h[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    // Any '%' that is neither "%%" nor a complete "%(key)X" is rejected rather than printed.
    size_t close = h.find(')', i);
    if (i + 1 >= h.size() || h[i + 1] != '(' || close == std::string::npos || close + 1 >= h.size())
      throw std::invalid_argument("help of " + action_name(a) + ": unsupported format in '" + h +
                                  "'");
    std::string key = h.substr(i + 2, close - i - 2);
    char conv = h[close + 1];
    Value v;
    std::string text;
    // Keys whose text is already final skip the str/repr choice below but still need an s or r
    // conversion.
    bool raw = false;  // already final text (str and repr alike)
    if (key == "default") {
      v = default_of(a);
    } else if (key == "prog") {
      v = prog;
    } else if (key == "dest") {
      v = a.dest;
    } else if (key == "metavar") {
      if (!a.metavars.empty()) {  // a tuple prints as Python shows one
        std::vector<std::string> parts;
        for (auto& m : a.metavars) parts.push_back(repr(m));
        // A metavar tuple prints as a parenthesised, comma-separated list of repr'd names.
        text = "(" + join(parts, ", ") + ")", raw = true;
      } else {
        v = a.metavar.empty() ? Value() : Value(a.metavar);
      }
    } else if (key == "help") {
      v = a.help;
    } else if (key == "choices") {
      if (a.choices.empty()) {
        v = std::monostate{};
      } else {
        std::vector<std::string> parts;
        for (auto& c : converted_choices(a)) parts.push_back(py_str(c));
        v = join(parts, ", ");
      }
    } else if (key == "required") {
      text = a.required ? "True" : "False", raw = true;
    } else if (key == "type") {
      // Str prints as None because a str option is given no type converter.
      text = a.type == Type::Str ? "None" : type_name(a.type), raw = true;
    } else if (key == "nargs") {
      auto n = nargs_of(a);
      if (n == Nargs::Zero)
        text = "0", raw = true;
      else if (n == Nargs::Fixed)
        text = std::to_string(fixed_count(a.nargs)), raw = true;
      else
        v = a.nargs.empty() ? Value() : Value(a.nargs);
    } else {
      throw std::invalid_argument("help of " + action_name(a) + ": unknown key '" + key + "'");
    }
    if (!raw) {
      // A default is kept as the text the parser was given; only a text
      // default of a str option is a str to repr().
      bool numeric_text = key == "default" && a.type != Type::Str;
      if (conv == 's')
        text = py_str(v);
      else if (conv == 'r')
        text = numeric_text ? py_str(v) : py_repr(v);
      else
        throw std::invalid_argument("help of " + action_name(a) + ": unsupported conversion");
    } else if (conv != 's' && conv != 'r') {
      throw std::invalid_argument("help of " + action_name(a) + ": unsupported conversion");
    }
    out += text;
    // Moves to the conversion character; the loop's ++i then steps past it.
    i = close + 1;
  }
  return out;
}

// Only "%(prog)s" and "%%" are replaced; used for the description and epilog, which have no action
// to take other keys from.
std::string substitute_prog(const std::string& text, const std::string& prog) {
  if (text.find("%(prog)") == std::string::npos) return text;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 8, "%(prog)s") == 0) {
      out += prog;
      i += 7;
    } else if (text.compare(i, 2, "%%") == 0) {
      out += '%';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// ---- usage line ----

// The clean-up regexes of _format_actions_usage.
std::string clean_usage(std::string t) {
  auto is_open = [](char c) { return c == '[' || c == '('; };
  auto is_close = [](char c) { return c == ']' || c == ')'; };
  std::string s;
  for (size_t i = 0; i < t.size(); ++i) {  // "([\[(]) " -> \1
    s.push_back(t[i]);
    if (is_open(t[i]) && i + 1 < t.size() && t[i + 1] == ' ') ++i;
  }
  t.clear();
  for (size_t i = 0; i < s.size(); ++i) {  // " ([\])])" -> \1
    if (s[i] == ' ' && i + 1 < s.size() && is_close(s[i + 1])) continue;
    t.push_back(s[i]);
  }
  s.clear();
  for (size_t i = 0; i < t.size(); ++i) {  // "[\[(] *[\])]" -> ""
    if (is_open(t[i])) {
      size_t j = i + 1;
      while (j < t.size() && t[j] == ' ') ++j;
      if (j < t.size() && is_close(t[j])) {
        i = j;
        continue;
      }
    }
    s.push_back(t[i]);
  }
  t.clear();
  for (size_t i = 0; i < s.size(); ++i) {  // "\(([^|]*)\)" -> \1
    if (s[i] == '(') {
      // The group closes at the last ')' before the next '|' (or the end of the text); with no
      // such ')' the '(' is kept as it is.
      size_t bar = s.find('|', i + 1);
      size_t limit = bar == std::string::npos ? s.size() : bar;
      size_t close = s.rfind(')', limit - 1);
      if (close != std::string::npos && close > i) {
        t += s.substr(i + 1, close - i - 1);
        i = close;
        continue;
      }
    }
    t.push_back(s[i]);
  }
  size_t b = t.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) return "";
  size_t e = t.find_last_not_of(" \t\n\r\f\v");
  return t.substr(b, e - b + 1);
}

// Optionals not marked required are bracketed ("[-o OUT]", "[-v]"); positionals show their args
// with dest as fallback metavar, not upper-cased.
std::string actions_usage(const std::vector<const ArgSpec*>& actions) {
  std::vector<std::string> parts;
  for (const ArgSpec* a : actions) {
    if (suppressed(*a)) continue;
    if (!is_optional(*a)) {
      parts.push_back(format_args(*a, a->dest));
      continue;
    }
    std::string part = nargs_of(*a) == Nargs::Zero
                           ? a->names[0]
                           : a->names[0] + " " + format_args(*a, upper(a->dest));
    if (!a->required) part = "[" + part + "]";
    parts.push_back(part);
  }
  return clean_usage(join(parts, " "));
}

// re.findall(r'\(.*?\)+(?=\s|$)|\[.*?\]+(?=\s|$)|\S+', text)
std::vector<std::string> usage_parts(const std::string& t) {
  auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::vector<std::string> parts;
  size_t p = 0;
  while (p < t.size()) {
    if (t[p] == '(' || t[p] == '[') {
      char close = t[p] == '(' ? ')' : ']';
      size_t found = std::string::npos;
      for (size_t k = p + 1; k < t.size(); ++k) {
        if (t[k] == '\n') break;
        if (t[k] != close) continue;
        size_t r = k;
        while (r < t.size() && t[r] == close) ++r;
        if (r == t.size() || ws(t[r])) {
          found = r;
          break;
        }
      }
      if (found != std::string::npos) {
        parts.push_back(t.substr(p, found - p));
        p = found;
        continue;
      }
    }
    if (!ws(t[p])) {
      size_t q = p;
      while (q < t.size() && !ws(t[q])) ++q;
      parts.push_back(t.substr(p, q - p));
      p = q;
      continue;
    }
    ++p;
  }
  return parts;
}

// Greedy filling of parts; line_len starts at the lead's length minus one because each part adds
// its length plus one separating space.
std::vector<std::string> usage_lines(const std::vector<std::string>& parts,
                                     const std::string& indent, const std::string* prefix,
                                     size_t text_width) {
  std::vector<std::string> lines, line;
  long line_len = static_cast<long>(length(prefix ? *prefix : indent)) - 1;
  for (const auto& part : parts) {
    if (line_len + 1 + static_cast<long>(length(part)) > static_cast<long>(text_width) &&
        !line.empty()) {
      lines.push_back(indent + join(line, " "));
      line.clear();
      line_len = static_cast<long>(length(indent)) - 1;
    }
    line.push_back(part);
    line_len += static_cast<long>(length(part)) + 1;
  }
  if (!line.empty()) lines.push_back(indent + join(line, " "));
  // The first line is built with the indent and then loses it, since the caller puts the prefix in
  // front of it.
  if (prefix && !lines.empty()) lines[0] = lines[0].substr(indent.size());
  return lines;
}

// ---- parsing ----

struct ArgError {
  // Raised during consumption and caught in run(), which turns it into "argument NAME: message".
  const ArgSpec* action;
  std::string message;
};

struct OptionTuple {
  // Unknown options are kept so they can be reported as unrecognized arguments instead of being
  // treated as values.
  int action = -1;  // -1: looks like an option this parser does not know
  std::string option_string;
  std::optional<std::string> explicit_arg;
};

// ^-\d+$|^-\d*\.\d+$ as Python's re reads it ("$" also before a final
// newline). Python 3.12 still takes "-1_000" and "-1e5" for options.
bool looks_negative_number(std::string s) {
  // Examples: "-5", "-.5", "-1.25" match; "-1.", "-a" and "-" do not. A single trailing newline is
  // ignored first.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (s.size() < 2 || s[0] != '-') return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t dot = s.find('.');
  if (dot == std::string::npos) return std::all_of(s.begin() + 1, s.end(), digit);
  return dot + 1 < s.size() &&
         std::all_of(s.begin() + 1, s.begin() + static_cast<long>(dot), digit) &&
         std::all_of(s.begin() + static_cast<long>(dot) + 1, s.end(), digit);
}

}  // namespace

// ---- public API ----

Exit::Exit(int c, std::string o, std::string e)
    : std::runtime_error(c == 0 ? o : e), code(c), out(std::move(o)), err(std::move(e)) {}

bool Args::is_none(const std::string& dest) const {
  // Throws out_of_range, through value(), for a dest the parser never defined.
  return std::holds_alternative<std::monostate>(value(dest));
}

// Every defined dest except help has an entry after parsing, filled with its default if not given.
const Value& Args::value(const std::string& dest) const {
  auto it = values.find(dest);
  if (it == values.end()) throw std::out_of_range("no argument '" + dest + "'");
  return it->second;
}

namespace {
template <class T>
const T& typed(const Args& a, const std::string& dest, const char* what) {
  const Value& v = a.value(dest);
  if (auto p = std::get_if<T>(&v)) return *p;
  throw std::logic_error("argument '" + dest + "' is " + py_repr(v) + ", not " + what);
}
}  // namespace

const std::string& Args::str(const std::string& dest) const {
  return typed<std::string>(*this, dest, "text");
}
int64_t Args::integer(const std::string& dest) const {
  return typed<int64_t>(*this, dest, "an int");
}
bool Args::flag(const std::string& dest) const {
  return typed<bool>(*this, dest, "a flag");
}
const std::vector<std::string>& Args::list(const std::string& dest) const {
  return typed<std::vector<std::string>>(*this, dest, "a list");
}
const std::vector<int64_t>& Args::int_list(const std::string& dest) const {
  return typed<std::vector<int64_t>>(*this, dest, "a list of ints");
}
const std::vector<double>& Args::float_list(const std::string& dest) const {
  return typed<std::vector<double>>(*this, dest, "a list of floats");
}
// Accepts an int as well, widened to double; anything else fails like typed<double>.
double Args::number(const std::string& dest) const {
  const Value& v = value(dest);
  if (auto i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  return typed<double>(*this, dest, "a number");
}

// Builds an option with a single name; dest is derived later in add().
ArgSpec option(std::string name, Type type, std::optional<std::string> default_value,
               std::string help) {
  ArgSpec a;
  a.names = {std::move(name)};
  a.type = type;
  a.default_value = std::move(default_value);
  a.help = std::move(help);
  return a;
}

// A text-typed option switched to store-true, with no default, so it reads false unless given.
ArgSpec flag(std::string name, std::string help) {
  ArgSpec a = option(std::move(name), Type::Str, std::nullopt, std::move(help));
  a.action = Action::StoreTrue;
  return a;
}

// Marked required, so parsing fails naming it if it is absent.
ArgSpec required(std::string name, std::string help) {
  ArgSpec a = option(std::move(name), Type::Str, std::nullopt, std::move(help));
  a.required = true;
  return a;
}

// The help action sits at index 0: fill_defaults and the late-default loop start at 1 to skip it,
// and take_action prints help when index 0 fires.
Parser::Parser(std::string prog, std::string description, std::string epilog)
    : prog_(std::move(prog)), description_(std::move(description)), epilog_(std::move(epilog)) {
  ArgSpec help;
  help.names = {"-h", "--help"};
  help.action = Action::StoreTrue;
  help.help = "show this help message and exit";
  help.dest = "help";
  specs_.push_back(help);  // always specs_[0]
}

// Validates a spec and derives its dest; each failure throws invalid_argument prefixed "cli: ".
Parser& Parser::add(ArgSpec s) {
  auto bad = [](const std::string& m) { throw std::invalid_argument("cli: " + m); };
  if (s.names.empty() ||
      std::any_of(s.names.begin(), s.names.end(), [](auto& n) { return n.empty(); }))
    bad("an argument needs a name");
  // More than one name, or a name starting with '-', makes an option; {"a","b"} is thus an option
  // and fails the '-' check below.
  const bool optional = !(s.names.size() == 1 && s.names[0][0] != '-');
  if (optional) {
    std::string long_name;
    for (auto& n : s.names) {
      if (n[0] != '-') bad("invalid option string '" + n + "': must start with '-'");
      // The first "--" name supplies dest; otherwise the first name does.
      if (long_name.empty() && n.size() > 1 && n[1] == '-') long_name = n;
      // Only option strings conflict; a positional with the same text does not.
      for (auto& other : specs_)
        for (auto& o : other.names)
          if (o == n && is_optional(other)) bad("conflicting option string: " + n);
    }
    // Leading dashes are removed and inner ones become underscores: "--dry-run" gives "dry_run",
    // "-v" gives "v", and "--" alone is refused.
    if (s.dest.empty()) {
      std::string d = long_name.empty() ? s.names[0] : long_name;
      d.erase(0, d.find_first_not_of('-'));
      if (d.empty()) bad("dest= is required for options like '" + s.names[0] + "'");
      std::replace(d.begin(), d.end(), '-', '_');
      s.dest = d;
    }
  } else {
    if (!s.dest.empty()) bad("dest supplied twice for positional argument");
    if (s.required) bad("'required' is an invalid argument for positionals");
    s.dest = s.names[0];
    // Positionals are required unless "?" or "*" with a default, matching whether an empty match
    // can satisfy them.
    s.required = s.nargs != "?" && !(s.nargs == "*" && s.default_value);
  }
  const size_t fixed = fixed_count(s.nargs);
  if (s.nargs != "" && s.nargs != "?" && s.nargs != "*" && s.nargs != "+" && fixed == 0)
    bad("unsupported nargs '" + s.nargs + "'");
  if (fixed > 0) {
    if (s.action != Action::Store)
      bad("a fixed count of values needs a plain store (" + s.dest + ")");
    // argparse would turn a text default into one value, not a list.
    if (s.default_value) bad("a fixed count of values takes no default (" + s.dest + ")");
  }
  // A metavar tuple is allowed only on fixed-count options, with one name per value and no single
  // metavar.
  if (!s.metavars.empty() && (s.metavars.size() != fixed || !s.metavar.empty() || !optional))
    bad("length of metavar tuple does not match nargs (" + s.dest + ")");
  if (s.action == Action::StoreTrue || s.action == Action::StoreFalse) {
    if (!optional) bad("a flag must be an option");
    if (!s.nargs.empty() || !s.choices.empty()) bad("a flag takes no nargs or choices");
    if (s.default_value && *s.default_value != "True" && *s.default_value != "False")
      bad("a flag's default is \"True\" or \"False\"");
  }
  // Repeated or open-ended values are stored as lists of text, so only Str may use them.
  bool list = s.action == Action::Append || s.nargs == "*" || s.nargs == "+";  // text lists
  if (list && s.type != Type::Str) bad("lists hold text only (" + s.dest + ")");
  if (s.action == Action::Append && (s.default_value || !s.nargs.empty()))
    bad("append takes no default and no nargs (" + s.dest + ")");
  // Checked here so converted_choices() can dereference without testing.
  for (auto& c : s.choices)
    if (!convert(s.type, c)) bad("choice '" + c + "' is not a valid " + type_name(s.type));
  specs_.push_back(std::move(s));
  return *this;
}

// Optionals come before positionals, each group in definition order; a usage longer than the width
// is rebuilt part by part.
std::string Parser::format_usage() const {
  const std::string prefix = "usage: ";
  std::vector<const ArgSpec*> optionals, positionals, all;
  for (auto& s : specs_) (is_optional(s) ? optionals : positionals).push_back(&s);
  all = optionals;
  all.insert(all.end(), positionals.begin(), positionals.end());
  std::string action_usage = actions_usage(all);
  std::string usage = action_usage.empty() ? prog_ : prog_ + " " + action_usage;
  const size_t text_width = kWidth;
  if (length(prefix) + length(usage) > text_width) {
    std::vector<std::string> opt_parts = usage_parts(actions_usage(optionals));
    std::vector<std::string> pos_parts = usage_parts(actions_usage(positionals));
    std::vector<std::string> lines;
    // A short prog keeps options beside it and puts positionals on their own lines at the same
    // indent; for prog "tool" the indent is 7 + 4 + 1 = 12 spaces.
    if (static_cast<double>(length(prefix) + length(prog_)) <= 0.75 * text_width) {
      std::string indent(length(prefix) + length(prog_) + 1, ' ');
      std::vector<std::string> first{prog_};
      if (!opt_parts.empty()) {
        first.insert(first.end(), opt_parts.begin(), opt_parts.end());
        lines = usage_lines(first, indent, &prefix, text_width);
        auto more = usage_lines(pos_parts, indent, nullptr, text_width);
        lines.insert(lines.end(), more.begin(), more.end());
      } else if (!pos_parts.empty()) {
        first.insert(first.end(), pos_parts.begin(), pos_parts.end());
        lines = usage_lines(first, indent, &prefix, text_width);
      } else {
        lines = {prog_};
      }
    } else {
      std::string indent(length(prefix), ' ');
      std::vector<std::string> parts = opt_parts;
      parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
      lines = usage_lines(parts, indent, nullptr, text_width);
      // When everything does not fit on one line, options and positionals are wrapped as separate
      // groups so positionals start a fresh line.
      if (lines.size() > 1) {
        lines = usage_lines(opt_parts, indent, nullptr, text_width);
        auto more = usage_lines(pos_parts, indent, nullptr, text_width);
        lines.insert(lines.end(), more.begin(), more.end());
      }
      lines.insert(lines.begin(), prog_);
    }
    usage = join(lines, "\n");
  }
  return prefix + usage + "\n";
}

// Usage, description, positional and option sections, then epilog, followed by a pass that
// squeezes blank lines.
std::string Parser::format_help() const {
  std::string text = format_usage() + "\n";
  auto add_text = [&](const std::string& t) {
    if (t.empty()) return;
    std::string filled =
        join(wrap(collapse_ws(substitute_prog(t, prog_)), std::max(kWidth, 11)), "\n");
    text += filled + "\n\n";
  };
  add_text(description_);

  const int indent = 2;
  size_t max_len = 0;
  for (auto& s : specs_)
    if (!suppressed(s)) max_len = std::max(max_len, length(invocation(s)) + indent);
  // Help text starts two columns after the longest header, capped at 24: "-o OUT, --out OUT" gives
  // 17 + 2 + 2 = 21, so help_width is 57 and action_width 17.
  const size_t help_position = std::min<size_t>(max_len + 2, kMaxHelpPosition);
  const size_t help_width = std::max<long>(kWidth - static_cast<long>(help_position), 11);
  const size_t action_width = help_position - indent - 2;

  auto format_action = [&](const ArgSpec& a) {
    std::string header = invocation(a);
    std::string out(indent, ' ');
    size_t indent_first = 0;
    // Without help only the header is printed.
    if (a.help.empty()) {
      out += header + "\n";
    } else if (length(header) <= action_width) {
      out += header + std::string(action_width - length(header), ' ') + "  ";
    } else {
      out += header + "\n";
      indent_first = help_position;
    }
    // Help consisting only of white space prints nothing; the else branch still ends the header
    // line.
    if (!a.help.empty() && !collapse_ws(a.help).empty()) {
      std::string help = expand_help(a, prog_);
      if (!help.empty()) {
        auto lines = wrap(collapse_ws(help), help_width);
        for (size_t i = 0; i < lines.size(); ++i)
          out += std::string(i == 0 ? indent_first : help_position, ' ') + lines[i] + "\n";
      }
    } else if (out.back() != '\n') {
      out += "\n";
    }
    return out;
  };
  auto section = [&](const char* heading, bool want_optional) {
    std::string items;
    for (auto& s : specs_)
      if (is_optional(s) == want_optional && !suppressed(s)) items += format_action(s);
    // A section with no visible actions prints no heading at all.
    if (!items.empty()) text += std::string("\n") + heading + ":\n" + items + "\n";
  };
  section("positional arguments", false);
  section("options", true);
  add_text(epilog_);

  // argparse's final clean-up: at most one empty line in a row, one "\n" at the end.
  std::string out;
  // A newline is skipped whenever the output already ends in two, so at most one blank line
  // remains between blocks.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && out.size() >= 2 && out[out.size() - 1] == '\n' &&
        out[out.size() - 2] == '\n')
      continue;
    out.push_back(text[i]);
  }
  size_t b = out.find_first_not_of('\n');
  size_t e = out.find_last_not_of('\n');
  // Leading and trailing newlines are dropped and exactly one is added; an all-newline text
  // becomes "\n".
  return b == std::string::npos ? "\n" : out.substr(b, e - b + 1) + "\n";
}

namespace {

// One run of the parser over one argv: the steps argparse takes, in order,
// sharing the state it keeps between them.
class ParseRun {
 public:
  // Holds references to the parser's own members and the argv copy; it lives only for the one
  // run() call in parse_or_throw.
  ParseRun(const Parser& parser, const std::vector<ArgSpec>& specs, const std::string& prog,
           const std::vector<std::string>& args)
      : parser_(parser), specs_(specs), prog_(prog), args_(args) {}

  // Order matters: the option map must exist before classification, defaults must be in place
  // before actions overwrite them, and the late defaults and required check come after
  // consumption. Unrecognized arguments are reported only if nothing else failed.
  Args run() {
    map_option_strings();
    classify_arguments();
    fill_defaults();
    try {
      consume_arguments();
      apply_late_defaults_and_check_required();
    } catch (const ArgError& e) {
      throw error("argument " + action_name(*e.action) + ": " + e.message);
    }
    if (!extras_.empty()) throw error("unrecognized arguments: " + join(extras_, " "));
    return std::move(result_);
  }

 private:
  // Errors exit with code 2 and print the usage line, then "prog: error: message", to stderr.
  Exit error(const std::string& message) const {
    return Exit(2, "", parser_.format_usage() + prog_ + ": error: " + message + "\n");
  }

  int n_actions() const { return static_cast<int>(specs_.size()); }

  // Keeps definition order, which is the order ambiguity messages list candidates in; any option
  // named like a negative number makes "-5" style arguments count as options.
  void map_option_strings() {
    for (int i = 0; i < n_actions(); ++i)
      if (is_optional(specs_[i]))
        for (auto& name : specs_[i].names) {
          option_map_.emplace_back(name, i);
          negative_number_options_ |= looks_negative_number(name);
        }
  }

  // Exact match only; abbreviations are handled in option_tuples.
  int find_option(const std::string& s) const {
    for (auto& [name, i] : option_map_)
      if (name == s) return i;
    return -1;
  }

  // Options `arg` may abbreviate: "--pre[=x]" by prefix, "-xVALUE" by its first letter.
  std::vector<OptionTuple> option_tuples(const std::string& arg) const {
    // With options "--verbose" and "--version", "--ver" yields two tuples, which parse_optional
    // reports as ambiguous; "--verb=1" yields one with explicit argument "1".
    std::vector<OptionTuple> result;
    if (arg.size() > 1 && arg[1] == '-') {
      size_t eq = arg.find('=');
      std::string prefix = arg.substr(0, eq);
      std::optional<std::string> explicit_arg;
      if (eq != std::string::npos) explicit_arg = arg.substr(eq + 1);
      for (auto& [name, i] : option_map_)
        if (name.compare(0, prefix.size(), prefix) == 0) result.push_back({i, name, explicit_arg});
    } else {
      // "-xVALUE" matches option "-x" with explicit argument "VALUE"; names that start with the
      // whole argument match without one.
      std::string short_prefix = arg.substr(0, 2);
      std::string short_explicit = arg.substr(2);
      for (auto& [name, i] : option_map_) {
        if (name == short_prefix)
          result.push_back({i, name, short_explicit});
        else if (name.compare(0, arg.size(), arg) == 0)
          result.push_back({i, name, std::nullopt});
      }
    }
    return result;
  }

  // The option `arg` names, nullopt when it is a value.
  std::optional<OptionTuple> parse_optional(const std::string& arg) const {
    // Checked in order: no leading dash, exact name, lone "-", "name=value" with an exact name,
    // abbreviations, negative numbers, embedded spaces; whatever remains is an unknown option.
    if (arg.empty() || arg[0] != '-') return std::nullopt;
    if (int i = find_option(arg); i >= 0) return OptionTuple{i, arg, std::nullopt};
    if (arg.size() == 1) return std::nullopt;
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      std::string opt = arg.substr(0, eq);
      if (int i = find_option(opt); i >= 0) return OptionTuple{i, opt, arg.substr(eq + 1)};
    }
    auto tuples = option_tuples(arg);
    if (tuples.size() > 1) {
      std::vector<std::string> names;
      for (auto& t : tuples) names.push_back(t.option_string);
      throw error("ambiguous option: " + arg + " could match " + join(names, ", "));
    }
    if (tuples.size() == 1) return tuples[0];
    // A negative number is a value unless some option itself looks like one.
    if (looks_negative_number(arg) && !negative_number_options_) return std::nullopt;
    if (arg.find(' ') != std::string::npos) return std::nullopt;
    return OptionTuple{-1, arg, std::nullopt};
  }

  // One letter per argument: 'O' an option, 'A' a value, '-' the "--" marker.
  void classify_arguments() {
    // For args {"-o","x","in","--","-z"} the pattern is "OAA-A": everything after "--" is a value
    // and keeps an empty options_ entry.
    options_.resize(args_.size());
    for (size_t i = 0; i < args_.size(); ++i) {
      if (args_[i] == "--") {
        pattern_ += '-';
        pattern_.append(args_.size() - i - 1, 'A');
        break;
      }
      options_[i] = parse_optional(args_[i]);
      pattern_ += options_[i] ? 'O' : 'A';
    }
  }

  void fill_defaults() {
    // The first action for a dest owns its default; later actions sharing that dest do not
    // overwrite it.
    for (int i = 1; i < n_actions(); ++i) {
      const ArgSpec& a = specs_[i];
      if (!result_.values.count(a.dest)) {
        result_.values[a.dest] = default_of(a);
        default_owner_[a.dest] = i;
      }
    }
  }

  // Conversion failures become ArgError, e.g. "invalid int value: " followed by the repr of the
  // text.
  static Value get_value(const ArgSpec& a, const std::string& s) {
    if (auto v = convert(a.type, s)) return *v;
    throw ArgError{&a, "invalid " + type_name(a.type) + " value: " + repr(s)};
  }

  static void check_choice(const ArgSpec& a, const Value& v) {
    if (a.choices.empty()) return;
    std::vector<Value> choices = converted_choices(a);
    // Compares converted values, so Int 5 given as "05" matches the choice "5".
    if (std::find(choices.begin(), choices.end(), v) != choices.end()) return;
    std::vector<std::string> shown;
    for (auto& c : choices) shown.push_back(py_repr(c));
    throw ArgError{&a,
                   "invalid choice: " + py_repr(v) + " (choose from " + join(shown, ", ") + ")"};
  }

  static Value get_values(const ArgSpec& a, std::vector<std::string> strs) {
    // Only one "--" is removed; it reaches here when a positional's match took the marker.
    if (auto it = std::find(strs.begin(), strs.end(), "--"); it != strs.end()) strs.erase(it);
    Nargs n = nargs_of(a);
    // "?" with no value: an option stores None; a positional gets its default, converted and
    // checked when it is text.
    if (strs.empty() && n == Nargs::Optional) {
      if (is_optional(a)) return std::monostate{};  // const is None
      Value v = default_of(a);
      if (auto s = std::get_if<std::string>(&v)) {
        v = get_value(a, *s);
        check_choice(a, v);
      }
      return v;
    }
    // A "*" positional with no values gets its default text or an empty list.
    if (strs.empty() && n == Nargs::ZeroOrMore && !is_optional(a)) {
      Value v = a.default_value ? Value(*a.default_value) : Value(std::vector<std::string>{});
      check_choice(a, v);
      return v;
    }
    if (strs.size() == 1 && (n == Nargs::One || n == Nargs::Optional)) {
      Value v = get_value(a, strs[0]);
      check_choice(a, v);
      return v;
    }
    // Each value is converted and checked, then gathered into a typed list: nargs "2" with Int and
    // {"3","4"} gives {3, 4}.
    if (n == Nargs::Fixed) {  // a list of the type's values
      std::vector<Value> vals;
      for (auto& s : strs) {
        vals.push_back(get_value(a, s));
        check_choice(a, vals.back());
      }
      auto collect = [&]<class T>(std::vector<T> out) {
        for (auto& v : vals) out.push_back(std::get<T>(v));
        return Value(std::move(out));
      };
      if (a.type == Type::Int) return collect(std::vector<int64_t>{});
      if (a.type == Type::Float) return collect(std::vector<double>{});
      return collect(std::vector<std::string>{});
    }
    // Remaining cases are text lists ("*", "+", and "?" options with several values cannot occur);
    // add() guarantees Str, so std::get<std::string> holds.
    std::vector<std::string> list;
    for (auto& s : strs) {
      Value v = get_value(a, s);
      check_choice(a, v);
      list.push_back(std::get<std::string>(v));
    }
    return list;
  }

  void take_action(int idx, const std::vector<std::string>& strs) {
    const ArgSpec& a = specs_[idx];
    // Marked seen before conversion, so a failing value still counts as given and is not
    // re-defaulted.
    seen_.insert(idx);
    Value v = get_values(a, strs);
    // Help runs only after its value check, and throws code 0 with the help page as output.
    if (idx == 0) throw Exit(0, parser_.format_help(), "");
    // Dropping ownership stops apply_late_defaults from overwriting the given value.
    default_owner_.erase(a.dest);
    Value& slot = result_.values[a.dest];
    switch (a.action) {
      case Action::Store:
        slot = std::move(v);
        break;
      case Action::StoreTrue:
        slot = true;
        break;
      case Action::StoreFalse:
        slot = false;
        break;
      // A first append replaces a None or other non-list slot with a new one-item list; later ones
      // copy and extend it.
      case Action::Append: {
        std::vector<std::string> items;
        if (auto l = std::get_if<std::vector<std::string>>(&slot)) items = *l;
        items.push_back(std::get<std::string>(v));
        slot = std::move(items);
        break;
      }
    }
  }

  static std::string expected_count(size_t k) {
    // 1 gives "expected 1 argument", 3 gives "expected 3 arguments".
    return "expected " + std::to_string(k) + (k == 1 ? " argument" : " arguments");
  }

  // Number of values the option takes from the start of `pat`.
  static size_t match_option(const ArgSpec& a, const std::string& pat) {
    // Only values directly after the option count; an 'O' or the '-' marker stops the run. For
    // pattern "AAO", "+" takes 2 and "?" takes 1.
    size_t leading = 0;
    while (leading < pat.size() && pat[leading] == 'A') ++leading;
    switch (nargs_of(a)) {
      case Nargs::Zero:
        return 0;
      case Nargs::Optional:
        return std::min<size_t>(leading, 1);
      case Nargs::ZeroOrMore:
        return leading;
      case Nargs::OneOrMore:
        if (leading == 0) throw ArgError{&a, "expected at least one argument"};
        return leading;
      case Nargs::One:
        if (leading == 0) throw ArgError{&a, "expected one argument"};
        return 1;
      case Nargs::Fixed: {
        const size_t k = fixed_count(a.nargs);
        if (leading < k) throw ArgError{&a, expected_count(k)};
        return k;
      }
    }
    return 0;
  }

  // The option at `start` with its values; returns where the next argument begins.
  size_t consume_optional(size_t start) {
    OptionTuple t = *options_[start];
    std::vector<std::pair<int, std::vector<std::string>>> todo;
    size_t stop = start + 1;
    while (true) {
      // Unknown options, including a letter bundle ending in one, are passed on as extras and
      // parsing continues.
      if (t.action < 0) {
        extras_.push_back(args_[start]);
        return start + 1;
      }
      const ArgSpec& a = specs_[t.action];
      if (t.explicit_arg) {
        size_t count = nargs_of(a) == Nargs::Zero ? 0 : 1;
        // "--opt=x" is one value, too few for more than one.
        if (nargs_of(a) == Nargs::Fixed && fixed_count(a.nargs) > 1)
          throw ArgError{&a, expected_count(fixed_count(a.nargs))};
        // "-vq" with "-v" a flag: the first character of the rest (a whole UTF-8 sequence) becomes
        // "-q" and is looked up next. For "-vqo" with "-q" a flag, "-o" without explicit argument
        // then takes its values from the following arguments.
        if (count == 0 && t.option_string[1] != '-' && !t.explicit_arg->empty()) {
          // -xyz: flags bundled behind one dash
          todo.push_back({t.action, {}});
          const std::string& rest = *t.explicit_arg;
          size_t clen = 1;
          while (clen < rest.size() && (static_cast<unsigned char>(rest[clen]) & 0xC0) == 0x80)
            ++clen;
          std::string next = "-" + rest.substr(0, clen);
          int i = find_option(next);
          // A letter that is no option fails, naming the flag before it.
          if (i < 0) throw ArgError{&a, "ignored explicit argument " + repr(rest)};
          t.action = i;
          t.option_string = next;
          if (rest.size() > clen)
            t.explicit_arg = rest.substr(clen);
          else
            t.explicit_arg.reset();
        } else if (count == 1) {
          // A one-value option takes its explicit argument and nothing from the following
          // arguments.
          todo.push_back({t.action, {*t.explicit_arg}});
          stop = start + 1;
          break;
        } else {
          // A flag given "--flag=x", or a short flag with an empty explicit argument, is refused.
          throw ArgError{&a, "ignored explicit argument " + repr(*t.explicit_arg)};
        }
      } else {
        size_t first = start + 1;
        // Values come from the arguments after the option, as many as match_option allows.
        size_t count = match_option(a, pattern_.substr(first));
        stop = first + count;
        todo.push_back(
            {t.action, std::vector<std::string>(args_.begin() + static_cast<long>(first),
                                                args_.begin() + static_cast<long>(stop))});
        break;
      }
    }
    for (auto& [idx, strs] : todo) take_action(idx, strs);
    return stop;
  }

  // A piece of the regex argparse builds from a positional's nargs.
  struct Elem {
    // One piece of the pattern regex: which letters it takes, how many times, and which positional
    // it belongs to.
    bool dash, arg;  // which letters it takes
    size_t min, max;
    int group;
  };

  // Each of the first k positionals gets "-*" then its own piece; "One" becomes "-*A-*". inf, one
  // past the pattern length, acts as unbounded.
  std::vector<Elem> positional_regex(size_t k, size_t inf) const {
    std::vector<Elem> elems;
    for (size_t g = 0; g < k; ++g) {
      int gi = static_cast<int>(g);
      elems.push_back({true, false, 0, inf, gi});
      switch (nargs_of(specs_[positionals_[g]])) {
        case Nargs::One:
          elems.push_back({false, true, 1, 1, gi});
          elems.push_back({true, false, 0, inf, gi});
          break;
        case Nargs::Optional:
          elems.push_back({false, true, 0, 1, gi});
          elems.push_back({true, false, 0, inf, gi});
          break;
        case Nargs::ZeroOrMore:
          elems.push_back({true, true, 0, inf, gi});
          break;
        case Nargs::OneOrMore:
          elems.push_back({false, true, 1, 1, gi});
          elems.push_back({true, true, 0, inf, gi});
          break;
        case Nargs::Fixed:
          for (size_t i = 0; i < fixed_count(specs_[positionals_[g]].nargs); ++i) {
            elems.push_back({false, true, 1, 1, gi});
            elems.push_back({true, false, 0, inf, gi});
          }
          break;
        case Nargs::Zero:
          break;
      }
    }
    return elems;
  }

  // Greedy backtracking match of `elems` against `pat`, as Python's re does;
  // fills how many letters each element took.
  static bool match_regex(const std::vector<Elem>& elems, const std::string& pat,
                          std::vector<size_t>& taken) {
    // Tries the longest run first and backs off to the minimum; failed (element, position) states
    // are remembered so each is tried once. The match need not reach the end of the pattern.
    taken.assign(elems.size(), 0);
    std::set<std::pair<size_t, size_t>> failed;
    std::function<bool(size_t, size_t)> match = [&](size_t e, size_t pos) -> bool {
      if (e == elems.size()) return true;
      if (failed.count({e, pos})) return false;
      const Elem& el = elems[e];
      size_t run = 0;
      while (pos + run < pat.size() && run < el.max &&
             ((el.dash && pat[pos + run] == '-') || (el.arg && pat[pos + run] == 'A')))
        ++run;
      for (size_t c = run + 1; c-- > el.min;) {
        if (match(e + 1, pos + c)) {
          taken[e] = c;
          return true;
        }
      }
      failed.insert({e, pos});
      return false;
    };
    return match(0, 0);
  }

  // argparse matches a regex built from each positional's nargs against the
  // pattern, dropping positionals from the end until it matches.
  size_t consume_positionals(size_t start) {
    // With positionals a and b (one value each) and pattern "A", k = 2 fails and k = 1 gives a the
    // value; b waits for later values.
    const std::string pat = pattern_.substr(start);
    const size_t inf = pat.size() + 1;
    for (size_t k = positionals_.size(); k > 0; --k) {
      std::vector<Elem> elems = positional_regex(k, inf);
      std::vector<size_t> taken;
      if (!match_regex(elems, pat, taken)) continue;
      std::vector<size_t> counts(k, 0);
      for (size_t e = 0; e < elems.size(); ++e)
        counts[static_cast<size_t>(elems[e].group)] += taken[e];
      // Every matched positional takes its action even with zero values, which is how "?" and "*"
      // positionals receive defaults.
      for (size_t g = 0; g < k; ++g) {
        std::vector<std::string> strs(args_.begin() + static_cast<long>(start),
                                      args_.begin() + static_cast<long>(start + counts[g]));
        start += counts[g];
        take_action(positionals_[g], strs);
      }
      // Consumed positionals leave the front of the queue.
      positionals_.erase(positionals_.begin(), positionals_.begin() + static_cast<long>(k));
      return start;
    }
    return start;
  }

  // Alternates positionals and options left to right; the rest are extras.
  void consume_arguments() {
    // Queue of positionals in definition order, consumed from the front.
    for (int i = 0; i < n_actions(); ++i)
      if (!is_optional(specs_[i])) positionals_.push_back(i);
    size_t start = 0;
    long max_option = -1;
    for (size_t i = 0; i < options_.size(); ++i)
      if (options_[i]) max_option = static_cast<long>(i);
    while (static_cast<long>(start) <= max_option) {
      size_t next = start;
      while (!options_[next]) ++next;
      // Values before the next option go to positionals first; if any were taken, the loop looks
      // again from the new start.
      if (start != next) {
        size_t end = consume_positionals(start);
        if (end > start) {
          start = end;
          continue;
        }
      }
      // Values no positional took become extras up to the option.
      if (!options_[start]) {
        extras_.insert(extras_.end(), args_.begin() + static_cast<long>(start),
                       args_.begin() + static_cast<long>(next));
        start = next;
      }
      start = consume_optional(start);
    }
    // After the last option the remaining values go to positionals and whatever is left is
    // unrecognized.
    size_t stop = consume_positionals(start);
    extras_.insert(extras_.end(), args_.begin() + static_cast<long>(stop), args_.end());
  }

  // String defaults of options never given are converted only now, as argparse does.
  void apply_late_defaults_and_check_required() {
    std::vector<std::string> missing;
    for (int i = 1; i < n_actions(); ++i) {
      const ArgSpec& a = specs_[i];
      if (seen_.count(i)) continue;
      if (a.required) {
        missing.push_back(action_name(a));
      } else if (a.default_value && a.action == Action::Store) {
        auto it = default_owner_.find(a.dest);
        if (it != default_owner_.end() && it->second == i)
          result_.values[a.dest] = get_value(a, *a.default_value);
      }
    }
    if (!missing.empty())
      throw error("the following arguments are required: " + join(missing, ", "));
  }

  const Parser& parser_;
  const std::vector<ArgSpec>& specs_;
  const std::string& prog_;
  const std::vector<std::string>& args_;

  std::vector<std::pair<std::string, int>> option_map_;  // in definition order
  bool negative_number_options_ = false;
  std::vector<std::optional<OptionTuple>> options_;
  std::string pattern_;
  Args result_;
  // Erased when an action for the dest fires.
  std::map<std::string, int> default_owner_;  // dest -> action whose default still sits there
  // Indexes of actions that were taken, consulted by the required and late-default checks.
  std::set<int> seen_;
  std::vector<std::string> extras_;
  std::vector<int> positionals_;  // not yet consumed
};

}  // namespace

// Throws Exit with code 0 for help and code 2 for parse errors instead of printing.
Args Parser::parse_or_throw(const std::vector<std::string>& args) const {
  return ParseRun(*this, specs_, prog_, args).run();
}

Args Parser::parse(int argc, char** argv) const {
  // argv[0] is skipped; argc 0 gives an empty argument list.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  try {
    // An empty prog is filled in a copy, so this parser keeps its empty name for later calls.
    if (prog_.empty() && argc > 0) {
      Parser named = *this;
      std::string p = argv[0];
      // Text after the last '/'; without one, npos + 1 wraps to 0 and the whole argv[0] is kept.
      named.prog_ = p.substr(p.find_last_of('/') + 1);
      return named.parse_or_throw(args);
    }
    return parse_or_throw(args);
  } catch (const Exit& e) {
    // Output and error are written and flushed before exit, so help or error text is not lost.
    std::fwrite(e.out.data(), 1, e.out.size(), stdout);
    std::fflush(stdout);
    std::fwrite(e.err.data(), 1, e.err.size(), stderr);
    std::fflush(stderr);
    std::exit(e.code);
  }
}

}  // namespace lv::cli
