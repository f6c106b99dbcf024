// NumPy's .npy / .npz array files, read and written byte-compatibly.
//
// Reads what numpy.save / savez / savez_compressed write (ZIP64 members too,
// sizes taken from the central directory); writes files that
// numpy.load(allow_pickle=False) accepts. Object arrays are refused.
// Big-endian files ('>f4', ...) are converted to little-endian on read, and
// bool bytes other than 0 read as 1. Every failure (bad or truncated file,
// unsupported dtype, a shape the data cannot hold) throws Error; the shape is
// checked against the bytes present before anything is allocated.
// Writes replace the file atomically: temp file beside it, flushed, renamed.
// view<T>: float, double, int32_t, int64_t, uint8_t, uint16_t, bool, char32_t (DType::U).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lv::npz {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class DType { F4, F8, I4, I8, U1, U2, B1, U /* "<U{n}": UTF-32 strings */ };

// One array: C-order (or Fortran-order as read) little-endian element bytes.
struct Array {
  DType dtype = DType::F8;
  std::vector<size_t> shape;  // empty: 0-d array (one element)
  bool fortran_order = false;
  size_t str_len = 0;  // characters per element for DType::U
  std::vector<uint8_t> data;

  size_t size() const;  // element count (product of shape; 1 for 0-d)
  size_t itemsize() const;

  // Typed views; throw Error when T does not match dtype.
  template <class T>
  std::span<const T> view() const;
  template <class T>
  std::span<T> view();

  // Element i of a "<U" array as UTF-8 (trailing NULs stripped).
  std::string str(size_t i) const;

  // The same array with its data in C order (a Fortran-order array is reordered).
  Array c_order() const;

  // Builders (C order).
  static Array f4(std::vector<size_t> shape, std::span<const float> v);
  static Array f8(std::vector<size_t> shape, std::span<const double> v);
  static Array i4(std::vector<size_t> shape, std::span<const int32_t> v);
  static Array i8(std::vector<size_t> shape, std::span<const int64_t> v);
  static Array u1(std::vector<size_t> shape, std::span<const uint8_t> v);
  static Array u2(std::vector<size_t> shape, std::span<const uint16_t> v);
  static Array b1(std::vector<size_t> shape, std::span<const bool> v);
  // "<U{n}" with n the longest string (in code points, at least 1), like np.array(list_of_str).
  static Array strings(std::vector<size_t> shape, const std::vector<std::string>& utf8);
};

// Archive members in file order, names without the ".npy" suffix.
using Archive = std::vector<std::pair<std::string, Array>>;

Array parse_npy(std::span<const uint8_t> bytes);  // throws Error
std::vector<uint8_t> to_npy(const Array& a);      // NumPy's format version 1.0 header

Array load_npy(const std::string& path);
void save_npy(const std::string& path, const Array& a);  // atomic replace

Archive load_npz(const std::string& path);  // throws Error with the path in the message
// numpy.savez (compressed=false) / savez_compressed (true); atomic replace.
void save_npz(const std::string& path, const Archive& arrays, bool compressed);

// "float32", "int64", ... for messages.
const char* dtype_name(DType t);

// Finds a member by name; throws Error naming it when missing.
const Array& member(const Archive& a, const std::string& name);

// The elements of a numeric or bool array as doubles, in C order (as
// a.astype(np.float64).ravel()); throws Error for a string array.
std::vector<double> as_doubles(const Array& a);

}  // namespace lv::npz
