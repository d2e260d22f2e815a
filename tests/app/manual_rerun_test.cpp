// The manual re-run as the user starts it: real presses of btn1 on the main window, in-process
// on the offscreen platform, against the private servers of ./test.sh. Each case checks the
// exact lines that mm2 ends up with, the stock rows and log rows the run changed, the error
// box, and the button's state; a press or a close request made while the run lets window
// messages through comes from a timer queued before the press.

#include "admin.h"
#include "app/error_box.h"
#include "app/frm_main.h"
#include "scoped_faults.h"
#include "sync/globals.h"
#include "test_env.h"
#include "window_test.h"

#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QTextCursor>
#include <QTimer>
#include <map>
#include <memory>
#include <string>
#include <vector>

using hcs::app::BoxKind;
using hcs::app::ErrorBox;
using hcs::app::TFrm_main;

namespace {

// How the batch list reaches mm1.
enum Entry : int {
    kSetText,   // setPlainText, as a program would
    kInsert,    // insertPlainText at the cursor of the emptied box
    kPasteKeys, // the clipboard's text, pasted with Ctrl+V
};

QString lote_line(const QString& lote) {
    return QStringLiteral("Actualizo el lote: ") + lote;
}
QString hc_line(const QString& nhc) {
    return QStringLiteral("Actualizo la HC: ") + nhc;
}
QString ojo_line(const QString& nhc, const QString& estado) {
    return QStringLiteral("OJO: No actualicé la HC ") + nhc + QStringLiteral(" a ") + estado;
}
QString update_log(const QString& descripcion) {
    return QStringLiteral("automata|UPD_FROM_NORVELO|") + descripcion;
}

// The records of the seed and what a re-run turns them into.
const QStringList kAct123456 = {QStringLiteral("stock_hcs_act 123456 4 EXP. L=1789"),
                                QStringLiteral("stock_hcs_act 123456 4 EXP. L=1789")};
const QString kLog123456 = update_log(
    QStringLiteral("Actualizo stock_hcs_act HC 123456 de prestado Vintra a EXP. L=1789"));
const QString kAct179000 = QStringLiteral("stock_hcs_act 179000 4 EXP. L=1790");
const QString kLog179000 =
    update_log(QStringLiteral("Actualizo stock_hcs_act HC 179000 de Archivo a EXP. L=1790"));
const QString kAct600001 = QStringLiteral("stock_hcs_act 600001 4 EXP. L=1800");
const QString kLog600001 = update_log(
    QStringLiteral("Actualizo stock_hcs_act HC 600001 de prestado Vintra a EXP. L=1800"));
const QString kPasv700001 = QStringLiteral("stock_hcs_pasv 700001 4 EXP. Beta");
const QString kLog700001 = update_log(
    QStringLiteral("Actualizo stock_hcs_pasv HC 700001 de archivo hospital a EXP. Beta"));

QString not_a_batch_number(const QString& lote) {
    return QStringLiteral("El número de lote \"%1\" no es un número entero válido.").arg(lote);
}

} // namespace

class ManualRerunTest : public hcs::test::WindowTest {
    Q_OBJECT

private:
    std::map<std::string, std::string> stock_before_;

    // A shown window whose automatic run ended at once, without a statement, on the missing
    // batch number: its close timer is not armed, so it stays open for the presses. The peer's
    // statement log then holds only what the presses send.
    std::unique_ptr<TFrm_main> window(hcs::db::Engine engine = settings().engine) {
        hcs::db::Settings s = settings();
        s.engine = engine;
        auto w = std::make_unique<TFrm_main>(s, QStringList{});
        w->show();
        if (!QTest::qWaitForWindowExposed(w.get())) {
            // Presses on a window that is not exposed would test nothing.
            QTest::qFail("the window was not exposed", __FILE__, __LINE__);
            return nullptr;
        }
        boxes_.clear();
        hcs::test::peer_control("clear-log");
        return w;
    }

    static void prod(const std::string& sqlite_statement) {
        hcs::test::peer_control("sql " + sqlite_statement);
    }

