// The installed updater of a plain build, held to the key file that its
// installation carries: the attacks on a signed installation performed for
// real, and keys rotated by releases installed with the sample script.
#include "bytes.h"
#include "host_tool.h"
#include "http_server.h"
#include "process.h"
#include "recording_script.h"
#include "temp_dir.h"
#include "window_probe.h"
#include "x11.h"

#include <cJSON.h>
#include <gtest/gtest.h>
#include <gdk/gdk.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char kTitle[] = "Ombrel qmx upgrade";
const char kNotSigned[] = "version json is not signed: it needs \"sha256\", \"size\" and \"signature\".\n";
const char kNotVerified[] = "version json signature does not verify.\n";
const char kAnyUrl[] = "--any-url";

// An installation of the program as cmake installs it, with release.pub;
// a site of static files on 127.0.0.1; and the publisher's tool.
class KeyedInstallation : public testing::Test {
protected:
    ScopedTempDir root{"keyed installation"};
    fs::path inst = root / "inst dir";
    fs::path work = root / "work";
    fs::path site = root / "site";
    fs::path keys = root / "keys";
    TestServer server;
    std::atomic<int> document_requests{0}, other_requests{0};

    void SetUp() override
    {
        // A window of an earlier test must be gone before we look for ours.
        gdk_display_sync(gdk_display_get_default());
        ASSERT_TRUE(install_host_tool(inst));
        for (const fs::path &dir : {work, site, keys})
            fs::create_directories(dir);
        chmod(root.path().c_str(), 0755);
        server.http().Get(R"(/([^/]+))", [this](const test_http::Request &req, test_http::Response &res) {
            const fs::path file = site / req.matches[1];
            ++(file.filename() == "version.json" ? document_requests : other_requests);
            if (!fs::is_regular_file(file)) {
                res.status = 404;
                return;
            }
            res.set_content(read_file(file), "application/octet-stream");
        });
        server.start();
        for (const char *name : {"a", "b"}) {
            RunResult keygen = run_program({PUBLISH_BINARY, "keygen", (keys / name).string()});
            ASSERT_EQ(0, keygen.status) << keygen.errors;
        }
        install_key_file(read_file(keys / "a.pub"));
    }

    std::string document_url() const { return server.url("/version.json"); }

    // Key `name`'s line alone, as a key file made before keygen asked for
    // bound documents held it.
    std::string public_key_line(const char *name) const
    {
        const std::string text = read_file(keys / (std::string(name) + ".pub"));
        return text.substr(text.find('\n') + 1);
    }

    void install_key_file(const std::string &text)
    {
        write_file(inst / "release.pub", text);
        chmod((inst / "release.pub").c_str(), 0644);
    }

    // Publishes `package` as version's release, signed with key "a" or "b",
    // bound to bound_to (the document's real URL unless given; kAnyUrl for
    // none). --force: an attack publishes the same version again over its
    // own document.
    void publish(const std::string &version, const fs::path &package, const char *signer,
                 std::string bound_to = "")
    {
        const std::string name = package.filename().string();
        fs::copy_file(package, site / name, fs::copy_options::overwrite_existing);
        std::vector<std::string> binding = {"--document-url", bound_to.empty() ? document_url() : bound_to};
        if (bound_to == kAnyUrl)
            binding = {kAnyUrl};
        std::vector<std::string> args = {PUBLISH_BINARY, "release", "--force"};
        args.insert(args.end(), binding.begin(), binding.end());
        args.insert(args.end(), {(site / name).string(), version, server.url("/" + name), "release " + version,
                                 (keys / signer).string(), (site / "version.json").string()});
        RunResult release = run_program(args);
        ASSERT_EQ(0, release.status) << release.errors;
    }

