// Keys of the preview window as Unicode code points. OpenCV's GTK window
// reports X keysyms with the modifier state from bit 16 on.
#pragma once

namespace lv::feedhost::driver {

// The code point of a key poll's result; -1 for none, 27 for Esc.
int key_code(int raw);
// Whether `k` is the Latin letter, the Cyrillic letter on the same key, or
// either in upper case.
bool is_key(int k, char32_t latin, char32_t cyrillic);

}  // namespace lv::feedhost::driver