    // Production: 1789 without volume (123456), 1790 (179000), 1800 daily (600001), 1850 with
    // the volumes Alfa and Beta (700001), 1900 without records, 1901 (400004), 1902 (999999).
    // Stock: 123456 in step 1 with a second row at 4, 179000 in step 4, 600001 in step 1,
    // 700001 in step 5, 400004 with every row at 4, 999999 nowhere.
    void seed() {
        for (const char* t : {"loteado", "lotes", "lotesvolumen", "Volumen"})
            prod(std::string("DELETE FROM ") + t);
        prod("INSERT INTO loteado (Numlote, NHC, NumCaja, es_norvelo, Incidencia) VALUES "
             "(1789, '123456', 'B1', 1, NULL), (1790, '179000', 'B2', 1, NULL), "
             "(1800, '600001', 'B3', 1, NULL), (1850, '700001', 'B4', 1, NULL), "
             "(1901, '400004', 'B5', 1, NULL), (1902, '999999', 'B6', 1, NULL)");
        prod("INSERT INTO lotes (idlote, DAT) VALUES (1800, 'NorveloDiario'), (1850, 'Norvelo')");
        prod("INSERT INTO Volumen (idvolumen, nombre) VALUES (1, 'Alfa'), (2, 'Beta')");
        prod("INSERT INTO lotesvolumen (idlote, idvolumen) VALUES (1850, 1), (1850, 2)");
        const char* columns = " (nhc, caja, fecha_hora, activo, estado) VALUES ";
        admin_->exec(std::string("INSERT INTO Norvelo.stock_hcs_act") + columns +
                     "('123456', 'C1', '2020-01-02 03:04:05', 12, 'Prestado'), "
                     "('123456', 'C1', '2020-01-02 03:04:05', 4, 'Viejo'), "
                     "('179000', 'C2', '2020-01-02 03:04:05', 1, 'Archivo'), "
                     "('600001', 'C3', '2020-01-02 03:04:05', 3, 'Prep'), "
                     "('400004', 'C4', '2020-01-02 03:04:05', 4, 'Exp')");
        admin_->exec(std::string("INSERT INTO Norvelo.stock_hcs_pasv") + columns +
                     "('700001', 'C5', '2020-01-02 03:04:05', 5, 'Hospital'), "
                     "('400004', 'C4', '2020-01-02 03:04:05', 4, 'Exp')");
    }

    // Every stock row by table and id, as "<table> <nhc> <activo> <estado>".
    std::map<std::string, std::string> stock_rows() {
        std::map<std::string, std::string> out;
        for (const char* table : {"stock_hcs_act", "stock_hcs_pasv"})
            for (const hcs::test::Row& r :
                 admin_->query(std::string("SELECT id, nhc, activo, estado FROM Norvelo.") + table))
                out[std::string(table) + "#" + r[0].value_or("")] =
                    std::string(table) + " " + r[1].value_or("NULL") + " " + r[2].value_or("NULL") +
                    " " + r[3].value_or("NULL");
        return out;
    }

    // The rows that differ from the seed, in table and id order; a row that is new (an
    // insert) shows up here as well, one that is gone as "gone: ...".
    QStringList changed_rows() {
        QStringList out;
        const auto after = stock_rows();
        for (const auto& [key, row] : after) {
            auto it = stock_before_.find(key);
            if (it == stock_before_.end() || it->second != row)
                out << QString::fromStdString(row);
        }
        for (const auto& [key, row] : stock_before_)
            if (!after.count(key))
                out << QStringLiteral("gone: ") + QString::fromStdString(row);
        return out;
    }

    // The log rows, oldest first, as "<usuario>|<tipo_mensaje>|<descripcion>"; a row without
    // its timestamp text is marked.
    QStringList log_rows() {
        QStringList out;
        for (const hcs::test::Row& r : admin_->query("SELECT usuario, tipo_mensaje, descripcion, "
                                                     "fecha_hora FROM Norvelo.logs ORDER BY id"))
            out << QString::fromStdString(r[0].value_or("NULL") + "|" + r[1].value_or("NULL") +
                                          "|" + r[2].value_or("NULL") +
                                          (r[3] ? "" : " (no fecha_hora)"));
        return out;
    }

    static QString mm2_text(const QStringList& run_lines) {
        return (QStringList{QStringLiteral("mm2")} + run_lines).join(u'\n');
    }

    static void press(TFrm_main& w) { QTest::mouseClick(btn1(w), Qt::LeftButton); }

private slots:
    void initTestCase() {
        if (!start_suite())
            QSKIP("needs the private servers of ./test.sh");
    }

    void init() {
        reset_servers();
        seed();
        hcs::test::peer_control("clear-log");
        stock_before_ = stock_rows();
    }

    void cleanupTestCase() { end_suite(); }

    // One press over a batch list of each shape. `box` is the whole text of the one error box,
    // or null when the run must end without one.
    void list_shapes_data() {
        QTest::addColumn<int>("engine");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("entry");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QStringList>("changes");
        QTest::addColumn<QStringList>("logs");
        // Each row on both engines: the lines, rows and log rows are the same.
        for (const hcs::db::Engine engine : {hcs::db::Engine::PerRecord, hcs::db::Engine::Batch}) {
            const auto row = [&](const char* name) -> QTestData& {
                return QTest::newRow(qPrintable(QString::fromUtf8(name) +
                                                (engine == hcs::db::Engine::Batch
                                                     ? QStringLiteral(", batch engine")
                                                     : QStringLiteral(", per-record engine"))))
                       << int(engine);
            };
            const QString none;
            const QString empty_batch = not_a_batch_number(QString());

            row("empty list: nothing appended") << QString() << int(kSetText) << QStringList{}
                                                << none << QStringList{} << QStringList{};
            row("1789 example: no volume, record found by step 1")
                << "1789" << int(kSetText) << QStringList{lote_line("1789"), hc_line("123456")}
                << none << kAct123456 << QStringList{kLog123456};
            row("ends in one line break: no extra batch")
                << "1789\n"
                << int(kSetText) << QStringList{lote_line("1789"), hc_line("123456")} << none
                << kAct123456 << QStringList{kLog123456};
            row("ends in two line breaks: an empty batch ends the run")
                << "1789\n\n"
                << int(kSetText) << QStringList{lote_line("1789"), hc_line("123456"), lote_line("")}
                << empty_batch << kAct123456 << QStringList{kLog123456};
            row("empty line in the middle ends the run there")
                << "1900\n\n1789" << int(kSetText) << QStringList{lote_line("1900"), lote_line("")}
                << empty_batch << QStringList{} << QStringList{};
            row("daily batch processed like any other")
                << "1800" << int(kSetText) << QStringList{lote_line("1800"), hc_line("600001")}
                << none << QStringList{kAct600001} << QStringList{kLog600001};
            row("batch without records: only its line")
                << "1900" << int(kSetText) << QStringList{lote_line("1900")} << none
                << QStringList{} << QStringList{};
            row("record with every row at 4: found by no step")
                << "1901" << int(kSetText)
                << QStringList{lote_line("1901"), hc_line("400004"),
                               ojo_line("400004", "EXP. L=1901")}
                << none << QStringList{} << QStringList{};
            row("record in neither stock table: nothing inserted")
                << "1902" << int(kSetText)
                << QStringList{lote_line("1902"), hc_line("999999"),
                               ojo_line("999999", "EXP. L=1902")}
                << none << QStringList{} << QStringList{};
            row("volumes Alfa and Beta: the greatest name")
                << "1850" << int(kSetText) << QStringList{lote_line("1850"), hc_line("700001")}
                << none << QStringList{kPasv700001} << QStringList{kLog700001};
            row("two batches, each with its own status text")
                << "1850\n1789" << int(kSetText)
                << QStringList{lote_line("1850"), hc_line("700001"), lote_line("1789"),
                               hc_line("123456")}
                << none << QStringList{kAct123456[0], kAct123456[1], kPasv700001}
                << QStringList{kLog700001, kLog123456};
            row("negative whole number: a batch without records")
                << "-1789" << int(kSetText) << QStringList{lote_line("-1789")} << none
                << QStringList{} << QStringList{};

            // The text box turns CR LF (and a lone CR) into one line break of its own, so no batch
            // line carries a CR, whichever way the text came in.
            const QStringList crlf_lines{lote_line("1789"), hc_line("123456"), lote_line("1790"),
                                         hc_line("179000")};
            const QStringList crlf_changes{kAct123456[0], kAct123456[1], kAct179000};
            const QStringList crlf_logs{kLog123456, kLog179000};
            row("CR LF set as text") << "1789\r\n1790" << int(kSetText) << crlf_lines << none
                                     << crlf_changes << crlf_logs;
            row("CR LF inserted at the cursor") << "1789\r\n1790" << int(kInsert) << crlf_lines
                                                << none << crlf_changes << crlf_logs;
            row("CR LF pasted with Ctrl+V")
                << "1789\r\n1790\r\n"
                << int(kPasteKeys) << crlf_lines << none << crlf_changes << crlf_logs;
            row("lone CR set as text")
                << "1789\r1790" << int(kSetText) << crlf_lines << none << crlf_changes << crlf_logs;

            // A line that is not a whole number ends the run at that line, before any statement of
            // its own: the database never sees it, even where it would take it as a number.
            row("trailing space") << "1900\n1789 \n1789" << int(kSetText)
                                  << QStringList{lote_line("1900"), lote_line("1789 ")}
                                  << not_a_batch_number("1789 ") << QStringList{} << QStringList{};
            row("leading space pasted")
                << " 1789" << int(kPasteKeys) << QStringList{lote_line(" 1789")}
                << not_a_batch_number(" 1789") << QStringList{} << QStringList{};
            row("letters") << "17a9\n1789" << int(kSetText) << QStringList{lote_line("17a9")}
                           << not_a_batch_number("17a9") << QStringList{} << QStringList{};
            row("tab inside the line")
                << "1789\t" << int(kInsert) << QStringList{lote_line("1789\t")}
                << not_a_batch_number("1789\t") << QStringList{} << QStringList{};
        }
    }

