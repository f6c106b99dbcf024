/*
 * Provides a JSON value type, a writer and a reader that follow Python's json module: its output
 * text, its acceptance rules and the wording of its error messages. Value holds one of null, bool,
 * int64, a uint64 above INT64_MAX, double, string, Array or Object in a variant, and objects are
 * vectors of members kept in insertion order. dumps walks a Value recursively through Writer,
 * using pyfmt::repr for float text and write_string for escaping. loads runs a Reader whose byte
 * cursor pos advances as parse_value dispatches on the first character to the string, number,
 * array and object parsers. load_file reads the file and prefixes the path to any ParseError.
 */
#include "support/pyjson.hpp"

#include "support/fileio.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "support/fileio.hpp"
#include "support/pyfmt.hpp"

namespace lv::pyjson {

namespace {

// Gives the kind names used in TypeError messages; "?" is returned only for a value outside the
// enumeration.
const char* kind_name(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Int:
      return "int";
    case Value::Kind::Float:
      return "float";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "array";
    case Value::Kind::Object:
      return "object";
  }
  return "?";
}

// Marked noreturn so accessors can call it on the wrong-kind path without needing a return after
// it.
[[noreturn]] void type_error(const char* want, Value::Kind got) {
  throw TypeError(std::string("JSON value: expected ") + want + ", got " + kind_name(got));
}

}  // namespace

// pos_ is the byte offset into the parsed text where the error was detected.
ParseError::ParseError(const std::string& msg, size_t pos) : std::runtime_error(msg), pos_(pos) {}

// ---------------------------------------------------------------- Value

Value::Value(Array a) : v_(std::move(a)) {}
Value::Value(Object o) : v_(std::move(o)) {}

// Refuses values above INT64_MAX rather than storing them; for example, 2^63 throws TypeError.
// Only unsigned_64 keeps such values.
Value::Value(unsigned long i) {
  if (i > static_cast<unsigned long>(INT64_MAX))
    throw TypeError("JSON value: integer " + std::to_string(i) + " does not fit in 64 bits");
  v_ = static_cast<int64_t>(i);
}

Value::Value(unsigned long long i) {
  if (i > static_cast<unsigned long long>(INT64_MAX))
    throw TypeError("JSON value: integer " + std::to_string(i) + " does not fit in 64 bits");
  v_ = static_cast<int64_t>(i);
}

// Values up to INT64_MAX are stored as int64, so 5 behaves like any other int. Only larger values,
// such as 2^63, take the uint64 alternative tested as kBig. Each number therefore has a single
// representation, which operator== relies on.
Value Value::unsigned_64(uint64_t u) {
  Value v;
  if (u <= static_cast<uint64_t>(INT64_MAX))
    v.v_ = static_cast<int64_t>(u);
  else
    v.v_ = u;
  return v;
}

Value Value::array(std::initializer_list<Value> items) {
  return Value(Array(items));
}

// Goes through set, so a repeated key keeps its first position and takes the last value. For
// example, {{"a", 1}, {"a", 2}} gives a single member "a": 2.
Value Value::object(std::initializer_list<Member> members) {
  Value v{Object{}};
  for (const auto& m : members) v.set(m.first, m.second);
  return v;
}

bool Value::as_bool() const {
  if (!is_bool()) type_error("bool", kind());
  return std::get<bool>(v_);
}

// The uint64 case is checked first so its message names the number, rather than the misleading
// "expected int, got int".
int64_t Value::as_int() const {
  if (v_.index() == kBig)
    throw TypeError("JSON value: integer " + std::to_string(std::get<uint64_t>(v_)) +
                    " does not fit in 64 bits");
  if (!is_int()) type_error("int", kind());
  return std::get<int64_t>(v_);
}

