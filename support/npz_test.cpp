/*
 * Checks the .npy/.npz reader and writer against NumPy itself, run through small Python scripts
 * that read from or write into a per-test temporary directory. Archives NumPy writes (stored,
 * deflated, ZIP64 central directory, lone .npy files, header versions 1 to 3) must load with exact
 * values. Archives this code writes must pass NumPy's own checks, including byte equality of each
 * member with np.save. Further tests cover all-or-nothing saves, duplicate member names, checked
 * typed access, the error text for malformed headers and archives, random damage that may throw
 * only Error, and as_doubles.
 */
#include "support/npz.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include <sys/stat.h>
#include <unistd.h>

#include "support/fileio.hpp"
#include "support/process.hpp"
#include "tests/testing/python.hpp"
#include "tests/testing/test_dir.hpp"

namespace fs = std::filesystem;
using lv::npz::Array;
using lv::npz::DType;
using lv::npz::Error;

namespace {

// Fixes the directory prefix, and makes `dir / "x"` return a plain string so it can go straight to
// load_npz, save_npz or the Python scripts.
struct TempDir : lv::testing::TempDir {
  TempDir() : lv::testing::TempDir("lv_npz_test") {}
  std::string operator/(const std::string& name) const { return (path() / name).string(); }
};

// Runs Debian's NumPy with the script; argv[1] is `dir`. Returns stdout.
std::string numpy(const std::string& script, const std::string& dir) {
  // The import line is prepended, so every script can use np and sys without importing them.
  return lv::testing::run_python("import numpy as np, sys\n" + script, "", {dir});
}

std::string slurp(const std::string& p) {
  return lv::fileio::read_file(p);
}
void spit(const std::string& p, const std::string& s) {
  // Binary mode keeps bytes such as 0x93 and NUL unchanged. The temporary stream closes at the end
  // of the statement, so the file is complete before the next load reads it.
  std::ofstream(p, std::ios::binary) << s;
}

// Every dtype and layout NumPy writes that we read, as one archive.
const char* kNumpyArrays = R"(
b = np.array([2, 0, 1], np.uint8).view(np.bool_)  # a "True" byte that is not 1
arrays = dict(
    f4=np.arange(6, dtype='<f4').reshape(2, 3) / np.float32(4),
    f8=np.array([0.1, -2.5, np.inf, np.nan, 1e300, -0.0]),
    i4=np.array([-2**31, 0, 2**31 - 1], '<i4'),
    i8=np.array([-2**63, 1, 2**63 - 1], '<i8'),
    u1=np.array([0, 255, 7], np.uint8),
    u2=np.array([[0, 65535], [1, 2]], '<u2'),
    b1=b,
    s=np.array(['a', 'h\u00e9llo', '\U0001F600x', '']),
    s0=np.array('scalar'),
    zero_d=np.array(3.5),
    empty=np.zeros((0,), '<f4'),
    empty2=np.zeros((2, 0), '<i8'),
    fort=np.asfortranarray(np.arange(12, dtype='<f8').reshape(3, 4)),
    big=np.arange(3, dtype='>f4'),
    bigu=np.array(['ab', 'c'], dtype='>U2'),
)
d = sys.argv[1]
np.savez(d + '/stored.npz', **arrays)
np.savez_compressed(d + '/deflate.npz', **arrays)
for k, v in arrays.items():
    np.save(d + '/' + k + '.npy', v)
# Sizes and offsets in the central directory in their ZIP64 form, as in archives past 4 GiB.
import zipfile
zipfile.ZIP64_LIMIT = 16
np.savez(d + '/zip64.npz', **arrays)
assert b'PK\x06\x06' in open(d + '/zip64.npz', 'rb').read()
)";

