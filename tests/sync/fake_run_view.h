#pragma once

// A stand-in for the window in the manual re-run: the batch list and the progress lines as
// the text boxes would hold them, and a hook where the window would let messages through.

#include "sync/manual_run.h"

#include <QStringList>
#include <functional>

namespace hcs::test {

class FakeRunView : public sync::ManualRunView {
public:
    QStringList lines;                  // the batch list, one batch per line
    QStringList progress;               // the lines the run appended
    std::function<void(int)> on_record; // called where messages go through, with their count so far
    int messages = 0;                   // times the run let messages through: once per record

    int line_count() const override { return static_cast<int>(lines.size()); }
    QString line(int n) const override { return lines.value(n); }
    void append_line(const QString& l) override { progress << l; }
    void process_messages() override {
        if (on_record)
            on_record(messages);
        ++messages;
    }
};

} // namespace hcs::test
