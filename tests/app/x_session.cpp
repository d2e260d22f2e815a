/*
 * Launches Xvfb as a child process and keeps an Xlib connection to it that listens on the root
 * window. Map, unmap and destroy events wait on that connection until poll() turns them into
 * entries of seen_, which the waiting and lookup methods then read. Entries stay after their
 * window has gone, with mapped set to false, until clear_seen() drops them. Keys and screenshots
 * go through the external tools xdotool and import, pointed at the same display by DISPLAY.
 */
#include "x_session.h"

#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QThread>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace hcs::test {

namespace {

Display* dpy(void* d) {
    return static_cast<Display*>(d);
}

// Windows go away between an event and the question about them; such errors are expected.
int ignore_x_errors(Display*, XErrorEvent*) {
    // Xlib's default handler would end the whole test process on such an error; returning lets the
    // failed call report through its own result.
    return 0;
}

// Pause between two polls. A timeout is checked only after a poll, so one of 12 ms gives up at
// about 15 ms, on the fourth poll.
constexpr std::chrono::milliseconds kPollStep{5};

} // namespace

std::unique_ptr<XSession> XSession::start(QString* why) {
    // Each early return below destroys this object, and its destructor stops an Xvfb that is
    // already running.
    std::unique_ptr<XSession> s(new XSession);
    s->xvfb_.setProgram(QStringLiteral("Xvfb"));
    // With -displayfd 1 Xvfb picks a free display itself and writes its number and a newline to
    // standard output once it is ready.
    s->xvfb_.setArguments({"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    s->xvfb_.setProcessChannelMode(QProcess::SeparateChannels);
    s->xvfb_.setStandardErrorFile(QProcess::nullDevice());
    s->xvfb_.start();
    if (!s->xvfb_.waitForStarted(5000)) {
        *why = QStringLiteral("cannot start Xvfb: ") + s->xvfb_.errorString();
        return nullptr;
    }
    QByteArray number;
    QElapsedTimer t;
    t.start();
    // The number may arrive in pieces, so only the newline marks it as complete: "99\n" becomes
    // ":99". The loop also ends early if Xvfb exits.
    while (!number.contains('\n') && t.elapsed() < 10000 && s->xvfb_.state() == QProcess::Running) {
        s->xvfb_.waitForReadyRead(100);
        number += s->xvfb_.readAllStandardOutput();
    }
    if (!number.contains('\n')) {
        *why = QStringLiteral("Xvfb gave no display number");
        return nullptr;
    }
    s->display_name_ = u':' + QString::fromLatin1(number.trimmed());
    // The handler is global to the process, not tied to this connection.
    XSetErrorHandler(ignore_x_errors);
    s->display_ = XOpenDisplay(s->display_name_.toLatin1().constData());
    if (s->display_ == nullptr) {
        *why = QStringLiteral("cannot open display ") + s->display_name_;
        return nullptr;
    }
    // Reports the mapping, unmapping and destruction of the root's direct children. The XSync
    // makes the server handle the request before start() returns, so a program launched afterwards
    // cannot map a window unnoticed.
    XSelectInput(dpy(s->display_), DefaultRootWindow(dpy(s->display_)), SubstructureNotifyMask);
    XSync(dpy(s->display_), False);
    return s;
}

XSession::~XSession() {
    if (display_ != nullptr)
        XCloseDisplay(dpy(display_));
    if (xvfb_.state() != QProcess::NotRunning) {
        xvfb_.terminate();
        if (!xvfb_.waitForFinished(5000))
            xvfb_.kill();
        xvfb_.waitForFinished(2000);
    }
}

QString XSession::name_of(unsigned long id) {
    Display* d = dpy(display_);
    const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    QString name;
    // The length counts 32-bit units, so at most 4096 bytes of the name are read. A property of
    // another type is passed over in favour of WM_NAME.
    if (XGetWindowProperty(d, id, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && type == utf8)
        name =
            QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(count));
    if (data != nullptr)
        XFree(data);
    if (name.isEmpty()) {
        char* raw = nullptr;
        if (XFetchName(d, id, &raw) != 0 && raw != nullptr) {
            name = QString::fromLatin1(raw);
            XFree(raw);
        }
    }
    return name;
}

void XSession::clear_seen() {
    // Takes in events already waiting, so that older windows do not turn up after the clearing.
    poll();
    seen_.clear();
}

void XSession::poll() {
    Display* d = dpy(display_);
    // The round trip brings in the events the server has already generated; False keeps them in
    // the queue.
    XSync(d, False);
    while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == MapNotify) {
            SeenWindow w;
            w.id = ev.xmap.window;
            w.name = name_of(w.id);
            Window root = 0;
            int x = 0, y = 0;
            unsigned int width = 0, height = 0, border = 0, depth = 0;
            // If the window has already gone, the entry is still recorded, with a null geometry
            // and perhaps an empty name.
            if (XGetGeometry(d, w.id, &root, &x, &y, &width, &height, &border, &depth) != 0)
                w.geometry = QRect(x, y, static_cast<int>(width), static_cast<int>(height));
            seen_.push_back(w);
        } else if (ev.type == UnmapNotify || ev.type == DestroyNotify) {
            const unsigned long id =
                ev.type == UnmapNotify ? ev.xunmap.window : ev.xdestroywindow.window;
            // A window mapped again gets a new entry, so one id can have several; all are marked.
            for (SeenWindow& w : seen_)
                if (w.id == id)
                    w.mapped = false;
        }
    }
}

