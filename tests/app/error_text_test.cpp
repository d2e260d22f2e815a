// The texts of the error boxes: the title rule, the full-stop rule and the "Application Error"
// text.

#include "app/error_text.h"
#include "db/db_error.h"
#include "sync/run_error.h"
#include "sync/run_summary.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace hcs::app {
namespace {

// One row of a rule table: the function under test gets `in` and must return exactly `out`. Both
// parameterised suites below share it.
struct TextCase {
    // Also becomes the test's name suffix through the lambda that ends each instantiation, so it
    // must be unique within its suite and hold only letters, digits and underscores.
    const char* name;
    QString in;
    QString out;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TextCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class ProgramTitle : public ::testing::TestWithParam<TextCase> {};

// The name is cut at its first stop, then everything after the first character is lowered:
// "ACTUALIZA_HCS.EXE" becomes "ACTUALIZA_HCS", then "Actualiza_hcs". With ".exe" nothing is left
// before the stop, so the title is empty.
TEST_P(ProgramTitle, FollowsTheTitleRule) {
    // Comparing as UTF-8 std::string keeps failure output readable, but a null QString and an
    // empty one count as equal here.
    EXPECT_EQ(program_title(GetParam().in).toStdString(), GetParam().out.toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramTitle,
    ::testing::Values(TextCase{"plain_linux_name", "actualiza_hcs", "actualiza_hcs"},
                      TextCase{"windows_name", "ActualizaHCS.exe", "Actualizahcs"},
                      TextCase{"only_up_to_the_first_stop", "Actualiza.HCS.exe", "Actualiza"},
                      TextCase{"first_char_kept_in_upper_case", "ACTUALIZA_HCS.EXE",
                               "Actualiza_hcs"},
                      TextCase{"first_char_kept_in_lower_case", "aCTUALIZA", "actualiza"},
                      TextCase{"digits_and_signs_unchanged", "A1-B2_C3", "A1-b2_c3"},
                      TextCase{"non_ascii_letters_lowered", "ÑANDÚ.exe", "Ñandú"},
                      TextCase{"leading_stop_gives_empty", ".exe", ""}, TextCase{"empty", "", ""}),
    [](const auto& p) { return std::string(p.param.name); });

class FullStop : public ::testing::TestWithParam<TextCase> {};

// The last character decides, by its code against that of the stop, 46: a colon (58) gets a stop,
// while a hyphen (45), a comma (44) or a closing bracket (41) does not. The question mark (63) is
// the exception, as it lies above 46 and still gets none.
TEST_P(FullStop, IsAppendedAfterCodesAboveTheStop) {
    EXPECT_EQ(with_full_stop(GetParam().in).toStdString(), GetParam().out.toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullStop,
    ::testing::Values(TextCase{"after_a_letter", "Unable to connect", "Unable to connect."},
                      TextCase{"after_a_digit", "error 42", "error 42."},
                      TextCase{"after_a_non_ascii_letter", "Ñandú", "Ñandú."},
                      TextCase{"after_a_colon", "host:", "host:."},
                      TextCase{"not_after_a_quote_mark", "lote \"x\"", "lote \"x\""},
                      TextCase{"not_after_a_stop", "Done.", "Done."},
                      TextCase{"not_after_a_closing_bracket", "failed (2)", "failed (2)"},
                      TextCase{"not_after_a_comma", "a,", "a,"},
                      TextCase{"not_after_a_blank", "a ", "a "},
                      TextCase{"not_after_a_hyphen", "a-", "a-"},
                      TextCase{"not_after_a_line_break", "a\n", "a\n"},
                      TextCase{"not_for_the_empty_text", "", ""},
                      TextCase{"not_after_a_question_mark", "did you mean `tls`?",
                               "did you mean `tls`?"},
                      TextCase{"not_after_an_exclamation_mark", "stop!", "stop!"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ApplicationErrorText, NamesTypeModuleAndAddressThenTheMessage) {
    // A bare number with no object behind it, so it may be formatted but not dereferenced. Its six
    // hex digits are padded to sixteen and written in upper case.
    const void* address = reinterpret_cast<const void*>(quintptr{0x4a2b3c});
    EXPECT_EQ(
        application_error_text("DbError", "actualiza_hcs", address, "Lost connection to server")
            .toStdString(),
        "Exception DbError in module actualiza_hcs at 00000000004A2B3C.\n"
        "Lost connection to server.");
    // A null address is accepted and gives sixteen zeros; a message that already ends in a stop
    // does not get a second one.
    EXPECT_EQ(application_error_text("SettingsError", "actualiza_hcs", nullptr, "Bad file.")
                  .toStdString(),
              "Exception SettingsError in module actualiza_hcs at 0000000000000000.\nBad file.");
    // Unlike the standard box, a message ending in ")" gets its full stop here.
    EXPECT_EQ(application_error_text("DbError", "actualiza_hcs", nullptr,
                                     "Can't connect to server on '127.0.0.1' (111)")
                  .toStdString(),
              "Exception DbError in module actualiza_hcs at 0000000000000000.\n"
              "Can't connect to server on '127.0.0.1' (111).");
}

// The namespaces are dropped, whether the class is the program's own or from the standard library.
TEST(ErrorTypeName, IsTheUnqualifiedClassName) {
    EXPECT_EQ(error_type_name(db::DbError("x")).toStdString(), "DbError");
    EXPECT_EQ(error_type_name(db::SettingsError("x")).toStdString(), "SettingsError");
    EXPECT_EQ(error_type_name(sync::RunError("x")).toStdString(), "RunError");
    EXPECT_EQ(error_type_name(std::runtime_error("x")).toStdString(), "runtime_error");
}

TEST(ErrorMessage, IsTheDatabaseTextOrWhat) {
    EXPECT_EQ(error_message(db::DbError("Ñandú: no")).toStdString(), "Ñandú: no");
    EXPECT_EQ(error_message(std::runtime_error("plain")).toStdString(), "plain");
}

// The box after an automatic run that was not clean keeps the run's tally when an error ended
// it after some records.
TEST(RunEndText, ErrorSummaryOrBoth) {
    // The base case: all 3 records were processed, but one was not updated. The other two
    // summaries are copies, so a field changed here before the copies reaches them too.
    sync::RunSummary incomplete;
    incomplete.lote = "1789";
    incomplete.records = 3;
    incomplete.done = 3;
    incomplete.not_updated = {"2"};
    // With `done` at 0 there is no tally to keep, so the box holds the error alone, without a stop
    // added.
    sync::RunSummary before_any = incomplete;
    before_any.done = 0;
    before_any.not_updated.clear();
    before_any.error = "El número de lote \"x\" no es un número entero válido";
    // Keeps `not_updated` from the base, hence "1 de 3. 2.": one record of three, then its number.
    // Here the error gets a full stop, because the tally follows it.
    sync::RunSummary after_some = incomplete;
    after_some.done = 2;
    after_some.without_log = {"5"};
    after_some.error = "qry_sql_server: Cannot perform this operation on a closed dataset";
    const struct {
        const char* name;
        sync::RunSummary summary;
        QString text;
    } cases[] = {
        {"reached its end", incomplete,
         "El lote 1789 no se actualizó por completo.\nHC sin actualizar: 1 de 3. 2.\n"
         "Cambios sin su fila en logs: 0."},
        {"error before any record", before_any, before_any.error},
        {"error after some records", after_some,
         "qry_sql_server: Cannot perform this operation on a closed dataset.\n"
         "El lote 1789 se detuvo tras 2 de 3 HC.\nHC sin actualizar: 1 de 3. 2.\n"
         "Cambios sin su fila en logs: 1. 5."},
    };
    // EXPECT_EQ does not abort the loop, so one failing case still lets the rest run; the streamed
    // name tells which one failed.
    for (const auto& c : cases)
        EXPECT_EQ(run_end_text(c.summary).toStdString(), c.text.toStdString()) << c.name;
}

} // namespace
} // namespace hcs::app