// A big value is returned directly. Otherwise as_int supplies both the kind check and the value,
// and negative values are refused.
uint64_t Value::as_uint64() const {
  if (v_.index() == kBig) return std::get<uint64_t>(v_);
  const int64_t i = as_int();
  if (i < 0) throw TypeError("JSON value: integer " + std::to_string(i) + " is negative");
  return static_cast<uint64_t>(i);
}

// Integers widen to double; values above 2^53 may round in the conversion.
double Value::as_double() const {
  if (v_.index() == kBig) return static_cast<double>(std::get<uint64_t>(v_));
  if (is_int()) return static_cast<double>(std::get<int64_t>(v_));
  if (!is_float()) type_error("number", kind());
  return std::get<double>(v_);
}

const std::string& Value::as_string() const {
  if (!is_string()) type_error("string", kind());
  return std::get<std::string>(v_);
}

const Array& Value::as_array() const {
  if (!is_array()) type_error("array", kind());
  return std::get<Array>(v_);
}

Array& Value::as_array() {
  if (!is_array()) type_error("array", kind());
  return std::get<Array>(v_);
}

const Object& Value::as_object() const {
  if (!is_object()) type_error("object", kind());
  return std::get<Object>(v_);
}

Object& Value::as_object() {
  if (!is_object()) type_error("object", kind());
  return std::get<Object>(v_);
}

// Scans linearly and returns the first member with the key. Non-objects give nullptr instead of
// throwing.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& m : std::get<Object>(v_))
    if (m.first == key) return &m.second;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

// Tells the two failures apart: the wrong kind throws TypeError, while a missing key on an object
// throws out_of_range.
const Value& Value::at(std::string_view key) const {
  const Value* v = find(key);
  if (!v) {
    if (!is_object()) type_error("object", kind());
    throw std::out_of_range("JSON object has no member " + pyfmt::repr_str(key));
  }
  return *v;
}

// Turns a null into an empty object first, so building on a default Value works, and any other
// non-object kind throws. A missing key is appended as null. The returned reference points into
// the member vector, so it dangles once a later insertion reallocates that vector.
Value& Value::operator[](std::string_view key) {
  if (is_null()) v_ = Object{};
  Object& o = as_object();
  for (auto& m : o)
    if (m.first == key) return m.second;
  o.emplace_back(std::string(key), Value());
  return o.back().second;
}

void Value::set(std::string_view key, Value v) {
  (*this)[key] = std::move(v);
}

// Removes the first member with the key and reports whether one existed. A non-object simply
// returns false.
bool Value::erase(std::string_view key) {
  if (!is_object()) return false;
  Object& o = std::get<Object>(v_);
  auto it = std::find_if(o.begin(), o.end(), [&](const Member& m) { return m.first == key; });
  if (it == o.end()) return false;
  o.erase(it);
  return true;
}

const Value& Value::at(size_t i) const {
  const Array& a = as_array();
  if (i >= a.size())
    throw std::out_of_range("JSON array index " + std::to_string(i) + " out of range (size " +
                            std::to_string(a.size()) + ")");
  return a[i];
}

// Like operator[], turns a null into an empty array before appending; any other non-array kind
// throws.
void Value::push_back(Value v) {
  if (is_null()) v_ = Array{};
  as_array().push_back(std::move(v));
}

