// The main window in-process, on the offscreen platform, against the private servers of
// ./test.sh: its creation (connections, automatic run, error boxes), its controls, focus and
// tab order, the close timer and the wiring of the manual re-run.

#include "app/error_box.h"
#include "app/frm_main.h"
#include "db/db_error.h"
#include "log/log_host.h"
#include "scoped_faults.h"
#include "test_env.h"
#include "window_test.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <memory>
#include <optional>
#include <vector>

using hcs::app::BoxKind;
using hcs::app::ErrorBox;
using hcs::app::TFrm_main;

class FrmMainTest : public hcs::test::WindowTest {
    Q_OBJECT

private:
    // A window whose automatic run ends at once with an error that touches no database (a
    // missing batch number): the timer stays disabled and the window stays open.
    std::unique_ptr<TFrm_main> idle_window() {
        auto w = std::make_unique<TFrm_main>(settings(), QStringList{});
        boxes_.clear();
        return w;
    }

private slots:
    void initTestCase() {
        if (!start_suite())
            QSKIP("needs the private servers of ./test.sh");
    }
    void init() { reset_servers(); }
    void cleanupTestCase() { end_suite(); }

    void window_attributes() {
        auto w = idle_window();
        QCOMPARE(w->windowTitle(), QStringLiteral("Actualización HCs Bexora Norvelo"));
        QVERIFY(w->isWindow());
        QCOMPARE(w->size(), QSize(659, 522));
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QCOMPARE(w->geometry().size(), QSize(659, 522)); // the client area
        QCOMPARE(w->pos(), QPoint(0, 0));                // the frame's top-left corner

        QCOMPARE(w->font().pixelSize(), 11);
        QCOMPARE(w->font().weight(), QFont::Normal);
        QVERIFY(!w->font().italic());
        QCOMPARE(w->font().families().value(0), QStringLiteral("Tahoma"));
        QCOMPARE(w->palette().color(QPalette::Window), w->palette().color(QPalette::Button));
        for (QWidget* c : {static_cast<QWidget*>(btn1(*w)), static_cast<QWidget*>(mm1(*w)),
                           static_cast<QWidget*>(mm2(*w))})
            QCOMPARE(c->font(), w->font()); // inherited
    }

