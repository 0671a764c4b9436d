// Numbers written for a machine keep their decimal point under locales that
// write a decimal comma (the dev build generates de_DE and tr_TR; LOCPATH).
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/decimal.h"
#include "test_support.h"

using kiln::core::decimal_text;
using test_support::GlobalLocale;

namespace {

// snprintf takes its decimal character from the global C locale, so this shows whether the switch
// of locale really took hold.
std::string printf_text(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", value);
    return buf;
}

class DecimalText : public ::testing::TestWithParam<const char*> {};

TEST_P(DecimalText, WritesAPointAndNoGroupingWhateverTheLocale) {
    GlobalLocale locale(GetParam());
    // An absent locale skips the test instead of failing it.
    if (!locale.set()) GTEST_SKIP() << GetParam() << " is not available (LOCPATH: the dev build's locales)";
    // The C locale writes a point, so only the other locales are probed. Without a comma here,
    // decimal_text would pass even if it followed the locale.
    if (std::string(GetParam()) != "C") {
        ASSERT_EQ(printf_text(1.0), "1,000") << "the locale writes no decimal comma: the test proves nothing";
    }

    // 224 / 255.0 is 0.87843..., cut to "0.878" at three digits. A digit count of -1 acts like 0,
    // and NAN and INFINITY come out as "0", so the text is a plain number in each case.
    const struct {
        double value;
        int digits;
        const char* text;
    } cases[] = {
        {1.0, 3, "1.000"},           {224 / 255.0, 3, "0.878"},  {0.5, 1, "0.5"},
        {-2.25, 2, "-2.25"},         {0.0, 0, "0"},              {2.5, 0, "2"},  // to nearest, ties to even
        {1234567.25, 2, "1234567.25"}, {1e21, 1, "1000000000000000000000.0"},
        {0.1, 20, "0.10000000000000000555"},
        {1.0, -1, "1"},              {NAN, 3, "0"},              {INFINITY, 3, "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(decimal_text(c.value, c.digits), c.text) << c.value << " " << c.digits;
}

INSTANTIATE_TEST_SUITE_P(UnderLocale, DecimalText, ::testing::Values("C", "de_DE.UTF-8", "tr_TR.UTF-8"),
                         [](const ::testing::TestParamInfo<const char*>& locale) {
                             // Googletest takes only letters, digits and underscores in these
                             // names: "de_DE.UTF-8" becomes "de_DE_UTF_8".
                             std::string name = locale.param;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace
