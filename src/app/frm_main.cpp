#include "frm_main.h"

#include "batch_list.h"
#include "db/db_error.h"
#include "error_box.h"
#include "error_text.h"
#include "job_log.h"
#include "log/log_host.h"
#include "stop_signals.h"
#include "sync/automatic_run.h"
#include "sync/manual_run.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFont>
#include <QKeyEvent>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <stdexcept>

namespace hcs::app {

namespace {

constexpr int kClientWidth = 659;
constexpr int kClientHeight = 522;
constexpr int kCloseTimerMs = 100;

// Tahoma, 11 pixels (8 points at 96 dots per inch), regular; a sans-serif face of similar
// metrics where Tahoma is not installed.
QFont design_font() {
    QFont font(QStringLiteral("Tahoma"));
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    return font;
}

// A push button that Enter and Return press while it has the focus, as Space does: the
// platform convention for a focused button in a window, where Qt leaves them to dialogs.
class PushButton final : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
        const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
        if (!enter || mods != Qt::NoModifier) {
            QPushButton::keyPressEvent(event);
            return;
        }
        event->accept();
        if (!event->isAutoRepeat() && isEnabled())
            click();
    }
};

QPlainTextEdit* memo(QWidget* parent, const char* name, const QRect& geometry,
                     Qt::ScrollBarPolicy scroll_bars, const QString& text) {
    auto* m = new QPlainTextEdit(parent);
    m->setObjectName(QLatin1StringView(name));
    m->setGeometry(geometry);
    m->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m->setHorizontalScrollBarPolicy(scroll_bars);
    m->setVerticalScrollBarPolicy(scroll_bars);
    m->setTabChangesFocus(true); // Tab moves on to the next control, as in every other box
    m->setPlainText(text);
    return m;
}

} // namespace

// The log writer reaches the shared stock query object through this while a run is going on.
class TFrm_main::LogHostAdapter final : public log::LogHost {
public:
    explicit LogHostAdapter(TFrm_main& w) : w_(w) {}
    db::StockQuery& Qry_tolvaren_tmp() override {
        // The window is Frm_main from the start of its creation, and the query object is made
        // early in it, before anything that writes a log row: reaching this is a fault of the
        // program, not of a run. insert_log catches it as any other failure.
        if (!w_.Qry_tolvaren_tmp)
            throw std::logic_error("Qry_tolvaren_tmp used before the window made it");
        return *w_.Qry_tolvaren_tmp;
    }

private:
    TFrm_main& w_;
};

// The window operations that the manual re-run uses.
class TFrm_main::ManualRunViewAdapter final : public sync::ManualRunView {
public:
    explicit ManualRunViewAdapter(TFrm_main& w) : w_(w) {}
    int line_count() const override { return text_line_count(w_.mm1->toPlainText()); }
    QString line(int n) const override { return text_line(w_.mm1->toPlainText(), n); }
    void append_line(const QString& text) override { w_.mm2->appendPlainText(text); }
    void process_messages() override { QCoreApplication::processEvents(QEventLoop::AllEvents); }

private:
    TFrm_main& w_;
};

TFrm_main::TFrm_main(const db::Settings& settings, QStringList args, QWidget* parent,
                     QString* failed_connection, bool fresh)
    : QWidget(parent), args_(std::move(args)), log_host_(std::make_unique<LogHostAdapter>(*this)),
      run_view_(std::make_unique<ManualRunViewAdapter>(*this)) {
    log::Frm_main = log_host_.get();
    QString ignored;
    try {
        create_members(settings, fresh);
        connect_at_load(failed_connection != nullptr ? *failed_connection : ignored);
        // Once per run, before the run: what crosses the network in clear.
        for (const QString& line : connections_->link_warnings(settings))
            job_line(line);
    } catch (...) {
        // The creation is abandoned; the members made so far are destroyed with the window,
        // which closes any connection already open.
        log::Frm_main = nullptr;
        throw;
    }
    FormCreate();
}

TFrm_main::~TFrm_main() {
    if (log::Frm_main == log_host_.get())
        log::Frm_main = nullptr;
}