// Shared expectations for every way of reading kNumpyArrays, so stored, deflated, ZIP64 and
// per-file .npy loads are held to one list.
void expect_numpy_arrays(const lv::npz::Archive& ar, const std::string& what) {
  SCOPED_TRACE(what);
  // 15 is the number of keys in the dict in kNumpyArrays. ASSERT stops here so the member lookups
  // below never run on a short archive.
  ASSERT_EQ(ar.size(), 15u);
  EXPECT_EQ(ar[0].first, "f4");  // file order, as savez wrote them
  using lv::npz::member;

  const Array& f4 = member(ar, "f4");
  EXPECT_EQ(f4.shape, (std::vector<size_t>{2, 3}));
  auto f4v = f4.view<float>();
  // Element i is i/4, for example index 5 gives 1.25. Every value is exact in binary, so exact
  // float equality is valid.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(f4v[i], static_cast<float>(i) / 4);

  auto f8 = member(ar, "f8").view<double>();
  ASSERT_EQ(f8.size(), 6u);
  EXPECT_EQ(f8[0], 0.1);
  EXPECT_EQ(f8[1], -2.5);
  EXPECT_EQ(f8[2], std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(f8[3]));
  EXPECT_EQ(f8[4], 1e300);
  // -0.0 compares equal to 0.0, so only signbit shows that the sign bit survived the round trip.
  EXPECT_TRUE(std::signbit(f8[5]));

  auto i4 = member(ar, "i4").view<int32_t>();
  EXPECT_EQ(std::vector<int32_t>(i4.begin(), i4.end()),
            (std::vector<int32_t>{std::numeric_limits<int32_t>::min(), 0,
                                  std::numeric_limits<int32_t>::max()}));
  auto i8 = member(ar, "i8").view<int64_t>();
  EXPECT_EQ(std::vector<int64_t>(i8.begin(), i8.end()),
            (std::vector<int64_t>{std::numeric_limits<int64_t>::min(), 1,
                                  std::numeric_limits<int64_t>::max()}));
  auto u1 = member(ar, "u1").view<uint8_t>();
  EXPECT_EQ(std::vector<uint8_t>(u1.begin(), u1.end()), (std::vector<uint8_t>{0, 255, 7}));
  const Array& u2 = member(ar, "u2");
  EXPECT_EQ(u2.shape, (std::vector<size_t>{2, 2}));
  EXPECT_EQ(u2.view<uint16_t>()[1], 65535);
  auto b1 = member(ar, "b1").view<bool>();
  // The bytes on disk are 2, 0, 1. The test expects the byte 2 to read as true.
  EXPECT_EQ(std::vector<bool>(b1.begin(), b1.end()), (std::vector<bool>{true, false, true}));

  const Array& s = member(ar, "s");
  EXPECT_EQ(s.dtype, DType::U);
  EXPECT_EQ(s.str_len, 5u);
  EXPECT_EQ(s.str(0), "a");
  EXPECT_EQ(s.str(1), "h\u00e9llo");
  EXPECT_EQ(s.str(2), "\U0001F600x");
  EXPECT_EQ(s.str(3), "");
  const Array& s0 = member(ar, "s0");
  // A 0-d array has an empty shape but still one element, so str(0) is in range.
  EXPECT_TRUE(s0.shape.empty());
  EXPECT_EQ(s0.str(0), "scalar");

  const Array& z = member(ar, "zero_d");
  EXPECT_TRUE(z.shape.empty());
  // The product over an empty shape is 1, so size() is 1 and not 0.
  EXPECT_EQ(z.size(), 1u);
  EXPECT_EQ(z.view<double>()[0], 3.5);

  EXPECT_EQ(member(ar, "empty").shape, std::vector<size_t>{0});
  // A zero-element view is empty rather than an error.
  EXPECT_TRUE(member(ar, "empty").view<float>().empty());
  EXPECT_EQ(member(ar, "empty2").shape, (std::vector<size_t>{2, 0}));
  EXPECT_EQ(member(ar, "empty2").dtype, DType::I8);

  const Array& fort = member(ar, "fort");
  EXPECT_TRUE(fort.fortran_order);
  // The data is arange(12).reshape(3, 4) stored column by column, so the stored order begins
  // (0,0)=0, (1,0)=4, (2,0)=8.
  EXPECT_EQ(fort.view<double>()[1], 4.0);  // column-major: (1, 0) follows (0, 0)
  // c_order returns a row-major copy. For arange data, element i of that copy must equal i for all
  // 12 elements.
  Array c = fort.c_order();
  EXPECT_FALSE(c.fortran_order);
  auto cv = c.view<double>();
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(cv[i], static_cast<double>(i));

  auto big = member(ar, "big").view<float>();
  // The data is '>f4' on disk, so these native values prove the reader swapped the byte order.
  EXPECT_EQ(std::vector<float>(big.begin(), big.end()), (std::vector<float>{0, 1, 2}));
  // '>U2' is big-endian UTF-32. "c" is padded to 2 code points and must come back without the
  // padding.
  EXPECT_EQ(member(ar, "bigu").str(0), "ab");
  EXPECT_EQ(member(ar, "bigu").str(1), "c");
}

