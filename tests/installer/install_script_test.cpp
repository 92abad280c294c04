// The sample install script for host tools, run with /bin/sh on real
// packages the way the updater runs it: a good package is swapped into the
// installation with config.ini's version updated; a corrupt or hostile one
// leaves the installation, and everything outside it, exactly as it was.
#include "bytes.h"
#include "installation_tree.h"
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kScript = SOURCE_DIR "/installer/upgrade_install.sh";
const std::string kEngine = SOURCE_DIR "/installer/upgrade_install_engine.sh";
const std::string kPrefix = "upgrade_install.sh: ";

// ---- Packages ----------------------------------------------------------

// Turns a gzip-compressed package into the same archive uncompressed
// ("tar"), compressed with zstd ("tar.zst") or, for "tar.gz", leaves it.
void recompress(const fs::path &package, const std::string &format)
{
    if (format == "tar.gz")
        return;
    const std::string then = format == "tar.zst" ? " | zstd -q" : "";
    RunResult r = run_program({"/bin/sh", "-c", "gzip -dc < \"$1\"" + then + " > \"$1.new\" && mv \"$1.new\" \"$1\"",
                               "sh", package.string()});
    ASSERT_EQ(0, r.status) << r.errors;
}

// A package in the given format ("tar", "tar.gz" or "tar.zst").
void tar_package_as(const fs::path &package, const std::vector<File> &files, const std::string &format)
{
    tar_package(package, files);
    recompress(package, format);
}

// An archive entry that tar would not pack from a real tree. Python writes
// device and FIFO entries without making the nodes, so no root is needed.
struct Member {
    std::string kind;  // "file", "dir", "symlink", "hardlink", "chardev", "blockdev" or "fifo"
    std::string name;
    std::string data;  // a file's content, a link's target or a device's "major,minor"
    unsigned mode = 0644;
};

const char kTarfile[] = R"(
import io, sys, tarfile
types = {"dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE,
         "chardev": tarfile.CHRTYPE, "blockdev": tarfile.BLKTYPE, "fifo": tarfile.FIFOTYPE}
with tarfile.open(sys.argv[1], "w:gz") as archive:
    fields = sys.argv[2:]
    for kind, name, data, mode in zip(*[fields[i::4] for i in range(4)]):
        entry = tarfile.TarInfo(name)
        entry.mode = int(mode, 8)
        if kind == "file":
            content = data.encode()
            entry.size = len(content)
            archive.addfile(entry, io.BytesIO(content))
            continue
        entry.type = types[kind]
        if kind in ("symlink", "hardlink"):
            entry.linkname = data
        elif kind.endswith("dev"):
            entry.devmajor, entry.devminor = map(int, data.split(","))
        archive.addfile(entry)
)";

void python_package(const fs::path &package, const std::vector<Member> &members)
{
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", kTarfile, package.string()};
    for (const Member &m : members) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%o", m.mode);
        argv.insert(argv.end(), {m.kind, m.name, m.data, mode});
    }
    RunResult r = run_program(argv);
    ASSERT_EQ(0, r.status) << r.errors;
}

// The line after the block name, terminator included: what the updater
// takes as the installed version.
std::string version_line(const std::string &config)
{
    size_t block = config.find("qmx_version\n");
    if (block == std::string::npos)
        block = config.find("qmx_version\r\n");
    if (block == std::string::npos)
        return "";
    size_t start = config.find('\n', block) + 1;
    size_t end = config.find('\n', start);
    return config.substr(start, end == std::string::npos ? end : end - start + 1);
}

