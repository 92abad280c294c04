#include "updater_window.h"

#include "common/upgrade_globals.h"
#include "gui/window.h"
#include "upgrade/install_script.h"

#include <gtk/gtk.h>

#include <chrono>
#include <thread>

namespace {

void run_main_loop_for(std::chrono::milliseconds length)
{
    for (auto end = std::chrono::steady_clock::now() + length; std::chrono::steady_clock::now() < end;) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The bar as it is drawn now, pixel by pixel.
std::string bar_picture()
{
    // A pulse or a new text since the last frame leaves a size to work out,
    // which the frame clock would do before drawing; so does this.
    gtk_container_check_resize(GTK_CONTAINER(gtk_widget_get_toplevel(progress_bar)));
    GtkAllocation size;
    gtk_widget_get_allocation(progress_bar, &size);
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.width, size.height);
    cairo_t *cr = cairo_create(surface);
    gtk_widget_draw(progress_bar, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    std::string pixels(reinterpret_cast<const char *>(cairo_image_surface_get_data(surface)),
                       static_cast<size_t>(cairo_image_surface_get_stride(surface)) * size.height);
    cairo_surface_destroy(surface);
    return pixels;
}

}  // namespace

std::string label_text() { return gtk_label_get_text(GTK_LABEL(glabel)); }

std::string bar_text() { return gtk_progress_bar_get_text(GTK_PROGRESS_BAR(progress_bar)); }

bool button_usable() { return gtk_widget_get_sensitive(upgrade_btn); }

void start_upgrade()
{
    gtk_button_clicked(GTK_BUTTON(upgrade_btn));
    // The press only asks the main loop to run the action.
    while (upgrade_action_pending())
        g_main_context_iteration(nullptr, TRUE);
}

void click_upgrade()
{
    start_upgrade();
    wait_for_install();
}

double bar_fraction() { return gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(progress_bar)); }

bool bar_pulsing()
{
    // Lets a window that has just been shown be laid out first.
    run_main_loop_for(std::chrono::milliseconds(50));
    if (!progress_bar)
        return false;
    const std::string before = bar_picture();
    run_main_loop_for(std::chrono::milliseconds(400));
    return progress_bar && bar_picture() != before;
}