TEST(Npz, ReadsWhatNumpyWrites) {
  TempDir dir;
  numpy(kNumpyArrays, dir.path());
  expect_numpy_arrays(lv::npz::load_npz(dir / "stored.npz"), "savez");
  expect_numpy_arrays(lv::npz::load_npz(dir / "deflate.npz"), "savez_compressed");
  expect_numpy_arrays(lv::npz::load_npz(dir / "zip64.npz"), "ZIP64 central directory");
  // The same arrays as single .npy files.
  lv::npz::Archive single;
  // Names and order come from stored.npz, so the check that ar[0] is "f4" also holds for this
  // hand-built archive.
  for (auto& [name, a] : lv::npz::load_npz(dir / "stored.npz"))
    single.emplace_back(name, lv::npz::load_npy(dir / (name + ".npy")));
  expect_numpy_arrays(single, "save");
}

// Header versions 2.0 and 3.0 (NumPy picks them for long or non-latin-1 headers).
TEST(Npz, ReadsHeaderVersions2And3) {
  TempDir dir;
  numpy(R"(
from numpy.lib import format as f
a = np.arange(4, dtype='<i8').reshape(2, 2)
for v in [(1, 0), (2, 0), (3, 0)]:
    with open(sys.argv[1] + '/v%d.npy' % v[0], 'wb') as fp:
        f.write_array(fp, a, version=v)
)",
        dir.path());
  // All three files hold arange(4).reshape(2, 2) and differ only in header version, so element 3
  // is 3 in each.
  for (const char* v : {"v1.npy", "v2.npy", "v3.npy"}) {
    Array a = lv::npz::load_npy(dir / v);
    EXPECT_EQ(a.shape, (std::vector<size_t>{2, 2})) << v;
    EXPECT_EQ(a.view<int64_t>()[3], 3) << v;
  }
}

// Builds the same kinds of arrays as kNumpyArrays through Array's factories. kCheckOurs restates
// each value in NumPy form, so the two must change together. Here f8 has 5 values, i8 is (3, 1), s
// is 2x2 and fort is 3x2, and big plus a slash-and-accent name are added.
lv::npz::Archive our_arrays() {
  std::vector<float> f4(6);
  for (size_t i = 0; i < f4.size(); ++i) f4[i] = static_cast<float>(i) / 4;
  std::vector<double> f8{0.1, -2.5, std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN(), 1e300};
  std::vector<int32_t> i4{std::numeric_limits<int32_t>::min(), 0, 7};
  std::vector<int64_t> i8{std::numeric_limits<int64_t>::min(), 1,
                          std::numeric_limits<int64_t>::max()};
  std::vector<uint8_t> u1{0, 255, 7};
  std::vector<uint16_t> u2{0, 65535, 1, 2};
  bool b1[] = {true, false, true};
  double zero_d = 3.5;
  // Column 0 is [0, 2, 4] and column 1 is [1, 3, 5], so rows read 0 1 / 2 3 / 4 5, which is
  // arange(6).reshape(3, 2) as kCheckOurs expects.
  Array fort = Array::f8({3, 2}, std::vector<double>{0, 2, 4, 1, 3, 5});
  fort.fortran_order = true;       // data given column by column
  std::vector<double> big(40000);  // long enough that deflate matters
  // Values repeat every 1000 elements, which lets deflate shrink the 320000 bytes. The file-size
  // check in NumpyLoadsWhatWeWrite depends on this.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<double>(i % 1000) * 0.25;
  // Order matters: kCheckOurs compares list(z.keys()) with its dict order.
  return {
      {"f4", Array::f4({2, 3}, f4)},
      {"f8", Array::f8({5}, f8)},
      {"i4", Array::i4({3}, i4)},
      {"i8", Array::i8({3, 1}, i8)},
      {"u1", Array::u1({3}, u1)},
      {"u2", Array::u2({2, 2}, u2)},
      {"b1", Array::b1({3}, b1)},
      {"s", Array::strings({2, 2}, {"a", "h\u00e9llo", "\U0001F600x", ""})},
      {"s0", Array::strings({}, {"scalar"})},
      {"zero_d", Array::f8({}, std::span<const double>(&zero_d, 1))},
      {"empty", Array::f4({0}, {})},
      {"empty2", Array::i8({2, 0}, {})},
      {"fort", fort},
      {"big", Array::f8({200, 200}, big)},
      {"dir/h\u00e9", Array::u1({1}, std::span(u1).first(1))},
  };
}

