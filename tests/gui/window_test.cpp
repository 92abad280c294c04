#include "common/console.h"
#include "common/upgrade_globals.h"
#include "gui/bar_state.h"
#include "gui/widgets.h"
#include "gui/window.h"
#include "temp_dir.h"
#include "updater_window.h"
#include "upgrade/upgrade_action.h"
#include "x11.h"

#include <atk/atk.h>

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Opens a FIFO's writing end once `after` has passed, so that a reader still
// waiting in open() goes on (to an empty file) and its test fails instead of
// hanging. Leaves any other kind of file alone.
class FifoRescue {
public:
    FifoRescue(const fs::path &fifo, std::chrono::milliseconds after)
        : thread_([this, fifo, after] { run(fifo, after); })
    {
    }
    ~FifoRescue()
    {
        stop_ = true;
        thread_.join();
    }
    bool fired() const { return fired_; }

private:
    void run(const fs::path &fifo, std::chrono::milliseconds after)
    {
        const auto deadline = std::chrono::steady_clock::now() + after;
        while (!stop_ && fs::is_fifo(fifo)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                // Opens only while some reader has the FIFO open.
                int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    close(fd);
                    fired_ = true;
                    return;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

// The toplevel as the toolkit draws it now, in 0xAARRGGBB pixels.
std::vector<uint32_t> window_pixels(GtkWidget *window, int *width)
{
    gtk_container_check_resize(GTK_CONTAINER(window));
    GtkAllocation size;
    gtk_widget_get_allocation(window, &size);
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.width, size.height);
    cairo_t *cr = cairo_create(surface);
    gtk_widget_draw(window, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const int stride = cairo_image_surface_get_stride(surface) / 4;
    const auto *data = reinterpret_cast<const uint32_t *>(cairo_image_surface_get_data(surface));
    std::vector<uint32_t> pixels;
    for (int y = 0; y < size.height; ++y)
        pixels.insert(pixels.end(), data + y * stride, data + y * stride + size.width);
    cairo_surface_destroy(surface);
    *width = size.width;
    return pixels;
}

// WCAG's relative luminance of an opaque pixel.
double luminance(uint32_t pixel)
{
    auto channel = [](uint32_t value) {
        const double c = value / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel((pixel >> 16) & 0xff) + 0.7152 * channel((pixel >> 8) & 0xff) +
           0.0722 * channel(pixel & 0xff);
}

double contrast(uint32_t a, uint32_t b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The strongest contrast of the bar's words against what lies behind them:
// the pixels that change when the words give way to as many spaces.
double bar_text_contrast(const char *words)
{
    GtkWidget *window = gtk_widget_get_toplevel(progress_bar);
    int width = 0;
    set_bar_text(words);
    const std::vector<uint32_t> with_words = window_pixels(window, &width);
    set_bar_text(std::string(strlen(words), ' ').c_str());
    const std::vector<uint32_t> without = window_pixels(window, &width);
    double best = 0;
    for (size_t i = 0; i < with_words.size(); ++i) {
        if (with_words[i] != without[i])
            best = std::max(best, contrast(with_words[i], without[i]));
    }
    return best;
}

class Window : public testing::Test {
protected:
    std::string said;

    void SetUp() override
    {
        // Any toolkit warning is a failure: the window must be built cleanly.
        g_strlcpy(fpath.icon_path, SOURCE_DIR "/icon/ombrel_qmx48.ico", sizeof fpath.icon_path);
        console_capture = &said;
    }
    void TearDown() override
    {
        if (glabel)
            gtk_widget_destroy(toplevel());
        console_capture = nullptr;
    }

    static GtkWidget *toplevel() { return gtk_widget_get_toplevel(glabel); }

    // Lets the toolkit map and lay out the window.
    static void settle()
    {
        for (int i = 0; i < 50; ++i) {
            widget_refresh();
            g_usleep(2000);
        }
    }

    static GtkAllocation allocation(GtkWidget *w)
    {
        GtkAllocation a;
        gtk_widget_get_allocation(w, &a);
        return a;
    }
};

// What the user meets before anything is checked: the window on the screen
// as the X server has it, and the texts as the main loop has laid them out.
TEST_F(Window, OpensCentredWithItsFirstTexts)
{
    upgrade_init(upgrade_cb);
    settle();
    const XWindowId window = wait_for_window("Ombrel qmx upgrade", 5s);
    ASSERT_NE(0u, window) << "no mapped window with the title";
    int width, height, x, y, screen_width, screen_height;
    window_size(window, &width, &height);
    window_place(window, &x, &y, &screen_width, &screen_height);
    EXPECT_EQ(300, width);
    EXPECT_EQ(150, height);
    EXPECT_NEAR((screen_width - width) / 2, x, 1);
    EXPECT_NEAR((screen_height - height) / 2, y, 1);

    for (GtkWidget *widget : {glabel, upgrade_btn, progress_bar})
        EXPECT_TRUE(gtk_widget_is_drawable(widget)) << gtk_widget_get_name(widget);
    EXPECT_STREQ("check version\nCheck whether the network connection is normal\n",
                 pango_layout_get_text(gtk_label_get_layout(GTK_LABEL(glabel))));
    GtkWidget *button_text = gtk_bin_get_child(GTK_BIN(upgrade_btn));
    EXPECT_TRUE(gtk_widget_is_drawable(button_text));
    EXPECT_STREQ("upgrade", pango_layout_get_text(gtk_label_get_layout(GTK_LABEL(button_text))));
    EXPECT_TRUE(button_usable());
    EXPECT_TRUE(gtk_progress_bar_get_show_text(GTK_PROGRESS_BAR(progress_bar)));
    EXPECT_EQ("ready", bar_text());
    EXPECT_FALSE(bar_pulsing()) << "a bar that nothing pulses stands still";
    EXPECT_EQ("", said);
}

TEST_F(Window, LoadsTheIconBesideTheProgram)
{
    upgrade_init(upgrade_cb);
    GList *icons = gtk_window_get_default_icon_list();
    ASSERT_NE(nullptr, icons);
    EXPECT_EQ(48, gdk_pixbuf_get_width(GDK_PIXBUF(icons->data)));
    EXPECT_EQ(48, gdk_pixbuf_get_height(GDK_PIXBUF(icons->data)));
    g_list_free(icons);
}

TEST_F(Window, MissingIconSaysSoAndStillOpens)
{
    g_strlcpy(fpath.icon_path, "/nonexistent/icon/ombrel_qmx48.ico", sizeof fpath.icon_path);
    upgrade_init(upgrade_cb);
    EXPECT_EQ("get icon fail.\n", said);
    EXPECT_TRUE(gtk_widget_get_visible(toplevel()));
}

// Whatever lies at the icon's path, the window opens at once; only a regular
// file of sensible size is read, through a link too.
TEST_F(Window, IconIsReadOnlyFromARegularFileOfSensibleSize)
{
    const std::string icon = read_file(SOURCE_DIR "/icon/ombrel_qmx48.ico");
    ASSERT_FALSE(icon.empty());
    auto padded = [&](size_t size) { return icon + std::string(size - icon.size(), '\0'); };
    enum class Kind { file, link, fifo, directory };
    struct {
        const char *name;
        Kind kind;
        std::string bytes;
        bool loads;
    } cases[] = {
        {"icon", Kind::file, icon, true},
        {"link_to_icon", Kind::link, "", true},
        {"padded_to_the_limit", Kind::file, padded(icon_file_limit), true},
        {"past_the_limit", Kind::file, padded(icon_file_limit + 1), false},
        {"not_an_image", Kind::file, "plain text, no icon", false},
        {"fifo", Kind::fifo, "", false},
        {"directory", Kind::directory, "", false},
    };
    ScopedTempDir root;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = root / c.name;
        switch (c.kind) {
        case Kind::file: write_file(path, c.bytes); break;
        case Kind::link: fs::create_symlink(SOURCE_DIR "/icon/ombrel_qmx48.ico", path); break;
        case Kind::fifo: ASSERT_EQ(0, mkfifo(path.c_str(), 0644)); break;
        case Kind::directory: fs::create_directory(path); break;
        }
        g_strlcpy(fpath.icon_path, path.c_str(), sizeof fpath.icon_path);
        gtk_window_set_default_icon_list(nullptr);
        said.clear();
        {
            FifoRescue rescue(path, 3s);
            upgrade_init(upgrade_cb);
            EXPECT_FALSE(rescue.fired()) << "upgrade_init waited for a writer";
        }
        EXPECT_TRUE(gtk_widget_get_visible(toplevel()));
        GList *icons = gtk_window_get_default_icon_list();
        if (c.loads) {
            EXPECT_EQ("", said);
            ASSERT_EQ(1u, g_list_length(icons));
            EXPECT_EQ(48, gdk_pixbuf_get_width(GDK_PIXBUF(icons->data)));
        } else {
            EXPECT_EQ("get icon fail.\n", said);
            EXPECT_EQ(nullptr, icons);
        }
        g_list_free(icons);
        gtk_widget_destroy(toplevel());
    }
}

TEST_F(Window, LabelTakesSpareHeightAboveButtonRowAndBar)
{
    upgrade_init(upgrade_cb);
    settle();
    GtkWidget *row = gtk_widget_get_parent(upgrade_btn);
    GtkAllocation label = allocation(glabel);
    int row_h = allocation(row).height;
    int bar_h = allocation(progress_bar).height;
    EXPECT_LT(label.y, allocation(row).y);
    EXPECT_LT(allocation(row).y, allocation(progress_bar).y);

    gtk_window_resize(GTK_WINDOW(toplevel()), 300, 500);
    for (int i = 0; i < 200 && allocation(toplevel()).height < 500; ++i) {
        widget_refresh();
        g_usleep(5000);
    }
    settle();
    GtkAllocation bar = allocation(progress_bar);
    GtkAllocation moved_row = allocation(row);
    GtkAllocation moved_label = allocation(glabel);
    ASSERT_EQ(500, allocation(toplevel()).height);
    // Button row and bar keep their height at the bottom edge ...
    EXPECT_EQ(row_h, moved_row.height);
    EXPECT_EQ(bar_h, bar.height);
    EXPECT_EQ(500, bar.y + bar.height);
    EXPECT_EQ(bar.y, moved_row.y + moved_row.height);
    // ... and the label's slot takes all the rest: the label stays centred in it.
    EXPECT_EQ(label.height, moved_label.height);
    EXPECT_NEAR(moved_row.y / 2.0, moved_label.y + moved_label.height / 2.0, 1.0);
}

// The longest description a document can carry, shown as the check shows
// it, must not widen the window past its default width nor push the button
// off its centre.
TEST_F(Window, LongDescriptionWrapsInsideTheDefaultWidth)
{
    upgrade_init(upgrade_cb);
    settle();
    const int width = allocation(toplevel()).width;
    std::string words;
    while (words.size() < 255)
        words += "improvement ";
    words.resize(255);
    const std::string unbroken(255, 'x');
    for (const std::string &description : {words, unbroken}) {
        SCOPED_TRACE(description.substr(0, 12));
        const std::string text = " current version : 1.0\n lastest version : 1.1\n version description : " +
                                 description + "\n To upgrade, click button upgrade\n";
        show_label_text(text.c_str());
        settle();
        // Every character is laid out, on more lines than the text has, and
        // none past the label's edge.
        PangoLayout *layout = gtk_label_get_layout(GTK_LABEL(glabel));
        EXPECT_FALSE(pango_layout_is_ellipsized(layout));
        EXPECT_EQ(static_cast<int>(text.size()), pango_layout_get_character_count(layout));
        EXPECT_GT(pango_layout_get_line_count(layout), 4) << "the description wrapped";
        int layout_width;
        pango_layout_get_pixel_size(layout, &layout_width, nullptr);
        EXPECT_LE(layout_width, allocation(glabel).width);
        EXPECT_EQ(width, allocation(toplevel()).width);
        EXPECT_LE(allocation(glabel).width, width);
        GtkAllocation button = allocation(upgrade_btn);
        EXPECT_NEAR(width / 2.0, button.x + button.width / 2.0, 1.0);
    }
}

TEST_F(Window, RefreshReturnsWhenNothingIsPending)
{
    upgrade_init(upgrade_cb);
    settle();
    widget_refresh();
    EXPECT_FALSE(gtk_events_pending());
    widget_refresh();  // must not wait for an event that never comes
}

TEST_F(Window, CloseBeforeTheMainLoopForgetsTheWidgets)
{
    upgrade_init(upgrade_cb);
    EXPECT_FALSE(window_closed());
    gtk_widget_destroy(toplevel());  // no main loop runs: quitting one would be a warning
    EXPECT_TRUE(window_closed());
    EXPECT_EQ(nullptr, glabel);
    EXPECT_EQ(nullptr, progress_bar);
    EXPECT_EQ(nullptr, upgrade_btn);
    // Work that goes on after the close touches nothing.
    show_label_text("gone");
    set_bar_text("gone");
    set_bar_fraction(0.5);
    pulse_bar();
    set_button_sensitive(false);
    show_stop_reason("gone");
    clear_stop_reason();
    show_installed();
    EXPECT_EQ(G_SOURCE_REMOVE, progress_refresh(nullptr));
}

// A stop's reason stays until a good check clears it; progress and the
// installed state are not reasons, and stay.
TEST_F(Window, AStopsReasonLastsUntilClearedAndNoLonger)
{
    upgrade_init(upgrade_cb);
    set_bar_fraction(0.42);
    set_bar_text("download 42%");
    show_stop_reason("download failed: HTTP 404");
    EXPECT_EQ("download failed: HTTP 404", bar_text());
    EXPECT_EQ(0.0, bar_fraction()) << "a stopped download leaves no part-filled bar";
    clear_stop_reason();
    EXPECT_EQ("ready", bar_text());

    set_bar_text("download 10%");
    clear_stop_reason();
    EXPECT_EQ("download 10%", bar_text()) << "progress is no reason";
    show_stop_reason("no connection");
    show_installed();
    EXPECT_EQ("installed", bar_text());
    EXPECT_EQ(1.0, bar_fraction());
    clear_stop_reason();
    EXPECT_EQ("installed", bar_text()) << "the installed state is no reason";
}

TEST_F(Window, CloseInTheMainLoopEndsIt)
{
    upgrade_init(upgrade_cb);
    g_idle_add([](gpointer) -> gboolean {
        gtk_widget_destroy(gtk_widget_get_toplevel(glabel));
        return G_SOURCE_REMOVE;
    }, nullptr);
    gtk_main();  // returns only when the destroy quits it
    EXPECT_TRUE(window_closed());
}

// The bar's words are small: in the theme's own faint grey they would be
// hard to read, in the light theme and the dark one alike.
TEST_F(Window, BarTextIsReadableInTheLightAndTheDarkTheme)
{
    GtkSettings *settings = gtk_settings_get_default();
    g_object_set(settings, "gtk-theme-name", "Adwaita", nullptr);
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
        upgrade_init(upgrade_cb);
        settle();
        for (const char *words : {"ready", "download failed: HTTP 404", "download 42%"})
            EXPECT_GE(bar_text_contrast(words), 4.5) << words;
        gtk_widget_destroy(toplevel());
    }
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

// A screen reader reads what the bar says through its accessible name, and
// the outcome of a press through the button's description.
TEST_F(Window, TheBarsWordsAreItsAccessibleName)
{
    upgrade_init(upgrade_cb);
    AtkObject *bar = gtk_widget_get_accessible(progress_bar);
    AtkObject *button = gtk_widget_get_accessible(upgrade_btn);
    EXPECT_STREQ("ready", atk_object_get_name(bar));
    set_bar_text("download 42%");
    EXPECT_STREQ("download 42%", atk_object_get_name(bar));
    show_stop_reason("download failed: HTTP 404");
    EXPECT_STREQ("download failed: HTTP 404", atk_object_get_name(bar));
    EXPECT_STREQ("download failed: HTTP 404", atk_object_get_description(button));
    clear_stop_reason();
    EXPECT_STREQ("ready", atk_object_get_name(bar));
    EXPECT_STREQ("", atk_object_get_description(button));
    show_installed();
    EXPECT_STREQ("installed", atk_object_get_name(bar));
    EXPECT_STREQ("installed", atk_object_get_description(button));
}

int actions_run = 0;
int count_action(upgrade_info *)
{
    ++actions_run;
    // A press while the action runs (in its event drains) is the same press.
    gtk_button_clicked(GTK_BUTTON(upgrade_btn));
    set_button_sensitive(true);
    return 0;
}

void run_main_loop_until(const std::function<bool()> &done)
{
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < end)
        g_main_context_iteration(nullptr, FALSE) || (g_usleep(1000), true);
}

// The press returns at once, as a press through the accessibility bus must:
// the main loop runs the action after it, once however often it is pressed
// meanwhile.
TEST_F(Window, APressHasTheMainLoopRunTheActionOnce)
{
    actions_run = 0;
    upgrade_init(count_action);
    gtk_button_clicked(GTK_BUTTON(upgrade_btn));
    EXPECT_EQ(0, actions_run);
    EXPECT_FALSE(button_usable()) << "greyed from the press on";
    EXPECT_TRUE(upgrade_action_pending());
    gtk_button_clicked(GTK_BUTTON(upgrade_btn));
    run_main_loop_until([] { return !upgrade_action_pending(); });
    EXPECT_EQ(1, actions_run);
    EXPECT_TRUE(button_usable());
    EXPECT_EQ(upgrade_btn, gtk_window_get_focus(GTK_WINDOW(toplevel())))
        << "usable again, the button has the focus back";
}

// The window closed before the main loop came to the action: nothing runs.
TEST_F(Window, APressOfAWindowClosedMeanwhileRunsNothing)
{
    actions_run = 0;
    upgrade_init(count_action);
    gtk_button_clicked(GTK_BUTTON(upgrade_btn));
    gtk_widget_destroy(toplevel());
    run_main_loop_until([] { return !upgrade_action_pending(); });
    EXPECT_EQ(0, actions_run);
}

// Pressed from the keyboard as the X server delivers it: Enter, the keypad's
// Enter and Space each press the button once; Enter does even when no
// widget has the focus.
TEST_F(Window, EnterAndSpacePressTheButton)
{
    const struct {
        const char *key;
        bool focus_on_button;
    } cases[] = {{"Return", true}, {"KP_Enter", true}, {"space", true}, {"Return", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + (c.focus_on_button ? "" : ", no focus"));
        actions_run = 0;
        upgrade_init(count_action);
        if (!c.focus_on_button)
            gtk_window_set_focus(GTK_WINDOW(toplevel()), nullptr);
        settle();
        const XWindowId window = wait_for_window("Ombrel qmx upgrade", 5s);
        ASSERT_NE(0u, window);
        press_key_in_window(window, c.key);
        run_main_loop_until([] { return actions_run > 0 && !upgrade_action_pending(); });
        EXPECT_EQ(1, actions_run);
        gtk_widget_destroy(toplevel());
        settle();
    }
}

TEST_F(Window, LabelShowsInvalidUtf8Replaced)
{
    upgrade_init(upgrade_cb);
    show_label_text("caf\xe9 ok");
    EXPECT_STREQ("caf\xef\xbf\xbd ok", gtk_label_get_text(GTK_LABEL(glabel)));
}

}  // namespace
