// The real updater under a German desktop: the window speaks German, in the
// label and on the bar, words built around a number too, while the console
// lines that scripts read stay English. Catalogues only its owner can
// change are read.
#include "host_tool.h"
#include "http_server.h"
#include "process.h"
#include "temp_dir.h"
#include "window_probe.h"
#include "x11.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The title is the program's name, in every language.
const char kTitle[] = "Ombrel qmx upgrade";
// config.ini's version keeps its line end, as it always has.
const char kGermanOffer[] =
    " aktuelle Version : 1.0\n\n"
    " neueste Version : 1.1\n"
    " Versionsbeschreibung : Fehlerbehebungen\n"
    " Zum Aktualisieren auf „aktualisieren“ klicken\n";
const char kEnglishOffer[] =
    " current version : 1.0\n\n"
    " lastest version : 1.1\n"
    " version description : Fehlerbehebungen\n"
    " To upgrade, click button upgrade\n";

// German as a desktop asks for it, whatever locales this machine has
// generated: gettext reads LANGUAGE under any locale but "C".
const std::vector<std::string> kGerman = {"LANG=C.UTF-8", "LC_ALL=", "LC_MESSAGES=", "LANGUAGE=de"};

class TranslatedWindow : public testing::Test {
protected:
    ScopedTempDir root{"translated window"};
    fs::path inst = root / "inst";
    fs::path work = root / "work";
    fs::path probe = root / "window state";
    TestServer server;

    void SetUp() override
    {
        ASSERT_TRUE(install_host_tool(inst));
        fs::create_directories(work);
        // The package is missing: the press ends in a download refused
        // with HTTP 404, words built around the status.
        server.http().Get("/version.json", [this](const test_http::Request &, test_http::Response &res) {
            res.set_content(R"({"lastest-version": "1.1", "url": ")" + server.url("/tool-1.1.tgz") +
                                R"(", "descriptor": "Fehlerbehebungen"})",
                            "application/json");
        });
        server.start();
    }

    std::unique_ptr<Child> start_updater(const std::vector<std::string> &language)
    {
        std::vector<std::string> env = probe_environment(probe);
        env.insert(env.end(), language.begin(), language.end());
        return std::make_unique<Child>(
            std::vector<std::string>{(inst / "upgrade").string(), server.url("/version.json")}, work.string(), env);
    }
};

TEST_F(TranslatedWindow, LabelAndBarSpeakGermanAndTheConsoleEnglish)
{
    auto updater = start_updater(kGerman);
    auto offered = wait_for_probe(probe, [](const WindowState &s) { return s.label == kGermanOffer; });
    ASSERT_TRUE(offered && offered->label == kGermanOffer) << describe(offered) << updater->output() << updater->errors();
    EXPECT_EQ("bereit", offered->bar);
    ASSERT_NE(0u, press_upgrade_button(kTitle)) << updater->output();
    auto refused = wait_for_probe(
        probe, [](const WindowState &s) { return s.bar == "Herunterladen fehlgeschlagen: HTTP 404"; });
    EXPECT_TRUE(refused && refused->bar == "Herunterladen fehlgeschlagen: HTTP 404")
        << describe(refused) << updater->output();
    EXPECT_TRUE(updater->wait_for_output("downloadfile_from_url fail.\n")) << updater->output();
    EXPECT_NE(std::string::npos, updater->output().find("last ver : 1.1, cur ver : 1.0\n")) << updater->output();
}

// A locale/ folder that another user could have filled is not read: its
// catalogue could make the window say anything.
TEST_F(TranslatedWindow, CataloguesOthersCanChangeAreNotRead)
{
    fs::permissions(inst / "locale", fs::perms::group_write, fs::perm_options::add);
    auto updater = start_updater(kGerman);
    auto offered = wait_for_probe(probe, [](const WindowState &s) { return s.label == kEnglishOffer; });
    ASSERT_TRUE(offered) << updater->output();
    EXPECT_EQ(kEnglishOffer, offered->label);
    EXPECT_EQ("ready", offered->bar);
}

}  // namespace
