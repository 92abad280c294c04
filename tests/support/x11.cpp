/*
 * Finds, inspects and operates windows of other programs through the X server. The functions open
 * a connection of their own and drop it on return; window ids stay meaningful between calls
 * because they belong to the server, not to a connection. Pictures are raw pixel strings, compared
 * to tell whether a window is moving or still. Clicks and keys go through XTest, so they reach the
 * program as input from real devices would.
 */
#include "x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <memory>
#include <thread>

namespace {

using DisplayPtr = std::unique_ptr<Display, decltype(&XCloseDisplay)>;

// Connects to the display named by DISPLAY. The pointer is null when that fails, which callers
// check before use.
DisplayPtr open_display()
{
    return DisplayPtr(XOpenDisplay(nullptr), XCloseDisplay);
}

std::string title_of(Display *d, Window w)
{
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    std::string title;
    // The length counts 32-bit units, so at most 4096 bytes of the title are read. A window
    // without this property yields an empty title.
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success && data) {
        title.assign(reinterpret_cast<char *>(data), count);
        XFree(data);
    }
    return title;
}

// Searches depth first and returns the first viewable window with exactly this title, or 0. A
// match that is not viewable is passed over, but its children are still searched.
Window find(Display *d, Window w, const std::string &title)
{
    if (title_of(d, w) == title) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable)
            return w;
    }
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n))
        return 0;
    Window found = 0;
    for (unsigned int i = 0; i < n && !found; ++i)
        found = find(d, children[i], title);
    if (children)
        XFree(children);
    return found;
}

}  // namespace

XWindowId wait_for_window(const std::string &title, std::chrono::milliseconds timeout)
{
    // The deadline is tested before a search, so a zero timeout returns 0 without looking.
    auto end = std::chrono::steady_clock::now() + timeout;
    auto d = open_display();
    if (!d)
        return 0;
    while (std::chrono::steady_clock::now() < end) {
        if (Window w = find(d.get(), DefaultRootWindow(d.get()), title))
            return w;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

bool window_exists(const std::string &title)
{
    auto d = open_display();
    return d && find(d.get(), DefaultRootWindow(d.get()), title) != 0;
}

void close_window(XWindowId window)
{
    auto d = open_display();
    if (!d)
        return;
    // Sends the message a window manager sends for its close button, so the program can run its
    // own close handling instead of having its window destroyed from outside.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(d.get(), window, False, NoEventMask, &event);
    XFlush(d.get());
}

void click_in_window(XWindowId window, int x, int y)
{
    auto d = open_display();
    if (!d)
        return;
    Window child;
    int rx, ry;
    // XTest moves the pointer in screen coordinates. For a window at (100, 80), the point (50, 20)
    // becomes (150, 100). The window must be uncovered there, or the click lands on whatever lies
    // above it.
    XTranslateCoordinates(d.get(), window, DefaultRootWindow(d.get()), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(d.get(), -1, rx, ry, CurrentTime);
    XTestFakeButtonEvent(d.get(), 1, True, CurrentTime);
    // The last argument is a delay: the release follows the press by 50 ms.
    XTestFakeButtonEvent(d.get(), 1, False, 50);
    XFlush(d.get());
    XSync(d.get(), False);
}

void press_key_in_window(XWindowId window, const std::string &key)
{
    auto d = open_display();
    if (!d)
        return;
    // The key is given by its X keysym name, such as "Return".
    const KeyCode code = XKeysymToKeycode(d.get(), XStringToKeysym(key.c_str()));
    // No window manager gives it the keyboard: the test does.
    XSetInputFocus(d.get(), window, RevertToPointerRoot, CurrentTime);
    XTestFakeKeyEvent(d.get(), code, True, CurrentTime);
    XTestFakeKeyEvent(d.get(), code, False, CurrentTime);
    XSync(d.get(), False);
}

void window_size(XWindowId window, int *width, int *height)
{
    auto d = open_display();
    // Zeroed first, so the size comes out as 0 by 0 when no display can be opened.
    XWindowAttributes attrs{};
    if (d)
        XGetWindowAttributes(d.get(), window, &attrs);
    *width = attrs.width;
    *height = attrs.height;
}

void window_place(XWindowId window, int *x, int *y, int *screen_width, int *screen_height)
{
    *x = *y = *screen_width = *screen_height = 0;
    auto d = open_display();
    if (!d)
        return;
    Window root = DefaultRootWindow(d.get()), child;
    XTranslateCoordinates(d.get(), window, root, 0, 0, x, y, &child);
    XWindowAttributes attrs{};
    XGetWindowAttributes(d.get(), root, &attrs);
    *screen_width = attrs.width;
    *screen_height = attrs.height;
}

std::string window_picture(XWindowId window)
{
    auto d = open_display();
    XWindowAttributes attrs{};
    // Reading the image of a window that is not viewable is an X error, so its state is checked
    // first; an empty string means there is no picture.
    if (!d || !XGetWindowAttributes(d.get(), window, &attrs) || attrs.map_state != IsViewable)
        return "";
    XImage *image = XGetImage(d.get(), window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (!image)
        return "";
    std::string pixels(image->data, static_cast<size_t>(image->bytes_per_line) * image->height);
    XDestroyImage(image);
    return pixels;
}

bool window_picture_changes(XWindowId window, std::chrono::milliseconds within)
{
    const std::string first = window_picture(window);
    for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string now = window_picture(window);
        // An empty picture does not count as a change, so a window that vanishes or has yet to
        // appear is not taken for a moving one.
        if (!first.empty() && !now.empty() && now != first)
            return true;
    }
    return false;
}

bool window_picture_settles(XWindowId window, std::chrono::milliseconds quiet,
                            std::chrono::milliseconds within)
{
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        // A change starts a new quiet period. With quiet at 300 ms, a window that last changes at
        // 1 s settles at about 1.3 s. A window without a picture also looks unchanged, hence the
        // check for an empty one.
        if (!window_picture_changes(window, quiet))
            return !window_picture(window).empty();
    }
    return false;
}

XWindowId press_upgrade_button(const std::string &title)
{
    XWindowId window = wait_for_window(title);
    if (!window)
        return 0;
    int width = 0, height = 0, stable = 0;
    // Waits for the layout to finish: six readings in a row must equal the one before, about 300
    // ms without a change. After 200 readings, about 10 s, it clicks regardless.
    for (int i = 0; i < 200 && stable < 6; ++i) {
        int w, h;
        window_size(window, &w, &h);
        stable = (w == width && h == height) ? stable + 1 : 0;
        width = w;
        height = h;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Relies on the button being centred, 35 pixels above the bottom edge: in a 400 by 200 window
    // the click goes to (200, 165).
    click_in_window(window, width / 2, height - 35);
    return window;
}
