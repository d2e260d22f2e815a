// The batch list of mm1: its initial lines and how a text divides into lines.

#include "app/batch_list.h"

#include <QStringList>
#include <gtest/gtest.h>

namespace hcs::app {
namespace {

// 1789 to 1931 is 143 numbers; less the four left out and plus the three added at the end, that
// makes 142.
TEST(InitialBatchList, Holds142AscendingFourDigitBatches) {
    const QString text = initial_batch_list();
    // A final line break would make split() return an extra empty entry, and the count below would
    // be 143.
    EXPECT_FALSE(text.endsWith(u'\n'));
    const QStringList lines = text.split(u'\n');
    ASSERT_EQ(lines.size(), 142);

    QStringList expected;
    for (int n = 1789; n <= 1931; ++n)
        if (n != 1798 && n != 1809 && n != 1836 && n != 1887)
            expected << QString::number(n);
    expected << "1941"
             << "1961"
             << "1967";
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(text_line_count(text), 142);
}

struct LinesCase {
    const char* name;
    QString text;
    QStringList lines; // what line(0), line(1), ... read
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LinesCase; failures then show the case name.
void PrintTo(const LinesCase& c, std::ostream* os) {
    *os << c.name;
}

class TextLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(TextLines, AreCountedAsATextBoxCountsThem) {
    const LinesCase& c = GetParam();
    // An assertion rather than an expectation: with a wrong count, the comparison of single lines
    // would tell nothing more.
    ASSERT_EQ(text_line_count(c.text), c.lines.size());
    for (int n = 0; n < c.lines.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(text_line(c.text, n).toStdString(), c.lines.at(n).toStdString());
    }
    // Past the end, and before the start, a line reads as the empty text.
    EXPECT_EQ(text_line(c.text, static_cast<int>(c.lines.size())), QString());
    EXPECT_EQ(text_line(c.text, -1), QString());
}

// A line break ends a line and does not start one: the empty text has no lines, while a single
// break makes one empty line. The case names become test names, so they must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextLines,
    ::testing::Values(LinesCase{"empty_text", "", {}}, LinesCase{"one_line", "1789", {"1789"}},
                      LinesCase{"final_break_adds_no_line", "1789\n1790\n", {"1789", "1790"}},
                      LinesCase{"second_final_break_adds_an_empty_line", "1789\n\n", {"1789", ""}},
                      LinesCase{"only_a_break", "\n", {""}},
                      LinesCase{"empty_line_in_the_middle", "1789\n\n1790", {"1789", "", "1790"}},
                      LinesCase{"lines_untrimmed", " 1789 \n\t1790", {" 1789 ", "\t1790"}}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace hcs::app
