#include "privileged/root_install.h"

#include "check/config_reader.h"
#include "check/upgrade_check.h"
#include "check/version_document.h"
#include "check/withdrawn.h"
#include "common/console.h"
#include "common/fd_io.h"
#include "common/settings.h"
#include "common/sha256.h"
#include "download/download.h"
#include "download/package_name.h"
#include "platform/fresh_spawn.h"
#include "privileged/handover.h"
#include "privileged/root_installation.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <variant>

namespace {

// How long the handover may fall silent: the updater writes it at once,
// so only a stuck or hostile caller ever waits this out.
constexpr int input_wait_ms = 120 * 1000;

// The directory of root's own that the copies and the install script's run
// live in; removed with everything in it when the run ends.
class work_area {
public:
    work_area()
    {
        std::string pattern = settings.root_work_parent + "/upgrade-root-XXXXXX";
        if (mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~work_area()
    {
        std::error_code ignored;
        // No link is followed: nobody but root could have put one here.
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    work_area(const work_area &) = delete;
    work_area &operator=(const work_area &) = delete;

    const std::string &path() const { return path_; }
    // A new file of root's alone in it: never one that was there, never
    // through a link.
    fd_owner create(const std::string &name) const
    {
        return fd_owner(open((path_ + "/" + name).c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }

private:
    std::string path_;
};

int refuse_with(int status, const std::string &why)
{
    console_printf("upgrade-root-install: %s: not installed.\n", why.c_str());
    return status;
}

// The document from the handover, written to the work area as it came.
bool take_document(int input, const work_area &area, std::string *text, std::string *why)
{
    if (!read_handover_document(input, static_cast<size_t>(settings.limits.document_bytes), input_wait_ms, text,
                                why))
        return false;
    fd_owner copy = area.create("version.json");
    if (!copy.is_open() || !write_all(copy.get(), text->data(), text->size()) || !copy.close()) {
        *why = std::string("cannot keep the document: ") + strerror(errno);
        return false;
    }
    return true;
}

// Exactly the signed size of package bytes, copied to `copy`; a byte more
// refuses it.
int take_package(int input, int copy, long long size, std::string *why)
{
    std::string block(1 << 20, '\0');
    for (long long left = size; left > 0;) {
        const size_t want = static_cast<size_t>(std::min<long long>(left, block.size()));
        ssize_t n = read_waiting(input, block.data(), want, input_wait_ms);
        if (n <= 0) {
            *why = "the package is shorter than its signed size";
            return root_install_refused_pkg;
        }
        if (!write_all(copy, block.data(), static_cast<size_t>(n))) {
            *why = std::string("cannot copy the package: ") + strerror(errno);
            return root_install_broke;
        }
        left -= n;
    }
    char extra;
    if (read_waiting(input, &extra, 1, input_wait_ms) != 0) {
        *why = "the package is larger than its signed size";
        return root_install_refused_pkg;
    }
    return root_install_done;
}

// The document, held to the installation's keys (as many of them as its
// release.pub asks for) and to the version it has. A package that carries
// the next release.pub gets in only so: the file in place decides which
// keys may bring its successor.
bool judge_offer(const std::string &text, const root_installation &inst, const std::string &url,
                 version_offer *offer, std::string *why)
{
    std::variant<version_offer, refusal> read = read_version_offer(text.c_str(), rules_under(inst.keys, url));
    if (const refusal *refused = std::get_if<refusal>(&read)) {
        *why = refused->line;
        while (!why->empty() && (why->back() == '\n' || why->back() == '.'))
            why->pop_back();
        return false;
    }
    *offer = std::get<version_offer>(read);
    // The signature promises both; a key-less document never gets here.
    if (offer->facts.size < 0 || offer->facts.sha256[0] == '\0') {
        *why = "the document names no size and SHA-256 of its package";
        return false;
    }
    char installed[16] = "";
    if (parse_version_from_config("qmx_version", inst.config.c_str(), installed, 1) != 0) {
        *why = "cannot read " + inst.config;
        return false;
    }
    // An older document, signed once and served again, must not take the
    // installation back.
    if (!is_newer_version(offer->version, installed)) {
        std::string shown(installed);
        shown.erase(shown.find_last_not_of("\r\n") + 1);
        *why = std::string("the document offers ") + offer->version + ", which is not newer than the installed " +
               (shown.empty() ? "version" : shown);
        return false;
    }
    // The window never offers a release its publisher called bad; root
    // installs none handed on by other means either.
    if (is_withdrawn(offer->facts.withdrawn, offer->version)) {
        *why = std::string("the document withdraws the version it offers, ") + offer->version;
        return false;
    }
    return true;
}

// The installation's script on root's copy, in the work area, with the
// version it installs.
int run_script(const root_installation &inst, const work_area &area, const char *name, const char *version)
{
    std::string why;
    const int status = run_root_script(inst, std::string("./") + name, area.path().c_str(), &why,
                                       std::string("UPGRADE_VERSION=") + version);
    return status == root_install_done ? status : refuse_with(status, why);
}

}  // namespace

int run_root_script(const root_installation &inst, const std::string &first_argument,
                    const char *work_dir, std::string *why, const std::string &version_entry)
{
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>(inst.script.c_str()),
                    const_cast<char *>(first_argument.c_str()), const_cast<char *>(inst.dir.c_str()), nullptr};
    char *envp[] = {const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), const_cast<char *>("HOME=/root"),
                    const_cast<char *>("LC_ALL=C"),
                    version_entry.empty() ? nullptr : const_cast<char *>(version_entry.c_str()), nullptr};
    fresh_spawn spawn;
    posix_spawn_file_actions_addchdir_np(spawn.actions(), work_dir);
    posix_spawn_file_actions_addopen(spawn.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t child = spawn.start("/bin/sh", argv, envp);
    if (child < 0) {
        *why = std::string("cannot run the install script: ") + strerror(errno);
        return root_install_script_failed;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return root_install_done;
    *why = WIFSIGNALED(status) ? "upgrade_install.sh was ended by signal " + std::to_string(WTERMSIG(status))
                               : "upgrade_install.sh failed with exit status " + std::to_string(WEXITSTATUS(status));
    return root_install_script_failed;
}

int root_install(const std::string &install_dir, const std::string &document_url, int input_fd)
{
    if (geteuid() != 0)
        return refuse_with(root_install_misused, "it must run as root, through pkexec");
    console_printf("%s\n", root_install_started_line);
    umask(022);
    std::string why;
    std::optional<root_installation> inst = judge_root_installation(install_dir, &why);
    if (!inst)
        return refuse_with(root_install_refused_dir, install_dir + " is refused: " + why);
    work_area area;
    if (area.path().empty())
        return refuse_with(root_install_broke, std::string("cannot make a directory of its own: ") + strerror(errno));

    std::string text;
    version_offer offer{};
    if (!take_document(input_fd, area, &text, &why) || !judge_offer(text, *inst, document_url, &offer, &why))
        return refuse_with(root_install_refused_doc, why);
    char name[package_name_size];
    if (get_download_filename_from_url(offer.url, name) != 0 || !package_name_allowed(name, "upgrade"))
        return refuse_with(root_install_refused_doc, "the document's package URL names no usable file");

    fd_owner copy = area.create(name);
    if (!copy.is_open())
        return refuse_with(root_install_broke, std::string("cannot copy the package: ") + strerror(errno));
    if (int taken = take_package(input_fd, copy.get(), offer.facts.size, &why); taken != root_install_done)
        return refuse_with(taken, why);
    // The digest is of root's copy as it lies on disk: what the script gets.
    std::string digest;
    long long size = 0;
    if (!sha256_of_descriptor(copy.get(), &digest, &size) || !copy.close())
        return refuse_with(root_install_broke, std::string("cannot read its copy of the package: ") + strerror(errno));
    if (size != offer.facts.size || digest != offer.facts.sha256)
        return refuse_with(root_install_refused_pkg, "the package is not the one the document signs");
    console_printf("upgrade-root-install: installing %s into %s.\n", offer.version, inst->dir.c_str());
    return run_script(*inst, area, name, offer.version);
}
