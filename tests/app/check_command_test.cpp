// "upgrade --check URL" run for real: the installed program, no display,
// a document served on 127.0.0.1 and, for the signed cases, released with
// the publisher's tool under the installation's key file.
#include "bytes.h"
#include "host_tool.h"
#include "http_server.h"
#include "loopback.h"
#include "process.h"
#include "temp_dir.h"

#include "platform/install_road.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Printed as a line of its own before the result line. It is a plain array, so the tests wrap the
// text they append in std::string: two string literals cannot be added.
const char kHeldBack[] = "version 1.1 is rolled out to 0% of installations; this one is not among them yet.\n";

// Runs the installed program against one path of a local server. A test sets the answer with
// serve(), runs check() and compares exit status and output. An installation made here has no
// release.pub, so unsigned documents are accepted; SignedCheck adds the key.
class CheckCommand : public testing::Test {
protected:
    // Declared first because the three paths below are built from it, and members are initialised
    // in order of declaration. The spaces in this name and in "inst dir" put paths with spaces to
    // the test as well.
    ScopedTempDir root{"check command"};
    fs::path inst = root / "inst dir";
    fs::path work = root / "work";
    fs::path site = root / "site";
    // Guards document and status: serve() writes them on the test's thread, and the handler reads
    // them while that thread waits for the program to end.
    std::mutex mutex;
    std::string document;
    int status = 200;
    // Last, so that it stops before anything its handlers read goes.
    TestServer server;

    void SetUp() override
    {
        ASSERT_TRUE(install_host_tool(inst));
        fs::create_directories(work);
        fs::create_directories(site);
        // The handler reads the members at each request, not now, so a test can change the answer
        // between two runs without touching the server.
        server.http().Get("/version.json", [this](const test_http::Request &, test_http::Response &res) {
            std::lock_guard<std::mutex> lock(mutex);
            res.status = status;
            res.set_content(document, "application/json");
        });
        server.start();
    }

    void serve(const std::string &text, int answer = 200)
    {
        // Both values change under one lock, so that a request cannot get the new body with the
        // old status.
        std::lock_guard<std::mutex> lock(mutex);
        document = text;
        status = answer;
    }

    // The check as a script runs it: without any display to open.
    RunResult check(const std::string &url)
    {
        return run_program({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                            (inst / "upgrade").string(), "--check", url},
                           work.string());
    }

    // The same, run by `user` with their own environment and groups.
    RunResult check_as(const passwd &user, const std::string &url)
    {
        // Taking another uid and group needs root, which the caller checks beforehand. --reset-env
        // also drops DISPLAY and WAYLAND_DISPLAY, so they need no "-u" here. The closing env takes
        // the NAME=value pairs added next, then the command.
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.pw_uid),
                                         "--regid=" + std::to_string(user.pw_gid), "--init-groups",
                                         "--reset-env", "/usr/bin/env"};
        for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            // The reset environment would lose the sanitizer settings of the test run, so those
            // that are set are passed on. An unset one gives null, which must not reach the
            // string.
            if (const char *value = getenv(name))
                argv.push_back(std::string(name) + "=" + value);
        }
        // The command follows the assignments, since env runs the first argument that is not one.
        // The elements must all be std::string, or the type of the braced list could not be
        // deduced.
        for (const std::string &arg : {(inst / "upgrade").string(), std::string("--check"), url})
            argv.push_back(arg);
        return run_program(argv, work.string());
    }
};

// An unsigned document. `members` is pasted in before the closing brace, so it must start with its
// own comma: R"(, "rollout": "0%")" gives ..."descriptor": "d", "rollout": "0%"}. The spelling
// "lastest-version" is the one the program looks for.
std::string plain(const std::string &version, const std::string &members = "")
{
    return R"({"lastest-version": ")" + version + R"(", "url": "http://127.0.0.1/tool.tgz", "descriptor": "d")" +
           members + "}";
}