// Returns 0 for every scalar, strings included, rather than throwing.
size_t Value::size() const {
  if (is_array()) return std::get<Array>(v_).size();
  if (is_object()) return std::get<Object>(v_).size();
  return 0;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  // Non-objects compare the variants directly, so an int never equals a float of the same value,
  // and NaN never equals itself.
  if (!a.is_object()) return a.v_ == b.v_;
  // Members compare as a Python dict does: same keys and values, any order.
  const Object& oa = std::get<Object>(a.v_);
  const Object& ob = std::get<Object>(b.v_);
  if (oa.size() != ob.size()) return false;
  for (const auto& m : oa) {
    const Value* other = b.find(m.first);
    if (!other || !(*other == m.second)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- writer

namespace {

void append_hex4(std::string& out, uint32_t v) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  for (int k = 3; k >= 0; --k) out += hex[(v >> (4 * k)) & 0xF];
}

// Escapes of the ASCII range, as CPython's encoder writes them.
void append_ascii_escaped(std::string& out, unsigned char c, bool ensure_ascii) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default:
      break;
  }
  if (c < 0x20 || (ensure_ascii && c == 0x7F)) {
    append_hex4(out, c);
  } else {
    out += static_cast<char>(c);
  }
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      append_ascii_escaped(out, c, ensure_ascii);
      ++i;
      continue;
    }
    size_t start = i;
    int32_t cp = pyfmt::decode_utf8(s, i, /*allow_surrogates=*/true);
    if (cp < 0) {
      // A byte that is not UTF-8: written as Python's surrogateescape sees it.
      append_hex4(out, 0xDC00u + c);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      append_hex4(out, static_cast<uint32_t>(cp));  // a lone surrogate read from "\udXXX"
    } else if (!ensure_ascii) {
      out.append(s.substr(start, i - start));
    } else if (cp >= 0x10000) {
      uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
      append_hex4(out, 0xD800 | (v >> 10));
      append_hex4(out, 0xDC00 | (v & 0x3FF));
    } else {
      append_hex4(out, static_cast<uint32_t>(cp));
    }
  }
  out += '"';
}

// Holds the output and the separators that dumps has already resolved from the options. level
// counts nesting depth, and a negative indent means single-line output.
struct Writer {
  const DumpOptions& opt;
  std::string item_sep;
  std::string key_sep;
  std::string out;

  // Indents with indent spaces per nesting level, so with indent 2 the second level gets four
  // spaces.
  void newline(int level) {
    out += '\n';
    out.append(static_cast<size_t>(opt.indent) * static_cast<size_t>(level), ' ');
  }

  void write(const Value& v, int level) {
    switch (v.kind()) {
      case Value::Kind::Null:
        out += "null";
        break;
      case Value::Kind::Bool:
        out += v.as_bool() ? "true" : "false";
        break;
      case Value::Kind::Int: {
        // Twenty digits plus a sign is the longest text of a 64-bit integer, so 24 bytes always
        // suffice.
        char buf[24];
        auto r = v.is_int64() ? std::to_chars(buf, buf + sizeof buf, v.as_int())
                              : std::to_chars(buf, buf + sizeof buf, v.as_uint64());
        out.append(buf, r.ptr);
        break;
      }
      case Value::Kind::Float: {
        double d = v.as_double();
        if (std::isfinite(d)) {
          out += pyfmt::repr(d);
        } else {
          // NaN and the infinities have no JSON form; allow_nan selects Python's NaN, Infinity and
          // -Infinity spellings instead of an error.
          if (!opt.allow_nan) throw TypeError("Out of range float values are not JSON compliant");
          out += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
        }
        break;
      }
      case Value::Kind::String:
        write_string(out, v.as_string(), opt.ensure_ascii);
        break;
      case Value::Kind::Array: {
        const Array& a = v.as_array();
        // Empty containers stay "[]" and "{}" with no line break, even when indenting.
        if (a.empty()) {
          out += "[]";
          break;
        }
        out += '[';
        for (size_t i = 0; i < a.size(); ++i) {
          // The separator comes before the line break, so with indent 2 the array [1,2] becomes
          // "[\n  1,\n  2\n]".
          if (i) out += item_sep;
          if (opt.indent >= 0) newline(level + 1);
          write(a[i], level + 1);
        }
        if (opt.indent >= 0) newline(level);
        out += ']';
        break;
      }
      case Value::Kind::Object: {
        const Object& o = v.as_object();
        if (o.empty()) {
          out += "{}";
          break;
        }
        std::vector<const Member*> members;
        members.reserve(o.size());
        for (const auto& m : o) members.push_back(&m);
        // Sorts pointers, leaving the Object untouched. std::string compares bytes, and UTF-8 byte
        // order equals code point order, so the keys sort as Python's str keys do.
        if (opt.sort_keys)
          std::stable_sort(members.begin(), members.end(),
                           [](const Member* a, const Member* b) { return a->first < b->first; });
        out += '{';
        for (size_t i = 0; i < members.size(); ++i) {
          if (i) out += item_sep;
          if (opt.indent >= 0) newline(level + 1);
          write_string(out, members[i]->first, opt.ensure_ascii);
          out += key_sep;
          write(members[i]->second, level + 1);
        }
        if (opt.indent >= 0) newline(level);
        out += '}';
        break;
      }
    }
  }
};

}  // namespace

