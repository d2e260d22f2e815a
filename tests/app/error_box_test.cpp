// The error boxes as real modal message boxes, answered by a timer the way a person would
// press OK.

#include "app/error_box.h"
#include "db/db_error.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <optional>
#include <vector>

using hcs::app::show_application_error;
using hcs::app::show_standard_error;

namespace {

// Opens the error boxes for real and compares what a user would see, then checks the two ways of
// diverting them. A polling timer runs inside the modal loop of the blocking call, copies the open
// box into a snapshot and presses OK, so the checks read the snapshot after the box has been
// answered. The last two tests use a hook or the stderr switch instead. Both outlast a test, so
// each is turned off before the first check: a failed check returns at once and would leave it on
// for the next test.
struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
    bool modal;
    QWidget* owner;
};

} // namespace

class ErrorBoxTest : public QObject {
    Q_OBJECT

    std::optional<SeenBox> seen_;

    // Runs `show` with a timer that answers the box it opens.
    template <typename F> void show_and_answer(F show) {
        // Without this, a box that never opened would pass has_value() on the snapshot of the
        // previous test or data row.
        seen_.reset();
        QTimer poll;
        poll.setInterval(10);
        connect(&poll, &QTimer::timeout, this, [this, &poll] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // A tick may come before the box is on screen. Returning leaves the timer running, so
            // the next tick, 10 ms later, tries again.
            if (box == nullptr || !box->isVisible())
                return;
            // Copied before the click, because pressing OK ends the modal loop and the box may not
            // outlive it.
            seen_ = SeenBox{box->windowTitle(),     box->text(),    box->icon(),
                            box->standardButtons(), box->isModal(), box->parentWidget()};
            poll.stop();
            box->button(QMessageBox::Ok)->click();
        });
        poll.start();
        // Blocks until the handler above has pressed OK; `poll` must live until then, as the
        // handler holds it by reference.
        show();
    }

private slots:
    void application_error_box() {
        const hcs::db::SettingsError error("No settings file: /x/actualiza_hcs.ini");
        show_and_answer([&] { show_application_error(error, &error); });
        QVERIFY(seen_.has_value());
        QCOMPARE(seen_->title, QStringLiteral("Application Error"));
        QCOMPARE(seen_->icon, QMessageBox::Critical);
        QCOMPARE(seen_->buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QVERIFY(seen_->modal);
        QCOMPARE(seen_->owner, nullptr);
        // The address is that of a local object and changes between runs, so the pattern takes any
        // 16 upper-case hex digits. The message is passed without a final stop and is expected
        // with one.
        const QRegularExpression text(
            QStringLiteral("^Exception SettingsError in module app_error_box_test at "
                           "[0-9A-F]{16}\\.\nNo settings file: /x/actualiza_hcs\\.ini\\.$"));
        QVERIFY2(text.match(seen_->text).hasMatch(), qPrintable(seen_->text));
    }

    void standard_box_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("owned");
        QTest::newRow("ends in a letter, no owner") << "Unable to connect"
                                                    << "Unable to connect." << false;
        QTest::newRow("ends in a stop, owned") << "Ya termina."
                                               << "Ya termina." << true;
        QTest::newRow("ends in a bracket") << "falló (2)"
                                           << "falló (2)" << true;
    }

    void standard_box() {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QFETCH(bool, owned);
        // Built for every row but passed only when `owned` is true; the other row expects a box
        // with a null parent.
        QWidget owner;
        if (owned)
            owner.show();
        show_and_answer([&] { show_standard_error(message, owned ? &owner : nullptr); });
        QVERIFY(seen_.has_value());
        QCOMPARE(seen_->title, QStringLiteral("app_error_box_test"));
        QCOMPARE(seen_->text, shown);
        QCOMPARE(seen_->icon, QMessageBox::Critical);
        QCOMPARE(seen_->buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QVERIFY(seen_->modal);
        QCOMPARE(seen_->owner, owned ? &owner : nullptr);
    }

    void hook_receives_boxes_instead() {
        std::vector<hcs::app::ErrorBox> got;
        // The hook writes to the local `got` by reference, so it must not stay installed after
        // this test returns.
        hcs::app::set_error_box_hook([&](const hcs::app::ErrorBox& b) { got.push_back(b); });
        show_standard_error(QStringLiteral("uno"));
        show_application_error(hcs::db::DbError("dos"), nullptr);
        hcs::app::set_error_box_hook({});
        QCOMPARE(got.size(), std::size_t{2});
        QCOMPARE(got[0].kind, hcs::app::BoxKind::Standard);
        QCOMPARE(got[0].text, QStringLiteral("uno."));
        QCOMPARE(got[1].kind, hcs::app::BoxKind::ApplicationError);
        QCOMPARE(got[1].title, QStringLiteral("Application Error"));
        QVERIFY(got[1].text.endsWith(QStringLiteral("\ndos.")));
        QCOMPARE(QApplication::topLevelWidgets().count(), 0); // nothing was shown
    }

    // Where nobody could see a box, it goes to stderr and counts as answered at once.
    void boxes_to_stderr_wait_for_nobody() {
        hcs::app::set_boxes_to_stderr(true);
        QTimer guard;
        bool box_seen = false;
        // A modal box would run an event loop, in which this timer ticks. The `||` keeps an
        // earlier sighting when a later tick finds no box.
        connect(&guard, &QTimer::timeout, this,
                [&] { box_seen = box_seen || QApplication::activeModalWidget() != nullptr; });
        guard.start(1);
        show_standard_error(QStringLiteral("uno"));
        show_application_error(hcs::db::DbError("dos"), nullptr);
        hcs::app::set_boxes_to_stderr(false);
        QVERIFY(!box_seen);
        QCOMPARE(QApplication::topLevelWidgets().count(), 0);
    }
};

QTEST_MAIN(ErrorBoxTest)
#include "error_box_test.moc"
