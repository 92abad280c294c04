/*
 * Installs the built updater as a host tool would have it, then adds a config and an install
 * script; a separate step can split the program from that directory.
 */
#include "host_tool.h"

#include "process.h"
#include "recording_script.h"
#include "temp_dir.h"

void keep_program_apart(const std::filesystem::path &dir, const std::filesystem::path &apart)
{
    std::filesystem::create_directories(apart);
    // A rename cannot cross file systems, so apart must lie on the same one as dir.
    for (const char *name : {"upgrade", "upgrade-window.so"})
        std::filesystem::rename(dir / name, apart / name);
    std::filesystem::create_symlink(apart / "upgrade", dir / "upgrade");
}

testing::AssertionResult install_host_tool(const std::filesystem::path &dir)
{
    RunResult install = run_program({"/usr/bin/cmake", "--install", BUILD_DIR, "--prefix", dir.string()});
    if (install.status != 0)
        return testing::AssertionFailure() << "cmake --install failed: " << install.output << install.errors;
    write_file(dir / "config.ini", "qmx_version\n1.0\nqmx_version_end\n");
    install_recording_script(dir);
    return testing::AssertionSuccess();
}
