/*
 * Reads and writes NumPy .npy arrays. read_npy pulls bytes from a Source (SpanSource over memory,
 * FdSource over a file descriptor), checks the magic and version, parses the header's Python dict
 * literal with LiteralParser and maps 'descr' to a DType through kTypes. It checks that the
 * shape's byte count fits in what is left of the file before read_data allocates and fills the
 * buffer. Writing goes the other way: npy_header builds the dict text padded to a 64-byte
 * boundary, and to_npy appends the raw element bytes. Array's typed views, c_order, str and
 * as_doubles all check the byte count against size() times itemsize() before touching data.
 */
#include "support/npz.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "support/fileio.hpp"
#include "support/npz_internal.hpp"
#include "support/pyfmt.hpp"

namespace lv::npz {

namespace {

constexpr char kMagic[] = "\x93NUMPY";
constexpr size_t kMagicLen = 6;
// NumPy refuses a header longer than this (its max_header_size), so no
// honest file has one; checked before the header is read into memory.
constexpr uint64_t kMaxHeaderLen = 10000;
// The magic, version, length field and header together are padded to a multiple of this, so
// element data starts 64-byte aligned within the .npy.
constexpr size_t kAlign = 64;
// NumPy leaves room to grow the first (C) or last (Fortran) axis in place.
constexpr size_t kGrowthAxisMaxDigits = 21;

// Multiplies with an overflow check so a shape or a string width cannot wrap round to a small byte
// count; `what` names the quantity in the error.
uint64_t checked_mul(uint64_t a, uint64_t b, const char* what) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw Error(std::string(what) + " overflows 64 bits");
  return r;
}

// Product of the dimensions: 1 for an empty (0-d) shape, 0 when any dimension is 0. Shape {3, 4}
// gives 12, while {2^32, 2^32} throws instead of wrapping to 0.
uint64_t element_count(const std::vector<size_t>& shape) {
  uint64_t n = 1;
  for (size_t d : shape) n = checked_mul(n, d, "array element count");
  return n;
}

// ---- UTF-8 / UTF-32 -------------------------------------------------------

// Strict: a string that is not UTF-8 has no code points to store.
std::u32string decode_utf8(std::string_view s) {
  // Reserving s.size() code points is an upper bound, since each code point takes at least one
  // byte.
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    // The loop relies on pyfmt::decode_utf8 moving i past the sequence it read; a negative result
    // marks bytes that are not UTF-8, reported at the offset where that sequence began.
    const int32_t cp = pyfmt::decode_utf8(s, i);
    if (cp < 0) throw Error("invalid UTF-8 in string at byte " + std::to_string(start));
    out.push_back(static_cast<char32_t>(cp));
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // A "<U" array read from a file holds raw 32-bit words, so surrogates and values above 0x10FFFF
  // can appear; they are refused rather than encoded.
  if (cp >= 0xD800 && cp <= 0xDFFF)
    throw Error("string holds a lone surrogate code point that has no UTF-8 form");
  if (cp > 0x10FFFF) throw Error("string holds an invalid code point " + std::to_string(cp));
  pyfmt::append_utf8(out, cp);
}

// ---- header dict: the Python literal NumPy writes -------------------------

struct Value {
  // kind says which field holds the value: str for Str, b for Bool, neg plus the magnitude i for
  // Int, items for Tuple and List.
  enum Kind { Str, Bool, Int, Tuple, List, None } kind = None;
  std::string str;
  bool b = false;
  bool neg = false;
  uint64_t i = 0;
  std::vector<Value> items;
};

// Recursive-descent parser for the Python literals a .npy header uses: quoted strings with only
// \\, \' and \" escapes, unsigned-magnitude integers, True, False, None, and tuples and lists
// nested at most 16 deep, all inside one dict.
class LiteralParser {
 public:
  explicit LiteralParser(std::string_view s) : s_(s) {}