// A name fit for a test case: letters, digits and underscores.
std::string case_name(std::string text)
{
    for (char &c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return text;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Names table cases after their name field.
const auto kByName = [](const auto &info) { return std::string(info.param.name); };

// ---- The fixture -------------------------------------------------------

class InstallScript : public testing::Test {
protected:
    ScopedTempDir temp{"install script"};
    const fs::path install = temp / "host tool";    // the installation directory
    const fs::path downloads = temp / "downloads";  // the updater's working directory
    const fs::path outside = temp / "outside";      // no package may put anything here
    const fs::path passwd = temp / "passwd";        // an outside file hostile links aim at

    void SetUp() override
    {
        lay_out_installation(install);
        for (const fs::path &dir : {downloads, outside})
            make_dirs(dir);
        write_file(passwd, "root:x:0:0:root:/root:/bin/sh\n");
    }

    void TearDown() override
    {
        // Whatever happened, nothing may have escaped the installation.
        EXPECT_TRUE(fs::is_empty(outside)) << "a package wrote outside the installation";
        EXPECT_EQ("root:x:0:0:root:/root:/bin/sh\n", read_file(passwd));
        EXPECT_EQ(1u, fs::hard_link_count(passwd));
    }

    void write_config(const std::string &text)
    {
        write_file(install / "config.ini", text);
        fs::permissions(install / "config.ini", static_cast<fs::perms>(0600));
    }

    std::string config() const { return read_file(install / "config.ini"); }

    // Fills in the test's own paths, which tables cannot know.
    std::string expand(const std::string &text) const
    {
        std::string out = replace_all(text, "{install}", install.string());
        out = replace_all(out, "{outside}", outside.string());
        return replace_all(out, "{passwd}", passwd.string());
    }

    // Runs the script as the updater does: from its working directory, with
    // the package's bare name. The script writes nothing there.
    RunResult run_script(const std::vector<std::string> &args,
                         const std::vector<std::string> &env = {"UPGRADE_RESTART_COMMAND="})
    {
        std::vector<std::string> argv = {"/bin/sh", kScript};
        for (const std::string &a : args)
            argv.push_back(expand(a));
        const Tree before = snapshot(downloads);
        RunResult r = run_program(argv, downloads.string(), env);
        EXPECT_EQ(before, snapshot(downloads));
        return r;
    }

    RunResult install_package(const std::string &package, std::vector<std::string> extra = {},
                              const std::vector<std::string> &env = {"UPGRADE_RESTART_COMMAND="})
    {
        extra.insert(extra.begin(), {package, install.string()});
        return run_script(extra, env);
    }

    void expect_installed(const RunResult &r, const std::string &version)
    {
        EXPECT_EQ(0, r.status) << r.errors;
        EXPECT_EQ(kPrefix + "installed version " + version + " into " + install.string() + "\n",
                  r.output);
        EXPECT_FALSE(fs::exists(install / "VERSION"));
    }

    void expect_failed(const RunResult &r, const std::string &message_part)
    {
        EXPECT_NE(0, r.status);
        EXPECT_EQ(0u, r.errors.rfind(kPrefix, 0)) << r.errors;
        EXPECT_EQ(1, std::count(r.errors.begin(), r.errors.end(), '\n')) << r.errors;
        EXPECT_NE(std::string::npos, r.errors.find(message_part))
            << "wanted \"" << message_part << "\" in: " << r.errors;
    }

    // The kept previous installation is no work file: it stays.
    void expect_no_work_files_left()
    {
        for (const auto &e : fs::directory_iterator(install)) {
            if (e.path().filename() != ".upgrade-previous") {
                EXPECT_NE(0u, e.path().filename().string().rfind(".upgrade-", 0)) << e.path();
            }
        }
    }
};

// ---- Good packages -----------------------------------------------------

TEST_F(InstallScript, SwapsInThePackageAndKeepsTheRest)
{
    Tree expected = snapshot(install);
    tar_package(downloads / "tool-2.0.1.tar.gz", kRelease);

    RunResult r = install_package("tool-2.0.1.tar.gz");

    expect_installed(r, "2.0.1");
    EXPECT_EQ("", r.errors);
    EXPECT_EQ(with_release_201(expected), snapshot(install));
}

TEST_F(InstallScript, TakesAbsolutePackagePathsToo)
{
    tar_package(downloads / "tool-2.0.1.tar.gz", kRelease);
    RunResult r = run_program({"/bin/sh", kScript, (downloads / "tool-2.0.1.tar.gz").string(),
                               install.string()},
                              temp.str(), {"UPGRADE_RESTART_COMMAND="});
    expect_installed(r, "2.0.1");
    EXPECT_EQ("new tool\n", read_file(install / "bin" / "tool"));
    expect_no_work_files_left();
}

// Links that stay inside the installation go in as they are packed,
// whatever they climb through on the way.
TEST_F(InstallScript, InstallsLinksThatStayInside)
{
    const std::vector<std::pair<std::string, std::string>> links = {
        {"bin/current", "tool"}, {"bin/top", ".."}, {"here", "."}, {"bin/notes", "../share/./notes.txt"},
        {"lib/deep", "../share/docs"}, {"bin/version", "../lib/deep/../../tool.sh"}};
    std::vector<Member> members = {{"file", "bin/tool", "new tool\n", 0755}, {"file", "VERSION", "2.0.1\n"}};
    for (const auto &[name, target] : links)
        members.push_back({"symlink", name, target});
    python_package(downloads / "tool-2.0.1.tar.gz", members);

    expect_installed(install_package("tool-2.0.1.tar.gz"), "2.0.1");
    for (const auto &[name, target] : links)
        EXPECT_EQ(target, fs::read_symlink(install / name).string()) << name;
}

// The content, not the name, tells how a package is compressed.
struct FormatCase {
    const char *name;
    const char *package;
    const char *format;  // what the bytes are: "tar", "tar.gz" or "tar.zst"
};

void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

const FormatCase kFormats[] = {
    {"tar", "tool-2.0.1.tar", "tar"},
    {"tar_gz", "tool-2.0.1.tar.gz", "tar.gz"},
    {"tgz", "tool-2.0.1.tgz", "tar.gz"},
    {"tar_zst", "tool-2.0.1.tar.zst", "tar.zst"},
    {"tar_zst_named_tar_gz", "tool-2.0.1.tar.gz", "tar.zst"},
    {"tar_named_tar_gz", "tool-2.0.1.tar.gz", "tar"},
    {"tar_gz_named_tar_zst", "tool-2.0.1.tar.zst", "tar.gz"},
    {"tar_gz_named_tar", "tool-2.0.1.tar", "tar.gz"},
};

class PackageFormat : public InstallScript, public testing::WithParamInterface<FormatCase> {};

TEST_P(PackageFormat, InstallsByContent)
{
    const FormatCase &c = GetParam();
    Tree expected = snapshot(install);
    // No VERSION: the version comes from the name, whatever the format.
    std::vector<File> files(kRelease.begin(), kRelease.end() - 1);
    tar_package_as(downloads / c.package, files, c.format);

    expect_installed(install_package(c.package), "2.0.1");

    EXPECT_EQ(with_release_201(expected), snapshot(install));
}

INSTANTIATE_TEST_SUITE_P(Formats, PackageFormat, testing::ValuesIn(kFormats), kByName);

// A directory's set-id, sticky and write-for-all bits are the packer's, not
// the installer's: the host tool's files stay writable by their owner alone.
TEST_F(InstallScript, DoesNotRestoreDirectoryModes)
{
    python_package(downloads / "tool-2.0.1.tar.gz",
                   {{"dir", "spool", "", 01777}, {"dir", "shared", "", 02777},
                    {"file", "shared/a", "a\n", 0666}, {"file", "VERSION", "2.0.1\n"}});

    expect_installed(install_package("tool-2.0.1.tar.gz"), "2.0.1");

    for (const char *name : {"spool", "shared", "shared/a"}) {
        const unsigned mode = static_cast<unsigned>(fs::status(install / name).permissions());
        EXPECT_EQ(0u, mode & 07022) << name << " has mode " << std::oct << mode;
    }
}

struct ConfigCase {
    const char *name;
    std::optional<std::string> before;  // nothing: no config.ini at all
    std::string after;
};

void PrintTo(const ConfigCase &c, std::ostream *os) { *os << c.name; }

const ConfigCase kConfigCases[] = {
    {"block_among_settings", kConfig, kConfigAt201},
    {"windows_line_ends", "name = a\r\nqmx_version\r\n1.0.0\r\nqmx_version_end\r\nlang = en\r\n",
     "name = a\r\nqmx_version\r\n2.0.1\r\nqmx_version_end\r\nlang = en\r\n"},
    {"comments_inside_block",
     "qmx_version\n# set by setup\n#qmx_version 0.1\n1.0.0\nqmx_version_end\n",
     "qmx_version\n# set by setup\n#qmx_version 0.1\n2.0.1\nqmx_version_end\n"},
    {"name_in_brackets", "[qmx_version]\n1.0.0\n[qmx_version_end]\n",
     "[qmx_version]\n2.0.1\n[qmx_version_end]\n"},
    {"value_with_second_word", "qmx_version\n1.0.0 beta\nqmx_version_end\n",
     "qmx_version\n2.0.1\nqmx_version_end\n"},
    {"no_block", "name = a\n", "name = a\nqmx_version\n2.0.1\nqmx_version_end\n"},
    {"empty_file", "", "qmx_version\n2.0.1\nqmx_version_end\n"},
    {"name_only_in_a_comment", "# qmx_version is written on upgrade\nname = a\n",
     "# qmx_version is written on upgrade\nname = a\nqmx_version\n2.0.1\nqmx_version_end\n"},
    {"no_final_line_feed", "name = a", "name = a\nqmx_version\n2.0.1\nqmx_version_end\n"},
    {"no_config", std::nullopt, "qmx_version\n2.0.1\nqmx_version_end\n"},
};

class ConfigUpdate : public InstallScript, public testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigUpdate, WritesTheNewVersionAndKeepsTheRest)
{
    const ConfigCase &c = GetParam();
    if (c.before)
        write_config(*c.before);
    else
        fs::remove(install / "config.ini");
    tar_package(downloads / "tool-2.0.1.tar.gz", kRelease);

    expect_installed(install_package("tool-2.0.1.tar.gz"), "2.0.1");

    EXPECT_EQ(c.after, config());
    if (c.before) {
        EXPECT_EQ(fs::perms(0600), fs::status(install / "config.ini").permissions());
    }
    expect_no_work_files_left();
}

INSTANTIATE_TEST_SUITE_P(Configs, ConfigUpdate, testing::ValuesIn(kConfigCases), kByName);

struct VersionCase {
    const char *name;
    const char *package;
    std::optional<std::string> version_file;
    const char *version;
    const char *environment = nullptr;  // UPGRADE_VERSION, as the updater sets it
};

void PrintTo(const VersionCase &c, std::ostream *os) { *os << c.name; }

const VersionCase kVersionCases[] = {
    {"from_package_name", "tool-2.0.1.tar.gz", std::nullopt, "2.0.1"},
    {"dashes_in_tool_name", "my-host-tool-2.0.1.tar.gz", std::nullopt, "2.0.1"},
    {"version_file_wins", "tool-2.0.1.tar.gz", "3.1.4\n", "3.1.4"},
    {"version_file_first_line", "tool.tar.gz", "3.1.4\nreleased in spring\n", "3.1.4"},
    {"version_file_windows_line_end", "tool.tar.gz", "3.1.4\r\n", "3.1.4"},
    {"version_file_without_line_feed", "tool.tar.gz", "3.1.4", "3.1.4"},
    {"fourteen_bytes", "tool.tar.gz", "12345678901234\n", "12345678901234"},
    {"every_allowed_character", "tool.tar.gz", "0.9aZ+b~r_c-2\n", "0.9aZ+b~r_c-2"},
    // Names no tool may take for an option.
    {"name_begins_with_dash", "-x-1.2.tar.gz", std::nullopt, "1.2"},
    {"name_is_a_dash", "-", "2.0.1\n", "2.0.1"},
    // As the updater passes every name: "--recover" alone is the option.
    {"named_like_an_option_after_dot_slash", "./--recover", "2.0.1\n", "2.0.1"},
    {"from_tar_name", "my-tool-2.0.1.tar", std::nullopt, "2.0.1"},
    {"from_tgz_name", "my-tool-2.0.1.tgz", std::nullopt, "2.0.1"},
    {"from_tar_zst_name", "my-tool-2.0.1.tar.zst", std::nullopt, "2.0.1"},
    {"tar_inside_the_version", "tool-2.0.tar.1.tar.gz", std::nullopt, "2.0.tar.1"},
    // The document's version, which the updater hands over, comes first:
    // it is what the updater compared, and what it compares next time.
    {"from_the_environment", "tool.tar.gz", std::nullopt, "2.0.1", "2.0.1"},
    {"environment_before_the_version_file", "tool.tar.gz", "3.1.4\n", "9.9", "9.9"},
    {"environment_before_the_name", "tool-2.0.1.tar.gz", std::nullopt, "9.9", "9.9"},
    // A package whose name reads as version "rc1", installed as the 1.2.0
    // the updater was offered: config.ini must not hold a version that
    // sorts after every release beginning with a digit.
    {"signed_version_before_a_pre_release_name", "tool-1.2.0-rc1.tar.gz", std::nullopt, "1.2.0", "1.2.0"},
    {"empty_environment_names_none", "tool-2.0.1.tar.gz", "3.1.4\n", "3.1.4", ""},
};

class VersionSource : public InstallScript, public testing::WithParamInterface<VersionCase> {};

TEST_P(VersionSource, RecordsTheVersion)
{
    const VersionCase &c = GetParam();
    std::vector<File> files = {{"bin/tool", "new tool\n", 0755}};
    if (c.version_file)
        files.push_back({"VERSION", *c.version_file});
    tar_package(downloads / c.package, files);

    std::vector<std::string> env = {"UPGRADE_RESTART_COMMAND="};
    if (c.environment)
        env.push_back(std::string("UPGRADE_VERSION=") + c.environment);
    expect_installed(install_package(c.package, {}, env), c.version);

    EXPECT_EQ(replace_all(kConfig, "1.0.0", c.version), config());
    expect_no_work_files_left();
}

INSTANTIATE_TEST_SUITE_P(Versions, VersionSource, testing::ValuesIn(kVersionCases), kByName);

// A version from the environment is held to the same characters as one
// from the package.
TEST_F(InstallScript, AVersionFromTheEnvironmentIsCheckedToo)
{
    tar_package(downloads / "tool.tar.gz", {{"bin/tool", "new tool\n", 0755}});
    const Tree before = snapshot(install);
    for (const auto &[value, refusal] : {std::pair{"", "no usable version in tool.tar.gz"},
                                         std::pair{"2.0;rm", "only letters, digits"},
                                         std::pair{"2.0 1", "only letters, digits"}}) {
        SCOPED_TRACE(value);
        expect_failed(install_package("tool.tar.gz", {}, {"UPGRADE_RESTART_COMMAND=", std::string("UPGRADE_VERSION=") + value}),
                      refusal);
        EXPECT_EQ(before, snapshot(install));
    }
}

// The updater reads the value line, terminator and all, into 16 bytes with
// its NUL; a version the script accepts must still be readable afterwards.
class VersionFits : public InstallScript, public testing::WithParamInterface<const char *> {};

TEST_P(VersionFits, LongestVersionStaysReadable)
{
    const std::string eol = GetParam();
    write_config("qmx_version" + eol + "1.0.0" + eol + "qmx_version_end" + eol);
    tar_package(downloads / "tool.tar.gz", {{"VERSION", "12345678901234\n"}});

    RunResult r = install_package("tool.tar.gz");

    if (r.status == 0)
        EXPECT_LE(version_line(config()).size(), 15u) << "the updater cannot read: " << config();
    else
        EXPECT_EQ("qmx_version" + eol + "1.0.0" + eol + "qmx_version_end" + eol, config());
}

INSTANTIATE_TEST_SUITE_P(LineEnds, VersionFits, testing::Values("\n", "\r\n"),
                         [](const auto &info) {
                             return std::string(info.param[0] == '\r' ? "crlf" : "lf");
                         });

// A config.ini in the package, whatever its kind, never replaces the user's.
struct PackagedConfigCase {
    const char *name;
    Member member;
};

void PrintTo(const PackagedConfigCase &c, std::ostream *os) { *os << c.name; }

const PackagedConfigCase kPackagedConfigs[] = {
    {"file", {"file", "config.ini", "qmx_version\n9.9.9\nqmx_version_end\n"}},
    {"directory", {"file", "config.ini/settings", "from the package\n"}},
    {"symlink", {"symlink", "config.ini", "bin/tool"}},
};

class PackagedConfig : public InstallScript,
                       public testing::WithParamInterface<PackagedConfigCase> {};

TEST_P(PackagedConfig, KeepsTheUsersConfig)
{
    Member m = GetParam().member;
    m.data = expand(m.data);
    python_package(downloads / "tool-2.0.1.tar.gz",
                   {{"file", "bin/tool", "new tool\n"}, m, {"file", "VERSION", "2.0.1\n"}});

    expect_installed(install_package("tool-2.0.1.tar.gz"), "2.0.1");

    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(install / "config.ini")));
    EXPECT_EQ(kConfigAt201, config());
    EXPECT_EQ(fs::perms(0600), fs::status(install / "config.ini").permissions());
    expect_no_work_files_left();
}

