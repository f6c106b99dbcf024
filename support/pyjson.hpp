// JSON values and text exactly as Python's json module writes and reads them.
//
// Many files and replies of the system must be byte-identical to what
// json.dumps / json.dump produce, so the writer follows CPython's encoder:
// float repr, NaN/Infinity, ensure_ascii with surrogate pairs, separators and
// indentation. The reader accepts what the writer writes (NaN/Infinity too),
// keeps member order and tells 3 from 3.0.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lv::pyjson {

class Value;
using Array = std::vector<Value>;
// Members in insertion order (Python dict order). Keys are unique when built
// through Value's object API; the reader keeps the last of duplicate keys
// (as Python does) unless told to refuse them.
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ParseError : public std::runtime_error {
 public:
  ParseError(const std::string& msg, size_t pos);
  size_t pos() const { return pos_; }

 private:
  size_t pos_;
};

class Value {
 public:
  enum class Kind { Null, Bool, Int, Float, String, Array, Object };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(long i) : v_(int64_t{i}) {}
  Value(long long i) : v_(int64_t{i}) {}
  Value(unsigned i) : v_(int64_t{i}) {}
  // size_t and friends; TypeError above INT64_MAX (no JSON int here holds it).
  Value(unsigned long i);
  Value(unsigned long long i);
  Value(double d) : v_(d) {}
  Value(float f) : v_(double{f}) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a);
  Value(Object o);

  static Value array(std::initializer_list<Value> items = {});
  static Value object(std::initializer_list<Member> members = {});

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_int() || is_float(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Typed access; throws TypeError naming the expected kind on a mismatch.
  bool as_bool() const;
  int64_t as_int() const;
  double as_double() const;  // Int or Float
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Object helpers. find() returns nullptr when the key is missing or this is
  // not an object. operator[] inserts a null member at the end when missing
  // (turning a null value into an empty object first).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const Value& at(std::string_view key) const;  // throws std::out_of_range
  Value& operator[](std::string_view key);
  void set(std::string_view key, Value v);  // replace in place or append
  bool erase(std::string_view key);

  // Array helpers. push_back turns a null value into an empty array first.
  const Value& at(size_t i) const;  // throws std::out_of_range
  void push_back(Value v);
  size_t size() const;  // elements or members; 0 for scalars

  // Structural equality; Int 3 != Float 3.0 (they are written differently).
  // Objects compare as Python dicts do: same members in any order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, std::vector<Value>,
               std::vector<Member>>
      v_;
};

struct DumpOptions {
  // -1: compact (Python indent=None). 0, 1, 2...: newline + that many spaces per level.
  int indent = -1;
  bool ensure_ascii = true;
  bool sort_keys = false;
  // Python's defaults: (", ", ": ") when compact, (",", ": ") when indented.
  // Set to override, e.g. {",", ":"} for separators=(",", ":"); empty means
  // the default.
  std::string item_separator;
  std::string key_separator;
  // allow_nan=False raises ValueError in Python; here dumps throws TypeError.
  bool allow_nan = true;
};

// separators=(",", ":") with ensure_ascii=False: the compact UTF-8 text of the
// application's files and replies.
inline DumpOptions compact() {
  DumpOptions o;
  o.ensure_ascii = false;
  o.item_separator = ",";
  o.key_separator = ":";
  return o;
}

// json.dumps(value, ...). json.dump writes the same text (no trailing newline).
// Strings are UTF-8. Where Python's output could not be stored as UTF-8 at all,
// the text stays valid UTF-8 instead: a lone surrogate (read from a "\udXXX"
// escape) is written as that escape even with ensure_ascii=false, and a byte
// that is not UTF-8 as "\udcXX" (what Python's surrogateescape would hold).
std::string dumps(const Value& v, const DumpOptions& opt = {});

struct ParseOptions {
  bool refuse_duplicate_keys = false;
  // Python's json.loads accepts NaN/Infinity/-Infinity; turn off for strict JSON.
  bool allow_nan = true;
};

// json.loads(text): one document, optional surrounding white space. Refuses a
// byte-order mark, text after the document and invalid UTF-8 with ParseError;
// messages read like Python's ("Expecting value: line 1 column 1 (char 0)"),
// with columns and pos() counted in bytes. Beyond Python:
//  - an integer that does not fit in int64 is a ParseError (Python keeps a
//    big int; nothing here could hold it, and turning it into a float would
//    silently change it); a float beyond the range becomes inf as in Python;
//  - nesting deeper than 1000 arrays/objects is a ParseError (Python raises
//    RecursionError near there).
// A lone surrogate escape ("\ud800") is kept as Python keeps it, stored as
// its 3-byte generalized UTF-8 form; dumps writes it back as the escape.
// Escaped pairs ("\ud83d\ude00") become the one character.
Value loads(std::string_view text, const ParseOptions& opt = {});

// Reads and parses a whole file (ParseError for bad JSON, std::system_error
// naming the path when it can't be read, is not a regular file or is larger
// than fileio::kMaxReadBytes; std::bad_alloc as itself).
Value load_file(const std::string& path, const ParseOptions& opt = {});

}  // namespace lv::pyjson
