#include "cut_off_install.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A namespace-scope const is private to its source file unless already declared extern, so the
// tests can link to these two only because the header is included first.
const std::string kScript = SOURCE_DIR "/installer/upgrade_install.sh";
const std::string kPackage = "tool-2.0.1.tar.gz";

namespace {

// The programs through which the script changes anything on the disk: the
// steps at which it can be cut.
const char *const kSteps[] = {"mktemp", "mkdir", "tar", "awk", "chmod", "find", "sync", "mv", "perl", "rm"};

// A stand-in for one of them. It counts its calls in $CUT_COUNTER and logs
// each with its last argument; at call $CUT_AT it ends the script's whole
// process group with SIGKILL, before the real program runs or after
// ($CUT_WHEN); at call $CUT_FAIL it fails without running it.
const char kStandIn[] = R"(
n=0
read -r n 2>/dev/null < "$CUT_COUNTER"
n=$((n + 1))
printf '%s\n' "$n" > "$CUT_COUNTER"
for last; do :; done
nl='
'
printf '%s %s\n' "${0##*/}" "${last%%"$nl"*}" >> "$CUT_COUNTER.log"
cut() {
    read -r stat < /proc/$$/stat
    set -- ${stat##*) }
    # Only a session of the script's own: never the test's group.
    [ "$3" = "$4" ] && [ "$3" != "$CUT_SPARE" ] && kill -s KILL -- "-$3"
}
[ "$n" != "${CUT_AT:-0}" ] || [ "$CUT_WHEN" != before ] || cut
if [ "$n" = "${CUT_FAIL:-0}" ]; then
    status=1
else
    "$REAL" "$@"
    status=$?
fi
[ "$n" != "${CUT_AT:-0}" ] || [ "$CUT_WHEN" != after ] || cut
exit $status
)";

// Where the real program lives.
std::string real_program(const std::string &name)
{
    return fs::exists("/usr/bin/" + name) ? "/usr/bin/" + name : "/bin/" + name;
}

}  // namespace

// GoogleTest finds this through the argument's namespace, so it has to stay in the one that holds
// Release.
void PrintTo(Release r, std::ostream *os)
{
    *os << (r == Release::old ? "the old release" : r == Release::neu ? "the new release" : "neither");
}

void CutOff::SetUp()
{
    make_dirs(downloads);
    make_dirs(stand_ins);
    tar_package(downloads / kPackage, kRelease);
    for (const char *step : kSteps) {
        write_file(stand_ins / step, "#!/bin/sh\nREAL=" + real_program(step) + "\n" + kStandIn);
        fs::permissions(stand_ins / step, static_cast<fs::perms>(0755));
    }
    // The installation must exist before the snapshot, and each later tree is built from an
    // earlier one, so this order matters.
    fresh();
    old_tree = snapshot(install);
    new_tree = with_release_201(old_tree);
    kept_new = kept_after_201(old_tree);
    kept_old = kept_after_rollback(new_tree);
}

void CutOff::fresh()
{
    if (!install.empty())
        fs::remove_all(install);
    install = temp / ("host tool " + std::to_string(++layouts));
    lay_out_installation(install);
}

std::unique_ptr<Child> CutOff::start(const std::vector<std::string> &args, bool counted,
                                     std::vector<std::string> env)
{
    // With -w setsid waits for the script and passes on its exit status, even where it has to
    // fork.
    std::vector<std::string> argv = {"/usr/bin/setsid", "-w", "/bin/sh", kScript};
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back("UPGRADE_RESTART_COMMAND=");
    if (counted) {
        // Step numbers count from the start of one run. Uncounted runs, recover among them, leave
        // both files as they were.
        write_file(counter, "0\n");
        fs::remove(counter.string() + ".log");
        const char *path = std::getenv("PATH");
        env.push_back("PATH=" + stand_ins.string() + ":" + (path ? path : "/usr/bin:/bin"));
        env.push_back("CUT_COUNTER=" + counter.string());
        env.push_back("CUT_SPARE=" + std::to_string(getpgrp()));
    }
    return std::make_unique<Child>(argv, downloads.string(), env);
}

std::optional<int> CutOff::run_cut(const std::vector<std::string> &args, int at,
                                   const std::string &when, int fail)
{
    // The first call is number 1, so 0 matches none. With fail 12 and at 15, the script sees call
    // 12 fail and is killed at call 15, while it handles that failure.
    auto script = start(args, true,
                        {"CUT_AT=" + std::to_string(at), "CUT_WHEN=" + when,
                         "CUT_FAIL=" + std::to_string(fail)});
    return script->wait(60s);
}

// The leading zero turns an empty counter file into 0, where stoi would throw; "37" becomes "037",
// still read as decimal 37.
int CutOff::calls() const { return std::stoi("0" + read_file(counter)); }

std::vector<std::string> CutOff::steps() const
{
    std::istringstream log(read_file(counter.string() + ".log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    return lines;
}

int CutOff::step_of(const std::string &program, const std::string &name, int after) const
{
    const std::vector<std::string> all = steps();
    // The slash makes the match cover a whole path component: "bin" fits "/x/bin" but not
    // "/x/sbin".
    const std::string end = "/" + name;
    // Index i holds step i + 1, so starting at index `after` skips that step itself: after 5, the
    // search begins with step 6.
    for (int i = after; i < static_cast<int>(all.size()); ++i)
        if (all[i].rfind(program + " ", 0) == 0 && all[i].size() >= end.size() &&
            all[i].compare(all[i].size() - end.size(), end.size(), end) == 0)
            return i + 1;
    return 0;
}

RunResult CutOff::recover()
{
    return run_program({"/bin/sh", kScript, "--recover", install.string()}, downloads.string(),
                       {"UPGRADE_RESTART_COMMAND="}, 60s);
}

void CutOff::expect_sound_cut(const std::string &when, bool rolling_back)
{
    const Tree now = snapshot(install);
    EXPECT_TRUE(names_whole(now, old_tree, new_tree)) << when;
    const bool left_over = std::any_of(now.begin(), now.end(), [](const auto &e) {
        return e.first.rfind(".upgrade-", 0) == 0;
    });
    if (left_over && !now.count(".upgrade-journal")) {
        EXPECT_EQ((rolling_back ? new_tree : old_tree).at("config.ini"), now.at("config.ini"))
            << when << ": leftovers that nothing tells of";
    }
    // The updater believes a kept installation that has its version.
    Tree previous = kept(install);
    if (previous.count("version")) {
        // A cut may catch the kept release with this file still inside. The expected trees lack
        // it, and expect_one_release does not erase it, so by then it must be gone.
        previous.erase("release/config.ini");
        EXPECT_TRUE(previous == kept_new || previous == kept_old)
            << when << ": a version for a kept installation that is not whole:"
            << tree_difference(kept_new, previous);
    }
}

Release CutOff::release() const
{
    const Tree now = snapshot(install);
    return now == old_tree ? Release::old : now == new_tree ? Release::neu : Release::neither;
}

void CutOff::expect_one_release(const std::string &when)
{
    const Release now = release();
    EXPECT_NE(Release::neither, now) << when << ": neither release exactly:\n"
                                     << testing::PrintToString(snapshot(install));
    const Tree previous = kept(install);
    if (now == Release::neu) {
        EXPECT_TRUE(previous == kept_new) << when << tree_difference(kept_new, previous);
    } else if (now == Release::old) {
        // Nothing is kept if the installation was undone before it ever completed.
        EXPECT_TRUE(previous.empty() || previous == kept_old) << when << tree_difference(kept_old, previous);
    }
}