INSTANTIATE_TEST_SUITE_P(Kinds, PackagedConfig, testing::ValuesIn(kPackagedConfigs), kByName);

// ---- Restarting the host tool ------------------------------------------

struct RestartCase {
    const char *name;
    std::vector<std::string> args;  // after PACKAGE and INSTALL_DIR
    std::vector<std::string> env;
};

void PrintTo(const RestartCase &c, std::ostream *os) { *os << c.name; }

const RestartCase kRestarts[] = {
    {"argument", {"bin/restart-me"}, {"UPGRADE_RESTART_COMMAND="}},
    {"environment", {}, {"UPGRADE_RESTART_COMMAND=bin/restart-me"}},
    {"argument_over_environment", {"bin/restart-me"}, {"UPGRADE_RESTART_COMMAND=bin/tool"}},
    {"absolute_path", {"{install}/bin/restart-me"}, {"UPGRADE_RESTART_COMMAND="}},
};

class Restart : public InstallScript, public testing::WithParamInterface<RestartCase> {};

TEST_P(Restart, StartsTheNewProgram)
{
    const fs::path marker = temp / "restarted";
    tar_package(downloads / "tool-2.0.1.tar.gz",
                {{"bin/restart-me", "#!/bin/sh\necho \"$0\" > '" + marker.string() + "'\n", 0755},
                 {"VERSION", "2.0.1\n"}});

    RunResult r = install_package("tool-2.0.1.tar.gz", GetParam().args, GetParam().env);

    EXPECT_EQ(0, r.status) << r.errors;
    const std::string program = (install / "bin" / "restart-me").string();
    EXPECT_NE(std::string::npos, r.output.find(kPrefix + "started " + program + " again\n"))
        << r.output;
    for (int i = 0; i < 500 && read_file(marker).empty(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(program + "\n", read_file(marker));
}

INSTANTIATE_TEST_SUITE_P(Commands, Restart, testing::ValuesIn(kRestarts), kByName);

class RestartRefused : public InstallScript, public testing::WithParamInterface<const char *> {};

TEST_P(RestartRefused, SaysTheProgramCannotStart)
{
    tar_package(downloads / "tool-2.0.1.tar.gz",
                {{"bin/readme.txt", "#!/bin/sh\necho not meant to run\n"}, {"VERSION", "2.0.1\n"}});

    RunResult r = install_package("tool-2.0.1.tar.gz", {GetParam()});

    expect_failed(r, "cannot start " + (install / GetParam()).string() +
                         ": not an executable file");
}

INSTANTIATE_TEST_SUITE_P(Commands, RestartRefused,
                         testing::Values("bin/readme.txt", "bin/missing", "bin"),
                         [](const auto &info) { return case_name(info.param); });

// ---- Corrupt packages and bad calls ------------------------------------

struct CorruptCase {
    const char *name;
    const char *package;
    std::function<void(const fs::path &)> make;
    const char *message;
};

void PrintTo(const CorruptCase &c, std::ostream *os) { *os << c.name; }

const CorruptCase kCorrupt[] = {
    {"random_bytes", "tool-2.0.1.tar.gz",
     [](const fs::path &p) { write_file(p, make_package(4096, 42)); },
     "is not a readable .tar, .tar.gz or .tar.zst archive"},
    {"zero_bytes", "tool-2.0.1.tar.gz", [](const fs::path &p) { write_file(p, ""); },
     "is not a readable .tar, .tar.gz or .tar.zst archive"},
    {"truncated", "tool-2.0.1.tar.gz",
     [](const fs::path &p) {
         tar_package(p, {{"bin/tool", make_package(64 << 10, 42)}, {"VERSION", "2.0.1\n"}});
         fs::resize_file(p, fs::file_size(p) / 2);
     },
     "is not a readable .tar.gz archive"},
    // Each format's own faults: a damaged stream, or a stream of no tar.
    {"corrupt_tar_zst", "tool-2.0.1.tar.zst",
     [](const fs::path &p) {
         tar_package_as(p, {{"bin/tool", make_package(256 << 10, 7)}, {"VERSION", "2.0.1\n"}},
                        "tar.zst");
         std::string bytes = read_file(p);
         for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + 64; ++i)
             bytes[i] = static_cast<char>(~bytes[i]);
         write_file(p, bytes);
     },
     "is not a readable .tar.zst archive"},
    {"truncated_tar_zst", "tool-2.0.1.tar.zst",
     [](const fs::path &p) {
         tar_package_as(p, {{"bin/tool", make_package(64 << 10, 42)}, {"VERSION", "2.0.1\n"}},
                        "tar.zst");
         fs::resize_file(p, fs::file_size(p) / 2);
     },
     "is not a readable .tar.zst archive"},
    {"truncated_tar", "tool-2.0.1.tar",
     [](const fs::path &p) {
         tar_package_as(p, {{"bin/tool", make_package(64 << 10, 42)}, {"VERSION", "2.0.1\n"}},
                        "tar");
         fs::resize_file(p, 10000);
     },
     "is not a readable .tar, .tar.gz or .tar.zst archive"},
    {"tar_zst_of_no_tar", "tool-2.0.1.tar.zst",
     [](const fs::path &p) {
         write_file(p, make_package(4096, 42));
         run_program({"/usr/bin/zstd", "-q", "-f", "--rm", p.string(), "-o", p.string() + ".z"});
         fs::rename(p.string() + ".z", p);
     },
     "is not a readable .tar.zst archive"},
    {"tar_gz_of_no_tar", "tool-2.0.1.tar.gz",
     [](const fs::path &p) {
         write_file(p, make_package(4096, 42));
         run_program({"/usr/bin/gzip", "-n", "-f", p.string()});
         fs::rename(p.string() + ".gz", p);
     },
     "is not a readable .tar.gz archive"},
    // GNU tar would unpack an xz archive by itself; the script takes only
    // the three formats it names.
    {"tar_xz_named_tar", "tool-2.0.1.tar",
     [](const fs::path &p) {
         tar_package_as(p, kRelease, "tar");
         run_program({"/usr/bin/xz", "-z", "-f", "-S", ".xz", p.string()});
         fs::rename(p.string() + ".xz", p);
     },
     "is not a readable .tar, .tar.gz or .tar.zst archive"},
    {"empty_tar_zst", "tool-2.0.1.tar.zst",
     [](const fs::path &p) {
         run_program({"/usr/bin/tar", "--zstd", "-cf", p.string(), "-T", "/dev/null"});
     },
     "is empty"},
    {"empty_tar", "tool-2.0.1.tar",
     [](const fs::path &p) { run_program({"/usr/bin/tar", "-cf", p.string(), "-T", "/dev/null"}); },
     "is empty"},
    {"empty_archive", "tool-2.0.1.tar.gz",
     [](const fs::path &p) { run_program({"/usr/bin/tar", "-czf", p.string(), "-T", "/dev/null"}); },
     "is empty"},
    {"missing", "tool-2.0.1.tar.gz", [](const fs::path &) {}, "no package tool-2.0.1.tar.gz"},
    {"no_version", "tool.tar.gz", [](const fs::path &p) { tar_package(p, {{"bin/tool", "new\n"}}); },
     "no usable version in tool.tar.gz"},
    {"version_file_too_long", "tool-2.0.1.tar.gz",
     [](const fs::path &p) { tar_package(p, {{"VERSION", "123456789012345\n"}}); },
     "version 123456789012345 is longer than the 14 bytes config.ini can hold"},
    {"name_version_too_long", "tool-123456789012345.tar.gz",
     [](const fs::path &p) { tar_package(p, {{"bin/tool", "new\n"}}); },
     "version 123456789012345 is longer than the 14 bytes config.ini can hold"},
    {"version_with_space", "tool-2.0.1.tar.gz",
     [](const fs::path &p) { tar_package(p, {{"VERSION", "2.0 beta\n"}}); }, "no usable version"},
    {"empty_version_file", "tool-2.0.1.tar.gz",
     [](const fs::path &p) { tar_package(p, {{"VERSION", "\n"}}); }, "no usable version"},
    // A version that would end its line in config.ini, or add lines to it.
    {"version_with_line_feed_in_name", "tool-2.0\n9.9.9.tar.gz",
     [](const fs::path &p) { tar_package(p, {{"bin/tool", "new\n"}}); },
     "no usable version in tool-2.0?9.9.9.tar.gz: only letters, digits"},
    {"version_with_backslash_n_in_name", "tool-2.0\\n9.tar.gz",
     [](const fs::path &p) { tar_package(p, {{"bin/tool", "new\n"}}); },
     "no usable version in tool-2.0\\n9.tar.gz: only letters, digits"},
    {"version_file_with_backslash_n", "tool.tar.gz",
     [](const fs::path &p) { tar_package(p, {{"VERSION", "2.0\\n9\n"}}); }, "only letters, digits"},
    {"version_file_with_carriage_return_inside", "tool.tar.gz",
     [](const fs::path &p) { tar_package(p, {{"VERSION", "2.0\r9\n"}}); }, "only letters, digits"},
    {"version_with_quote_in_name", "tool-2.0\"1.tar.gz",
     [](const fs::path &p) { tar_package(p, {{"bin/tool", "new\n"}}); }, "only letters, digits"},
    {"version_file_with_quote", "tool.tar.gz",
     [](const fs::path &p) { tar_package(p, {{"VERSION", "2.0'1\n"}}); }, "only letters, digits"},
    {"version_file_with_slash", "tool.tar.gz",
     [](const fs::path &p) { tar_package(p, {{"VERSION", "2.0/1\n"}}); }, "only letters, digits"},
    {"version_file_with_nul", "tool.tar.gz",
     [](const fs::path &p) { tar_package(p, {{"VERSION", std::string("2.0\0" "1\n", 6)}}); },
     "only letters, digits"},
    // Lists fine, but a file stands where a directory must be made.
    {"unpacking_fails", "tool-2.0.1.tar.gz",
     [](const fs::path &p) {
         python_package(p, {{"file", "bin", "x"}, {"file", "bin/tool", "x"}});
     },
     "Not a directory"},  // tar's own reason, in the one message
};

class CorruptPackage : public InstallScript, public testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptPackage, FailsAndChangesNothing)
{
    const CorruptCase &c = GetParam();
    c.make(downloads / c.package);
    const Tree before = snapshot(install);

