/*
 * Converts parsed JSON values to C++ values by Python's rules: truth as bool(), text as str() and
 * repr(), and numbers as int() and float() would. Failed conversions throw ConversionError, whose
 * messages are prefixed by the caller's `what` and echo Python's wording. to_float_array turns
 * nested lists into a flat buffer in depth-first order plus a shape, refusing ragged nesting. get
 * checks that a value is an object before looking a key up in it.
 */
#include "engine/lumivarn_engine/io/records/pyconv.hpp"

#include <cmath>

#include "support/pyfmt.hpp"

namespace lv::records::pyconv {

// False only for null, false, 0, 0.0, an empty string and an empty list or object, as in Python.
bool truthy(const pyjson::Value& v) {
  using K = pyjson::Value::Kind;
  switch (v.kind()) {
    case K::Null:
      return false;
    case K::Bool:
      return v.as_bool();
    case K::Int:
      return v.as_int() != 0;
    case K::Float:
      return v.as_double() != 0.0;  // NaN is true, as in Python
    case K::String:
      return !v.as_string().empty();
    case K::Array:
    case K::Object:
      return v.size() != 0;
  }
  // Reached only for a Kind outside the cases listed.
  return false;
}

namespace {

// Python repr: None, True and False, floats and strings via pyfmt, and lists and objects built
// recursively.
std::string repr(const pyjson::Value& v) {
  using K = pyjson::Value::Kind;
  switch (v.kind()) {
    case K::Null:
      return "None";
    case K::Bool:
      return v.as_bool() ? "True" : "False";
    case K::Int:
      return std::to_string(v.as_int());
    case K::Float:
      return pyfmt::repr(v.as_double());
    case K::String:
      return pyfmt::repr_str(v.as_string());
    case K::Array: {
      std::string out = "[";
      // The separator goes in only once something follows the "[", so the first item gets none.
      for (const auto& item : v.as_array()) out += (out.size() > 1 ? ", " : "") + repr(item);
      return out + "]";
    }
    case K::Object: {
      std::string out = "{";
      for (const auto& [k, item] : v.as_object())
        out += (out.size() > 1 ? ", " : "") + pyfmt::repr_str(k) + ": " + repr(item);
      return out + "}";
    }
  }
  return "";
}

}  // namespace

// A string comes back as its raw text, while any other value, nested strings included, goes
// through repr.
std::string str(const pyjson::Value& v) {
  return v.is_string() ? v.as_string() : repr(v);
}

// Bools become 0 or 1. Floats are truncated toward zero, like int(): 2.9 gives 2 and -2.9 gives
// -2. Strings go through pyfmt::parse_int.
int64_t to_int(const pyjson::Value& v, const std::string& what) {
  using K = pyjson::Value::Kind;
  switch (v.kind()) {
    case K::Bool:
      return v.as_bool() ? 1 : 0;
    case K::Int:
      return v.as_int();
    case K::Float: {
      const double d = v.as_double();
      if (std::isnan(d)) throw ConversionError(what + ": cannot convert NaN to an integer");
      if (std::isinf(d)) throw ConversionError(what + ": cannot convert infinity to an integer");
      const double t = std::trunc(d);
      // The bound is 2^63: -2^63 fits in int64_t, while 2^63 itself is one past the largest value.
      if (t < -9.2233720368547758e18 || t >= 9.2233720368547758e18) {
        throw ConversionError(what + ": " + pyfmt::repr(d) + " does not fit in 64 bits");
      }
      return static_cast<int64_t>(t);
    }
    case K::String: {
      auto r = pyfmt::parse_int(v.as_string());
      if (!r) {
        throw ConversionError(
            what + ": invalid literal for int() with base 10: " + pyfmt::repr_str(v.as_string()));
      }
      return *r;
    }
    // Null, lists and objects cannot become integers.
    default:
      throw ConversionError(what + ": int() argument must be a string or a number, not " +
                            (v.is_null()    ? "null"
                             : v.is_array() ? "a list"
                                            : "an object"));
  }
}

// Same rules as to_int without truncation; integers are read through as_double.
double to_float(const pyjson::Value& v, const std::string& what) {
  using K = pyjson::Value::Kind;
  switch (v.kind()) {
    case K::Bool:
      return v.as_bool() ? 1.0 : 0.0;
    case K::Int:
    case K::Float:
      return v.as_double();
    case K::String: {
      auto r = pyfmt::parse_float(v.as_string());
      if (!r) {
        throw ConversionError(
            what + ": could not convert string to float: " + pyfmt::repr_str(v.as_string()));
      }
      return *r;
    }
    default:
      throw ConversionError(what + ": float() argument must be a string or a number, not " +
                            (v.is_null()    ? "null"
                             : v.is_array() ? "a list"
                                            : "an object"));
  }
}

namespace {

// Walks depth-first. out.shape grows as the first list at each depth is met, and a number is
// accepted only at depth equal to shape.size().
void flatten(const pyjson::Value& v, size_t depth, FloatArray& out, const std::string& what) {
  if (!v.is_array()) {
    if (depth != out.shape.size()) {
      throw ConversionError(what + ": inhomogeneous nested lists");
    }
    if (v.is_object()) throw ConversionError(what + ": an object is not a number");
    // A null element becomes NaN.
    out.data.push_back(v.is_null() ? std::nan("") : to_float(v, what));
    return;
  }
  // E.g. [[1, 2], [3]]: the first inner list fixes shape [2, 2], then [3] has size 1 at depth 1
  // and throws.
  if (depth == out.shape.size()) {
    // First list met at this depth fixes its length, unless numbers were already seen here.
    if (!out.data.empty()) throw ConversionError(what + ": inhomogeneous nested lists");
    out.shape.push_back(v.size());
  } else if (depth > out.shape.size() || out.shape[depth] != v.size()) {
    throw ConversionError(what + ": inhomogeneous nested lists");
  }
  for (const auto& item : v.as_array()) flatten(item, depth + 1, out, what);
}

}  // namespace

FloatArray to_float_array(const pyjson::Value& v, const std::string& what) {
  FloatArray out;
  flatten(v, 0, out, what);
  // The element count must equal the product of the shape, e.g. 6 numbers for shape [2, 3]; a lone
  // number gives an empty shape and one value.
  size_t total = 1;
  for (size_t s : out.shape) total *= s;
  if (total != out.data.size()) throw ConversionError(what + ": inhomogeneous nested lists");
  return out;
}

// Throws unless obj is an object, then returns whatever obj.find gives for the key.
const pyjson::Value* get(const pyjson::Value& obj, const std::string& key,
                         const std::string& what) {
  if (!obj.is_object()) throw ConversionError(what + " is not a JSON object");
  return obj.find(key);
}

}  // namespace lv::records::pyconv
