// upgrade-publish release against the VERSION file of the package it signs:
// real archives made by tar and by pack, in each format, and the real
// binary.
#include "bytes.h"
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

RunResult publish(std::vector<std::string> args)
{
    args.insert(args.begin(), PUBLISH_BINARY);
    return run_program(args);
}

RunResult tar(std::vector<std::string> args)
{
    args.insert(args.begin(), "/usr/bin/tar");
    return run_program(args);
}

class PackageVersion : public testing::Test {
protected:
    ScopedTempDir dir{"package version"};
    fs::path tree = dir / "tree";
    std::string key = (dir / "release.key").string();
    std::string document = (dir / "version.json").string();

    void SetUp() override
    {
        ASSERT_EQ(0, publish({"keygen", key}).status);
        // Long names sorted before VERSION, so that the member after a pax
        // or GNU long-name header is the one looked at, and data enough to
        // be skipped in several reads.
        const fs::path long_dir = tree / std::string(120, '0');
        fs::create_directories(long_dir);
        fs::create_directories(tree / "bin");
        write_file(long_dir / "data", make_package(200000, 5));
        // A link whose target is too long for a plain header: GNU tar gives
        // it a long-link header of its own.
        fs::create_symlink(std::string(120, '0') + "/data", tree / "0link");
        write_file(tree / "bin/tool", "#!/bin/sh\necho 1.2.0\n");
        write_file(tree / "VERSION", "1.2.0\n");
    }

    RunResult release(const std::string &package, const std::string &version, std::vector<std::string> options = {})
    {
        std::vector<std::string> args = {"release", "--any-url", "--no-expiry"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {package, version, "https://cdn.example/" + fs::path(package).filename().string(),
                                 "d", key, document});
        return publish(args);
    }

    // Nothing of a refused release is written.
    void expect_nothing_written(const std::string &package)
    {
        for (const std::string &file : {package + ".index", package + ".fine", document})
            EXPECT_FALSE(fs::exists(file)) << file;
    }

    std::string refusal(const std::string &package, const std::string &says, const std::string &version)
    {
        return package + " holds a VERSION file that says \"" + says + "\", not " + version +
               ": an install script that takes the version from it records \"" + says +
               "\", and installations are offered " + version + " again at every start";
    }
};