    RunResult r = install_package(c.package);

    expect_failed(r, c.message);
    EXPECT_EQ(before, snapshot(install));
    EXPECT_EQ(kConfig, config());
}

INSTANTIATE_TEST_SUITE_P(Packages, CorruptPackage, testing::ValuesIn(kCorrupt), kByName);

struct BadCallCase {
    const char *name;
    std::vector<std::string> args;
    const char *message;
    unsigned install_mode = 0755;
};

void PrintTo(const BadCallCase &c, std::ostream *os) { *os << c.name; }

const BadCallCase kBadCalls[] = {
    {"no_arguments", {}, "usage: upgrade_install.sh PACKAGE INSTALL_DIR [RESTART_COMMAND]"},
    {"package_only", {"tool-2.0.1.tar.gz"}, "usage: "},
    {"rollback_with_more_arguments", {"--rollback", "{install}", "bin/tool", "more"},
     "--rollback INSTALL_DIR [RESTART_COMMAND]"},
    {"recover_with_a_restart_command", {"--recover", "{install}", "bin/tool"}, "usage: "},
    {"no_installation", {"tool-2.0.1.tar.gz", "{install}/no such dir"},
     "cannot write to the installation directory {install}/no such dir"},
    {"installation_is_a_file", {"tool-2.0.1.tar.gz", "{install}/tool.sh"},
     "cannot write to the installation directory"},
    // Anyone could rename the installation's entries under the script.
    {"installation_writable_by_all", {"tool-2.0.1.tar.gz", "{install}"},
     "refusing to install into {install}: every user may write to it and it has no sticky bit", 0777},
};

