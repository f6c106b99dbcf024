// Test helper: evaluates a batch of NumPy/SciPy expressions in one Python
// process and hands back their values as doubles (or the exception's type).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace lv::numeric::testing {

// A Python literal that reads back as exactly x.
inline std::string py(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "(-inf)";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  std::string t = buf;
  if (t.find_first_of(".e") == std::string::npos) t += ".0";  // a float, -0.0 kept
  return "(" + t + ")";
}

template <class T>
std::string py(std::span<const T> v, const char* dtype = "np.float64") {
  std::string s = "np.array([";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ",";
    s += py(static_cast<double>(v[i]));
  }
  return s + "], dtype=" + dtype + ")";
}
inline std::string py(const std::vector<double>& v) {
  return py(std::span<const double>(v));
}
inline std::string py(const std::vector<float>& v) {
  return py(std::span<const float>(v), "np.float32");
}

struct OracleResult {
  bool raised = false;
  std::string error;  // the exception's type name when raised
  std::vector<double> values;
};

class Oracle {
 public:
  // Python statements run once before the expressions (helper functions).
  explicit Oracle(std::string defs = {}) : defs_(std::move(defs)) {}

  // A one-line Python expression; its value is flattened to float64.
  size_t add(const std::string& expr) {
    if (expr.find('\n') != std::string::npos) throw std::logic_error("one-line expressions only");
    exprs_.push_back(expr);
    return exprs_.size() - 1;
  }

  void run() {
    static const char* kDriver = R"(
import sys, warnings, math
import numpy as np
import scipy.ndimage, scipy.signal, scipy.optimize, scipy.linalg
warnings.simplefilter('ignore')
nan = float('nan'); inf = float('inf')
env = {'np': np, 'scipy': scipy, 'nan': nan, 'inf': inf, 'math': math}
exec(sys.argv[1], env)
for line in sys.stdin.read().split('\n'):
    if not line:
        continue
    try:
        a = np.asarray(eval(line, env), dtype=np.float64).ravel()
        print('OK ' + ' '.join(repr(float(v)) for v in a))
    except Exception as e:
        print('ERR ' + type(e).__name__)
)";
    std::string input;
    for (const auto& e : exprs_) input += e + "\n";
    auto r = lv::process::run({LV_PYTHON, "-c", kDriver, defs_}, input);
    if (r.status != 0) throw std::runtime_error("python oracle failed: " + r.err);
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      OracleResult res;
      if (line.rfind("ERR ", 0) == 0) {
        res.raised = true;
        res.error = line.substr(4);
      } else {
        std::istringstream words(line.substr(3));
        std::string w;
        while (words >> w) res.values.push_back(std::strtod(w.c_str(), nullptr));
      }
      results_.push_back(res);
    }
    if (results_.size() != exprs_.size()) {
      throw std::runtime_error("python oracle: " + std::to_string(results_.size()) +
                               " results for " + std::to_string(exprs_.size()) + " expressions");
    }
  }

  const OracleResult& operator[](size_t i) const { return results_.at(i); }
  const std::string& expr(size_t i) const { return exprs_.at(i); }

 private:
  std::string defs_;
  std::vector<std::string> exprs_;
  std::vector<OracleResult> results_;
};

// Equal as NumPy prints them: same value (NaN equals NaN, -0.0 apart from 0.0).
inline bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

// Within rel of each other, relative to the larger magnitude or to `scale`
// (for results that cancel to near zero).
inline bool close(double a, double b, double rel = 1e-12, double scale = 0.0) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  if (a == b) return true;
  double m = std::max({std::fabs(a), std::fabs(b), scale});
  return std::fabs(a - b) <= rel * m;
}

inline std::vector<double> one(double v) {
  return {v};
}

// Groups of cases, each our computation beside its NumPy/SciPy expression,
// evaluated by one Oracle run. A case passes when both raise, or when the
// values are identical (rel == 0) or within rel of each other.
class Suite {
 public:
  explicit Suite(std::string defs = {}) : oracle_(std::move(defs)) {}

  void add(const std::string& group, std::string expr, std::function<std::vector<double>()> f,
           double rel = 0.0, double scale = 0.0) {
    size_t id = oracle_.add(expr);
    cases_.push_back({group, std::move(expr), std::move(f), id, rel, scale});
  }
  void run() { oracle_.run(); }

  void check(const std::string& group) const {
    size_t n = 0;
    for (const Case& c : cases_) {
      if (c.group != group) continue;
      ++n;
      const auto& want = oracle_[c.id];
      std::vector<double> got;
      bool threw = false;
      try {
        got = c.ours();
      } catch (const std::invalid_argument&) {
        threw = true;
      }
      std::string where = c.expr.substr(0, 200);
      if (want.raised || threw) {
        EXPECT_EQ(threw, want.raised) << where << "\n  python: " << want.error;
        continue;
      }
      ASSERT_EQ(got.size(), want.values.size()) << where;
      int shown = 0;
      for (size_t i = 0; i < got.size() && shown < 3; ++i) {
        bool ok = c.rel == 0.0 ? same(got[i], want.values[i])
                               : close(got[i], want.values[i], c.rel, c.scale);
        if (!ok) ++shown;
        EXPECT_TRUE(ok) << where << "\n  [" << i << "] ours " << got[i] << " python "
                        << want.values[i];
      }
    }
    EXPECT_GT(n, 0u) << "no cases in group " << group;
  }

 private:
  struct Case {
    std::string group, expr;
    std::function<std::vector<double>()> ours;
    size_t id;
    double rel, scale;
  };
  Oracle oracle_;
  std::vector<Case> cases_;
};

}  // namespace lv::numeric::testing