    // Starts the updater, waits for its first check to say `said`, presses
    // "upgrade", waits for the check that the press makes to say it again,
    // and closes the window. What the updater printed.
    std::string press_and_expect(const std::string &said)
    {
        const fs::path probe = root / "window state";
        Child updater({(inst / "upgrade").string(), document_url()}, work.string(), probe_environment(probe));
        EXPECT_TRUE(updater.wait_for_output(said)) << updater.output();
        XWindowId window = press_upgrade_button(kTitle);
        EXPECT_NE(0u, window);
        EXPECT_TRUE(updater.wait_for_output(said + said)) << updater.output();
        // Once the press's action has returned, whatever it was going to do
        // is done.
        auto rest = wait_for_rest(probe);
        EXPECT_TRUE(rest && rest->resting) << describe(rest) << updater.output();
        close_window(window);
        EXPECT_EQ(0, updater.wait());
        return updater.output();
    }
};

// ---- documents refused under the installation's key ----

class RefusedUnderTheKeyFile;

struct DocumentAttack {
    const char *name;
    // After release 1.1 was published signed with key a and bound to its
    // URL: what the attacker serves instead. Returns what the updater says.
    std::function<std::string(RefusedUnderTheKeyFile &)> arrange;
};

void PrintTo(const DocumentAttack &c, std::ostream *os) { *os << c.name; }

class RefusedUnderTheKeyFile : public KeyedInstallation, public testing::WithParamInterface<DocumentAttack> {
public:
    const fs::path &document() const { return document_; }
    std::string url(const std::string &path) const { return server.url(path); }
    void publish_release(const char *signer, const std::string &bound_to, const std::string &version = "1.1")
    {
        const fs::path package = root / ("tool-" + version + ".tgz");
        if (!fs::exists(package))
            write_file(package, make_package(100000));
        publish(version, package, signer, bound_to);
    }

private:
    fs::path document_ = site / "version.json";
};

// The published document with `name` set to value.
void replace_member(const fs::path &document, const char *name, const std::string &value)
{
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(read_file(document).c_str()), cJSON_Delete);
    ASSERT_TRUE(json);
    cJSON_ReplaceItemInObject(json.get(), name, cJSON_CreateString(value.c_str()));
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_Print(json.get()), cJSON_free);
    write_file(document, text.get());
}

const DocumentAttack kDocumentAttacks[] = {
    {"unsigned_document",
     [](RefusedUnderTheKeyFile &t) {
         write_file(t.document(), R"({"lastest-version": "1.1", "url": ")" + t.url("/tool-1.1.tgz") +
                                      R"(", "descriptor": "d"})");
         return std::string(kNotSigned);
     }},
    // What a man in the middle put into the window of a signed build.
    {"altered_description",
     [](RefusedUnderTheKeyFile &t) {
         replace_member(t.document(), "descriptor",
                        "CRITICAL: after upgrading, re-enter your licence key at http://evil.example/activate");
         return std::string(kNotVerified);
     }},
    // The beta channel's document, signed with the same key, served at the
    // stable channel's URL.
    {"signed_for_another_url",
     [](RefusedUnderTheKeyFile &t) {
         t.publish_release("a", t.url("/beta/version.json"));
         return "version json is published for " + t.url("/beta/version.json") + ", not for " +
                t.url("/version.json") + ".\n";
     }},
    // The attack on the stable channel: the beta channel's pre-release,
    // signed with the same key, whose version sorts after every release of
    // the same digits ("1.2.0-rc1" after "1.2.0"), replayed at the stable URL.
    {"pre_release_of_another_channel",
     [](RefusedUnderTheKeyFile &t) {
         t.publish_release("a", t.url("/beta/version.json"), "1.2.0-rc1");
         return "version json is published for " + t.url("/beta/version.json") + ", not for " +
                t.url("/version.json") + ".\n";
     }},
    // A document bound to no URL, as earlier releases wrote them, where the
    // key file (as keygen writes it) asks for bound ones.
    {"bound_to_no_url",
     [](RefusedUnderTheKeyFile &t) {
         t.publish_release("a", kAnyUrl);
         return std::string("version json is bound to no URL, and release.pub asks for one.\n");
     }},
    {"signed_by_a_key_not_listed",
     [](RefusedUnderTheKeyFile &t) {
         t.publish_release("b", "");
         return std::string(kNotVerified);
     }},
};