std::string dumps(const Value& v, const DumpOptions& opt) {
  Writer w{opt, opt.item_separator, opt.key_separator, {}};
  // Empty separators select Python's defaults: "," with an indent (avoiding trailing spaces) and
  // ", " without one, plus ": " between key and value.
  if (w.item_sep.empty()) w.item_sep = opt.indent >= 0 ? "," : ", ";
  if (w.key_sep.empty()) w.key_sep = ": ";
  w.write(v, 0);
  return std::move(w.out);
}

// ---------------------------------------------------------------- reader

namespace {

// Deeper documents are refused instead of risking the stack (Python's own
// decoder stops near this depth with a RecursionError).
constexpr int kMaxDepth = 1000;

// Every parse function starts with pos on the value's first byte and leaves pos just past the text
// it consumed.
struct Reader {
  std::string_view s;
  const ParseOptions& opt;
  size_t pos = 0;

  [[noreturn]] void fail(const std::string& msg, size_t at) const {
    // Python's "msg: line L column C (char N)", counted in bytes.
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < at && i < s.size(); ++i)
      if (s[i] == '\n') ++line, line_start = i + 1;
    throw ParseError(msg + ": line " + std::to_string(line) + " column " +
                         std::to_string(at - line_start + 1) + " (char " + std::to_string(at) + ")",
                     at);
  }

  // Only the four JSON whitespace characters are skipped; \f and \v count as data and end up as
  // errors.
  void skip_ws() {
    while (pos < s.size()) {
      char c = s[pos];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos;
    }
  }

  bool match(std::string_view word) {
    if (s.substr(pos, word.size()) != word) return false;
    pos += word.size();
    return true;
  }

