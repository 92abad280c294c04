#include "gui/widgets.h"

#include "common/upgrade_globals.h"
#include "gui/translation.h"

#include <gtk/gtk.h>

#include <memory>
#include <string>

namespace {
bool destroyed = false;
}

void widget_refresh()
{
    // An iteration may dispatch the window's destroy handler, which clears the handles, so callers
    // must test window_closed() again afterwards.
    while (gtk_events_pending())
        gtk_main_iteration();
}

gboolean progress_refresh(gpointer)
{
    if (!progress_bar)
        return G_SOURCE_REMOVE;
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(progress_bar));
    return G_SOURCE_CONTINUE;
}

bool window_closed()
{
    return destroyed;
}

void window_opened()
{
    destroyed = false;
}

void forget_widgets()
{
    destroyed = true;
    glabel = nullptr;
    progress_bar = nullptr;
    upgrade_btn = nullptr;
    notes_link = nullptr;
}

void show_label_text(const char *text)
{
    if (!glabel)
        return;
    // GTK warns and shows nothing for invalid UTF-8; a server's description
    // in Latin-1 should still be readable.
    std::unique_ptr<gchar, decltype(&g_free)> valid(g_utf8_make_valid(translated_words(text).c_str(), -1),
                                                    g_free);
    gtk_label_set_text(GTK_LABEL(glabel), valid.get());
}

void show_notes_link(const char *uri)
{
    if (!notes_link)
        return;
    // uri must not be null: its first byte is read to detect "".
    if (!uri[0]) {
        gtk_widget_hide(notes_link);
        return;
    }
    // The button's own "activate-link" handler opens the browser
    // (gtk_show_uri_on_window), and its tooltip shows where it goes.
    gtk_link_button_set_uri(GTK_LINK_BUTTON(notes_link), uri);
    gtk_widget_show(notes_link);
}

void set_bar_text(const char *text)
{
    if (!progress_bar)
        return;
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(progress_bar), translated_words(text).c_str());
    // A screen reader reads neither the bar's picture nor its text: the words
    // are its name, and the change of name is what the reader is told.
    atk_object_set_name(gtk_widget_get_accessible(progress_bar),
                        gtk_progress_bar_get_text(GTK_PROGRESS_BAR(progress_bar)));
}

void describe_button(bool with_bar_words)
{
    if (!upgrade_btn || !progress_bar)
        return;
    const char *words = with_bar_words ? gtk_progress_bar_get_text(GTK_PROGRESS_BAR(progress_bar)) : nullptr;
    atk_object_set_description(gtk_widget_get_accessible(upgrade_btn), words ? words : "");
}

void set_bar_fraction(double fraction)
{
    if (progress_bar)
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_bar), fraction);
}

void pulse_bar()
{
    if (progress_bar)
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(progress_bar));
}

void set_button_sensitive(bool sensitive)
{
    if (!upgrade_btn)
        return;
    gtk_widget_set_sensitive(upgrade_btn, sensitive);
    // Greying the button took the focus from it, and with it Space and the
    // reader's place: both come back to it, where the outcome is read.
    GtkWidget *window = gtk_widget_get_toplevel(upgrade_btn);
    if (sensitive && GTK_IS_WINDOW(window) && !gtk_window_get_focus(GTK_WINDOW(window)))
        gtk_widget_grab_focus(upgrade_btn);
}

void set_button_label(const char *english)
{
    if (upgrade_btn)
        gtk_button_set_label(GTK_BUTTON(upgrade_btn), translated(english));
}
