#include "console.h"
#include "updater_window.h"
#include "upgrade_globals.h"
#include "widgets.h"
#include "window.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

namespace {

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

TEST_F(Window, StartsWithItsInitialTexts)
{
    upgrade_init();
    GtkWindow *window = GTK_WINDOW(toplevel());
    EXPECT_STREQ("Ombrel qmx upgrade", gtk_window_get_title(window));
    EXPECT_STREQ("check version\nCheck whether the network connection is normal\n",
                 gtk_label_get_text(GTK_LABEL(glabel)));
    EXPECT_STREQ("ready", gtk_progress_bar_get_text(GTK_PROGRESS_BAR(progress_bar)));
    EXPECT_TRUE(gtk_progress_bar_get_show_text(GTK_PROGRESS_BAR(progress_bar)));
    EXPECT_STREQ("upgrade", gtk_button_get_label(GTK_BUTTON(upgrade_btn)));
    EXPECT_TRUE(gtk_widget_get_sensitive(upgrade_btn));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));

    int width, height;
    gtk_window_get_default_size(window, &width, &height);
    EXPECT_EQ(300, width);
    EXPECT_EQ(150, height);
    GtkWindowPosition position;
    g_object_get(window, "window-position", &position, nullptr);
    EXPECT_EQ(GTK_WIN_POS_CENTER_ALWAYS, position);
    EXPECT_EQ("", said);
}

TEST_F(Window, LoadsTheIconBesideTheProgram)
{
    upgrade_init();
    GList *icons = gtk_window_get_default_icon_list();
    ASSERT_NE(nullptr, icons);
    EXPECT_EQ(48, gdk_pixbuf_get_width(GDK_PIXBUF(icons->data)));
    EXPECT_EQ(48, gdk_pixbuf_get_height(GDK_PIXBUF(icons->data)));
    g_list_free(icons);
}

TEST_F(Window, MissingIconSaysSoAndStillOpens)
{
    g_strlcpy(fpath.icon_path, "/nonexistent/icon/ombrel_qmx48.ico", sizeof fpath.icon_path);
    upgrade_init();
    EXPECT_EQ("get icon fail.\n", said);
    EXPECT_TRUE(gtk_widget_get_visible(toplevel()));
}

TEST_F(Window, LabelTakesSpareHeightAboveButtonRowAndBar)
{
    upgrade_init();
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
    upgrade_init();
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
    upgrade_init();
    settle();
    widget_refresh();
    EXPECT_FALSE(gtk_events_pending());
    widget_refresh();  // must not wait for an event that never comes
}

TEST_F(Window, CloseBeforeTheMainLoopForgetsTheWidgets)
{
    upgrade_init();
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
    EXPECT_EQ(G_SOURCE_REMOVE, progress_refresh(nullptr));
}

TEST_F(Window, CloseInTheMainLoopEndsIt)
{
    upgrade_init();
    g_idle_add([](gpointer) -> gboolean {
        gtk_widget_destroy(gtk_widget_get_toplevel(glabel));
        return G_SOURCE_REMOVE;
    }, nullptr);
    gtk_main();  // returns only when the destroy quits it
    EXPECT_TRUE(window_closed());
}

TEST_F(Window, PulseTimerPulsesAndStays)
{
    upgrade_init();
    settle();
    EXPECT_FALSE(bar_pulsing()) << "a bar that nothing pulses stands still";
    guint timer = g_timeout_add(100, progress_refresh, nullptr);
    EXPECT_TRUE(bar_pulsing());
    EXPECT_TRUE(bar_pulsing()) << "the timer stays and the bar goes on moving";
    EXPECT_EQ("ready", bar_text());
    g_source_remove(timer);
}

TEST_F(Window, LabelShowsInvalidUtf8Replaced)
{
    upgrade_init();
    show_label_text("caf\xe9 ok");
    EXPECT_STREQ("caf\xef\xbf\xbd ok", gtk_label_get_text(GTK_LABEL(glabel)));
}

}  // namespace