  // depth counts open containers and is raised only when entering an array or object, whose
  // parsers refuse depths beyond kMaxDepth.
  Value parse_value(int depth) {
    if (pos >= s.size()) fail("Expecting value", pos);
    char c = s[pos];
    switch (c) {
      case '"':
        return Value(parse_string());
      case '{':
        return parse_object(depth + 1);
      case '[':
        return parse_array(depth + 1);
      case 'n':
        if (match("null")) return Value();
        break;
      case 't':
        if (match("true")) return Value(true);
        break;
      case 'f':
        if (match("false")) return Value(false);
        break;
      case 'N':
        if (opt.allow_nan && match("NaN")) return Value(std::nan(""));
        break;
      case 'I':
        if (opt.allow_nan && match("Infinity")) return Value(HUGE_VAL);
        break;
      case '-':
        // "-Infinity" is tried before the number parser, which would otherwise reject the 'I'
        // after the minus sign.
        if (opt.allow_nan && match("-Infinity")) return Value(-HUGE_VAL);
        return parse_number();
      default:
        if (c >= '0' && c <= '9') return parse_number();
        break;
    }
    // Reached by unmatched literals such as "nul", or "NaN" when allow_nan is off.
    fail("Expecting value", pos);
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Follows the JSON grammar. A leading 0 ends the integer part, so "01" reads 0 and leaves "1"
  // for the caller to reject as extra data. A '.' or an exponent is consumed only if digits
  // follow, so "1." and "1e" read just 1.
  Value parse_number() {
    size_t start = pos;
    if (s[pos] == '-') ++pos;
    if (pos >= s.size() || !digit(s[pos])) fail("Expecting value", start);
    if (s[pos] == '0') {
      ++pos;
    } else {
      while (pos < s.size() && digit(s[pos])) ++pos;
    }
    bool is_float = false;
    if (pos + 1 < s.size() && s[pos] == '.' && digit(s[pos + 1])) {
      is_float = true;
      pos += 2;
      while (pos < s.size() && digit(s[pos])) ++pos;
    }
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
      size_t e = pos + 1;
      if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
      if (e < s.size() && digit(s[e])) {
        is_float = true;
        pos = e;
        while (pos < s.size() && digit(s[pos])) ++pos;
      }
    }
    const char* first = s.data() + start;
    const char* last = s.data() + pos;
    // Tries int64 first; "-0" gives the int 0. With unsigned_64, non-negative values up to
    // UINT64_MAX are kept, and anything else that is too large is an error.
    if (!is_float) {
      int64_t i = 0;
      auto r = std::from_chars(first, last, i);
      if (r.ec == std::errc() && r.ptr == last) return Value(i);
      uint64_t u = 0;
      if (opt.unsigned_64 && *first != '-') {
        r = std::from_chars(first, last, u);
        if (r.ec == std::errc() && r.ptr == last) return Value::unsigned_64(u);
      }
      fail("Integer " + std::string(first, last) + " does not fit in 64 bits", start);
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // An exponent like 1e400 or 1e-400 is out of range for from_chars. The text already matches
    // the JSON number grammar, which parse_float also accepts, so it yields inf or 0 as Python's
    // float() does.
    if (r.ec == std::errc::result_out_of_range) {
      // Python's float() gives inf or 0 here.
      d = pyfmt::parse_float(std::string_view(first, static_cast<size_t>(last - first))).value();
    } else if (r.ec != std::errc() || r.ptr != last) {
      fail("Expecting value", start);
    }
    return Value(d);
  }

  // Returns -1 when fewer than four bytes remain or any of them is not a hex digit.
  int hex4(size_t at) const {
    if (at + 4 > s.size()) return -1;
    int v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      char c = s[k];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  std::string parse_string() {
    size_t begin = pos++;  // the opening quote
    std::string out;
    while (true) {
      // Copies runs of plain ASCII in one append. The scan stops at a quote, a backslash, a
      // control character or a non-ASCII byte.
      size_t run = pos;
      while (pos < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[pos]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos;
      }
      out.append(s.substr(run, pos - run));
      if (pos >= s.size()) fail("Unterminated string starting at", begin);
      unsigned char c = static_cast<unsigned char>(s[pos]);
      if (c == '"') {
        ++pos;
        return out;
      }
      if (c < 0x20) fail("Invalid control character at", pos);
      // Non-ASCII bytes are validated one character at a time and copied raw, so the result stays
      // valid UTF-8.
      if (c >= 0x80) {
        size_t at = pos;
        if (pyfmt::decode_utf8(s, pos) < 0) fail("Invalid UTF-8 at", at);
        out.append(s.substr(at, pos - at));
        continue;
      }
      // backslash
      size_t esc = pos;
      // A backslash as the last byte leaves the string unterminated.
      if (pos + 1 >= s.size()) fail("Unterminated string starting at", begin);
      char e = s[pos + 1];
      pos += 2;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          int u = hex4(pos);
          if (u < 0) fail("Invalid \\uXXXX escape", esc);
          pos += 4;
          uint32_t cp = static_cast<uint32_t>(u);
          if (cp >= 0xD800 && cp <= 0xDBFF && pos + 1 < s.size() && s[pos] == '\\' &&
              s[pos + 1] == 'u') {
            int lo = hex4(pos + 2);
            if (lo < 0) fail("Invalid \\uXXXX escape", pos);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
              pos += 6;
            }
          }
          // A lone surrogate is kept, as Python keeps it (generalized UTF-8).
          pyfmt::append_utf8(out, cp);
          break;
        }
        default:
          fail("Invalid \\escape: " + pyfmt::repr_str(std::string(1, e)), esc);
      }
    }
  }

  Value parse_object(int depth) {
    if (depth > kMaxDepth) fail("Nesting deeper than 1000 levels", pos);
    ++pos;  // '{'
    Object members;
    // The hash index exists only once an object reaches kLinear members; smaller objects are
    // searched by a plain scan.
    std::unordered_map<std::string, size_t> index;  // for large objects only
    constexpr size_t kLinear = 16;
    skip_ws();
    if (pos < s.size() && s[pos] == '}') {
      ++pos;
      return Value(std::move(members));
    }
    while (true) {
      if (pos >= s.size() || s[pos] != '"')
        fail("Expecting property name enclosed in double quotes", pos);
      size_t key_pos = pos;
      std::string key = parse_string();
      skip_ws();
      if (pos >= s.size() || s[pos] != ':') fail("Expecting ':' delimiter", pos);
      ++pos;
      skip_ws();
      Value v = parse_value(depth);
      // Find an earlier member with this key.
      size_t found = members.size();
      if (members.size() < kLinear) {
        for (size_t i = 0; i < members.size(); ++i)
          if (members[i].first == key) {
            found = i;
            break;
          }
      } else {
        // Built on the first lookup at kLinear members and then kept in step with every new
        // member.
        if (index.empty())
          for (size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
        auto it = index.find(key);
        if (it != index.end()) found = it->second;
      }
      if (found < members.size()) {
        if (opt.refuse_duplicate_keys) fail("Duplicate key " + pyfmt::repr_str(key), key_pos);
        members[found].second = std::move(v);  // Python keeps the first place, last value
      } else {
        // Keeps the index pointing at the slot the new member is about to occupy.
        if (!index.empty()) index.emplace(key, members.size());
        members.emplace_back(std::move(key), std::move(v));
      }
      skip_ws();
      if (pos < s.size() && s[pos] == '}') {
        ++pos;
        return Value(std::move(members));
      }
      if (pos >= s.size() || s[pos] != ',') fail("Expecting ',' delimiter", pos);
      ++pos;
      skip_ws();
    }
  }

  Value parse_array(int depth) {
    if (depth > kMaxDepth) fail("Nesting deeper than 1000 levels", pos);
    ++pos;  // '['
    Array items;
    skip_ws();
    if (pos < s.size() && s[pos] == ']') {
      ++pos;
      return Value(std::move(items));
    }
    while (true) {
      // Skipping whitespace at the loop start covers whitespace after a comma. A trailing comma,
      // as in "[1,]", then fails in parse_value with "Expecting value".
      skip_ws();
      items.push_back(parse_value(depth));
      skip_ws();
      if (pos < s.size() && s[pos] == ']') {
        ++pos;
        return Value(std::move(items));
      }
      if (pos >= s.size() || s[pos] != ',') fail("Expecting ',' delimiter", pos);
      ++pos;
    }
  }
};

}  // namespace

// Refuses a leading BOM as Python's json.loads does. It then reads exactly one value surrounded by
// optional whitespace, and any remaining byte is "Extra data".
Value loads(std::string_view text, const ParseOptions& opt) {
  Reader r{text, opt};
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    r.fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
  r.skip_ws();
  Value v = r.parse_value(0);
  r.skip_ws();
  if (r.pos != text.size()) r.fail("Extra data", r.pos);
  return v;
}

Value load_file(const std::string& path, const ParseOptions& opt) {
  // The read is bounded by fileio::kMaxReadBytes.
  const std::string text = fileio::read_file(path, fileio::kMaxReadBytes);
  try {
    return loads(text, opt);
  } catch (const ParseError& e) {
    // Keeps the original byte offset and prefixes the path to the message, which already carries
    // the line and column.
    throw ParseError(path + ": " + e.what(), e.pos());
  }
}

}  // namespace lv::pyjson
