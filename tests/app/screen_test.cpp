// What the start decides from its environment before the application object exists: the
// platform asked for, whether there is a display, how the window is first shown, and the
// platform that keeps the program unaware of screen density on Windows.

#include "app/screen.h"

#include <QStringList>
#include <gtest/gtest.h>
#include <optional>

namespace hcs::app {
namespace {

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (qEnvironmentVariableIsSet(name))
            old_ = qgetenv(name);
        if (value != nullptr)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            qputenv(name_, *old_);
        else
            qunsetenv(name_);
    }

private:
    const char* name_;
    std::optional<QByteArray> old_;
};

TEST(RequestedPlatform, CommandLineBeforeEnvironment) {
    const struct {
        const char* name;
        const char* env;
        QStringList argv;
        QString platform;
    } cases[] = {
        {"neither", nullptr, {"prog", "1789", "DIGI"}, ""},
        {"environment", "offscreen", {"prog"}, "offscreen"},
        {"options after the colon", "xcb:nograb", {"prog"}, "xcb"},
        {"command line wins", "xcb", {"prog", "-platform", "minimal"}, "minimal"},
        {"-platform without a value", "xcb", {"prog", "-platform"}, "xcb"},
        {"the last of -platform and --platform",
         "xcb",
         {"prog", "--platform", "minimal", "-platform", "offscreen"},
         "offscreen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv env("QT_QPA_PLATFORM", c.env);
        EXPECT_EQ(requested_platform(c.argv).toStdString(), c.platform.toStdString());
    }
}

#if defined(__linux__)
TEST(DisplayProblem, NoUsableXDisplay) {
    const ScopedEnv platform("QT_QPA_PLATFORM", nullptr);
    const ScopedEnv session("XDG_SESSION_TYPE", nullptr);
    {
        const ScopedEnv display("DISPLAY", nullptr);
        const auto problem = display_problem({"prog"});
        ASSERT_TRUE(problem.has_value());
        EXPECT_TRUE(problem->contains(QStringLiteral("DISPLAY is not set")));
        EXPECT_EQ(display_problem({"prog", "-platform", "offscreen"}), std::nullopt);
    }
    {
        const ScopedEnv display("DISPLAY", ":987654"); // no server there
        const auto problem = display_problem({"prog"});
        ASSERT_TRUE(problem.has_value());
        EXPECT_TRUE(problem->contains(QStringLiteral(":987654")));
        // The command line's display before the environment's.
        const auto named = display_problem({"prog", "--display", ":987653"});
        ASSERT_TRUE(named.has_value());
        EXPECT_TRUE(named->contains(QStringLiteral(":987653"))) << named->toStdString();
    }
}
#endif

TEST(ShowsNothing, OffscreenAndMinimalOnly) {
    for (const char* p : {"offscreen", "minimal"})
        EXPECT_TRUE(shows_nothing(QString::fromLatin1(p))) << p;
    for (const char* p : {"xcb", "wayland", "windows", "vnc", ""})
        EXPECT_FALSE(shows_nothing(QString::fromLatin1(p))) << p;
}

TEST(RequestedShowState, OnlyTheTwoRequestsTheWindowHonours) {
    const struct {
        bool requested;
        unsigned show_window;
        ShowState state;
    } cases[] = {
        {true, 3, ShowState::Maximized}, // SW_SHOWMAXIMIZED
        {true, 7, ShowState::Minimized}, // SW_SHOWMINNOACTIVE
        {true, 2, ShowState::Normal},    // SW_SHOWMINIMIZED: active, so shown normally
        {true, 6, ShowState::Normal},    // SW_MINIMIZE
        {true, 1, ShowState::Normal},    // SW_SHOWNORMAL
        {true, 0, ShowState::Normal},    // SW_HIDE
        {false, 3, ShowState::Normal},   // no request in the start-up information
        {false, 7, ShowState::Normal},
    };
    for (const auto& c : cases)
        EXPECT_EQ(requested_show_state(c.requested, c.show_window), c.state)
            << c.requested << " " << c.show_window;
}

TEST(WindowsPlatform, UnawareOfDensityUnlessNamedAndOffscreenWhereNobodySees) {
    struct Case {
        const char* current;
        bool visible_station;
        const char* platform;
    };
    const Case cases[] = {
        {"", true, "windows:dpiawareness=0"},
        {" ", true, "windows:dpiawareness=0"},
        {"offscreen", true, "offscreen"},
        {"windows:fontengine=freetype", true, "windows:fontengine=freetype"},
        // A window station nobody sees: nothing may wait for an answer there.
        {"", false, "offscreen"},
        {"windows", false, "offscreen"},
        {"windows:dpiawareness=0", false, "offscreen"},
        {"minimal", false, "minimal"},
        {"offscreen:fontengine=freetype", false, "offscreen:fontengine=freetype"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(windows_platform(QString::fromLatin1(c.current), c.visible_station),
                  QString::fromLatin1(c.platform))
            << '"' << c.current << "\" visible " << c.visible_station;
}

} // namespace
} // namespace hcs::app
