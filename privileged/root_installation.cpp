/*
 * Decides whether root may act on an installation, and gathers the paths and keys it then works
 * with. The directory is resolved first and every other path is built from that result, so later
 * steps do not go through the caller's spelling again. Each path passes the same two tests: the
 * platform's trust check held to user 0, then the kind of file. The first failure ends the
 * judgement with its reason in *why, and the struct is returned only when all steps have passed.
 */
#include "privileged/root_installation.h"

#include "platform/platform.h"
#include "platform/trust.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

// path_is_trusted for root, and the kind of file it must be.
bool trusted_for_root(const std::string &path, bool directory, std::string *resolved,
                      std::string *why)
{
    if (!path_is_trusted(path.c_str(), 0, resolved, why))
        return false;
    struct stat st;
    // Looks at the resolved path, the one the caller goes on to use, rather than at the name that
    // was given.
    if (stat(resolved->c_str(), &st) != 0) {
        *why = path + ": " + strerror(errno);
        return false;
    }
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        *why = path + (directory ? " is not a directory" : " is not a regular file");
        return false;
    }
    return true;
}

}  // namespace

std::optional<root_installation> judge_root_installation(const std::string &dir, std::string *why)
{
    // A relative path would depend on the working directory the process was started in.
    if (dir.empty() || dir[0] != '/') {
        *why = "the installation directory must be given by its absolute path";
        return std::nullopt;
    }
    root_installation found;
    if (!trusted_for_root(dir, true, &found.dir, why))
        return std::nullopt;
    std::string key;
    if (!trusted_for_root(found.dir + "/config.ini", false, &found.config, why) ||
        !trusted_for_root(found.dir + "/upgrade_install.sh", false, &found.script, why))
        return std::nullopt;
    // The sample script runs its engine as part of itself.
    const std::string engine = found.script.substr(0, found.script.rfind('/') + 1) + install_engine_name;
    // The engine may be missing, but only ENOENT counts as missing. lstat does not follow links,
    // so a dangling link counts as present and has to pass the check. For a script resolved to
    // /opt/tool/upgrade_install.sh the engine is looked for in /opt/tool/.
    struct stat st;
    std::string ignored;
    if ((lstat(engine.c_str(), &st) == 0 || errno != ENOENT) &&
        !trusted_for_root(engine, false, &ignored, why))
        return std::nullopt;
    // Without a key of its own, whoever serves a document would choose what
    // root installs.
    const std::string key_path = found.dir + "/release.pub";
    // Only a missing key gets this message; after any other lstat error the trust check below
    // gives the reason.
    if (lstat(key_path.c_str(), &st) != 0 && errno == ENOENT) {
        *why = "it has no release.pub, and root installs only signed releases";
        return std::nullopt;
    }
    if (!trusted_for_root(key_path, false, &key, why))
        return std::nullopt;
    found.keys = load_release_keys(key, "");
    if (found.keys.refused) {
        *why = found.keys.refused->line;
        // The refusal is a whole printed line, while callers put *why inside a sentence of their
        // own: an ending of ".\n" loses both characters.
        while (!why->empty() && (why->back() == '\n' || why->back() == '.'))
            why->pop_back();
        return std::nullopt;
    }
    if (found.keys.keys.empty()) {
        *why = "its release.pub lists no key";
        return std::nullopt;
    }
    return found;
}
