// Pieces shared by the .npy and the .npz code; not for other components.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/npz.hpp"

namespace lv::npz::detail {

// A byte stream the .npy reader pulls from; read() returns fewer than n
// bytes only at the end and throws Error on a read failure.
class Source {
 public:
  virtual ~Source() = default;
  virtual size_t read(uint8_t* dst, size_t n) = 0;
};

void read_exact(Source& src, uint8_t* dst, size_t n, const char* what);

// Reads one .npy of `total` bytes; checks the declared shape against the
// bytes present before allocating, then reads the data in place.
Array read_npy(Source& src, uint64_t total);

// The header NumPy writes for `a` (magic to final "\n", padded to 64 bytes).
std::string npy_header(const Array& a);

}  // namespace lv::npz::detail
