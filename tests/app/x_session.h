#pragma once

// A private X server (Xvfb) for running the program in a real window, and what a test needs
// to watch and answer its windows there: every top-level window that gets mapped is recorded
// with its name and geometry as it appears, so that a window that lives only a moment is seen
// too.

#include <QProcess>
#include <QRect>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace hcs::test {

struct SeenWindow {
    unsigned long id = 0;
    QString name;       // _NET_WM_NAME (UTF-8), else WM_NAME
    QRect geometry;     // relative to the root window, when it was mapped
    bool mapped = true; // still mapped now
};

class XSession {
public:
    // Starts Xvfb on a free display number; nullptr with `why` filled when it cannot.
    static std::unique_ptr<XSession> start(QString* why);
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    QString display_name() const { return display_name_; } // ":N"

    // Forgets the windows seen so far.
    void clear_seen();
    // Takes in the events that have arrived; call it often while a program runs.
    void poll();
    const std::vector<SeenWindow>& seen() const { return seen_; }
    std::vector<SeenWindow> seen_named(const QString& name) const;

    // Polls until a mapped window satisfies `match`, until `timeout` has passed, or until
    // `keep_waiting` (when given) says there is no point any longer.
    std::optional<SeenWindow> wait_for(const std::function<bool(const SeenWindow&)>& match,
                                       std::chrono::milliseconds timeout,
                                       const std::function<bool()>& keep_waiting = {});
    // Polls until window `id` is no longer mapped.
    bool wait_unmapped(unsigned long id, std::chrono::milliseconds timeout);

    // Gives window `id` the keyboard focus and presses `key` (an xdotool key name).
    bool press_key(unsigned long id, const QString& key);
    // Asks window `id` to close, as a window manager does for its close button.
    void request_close(unsigned long id);
    // Saves what window `id` shows into the image file `path`.
    bool screenshot(unsigned long id, const QString& path);

private:
    XSession() = default;
    QString name_of(unsigned long id);

    QProcess xvfb_;
    QString display_name_;
    void* display_ = nullptr; // Display*
    std::vector<SeenWindow> seen_;
};

} // namespace hcs::test