    void controls_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("text");
        QTest::newRow("btn1") << "btn1" << QRect(32, 144, 75, 25) << "btn1";
        QTest::newRow("mm1") << "mm1" << QRect(296, 56, 185, 89) << QString();
        QTest::newRow("mm2") << "mm2" << QRect(16, 192, 505, 305) << "mm2";
    }

    void controls() {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);
        auto w = idle_window();
        auto* c = w->findChild<QWidget*>(name);
        QVERIFY(c != nullptr);
        QCOMPARE(c->parentWidget(), w.get());
        QCOMPARE(c->geometry(), geometry);
        QVERIFY(c->isEnabled());
        if (auto* b = qobject_cast<QPushButton*>(c))
            QCOMPARE(b->text(), text);
        if (auto* m = qobject_cast<QPlainTextEdit*>(c); m && !text.isNull())
            QCOMPARE(m->toPlainText(), text);
    }

    void memos_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("scroll_bars");
        QTest::newRow("mm1 without scroll bars") << "mm1" << int(Qt::ScrollBarAlwaysOff);
        QTest::newRow("mm2 with both scroll bars") << "mm2" << int(Qt::ScrollBarAlwaysOn);
    }

    void memos() {
        QFETCH(QString, name);
        QFETCH(int, scroll_bars);
        auto w = idle_window();
        auto* m = w->findChild<QPlainTextEdit*>(name);
        QVERIFY(m != nullptr);
        QVERIFY(!m->isReadOnly());
        QCOMPARE(m->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QCOMPARE(int(m->horizontalScrollBarPolicy()), scroll_bars);
        QCOMPARE(int(m->verticalScrollBarPolicy()), scroll_bars);
    }

    void batch_list_in_mm1() {
        auto w = idle_window();
        const QStringList lines = mm1(*w)->toPlainText().split(u'\n');
        QCOMPARE(lines.size(), 142);
        QCOMPARE(lines.first(), QStringLiteral("1789"));
        QCOMPARE(lines.last(), QStringLiteral("1967"));
        for (const char* absent : {"1798", "1809", "1836", "1887", "1932", "1940"})
            QVERIFY2(!lines.contains(QLatin1StringView(absent)), absent);
    }

    void focus_and_tab_order() {
        auto w = idle_window();
        w->show();
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(btn1(*w)));
        const std::vector<QWidget*> order{mm1(*w), mm2(*w), btn1(*w), mm1(*w)};
        for (QWidget* next : order) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), next);
        }
        // Tab in a text box moved the focus instead of typing a tab.
        QVERIFY(!mm1(*w)->toPlainText().contains(u'\t'));
        QVERIFY(!mm2(*w)->toPlainText().contains(u'\t'));
    }

    void close_timer_closes_at_its_first_tick() {
        auto w = idle_window();
        QCOMPARE(tmr_cierra(*w)->interval(), 100);
        QVERIFY(!tmr_cierra(*w)->isActive());
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QSignalSpy ticks(tmr_cierra(*w), &QTimer::timeout);
        tmr_cierra(*w)->start();
        QTRY_VERIFY_WITH_TIMEOUT(!w->isVisible(), 2000);
        QCOMPARE(ticks.count(), 1);
        QVERIFY(!tmr_cierra(*w)->isActive());
    }

    // What the automatic run's end does to the timer, the boxes and the exit status.
    void automatic_run_outcome_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("revoke_update");
        QTest::addColumn<bool>("timer_armed");
        QTest::addColumn<QString>("box"); // start of the one box's text; null: no box
        QTest::newRow("daily batch") << QStringList{"1800", "DIGI"} << false << true << QString();
        QTest::newRow("batch with records")
            << QStringList{"1789", "DIGI", "ignored"} << false << true << QString();
        QTest::newRow("batch number missing")
            << QStringList{} << false << false << "El número de lote \"\" no es un número";
        QTest::newRow("stage unknown")
            << QStringList{"1789", "digi"} << false << false << "El código de tarea \"digi\"";
        QTest::newRow("records not updated") << QStringList{"1789", "DIGI"} << true << false
                                             << "El lote 1789 no se actualizó por completo.";
    }

    void automatic_run_outcome() {
        QFETCH(QStringList, args);
        QFETCH(bool, revoke_update);
        QFETCH(bool, timer_armed);
        QFETCH(QString, box);
        // The program's account may no longer change stock rows.
        std::optional<hcs::test::RevokedGrant> revoked;
        if (revoke_update)
            revoked.emplace(*admin_, "INSERT, UPDATE");

        TFrm_main w(settings(), args);
        QCOMPARE(tmr_cierra(w)->isActive(), timer_armed);
        QCOMPARE(w.exit_status(),
                 timer_armed ? hcs::app::kExitCompleted : hcs::app::kExitRunFailed);
        if (box.isNull()) {
            QVERIFY2(boxes_.empty(), qPrintable(box_texts().join(" | ")));
        } else {
            QCOMPARE(boxes_.size(), std::size_t{1});
            QCOMPARE(boxes_[0].kind, BoxKind::Standard);
            QVERIFY2(boxes_[0].text.startsWith(box), qPrintable(boxes_[0].text));
            QVERIFY(boxes_[0].text.endsWith(u'.'));
        }
        if (QTest::currentDataTag() == QByteArray("batch with records")) {
            // The log writer reached the stock query object through Frm_main during the run.
            QVERIFY(std::stoi(admin_->scalar("SELECT COUNT(*) FROM Norvelo.logs")) > 0);
        }
    }

    void frm_main_lives_with_the_window() {
        QCOMPARE(hcs::log::Frm_main, nullptr);
        {
            auto w = idle_window();
            QVERIFY(hcs::log::Frm_main != nullptr);
            QCOMPARE(&hcs::log::Frm_main->Qry_tolvaren_tmp(), w->Qry_tolvaren_tmp);
            QVERIFY(w->UniC_tolvaren->connected());
            QVERIFY(w->con_norvelo->connected());
            QVERIFY(w->UniConnection1->connected());
        }
        QCOMPARE(hcs::log::Frm_main, nullptr);
    }

    // A production server that cannot be reached: its failure is shown at creation and again
    // when the automatic run opens it; the creation goes on and the window stays open.
    void production_down_at_creation() {
        hcs::db::Settings s = settings();
        s.production.port = hcs::test::closed_port();
        TFrm_main w(s, QStringList{"1789", "DIGI"});
        QCOMPARE(boxes_.size(), std::size_t{2});
        for (const ErrorBox& b : boxes_) {
            QCOMPARE(b.kind, BoxKind::Standard);
            QVERIFY(!b.text.isEmpty());
        }
        QCOMPARE(boxes_[1].text, boxes_[0].text);
        QVERIFY(!w.con_norvelo->connected());
        QVERIFY(w.UniConnection1->connected());
        QVERIFY(!tmr_cierra(w)->isActive());
        QCOMPARE(w.exit_status(), hcs::app::kExitRunFailed);
        QCOMPARE(std::stoi(admin_->scalar("SELECT COUNT(*) FROM Norvelo.logs")), 0);
    }

    // A stock server that cannot be reached abandons the creation: the constructor throws,
    // nothing is read from the production database and Frm_main is cleared again.
    void stock_server_down_data() {
        QTest::addColumn<bool>("mirror");
        QTest::newRow("UniC_tolvaren") << false;
        QTest::newRow("UniConnection1") << true;
    }

    void stock_server_down() {
        QFETCH(bool, mirror);
        hcs::db::Settings s = settings();
        hcs::db::StockServer& down = mirror ? s.stock_mirror : s.stock;
        down.port = hcs::test::closed_port();
        // A password that the library's text holds by chance leaves that text whole.
        down.password = QStringLiteral("1");
        bool thrown = false;
        try {
            TFrm_main w(s, QStringList{"1789", "DIGI"});
        } catch (const hcs::db::DbError& e) {
            thrown = true;
            const QString named = QStringLiteral("%1 server %2:%3: Can't connect to server on '%2'")
                                      .arg(mirror ? "mirror" : "stock", down.host)
                                      .arg(down.port);
            QVERIFY2(e.message().startsWith(named), qPrintable(e.message()));
        }
        QVERIFY(thrown);
        QCOMPARE(hcs::log::Frm_main, nullptr);
        QVERIFY2(boxes_.empty(), qPrintable(box_texts().join(" | ")));
        QCOMPARE(hcs::test::peer_statement_lines().size(), std::size_t{0});
        QCOMPARE(std::stoi(admin_->scalar("SELECT COUNT(*) FROM Norvelo.logs")), 0);
        for (QWidget* top : QApplication::topLevelWidgets())
            QVERIFY(qobject_cast<TFrm_main*>(top) == nullptr);
    }

    // An error that ends the manual re-run is shown; the window stays open, the button usable,
    // and the exit status stays what the automatic run left.
    void manual_run_error_is_shown() {
        TFrm_main w(settings(), QStringList{"1800", "DIGI"});
        tmr_cierra(w)->stop();
        w.show();
        mm1(w)->setPlainText(QStringLiteral("1850\n\n1860"));
        btn1(w)->click();
        QCOMPARE(boxes_.size(), std::size_t{1});
        QCOMPARE(boxes_[0].kind, BoxKind::Standard);
        QCOMPARE(boxes_[0].owner, &w);
        QVERIFY2(boxes_[0].text.startsWith("El número de lote \"\""), qPrintable(boxes_[0].text));
        const QStringList lines = mm2(w)->toPlainText().split(u'\n');
        QCOMPARE(lines.first(), QStringLiteral("mm2"));
        QCOMPARE(lines.last(), QStringLiteral("Actualizo el lote: "));
        QVERIFY(lines.contains(QStringLiteral("Actualizo el lote: 1850")));
        QVERIFY(!lines.contains(QStringLiteral("Actualizo el lote: 1860")));
        QVERIFY(w.isVisible());
        QVERIFY(btn1(w)->isEnabled());
        QVERIFY(!w.manual_run_active());
        QCOMPARE(w.exit_status(), hcs::app::kExitCompleted);
    }

    // While the re-run lets messages through, the button is disabled, a second press starts
    // nothing and a close request waits until the run has returned.
    void manual_run_defers_a_close_request() {
        TFrm_main w(settings(), QStringList{"1800", "DIGI"});
        tmr_cierra(w)->stop();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        mm1(w)->setPlainText(QStringLiteral("1850"));

        bool seen_running = false, disabled = false, visible_after_close = false;
        QTimer::singleShot(0, &w, [&] {
            seen_running = w.manual_run_active();
            disabled = !btn1(w)->isEnabled();
            btn1(w)->click();
            w.close();
            visible_after_close = w.isVisible();
        });
        btn1(w)->click();

        QVERIFY(seen_running);
        QVERIFY(disabled);
        QVERIFY(visible_after_close);
        QVERIFY(!w.isVisible()); // closed once the run returned
        QVERIFY(boxes_.empty());
        const QStringList lines = mm2(w)->toPlainText().split(u'\n');
        QCOMPARE(lines.count(QStringLiteral("Actualizo el lote: 1850")), 1);
        QVERIFY(lines.contains(QStringLiteral("Actualizo la HC: 700001")));
        QVERIFY(lines.contains(QStringLiteral("Actualizo la HC: 700002")));
    }
};

QTEST_MAIN(FrmMainTest)
#include "frm_main_test.moc"