TEST_P(RefusedUnderTheKeyFile, NothingIsDownloaded)
{
    write_file(root / "tool-1.1.tgz", make_package(100000));
    publish_release("a", "");
    const std::string line = GetParam().arrange(*this);
    press_and_expect(line + "last ver : , cur ver : 1.0\n\n");
    EXPECT_EQ(0, other_requests.load()) << "neither package nor index was fetched";
    EXPECT_FALSE(script_ran(inst));
    EXPECT_EQ(Names{}, files_in(work));
}

INSTANTIATE_TEST_SUITE_P(Attacks, RefusedUnderTheKeyFile, testing::ValuesIn(kDocumentAttacks),
                         [](const auto &info) { return std::string(info.param.name); });

// A control: the same release, untouched, is installed; and so is one bound
// to no URL where the key file does not ask for a binding, as key files
// made before the option do not.
class InstalledUnderTheKeyFile : public KeyedInstallation, public testing::WithParamInterface<bool> {};

TEST_P(InstalledUnderTheKeyFile, TheReleaseAsSignedIsInstalled)
{
    const bool unbound = GetParam();
    if (unbound)
        install_key_file(public_key_line("a"));
    write_file(root / "tool-1.1.tgz", make_package(100000));
    publish("1.1", root / "tool-1.1.tgz", "a", unbound ? kAnyUrl : "");
    Child updater({(inst / "upgrade").string(), document_url()}, work.string());
    EXPECT_TRUE(updater.wait_for_output("last ver : 1.1, cur ver : 1.0\n\n")) << updater.output();
    XWindowId window = press_upgrade_button(kTitle);
    EXPECT_TRUE(wait_until([&] { return script_done(inst); })) << updater.output();
    EXPECT_TRUE(same_bytes(script_received(inst), make_package(100000)));
    close_window(window);
    EXPECT_EQ(0, updater.wait());
}

INSTANTIATE_TEST_SUITE_P(Bindings, InstalledUnderTheKeyFile, testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "unbound_key_alone" : "bound"); });

// ---- a key file that cannot be used refuses every document ----

struct KeyFileAttack {
    const char *name;
    // Lays out the key file in inst (shared: a directory every user may
    // write) and returns the reason the updater gives.
    std::function<std::string(const fs::path &inst, const fs::path &shared)> arrange;
    bool needs_root = false;
};

void PrintTo(const KeyFileAttack &c, std::ostream *os) { *os << c.name; }

class RefusedKeyFile : public KeyedInstallation, public testing::WithParamInterface<KeyFileAttack> {};

const KeyFileAttack kKeyFileAttacks[] = {
    {"owned_by_another_user",
     [](const fs::path &inst, const fs::path &) {
         EXPECT_EQ(0, chown((inst / "release.pub").c_str(), 65534, 65534));
         return (inst / "release.pub").string() + " can be changed by other users";
     },
     true},
    // Their own key in a directory they may write, linked as ours.
    {"linked_from_a_directory_others_can_write",
     [](const fs::path &inst, const fs::path &shared) {
         fs::rename(inst / "release.pub", shared / "release.pub");
         fs::create_symlink(shared / "release.pub", inst / "release.pub");
         return shared.string() + " can be changed by other users";
     }},
    {"malformed",
     [](const fs::path &inst, const fs::path &) {
         write_file(inst / "release.pub", "-----BEGIN PUBLIC KEY-----\n");
         return std::string("line 1 is not an Ed25519 public key");
     }},
    {"a_directory",
     [](const fs::path &inst, const fs::path &) {
         fs::remove(inst / "release.pub");
         fs::create_directory(inst / "release.pub");
         return std::string("it is not a regular file");
     }},
};