// Python side: checks every array, and that each .npy we wrote is byte for
// byte what np.save writes for the same array.
const char* kCheckOurs = R"(
import io, zipfile
d = sys.argv[1]
big = ((np.arange(40000) % 1000) * 0.25).reshape(200, 200)
expect = dict(
    f4=np.arange(6, dtype='<f4').reshape(2, 3) / np.float32(4),
    f8=np.array([0.1, -2.5, np.inf, np.nan, 1e300]),
    i4=np.array([-2**31, 0, 7], '<i4'),
    i8=np.array([[-2**63], [1], [2**63 - 1]], '<i8'),
    u1=np.array([0, 255, 7], np.uint8),
    u2=np.array([[0, 65535], [1, 2]], '<u2'),
    b1=np.array([True, False, True]),
    s=np.array([['a', 'h\u00e9llo'], ['\U0001F600x', '']]),
    s0=np.array('scalar'),
    zero_d=np.array(3.5),
    empty=np.zeros((0,), '<f4'),
    empty2=np.zeros((2, 0), '<i8'),
    fort=np.asfortranarray(np.arange(6, dtype='<f8').reshape(3, 2)),
    big=big,
    **{'dir/h\u00e9': np.array([0], np.uint8)},
)
for name, method in [('stored.npz', zipfile.ZIP_STORED), ('deflate.npz', zipfile.ZIP_DEFLATED)]:
    with np.load(d + '/' + name, allow_pickle=False) as z:
        assert list(z.keys()) == list(expect), (name, list(z.keys()))
        for k, e in expect.items():
            a = z[k]
            assert a.dtype == e.dtype and a.shape == e.shape, (name, k, a.dtype, a.shape)
            assert np.array_equal(a, e, equal_nan=a.dtype.kind == 'f'), (name, k, a, e)
            assert a.flags.c_contiguous != (k == 'fort'), (name, k)
            buf = io.BytesIO(); np.save(buf, e)
            assert z.zip.read(k + '.npy') == buf.getvalue(), (name, k)
    with zipfile.ZipFile(d + '/' + name) as zf:
        assert zf.testzip() is None
        assert all(i.compress_type == method for i in zf.infolist()), name
with np.load(d + '/none.npz', allow_pickle=False) as z:
    assert len(z.files) == 0
a = np.load(d + '/one.npy', allow_pickle=False)
assert a.dtype == '<U5' and a.shape == (2, 2) and a[1, 0] == '\U0001F600x'
print('ok')
)";

// Writes stored, deflated and empty archives plus one .npy. NumPy verifies them, then they are
// read back here.
TEST(Npz, NumpyLoadsWhatWeWrite) {
  TempDir dir;
  auto arrays = our_arrays();
  lv::npz::save_npz(dir / "stored.npz", arrays, false);
  lv::npz::save_npz(dir / "deflate.npz", arrays, true);
  // An empty Archive takes the write_empty_archive path, because libzip writes no file for an
  // archive without members.
  lv::npz::save_npz(dir / "none.npz", {}, true);
  lv::npz::save_npy(dir / "one.npy", lv::npz::member(arrays, "s"));
  EXPECT_LT(fs::file_size(dir / "deflate.npz"), fs::file_size(dir / "stored.npz"));
  // The script prints "ok" only after every assert passes. A failing assert puts its traceback in
  // place of "ok".
  EXPECT_EQ(numpy(kCheckOurs, dir.path()), "ok\n");

  // And back: what we wrote reads as written.
  for (const char* f : {"stored.npz", "deflate.npz"}) {
    auto back = lv::npz::load_npz(dir / f);
    ASSERT_EQ(back.size(), arrays.size());
    for (size_t i = 0; i < arrays.size(); ++i) {
      EXPECT_EQ(back[i].first, arrays[i].first);
      EXPECT_EQ(back[i].second.shape, arrays[i].second.shape);
      EXPECT_EQ(back[i].second.fortran_order, arrays[i].second.fortran_order);
      // Compares raw bytes, so the NaN in f8 still compares equal, which double comparison would
      // not.
      EXPECT_TRUE(back[i].second.data == arrays[i].second.data) << arrays[i].first;
    }
  }
  EXPECT_TRUE(lv::npz::load_npz(dir / "none.npz").empty());
}