class BadCall : public InstallScript, public testing::WithParamInterface<BadCallCase> {};

TEST_P(BadCall, FailsAndChangesNothing)
{
    tar_package(downloads / "tool-2.0.1.tar.gz", kRelease);
    fs::permissions(install, static_cast<fs::perms>(GetParam().install_mode));
    const Tree before = snapshot(install);

    expect_failed(run_script(GetParam().args), expand(GetParam().message));
    EXPECT_EQ(before, snapshot(install));
}

INSTANTIATE_TEST_SUITE_P(Calls, BadCall, testing::ValuesIn(kBadCalls), kByName);

// ---- Hostile packages --------------------------------------------------

struct HostileCase {
    const char *name;
    std::vector<Member> members;  // after a good bin/tool and, unless given here, VERSION
    const char *message;
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

const HostileCase kHostile[] = {
    {"parent_dir", {{"file", "../evil", "x"}}, "refusing tool-2.0.1.tar.gz: member ../evil"},
    {"absolute", {{"file", "{outside}/evil", "x"}}, "member {outside}/evil would land outside"},
    {"parent_dir_inside", {{"file", "a/../../evil", "x"}}, "member a/../../evil would land outside"},
    {"symlink_out_then_through_it",
     {{"symlink", "link", "{outside}"}, {"file", "link/evil", "x"}},
     "refusing tool-2.0.1.tar.gz: the link link -> {outside} points outside {install}"},
    {"relative_symlink_out_then_through_it",
     {{"symlink", "link", "../../outside"}, {"file", "link/evil", "x"}},
     "the link link -> ../../outside points outside"},
    {"link_then_member_escape", {{"symlink", "evil", "{outside}/somewhere"}, {"file", "evil/x", "x"}},
     "the link evil -> {outside}/somewhere points outside"},
    {"link_then_deeper_member", {{"symlink", "evil", "{outside}"}, {"file", "evil/sub/x", "x"}},
     "the link evil -> {outside} points outside"},
    {"link_through_link", {{"symlink", "a", "evil"}, {"symlink", "evil", "{outside}"},
                           {"file", "a/x", "x"}},
     "the link a -> evil points outside"},
    {"directory_then_link_in_its_place",
     {{"dir", "evil", "", 0755}, {"symlink", "evil", "{outside}"}, {"file", "evil/x", "x"}},
     "the link evil -> {outside} points outside"},
    // Links that lead out, even with nothing unpacked through them: the
    // host tool would read or write whatever lies there.
    {"link_to_shadow", {{"symlink", "bin/shadow", "/etc/shadow"}},
     "refusing tool-2.0.1.tar.gz: the link bin/shadow -> /etc/shadow points outside {install}"},
    {"link_climbing_out", {{"symlink", "bin/up", "../../.."}}, "the link bin/up -> ../../.. points outside"},
    {"link_down_then_out", {{"symlink", "bin/x", "../bin/../../passwd"}},
     "the link bin/x -> ../bin/../../passwd points outside"},
    // Each stays inside alone; followed, x is the directory above.
    {"link_out_through_another_link", {{"symlink", "lib/up", ".."}, {"symlink", "x", "lib/up/.."}},
     "the link x -> lib/up/.. points outside"},
    // Only files, directories and symbolic links; root would make anything.
    {"block_device", {{"blockdev", "disk", "7,0"}}, "member disk is a block device"},
    {"character_device", {{"chardev", "bin/null", "1,3"}}, "member bin/null is a character device"},
    {"fifo", {{"fifo", "bin/pipe", ""}}, "member bin/pipe is a FIFO"},
    {"setuid_file", {{"file", "bin/rootshell", "#!/bin/sh\n", 04755}},
     "member bin/rootshell has set-id or sticky bits"},
    {"setgid_file", {{"file", "bin/groupshell", "#!/bin/sh\n", 02755}},
     "member bin/groupshell has set-id or sticky bits"},
    {"hard_link_inside", {{"hardlink", "bin/tool2", "bin/tool"}},
     "member bin/tool2 is a hard link"},
    {"hard_link_out", {{"hardlink", "passwd", "{passwd}"}}, "member passwd is a hard link"},
    {"relative_hard_link_out", {{"hardlink", "passwd", "../../passwd"}}, "is a hard link"},
    // The version is read from the package's own file, never through a link.
    {"version_links_out", {{"symlink", "VERSION", "{passwd}"}},
     "the link VERSION -> {passwd} points outside"},
    {"version_links_to_device", {{"symlink", "VERSION", "/dev/zero"}},
     "the link VERSION -> /dev/zero points outside"},
    {"version_links_inside", {{"symlink", "VERSION", "bin/tool"}},
     "refusing tool-2.0.1.tar.gz: its VERSION is not a regular file"},
};

// Every hostile case, in each format the script takes.
class HostilePackage
    : public InstallScript,
      public testing::WithParamInterface<std::tuple<HostileCase, std::string>> {};

TEST_P(HostilePackage, IsRefusedAndChangesNothing)
{
    const auto &[hostile, format] = GetParam();
    std::vector<Member> members = {{"file", "bin/tool", "new tool\n"}};
    if (std::none_of(hostile.members.begin(), hostile.members.end(),
                     [](const Member &m) { return m.name == "VERSION"; }))
        members.push_back({"file", "VERSION", "2.0.1\n"});
    for (Member m : hostile.members) {
        m.name = expand(m.name);
        m.data = expand(m.data);
        members.push_back(m);
    }
    const std::string package = "tool-2.0.1." + format;
    python_package(downloads / package, members);
    recompress(downloads / package, format);
    const Tree before = snapshot(install);

    RunResult r = install_package(package);

    expect_failed(r, replace_all(expand(hostile.message), "tool-2.0.1.tar.gz", package));
    EXPECT_EQ(before, snapshot(install));
    // The fixture's end checks that nothing appeared outside.
}

INSTANTIATE_TEST_SUITE_P(Packages, HostilePackage,
                         testing::Combine(testing::ValuesIn(kHostile),
                                          testing::Values("tar.gz", "tar", "tar.zst")),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    case_name(std::get<1>(info.param));
                         });

