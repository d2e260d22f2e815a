/*
 * Checks the text that tdatetimetosqldate makes of a date and time, first over a table of values
 * and then for one value under several default locales.
 */
#include "log/timestamp.h"

#include <QLocale>
#include <gtest/gtest.h>

namespace hcs::log {
namespace {

TEST(Timestamp, UnpaddedFieldsAndDroppedFractions) {
    struct Case {
        QDateTime fecha;
        const char* text;
    };
    // Milliseconds are cut, not rounded: 23:59:59.999 stays 23:59:59 instead of moving on to 2018.
    // An invalid date gives an empty text.
    const std::vector<Case> cases = {
        {QDateTime(QDate(2017, 3, 5), QTime(9, 3, 7, 450)), "2017-3-5 9:3:7"},
        {QDateTime(QDate(2018, 1, 1), QTime(0, 0, 0, 0)), "2018-1-1 0:0:0"},
        {QDateTime(QDate(2017, 12, 31), QTime(23, 59, 59, 999)), "2017-12-31 23:59:59"},
        {QDateTime(QDate(2016, 12, 23), QTime(18, 45, 0)), "2016-12-23 18:45:0"},
        {QDateTime(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tdatetimetosqldate(c.fecha).toStdString(), c.text);
    }
}

TEST(Timestamp, IndependentOfRegionalSettings) {
    const QDateTime fecha(QDate(2017, 3, 5), QTime(9, 3, 7));
    for (const char* name : {"ar_EG", "de_DE", "fa_IR", "hi_IN"}) {
        SCOPED_TRACE(name);
        QLocale::setDefault(QLocale(QString::fromLatin1(name)));
        EXPECT_EQ(tdatetimetosqldate(fecha), "2017-3-5 9:3:7");
    }
    // The default locale belongs to the whole process, so hi_IN would stay in force for later
    // tests.
    QLocale::setDefault(QLocale::c());
}

} // namespace
} // namespace hcs::log
