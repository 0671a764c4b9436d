#pragma once
// Numbers written for a machine (CSS, JSON, D-Bus strings, file names, log
// fields): always with a decimal point, whatever the user's locale says.
// printf's %f and %g, std::to_string of a double and unimbued streams write
// the locale's decimal comma under de_DE, tr_TR and most of Europe.
#include <string>

namespace kiln::core {

// `value` in fixed notation with exactly `fraction_digits` digits after the
// point, rounded to nearest ("1.000", "0.5", "-2.25"). Not finite: "0".
std::string decimal_text(double value, int fraction_digits);

}  // namespace kiln::core
