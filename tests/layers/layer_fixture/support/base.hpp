/*
 * Header defining one function, base, which always returns 1.
 */
#pragma once
// Marked inline so each file including this header can define it without a duplicate-symbol link
// error.
inline int base() {
  return 1;
}
