#include "core/decimal.h"

#include <stdlib.h>

namespace host {

bool parseDecimal(const std::string& text, double* value) {
  size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
  size_t digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  // What is left is exactly what strtod reads the same way in every locale
  // the program runs in (it never calls setlocale).
  *value = strtod(text.c_str(), nullptr);
  return true;
}

}  // namespace host
