#include "gui/window.h"

#include "common/console.h"
#include "common/upgrade_globals.h"
#include "gui/translation.h"
#include "gui/widgets.h"
#include "platform/platform.h"

#include <gtk/gtk.h>

#include <memory>
#include <string>

namespace {

// About the window's default width of 300 pixels in the default font.
constexpr int label_width_chars = 46;

void window_destroyed(GtkWidget *, gpointer)
{
    forget_widgets();
    // A close handled before the main loop runs (in the first check's event
    // drain) has no loop to quit; main then skips the loop.
    if (gtk_main_level() > 0)
        gtk_main_quit();
}

// Makes the image in bytes every window's icon; false when no loader knows it.
bool set_default_icon(const std::string &bytes)
{
    std::unique_ptr<GdkPixbufLoader, decltype(&g_object_unref)> loader(gdk_pixbuf_loader_new(),
                                                                        g_object_unref);
    // A failed write closes the loader itself.
    if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar *>(bytes.data()),
                                 bytes.size(), nullptr) ||
        !gdk_pixbuf_loader_close(loader.get(), nullptr))
        return false;
    GdkPixbuf *pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!pixbuf)
        return false;
    gtk_window_set_default_icon(pixbuf);
    return true;
}

// The action of a press, while it waits for the main loop or runs.
upgrade_action_fn pending_action = nullptr;

// Run from the main loop, not from the press: a press through the
// accessibility bus waits for the handler's return, and the bus with it.
gboolean run_pressed_action(gpointer)
{
    // Nothing may unwind through the main loop.
    try {
        // A window closed before the action began: the user has left.
        if (!window_closed())
            pending_action(&upgrade);
    } catch (...) {
        console_printf("upgrade stopped: out of memory.\n");
    }
    pending_action = nullptr;
    return G_SOURCE_REMOVE;
}

// The theme draws the bar's words small and faint (about 2.5:1 against the
// window in Adwaita, light or dark); in the theme's own text colour they
// read at well over 4.5:1 in both.
void make_bar_text_readable()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    std::unique_ptr<GtkCssProvider, decltype(&g_object_unref)> css(gtk_css_provider_new(), g_object_unref);
    gtk_css_provider_load_from_data(css.get(), "progressbar { color: @theme_fg_color; }", -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

void open_toolkit()
{
    // The toolkit names the window by the program's name: to a Wayland
    // compositor as its application id, under X11 as its class. Docks and
    // switchers find the desktop entry of that name, and its icon, by it.
    g_set_prgname(UPGRADE_APP_ID);
    gtk_init(nullptr, nullptr);
    start_translations(fpath.exe_dir);
}

void run_main_loop()
{
    if (!window_closed())
        gtk_main();
}

void upgrade_init(upgrade_action_fn action)
{
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_signal_connect(window, "destroy", G_CALLBACK(window_destroyed), nullptr);

    // Read through one descriptor that was judged first: the toolkit's own
    // loader would open the path again, and wait for ever on a FIFO.
    std::string icon;
    if (read_regular_file(fpath.icon_path, icon_file_limit, &icon) != 0 || !set_default_icon(icon))
        console_printf("get icon fail.\n");
    gtk_window_set_title(GTK_WINDOW(window), "Ombrel qmx upgrade");
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 150);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER_ALWAYS);

    GtkWidget *vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), vbox);

    glabel = gtk_label_new(translated("check version\nCheck whether the network connection is normal\n"));
    // A long description must not widen the window past the screen: lines
    // wrap at about the default width, inside words where they must.
    gtk_label_set_line_wrap(GTK_LABEL(glabel), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(glabel), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(glabel), label_width_chars);
    gtk_box_pack_start(GTK_BOX(vbox), glabel, TRUE, FALSE, 0);

    // Under the description it belongs to; shown only while an offered
    // release names its notes.
    notes_link = gtk_link_button_new_with_label("", translated("release notes"));
    gtk_widget_set_no_show_all(notes_link, TRUE);
    // Enter on the focused link opens the notes, not the upgrade.
    gtk_widget_set_receives_default(notes_link, TRUE);
    gtk_box_pack_start(GTK_BOX(vbox), notes_link, FALSE, FALSE, 0);

    progress_bar = gtk_progress_bar_new();
    gtk_box_pack_end(GTK_BOX(vbox), progress_bar, FALSE, FALSE, 0);
    gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(progress_bar), TRUE);
    set_bar_text("ready");
    make_bar_text_readable();

    // Packed at the end after the bar, so the button row stands above it.
    GtkWidget *hbox = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_box_pack_end(GTK_BOX(vbox), hbox, FALSE, FALSE, 0);
    gtk_box_set_homogeneous(GTK_BOX(hbox), TRUE);

    upgrade_btn = gtk_button_new_with_label(translated("upgrade"));
    gtk_box_pack_start(GTK_BOX(hbox), upgrade_btn, FALSE, FALSE, 0);
    g_signal_connect(upgrade_btn, "clicked", G_CALLBACK(upgrade_btn_clicked),
                     reinterpret_cast<gpointer>(action));
    // Enter presses it as Space does, wherever the focus is.
    gtk_widget_set_can_default(upgrade_btn, TRUE);
    gtk_window_set_default(GTK_WINDOW(window), upgrade_btn);

    gtk_widget_show_all(window);
    window_opened();
}

void upgrade_btn_clicked(GtkWidget *, gpointer action)
{
    // A press while the action waits or runs (Enter held down) is the same
    // press.
    if (pending_action)
        return;
    pending_action = reinterpret_cast<upgrade_action_fn>(action);
    set_button_sensitive(false);
    g_idle_add(run_pressed_action, nullptr);
}

bool upgrade_action_pending()
{
    return pending_action != nullptr;
}