    void list_shapes() {
        QFETCH(int, engine);
        QFETCH(QString, text);
        QFETCH(int, entry);
        QFETCH(QStringList, lines);
        QFETCH(QString, box);
        QFETCH(QStringList, changes);
        QFETCH(QStringList, logs);

        auto w = window(hcs::db::Engine(engine));
        QVERIFY(w);
        switch (entry) {
        case kSetText:
            mm1(*w)->setPlainText(text);
            break;
        case kInsert:
            mm1(*w)->clear();
            mm1(*w)->insertPlainText(text);
            break;
        case kPasteKeys:
            mm1(*w)->clear();
            QGuiApplication::clipboard()->setText(text);
            QTest::keyClick(mm1(*w), Qt::Key_V, Qt::ControlModifier);
            break;
        }
        // What the box holds: its own line breaks in place of CR LF and CR.
        QCOMPARE(mm1(*w)->toPlainText(), QString(text)
                                             .replace(QStringLiteral("\r\n"), QStringLiteral("\n"))
                                             .replace(u'\r', u'\n'));
        hcs::sync::lote = QStringLiteral("antes");
        hcs::sync::tarea = QStringLiteral("DIGI");

        press(*w);

        QCOMPARE(mm2(*w)->toPlainText(), mm2_text(lines));
        if (box.isNull()) {
            QVERIFY2(boxes_.empty(), qPrintable(box_texts().join(" | ")));
        } else {
            QCOMPARE(boxes_.size(), std::size_t{1});
            QCOMPARE(boxes_[0].kind, BoxKind::Standard);
            QCOMPARE(boxes_[0].owner, w.get());
            QCOMPARE(boxes_[0].text, box);
        }
        QCOMPARE(changed_rows(), changes);
        QCOMPARE(log_rows(), logs);

        // The globals hold the last batch line started and the fixed stage.
        const QStringList started = lines.filter(QRegularExpression("^Actualizo el lote: "));
        if (started.isEmpty()) {
            QCOMPARE(hcs::sync::lote, QStringLiteral("antes"));
            QCOMPARE(hcs::sync::tarea, QStringLiteral("DIGI"));
        } else {
            QCOMPARE(hcs::sync::lote, started.last().mid(lote_line("").size()));
            QCOMPARE(hcs::sync::tarea, QStringLiteral("EXPOR"));
        }

        // No daily-batch lookup, no box-number lookup, and no CR in any statement or value.
        for (const std::string& s : hcs::test::peer_statement_lines()) {
            QVERIFY2(s.find("NorveloDiario") == std::string::npos, s.c_str());
            QVERIFY2(s.find("NumCaja") == std::string::npos, s.c_str());
            QVERIFY2(s.find("\\r") == std::string::npos, s.c_str());
        }

        QVERIFY(btn1(*w)->isEnabled());
        QVERIFY(!w->manual_run_active());
        QVERIFY(w->isVisible());
    }

