// Python's truthiness and int()/float() conversions of JSON values, as the
// readers of run files apply them to hand-written or tool-written files.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/pyjson.hpp"

namespace lv::records::pyconv {

// A value the conversion cannot take (Python's TypeError / ValueError).
class ConversionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// bool(value): null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const pyjson::Value& v);

// int(value): a number cut toward zero, true/false as 1/0, a text holding a
// decimal integer. ConversionError otherwise, and for NaN and infinity (which
// Python refuses too) and for numbers beyond 64 bits.
int64_t to_int(const pyjson::Value& v, const std::string& what);

// float(value): numbers, true/false, texts holding a decimal number.
double to_float(const pyjson::Value& v, const std::string& what);

// numpy.asarray(value, float): nested lists of equal lengths become a
// row-major array with its shape; null becomes NaN.
struct FloatArray {
  std::vector<size_t> shape;
  std::vector<double> data;
};
FloatArray to_float_array(const pyjson::Value& v, const std::string& what);

// str(value) as Python writes the parsed JSON value: a text as it is, other
// values as their repr ("3", "2.5", "True", "None", "[1, 'a']", "{'k': 1.0}").
std::string str(const pyjson::Value& v);

// The member `key` of an object (nullptr when missing); ConversionError
// naming `what` when `obj` is not an object (Python's AttributeError on .get).
const pyjson::Value* get(const pyjson::Value& obj, const std::string& key, const std::string& what);

}  // namespace lv::records::pyconv
