#include "upgrade/privileged_install.h"

#include "check/upgrade_check.h"
#include "common/console.h"
#include "common/fd_io.h"
#include "common/translatable.h"
#include "common/upgrade_globals.h"
#include "gui/bar_state.h"
#include "gui/widgets.h"
#include "platform/fresh_spawn.h"
#include "platform/install_road.h"
#include "privileged/handover.h"
#include "privileged/root_install.h"
#include "upgrade/install_script.h"

#include <glib-unix.h>
#include <glib.h>

#include <memory>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// The handover under way: what is still to be written to the installer,
// and what it has said.
struct handover_run {
    fd_owner package;         // the package in the working directory
    fd_owner to_helper;       // its input, non-blocking
    fd_owner from_helper;     // its output and pkexec's, non-blocking
    std::string pending;      // bytes read and not yet written
    size_t pending_at = 0;
    bool package_read = false;
    std::string line;         // the part of a line said so far
    std::string said;         // all it said, up to said_limit, to tell pkexec's refusals apart
    bool authorized = false;
    guint writer = 0, reader = 0;
    // A rollback hands over the document alone and ends through its own
    // callback, with no package to keep.
    void (*rollback_ended)(bool succeeded, const char *words) = nullptr;
};
handover_run *run = nullptr;

constexpr size_t said_limit = 64 << 10;

void take_line(const std::string &line)
{
    console_printf("%s\n", line.c_str());
    if (run->said.size() < said_limit)
        run->said += line + "\n";
    // Until the installer runs, the desktop's agent has the word.
    if (!run->authorized && line == root_install_started_line) {
        run->authorized = true;
        set_bar_text(run->rollback_ended ? "rolling back" : "uncompress install");
    }
}