std::vector<SeenWindow> XSession::seen_named(const QString& name) const {
    std::vector<SeenWindow> out;
    for (const SeenWindow& w : seen_)
        if (w.name == name)
            out.push_back(w);
    return out;
}

std::optional<SeenWindow> XSession::wait_for(const std::function<bool(const SeenWindow&)>& match,
                                             std::chrono::milliseconds timeout,
                                             const std::function<bool()>& keep_waiting) {
    QElapsedTimer t;
    t.start();
    for (;;) {
        poll();
        for (const SeenWindow& w : seen_)
            if (w.mapped && match(w))
                return w;
        // Checked after the scan, so even a zero timeout looks at the windows once.
        if (t.elapsed() > timeout.count() || (keep_waiting && !keep_waiting()))
            return std::nullopt;
        QThread::msleep(kPollStep.count());
    }
}

bool XSession::wait_unmapped(unsigned long id, std::chrono::milliseconds timeout) {
    QElapsedTimer t;
    t.start();
    for (;;) {
        poll();
        // An id that was never seen counts as unmapped, and the wait succeeds at once.
        bool mapped = false;
        for (const SeenWindow& w : seen_)
            mapped = mapped || (w.id == id && w.mapped);
        if (!mapped)
            return true;
        if (t.elapsed() > timeout.count())
            return false;
        QThread::msleep(kPollStep.count());
    }
}

bool XSession::press_key(unsigned long id, const QString& key) {
    XSetInputFocus(dpy(display_), id, RevertToParent, CurrentTime);
    // xdotool has its own connection, so the focus change must be complete before it sends the
    // key.
    XSync(dpy(display_), False);
    QProcess xdotool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_name_);
    xdotool.setProcessEnvironment(env);
    xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("key"), key});
    // True means that xdotool ran without error, not that the window acted on the key.
    return xdotool.waitForFinished(10000) && xdotool.exitStatus() == QProcess::NormalExit &&
           xdotool.exitCode() == 0;
}

void XSession::request_close(unsigned long id) {
    Display* d = dpy(display_);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = id;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the message goes to the client that created the window. That client
    // decides whether to close, so wait_unmapped() is needed to learn the result.
    XSendEvent(d, id, False, NoEventMask, &ev);
    XSync(d, False);
}

bool XSession::screenshot(unsigned long id, const QString& path) {
    QProcess import;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_name_);
    import.setProcessEnvironment(env);
    import.start(QStringLiteral("import"), {QStringLiteral("-window"), QString::number(id), path});
    return import.waitForFinished(30000) && import.exitStatus() == QProcess::NormalExit &&
           import.exitCode() == 0;
}

} // namespace hcs::test
