/*
 * Connects a test to the polkit set-up that its environment variables describe, and steers what
 * polkit answers. Commands are wrapped to run as the regular account, and answers travel through
 * two files in one directory: the answer file, and "release" beside it for a check that is being
 * held. For a held check the order is to set "held", start the command that asks, then release the
 * answer.
 */
#include "polkit_session.h"

#include <cerrno>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string env(const char *name)
{
    // An unset variable and an empty one look the same to callers.
    const char *value = getenv(name);
    return value ? value : "";
}

}  // namespace

const char *polkit_skip_reason()
{
    // Takes precedence over the checks below, and its text is handed on as the reason.
    if (const char *why = getenv("UPGRADE_POLKIT_SKIP"))
        return why;
    if (env("UPGRADE_TEST_PREFIX").empty() || env("UPGRADE_POLKIT_ANSWER").empty() ||
        env("UPGRADE_POLKIT_USER").empty())
        return "not run through tests/polkit/with_polkit.sh (ctest runs POLKIT programs through it)";
    return nullptr;
}

fs::path polkit_test_prefix()
{
    return env("UPGRADE_TEST_PREFIX");
}

fs::path polkit_installer()
{
    return polkit_test_prefix() / "libexec/upgrade/upgrade-root-install";
}

std::string polkit_user()
{
    return env("UPGRADE_POLKIT_USER");
}

std::vector<std::string> as_polkit_user(const std::vector<std::string> &argv)
{
    const std::string user = polkit_user();
    // The user's name serves as the group's too, which needs a group of the same name. As
    // --reset-env drops the environment, env sets the sanitizer options again from NAME=value
    // arguments, which must stand before the command.
    std::vector<std::string> all = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups",
                                    "--reset-env", "/usr/bin/env"};
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char *value = getenv(name))
            all.push_back(std::string(name) + "=" + value);
    }
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

testing::AssertionResult set_polkit_answer(const std::string &answer)
{
    if (answer != "yes" && answer != "no" && answer != "agent" && answer != "held")
        return testing::AssertionFailure() << "no such answer: " << answer;
    const fs::path file = env("UPGRADE_POLKIT_ANSWER");
    if (file.empty())
        return testing::AssertionFailure() << "UPGRADE_POLKIT_ANSWER is not set";
    // Beside the answer, so that the rename replaces it in one step.
    std::string temp = (file.parent_path() / ".answer-XXXXXX").string();
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        return testing::AssertionFailure() << "mkstemp in " << file.parent_path() << ": " << strerror(errno);
    auto failed = [&](const char *step) {
        // Saved first, because close and unlink may overwrite errno.
        const int err = errno;
        close(fd);
        unlink(temp.c_str());
        return testing::AssertionFailure() << step << " " << temp << ": " << strerror(err);
    };
    const std::string text = answer + "\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return failed("write");
    // mkstemp creates the file for its owner alone. The mode is widened before the rename, so that
    // no check meets an answer it cannot read.
    if (fchmod(fd, 0644) != 0)  // polkit.spawn reads it as polkitd
        return failed("chmod");
    if (rename(temp.c_str(), file.c_str()) != 0)
        return failed("rename");
    close(fd);
    return testing::AssertionSuccess();
}

testing::AssertionResult release_polkit_answer(const std::string &answer)
{
    // Opening waits for a reader without a time limit, so a check must be under way or about to
    // start.
    const fs::path release = fs::path(env("UPGRADE_POLKIT_ANSWER")).parent_path() / "release";
    // Opens once polkitd's check is reading it: the check has begun.
    const int fd = open(release.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return testing::AssertionFailure() << "open " << release << ": " << strerror(errno);
    const std::string text = answer + "\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written)
        return testing::AssertionFailure() << "write " << release;
    return testing::AssertionSuccess();
}
