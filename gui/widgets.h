// Guarded access to the window's widgets for work that runs on the GUI
// thread. Each setter does nothing when the widget does not exist (before the
// window is built, or after the user closed it), so the version check and the
// download run the same with or without a window.
#pragma once

#include <glib.h>

// Runs main-loop iterations while events are pending; never waits for one.
void widget_refresh();

// Pulse timer: pulses the bar and stays installed; removes itself once the
// window is gone.
gboolean progress_refresh(gpointer unused);

// True once the window has been destroyed.
bool window_closed();

// Called when the window is built.
void window_opened();

// Called when the window is destroyed: the handles are dropped so that no
// code touches a destroyed widget.
void forget_widgets();

// Sets the label's plain text, in the user's language where it is one of
// ours (translated_words); bytes that are not UTF-8 are shown as U+FFFD.
void show_label_text(const char *text);

// Shows the link to the release notes at uri (an https link the version
// document passed), which opens in the user's browser when pressed; hides
// it for "".
void show_notes_link(const char *uri);

// Sets the bar's words, in the user's language (translated_words).
// They are also the bar's name for a screen reader.
void set_bar_text(const char *text);
// The button's description for a screen reader: what the bar says now (the
// outcome of the last press), read with the button when it has the focus
// again; nothing for false.
void describe_button(bool with_bar_words);
void set_bar_fraction(double fraction);
void pulse_bar();
// Usable again, the button takes back the focus that greying took from it.
void set_button_sensitive(bool sensitive);
// The button's label, in the user's language: "upgrade", or what pressing
// it does instead ("roll back").
void set_button_label(const char *english);