// After an initial good save, each failing save must leave the existing file byte for byte as it
// was and must leave no temporary file behind.
TEST(Npz, WritesAreAtomic) {
  TempDir dir;
  const std::string p = dir / "a.npz";
  lv::npz::save_npz(p, our_arrays(), true);
  const std::string before = slurp(p);
  // umask can only be read by setting it, so it is set to 0 and restored on the next line. Files
  // are created with 0666, so the expected mode is 0666 without the masked bits.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(p).permissions()), 0666 & ~mask);

  Array broken = Array::f4({4}, std::vector<float>{1, 2, 3, 4});
  broken.data.resize(3);  // data does not match the shape
  // npy_header refuses the 3-byte data for 4 floats before any temporary file is created.
  EXPECT_THROW(lv::npz::save_npz(p, {{"x", broken}}, false), Error);
  EXPECT_THROW(lv::npz::save_npy(dir / "b.npy", broken), Error);
  // Both members are named "x", so save_npz's duplicate check refuses the call before it looks at
  // `broken`.
  EXPECT_THROW(lv::npz::save_npz(p, {{"x", our_arrays()[0].second}, {"x", broken}}, false), Error);
  // The parent directory does not exist, so creating the temporary file fails.
  EXPECT_THROW(lv::npz::save_npz(dir / "missing/a.npz", our_arrays(), false), Error);
  EXPECT_EQ(slurp(p), before);
  // Exactly one entry, a.npz, proves that no failed save left a temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

// np.load keeps the last of two same-named members. load_npz keeps both in file order, and
// member() must return the later one (2.0).
TEST(Npz, OfTwoMembersOfOneNameTheLastCounts) {
  TempDir dir;
  const std::string numpy_sees = numpy(R"py(
import io, warnings, zipfile
warnings.simplefilter('ignore')
with zipfile.ZipFile(sys.argv[1] + '/dup.npz', 'w') as z:
    for v in (1.0, 2.0):
        b = io.BytesIO(); np.save(b, np.array([v])); z.writestr('a.npy', b.getvalue())
print(np.load(sys.argv[1] + '/dup.npz')['a'][0])
)py",
                                       dir.path());
  EXPECT_EQ(numpy_sees, "2.0\n");
  // Two entries show that the loader drops neither duplicate.
  const lv::npz::Archive a = lv::npz::load_npz(dir / "dup.npz");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(lv::npz::member(a, "a").view<double>()[0], 2.0);
}

TEST(Npz, TypedAccessIsChecked) {
  Array a = Array::f4({2}, std::vector<float>{1, 2});
  EXPECT_THROW(a.view<double>(), Error);
  EXPECT_THROW(a.view<int32_t>(), Error);
  EXPECT_THROW(a.str(0), Error);
  EXPECT_EQ(a.view<float>()[1], 2.0f);
  Array s = Array::strings({1}, {"x"});
  EXPECT_THROW(s.str(1), Error);
  EXPECT_THROW(Array::f4({2, 2}, std::vector<float>{1, 2, 3}), Error);
  // 0xFF never occurs in UTF-8.
  EXPECT_THROW(Array::strings({1}, {"\xff"}), Error);
  EXPECT_THROW(Array::strings({1}, {"\xed\xa0\x80"}), Error);              // encoded surrogate
  EXPECT_THROW(Array::f4({size_t{1} << 62, size_t{1} << 62}, {}), Error);  // count overflows
  try {
    // The error must quote the missing key so the caller can see which name failed.
    lv::npz::member({{"a", a}}, "b");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("'b'"), std::string::npos);
  }
}

// Bytes that must be refused with an error whose text holds `message`.
struct BadCase {
  // Label printed when a case fails.
  const char* what;
  std::string bytes;
  // Substring the error text must contain.
  const char* message;
};