// ---- Rollback ----------------------------------------------------------

// The swap goes one top-level entry at a time in name order; a refused name
// after good ones makes it fail with some entries already swapped.
class Rollback : public InstallScript, public testing::WithParamInterface<const char *> {};

TEST_P(Rollback, PutsThePreviousFilesBack)
{
    std::vector<File> files = kRelease;
    files.push_back({std::string(GetParam()) + "/file", "x\n"});
    tar_package(downloads / "tool-2.0.1.tar.gz", files);
    const Tree before = snapshot(install);

    RunResult r = install_package("tool-2.0.1.tar.gz");

    expect_failed(r, "unsupported top-level name in the package: " +
                         replace_all(GetParam(), "\n", "?") + "; the previous version was kept");
    EXPECT_EQ(before, snapshot(install));
    EXPECT_EQ(kConfig, config());
}

INSTANTIATE_TEST_SUITE_P(RefusedNames, Rollback,
                         testing::Values("zz top", "zz*", "zz;x", ".zz hidden", "zz\nline"),
                         [](const auto &info) { return "name_" + case_name(info.param); });

// ---- Another user in a shared installation directory -------------------

// In a directory every user may write to (sticky, as /tmp), another user
// may take any name that is free at the moment. A stand-in for a program
// the script runs lets that user act at the worst moment every time: right
// before or right after each of the script's own calls.
enum class Outcome {
    kInstalled,   // what was planted is replaced: the new version, complete
    kRolledBack,  // the swap fails and the previous version is back, exactly
};