// Each format and each way of naming the top level, as tar unpacks it: the
// last top-level VERSION counts, one in a folder does not.
TEST_F(PackageVersion, ReleaseSignsOnlyTheVersionThePackageSays)
{
    const fs::path other = dir / "other";
    fs::create_directories(other / "bin");
    write_file(other / "VERSION", "1.3.0\n");
    write_file(other / "bin/VERSION", "9.9\n");
    const struct {
        const char *name;
        std::function<void(const std::string &)> make;
        std::string says;  // "" for no VERSION file
    } cases[] = {
        {"pack.tar", [&](const std::string &p) { ASSERT_EQ(0, publish({"pack", tree.string(), p}).status); },
         "1.2.0"},
        {"pack.tar.gz", [&](const std::string &p) { ASSERT_EQ(0, publish({"pack", tree.string(), p}).status); },
         "1.2.0"},
        {"pack.tar.zst", [&](const std::string &p) { ASSERT_EQ(0, publish({"pack", tree.string(), p}).status); },
         "1.2.0"},
        {"dot.tgz", [&](const std::string &p) { ASSERT_EQ(0, tar({"-czf", p, "-C", tree.string(), "."}).status); },
         "1.2.0"},
        {"gnu.tar",
         [&](const std::string &p) {
             ASSERT_EQ(0, tar({"--format=gnu", "--sort=name", "-cf", p, "-C", tree.string(), "."}).status);
         },
         "1.2.0"},
        {"appended.tar",
         [&](const std::string &p) {
             ASSERT_EQ(0, tar({"-cf", p, "-C", tree.string(), "."}).status);
             ASSERT_EQ(0, tar({"-rf", p, "-C", other.string(), "VERSION"}).status);
         },
         "1.3.0"},
        {"crlf.tar.gz",
         [&](const std::string &p) {
             write_file(tree / "VERSION", "1.2.0\r\nreleased in May\n");
             ASSERT_EQ(0, publish({"pack", tree.string(), p}).status);
             write_file(tree / "VERSION", "1.2.0\n");
         },
         "1.2.0"},
        {"in_a_folder.tar",
         [&](const std::string &p) { ASSERT_EQ(0, tar({"-cf", p, "-C", other.string(), "bin"}).status); }, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string package = (dir / c.name).string();
        c.make(package);
        fs::remove(document);
        const std::string wrong = c.says == "1.3.0" ? "1.2.0" : "1.3.0";
        RunResult run = release(package, wrong);
        if (c.says.empty()) {
            EXPECT_EQ(0, run.status) << run.errors;
            continue;
        }
        EXPECT_EQ(1, run.status);
        EXPECT_EQ("upgrade-publish: " + refusal(package, c.says, wrong) + "; give --force to publish it anyway.\n",
                  run.errors);
        EXPECT_EQ("", run.output);
        expect_nothing_written(package);

        run = release(package, c.says);
        EXPECT_EQ(0, run.status) << run.errors;
        EXPECT_TRUE(fs::exists(package + ".fine"));
    }
}

// --force lets the release through and names what it let through.
TEST_F(PackageVersion, ForceSaysWhatItOverrides)
{
    const std::string package = (dir / "tool.tar.gz").string();
    ASSERT_EQ(0, publish({"pack", tree.string(), package}).status);
    RunResult run = release(package, "1.3.0", {"--force"});
    ASSERT_EQ(0, run.status) << run.errors;
    EXPECT_EQ(0u, run.errors.find("upgrade-publish: overriding, as --force asks: " +
                                  refusal(package, "1.2.0", "1.3.0") + ".\nupload, the document last:\n"))
        << run.errors;
    EXPECT_TRUE(fs::exists(document));

    // And so for the order of versions: 1.10 after 1.3.0 is no upgrade in
    // the updater's byte order.
    write_file(tree / "VERSION", "1.10\n");
    ASSERT_EQ(0, publish({"pack", tree.string(), package}).status);
    run = release(package, "1.10", {"--force"});
    ASSERT_EQ(0, run.status) << run.errors;
    EXPECT_EQ(0u, run.errors.find("upgrade-publish: overriding, as --force asks: the version 1.10 does not sort "
                                  "after 1.3.0"))
        << run.errors;
}

// A VERSION the install script would refuse, or a package that cannot be
// looked into, is no release either.
TEST_F(PackageVersion, RefusesWhatCannotBeRead)
{
    const std::string linked = (dir / "linked.tar").string();
    fs::remove(tree / "VERSION");
    fs::create_symlink("bin/tool", tree / "VERSION");
    ASSERT_EQ(0, tar({"-cf", linked, "-C", tree.string(), "."}).status);
    const std::string cut = (dir / "cut.tar.gz").string();
    ASSERT_EQ(0, tar({"-czf", cut, "-C", tree.string(), "."}).status);
    write_file(cut, read_file(cut).substr(0, 3000));
    const std::string not_gzip = (dir / "not-gzip.tar.gz").string();
    write_file(not_gzip, std::string("\x1f\x8b", 2) + "not a gzip stream at all");

    const std::pair<std::string, std::string> cases[] = {
        {linked, linked + " holds a VERSION that is not a regular file, which the install script refuses"},
        {cut, "cannot look for a VERSION file in " + cut + ": "},
        {not_gzip, "cannot look for a VERSION file in " + not_gzip + ": gzip failed with exit status 1"},
    };
    for (const auto &[package, line] : cases) {
        SCOPED_TRACE(package);
        RunResult run = release(package, "1.2.0");
        EXPECT_EQ(1, run.status);
        EXPECT_EQ(0u, run.errors.find("upgrade-publish: " + line)) << run.errors;
        EXPECT_NE(std::string::npos, run.errors.find("; give --force to publish it anyway.\n")) << run.errors;
        expect_nothing_written(package);
    }
}

}  // namespace
