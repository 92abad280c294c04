// The installed program with its working directory on a small file system
// of its own: a tmpfs mounted in a private mount namespace, so that nothing
// outside the updater sees it. Needs root (or the right to unshare and
// mount).
#include "bytes.h"
#include "host_tool.h"
#include "http_server.h"
#include "process.h"
#include "recording_script.h"
#include "temp_dir.h"
#include "x11.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char kTitle[] = "Ombrel qmx upgrade";

// Mounts a tmpfs of $SIZE at $DISK, puts $FILLER bytes in a file there
// (and $PART bytes in the part a differential download left), and starts
// the updater ($1, with the URL $2) in it.
const char kOnSmallDisk[] = R"(set -e
mount -t tmpfs -o "size=$SIZE" tmpfs "$DISK"
cd "$DISK"
[ "$FILLER" = 0 ] || head -c "$FILLER" /dev/zero > filler
[ "$PART" = 0 ] || head -c "$PART" /dev/urandom > .upgrade-differential.part
echo mounted
exec "$1" "$2"
)";

bool can_mount_privately()
{
    RunResult r = run_program({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                               "mount -t tmpfs -o size=1m tmpfs /mnt"});
    return r.status == 0;
}

struct DiskCase {
    const char *name;
    const char *size;     // the file system's
    long long filler;     // bytes taken by someone else's file
    long long part;       // bytes of a part an earlier differential download left
    size_t package_size;  // of the package, whose size the document does not name
};

void PrintTo(const DiskCase &c, std::ostream *os) { *os << c.name; }

const DiskCase kDisks[] = {
    // 62 MiB free: once a reserve of 64 MiB had refused even 181 bytes.
    {"small_package_on_a_100_MiB_disk", "100m", 38LL << 20, 0, 181},
    // Only without the part's 14.7 MB does the package fit beside the
    // reserve: once every whole download failed until the user removed it.
    {"kept_part_on_a_40_MiB_disk", "40m", 0, 14700000, 24 << 20},
};

class SmallDisk : public testing::TestWithParam<DiskCase> {
protected:
    ScopedTempDir root{"small disk"};
    fs::path inst = root / "inst";
    fs::path disk = root / "disk";
    TestServer server;
    std::string package;

    void SetUp() override
    {
        if (!can_mount_privately())
            GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace of its own here (needs root)";
        package = make_package(GetParam().package_size, 5);
        ASSERT_TRUE(install_host_tool(inst));
        fs::create_directories(disk);
        server.http().Get("/version.json", [this](const test_http::Request &, test_http::Response &res) {
            res.set_content(R"({"lastest-version": "1.1", "url": ")" + server.url("/pkg/tool-1.1.tgz") +
                                R"(", "descriptor": "small disk"})",
                            "application/json");
        });
        server.http().Get("/pkg/tool-1.1.tgz", [this](const test_http::Request &, test_http::Response &res) {
            res.set_content(package, "application/gzip");
        });
        server.start();
    }
};

TEST_P(SmallDisk, ThePackageFitsBesideTheReserve)
{
    const DiskCase &c = GetParam();
    Child updater({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", kOnSmallDisk, "sh",
                   (inst / "upgrade").string(), server.url("/version.json")},
                  "",
                  {"SIZE=" + std::string(c.size), "DISK=" + disk.string(), "FILLER=" + std::to_string(c.filler),
                   "PART=" + std::to_string(c.part)});
    ASSERT_TRUE(updater.wait_for_output("mounted\n")) << updater.errors();
    XWindowId window = press_upgrade_button(kTitle);
    ASSERT_NE(0u, window) << updater.output() << updater.errors();
    EXPECT_TRUE(wait_until([&] { return script_done(inst); }, 30s)) << updater.output();
    EXPECT_TRUE(same_bytes(script_received(inst), package));
    EXPECT_EQ(std::string::npos, updater.output().find("reserve")) << updater.output();
    close_window(window);
    EXPECT_EQ(0, updater.wait());
}

INSTANTIATE_TEST_SUITE_P(Disks, SmallDisk, testing::ValuesIn(kDisks),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
