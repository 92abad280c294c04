// The floor for a GTK program's start: a window like the updater's, shown
// and drawn once, then the process ends.
#include <gtk/gtk.h>

int main()
{
    gtk_init(nullptr, nullptr);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 150);
    gtk_container_add(GTK_CONTAINER(window), gtk_label_new("empty"));
    gtk_widget_show_all(window);
    while (gtk_events_pending())
        gtk_main_iteration();
    puts("shown");
    return 0;
}
