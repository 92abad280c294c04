/*
 * Loads the probe module into an updater started by a test, and turns the text file the probe
 * keeps rewriting into WindowState values. The environment entries name the module and the file;
 * from then on both processes communicate through that file and the request files beside it. The
 * waiting functions poll read_probe() until a condition on the state holds or time runs out.
 */
#include "window_probe.h"

#include "temp_dir.h"

#include <cstdlib>
#include <sstream>
#include <thread>

namespace {

// The probe as every user can load it: the build tree may lie in a
// directory only root can enter (a clone in mktemp -d's), and the updater
// a test runs as a regular user must still find it. One copy a process, in
// a directory of its own, gone when the process ends.
const std::string &loadable_probe()
{
    // The static initializer runs once, at the first call, so later calls share the same copy.
    static const std::string module = [] {
        std::string dir = "/tmp/upgrade-probe-XXXXXX";
        if (!mkdtemp(dir.data()))
            return std::string(WINDOW_PROBE);
        namespace fs = std::filesystem;
        const fs::path copy = fs::path(dir) / "window_probe.so";
        std::error_code failed;
        fs::copy_file(WINDOW_PROBE, copy, failed);
        // mkdtemp makes the directory with mode 0700; this opens it to 0755 so that other users
        // can enter it and load the module.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec, failed);
        // The exit handler must be a lambda without captures, so the path lives in a static. It is
        // built before the handler is registered, and therefore destroyed after the handler has
        // run.
        static const std::string made = dir;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        return failed ? std::string(WINDOW_PROBE) : copy.string();
    }();
    return module;
}

}  // namespace

std::vector<std::string> probe_environment(const std::filesystem::path &file)
{
    return {"GTK_MODULES=" + loadable_probe(), "UPGRADE_WINDOW_PROBE=" + file.string()};
}

namespace {

// Undoes the probe's escaping from left to right, taking two characters at each backslash.
// Backslash, n becomes a line end, while backslash, backslash, n becomes one backslash and a plain
// n. A lone backslash at the end is kept.
std::string unescaped(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            out += text[i + 1] == 'n' ? '\n' : text[i + 1];
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::optional<WindowState> read_probe(const std::filesystem::path &file)
{
    std::istringstream text(read_file(file));
    WindowState state;
    bool any = false;
    for (std::string line; std::getline(text, line);) {
        // The first space alone splits the line, so "label Up to date" gives the name "label" and
        // the value "Up to date". A line without a space is skipped.
        size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        const std::string name = line.substr(0, space), value = line.substr(space + 1);
        any = true;
        // Names not listed here are ignored, and a value whose line is absent keeps its default:
        // with the link hidden there is no "notes" line, so notes stays empty.
        if (name == "tick")
            state.tick = std::stoul(value);
        else if (name == "window")
            state.window = value == "1";
        else if (name == "label")
            state.label = unescaped(value);
        else if (name == "bar")
            state.bar = unescaped(value);
        else if (name == "fraction")
            state.fraction = std::stod(value);
        else if (name == "button")
            state.button = value == "1";
        else if (name == "notes")
            state.notes = unescaped(value);
        else if (name == "resting")
            state.resting = value == "1";
        else if (name == "display")
            state.display = value;
        else if (name == "program")
            state.program = unescaped(value);
    }
    if (!any)
        return std::nullopt;
    return state;
}

std::optional<WindowState> wait_for_probe(const std::filesystem::path &file,
                                          const std::function<bool(const WindowState &)> &wanted,
                                          std::chrono::milliseconds timeout)
{
    std::optional<WindowState> last;
    for (auto end = std::chrono::steady_clock::now() + timeout;;) {
        if (auto state = read_probe(file)) {
            last = state;
            if (wanted(*state))
                return state;
        }
        // The deadline is checked after a read, so even a zero timeout looks once. The state
        // returned here did not satisfy the condition when it was checked, so callers must test it
        // themselves.
        if (std::chrono::steady_clock::now() >= end)
            return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<WindowState> wait_for_rest(const std::filesystem::path &file, std::chrono::milliseconds timeout)
{
    // A state written after the one read now was written after whatever
    // the test saw before this call.
    const std::optional<WindowState> now = read_probe(file);
    // The probe's first write has tick 1, so 0 accepts whatever it writes first. If 41 was read
    // here, the wait needs tick 42 or later with the loop at rest.
    const unsigned long seen = now ? now->tick : 0;
    return wait_for_probe(file, [seen](const WindowState &w) { return w.tick > seen && w.resting; }, timeout);
}

// The probe takes a request by removing its file.
void ask_probe_to_press(const std::filesystem::path &file)
{
    // The file's existence is the request; its content is not read. It stays in place until the
    // probe finds the button usable.
    write_file(file.string() + ".press", "");
}

void ask_probe_to_close(const std::filesystem::path &file)
{
    write_file(file.string() + ".close", "");
}

std::string describe(const std::optional<WindowState> &state)
{
    if (!state)
        return "(the probe wrote nothing)";
    std::ostringstream out;
    out << "tick " << state->tick << ", window " << state->window << ", label \"" << state->label
        << "\", bar \"" << state->bar << "\", fraction " << state->fraction << ", button "
        << state->button << ", notes \"" << state->notes << "\", resting " << state->resting
        << ", display " << state->display << ", program \"" << state->program << "\"";
    return out.str();
}
