#include "support/env.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "support/pyfmt.hpp"

namespace lv::env {

namespace {

// Python's "%.200R": the repr cut to 200 characters.
std::string repr_200(const std::string& text) {
  std::string r = pyfmt::repr_str(text);
  size_t chars = 0, i = 0;
  for (; i < r.size(); ++i) {
    if ((static_cast<unsigned char>(r[i]) & 0xC0) == 0x80) continue;
    if (chars == 200) break;
    ++chars;
  }
  return r.substr(0, i);
}

// Digits, underscores, signs and white space only: int() syntax whose value is
// too large for 64 bits when parse_int refused it but float() reads it.
bool int_out_of_range(const std::string& text) {
  if (text.find_first_of(".eEiInN") != std::string::npos) return false;
  return pyfmt::parse_float(text).has_value();
}

std::string value_of(const std::string& name, const std::string& dflt) {
  auto v = get(name);
  return v ? *v : dflt;
}

[[noreturn]] void die(const std::invalid_argument& e) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", e.what());
  std::fflush(stderr);
  // _Exit: other threads may be running; static destructors must not race them.
  std::_Exit(1);
}

}  // namespace

std::optional<std::string> get(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string str(const std::string& name, const std::string& dflt) {
  return value_of(name, dflt);
}

double number_or_throw(const std::string& name, const std::string& dflt) {
  std::string text = value_of(name, dflt);
  auto v = pyfmt::parse_float(text);
  if (!v)
    throw std::invalid_argument(name +
                                ": could not convert string to float: " + pyfmt::repr_str(text));
  return *v;
}

int64_t integer_or_throw(const std::string& name, const std::string& dflt) {
  std::string text = value_of(name, dflt);
  auto v = pyfmt::parse_int(text);
  if (!v) {
    if (int_out_of_range(text))
      throw std::invalid_argument(name + ": integer out of 64-bit range: " + repr_200(text));
    throw std::invalid_argument(name +
                                ": invalid literal for int() with base 10: " + repr_200(text));
  }
  return *v;
}

double number(const std::string& name, const std::string& dflt) {
  try {
    return number_or_throw(name, dflt);
  } catch (const std::invalid_argument& e) {
    die(e);
  }
}

int64_t integer(const std::string& name, const std::string& dflt) {
  try {
    return integer_or_throw(name, dflt);
  } catch (const std::invalid_argument& e) {
    die(e);
  }
}

}  // namespace lv::env