// Builds .npy bytes by hand: magic, major version, minor 0, then the header length in
// little-endian order. For any major other than 1 the length field grows to 4 bytes through two
// extra zero bytes. No alignment padding is added, so the parser must not require it.
std::string npy(const std::string& dict, const std::string& data = "", int major = 1) {
  std::string h = dict;
  std::string out = "\x93NUMPY";
  out.push_back(static_cast<char>(major));
  out.push_back('\0');
  out.push_back(static_cast<char>(h.size() & 0xFF));
  out.push_back(static_cast<char>(h.size() >> 8));
  if (major != 1) out += std::string(2, '\0');
  return out + h + data;
}

// Keys appear in NumPy's order with its trailing comma and newline. `fortran` is pasted in as raw
// text so a non-bool such as "0" can be tested.
std::string hdr(const std::string& descr, const std::string& shape, const char* fortran = "False") {
  return "{'descr': '" + descr + "', 'fortran_order': " + fortran + ", 'shape': " + shape + ", }\n";
}

TEST(Npz, BadNpyGivesClearErrors) {
  // Two zero doubles, the data for shape (2,).
  const std::string f8x2(16, '\0');
  // Overflow cases: 2^32 * 2^32 = 2^64 elements overflows the element count. 2^62 elements fit,
  // but times 8 bytes give 2^65 bytes. 99999999999999999999 exceeds 2^64 - 1 (about 1.8e19) while
  // the number is parsed. The last case declares a header of about 4 GiB in a version 2 length
  // field.
  const BadCase cases[] = {
      {"empty", "", "not a .npy file"},
      {"bad magic", "\x93NUMPX\x01\x00\x10\x00" + std::string(16, ' '), "bad magic"},
      {"version 9", npy(hdr("<f8", "(2,)"), f8x2, 9), "version 9.0"},
      {"header cut", npy(hdr("<f8", "(2,)"), f8x2).substr(0, 20), "truncated"},
      {"data cut", npy(hdr("<f8", "(2,)"), f8x2.substr(0, 15)), "truncated"},
      {"shape beyond data", npy(hdr("<f8", "(1000000000000,)"), f8x2), "truncated"},
      {"shape overflows", npy(hdr("<f8", "(4294967296, 4294967296)"), f8x2), "overflows"},
      {"bytes overflow", npy(hdr("<f8", "(4611686018427387904,)"), f8x2), "overflows"},
      {"dim beyond 64 bits", npy(hdr("<f8", "(99999999999999999999,)"), f8x2), "too large"},
      {"negative dim", npy(hdr("<f8", "(-2,)"), f8x2), "non-negative"},
      {"object array", npy(hdr("|O", "(2,)"), f8x2), "object arrays are not supported"},
      {"complex", npy(hdr("<c16", "(1,)"), f8x2), "unsupported dtype '<c16'"},
      {"int16", npy(hdr("<i2", "(1,)"), f8x2), "unsupported dtype '<i2'"},
      {"structured",
       npy("{'descr': [('a', '<i4')], 'fortran_order': False, 'shape': (1,), }", f8x2),
       "structured"},
      {"not a dict", npy("[1, 2]", f8x2), "expected '{'"},
      {"missing key", npy("{'descr': '<f8', 'shape': (2,)}", f8x2), "needs the keys"},
      {"extra key", npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2,), 'x': 1}", f8x2),
       "unexpected key 'x'"},
      {"shape not tuple", npy(hdr("<f8", "[2]"), f8x2), "'shape' is not a tuple"},
      {"shape is an int", npy(hdr("<f8", "(2)"), f8x2), "'shape' is not a tuple"},
      {"fortran not bool", npy(hdr("<f8", "(2,)", "0"), f8x2), "not a bool"},
      {"unterminated", npy("{'descr: '<f8'}", f8x2), "bad .npy header"},
      {"deep nesting", npy("{'descr': " + std::string(5000, '(') + "}", f8x2), "too deep"},
      {"trailing text", npy(hdr("<f8", "(2,)") + "x", f8x2), "text after"},
      {"huge string dtype", npy(hdr("<U99999999999999", "(1,)"), f8x2), "too large"},
      {"header beyond NumPy's 10000 bytes",
       npy(hdr("<f8", "(2,)") + std::string(10001, ' '), f8x2, 2), "more than the 10000"},
      {"4 GB header declared", npy("", "", 2).substr(0, 8) + "\xf0\xff\xff\xff{'descr'",
       "more than the 10000"},
  };
  // Each case is parsed from memory. A return without an error counts as a failure, and the error
  // text must contain the case's message.
  for (auto& c : cases) {
    std::vector<uint8_t> b(c.bytes.begin(), c.bytes.end());
    try {
      lv::npz::parse_npy(b);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
  // Accepted spellings: no byte-order mark, '=' and '|' where NumPy allows them.
  for (const char* d : {"f8", "=f8", "<f8"}) {
    std::vector<uint8_t> b;
    std::string s = npy(hdr(d, "(2,)"), f8x2);
    b.assign(s.begin(), s.end());
    EXPECT_EQ(lv::npz::parse_npy(b).dtype, DType::F8) << d;
  }
  // Double quotes, keys in another order and the '|' prefix are all accepted. The one data byte
  // 0x01 makes a 0-d bool that reads as true.
  std::string s = npy("{\"shape\": (), \"fortran_order\": False, \"descr\": \"|b1\"}", "\x01");
  Array a = lv::npz::parse_npy(std::vector<uint8_t>(s.begin(), s.end()));
  EXPECT_EQ(a.dtype, DType::B1);
  EXPECT_TRUE(a.view<bool>()[0]);
}

// The Python script writes good archives to damage here, an object array, an archive whose sizes
// overstate its member, and members using bzip2 and lzma, which check_sizes refuses.
TEST(Npz, BadArchivesGiveClearErrors) {
  TempDir dir;
  numpy(R"py(
d = sys.argv[1]
np.savez(d + '/good.npz', a=np.arange(1000, dtype='<f8'), b=np.arange(10))
np.savez_compressed(d + '/goodz.npz', a=np.arange(1000, dtype='<f8'))
np.savez(d + '/object.npz', o=np.array([1, 'x'], dtype=object))
# A deflated member whose header and central directory both claim 4 GB.
import io, zipfile
b = io.BytesIO(); np.save(b, np.zeros(3))
fake = b.getvalue().replace(b"(3,)", b"(536870000,)")
with zipfile.ZipFile(d + '/liar.npz', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('a.npy', fake)
raw = bytearray(open(d + '/liar.npz', 'rb').read())
cd = raw.rindex(b'PK\x01\x02')
raw[cd + 24:cd + 28] = (0xFFFFFFF0).to_bytes(4, 'little')
open(d + '/liar.npz', 'wb').write(raw)
# Methods NumPy never writes (with them a tiny member may unpack to gigabytes).
b = io.BytesIO(); np.save(b, np.zeros(3))
small = b.getvalue()
with zipfile.ZipFile(d + '/bzip2.npz', 'w', zipfile.ZIP_BZIP2) as z:
    z.writestr('a.npy', small)
with zipfile.ZipFile(d + '/lzma.npz', 'w', zipfile.ZIP_LZMA) as z:
    z.writestr('a.npy', small)
)py",
        dir.path());
  const std::string good = slurp(dir / "good.npz");
  const std::string goodz = slurp(dir / "goodz.npz");
  std::string flipped = good;
  flipped[good.size() / 3] ^= 0x55;  // inside member a's data: the CRC no longer matches
  std::string flippedz = goodz;
  // Damage in the middle of a deflate stream fails either while inflating or at the CRC check.
  // Either way the error must name the member.
  flippedz[goodz.size() / 2] ^= 0x55;
  const BadCase cases[] = {
      {"empty file", "", "cannot read archive"},
      {"not a zip", "hello world, this is no zip at all", "cannot read archive"},
      {"cut in half", good.substr(0, good.size() / 2), "cannot read archive"},
      {"last byte cut", good.substr(0, good.size() - 1), "cannot read archive"},
      {"only local header", good.substr(0, 40), "cannot read archive"},
      {"stored data corrupted", flipped, "member 'a.npy'"},
      {"deflate data corrupted", flippedz, "member 'a.npy'"},
      {"object array", slurp(dir / "object.npz"), "object arrays are not supported"},
      {"size beyond its compressed bytes", slurp(dir / "liar.npz"), "does not fit its"},
      {"bzip2 member", slurp(dir / "bzip2.npz"), "compression method 12"},
      {"lzma member", slurp(dir / "lzma.npz"), "compression method 14"},
  };
  // Every case is written to the same path. The message must hold both the case's text and that
  // path, which load_archive puts into every error it raises.
  for (auto& c : cases) {
    const std::string p = dir / "bad.npz";
    spit(p, c.bytes);
    try {
      lv::npz::load_npz(p);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const Error& e) {
      std::string msg = e.what();
      EXPECT_NE(msg.find(c.message), std::string::npos) << c.what << ": " << msg;
      EXPECT_NE(msg.find(p), std::string::npos) << c.what << ": " << msg;
    }
  }
  EXPECT_THROW(lv::npz::load_npz(dir / "missing.npz"), Error);
  EXPECT_THROW(lv::npz::load_npy(dir / "missing.npy"), Error);
  EXPECT_THROW(lv::npz::load_npy(dir.path().string()), Error);  // a folder
  // A FIFO is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ::alarm(20);
  EXPECT_THROW(lv::npz::load_npz(dir / "fifo"), Error);
  EXPECT_THROW(lv::npz::load_npy(dir / "fifo"), Error);
  ::alarm(0);
}

}  // namespace