// An unsigned document is served: an updater that fell back to no key at
// all would take it and download.
TEST_P(RefusedKeyFile, RefusesEveryDocumentAndNeverFallsBackToUnsigned)
{
    const KeyFileAttack &c = GetParam();
    if (c.needs_root && geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    const fs::path shared = root / "shared";
    fs::create_directories(shared);
    chmod(shared.c_str(), 0777);
    const std::string reason = c.arrange(inst, shared);
    write_file(site / "tool-1.1.tgz", make_package(100000));
    write_file(site / "version.json", R"({"lastest-version": "1.1", "url": ")" + server.url("/tool-1.1.tgz") +
                                          R"(", "descriptor": "unsigned"})");

    const std::string said = press_and_expect("release.pub at " + (inst / "release.pub").string() +
                                        " is refused: " + reason + ".\n");
    EXPECT_EQ(std::string::npos, said.find("last ver")) << said;
    EXPECT_EQ(0, document_requests.load()) << "nothing is fetched under a key file that cannot be used";
    EXPECT_EQ(0, other_requests.load());
    EXPECT_FALSE(script_ran(inst));
}

INSTANTIATE_TEST_SUITE_P(Attacks, RefusedKeyFile, testing::ValuesIn(kKeyFileAttacks),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- rotation ----

class Rotation : public KeyedInstallation {
protected:
    // A release of the host tool as the sample script installs it; with
    // key_file, a release.pub that takes the installed one's place.
    fs::path pack(const std::string &version, const std::string &key_file = "")
    {
        const fs::path tree = root / ("tree-" + version);
        fs::create_directories(tree / "bin");
        write_file(tree / "bin/host-tool", "#!/bin/sh\necho " + version + "\n");
        write_file(tree / "VERSION", version + "\n");
        if (!key_file.empty())
            write_file(tree / "release.pub", key_file);
        const fs::path package = root / ("tool-" + version + ".tgz");
        RunResult tar = run_program({"/usr/bin/tar", "-czf", package.string(), "-C", tree.string(), "."});
        EXPECT_EQ(0, tar.status) << tar.errors;
        return package;
    }

    void upgrade_to(const std::string &version)
    {
        Child updater({(inst / "upgrade").string(), document_url()}, work.string());
        EXPECT_TRUE(updater.wait_for_output("last ver : " + version + ", cur ver : ")) << updater.output();
        XWindowId window = press_upgrade_button(kTitle);
        EXPECT_TRUE(updater.wait_for_output("installed version " + version)) << updater.output()
                                                                             << updater.errors();
        close_window(window);
        EXPECT_EQ(0, updater.wait());
        EXPECT_EQ("qmx_version\n" + version + "\nqmx_version_end\n", read_file(inst / "config.ini"));
    }
};

// Release 2.0, signed with key a, brings a key file listing b; release 3.0
// is signed with b; after that a document signed with a alone is refused.
TEST_F(Rotation, AReleaseCarriesTheNextKey)
{
    fs::copy_file(SOURCE_DIR "/installer/upgrade_install.sh", inst / "upgrade_install.sh",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(SOURCE_DIR "/installer/upgrade_install_engine.sh", inst / "upgrade_install_engine.sh",
                  fs::copy_options::overwrite_existing);
    const std::string rotated = "# b from release 2.0 on\n" + read_file(keys / "b.pub");

    publish("2.0", pack("2.0", rotated), "a");
    upgrade_to("2.0");
    EXPECT_EQ(rotated, read_file(inst / "release.pub"));

    publish("3.0", pack("3.0"), "b");
    upgrade_to("3.0");
    EXPECT_EQ("#!/bin/sh\necho 3.0\n", read_file(inst / "bin/host-tool"));

    publish("4.0", pack("4.0"), "a");
    press_and_expect(std::string(kNotVerified) + "last ver : , cur ver : 3.0\n\n");
    EXPECT_EQ("qmx_version\n3.0\nqmx_version_end\n", read_file(inst / "config.ini"));
    EXPECT_EQ("#!/bin/sh\necho 3.0\n", read_file(inst / "bin/host-tool"));
}

// Under "#!threshold 2" a key file lists three keys. Key a alone (stolen)
// ships a release whose package carries a key file listing a alone: it is
// refused, signed once or with a's signature repeated, and release.pub
// stays. The same rotation signed by a and b on two machines takes effect,
// and from then on a counts for nothing.
TEST_F(Rotation, UnderAThresholdOneKeyCannotRotateTheOthersOut)
{
    fs::copy_file(SOURCE_DIR "/installer/upgrade_install.sh", inst / "upgrade_install.sh",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(SOURCE_DIR "/installer/upgrade_install_engine.sh", inst / "upgrade_install_engine.sh",
                  fs::copy_options::overwrite_existing);
    for (const char *name : {"c", "d"}) {
        RunResult keygen = run_program({PUBLISH_BINARY, "keygen", (keys / name).string()});
        ASSERT_EQ(0, keygen.status) << keygen.errors;
    }
    const std::string two_of_abc = "#!require-document-url\n#!threshold 2\n" + public_key_line("a") +
                                   public_key_line("b") + public_key_line("c");
    install_key_file(two_of_abc);
    const std::string short_of_keys = "version json is signed by 1 of the 2 keys release.pub asks for.\n";
    const fs::path document = site / "version.json";
    auto sign = [&](const char *signer) {
        RunResult run = run_program({PUBLISH_BINARY, "sign", document.string(), (keys / signer).string()});
        ASSERT_EQ(0, run.status) << run.errors;
    };

    const fs::path takeover = pack("2.0", "#!require-document-url\n" + public_key_line("a"));
    publish("2.0", takeover, "a");
    press_and_expect(short_of_keys + "last ver : , cur ver : 1.0\n\n");
    // a's own signature again, in another spelling and beside garbage.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(read_file(document).c_str()), cJSON_Delete);
    ASSERT_TRUE(json);
    std::string mine;
    for (const char *name : {"members-signature", "descriptions-signature", "extras-signature", "signature"}) {
        if (const char *text = cJSON_GetStringValue(cJSON_GetObjectItem(json.get(), name)); text && mine.empty())
            mine = text;
    }
    std::string respelt = mine;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    respelt[respelt.find('=') - 1] = alphabet[alphabet.find(respelt[respelt.find('=') - 1]) ^ 1];
    const char *list[] = {mine.c_str(), respelt.c_str(), "garbage", mine.c_str()};
    cJSON_AddItemToObject(json.get(), "signatures", cJSON_CreateStringArray(list, 4));
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_Print(json.get()), cJSON_free);
    write_file(document, text.get());
    press_and_expect(short_of_keys + "last ver : , cur ver : 1.0\n\n");
    EXPECT_EQ(two_of_abc, read_file(inst / "release.pub"));
    EXPECT_FALSE(script_ran(inst));

    // The rotation as its publishers make it: b and c stay, d comes in.
    const std::string two_of_bcd = "#!require-document-url\n#!threshold 2\n" + public_key_line("b") +
                                   public_key_line("c") + public_key_line("d");
    publish("2.0", pack("2.0", two_of_bcd), "a");
    sign("b");
    upgrade_to("2.0");
    EXPECT_EQ(two_of_bcd, read_file(inst / "release.pub"));

    publish("3.0", pack("3.0"), "a");
    sign("b");
    press_and_expect(short_of_keys + "last ver : , cur ver : 2.0\n\n");
    sign("d");
    upgrade_to("3.0");
    EXPECT_EQ("#!/bin/sh\necho 3.0\n", read_file(inst / "bin/host-tool"));
}

}  // namespace
