// Saved window geometry: the file format, hostile files, the visibility rule
// and the per-user folders it lives in.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/paths.h"
#include "core/window_state.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kiln::core::Rect;
using test_support::ScopedEnv;
using test_support::TempDir;
using kiln::core::SavedWindow;
using kiln::core::WindowStateMap;

std::set<std::string> labels(const WindowStateMap& m) {
    std::set<std::string> out;
    for (const auto& [label, w] : m) out.insert(label);
    return out;
}

void expect_same(const SavedWindow& a, const SavedWindow& b) {
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.maximized, b.maximized);
    EXPECT_EQ(a.visible, b.visible);
    EXPECT_EQ(a.decorated, b.decorated);
    EXPECT_EQ(a.fullscreen, b.fullscreen);
    EXPECT_EQ(a.zoom, b.zoom);
}

// ---- the file ----

TEST(WindowState, RoundTripThroughTheFile) {
    TempDir dir;
    const auto file = dir.path() / "config" / "org.example.app" / ".window-state.json";
    WindowStateMap state;
    state["main"] = SavedWindow{-100, 50, 1024, 768, true, false, false, true, 1.2100000000000002};
    state["other"] = SavedWindow{0, 0, 1, 32768, false, true, true, false};
    state["ünïcode label"] = SavedWindow{3, 4, 5, 6};

    ASSERT_TRUE(kiln::core::write_window_state_file(file, state).ok());
    // Written over an existing file too.
    state["main"].x = 7;
    ASSERT_TRUE(kiln::core::write_window_state_file(file, state).ok());

    const auto back = kiln::core::read_window_state_file(file);
    ASSERT_EQ(labels(back), labels(state));
    for (const auto& [label, w] : state) {
        SCOPED_TRACE(label);
        expect_same(back.at(label), w);
    }
    // The folder it made is private and no temporary file is left behind.
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

// The zoom is a JSON number with a decimal point under any locale, and read
// back the same, also from a file written under another.
TEST(WindowState, ZoomKeepsItsDecimalPointUnderADecimalCommaLocale) {
    WindowStateMap state;
    state["main"] = SavedWindow{1, 2, 800, 600, false, true, true, false, 1.1};
    for (const char* name : {"de_DE.UTF-8", "tr_TR.UTF-8"}) {
        SCOPED_TRACE(name);
        test_support::GlobalLocale locale(name);
        if (!locale.set()) GTEST_SKIP() << name << " is not available (LOCPATH: the dev build's locales)";
        const std::string text = kiln::core::serialize_window_state(state);
        EXPECT_NE(text.find("\"zoom\": 1.1"), std::string::npos) << text;
        EXPECT_EQ(kiln::core::parse_window_state(text).at("main").zoom, 1.1);
        EXPECT_EQ(kiln::core::parse_window_state(R"({"main":{"x":1,"y":2,"width":800,"height":600,"zoom":1.25}})")
                      .at("main")
                      .zoom,
                  1.25);
    }
}

TEST(WindowState, HostileEntriesAreDroppedOneByOne) {
    const std::string good = R"({"x":10,"y":20,"width":800,"height":600})";
    const struct {
        const char* name;
        std::string bad;
    } cases[] = {
        {"negative width", R"({"x":0,"y":0,"width":-5,"height":600})"},
        {"zero height", R"({"x":0,"y":0,"width":800,"height":0})"},
        {"width past the bound", R"({"x":0,"y":0,"width":40000,"height":600})"},
        {"far position", R"({"x":1e12,"y":0,"width":800,"height":600})"},
        {"largest unsigned", R"({"x":18446744073709551615,"y":0,"width":800,"height":600})"},
        {"smallest signed", R"({"x":-9223372036854775808,"y":0,"width":800,"height":600})"},
        {"past unsigned range", R"({"x":0,"y":0,"width":18446744073709551616,"height":600})"},
        {"size as string", R"({"x":0,"y":0,"width":"800","height":600})"},
        {"size as bool", R"({"x":0,"y":0,"width":true,"height":600})"},
        {"flag as number", R"({"x":0,"y":0,"width":800,"height":600,"maximized":1})"},
        {"flag as null", R"({"x":0,"y":0,"width":800,"height":600,"fullscreen":null})"},
        {"missing height", R"({"x":0,"y":0,"width":800})"},
        {"lone x", R"({"x":0,"width":800,"height":600})"},
        {"bad y beside a good x", R"({"x":0,"y":"top","width":800,"height":600})"},
        {"not an object", R"(5)"},
        {"array", R"([0,0,800,600])"},
        {"nested deep", std::string(5000, '[') + std::string(5000, ']')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = kiln::core::parse_window_state(R"({"good":)" + good + R"(,"bad":)" + c.bad + "}");
        EXPECT_EQ(labels(m), std::set<std::string>{"good"});
    }
    // An empty label is no window's.
    EXPECT_EQ(labels(kiln::core::parse_window_state(R"({"":)" + good + "}")), std::set<std::string>{});
}

TEST(WindowState, LenientWhereNothingIsWrong) {
    // Missing flags take their defaults; integral floats are accepted.
    const auto m = kiln::core::parse_window_state(R"({"main":{"x":-3.0,"y":2,"width":800.0,"height":600,"extra":[1]}})");
    ASSERT_EQ(labels(m), std::set<std::string>{"main"});
    expect_same(m.at("main"), SavedWindow{-3, 2, 800, 600});
}

// A display that does not tell programs where their windows are (Wayland)
// saves size and states, and keeps the position a display that did tell saved.
TEST(WindowState, UnknownPositionKeepsTheOneSavedBefore) {
    const SavedWindow measured{0, 0, 1000, 700, true, true, true, false};
    const SavedWindow from_x11{200, 150, 800, 600};
    SavedWindow unknown{5, 6, 640, 480};
    unknown.position_known = false;

    const SavedWindow kept = kiln::core::keep_saved_position(measured, &from_x11);
    expect_same(kept, SavedWindow{200, 150, 1000, 700, true, true, true, false});
    EXPECT_TRUE(kept.position_known);
    for (const SavedWindow* before : std::initializer_list<const SavedWindow*>{nullptr, &unknown}) {
        const SavedWindow w = kiln::core::keep_saved_position(measured, before);
        EXPECT_FALSE(w.position_known);
        EXPECT_EQ((std::pair{w.width, w.height}), (std::pair{1000, 700}));
        EXPECT_TRUE(w.maximized);
    }

    // Such an entry has no x and y in the file, reads back the same, and is
    // never placed on a monitor.
    WindowStateMap state{{"main", kiln::core::keep_saved_position(measured, nullptr)}};
    const std::string text = kiln::core::serialize_window_state(state);
    EXPECT_EQ(text.find("\"x\""), std::string::npos) << text;
    const auto back = kiln::core::parse_window_state(text);
    ASSERT_EQ(labels(back), std::set<std::string>{"main"});
    EXPECT_FALSE(back.at("main").position_known);
    EXPECT_EQ(back.at("main").width, 1000);
    EXPECT_FALSE(kiln::core::position_is_visible(back.at("main"), {Rect{0, 0, 1920, 1080}}));
}

TEST(WindowState, ZoomOutsideTheRangeIsReadAsOneAndKeepsTheEntry) {
    const struct {
        const char* zoom;
        double expected;
    } cases[] = {
        {"1.21", 1.21},        {"0.3", 0.3},          {"5", 5.0},          {"1e308", 1.0}, {"-1e308", 1.0},
        {"-1.5", 1.0},         {"0", 1.0},            {"0.29", 1.0},       {"5.01", 1.0},  {"\"abc\"", 1.0},
        {"\"1.5\"", 1.0},    {"null", 1.0},         {"true", 1.0},       {"[1.5]", 1.0}, {"{}", 1.0},
        {"18446744073709551615", 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zoom);
        const auto m = kiln::core::parse_window_state(std::string(R"({"main":{"x":1,"y":2,"width":800,"height":600,"zoom":)") +
                                                      c.zoom + "}}");
        ASSERT_EQ(labels(m), std::set<std::string>{"main"});
        expect_same(m.at("main"), SavedWindow{1, 2, 800, 600, false, true, true, false, c.expected});
    }
    // A file from before the zoom was kept: 100%.
    const auto old = kiln::core::parse_window_state(R"({"main":{"x":1,"y":2,"width":800,"height":600}})");
    EXPECT_EQ(old.at("main").zoom, 1.0);
}

TEST(WindowState, BrokenFilesGiveAnEmptyMap) {
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const std::string cases[] = {
        "",
        "null",
        "[]",
        "42",
        "\"text\"",
        "{",
        R"({"main":{"x":1,"y":2,"width":800,"height":600)",
        R"({"main":{"x":NaN,"y":2,"width":800,"height":600}})",
        R"({"main":{"x":1,"y":2,"width":1e400,"height":600}})",
        std::string("{\"m\xff\":{}}"),
        deep,
        std::string(500000, '{'),
        R"({"main":)" + deep + "}",
        std::string("\0\0\0", 3),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        EXPECT_TRUE(kiln::core::parse_window_state(text).empty());
    }
}

TEST(WindowState, ReadingOddFilesGivesAnEmptyMapWithoutHanging) {
    TempDir dir;
    const auto entry = R"({"main":{"x":1,"y":2,"width":800,"height":600}})";
    // Valid, but past the size cap.
    const auto big = dir.path() / "big.json";
    std::ofstream(big) << entry << std::string(2 << 20, ' ');
    const auto fifo = dir.path() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir.path() / "a-dir.json");

    for (const auto& path : {big, fifo, dir.path() / "a-dir.json", dir.path() / "missing.json"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(kiln::core::read_window_state_file(path).empty());
    }
}

TEST(WindowState, UnwritablePlaceIsAnError) {
    TempDir dir;
    std::ofstream(dir.path() / "plain") << "x";
    fs::create_directory(dir.path() / "is-a-dir");
    WindowStateMap state{{"main", SavedWindow{0, 0, 10, 10}}};
    EXPECT_FALSE(kiln::core::write_window_state_file(dir.path() / "plain" / "state.json", state).ok());
    EXPECT_FALSE(kiln::core::write_window_state_file(dir.path() / "is-a-dir", state).ok());
    // No temporary file is left behind by the failed rename.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(WindowState, LabelThatIsNotUtf8StillSerialises) {
    WindowStateMap state{{"bad\xff", SavedWindow{0, 0, 10, 10}}};
    std::string text;
    EXPECT_NO_THROW(text = kiln::core::serialize_window_state(state));
    EXPECT_EQ(kiln::core::parse_window_state(text).size(), 1u);
}

// ---- visibility ----

TEST(WindowState, PositionIsVisibleWhenTheTitleAreaIsOnAMonitor) {
    const std::vector<Rect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    const struct {
        const char* name;
        SavedWindow w;
        bool visible;
    } cases[] = {
        {"inside the first", {100, 100, 800, 600}, true},
        {"on the second", {2000, 100, 800, 600}, true},
        {"far away", {-5000, 100, 800, 600}, false},
        {"title above the top edge", {100, -20, 800, 600}, false},
        {"title exactly at the bottom", {100, 1040, 800, 600}, true},
        {"title cut by the bottom", {100, 1050, 800, 600}, false},
        {"100 px at the right edge", {3100, 100, 800, 600}, true},
        {"99 px at the right edge", {3101, 100, 800, 600}, false},
        {"60 px on each of two monitors", {1860, 100, 120, 600}, false},
        {"small window wholly on screen", {10, 10, 50, 20}, true},
        {"small window split across monitors", {1900, 10, 50, 20}, false},
        {"below the shorter monitor", {2000, 1000, 800, 600}, false},
        {"right of the first, below the second", {1930, 1030, 800, 600}, false},
        {"coordinates near the int limit", {INT_MAX - 10, INT_MAX - 10, 32768, 32768}, false},
        {"zero size", {100, 100, 0, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kiln::core::position_is_visible(c.w, monitors), c.visible);
    }
    EXPECT_FALSE(kiln::core::position_is_visible({100, 100, 800, 600}, {}));
}

// ---- per-user folders ----

TEST(XdgFolders, AbsoluteVariablesWinOthersFallBackToHome) {
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    const fs::path account_home = pw->pw_dir;
    kiln::Identity id;
    id.identifier = "org.example.app";

    {
        ScopedEnv home("HOME", "/home/tester");
        ScopedEnv config("XDG_CONFIG_HOME", "/xdg/config");
        ScopedEnv data("XDG_DATA_HOME", "/xdg/data");
        ScopedEnv cache("XDG_CACHE_HOME", "/xdg/cache");
        ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(kiln::core::window_state_path(id, ".window-state.json"),
                  fs::path("/xdg/config/org.example.app/.window-state.json"));
        EXPECT_EQ(kiln::core::data_home(), fs::path("/xdg/data"));
        EXPECT_EQ(kiln::core::cache_home(), fs::path("/xdg/cache"));
        EXPECT_EQ(kiln::core::runtime_dir(), fs::path("/run/user/1000"));
    }
    {
        ScopedEnv home("HOME", "/home/tester");
        ScopedEnv config("XDG_CONFIG_HOME", "relative/config");
        ScopedEnv data("XDG_DATA_HOME", "");
        ScopedEnv cache("XDG_CACHE_HOME", nullptr);
        ScopedEnv runtime("XDG_RUNTIME_DIR", "run");
        EXPECT_EQ(kiln::core::window_state_path(id, "s.json"), fs::path("/home/tester/.config/org.example.app/s.json"));
        EXPECT_EQ(kiln::core::data_home(), fs::path("/home/tester/.local/share"));
        EXPECT_EQ(kiln::core::cache_home(), fs::path("/home/tester/.cache"));
        EXPECT_EQ(kiln::core::runtime_dir(), std::nullopt);
    }
    for (const char* home_value : {static_cast<const char*>(nullptr), "", "relative"}) {
        SCOPED_TRACE(home_value ? home_value : "(unset)");
        ScopedEnv home("HOME", home_value);
        ScopedEnv config("XDG_CONFIG_HOME", nullptr);
        EXPECT_EQ(kiln::core::home_dir(), account_home);
        EXPECT_EQ(kiln::core::config_home(), account_home / ".config");
    }
}

// ---- the normal geometry, from the window manager's reports ----

TEST(WindowState, NormalGeometryIsNeverALargeOne) {
    using kiln::core::NormalGeometry;
    const Rect normal{460, 197, 1000, 700};
    const Rect moved{300, 100, 1000, 700};
    const Rect screen{0, 0, 1920, 1080};
    const Rect work{0, 19, 1920, 1061};
    struct Step {
        enum { Configure, State } what;
        Rect r{};
        bool maximized = false, fullscreen = false, iconified = false;
    };
    auto conf = [](Rect r) { return Step{Step::Configure, r}; };
    auto state = [](bool max, bool fs, bool icon = false) { return Step{Step::State, {}, max, fs, icon}; };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        Rect expected;
    };
    const std::vector<Case> cases = {
        {"moved by the user", {conf(normal), conf(moved)}, moved},
        {"full screen, state reported first", {conf(normal), state(false, true), conf(screen), conf(screen)}, normal},
        {"full screen, size reported first", {conf(normal), conf(screen), state(false, true), conf(screen)}, normal},
        {"maximised and back", {conf(normal), state(true, false), conf(work), state(false, false), conf(normal)}, normal},
        // Leaving full screen, the window is first reported at the large size in its normal place.
        {"out of full screen", {conf(normal), state(false, true), conf(screen), state(false, false),
                                {Step::Configure, {460, 197, 1920, 1080}}, conf(normal)}, normal},
        {"out of full screen, then resized", {conf(normal), state(false, true), conf(screen), state(false, false),
                                              {Step::Configure, {460, 197, 1920, 1080}}, conf(normal),
                                              conf({460, 197, 1100, 760})}, {460, 197, 1100, 760}},
        {"minimised and back", {conf(normal), state(false, false, true), conf({0, 0, 160, 40}),
                                state(false, false, false)}, normal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NormalGeometry g;
        for (const Step& step : c.steps) {
            if (step.what == Step::Configure) g.configured(step.r);
            else g.state_changed(step.maximized, step.fullscreen, step.iconified);
        }
        ASSERT_TRUE(g.normal());
        EXPECT_EQ(std::tie(g.normal()->x, g.normal()->y, g.normal()->width, g.normal()->height),
                  std::tie(c.expected.x, c.expected.y, c.expected.width, c.expected.height));
    }

    // A saved full screen put back before the window shows: the window
    // manager maps it large before it reports the state.
    NormalGeometry restored;
    restored.restored(normal, false, true);
    restored.configured(screen);
    restored.state_changed(false, true, false);
    restored.configured(screen);
    ASSERT_TRUE(restored.normal());
    EXPECT_EQ(restored.normal()->width, normal.width);
    EXPECT_EQ(restored.normal()->x, normal.x);
    // Left by the user: the normal size comes back and is kept.
    restored.state_changed(false, false, false);
    restored.configured({460, 197, 1920, 1080});
    restored.configured(normal);
    EXPECT_EQ(restored.normal()->height, normal.height);
}

}  // namespace