void TFrm_main::create_members(const db::Settings& settings, bool fresh) {
    setObjectName(QStringLiteral("Frm_main"));
    setWindowTitle(QStringLiteral("Actualización HCs Bexora Norvelo"));
    resize(kClientWidth, kClientHeight);
    move(0, 0);
    setFont(design_font());
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Button));
    setPalette(palette);
    setAutoFillBackground(true);

    btn1 = new PushButton(QStringLiteral("btn1"), this);
    btn1->setObjectName(QStringLiteral("btn1"));
    btn1->setGeometry(32, 144, 75, 25);
    connect(btn1, &QPushButton::clicked, this, &TFrm_main::btn1Click);

    mm1 = memo(this, "mm1", QRect(296, 56, 185, 89), Qt::ScrollBarAlwaysOff, initial_batch_list());
    mm2 = memo(this, "mm2", QRect(16, 192, 505, 305), Qt::ScrollBarAlwaysOn, QStringLiteral("mm2"));

    setTabOrder(btn1, mm1);
    setTabOrder(mm1, mm2);
    btn1->setFocus(); // taken when the window first becomes active

    connections_ = std::make_unique<Connections>(settings);
    UniC_tolvaren = &connections_->UniC_tolvaren;
    Qry_tolvaren_tmp = &connections_->Qry_tolvaren_tmp;
    con_norvelo = &connections_->con_norvelo;
    qry_sql_server = &connections_->qry_sql_server;

    tmr_cierra = new QTimer(this);
    tmr_cierra->setObjectName(QStringLiteral("tmr_cierra"));
    tmr_cierra->setInterval(kCloseTimerMs);
    connect(tmr_cierra, &QTimer::timeout, this, &TFrm_main::tmr_cierraTimer);

    qry_sql_server_2 = &connections_->qry_sql_server_2;
    UniConnection1 = &connections_->UniConnection1;

    run_context_.emplace(connections_->run_context(settings, fresh, &stop_request(), job_line));
    run_context_->options.complete_later = true;
}

void TFrm_main::connect_at_load(QString& failed_connection) {
    // A production connection that fails is shown; the automatic run opens it again first
    // thing, and reports it once more if it fails.
    connections_->open(failed_connection,
                       [](const db::DbError& e) { show_standard_error(e.message()); });
}

void TFrm_main::FormCreate() {
    const sync::RunSummary summary = sync::automatic_run(*run_context_, args_);
    if (summary.stopped) {
        stopped(summary);
        return;
    }
    // The summary line is for the job's log, the last line of the run; the window shows
    // nothing of it.
    if (summary.clean()) {
        job_line(sync::summary_line(summary));
        completion_ = summary.completion;
        tmr_cierra->start();
        return;
    }
    exit_status_ = summary.not_started == u"journal" ? kExitStartFailed : kExitRunFailed;
    show_standard_error(run_end_text(summary));
    job_line(sync::summary_line(summary));
}

void TFrm_main::complete_journal() {
    if (completion_)
        completion_->complete();
    completion_.reset();
}

void TFrm_main::stopped(const sync::RunSummary& summary) {
    job_line(sync::summary_line(summary));
    exit_status_ = kExitStopped;
    // Closed from the message loop: during the creation the window is not shown yet.
    QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void TFrm_main::stop_signalled() {
    if (!manual_run_active_)
        close();
}

void TFrm_main::btn1Click() {
    if (manual_run_active_)
        return;
    const bool had_focus = btn1->hasFocus();
    manual_run_active_ = true;
    // A second press must not start a run inside this one. Disabling the focused button would
    // hand the focus to mm1, where a key meant for the button would edit batches not yet run.
    if (had_focus)
        btn1->clearFocus();
    btn1->setEnabled(false);
    QString error;
    bool failed = false;
    try {
        const sync::RunSummary summary = sync::manual_run(*run_context_, *run_view_);
        if (summary.stopped)
            stopped(summary);
    } catch (const std::exception& e) {
        failed = true;
        error = error_message(e);
    }
    btn1->setEnabled(true);
    if (had_focus && isActiveWindow())
        btn1->setFocus();
    manual_run_active_ = false;

    if (failed)
        show_standard_error(error, this);
    if (close_requested_) {
        close_requested_ = false;
        close();
    }
}

void TFrm_main::tmr_cierraTimer() {
    tmr_cierra->stop();
    close();
}

void TFrm_main::closeEvent(QCloseEvent* event) {
    if (manual_run_active_) {
        // Honoured once the run has returned (btn1Click).
        close_requested_ = true;
        event->ignore();
        return;
    }
    event->accept();
}

} // namespace hcs::app
