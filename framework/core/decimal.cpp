#include "core/decimal.h"

#include <charconv>
#include <cmath>

namespace kiln::core {

std::string decimal_text(double value, int fraction_digits) {
    if (!std::isfinite(value)) return "0";
    if (fraction_digits < 0) fraction_digits = 0;
    // std::to_chars never consults the locale.
    char buf[400];  // the longest double in fixed notation is 309 digits
    const auto [end, error] =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, fraction_digits);
    if (error != std::errc()) return "0";
    return std::string(buf, end);
}

}  // namespace kiln::core