TEST_F(CheckCommand, AnswersWithOneLineAndItsStatus)
{
    // Lives as long as the table and the loop, so that the "no connection" case finds its port
    // still closed when its turn comes.
    ClosedPort nobody;
    // The statuses a script sees: 0 when there is nothing to install, 2 when a newer version is
    // offered, 1 when the check cannot tell. A held-back 1.1 counts as 0 although it is newer.
    // Output is compared whole, so the diagnostics and their order before the result line are
    // fixed too.
    const struct {
        const char *name;
        std::string document;
        int answer;
        std::string url;  // "" for the served document
        int status;
        std::string output;
    } cases[] = {
        {"up to date", plain("1.0"), 200, "", 0, "installed 1.0, newest 1.0\n"},
        {"older on the server", plain("0.9"), 200, "", 0, "installed 1.0, newest 0.9\n"},
        {"newer", plain("1.1"), 200, "", 2, "installed 1.0, newest 1.1\n"},
        {"newer to everyone", plain("1.1", R"(, "rollout": "100%")"), 200, "", 2, "installed 1.0, newest 1.1\n"},
        {"held back", plain("1.1", R"(, "rollout": "0%")"), 200, "", 0,
         kHeldBack + std::string("installed 1.0, newest 1.1 (not offered to this installation yet)\n")},
        {"a bad share", plain("1.1", R"(, "rollout": "most")"), 200, "", 1,
         "version json \"rollout\" is not a share of 0% to 100%, like 25%.\n"
         "installed 1.0, newest unknown (not a version document)\n"},
        {"a bad link is only dropped", plain("1.1", R"(, "notes": "http://example.org/n")"), 200, "", 2,
         "version json \"notes\" is not an https link of at most 511 bytes: not shown.\n"
         "installed 1.0, newest 1.1\n"},
        {"error page", "<html>gone</html>", 404, "", 1,
         "get version json http status 404.\nversion json is NULL\n"
         "installed 1.0, newest unknown (server answered 404)\n"},
        {"not a document", "<html>hello</html>", 200, "", 1,
         "cJSON_Parse fail.\ninstalled 1.0, newest unknown (not a version document)\n"},
        // The reasons the window's label gives for a document that came.
        {"not a version document", R"({"name": "tool", "version": "1.1"})", 200, "", 1,
         "version json has no string \"lastest-version\".\n"
         "installed 1.0, newest unknown (not a version document)\n"},
        {"expired", plain("1.1", R"(, "expires": "2001-01-01T00:00:00Z")"), 200, "", 1,
         "version json expired on 2001-01-01T00:00:00Z.\n"
         "installed 1.0, newest unknown (version document expired)\n"},
        {"for another URL", plain("1.1", R"(, "document": "http://127.0.0.1:1/beta.json")"), 200, "", 1,
         "version json is published for http://127.0.0.1:1/beta.json, not for " + server.url("/version.json") +
             ".\ninstalled 1.0, newest unknown (document for another URL)\n"},
        {"no connection", "", 200, nobody.url("/version.json"), 1,
         "get version json perform error : 7 Couldn't connect to server\nversion json is NULL\n"
         "installed 1.0, newest unknown (no connection)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.document, c.answer);
        RunResult run = check(c.url.empty() ? server.url("/version.json") : c.url);
        EXPECT_EQ(c.status, run.status);
        EXPECT_EQ(c.output, run.output);
        EXPECT_EQ("", run.errors) << "nothing from a toolkit: none was started";
    }
}

TEST_F(CheckCommand, WithoutConfigIniItCannotTell)
{
    // The installed version is now unknown while the document is good: the newest version is still
    // named, but without both there is no comparison, hence status 1.
    fs::remove(inst / "config.ini");
    serve(plain("1.1"));
    RunResult run = check(server.url("/version.json"));
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("fopen config file fail.\ncannot read " + (inst / "config.ini").string() +
                  ": No such file or directory.\ninstalled unknown, newest 1.1 (config.ini not read)\n",
              run.output);
}

TEST_F(CheckCommand, WantsAUrl)
{
    RunResult run = run_program({(inst / "upgrade").string(), "--check"});
    // An exit value of -1 as the parent sees it: just the low eight bits survive, which makes 255.
    EXPECT_EQ(255, run.status);
    EXPECT_EQ("please config upgrade url.\n", run.output);
}

// Refused as typed, before anything is fetched: not even the served
// document's server is asked.
TEST_F(CheckCommand, WantsAnHttpOrHttpsUrl)
{
    // A newer version is on offer, so a URL that was fetched after all would show as status 2 and
    // as a request counted.
    serve(plain("1.1"));
    const std::string here = "127.0.0.1:" + std::to_string(server.port()) + "/version.json";
    // The last entry has no scheme at all. libcurl would guess one for it, so the refusal has to
    // come from the program.
    for (const std::string &url : {"ftp://" + here, "gopher://" + here, "dict://" + here, here}) {
        SCOPED_TRACE(url);
        RunResult run = check(url);
        EXPECT_EQ(255, run.status);
        EXPECT_EQ("upgrade url must begin with http:// or https://, not " + url + ".\n", run.output);
    }
    // check() puts this after "--check", where the URL belongs: a mistyped option there is named
    // as such and not as a bad URL.
    RunResult run = check("--chek");
    EXPECT_EQ(255, run.status);
    EXPECT_EQ("unknown option --chek: see upgrade --help.\n", run.output);
    // Must come before the run below, which does fetch the document and would raise the count.
    EXPECT_EQ(0, server.requests());
    run = check("HTTP://" + here);
    EXPECT_EQ(2, run.status) << "the scheme in capitals is http: " << run.output;
}

// A packaged installation: the check reads it and the working directory,
// and changes neither.
TEST_F(CheckCommand, WritesNothing)
{
    serve(plain("1.1"));
    // One line per entry with path, size and modification time to the nanosecond, so a file added,
    // removed or rewritten changes the text. lstat describes a symbolic link itself, not its
    // target. The directory passed in is not listed, just what lies below it.
    auto listing = [](const fs::path &dir) {
        std::string seen;
        for (const auto &entry : fs::recursive_directory_iterator(dir)) {
            struct stat st;
            lstat(entry.path().c_str(), &st);
            seen += entry.path().string() + " " + std::to_string(st.st_size) + " " +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
        }
        return seen;
    };
    // Takes write permission from the two top directories; folders below keep their modes. Root is
    // not held back by mode bits, so under root it is the comparison of listings that would show a
    // write.
    for (const fs::path &dir : {inst, work})
        chmod(dir.c_str(), 0555);
    const std::string before = listing(inst) + listing(work);
    RunResult run = check(server.url("/version.json"));
    EXPECT_EQ(2, run.status) << run.output;
    EXPECT_EQ(before, listing(inst) + listing(work));
    // Entries of a directory without write permission cannot be removed by an ordinary user, so
    // cleaning up needs the old mode back. The checks above are EXPECT, not ASSERT, so that a
    // failure still gets here.
    for (const fs::path &dir : {inst, work})
        chmod(dir.c_str(), 0755);
}

// Under a key file the rollout is signed: changing it is refused, and the
// most a rewriter can do is strip it with its signature, which offers the
// release, as signed, to every installation.
class SignedCheck : public CheckCommand {
protected:
    // The private key stays outside the installation, which receives the public half alone.
    fs::path key = root / "release.key";

    void SetUp() override
    {
        // Has to run first: the key is copied into the installation it makes, and the release
        // names the server's URL, whose port is known once the server runs.
        CheckCommand::SetUp();
        ASSERT_EQ(0, run_program({PUBLISH_BINARY, "keygen", key.string()}).status);
        fs::copy_file(key.string() + ".pub", inst / "release.pub");
        // Readable by everyone, since check_as() runs the program under an account that does not
        // own the file.
        chmod((inst / "release.pub").c_str(), 0644);
        write_file(site / "tool-1.1.tgz", "a package");
        // The tool prints the version document on its standard output. The 0% share and the notes
        // link give it members beyond those the first signature covers, which the tests below
        // alter or take out.
        RunResult release = run_program({PUBLISH_BINARY, "release", "--document-url", server.url("/version.json"),
                                         "--rollout", "0%", "--notes",
                                         "https://example.org/notes", (site / "tool-1.1.tgz").string(), "1.1",
                                         "http://127.0.0.1/tool-1.1.tgz", "d", key.string()});
        ASSERT_EQ(0, release.status) << release.errors;
        released = release.output;
    }

    // The release with `change` made to its JSON.
    std::string changed(void (*change)(cJSON *json)) const
    {
        // Parsed anew from `released` at each call, so changes do not add up from one case to the
        // next. The change is a plain function pointer: a lambda passed here cannot capture.
        std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(released.c_str()), cJSON_Delete);
        change(json.get());
        std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_Print(json.get()), cJSON_free);
        // Copied into the returned string before the printed buffer is freed.
        return text.get();
    }

    std::string released;
};

// Takes out the members that only the fourth signature covers, and that
// signature with its list, leaving what an updater of the second signature
// reads.
void strip_signed_members(cJSON *json)
{
    const cJSON *list = cJSON_GetObjectItem(json, "signed-members");
    // The names are copied before anything is deleted: the list belongs to the same document, and
    // its strings go with it. Without a list there are no names, and the loops do nothing.
    std::vector<std::string> names;
    for (const cJSON *item = list ? list->child : nullptr; item; item = item->next)
        names.emplace_back(cJSON_GetStringValue(item));
    for (const std::string &name : names)
        cJSON_DeleteItemFromObjectCaseSensitive(json, name.c_str());
    cJSON_DeleteItemFromObject(json, "signed-members");
    cJSON_DeleteItemFromObject(json, "members-signature");
}

// What an updater of the first signature reads.
void strip_to_first_signature(cJSON *json)
{
    // Comes first because it needs the "signed-members" list to know what to take out. Of the
    // names below, those the document lacks are passed over.
    strip_signed_members(json);
    for (const char *name : {"rollout", "notes", "fine-index", "fine-index-size", "extras-signature"})
        cJSON_DeleteItemFromObject(json, name);
}

TEST_F(SignedCheck, TheShareIsTheSignedOneOrNone)
{
    // Untouched, the signatures hold and the signed 0% is obeyed: newer, but not offered, so
    // status 0.
    serve(released);
    RunResult run = check(server.url("/version.json"));
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(kHeldBack + std::string("installed 1.0, newest 1.1 (not offered to this installation yet)\n"),
              run.output);

    // The share is raised while the signatures stay as they were, so they no longer match.
    serve(changed([](cJSON *json) {
        cJSON_ReplaceItemInObject(json, "rollout", cJSON_CreateString("100%"));
    }));
    run = check(server.url("/version.json"));
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("version json signature does not verify.\ninstalled 1.0, newest unknown (signature refused)\n",
              run.output);

    // The "signed-members" list stays behind without its signature. That is reported as a missing
    // signature, not as one that fails.
    serve(changed([](cJSON *json) { cJSON_DeleteItemFromObject(json, "members-signature"); }));
    run = check(server.url("/version.json"));
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("version json is not signed: it needs \"sha256\", \"size\" and \"members-signature\".\n"
              "installed 1.0, newest unknown (signature refused)\n",
              run.output);

    // One level down: list and fourth signature are gone, but "rollout" and "notes" remain, and
    // they call for "extras-signature". Taking out that signature alone does not free the share.
    serve(changed([](cJSON *json) {
        strip_signed_members(json);
        cJSON_DeleteItemFromObject(json, "extras-signature");
    }));
    run = check(server.url("/version.json"));
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("version json is not signed: it needs \"sha256\", \"size\" and \"extras-signature\".\n"
              "installed 1.0, newest unknown (signature refused)\n",
              run.output);

    // The documented limit: without the extras the first signature holds.
    serve(changed(strip_to_first_signature));
    run = check(server.url("/version.json"));
    // With the share gone nothing holds the release back, so it is offered: 2 where the untouched
    // document gave 0.
    EXPECT_EQ(2, run.status);
    EXPECT_EQ("installed 1.0, newest 1.1\n", run.output);
}

// A release signed with a key the installation does not list.
TEST_F(SignedCheck, AnotherKeysReleaseIsRefusedAsSuch)
{
    const fs::path other = root / "other.key";
    ASSERT_EQ(0, run_program({PUBLISH_BINARY, "keygen", other.string()}).status);
    // Complete and correctly signed, for the right URL and without a rollout, so the key is the
    // sole reason left to refuse it. release.pub still holds the key made in SetUp.
    RunResult release = run_program({PUBLISH_BINARY, "release", "--document-url", server.url("/version.json"),
                                     (site / "tool-1.1.tgz").string(), "1.1", "http://127.0.0.1/tool-1.1.tgz",
                                     "d", other.string()});
    ASSERT_EQ(0, release.status) << release.errors;
    serve(release.output);
    RunResult run = check(server.url("/version.json"));
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("version json signature does not verify.\ninstalled 1.0, newest unknown (signature refused)\n",
              run.output);
}

// An installation root owns, checked by a user who may not write it: the
// release is named, and so is who can install it, with a status of its own.
// Its release key alone does not open the privileged installer's road: this
// system lacks the installer's polkit action.
TEST_F(SignedCheck, ARootInstallationTellsAUserWhoCanUpgradeIt)
{
    // Points to storage that a later getpwnam or getpwuid call may overwrite, so no such call may
    // come before the last use of `user`.
    const passwd *user = getpwnam("upgrade-tester");
    if (geteuid() != 0 || !user)
        GTEST_SKIP() << "needs root and the account upgrade-tester (scripts/install-deps makes it)";
    const std::string policy = std::string("/usr/share/polkit-1/actions/") + root_install_policy_name;
    // symlink_status does not follow links, so a dangling link at this path counts as installed
    // too.
    if (fs::exists(fs::symlink_status(policy)))
        GTEST_SKIP() << policy << " is installed here: a root installation with a key may take its road";
    // The other account has to pass through this directory to reach the installation and the
    // working directory.
    ASSERT_EQ(0, chmod(root.path().c_str(), 0755));
    // Stripped of its 0% share, which would otherwise end the check with "not offered" and status
    // 0 before the question of who may install shows.
    const std::string signed_release = changed(strip_to_first_signature);
    const std::string elsewhere = "installed 1.0, newest 1.1 (only root can upgrade this installation)\n";
    // The order matters, as the cases change one installation in turn. The second removes
    // release.pub, which lets the unsigned documents from there on be accepted; the last gives the
    // files away, after which the same 1.1 yields 2 instead of 3.
    const struct {
        const char *name;
        std::function<void()> change;
        std::string document;
        int status;
        std::string output;
    } cases[] = {
        {"root's, with a release key", [] {}, signed_release, 3, elsewhere},
        {"root's, without one", [&] { fs::remove(inst / "release.pub"); }, plain("1.1"), 3, elsewhere},
        {"root's, up to date", [] {}, plain("1.0"), 0, "installed 1.0, newest 1.0\n"},
        {"the user's own",
         [&] {
             // lchown changes a symbolic link itself, not the file it points to.
             for (const auto &entry : fs::recursive_directory_iterator(inst))
                 ASSERT_EQ(0, lchown(entry.path().c_str(), user->pw_uid, user->pw_gid));
             // The iterator yields what lies below the directory, not the directory itself, whose
             // owner decides who can create and replace files in it.
             ASSERT_EQ(0, chown(inst.c_str(), user->pw_uid, user->pw_gid));
         },
         plain("1.1"), 2, "installed 1.0, newest 1.1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        serve(c.document);
        RunResult run = check_as(*user, server.url("/version.json"));
        EXPECT_EQ(c.status, run.status) << run.errors;
        EXPECT_EQ(c.output, run.output);
    }
}

}  // namespace
