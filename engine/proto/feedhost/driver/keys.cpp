#include "engine/proto/feedhost/driver/keys.hpp"

namespace lv::feedhost::driver {

namespace {

// X keysyms 0x6c0..0x6df (lower case; upper case is 0x20 higher) in order.
constexpr char16_t CYRILLIC[32] = {u'ю', u'а', u'б', u'ц', u'д', u'е', u'ф', u'г', u'х', u'и', u'й',
                                   u'к', u'л', u'м', u'н', u'о', u'п', u'я', u'р', u'с', u'т', u'у',
                                   u'ж', u'в', u'ь', u'ы', u'з', u'ш', u'э', u'щ', u'ч', u'ъ'};

int upper(int c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

}  // namespace

int key_code(int raw) {
  if (raw < 0) return -1;
  const int sym = raw & 0xFFFF;  // the modifier bits go
  if (sym == 0xFF1B) return 27;
  if (sym >= 0x6C0 && sym <= 0x6DF) return CYRILLIC[sym - 0x6C0];
  if (sym >= 0x6E0 && sym <= 0x6FF) return upper(CYRILLIC[sym - 0x6E0]);
  if (sym == 0x6A3) return 0x451;  // ё
  if (sym == 0x6B3) return 0x401;  // Ё
  if (sym < 0x100) return sym;     // Latin-1 keysyms are their code points
  return sym;
}

bool is_key(int k, char32_t latin, char32_t cyrillic) {
  if (k < 0) return false;
  const int a = int(latin), b = int(cyrillic);
  return k == a || k == upper(a) || k == b || k == upper(b);
}

}  // namespace lv::feedhost::driver