struct IntruderCase {
    const char *name;
    const char *program;  // the program the stand-in runs: "perl", "mv" or "mktemp"
    const char *before;   // shell run before it; $from and $to are its last two arguments
    const char *after;    // shell run after it; $out is what it printed
    Outcome outcome;
    const char *message;  // for a failure
    const char *planted;  // a name the other user holds at the end, or ""
};

void PrintTo(const IntruderCase &c, std::ostream *os) { *os << c.name; }

// A directory of the other user's with something in it, or a link of
// theirs to a directory outside, at an installation name.
#define PLANT(name) \
    "mkdir -m 0777 '{install}/" name "' 2>/dev/null && echo planted > '{install}/" name "/planted'"
#define LINK_OUT(name) "ln -sT '{outside}' '{install}/" name "' 2>/dev/null"

const IntruderCase kIntruders[] = {
    // bin is exchanged with the new one in one step: at no moment is its
    // name free to take.
    {"directory_at_bin_around_every_exchange", "perl", PLANT("bin"), PLANT("bin"),
     Outcome::kInstalled, "", ""},
    {"link_at_bin_around_every_exchange", "perl", LINK_OUT("bin"), LINK_OUT("bin"),
     Outcome::kInstalled, "", ""},
    // lib is new: its name is free until the new one is renamed there.
    {"directory_where_lib_goes", "mv", "case $to in */lib) " PLANT("lib") " ;; esac", "",
     Outcome::kRolledBack, "cannot install lib (Directory not empty); the previous version was kept",
     "lib"},
    {"empty_directory_where_lib_goes", "mv",
     "case $to in */lib) mkdir -m 0777 '{install}/lib' ;; esac", "", Outcome::kInstalled, "", ""},
    {"link_out_where_lib_goes", "mv", "case $to in */lib) " LINK_OUT("lib") " ;; esac", "",
     Outcome::kRolledBack, "cannot install lib (cannot overwrite non-directory", "lib"},
    // The name tar's complaints would go to if the script made one up
    // beside its fresh directory: the user's file must stay as it is.
    {"link_beside_the_unpacking_directory", "mktemp", "",
     "case $out in */.upgrade-new.*) ln -s '{passwd}' \"$out.log\" ;; esac", Outcome::kInstalled,
     "", ""},
};