// Whatever the installer and pkexec said, line by line, as it comes; false
// once the output has ended.
bool read_output()
{
    char block[4096];
    for (;;) {
        ssize_t n = read(run->from_helper.get(), block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 && errno == EAGAIN;
        for (ssize_t i = 0; i < n; ++i) {
            if (block[i] != '\n') {
                run->line.push_back(block[i]);
                continue;
            }
            take_line(run->line);
            run->line.clear();
        }
    }
}

gboolean output_ready(gint, GIOCondition, gpointer)
{
    if (read_output())
        return G_SOURCE_CONTINUE;
    run->reader = 0;
    return G_SOURCE_REMOVE;
}

// The package goes in as the pipe takes it, so the window never waits on
// the installer: it may sit at the password dialog for minutes.
gboolean input_ready(gint fd, GIOCondition, gpointer)
{
    for (;;) {
        if (run->pending_at == run->pending.size()) {
            if (run->package_read)
                break;
            run->pending.resize(1 << 16);
            ssize_t n = read(run->package.get(), run->pending.data(), run->pending.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                console_printf("cannot read the package for the install: %s.\n", strerror(errno));
            run->pending.resize(n > 0 ? static_cast<size_t>(n) : 0);
            run->pending_at = 0;
            run->package_read = n <= 0;
            continue;
        }
        ssize_t n = write(fd, run->pending.data() + run->pending_at, run->pending.size() - run->pending_at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return G_SOURCE_CONTINUE;
        // Anything else is the installer gone or refusing: it says why.
        if (n < 0)
            break;
        run->pending_at += static_cast<size_t>(n);
    }
    run->writer = 0;
    run->to_helper.reset();
    return G_SOURCE_REMOVE;
}

// What the bar says after a run that did not install, and whether pressing
// again can help.
const char *failure_words(int status, bool *can_retry)
{
    const std::string &said = run->said;
    *can_retry = true;
    if (!WIFEXITED(status))
        return N_("install failed");
    switch (WEXITSTATUS(status)) {
    case 126:
        console_printf("the authorization was cancelled: not installed.\n");
        return N_("authorization cancelled");
    case 127:
        if (said.find("Not authorized") != std::string::npos) {
            console_printf("the administrator's authorization was refused: not installed.\n");
            return N_("authorization refused");
        }
        if (said.find("authentication agent") != std::string::npos) {
            console_printf("no authentication agent runs to ask for the administrator's password: not "
                           "installed.\n");
            return N_("no authentication agent");
        }
        console_printf("pkexec could not start the privileged installer: not installed.\n");
        return N_("authorization failed");
    case root_install_refused_dir:
        return N_("installation refused");
    case root_install_refused_doc:
        return N_("version document refused");
    case root_install_refused_pkg:
        return N_("package refused");
    case root_install_nothing_kept:
        *can_retry = false;
        return N_("nothing to roll back to");
    default:
        *can_retry = false;
        return run->rollback_ended ? N_("rollback failed") : N_("install failed");
    }
}

void helper_ended(GPid pid, gint status, gpointer)
{
    g_spawn_close_pid(pid);
    read_output();
    if (!run->line.empty())
        take_line(run->line);
    if (run->writer != 0)
        g_source_remove(run->writer);
    if (run->reader != 0)
        g_source_remove(run->reader);
    const bool succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    bool can_retry = false;
    const char *words = succeeded ? "" : failure_words(status, &can_retry);
    std::unique_ptr<handover_run> ended(run);
    run = nullptr;
    if (ended->rollback_ended) {
        ended->rollback_ended(succeeded, words);
        return;
    }
    end_install(succeeded, words);
    if (!succeeded)
        set_button_sensitive(can_retry);
}

// The package as the updater left it: its own regular file, opened without
// following a link or waiting on a FIFO planted at its name.
bool open_package(const char *name, fd_owner *package)
{
    package->reset(open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!package->is_open() || fstat(package->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid()) {
        console_printf("the package %s is no longer the updater's file: not installed.\n", name);
        return false;
    }
    return true;
}

pid_t start_helper(const std::string &helper, int input, int output, bool rollback)
{
    char *install[] = {const_cast<char *>("pkexec"), const_cast<char *>(helper.c_str()), fpath.exe_dir,
                       version_json_url, nullptr};
    char *back[] = {const_cast<char *>("pkexec"), const_cast<char *>(helper.c_str()),
                    const_cast<char *>("--rollback"), fpath.exe_dir, version_json_url, nullptr};
    char **argv = rollback ? back : install;
    fresh_spawn spawn;
    posix_spawn_file_actions_adddup2(spawn.actions(), input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(spawn.actions(), output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(spawn.actions(), output, STDERR_FILENO);
    return spawn.start(pkexec_path, argv, environ);
}

// A pipe, both ends owned; false when none can be made.
bool make_pipe(fd_owner *read_end, fd_owner *write_end)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    read_end->reset(ends[0]);
    write_end->reset(ends[1]);
    return true;
}

// Ends a run that never reached the installer: the package stays, and the
// button comes back for another try.
void end_unstarted(const char *words)
{
    end_install(false, words);
    set_button_sensitive(true);
}

}  // namespace

void start_privileged_install(const std::string &helper, const char *name, const char *version,
                              const chunk_index *assembled_by)
{
    begin_install(name, assembled_by);
    set_bar_text("waiting for authorization");
    console_printf("asking for the administrator's authorization to install %s.\n", version);
    auto started = std::make_unique<handover_run>();
    if (!open_package(name, &started->package))
        return end_unstarted("package refused");
    fd_owner child_input, child_output;
    if (!make_pipe(&child_input, &started->to_helper) || !make_pipe(&started->from_helper, &child_output)) {
        console_printf("cannot start the privileged installer: %s.\n", strerror(errno));
        return end_unstarted("install failed");
    }
    pid_t child = start_helper(helper, child_input.get(), child_output.get(), false);
    if (child < 0) {
        console_printf("cannot run %s: %s.\n", pkexec_path, strerror(errno));
        return end_unstarted("install failed");
    }
    fcntl(started->to_helper.get(), F_SETFL, O_NONBLOCK);
    fcntl(started->from_helper.get(), F_SETFL, O_NONBLOCK);
    started->pending = handover_header(accepted_document_text.size()) + accepted_document_text;
    run = started.release();
    run->writer = g_unix_fd_add(run->to_helper.get(), G_IO_OUT, input_ready, nullptr);
    run->reader = g_unix_fd_add(run->from_helper.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), output_ready,
                                nullptr);
    g_child_watch_add(child, helper_ended, nullptr);
}

void start_privileged_rollback(const std::string &helper, void (*ended)(bool succeeded, const char *words))
{
    set_bar_text("waiting for authorization");
    console_printf("asking for the administrator's authorization to roll back.\n");
    auto started = std::make_unique<handover_run>();
    started->package_read = true;
    started->rollback_ended = ended;
    fd_owner child_input, child_output;
    if (!make_pipe(&child_input, &started->to_helper) || !make_pipe(&started->from_helper, &child_output)) {
        console_printf("cannot start the privileged installer: %s.\n", strerror(errno));
        return ended(false, "rollback failed");
    }
    pid_t child = start_helper(helper, child_input.get(), child_output.get(), true);
    if (child < 0) {
        console_printf("cannot run %s: %s.\n", pkexec_path, strerror(errno));
        return ended(false, "rollback failed");
    }
    fcntl(started->to_helper.get(), F_SETFL, O_NONBLOCK);
    fcntl(started->from_helper.get(), F_SETFL, O_NONBLOCK);
    started->pending = handover_header(accepted_document_text.size()) + accepted_document_text;
    run = started.release();
    run->writer = g_unix_fd_add(run->to_helper.get(), G_IO_OUT, input_ready, nullptr);
    run->reader = g_unix_fd_add(run->from_helper.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), output_ready,
                                nullptr);
    g_child_watch_add(child, helper_ended, nullptr);
}
