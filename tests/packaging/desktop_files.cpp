/*
 * Builds one list of relative paths for the desktop entry and its icons, then checks an installed
 * tree against it, reading the PNG headers directly so that no image library is needed.
 */
#include "desktop_files.h"

#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace fs = std::filesystem;

namespace {

// Shared by the path list and the header checks, so a size added here is both expected on disk and
// measured.
const int kSizes[] = {16, 24, 32, 48, 64, 128, 256};

std::string icon_path(int size)
{
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    return "share/icons/hicolor/" + folder + "/apps/" UPGRADE_APP_ID ".png";
}

uint32_t big_endian(const std::string &bytes, size_t at)
{
    uint32_t value = 0;
    // Bytes 00 00 01 00 give 256. The cast stops a byte above 0x7f from sign-extending over the
    // higher bits; the caller ensures four bytes exist at the offset.
    for (size_t i = at; i < at + 4; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
}

}  // namespace

std::set<std::string> desktop_files()
{
    std::set<std::string> files = {"share/applications/" UPGRADE_APP_ID ".desktop",
                                   "share/icons/hicolor/scalable/apps/" UPGRADE_APP_ID ".svg"};
    for (int size : kSizes)
        files.insert(icon_path(size));
    return files;
}

void expect_desktop_files(const fs::path &prefix, const std::string &updater)
{
    const fs::path entry = prefix / "share/applications" / (UPGRADE_APP_ID ".desktop");
    RunResult valid = run_program({"/usr/bin/desktop-file-validate", entry.string()});
    EXPECT_EQ(valid.status, 0) << valid.output << valid.errors;
    // The validator can print warnings and still exit with 0, so silence is required too.
    EXPECT_EQ(valid.output + valid.errors, "");
    // Docks match a window to the entry by its id, and find the icon by the
    // entry's; GLib's desktops pass over an entry whose program is missing.
    const std::string text = read_file(entry);
    // The surrounding newlines force a whole-line match, so a longer value with the same beginning
    // fails.
    for (const std::string &line : {"Exec=" + updater + " %u", std::string("Icon=" UPGRADE_APP_ID),
                                    std::string("StartupWMClass=" UPGRADE_APP_ID), std::string("NoDisplay=true")})
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << text;
    // PNG: the signature, then IHDR's width and height.
    for (int size : kSizes) {
        const std::string png = read_file(prefix / icon_path(size));
        // Signature 8, chunk length 4, type 4, width 4, height 4: 24 bytes. A shorter file ends
        // the function here, before the reads at 16 and 20.
        ASSERT_GE(png.size(), 24u) << icon_path(size);
        EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << icon_path(size);
        EXPECT_EQ(big_endian(png, 16), static_cast<uint32_t>(size)) << icon_path(size);
        EXPECT_EQ(big_endian(png, 20), static_cast<uint32_t>(size)) << icon_path(size);
    }
}