    // Stock statements refused for real (the program's account loses a privilege before the
    // window connects): the run goes on to the next record and the next batch.
    void stock_statement_refused_data() {
        QTest::addColumn<QString>("privilege");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("changes");
        QTest::newRow("log row refused: changed, not logged")
            << "INSERT" << QStringList{lote_line("1789"),
                                       hc_line("123456"),
                                       "OJO: No registré en logs el cambio de la HC 123456",
                                       lote_line("1800"),
                                       hc_line("600001"),
                                       "OJO: No registré en logs el cambio de la HC 600001"}
            << QStringList{kAct123456[0], kAct123456[1], kAct600001};
        QTest::newRow("update refused: not changed")
            << "UPDATE"
            << QStringList{lote_line("1789"), hc_line("123456"), ojo_line("123456", "EXP. L=1789"),
                           lote_line("1800"), hc_line("600001"), ojo_line("600001", "EXP. L=1800")}
            << QStringList{};
    }

    void stock_statement_refused() {
        QFETCH(QString, privilege);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, changes);
        const hcs::test::RevokedGrant revoked(*admin_, privilege.toStdString());

        auto w = window();
        QVERIFY(w);
        mm1(*w)->setPlainText(QStringLiteral("1789\n1800"));
        press(*w);

        QCOMPARE(mm2(*w)->toPlainText(), mm2_text(lines));
        QVERIFY2(boxes_.empty(), qPrintable(box_texts().join(" | ")));
        QCOMPARE(changed_rows(), changes);
        QCOMPARE(log_rows(), QStringList{});
    }

    // The keys that press the focused button, as the platform convention has it, and one
    // that does not.
    void keys_on_the_focused_button_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("presses");
        QTest::newRow("Space") << int(Qt::Key_Space) << int(Qt::NoModifier) << true;
        QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier) << true;
        QTest::newRow("Enter on the keypad")
            << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << true;
        QTest::newRow("Ctrl+Return") << int(Qt::Key_Return) << int(Qt::ControlModifier) << false;
    }

    void keys_on_the_focused_button() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, presses);
        auto w = window();
        QVERIFY(w);
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        mm1(*w)->setPlainText(QStringLiteral("1789"));
        btn1(*w)->setFocus();
        QTest::keyClick(btn1(*w), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        const QStringList run{lote_line("1789"), hc_line("123456")};
        QCOMPARE(mm2(*w)->toPlainText(), mm2_text(presses ? run : QStringList{}));
        QCOMPARE(changed_rows(), presses ? kAct123456 : QStringList{});
        QCOMPARE(mm1(*w)->toPlainText(), QStringLiteral("1789"));
        QVERIFY(btn1(*w)->hasFocus());
    }

    // The second run's lines follow the first run's; the second press is made with the
    // keyboard, and the focus is back on the button afterwards. On both engines.
    void two_presses_in_a_row_data() {
        QTest::addColumn<int>("engine");
        QTest::newRow("per-record engine") << int(hcs::db::Engine::PerRecord);
        QTest::newRow("batch engine") << int(hcs::db::Engine::Batch);
    }

    void two_presses_in_a_row() {
        QFETCH(int, engine);
        auto w = window(hcs::db::Engine(engine));
        QVERIFY(w);
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        mm1(*w)->setPlainText(QStringLiteral("1789"));

        press(*w);
        btn1(*w)->setFocus();
        QVERIFY(btn1(*w)->hasFocus());
        QTest::keyClick(btn1(*w), Qt::Key_Space);

        // By the second run the record's rows are at 4 already, so no step finds it.
        QCOMPARE(mm2(*w)->toPlainText(),
                 mm2_text({lote_line("1789"), hc_line("123456"), lote_line("1789"),
                           hc_line("123456"), ojo_line("123456", "EXP. L=1789")}));
        QVERIFY(boxes_.empty());
        QCOMPARE(changed_rows(), kAct123456);
        QCOMPARE(log_rows(), QStringList{kLog123456});
        QVERIFY(btn1(*w)->isEnabled());
        QVERIFY(btn1(*w)->hasFocus());
    }

    // A press by mouse and by keyboard from inside the run, while it lets messages through
    // after its first record line, starts nothing: the button is disabled for the run.
    void press_during_a_run_starts_nothing() {
        auto w = window();
        QVERIFY(w);
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        mm1(*w)->setPlainText(QStringLiteral("1789\n1850"));

        bool fired = false, running = false, enabled = true;
        QStringList lines_then;
        QTimer::singleShot(0, w.get(), [&] {
            fired = true;
            running = w->manual_run_active();
            enabled = btn1(*w)->isEnabled();
            lines_then = mm2(*w)->toPlainText().split(u'\n');
            QTest::mouseClick(btn1(*w), Qt::LeftButton);
            QTest::keyClick(btn1(*w), Qt::Key_Space);
        });
        press(*w);

        QVERIFY(fired);
        QVERIFY(running);
        QVERIFY(!enabled);
        // The lines so far were already in the box when messages went through.
        QCOMPARE(lines_then, (QStringList{"mm2", lote_line("1789"), hc_line("123456")}));
        QCOMPARE(mm2(*w)->toPlainText(), mm2_text({lote_line("1789"), hc_line("123456"),
                                                   lote_line("1850"), hc_line("700001")}));
        QVERIFY(boxes_.empty());
        QCOMPARE(changed_rows(), (QStringList{kAct123456[0], kAct123456[1], kPasv700001}));
        QCOMPARE(log_rows(), (QStringList{kLog123456, kLog700001}));
        QVERIFY(btn1(*w)->isEnabled());
        QVERIFY(!w->manual_run_active());
    }

    // A run started from the keyboard, and the user presses Space again to press the button
    // again, with the list's cursor at its end as after typing the list. The press must start
    // nothing and change nothing. Disabling the focused button hands the focus on to mm1, so
    // the key types a blank into the batch list instead: the second batch then reads "1850 "
    // and ends the run with the error box.
    void keyboard_press_during_a_run_leaves_the_list_alone() {
        auto w = window();
        QVERIFY(w);
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        const QString list = QStringLiteral("1789\n1850");
        mm1(*w)->setPlainText(list);
        mm1(*w)->moveCursor(QTextCursor::End);
        btn1(*w)->setFocus();

        QTimer::singleShot(0, w.get(), [&] {
            if (QWidget* f = QApplication::focusWidget())
                QTest::keyClick(f, Qt::Key_Space);
        });
        QTest::keyClick(btn1(*w), Qt::Key_Space);

        QCOMPARE(mm1(*w)->toPlainText(), list);
        QCOMPARE(mm2(*w)->toPlainText(), mm2_text({lote_line("1789"), hc_line("123456"),
                                                   lote_line("1850"), hc_line("700001")}));
        QCOMPARE(box_texts(), QStringList{});
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(btn1(*w)));
    }

    // The user edits mm1 while the run lets messages through: the number of lines stays the
    // one taken at the start, each line is read when its batch starts, and a line that is gone
    // reads as an empty batch, which ends the run.
    void batch_list_edited_during_a_run() {
        auto w = window();
        QVERIFY(w);
        mm1(*w)->setPlainText(QStringLiteral("1789\n1850\n1800"));
        QTimer::singleShot(0, w.get(),
                           [&] { mm1(*w)->setPlainText(QStringLiteral("1789\n1790")); });
        press(*w);

        QCOMPARE(mm2(*w)->toPlainText(),
                 mm2_text({lote_line("1789"), hc_line("123456"), lote_line("1790"),
                           hc_line("179000"), lote_line("")}));
        QCOMPARE(box_texts(), QStringList{not_a_batch_number(QString())});
        QCOMPARE(changed_rows(), (QStringList{kAct123456[0], kAct123456[1], kAct179000}));
        QCOMPARE(log_rows(), (QStringList{kLog123456, kLog179000}));
    }

    // The production server goes away for real during the first batch (new connections
    // refused, the open one dropped): the next batch's lookup fails, which ends the run with
    // the error box; what was done stays. A press while it is still away fails to connect; with
    // the server back, the next press continues the interrupted one from its journal: the first
    // line's record, finished then, is neither written nor looked up again.
    void production_lost_ends_the_run() {
        auto w = window();
        QVERIFY(w);
        mm1(*w)->setPlainText(QStringLiteral("1789\n1850\n1800"));
        auto restore = qScopeGuard([] { hcs::test::peer_control("accept"); });
        QTimer::singleShot(0, w.get(), [] {
            hcs::test::peer_control("refuse");
            hcs::test::peer_control("drop");
        });
        press(*w);

        const QStringList first_run{lote_line("1789"), hc_line("123456"), lote_line("1850")};
        QCOMPARE(mm2(*w)->toPlainText(), mm2_text(first_run));
        QCOMPARE(boxes_.size(), std::size_t{1});
        QCOMPARE(boxes_[0].kind, BoxKind::Standard);
        QCOMPARE(boxes_[0].owner, w.get());
        QVERIFY(!boxes_[0].text.isEmpty());
        QCOMPARE(changed_rows(), kAct123456);
        QCOMPARE(log_rows(), QStringList{kLog123456});
        QVERIFY(btn1(*w)->isEnabled());
        QVERIFY(!w->manual_run_active());
        QVERIFY(w->isVisible());

        // Still refused: the connection that the failure closed cannot be opened again, so
        // the run ends at its first batch.
        boxes_.clear();
        press(*w);
        const QStringList second_run{lote_line("1789")};
        QCOMPARE(mm2(*w)->toPlainText(), mm2_text(first_run + second_run));
        QCOMPARE(boxes_.size(), std::size_t{1});
        QVERIFY(!boxes_[0].text.isEmpty());
        QCOMPARE(changed_rows(), kAct123456);
        QVERIFY(btn1(*w)->isEnabled());

        hcs::test::peer_control("accept");
        boxes_.clear();
        press(*w);
        QCOMPARE(mm2(*w)->toPlainText(),
                 mm2_text(first_run + second_run +
                          QStringList{lote_line("1789"), hc_line("123456"), lote_line("1850"),
                                      hc_line("700001"), lote_line("1800"), hc_line("600001")}));
        QVERIFY2(boxes_.empty(), qPrintable(box_texts().join(" | ")));
        QCOMPARE(changed_rows(),
                 (QStringList{kAct123456[0], kAct123456[1], kAct600001, kPasv700001}));
        QCOMPARE(log_rows(), (QStringList{kLog123456, kLog700001, kLog600001}));
    }

    // A close request during the run, inside the application's message loop as in the
    // program: the run goes on through every line, the window stays until the run has
    // returned (after its error box, if any), then closes, and the loop ends at once.
    void close_during_a_run_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("box");
        QTest::newRow("run ends normally") << "1789\n1850"
                                           << QStringList{lote_line("1789"), hc_line("123456"),
                                                          lote_line("1850"), hc_line("700001")}
                                           << false;
        QTest::newRow("run ends with an error")
            << "1789\n1850\n\n1800"
            << QStringList{lote_line("1789"), hc_line("123456"), lote_line("1850"),
                           hc_line("700001"), lote_line("")}
            << true;
    }

    void close_during_a_run() {
        QFETCH(QString, text);
        QFETCH(QStringList, lines);
        QFETCH(bool, box);
        auto w = window();
        QVERIFY(w);
        mm1(*w)->setPlainText(text);

        bool running = false, visible_after_close = false, hidden_at_box = false;
        int lines_at_close = 0;
        hcs::app::set_error_box_hook([&](const ErrorBox& b) {
            boxes_.push_back(b);
            hidden_at_box = !w->isVisible();
        });
        auto restore_hook = qScopeGuard([this] { record_boxes(); });
        QTimer::singleShot(0, w.get(), [&] {
            // Queued first, so that it fires in the run's first pass of messages.
            QTimer::singleShot(0, w.get(), [&] {
                running = w->manual_run_active();
                w->close();
                visible_after_close = w->isVisible();
                lines_at_close = int(mm2(*w)->toPlainText().split(u'\n').size());
            });
            press(*w);
        });
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(20000);

        QCOMPARE(QApplication::exec(), 0);

        QVERIFY(running);
        QVERIFY(visible_after_close);
        QCOMPARE(lines_at_close, 3); // "mm2", the batch line, the record line
        QVERIFY(!w->isVisible());
        QCOMPARE(mm2(*w)->toPlainText(), mm2_text(lines));
        QCOMPARE(boxes_.size(), std::size_t(box ? 1 : 0));
        QVERIFY(!hidden_at_box);
    }
};

QTEST_MAIN(ManualRerunTest)
#include "manual_rerun_test.moc"
