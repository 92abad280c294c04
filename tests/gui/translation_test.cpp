// The shown words in the user's language: a catalogue's own texts, and
// words built around a name or a number with the words inside translated
// too; anything else, and everything before the catalogues are started,
// exactly as it came.
#include "gui/translation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct Shown {
    const char *english;
    const char *german;
};

const Shown kShown[] = {
    {"ready", "bereit"},
    {"download failed: HTTP 404", "Herunterladen fehlgeschlagen: HTTP 404"},
    {"download failed: no connection", "Herunterladen fehlgeschlagen: keine Verbindung"},
    {"only its owner can upgrade this installation", "nur sein Eigentümer kann diese Installation aktualisieren"},
    {"only alice can upgrade this installation", "nur alice kann diese Installation aktualisieren"},
    {"install script may not run: not a regular file",
     "Installationsskript darf nicht laufen: keine reguläre Datei"},
    {"cannot save the package in /srv/tool", "Paket kann nicht in /srv/tool gespeichert werden"},
    {" The version document could not be used: signature refused ",
     " Das Versionsdokument konnte nicht verwendet werden: Signatur abgelehnt "},
    {" The installed version is 2.0 ", " Die installierte Version ist 2.0 "},
    // A name that holds a pattern's own "%s" is only a name.
    {"only %s can upgrade this installation", "nur %s kann diese Installation aktualisieren"},
    // Not ours: libcurl's own text, a server's description, nothing at all.
    {"Failure when receiving data from the peer", "Failure when receiving data from the peer"},
    {"download failed: Failure when receiving data from the peer",
     "Herunterladen fehlgeschlagen: Failure when receiving data from the peer"},
    {"only  can upgrade this installation", "only  can upgrade this installation"},
    {"", ""},
};

TEST(Translation, GermanShowsEveryWordTranslatedThatIsOurs)
{
    setenv("LANG", "C.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANGUAGE", "de", 1);
    start_translations(BUILD_DIR);
    for (const Shown &c : kShown)
        EXPECT_EQ(c.german, translated_words(c.english)) << c.english;
    EXPECT_STREQ("Herunterladen %2d%%", translated("download %2d%%"));
}

TEST(Translation, WithoutCataloguesEveryTextComesBackAsItWas)
{
    for (const Shown &c : kShown)
        EXPECT_EQ(c.english, translated_words(c.english));
}

// A user who asks for English, or for a language with no catalogue, reads
// the texts byte for byte as they are written.
TEST(Translation, EnglishAndUnknownLanguagesKeepTheTexts)
{
    setenv("LANG", "C.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANGUAGE", "en:xx", 1);
    start_translations(BUILD_DIR);
    for (const Shown &c : kShown)
        EXPECT_EQ(c.english, translated_words(c.english));
}

}  // namespace