// Random damage anywhere in an archive or a .npy: a clear error or a
// successful read, never a crash (the sanitizer build runs this too).
TEST(Npz, RandomDamageNeverCrashes) {
  TempDir dir;
  auto arrays = our_arrays();
  std::erase_if(arrays, [](auto& m) { return m.first == "big"; });  // keeps each load quick
  // A fixed seed makes the damage identical on every run, so any crash can be reproduced.
  std::mt19937 rng(11);
  for (bool compressed : {false, true}) {
    lv::npz::save_npz(dir / "a.npz", arrays, compressed);
    const std::string good = slurp(dir / "a.npz");
    for (int i = 0; i < 150; ++i) {
      std::string bad = good;
      if (i % 3 == 0) {
        // Every third case truncates the file to a random length that is always shorter than the
        // original. The others overwrite 1 to 4 random bytes (1 + i % 4).
        bad.resize(rng() % bad.size());
      } else {
        for (int k = 0; k < 1 + i % 4; ++k) bad[rng() % bad.size()] = static_cast<char>(rng());
      }
      spit(dir / "bad.npz", bad);
      // Only Error is caught, so any other exception or a crash fails the test.
      try {
        lv::npz::load_npz(dir / "bad.npz");
      } catch (const Error&) {
      }
    }
  }
  // The 2x2 string array as .npy bytes, damaged in memory and fed straight to parse_npy.
  const auto good = lv::npz::to_npy(lv::npz::member(arrays, "s"));
  for (int i = 0; i < 2000; ++i) {
    auto bad = good;
    if (i % 3 == 0) {
      bad.resize(rng() % bad.size());
    } else {
      // Mostly inside the header, where the parser works.
      for (int k = 0; k < 1 + i % 3; ++k) bad[rng() % 128] = static_cast<uint8_t>(rng());
    }
    try {
      lv::npz::parse_npy(bad);
    } catch (const Error&) {
    }
  }
}

// as_doubles converts any numeric dtype, bool included, to doubles in row-major order, whatever
// the storage order.
TEST(Npz, AsDoublesTakesEveryNumericTypeInCOrder) {
  const std::vector<int32_t> i4{1, -2, 3, 4, 5, 6};
  Array f = Array::i4({2, 3}, i4);
  EXPECT_EQ(lv::npz::as_doubles(f), (std::vector<double>{1, -2, 3, 4, 5, 6}));
  // A Fortran-order 2 x 3 array holds its columns one after another.
  f.fortran_order = true;
  // With data 1, -2, 3, 4, 5, 6 the columns are [1, -2], [3, 4] and [5, 6], so row 0 is 1 3 5 and
  // row 1 is -2 4 6.
  EXPECT_EQ(lv::npz::as_doubles(f), (std::vector<double>{1, 3, 5, -2, 4, 6}));
  const bool b[2] = {true, false};
  EXPECT_EQ(lv::npz::as_doubles(Array::b1({2}, b)), (std::vector<double>{1, 0}));
  // Strings have no numeric value, so they are refused.
  EXPECT_THROW(lv::npz::as_doubles(Array::strings({1}, {"x"})), lv::npz::Error);
}
