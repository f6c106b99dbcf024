/*
 * Pulls the graph's inputs and outputs out of an ONNX file by walking the protobuf wire format by
 * hand. Each nested message gets its own Reader over a view into the same buffer, so the model
 * bytes must outlive the parse. parse_model_info reads the graph (field 7) for inputs (11),
 * outputs (12) and the names of dense (5) and sparse (15) initializers. It then drops the inputs
 * that share an initializer's name. Unknown fields are skipped by wire type, and any truncation
 * throws std::runtime_error.
 */
#include "engine/proto/live/onnx_model.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace lv::live {

namespace {

// Minimal protobuf wire reader: only what the graph's inputs and outputs need.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool done() const { return pos_ >= b_.size(); }

  // Each byte adds seven bits, least significant first, for as long as its top bit is set: 0x96
  // 0x01 gives 0x16 | 1 << 7 = 150. A varint has ten bytes at most; if the tenth still has the
  // continuation bit set, parsing fails.
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= b_.size()) fail("truncated varint");
      uint8_t c = static_cast<uint8_t>(b_[pos_++]);
      v |= static_cast<uint64_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) return v;
    }
    fail("varint too long");
  }

  // Returns (field, wire type).
  std::pair<uint32_t, uint32_t> key() {
    // The low three bits are the wire type and the rest is the field number: 0x3A gives field 7,
    // wire type 2.
    uint64_t k = varint();
    return {static_cast<uint32_t>(k >> 3), static_cast<uint32_t>(k & 7)};
  }

  std::string_view bytes() {
    uint64_t n = varint();
    // The length is compared with the remaining size rather than with pos_ + n, so a huge length
    // cannot wrap around. The returned view points into the caller's buffer.
    if (n > b_.size() - pos_) fail("truncated field");
    std::string_view s = b_.substr(pos_, n);
    pos_ += n;
    return s;
  }

  // Groups (wire types 3 and 4) are not handled and throw.
  void skip(uint32_t wire) {
    switch (wire) {
      case 0:
        varint();
        break;
      case 1:
        advance(8);
        break;
      case 2:
        bytes();
        break;
      case 5:
        advance(4);
        break;
      default:
        fail("unsupported wire type");
    }
  }

 private:
  void advance(size_t n) {
    if (n > b_.size() - pos_) fail("truncated field");
    pos_ += n;
  }
  [[noreturn]] static void fail(const char* what) {
    throw std::runtime_error(std::string("malformed ONNX model: ") + what);
  }
  std::string_view b_;
  size_t pos_ = 0;
};

void parse_shape(std::string_view b, TensorInfo& t) {
  // This is set even when no dim follows, so a scalar reads as a shape with zero dims.
  t.has_shape = true;
  Reader r(b);
  while (!r.done()) {
    auto [f, w] = r.key();
    if (f == 1 && w == 2) {  // dim
      Reader d(r.bytes());
      // A dim with neither dim_value nor dim_param stays -1 with an empty name. A repeated field
      // keeps its last value.
      int64_t value = -1;
      std::string param;
      while (!d.done()) {
        auto [df, dw] = d.key();
        if (df == 1 && dw == 0)
          value = static_cast<int64_t>(d.varint());
        else if (df == 2 && dw == 2)
          param = std::string(d.bytes());
        else
          d.skip(dw);
      }
      t.dims.push_back(value);
      t.dim_params.push_back(param);
    } else {
      r.skip(w);
    }
  }
}

TensorInfo parse_value_info(std::string_view b) {
  TensorInfo t;
  Reader r(b);
  while (!r.done()) {
    auto [f, w] = r.key();
    if (f == 1 && w == 2) {
      t.name = std::string(r.bytes());
    } else if (f == 2 && w == 2) {  // TypeProto
      Reader tr(r.bytes());
      while (!tr.done()) {
        auto [tf, tw] = tr.key();
        if (tf == 1 && tw == 2) {  // tensor_type
          Reader tt(tr.bytes());
          while (!tt.done()) {
            auto [ff, fw] = tt.key();
            if (ff == 2 && fw == 2)
              parse_shape(tt.bytes(), t);
            else
              tt.skip(fw);
          }
        } else {
          tr.skip(tw);
        }
      }
    } else {
      r.skip(w);
    }
  }
  return t;
}

std::string tensor_name(std::string_view tensor) {
  Reader r(tensor);
  while (!r.done()) {
    auto [f, w] = r.key();
    // A TensorProto's name is field 8; a tensor without one gives an empty name.
    if (f == 8 && w == 2) return std::string(r.bytes());
    r.skip(w);
  }
  return "";
}

}  // namespace

ModelInfo parse_model_info(std::string_view bytes) {
  ModelInfo info;
  Reader model(bytes);
  std::vector<TensorInfo> inputs;
  std::vector<std::string> initializers;
  // Every graph field met is read, so the lists from several graph fields would be joined.
  while (!model.done()) {
    auto [f, w] = model.key();
    if (f != 7 || w != 2) {
      model.skip(w);
      continue;
    }
    Reader g(model.bytes());  // GraphProto
    while (!g.done()) {
      auto [gf, gw] = g.key();
      if (gf == 5 && gw == 2) {
        initializers.push_back(tensor_name(g.bytes()));
      } else if (gf == 15 && gw == 2) {  // sparse initializer: its values tensor carries the name
        Reader sp(g.bytes());
        while (!sp.done()) {
          auto [sf, sw] = sp.key();
          if (sf == 1 && sw == 2)
            initializers.push_back(tensor_name(sp.bytes()));
          else
            sp.skip(sw);
        }
      } else if (gf == 11 && gw == 2) {
        inputs.push_back(parse_value_info(g.bytes()));
      } else if (gf == 12 && gw == 2) {
        info.outputs.push_back(parse_value_info(g.bytes()));
      } else {
        g.skip(gw);
      }
    }
  }
  // Inputs keep their file order. An input counts as an initializer when any initializer has the
  // same name, and two empty names also match.
  for (auto& in : inputs) {
    bool init = false;
    for (const auto& n : initializers) init = init || n == in.name;
    if (!init) info.inputs.push_back(std::move(in));
  }
  return info;
}

std::string read_model_bytes(const std::string& path) {
  // The whole file is read through rdbuf; only a failed open is reported.
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open model file: " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

ModelInfo read_model_info(const std::string& path) {
  return parse_model_info(read_model_bytes(path));
}

}  // namespace lv::live