#undef PLANT
#undef LINK_OUT

class Intruder : public InstallScript, public testing::WithParamInterface<IntruderCase> {
protected:
    // The search path with a stand-in for program first: it runs the real
    // program between the shell commands before and after.
    std::string path_with_stand_in(const std::string &program, const std::string &before,
                                   const std::string &after)
    {
        const fs::path bin = temp / "intruder";
        make_dirs(bin);
        std::string real = "/usr/bin/" + program;
        if (!fs::exists(real))
            real = "/bin/" + program;
        write_file(bin / program, "#!/bin/sh\n"
                                  "for arg; do from=$to; to=$arg; done\n" +
                                      expand(before) + "\nout=$(" + real + " \"$@\") || exit\n"
                                      "[ -z \"$out\" ] || printf '%s\\n' \"$out\"\n" +
                                      expand(after) + "\nexit 0\n");
        fs::permissions(bin / program, static_cast<fs::perms>(0755));
        const char *path = std::getenv("PATH");
        return "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin");
    }
};

TEST_P(Intruder, CannotTakeOverTheInstallation)
{
    const IntruderCase &c = GetParam();
    fs::permissions(install, static_cast<fs::perms>(01777));
    tar_package(downloads / "tool-2.0.1.tar.gz", kRelease);
    Tree expected = snapshot(install);

    RunResult r = install_package(
        "tool-2.0.1.tar.gz", {},
        {"UPGRADE_RESTART_COMMAND=", path_with_stand_in(c.program, c.before, c.after)});

    Tree after = snapshot(install);
    // The other user's own links and directories stay theirs; the
    // fixture's end checks that nothing was written through them.
    std::erase_if(after, [&](const auto &e) { return e.second == "symlink to " + passwd.string(); });
    const std::string planted = c.planted;
    if (!planted.empty()) {
        const std::string kind = after[planted];
        EXPECT_TRUE(kind == "directory 0777" || kind == "symlink to " + outside.string()) << kind;
        std::erase_if(after, [&](const auto &e) {
            return e.first == planted || e.first.rfind(planted + "/", 0) == 0;
        });
    }
    if (c.outcome == Outcome::kInstalled) {
        expect_installed(r, "2.0.1");
        expected = with_release_201(expected);
    } else {
        expect_failed(r, c.message);
    }
    EXPECT_EQ(expected, after);
}

INSTANTIATE_TEST_SUITE_P(SharedDirectory, Intruder, testing::ValuesIn(kIntruders), kByName);

// ---- The recipe and its engine -----------------------------------------

// A copy of the sample script in a directory of its own, as a publisher
// makes one to adapt: the recipe with `edit` applied (a line put after
// another), and the engine beside it unless `with_engine` is false.
class Recipe : public InstallScript {
protected:
    const fs::path copies = temp / "publisher";

    fs::path copy_recipe(bool with_engine, const std::string &after = "", const std::string &line = "")
    {
        make_dirs(copies);
        std::string recipe = read_file(kScript);
        if (!after.empty()) {
            const size_t at = recipe.find(after + "\n");
            EXPECT_NE(std::string::npos, at) << after;
            recipe.insert(at + after.size() + 1, line + "\n");
        }
        write_file(copies / "upgrade_install.sh", recipe);
        if (with_engine)
            fs::copy_file(kEngine, copies / "upgrade_install_engine.sh");
        return copies / "upgrade_install.sh";
    }
};

TEST_F(Recipe, WithoutItsEngineChangesNothing)
{
    tar_package(downloads / "tool-2.0.1.tar.gz", kRelease);
    const Tree before = snapshot(install);
    RunResult r = run_program({"/bin/sh", copy_recipe(false).string(), "tool-2.0.1.tar.gz", install.string()},
                              downloads.string(), {"UPGRADE_RESTART_COMMAND="});
    expect_failed(r, "cannot read " + (fs::canonical(copies) / "upgrade_install_engine.sh").string());
    EXPECT_EQ(before, snapshot(install));
}

// Run by hand through a link, the recipe still finds the engine beside
// the file it is.
TEST_F(Recipe, ThroughALinkFindsTheEngineBesideItself)
{
    make_dirs(copies);
    fs::create_symlink(kScript, copies / "upgrade_install.sh");
    Tree expected = snapshot(install);
    tar_package(downloads / "tool-2.0.1.tar.gz", kRelease);
    RunResult r = run_program({"/bin/sh", (copies / "upgrade_install.sh").string(), "tool-2.0.1.tar.gz",
                               install.string()},
                              downloads.string(), {"UPGRADE_RESTART_COMMAND="});
    expect_installed(r, "2.0.1");
    EXPECT_EQ(with_release_201(expected), snapshot(install));
}

// A check of the publisher's own, once the package is unpacked, refuses it
// with a plain fail: the unpacked files go, and the installation is as it was.
TEST_F(Recipe, APublishersCheckStopsTheRunWithNothingChanged)
{
    const fs::path recipe = copy_recipe(true, "unpack_tar_package",
                                        "[ -e \"$staging/bin/tool\" ] || fail \"the release has no bin/tool\"");
    tar_package(downloads / "tool-2.0.1.tar.gz", {{"lib/x", "x\n"}});
    const Tree before = snapshot(install);
    RunResult r = run_program({"/bin/sh", recipe.string(), "tool-2.0.1.tar.gz", install.string()},
                              downloads.string(), {"UPGRADE_RESTART_COMMAND="});
    expect_failed(r, "the release has no bin/tool");
    EXPECT_EQ(before, snapshot(install));
}

}  // namespace
