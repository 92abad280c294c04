// A GTK module for end-to-end tests, loaded by the toolkit into the real
// updater (GTK_MODULES=/path/to/libwindow_probe.so, with the file to write
// in UPGRADE_WINDOW_PROBE). Every 50 ms, from the updater's own main loop,
// it writes what the updater's window shows: the label, the bar's text and
// fraction, whether the button can be pressed, where a notes link shown
// leads. Its tick counts those writes, so a main loop that does not run (a
// window that does not answer) shows as a tick that stands still; and it
// says whether the main loop runs at its top, which it does only once the
// handler of an event (a press's action, which runs the loop itself while
// it waits) has returned. It also names the display's kind and the program's
// name, and presses the button or closes the window when a test asks, where
// there is no XTest to do it (a Wayland compositor).
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

const char kTitle[] = "Ombrel qmx upgrade";

struct seen {
    GtkWidget *label = nullptr;
    GtkWidget *bar = nullptr;
    GtkWidget *button = nullptr;
    GtkWidget *link = nullptr;  // the release notes link
};

void look_inside(GtkWidget *widget, gpointer data)
{
    auto *found = static_cast<seen *>(data);
    if (GTK_IS_LINK_BUTTON(widget)) {
        found->link = widget;
        return;
    }
    if (GTK_IS_BUTTON(widget)) {
        found->button = widget;  // its own label is not the status label
        return;
    }
    if (GTK_IS_LABEL(widget) && !found->label)
        found->label = widget;
    if (GTK_IS_PROGRESS_BAR(widget))
        found->bar = widget;
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), look_inside, data);
}

// The widgets of the window's content: not of the title bar that the
// toolkit draws itself under Wayland, whose close button is a button too.
seen look_at(GtkWindow *window)
{
    seen found;
    if (GtkWidget *content = gtk_bin_get_child(GTK_BIN(window)))
        look_inside(content, &found);
    return found;
}

// One line per value; a line end inside the label is written as \n.
std::string escaped(const char *text)
{
    std::string out;
    for (const char *p = text ? text : ""; *p; ++p) {
        if (*p == '\\')
            out += "\\\\";
        else if (*p == '\n')
            out += "\\n";
        else
            out += *p;
    }
    return out;
}

std::string snapshot(unsigned long tick)
{
    seen found;
    GList *windows = gtk_window_list_toplevels();
    for (GList *w = windows; w; w = w->next) {
        const char *title = gtk_window_get_title(GTK_WINDOW(w->data));
        if (title && std::string(title) == kTitle)
            found = look_at(GTK_WINDOW(w->data));
    }
    g_list_free(windows);
    std::string text = "tick " + std::to_string(tick) + "\n";
    text += std::string("window ") + (found.bar ? "1" : "0") + "\n";
    // Before gtk_main the start-up check runs the loop; inside a handler,
    // this write is a dispatch within the handler's own.
    text += std::string("resting ") + (gtk_main_level() == 1 && g_main_depth() == 1 ? "1" : "0") + "\n";
    if (found.label)
        text += "label " + escaped(gtk_label_get_text(GTK_LABEL(found.label))) + "\n";
    if (found.bar) {
        char fraction[32];
        snprintf(fraction, sizeof fraction, "%.3f",
                 gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(found.bar)));
        text += "bar " + escaped(gtk_progress_bar_get_text(GTK_PROGRESS_BAR(found.bar))) + "\n";
        text += std::string("fraction ") + fraction + "\n";
    }
    if (found.button)
        text += std::string("button ") + (gtk_widget_get_sensitive(found.button) ? "1" : "0") + "\n";
    // Only a link the user can see, and where it leads.
    if (found.link && gtk_widget_get_visible(found.link))
        text += "notes " + escaped(gtk_link_button_get_uri(GTK_LINK_BUTTON(found.link))) + "\n";
    // "GdkWaylandDisplay" or "GdkX11Display"; the toolkit names the window
    // to a Wayland compositor by the program's name.
    text += std::string("display ") + G_OBJECT_TYPE_NAME(gdk_display_get_default()) + "\n";
    text += "program " + escaped(g_get_prgname()) + "\n";
    return text;
}

// A request the test made by creating path + suffix, taken once: true when
// the file was there.
bool requested(const char *path, const char *suffix)
{
    const std::string request = std::string(path) + suffix;
    return g_unlink(request.c_str()) == 0;
}

// From a source of its own: the press's action may run the main loop while
// it works, and this probe's writes with it.
gboolean press_button(gpointer button)
{
    gtk_button_clicked(GTK_BUTTON(button));
    g_object_unref(button);
    return G_SOURCE_REMOVE;
}

// Presses the button as a click does, and closes the window as its close
// button does, when the test asks for it.
void carry_out_requests(const char *path)
{
    GList *windows = gtk_window_list_toplevels();
    for (GList *w = windows; w; w = w->next) {
        const char *title = gtk_window_get_title(GTK_WINDOW(w->data));
        if (!title || std::string(title) != kTitle)
            continue;
        const seen found = look_at(GTK_WINDOW(w->data));
        if (found.button && gtk_widget_get_sensitive(found.button) && requested(path, ".press"))
            g_idle_add(press_button, g_object_ref(found.button));
        else if (requested(path, ".close"))
            gtk_window_close(GTK_WINDOW(w->data));
        break;
    }
    g_list_free(windows);
}

gboolean write_state(gpointer path)
{
    static unsigned long tick = 0;
    carry_out_requests(static_cast<const char *>(path));
    const std::string text = snapshot(++tick);
    // Replaced whole (a new file renamed over it): the test reads it at any
    // moment.
    g_file_set_contents(static_cast<const char *>(path), text.data(), static_cast<gssize>(text.size()),
                        nullptr);
    return G_SOURCE_CONTINUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint *, gchar ***)
{
    const char *path = g_getenv("UPGRADE_WINDOW_PROBE");
    if (path && *path)
        g_timeout_add(50, write_state, g_strdup(path));
}