  // Returns the entries in text order. A trailing comma before '}' is accepted, as npy_header
  // writes one, and anything but whitespace after the closing brace is an error.
  std::vector<std::pair<std::string, Value>> dict() {
    std::vector<std::pair<std::string, Value>> out;
    ws();
    expect('{');
    ws();
    while (peek() != '}') {
      Value key = value(0);
      if (key.kind != Value::Str) fail("dictionary key is not a string");
      ws();
      expect(':');
      Value v = value(0);
      // Duplicate keys are refused; the scan is linear over the entries read so far.
      for (auto& kv : out)
        if (kv.first == key.str) fail("duplicate key '" + key.str + "'");
      out.emplace_back(std::move(key.str), std::move(v));
      ws();
      if (peek() == ',') {
        ++i_;
        ws();
      } else if (peek() != '}') {
        fail("expected ',' or '}'");
      }
    }
    // Steps past the '}' the loop stopped on; at the end of the text peek() gives NUL, which
    // value() has already refused.
    ++i_;
    ws();
    if (i_ != s_.size()) fail("text after the dictionary");
    return out;
  }

 private:
  [[noreturn]] void fail(const std::string& why) {
    throw Error("bad .npy header: " + why + " at offset " + std::to_string(i_));
  }
  // Returns NUL at the end, which matches no token, so callers fail with a message instead of
  // reading past the view.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r'))
      ++i_;
  }
  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++i_;
  }
  // Matches w only as a whole identifier: for "Truex" or "None_" it leaves i_ unchanged and
  // returns false, so value() ends in "unsupported value".
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    size_t e = i_ + w.size();
    if (e < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[e])) || s_[e] == '_'))
      return false;
    i_ = e;
    return true;
  }

  // depth counts tuple and list nesting; past 16 it fails so a deeply nested header cannot exhaust
  // the stack.
  Value value(int depth) {
    if (depth > 16) fail("nesting too deep");
    ws();
    Value v;
    char c = peek();
    if (c == '\'' || c == '"') {
      v.kind = Value::Str;
      ++i_;
      for (;;) {
        if (i_ >= s_.size()) fail("unterminated string");
        char d = s_[i_++];
        if (d == c) break;
        if (d == '\\') {
          if (i_ >= s_.size()) fail("unterminated string");
          d = s_[i_++];
          if (d != '\\' && d != '\'' && d != '"') fail("unsupported escape in string");
        }
        v.str.push_back(d);
      }
    } else if (c == '(' || c == '[') {
      char close = c == '(' ? ')' : ']';
      v.kind = c == '(' ? Value::Tuple : Value::List;
      ++i_;
      ws();
      // Remembers whether the last item had a comma after it, which tells the 1-tuple "(3,)" from
      // the plain int "(3)".
      bool comma = false;
      while (peek() != close) {
        v.items.push_back(value(depth + 1));
        ws();
        if (peek() == ',') {
          ++i_;
          comma = true;
          ws();
        } else if (peek() != close) {
          fail(std::string("expected ',' or '") + close + "'");
        } else {
          comma = false;
        }
      }
      ++i_;
      // "(3)" is the int 3 in Python, not a tuple.
      if (v.kind == Value::Tuple && v.items.size() == 1 && !comma) {
        Value inner = std::move(v.items[0]);
        return inner;
      }
    } else if (c == '-' || c == '+' || std::isdigit(static_cast<unsigned char>(c))) {
      v.kind = Value::Int;
      if (c == '-' || c == '+') {
        v.neg = c == '-';
        ++i_;
        ws();
      }
      if (!std::isdigit(static_cast<unsigned char>(peek()))) fail("expected a digit");
      while (std::isdigit(static_cast<unsigned char>(peek()))) {
        uint64_t d = static_cast<uint64_t>(s_[i_++] - '0');
        // Each digit computes i = i*10 + d with both steps checked; "18446744073709551616" (2^64)
        // fails here.
        if (__builtin_mul_overflow(v.i, uint64_t{10}, &v.i) || __builtin_add_overflow(v.i, d, &v.i))
          fail("integer too large");
      }
      if (peek() == 'L' || peek() == 'l') ++i_;  // Python 2 long literals in old files
    } else if (word("True")) {
      v.kind = Value::Bool;
      v.b = true;
    } else if (word("False")) {
      v.kind = Value::Bool;
      v.b = false;
    } else if (word("None")) {
      v.kind = Value::None;
    } else {
      fail("unsupported value");
    }
    return v;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// The dtypes we read and write: NumPy's type code, the byte-order mark NumPy
// writes, the element size (per character for "U") and a name for messages.
struct TypeInfo {
  DType dtype;
  std::string_view code;
  char order;
  size_t size;
  const char* name;
};
// Searched linearly by info(), dtype_name() and parse_descr(). U is the only entry whose size is
// per character, so itemsize() multiplies it by str_len.
constexpr TypeInfo kTypes[] = {
    {DType::F4, "f4", '<', 4, "float32"}, {DType::F8, "f8", '<', 8, "float64"},
    {DType::I4, "i4", '<', 4, "int32"},   {DType::I8, "i8", '<', 8, "int64"},
    {DType::U1, "u1", '|', 1, "uint8"},   {DType::U2, "u2", '<', 2, "uint16"},
    {DType::B1, "b1", '|', 1, "bool"},    {DType::U, "U", '<', 4, "unicode string"},
};

// Throws for a DType value outside kTypes, such as one cast from an out-of-range integer.
const TypeInfo& info(DType t) {
  for (auto& i : kTypes)
    if (i.dtype == t) return i;
  throw Error("invalid dtype");
}

// The parsed 'descr': the dtype, the character count for U, and whether the data is big-endian and
// must be swapped after reading.
struct Descr {
  DType dtype;
  size_t str_len = 0;
  bool big_endian = false;
};

// Strips one byte-order mark, defaulting to '='. Only '>' sets big_endian, so '=' and '|' read as
// little-endian. '?' is NumPy's bool code and becomes b1. "<U7" gives str_len 7 with at most 2^40
// characters, while a bare "<U" (size 1) falls through to the kTypes search and is unsupported.
Descr parse_descr(const std::string& d) {
  auto unsupported = [&]() -> Error { return Error("unsupported dtype '" + d + "'"); };
  std::string_view s = d;
  char order = '=';
  if (!s.empty() && (s[0] == '<' || s[0] == '>' || s[0] == '|' || s[0] == '=')) {
    order = s[0];
    s.remove_prefix(1);
  }
  if (s.starts_with('O') || s == "object")
    throw Error("object arrays are not supported (dtype '" + d + "'): they need pickle");
  Descr r{};
  r.big_endian = order == '>';
  if (s == "?") s = "b1";
  if (s.size() >= 2 && s[0] == 'U') {
    r.dtype = DType::U;
    uint64_t n = 0;
    for (char c : s.substr(1)) {
      if (c < '0' || c > '9') throw unsupported();
      if (__builtin_mul_overflow(n, uint64_t{10}, &n) ||
          __builtin_add_overflow(n, static_cast<uint64_t>(c - '0'), &n) || n > (uint64_t{1} << 40))
        throw Error("string length in dtype '" + d + "' is too large");
    }
    r.str_len = n;
    return r;
  }
  for (auto& t : kTypes)
    if (t.dtype != DType::U && t.code == s) {
      r.dtype = t.dtype;
      return r;
    }
  throw unsupported();
}

// The mark always comes from kTypes ('<' or '|') because data is kept little-endian; for U the
// length is appended, giving for example "<U5".
std::string descr_of(const Array& a) {
  const TypeInfo& t = info(a.dtype);
  std::string d = t.order + std::string(t.code);
  if (a.dtype == DType::U) d += std::to_string(a.str_len);
  return d;
}

// Reverses each width-byte group in place; a trailing partial group is left untouched.
void byteswap_data(std::vector<uint8_t>& data, size_t width) {
  if (width <= 1) return;
  for (size_t i = 0; i + width <= data.size(); i += width)
    std::reverse(data.begin() + static_cast<std::ptrdiff_t>(i),
                 data.begin() + static_cast<std::ptrdiff_t>(i + width));
}

// One allocation for the array, filled in cache-sized steps: each step is
// zeroed by resize, read and (for zip members) checksummed while it is still
// in cache. Large buffers ask for transparent huge pages first, as NumPy
// does: faulting in 4 KiB pages one by one costs more than reading the data.
void read_data(detail::Source& src, std::vector<uint8_t>& v, size_t n) {
  constexpr size_t kHuge = size_t{4} << 20;
  constexpr size_t kStep = size_t{512} << 10;
  v.clear();
  v.reserve(n);
  if (n >= kHuge) {
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // madvise needs page-aligned bounds, so the range is shrunk inward: begin rounds up and end
    // rounds down. With 4096-byte pages, data at 0x1010 and n = 8 MiB, begin = 0x2000 and end =
    // 0x801000. The return value is not checked, so the advice is best effort.
    const auto begin = (reinterpret_cast<uintptr_t>(v.data()) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<uintptr_t>(v.data()) + n) & ~(page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
  while (v.size() < n) {
    const size_t at = v.size();
    const size_t k = std::min(kStep, n - at);
    v.resize(at + k);
    // A source that ends early throws here, leaving v with the bytes read so far.
    if (src.read(v.data() + at, k) != k)
      throw Error("truncated .npy: array data ends after fewer than " + std::to_string(n) +
                  " bytes");
  }
}

// Little-endian decode that does not depend on host byte order, used for the 4-byte header length
// of versions 2.0 and 3.0.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// ---- sources ---------------------------------------------------------------

class SpanSource : public detail::Source {
 public:
  // pos_ never passes b_.size(), so a read at the end returns 0.
  explicit SpanSource(std::span<const uint8_t> b) : b_(b) {}
  size_t read(uint8_t* dst, size_t n) override {
    n = std::min(n, b_.size() - pos_);
    if (n) std::memcpy(dst, b_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// Does not own fd_: the caller opens and closes it.
class FdSource : public detail::Source {
 public:
  FdSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  size_t read(uint8_t* dst, size_t n) override {
    size_t got = 0;
    while (got < n) {
      // Each call asks for at most 1 GiB. A call interrupted by a signal (EINTR) is retried, and
      // end of file (0) stops the loop with a short count.
      ssize_t r = ::read(fd_, dst + got, std::min<size_t>(n - got, size_t{1} << 30));
      if (r < 0) {
        if (errno == EINTR) continue;
        throw Error("cannot read " + path_ + ": " + std::strerror(errno));
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

// ---- Array ------------------------------------------------------------------

size_t Array::size() const {
  // Recomputed from shape on each call, with overflow checking.
  return element_count(shape);
}

size_t Array::itemsize() const {
  // For U each character takes 4 bytes, so "<U10" gives 40; the other dtypes use their fixed size
  // from kTypes.
  const size_t size = info(dtype).size;
  return dtype == DType::U ? static_cast<size_t>(checked_mul(size, str_len, "string item size"))
                           : size;
}

// Unlike info(), returns "invalid" instead of throwing, because it is called while building error
// messages.
const char* dtype_name(DType t) {
  for (auto& i : kTypes)
    if (i.dtype == t) return i.name;
  return "invalid";
}

namespace {
template <class T>
constexpr DType dtype_for() {
  // Maps each type view<T> is instantiated for below to its DType.
  if constexpr (std::is_same_v<T, float>) return DType::F4;
  if constexpr (std::is_same_v<T, double>) return DType::F8;
  if constexpr (std::is_same_v<T, int32_t>) return DType::I4;
  if constexpr (std::is_same_v<T, int64_t>) return DType::I8;
  if constexpr (std::is_same_v<T, uint8_t>) return DType::U1;
  if constexpr (std::is_same_v<T, uint16_t>) return DType::U2;
  if constexpr (std::is_same_v<T, bool>) return DType::B1;
  if constexpr (std::is_same_v<T, char32_t>) return DType::U;
}

template <class T>
void check_view(const Array& a) {
  if (a.dtype != dtype_for<T>())
    throw Error(std::string("array holds ") + dtype_name(a.dtype) + ", not " +
                dtype_name(dtype_for<T>()));
  if (a.data.size() != checked_mul(a.size(), a.itemsize(), "array byte size"))
    throw Error("array data size does not match its shape");
}

template <class T>
Array build(DType t, std::vector<size_t> shape, std::span<const T> v) {
  Array a;
  a.dtype = t;
  a.shape = std::move(shape);
  // The values must match the shape's element count; shape {2, 3} needs six.
  if (a.size() != v.size())
    throw Error("shape holds " + std::to_string(a.size()) + " elements but " +
                std::to_string(v.size()) + " values were given");
  a.data.resize(v.size_bytes());
  // Skips memcpy for an empty span, whose data() may be null.
  if (!v.empty()) std::memcpy(a.data.data(), v.data(), v.size_bytes());
  return a;
}
}  // namespace

template <class T>
std::span<const T> Array::view() const {
  check_view<T>(*this);
  // data.size() / sizeof(T) equals size() for every T except char32_t, where it is size() *
  // str_len: one entry per character.
  return {reinterpret_cast<const T*>(data.data()), data.size() / sizeof(T)};
}

template <class T>
std::span<T> Array::view() {
  check_view<T>(*this);
  return {reinterpret_cast<T*>(data.data()), data.size() / sizeof(T)};
}

#define LV_NPZ_VIEW(T)                                \
  template std::span<const T> Array::view<T>() const; \
  template std::span<T> Array::view<T>();
LV_NPZ_VIEW(float)
LV_NPZ_VIEW(double)
LV_NPZ_VIEW(int32_t)
LV_NPZ_VIEW(int64_t)
LV_NPZ_VIEW(uint8_t)
LV_NPZ_VIEW(uint16_t)
LV_NPZ_VIEW(bool)
LV_NPZ_VIEW(char32_t)
#undef LV_NPZ_VIEW

std::string Array::str(size_t i) const {
  // view throws unless this is a U array; the characters of element i start at i * str_len.
  auto cps = view<char32_t>();
  if (i >= size())
    throw Error("string index " + std::to_string(i) + " out of range for " +
                std::to_string(size()) + " elements");
  const char32_t* p = cps.data() + i * str_len;
  size_t n = str_len;
  while (n > 0 && p[n - 1] == 0) --n;
  std::string out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) append_utf8(out, p[k]);
  return out;
}

Array Array::c_order() const {
  // Arrays already in C order, and 0-d or 1-d arrays, where both orders give the same bytes, are
  // copied with the flag cleared.
  if (!fortran_order || shape.size() < 2) {
    Array r = *this;
    r.fortran_order = false;
    return r;
  }
  const size_t item = itemsize();
  if (data.size() != checked_mul(size(), item, "array byte size"))
    throw Error("array data size does not match its shape");
  Array r;
  r.dtype = dtype;
  r.shape = shape;
  r.str_len = str_len;
  r.data.resize(data.size());
  const size_t n = size();
  // An empty array or a "<U0" one has no bytes to move; r.data already has its size of zero.
  if (n == 0 || item == 0) return r;
  const size_t nd = shape.size();
  // Walk the C-order output and track the Fortran-order source offset.
  std::vector<size_t> fstride(nd), idx(nd, 0);
  // fstride[d] is the Fortran stride in elements, the product of the dimensions before d; shape
  // {2, 3} gives {1, 2}.
  size_t s = 1;
  for (size_t d = 0; d < nd; ++d) {
    fstride[d] = s;
    s *= shape[d];
  }
  size_t src = 0;
  for (size_t k = 0; k < n; ++k) {
    std::memcpy(r.data.data() + k * item, data.data() + src * item, item);
    // idx is an odometer over the C-order index, last axis fastest. Bumping axis d moves src by
    // fstride[d]; when an axis wraps, src steps back by fstride[d]*(shape[d]-1) and the carry goes
    // to d-1. For shape {2, 3}, src runs 0, 2, 4, 1, 3, 5.
    for (size_t d = nd; d-- > 0;) {
      if (++idx[d] < shape[d]) {
        src += fstride[d];
        break;
      }
      src -= fstride[d] * (shape[d] - 1);
      idx[d] = 0;
    }
  }
  return r;
}

Array Array::f4(std::vector<size_t> shape, std::span<const float> v) {
  return build(DType::F4, std::move(shape), v);
}
Array Array::f8(std::vector<size_t> shape, std::span<const double> v) {
  return build(DType::F8, std::move(shape), v);
}
Array Array::i4(std::vector<size_t> shape, std::span<const int32_t> v) {
  return build(DType::I4, std::move(shape), v);
}
Array Array::i8(std::vector<size_t> shape, std::span<const int64_t> v) {
  return build(DType::I8, std::move(shape), v);
}
Array Array::u1(std::vector<size_t> shape, std::span<const uint8_t> v) {
  return build(DType::U1, std::move(shape), v);
}
Array Array::u2(std::vector<size_t> shape, std::span<const uint16_t> v) {
  return build(DType::U2, std::move(shape), v);
}
Array Array::b1(std::vector<size_t> shape, std::span<const bool> v) {
  return build(DType::B1, std::move(shape), v);
}

// Two passes: decode every string to find the longest, then copy each into a zero-filled slot of
// that width. n starts at 1, so all-empty input still gives "<U1". {"ab", "é"} gives width 2 and
// words 'a', 'b', 'é', 0.
Array Array::strings(std::vector<size_t> shape, const std::vector<std::string>& utf8) {
  Array a;
  a.dtype = DType::U;
  a.shape = std::move(shape);
  if (a.size() != utf8.size())
    throw Error("shape holds " + std::to_string(a.size()) + " elements but " +
                std::to_string(utf8.size()) + " strings were given");
  std::vector<std::u32string> cps;
  cps.reserve(utf8.size());
  size_t n = 1;
  for (auto& s : utf8) {
    cps.push_back(decode_utf8(s));
    n = std::max(n, cps.back().size());
  }
  a.str_len = n;
  a.data.assign(checked_mul(a.size(), a.itemsize(), "array byte size"), 0);
  auto out = a.view<char32_t>();
  for (size_t i = 0; i < cps.size(); ++i)
    std::copy(cps[i].begin(), cps[i].end(), out.begin() + static_cast<std::ptrdiff_t>(i * n));
  return a;
}

// ---- .npy -------------------------------------------------------------------

namespace detail {

// Turns a short read into an Error naming the part of the file that ended early.
void read_exact(Source& src, uint8_t* dst, size_t n, const char* what) {
  size_t got = src.read(dst, n);
  if (got != n)
    throw Error(std::string("truncated .npy: ") + what + " ends after " + std::to_string(got) +
                " of " + std::to_string(n) + " bytes");
}

// Reads in file order (magic and version, header length, header text, data), checking each length
// against `total` first, so a header that claims more than the file holds fails without
// allocating.
Array read_npy(Source& src, uint64_t total) {
  uint8_t pre[12];
  if (total < kMagicLen + 2) {
    read_exact(src, pre, static_cast<size_t>(std::min<uint64_t>(total, sizeof pre)), "prefix");
    throw Error("not a .npy file: only " + std::to_string(total) + " bytes");
  }
  read_exact(src, pre, kMagicLen + 2, "magic");
  if (std::memcmp(pre, kMagic, kMagicLen) != 0) throw Error("not a .npy file: bad magic string");
  const int major = pre[6], minor = pre[7];
  size_t len_bytes;
  // Version 1.0 stores the header length in 2 bytes; 2.0 and 3.0 use 4. UTF-8 inside header
  // strings passes through as raw bytes.
  if (major == 1 && minor == 0) {
    len_bytes = 2;
  } else if ((major == 2 || major == 3) && minor == 0) {
    len_bytes = 4;
  } else {
    throw Error("unsupported .npy format version " + std::to_string(major) + "." +
                std::to_string(minor));
  }
  uint64_t pos = kMagicLen + 2;
  if (total < pos + len_bytes) throw Error("truncated .npy: header length missing");
  read_exact(src, pre + pos, len_bytes, "header length");
  pos += len_bytes;
  // The length bytes sit at pre[8], little-endian: 0x76 0x00 means a 118-byte header.
  uint64_t hlen = len_bytes == 2 ? (uint64_t{pre[8]} | uint64_t{pre[9]} << 8) : le32(pre + 8);
  if (hlen > kMaxHeaderLen)
    throw Error("bad .npy header: " + std::to_string(hlen) + " bytes long, more than the " +
                std::to_string(kMaxHeaderLen) + " NumPy reads");
  // total - pos cannot underflow, because the previous check made total at least pos.
  if (hlen > total - pos)
    throw Error("truncated .npy: header of " + std::to_string(hlen) + " bytes, file has " +
                std::to_string(total - pos) + " left");
  std::string header(static_cast<size_t>(hlen), '\0');
  read_exact(src, reinterpret_cast<uint8_t*>(header.data()), header.size(), "header");
  pos += hlen;

  auto dict = LiteralParser(header).dict();
  const Value* descr = nullptr;
  const Value* fortran = nullptr;
  const Value* shape = nullptr;
  // Only the three standard keys are allowed; any other key is an error rather than ignored.
  for (auto& [k, v] : dict) {
    if (k == "descr") {
      descr = &v;
    } else if (k == "fortran_order") {
      fortran = &v;
    } else if (k == "shape") {
      shape = &v;
    } else {
      throw Error("bad .npy header: unexpected key '" + k + "'");
    }
  }
  if (!descr || !fortran || !shape)
    throw Error("bad .npy header: needs the keys 'descr', 'fortran_order' and 'shape'");
  // A list 'descr' is how NumPy writes a structured dtype, so it gets its own message.
  if (descr->kind == Value::List) throw Error("structured dtypes are not supported");
  if (descr->kind != Value::Str) throw Error("bad .npy header: 'descr' is not a string");
  if (fortran->kind != Value::Bool) throw Error("bad .npy header: 'fortran_order' is not a bool");
  if (shape->kind != Value::Tuple) throw Error("bad .npy header: 'shape' is not a tuple");

  Descr dt = parse_descr(descr->str);
  Array a;
  a.dtype = dt.dtype;
  a.str_len = dt.str_len;
  a.fortran_order = fortran->b;
  for (auto& d : shape->items) {
    if (d.kind != Value::Int || d.neg)
      throw Error("bad .npy header: shape entries must be non-negative integers");
    // Can only fail where size_t is narrower than 64 bits.
    if (d.i > std::numeric_limits<size_t>::max()) throw Error("array dimension too large");
    a.shape.push_back(static_cast<size_t>(d.i));
  }
  const uint64_t count = element_count(a.shape);
  const uint64_t bytes = checked_mul(count, a.itemsize(), "array byte size");
  // A header claiming shape (1000000000,) of f8 in a small file fails here instead of reserving 8
  // GB.
  if (bytes > total - pos)
    throw Error("truncated .npy: shape needs " + std::to_string(bytes) + " data bytes, only " +
                std::to_string(total - pos) + " present");
  // Allocation failures also become Error, so callers catch a single type.
  try {
    read_data(src, a.data, static_cast<size_t>(bytes));
  } catch (const std::bad_alloc&) {
    throw Error("not enough memory for an array of " + std::to_string(bytes) + " bytes");
  } catch (const std::length_error&) {
    throw Error("not enough memory for an array of " + std::to_string(bytes) + " bytes");
  }

  // For U each character is swapped as its own 4-byte word; itemsize() would be 4 * str_len and
  // would reverse whole strings.
  if (dt.big_endian) byteswap_data(a.data, a.dtype == DType::U ? 4 : a.itemsize());
  // Normalizing to 0 and 1 keeps each byte a valid bool for view<bool> and as_doubles.
  if (a.dtype == DType::B1)
    for (auto& b : a.data) b = b != 0;  // any nonzero byte is True, as in NumPy
  return a;
}

// Unless the array is 0-d, the dict gets 21 minus the growth axis's digit count in trailing
// spaces. Shape {3, 100} in C order has a one-digit axis 0, so 20 spaces.
std::string npy_header(const Array& a) {
  const uint64_t bytes = checked_mul(a.size(), a.itemsize(), "array byte size");
  if (a.data.size() != bytes)
    throw Error("array data holds " + std::to_string(a.data.size()) + " bytes, shape needs " +
                std::to_string(bytes));
  std::string shape = "(";
  for (size_t i = 0; i < a.shape.size(); ++i) {
    if (i) shape += ", ";
    shape += std::to_string(a.shape[i]);
  }
  // A one-element tuple needs its comma: (5,) rather than (5).
  if (a.shape.size() == 1) shape += ",";
  shape += ")";
  std::string d = "{'descr': '" + descr_of(a) +
                  "', 'fortran_order': " + (a.fortran_order ? "True" : "False") +
                  ", 'shape': " + shape + ", }";
  if (!a.shape.empty()) {
    size_t grow = std::to_string(a.fortran_order ? a.shape.back() : a.shape.front()).size();
    if (grow < kGrowthAxisMaxDigits) d.append(kGrowthAxisMaxDigits - grow, ' ');
  }
  // Version 1.0 unless the header needs more than 16 bits of length.
  for (size_t len_bytes : {size_t{2}, size_t{4}}) {
    const size_t hlen = d.size() + 1;
    // pad brings magic (6), version (2), length field, dict and newline to a multiple of 64, and
    // is 64 rather than 0 when already aligned. A 117-character dict gives hlen 118; 6+2+2+118 =
    // 128, so pad is 64 and the stored length is 182.
    const size_t pad = kAlign - (kMagicLen + 2 + len_bytes + hlen) % kAlign;
    const size_t total = hlen + pad;
    if (len_bytes == 2 && total > 0xFFFF) continue;
    std::string out(kMagic, kMagicLen);
    // Major version 1, or 2 only when the length no longer fits in 2 bytes; minor is 0.
    out.push_back(len_bytes == 2 ? '\x01' : '\x02');
    out.push_back('\0');
    for (size_t k = 0; k < len_bytes; ++k)
      out.push_back(static_cast<char>((total >> (8 * k)) & 0xFF));
    out += d;
    out.append(pad, ' ');
    out.push_back('\n');
    return out;
  }
  throw Error("array header too long");
}

}  // namespace detail

// total is the buffer's size; bytes after the data are not read.
Array parse_npy(std::span<const uint8_t> bytes) {
  SpanSource src(bytes);
  return detail::read_npy(src, bytes.size());
}

// Data bytes are appended exactly as stored, so they match the fortran_order flag the header
// records.
std::vector<uint8_t> to_npy(const Array& a) {
  std::string h = detail::npy_header(a);
  std::vector<uint8_t> out;
  out.reserve(h.size() + a.data.size());
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), a.data.begin(), a.data.end());
  return out;
}

Array load_npy(const std::string& path) {
  // O_NONBLOCK keeps open from waiting on a FIFO, which the S_ISREG check then refuses; fstat's
  // size becomes `total`.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw Error("cannot open " + path + ": " + std::strerror(errno));
  try {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw Error("cannot stat " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw Error(path + ": not a regular file");
    FdSource src(fd, path);
    Array a = detail::read_npy(src, static_cast<uint64_t>(st.st_size));
    ::close(fd);
    return a;
  } catch (const Error& e) {
    ::close(fd);
    std::string msg = e.what();
    // FdSource messages already name the path, so the prefix is added only to those that don't.
    if (msg.find(path) == std::string::npos) msg = path + ": " + msg;
    throw Error(msg);
  }
}

void save_npy(const std::string& path, const Array& a) {
  // Builds the whole file in memory first; a std::system_error from fileio::write_atomic is
  // rethrown as Error with the same text.
  auto bytes = to_npy(a);
  try {
    fileio::write_atomic(path, std::span<const unsigned char>(bytes.data(), bytes.size()));
  } catch (const std::system_error& e) {
    throw Error(e.what());
  }
}

const Array& member(const Archive& a, const std::string& name) {
  // Of two members of one name the later wins, as in NumPy's loader.
  for (auto it = a.rbegin(); it != a.rend(); ++it)
    if (it->first == name) return it->second;
  // The error lists every member name in file order, or "none" for an empty archive.
  std::string have;
  for (auto& [k, v] : a) have += (have.empty() ? "" : ", ") + k;
  throw Error("archive has no array '" + name + "' (it has: " + (have.empty() ? "none" : have) +
              ")");
}

std::vector<double> as_doubles(const Array& a) {
  // Going through c_order() means Fortran-order data comes out in C order. Bool yields 0.0 or 1.0,
  // and int64 magnitudes above 2^53 round to the nearest double.
  const Array c = a.c_order();
  std::vector<double> out(c.size());
  auto copy = [&](auto view) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<double>(view[i]);
  };
  // U, the one DType without a case, reaches default and throws.
  switch (c.dtype) {
    case DType::F4:
      copy(c.view<float>());
      break;
    case DType::F8:
      copy(c.view<double>());
      break;
    case DType::I4:
      copy(c.view<int32_t>());
      break;
    case DType::I8:
      copy(c.view<int64_t>());
      break;
    case DType::U1:
      copy(c.view<uint8_t>());
      break;
    case DType::U2:
      copy(c.view<uint16_t>());
      break;
    case DType::B1:
      copy(c.view<bool>());
      break;
    default:
      throw Error(std::string("expected a numeric array, not ") + dtype_name(c.dtype));
  }
  return out;
}

}  // namespace lv::npz
