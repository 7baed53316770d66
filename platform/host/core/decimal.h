// Numbers as a person types them on a command line: decimal only, an
// optional minus sign, digits with at most one point, nothing before or
// after. strtod alone would also take " 5", "0x1p3", "1e3", "inf" and
// "nan", none of which anyone means for a number of seconds or a seed.
#pragma once

#include <string>

namespace host {

// True and *value set when `text` is a plain decimal number such as "5",
// "-3", "0.25" or ".5".
bool parseDecimal(const std::string& text, double* value);

}  // namespace host
