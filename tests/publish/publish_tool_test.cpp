/*
 * Runs the publishing program as a separate process and checks what a caller can see: exit status,
 * standard output, standard error and the files left behind. Each test gets its own temporary
 * directory from the fixture, and those that release something first run keygen, then write a
 * small package, then call release on it. The documents that come out are read back with the
 * updater's own parsers, so writer and reader are held to the same format and signatures. Results
 * belong on standard output and messages on standard error. Status 1 stands for input the program
 * refuses, status 2 for a call it cannot make sense of.
 */
#include "bytes.h"
#include "check/expiry.h"
#include "check/release_signature.h"
#include "check/version_document.h"
#include "common/settings.h"
#include "format/compact_index.h"
#include "http_server.h"
#include "json_text.h"
#include "process.h"
#include "publish/release_tool.h"
#include "release_keys.h"
#include "temp_dir.h"

#include <cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The vector is taken by value because the program's path is put in front of the caller's
// arguments. A test therefore passes only what follows the program name, and an empty list means
// the program called with no arguments at all.
RunResult publish(std::vector<std::string> args)
{
    args.insert(args.begin(), PUBLISH_BINARY);
    return run_program(args);
}

// A package with every byte value in it.
std::string package_bytes()
{
    // The script leaves at its second line, so a shell running it would not reach the binary bytes
    // behind. These two lines are 17 bytes, which makes the package 1017 bytes long.
    std::string bytes = "#!/bin/sh\nexit 0\n";
    // 7 and 256 share no factor, so i * 7 cut down to a byte takes each of the 256 values once in
    // any 256 steps in a row; 1000 steps go round almost four times. The result is the same on
    // each call, which lets tests compare hashes.
    for (int i = 0; i < 1000; ++i)
        bytes += static_cast<char>(i * 7);
    return bytes;
}

// ---------------------------------------------------------------------------
// keygen

class PublishTool : public testing::Test {
protected:
    // Members are initialised in the order they are declared: key is built from dir and pub from
    // key, so these three must keep their order. The directory name has a space in it, which puts
    // a space into every path derived from it.
    ScopedTempDir dir{"publish tool"};
    std::string key = (dir / "release.key").string();
    std::string pub = key + ".pub";
};

TEST_F(PublishTool, KeygenWritesAnOwnerOnlyPrivateKeyAndThePublicKey)
{
    RunResult run = publish({"keygen", key});
    ASSERT_EQ(0, run.status) << run.errors;

    // The mode is read from the file itself, since the program's word in its messages would not
    // prove the permissions.
    struct stat st;
    ASSERT_EQ(0, stat(key.c_str(), &st));
    // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits in the comparison, so the
    // mode has to be exactly 0600, not merely closed to group and others.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    std::string printed = run.output;
    // Stops here on an empty output, because the decoding below takes size() - 1, which would wrap
    // round to a huge number for an empty string.
    ASSERT_FALSE(printed.empty());
    // The .pub is release.pub as it should be: the key, and bound documents only.
    EXPECT_EQ("#!require-document-url\n" + printed, read_file(pub));
    // Derives the public key a second time from the private key file, so the printed line is shown
    // to belong to that key and not just to look like one.
    EXPECT_EQ(printed, public_key_of(read_file(key)) + "\n");
    std::string raw;
    // The last character is the newline that ends the printed line; it is cut off so that only the
    // base64 text is decoded.
    ASSERT_TRUE(decode_base64(printed.substr(0, printed.size() - 1), &raw));
    // A raw Ed25519 public key is 32 bytes, so any wrapping such as a DER header around the key
    // would show up as a greater length.
    EXPECT_EQ(32u, raw.size());
}

// keygen tells where the public key goes: into the installation, not
// into a build of the updater.
TEST_F(PublishTool, KeygenSaysWhereThePublicKeyGoes)
{
    RunResult run = publish({"keygen", key});
    ASSERT_EQ(0, run.status) << run.errors;
    // The whole text is compared, so a change of wording in the program has to be made here too.
    // It arrives on standard error, which leaves standard output holding the key line alone for a
    // caller that captures it.
    EXPECT_EQ("private key: " + key + " (keep it off the server and out of any repository)\n"
              "public key:  " + pub + "; copy it into the host tool's installation directory as "
              "release.pub, beside config.ini, and ship it with the host tool\n",
              run.errors);
}

// The line for release.pub, from the private key alone: a new key is listed
// beside the one in use before any release is signed with it.
TEST_F(PublishTool, PublicKeyPrintsTheLineForReleasePub)
{
    ASSERT_EQ(0, publish({"keygen", key}).status);
    RunResult run = publish({"public-key", key});
    EXPECT_EQ(0, run.status);
    // Despite its name this holds the text of the .pub file: a directive line first, then the key
    // line.
    const std::string key_file = read_file(pub);
    // Skips past the first newline, that is over the directive line, because public-key prints
    // just the key line.
    EXPECT_EQ(key_file.substr(key_file.find('\n') + 1), run.output);
    EXPECT_EQ("", run.errors);

    // Three ways of not being a private key: a file with other contents, a path with nothing
    // there, and a directory. All give the same message and status 1, with nothing on standard
    // output that could be pasted into release.pub by mistake.
    for (const std::string &not_a_key : {pub, (dir / "missing").string(), dir.str()}) {
        SCOPED_TRACE(not_a_key);
        run = publish({"public-key", not_a_key});
        EXPECT_EQ(1, run.status);
        EXPECT_EQ("", run.output);
        EXPECT_EQ("upgrade-publish: " + not_a_key + " is not a readable Ed25519 private key in PEM form.\n",
                  run.errors);
    }
}

TEST_F(PublishTool, KeygenNeverReplacesAFile)
{
    // The file is not a key at all, so what keeps it is its mere presence, whatever it contains.
    write_file(key, "an older key\n");
    RunResult run = publish({"keygen", key});
    EXPECT_NE(0, run.status);
    EXPECT_NE("", run.errors);
    EXPECT_EQ("", run.output);
    EXPECT_EQ("an older key\n", read_file(key));
    // A refused private key must not leave a public key behind, which would have no matching
    // private half on disk.
    EXPECT_FALSE(fs::exists(pub));
}

TEST_F(PublishTool, KeygenNeverReplacesAPublicKeyNorLosesOne)
{
    // Here only the public half is in the way. The private key's own path is free, so the program
    // has to notice the conflict before it keeps a private key, or take the key away again.
    write_file(pub, "an older public key\n");
    RunResult taken = publish({"keygen", key});
    EXPECT_NE(0, taken.status);
    EXPECT_EQ("an older public key\n", read_file(pub));
    EXPECT_FALSE(fs::exists(key)) << "no private key without its public half";

    fs::remove(pub);
    // A directory at that path cannot be opened for writing by anyone, root included, so the
    // failure also happens where tests run as root and permission bits would not stop the write.
    fs::create_directory(pub);  // the public key cannot be written
    RunResult unwritable = publish({"keygen", key});
    EXPECT_NE(0, unwritable.status);
    // The half that could be written must not survive when the other one fails; otherwise the next
    // keygen would be refused because of a leftover.
    EXPECT_FALSE(fs::exists(key));
}

// ---------------------------------------------------------------------------
// release

TEST_F(PublishTool, ReleaseWritesTheSixMembersTheUpdaterAccepts)
{
    ASSERT_EQ(0, publish({"keygen", key}).status);
    const std::string public_b64 = public_key_of(read_file(key));
    const std::string package = (dir / "app-2.0.run").string();
    const std::string document = (dir / "version.json").string();
    const std::string url = "https://cdn.example/pkg/app-2.0.run";
    write_file(package, package_bytes());

    const std::string document_url = "https://cdn.example/version.json";
    // Options stand before the operands here. The operands are package, version, package URL,
    // description, private key and, as an optional sixth, the file for the document.
    RunResult run = publish({"release", "--document-url", document_url, "--expires", "30d", package, "2.0", url,
                             "new icons", key, document});
    ASSERT_EQ(0, run.status) << run.errors;
    // With a document file given, nothing goes to standard output; the list of uploads goes to
    // standard error.
    EXPECT_EQ("", run.output);
    // Everything that must be uploaded, each where the document says it is.
    EXPECT_EQ("upload, the document last:\n"
              "  " + package + " to " + url + "\n"
              "  " + package + ".index to " + url + ".index\n"
              "  " + package + ".fine to " + url + ".fine\n"
              "  " + package + ".cindex to " + url + ".cindex\n"
              "  " + package + ".csections to " + url + ".csections\n"
              "  " + document + " to " + document_url + "\n",
              run.errors);
    std::string text = read_file(document);

    JsonPtr json = parse_json(text);
    ASSERT_TRUE(cJSON_IsObject(json.get())) << text;
    // The names are collected and sorted before the comparison, so the order in which the program
    // writes members does not matter. A new member must be put into the list below at its sorted
    // place, where a hyphen comes before the letters: index, index-sha256, index-size.
    std::vector<std::string> names;
    for (const cJSON *item = json->child; item; item = item->next)
        names.push_back(item->string);
    std::sort(names.begin(), names.end());
    // The comparison is of the full set, so a member written by accident fails it as well as one
    // left out. No rollout, notes or descriptions appear, as this call gave none of those options.
    EXPECT_EQ((std::vector<std::string>{"compact-index", "descriptor", "document", "expires", "extras-signature",
                                        "fine-index", "fine-index-size", "index", "index-sha256", "index-size",
                                        "lastest-version", "members-signature", "sha256", "signature",
                                        "signed-members", "size", "url"}),
              names);
    // The fine index lies beside the package too, of the length named.
    EXPECT_EQ(url + ".fine", string_member(text, "fine-index"));
    // cJSON hands out numbers as double, hence the cast of the file size. A file this small is far
    // below 2^53, up to which a double holds whole numbers exactly.
    EXPECT_EQ(static_cast<double>(fs::file_size(package + ".fine")),
              cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(json.get(), "fine-index-size")));
    // The chunk index lies beside the package, as the document names it.
    const std::string index = read_file(package + ".index");
    EXPECT_EQ(url + ".index", string_member(text, "index"));
    EXPECT_EQ(sha256_hex(index), string_member(text, "index-sha256"));
    EXPECT_EQ(static_cast<double>(index.size()),
              cJSON_GetNumberValue(cJSON_GetObjectItem(json.get(), "index-size")));
    // Position 0 is asked for, not mere presence: the version line must open the index.
    EXPECT_EQ(0u, index.find("upgrade chunk index v1\n"));
    std::string sha256;
    long long size;
    // Hashes the package independently of the program. size has no value until this call sets it,
    // so a failure must end the test before the comparisons below read it.
    ASSERT_TRUE(hash_file(package, &sha256, &size));
    EXPECT_EQ(sha256, string_member(text, "sha256"));
    EXPECT_EQ(static_cast<double>(size), cJSON_GetNumberValue(cJSON_GetObjectItem(json.get(), "size")));

    upgrade_info info{};
    package_facts facts{};
    // Hands the document to the updater's parser with the public key and the URL it was signed
    // for. The version, URL and description land in info, the remaining facts about the package in
    // facts.
    int parsed = parse_upgrade_json(text.c_str(), info.lastest_version, info.url, info.descriptor,
                                    facts, {{public_b64}, document_url, true});
    EXPECT_EQ(0, parsed);
    // Comparing two C strings with EXPECT_EQ would compare addresses, hence EXPECT_STREQ. The URL
    // below can use EXPECT_EQ because url is a std::string.
    EXPECT_STREQ("2.0", info.lastest_version);
    EXPECT_EQ(url, info.url);
    EXPECT_STREQ("new icons", info.descriptor);
    EXPECT_EQ(sha256, facts.sha256);
    EXPECT_EQ(size, facts.size);
    // The compact index and its sections lie beside it too, as the signed
    // members name them.
    const std::string compact = read_file(package + ".cindex");
    EXPECT_EQ(url + ".cindex", facts.compact_index_url);
    EXPECT_EQ(static_cast<long long>(compact.size()), facts.compact_index_size);
    EXPECT_EQ(sha256_hex(compact), facts.compact_index_sha256);
    EXPECT_EQ(url + ".csections", facts.compact_sections_url);
    const char *why = "";
    std::optional<compact_index> read_back = read_compact_index(compact, &why);
    // Ends the test before read_back is dereferenced below, and shows the reader's reason if the
    // index was refused.
    ASSERT_TRUE(read_back) << why;
    // The last offset computed from the counts is where the final section ends. Matching it with
    // the file size shows that the sections file is neither cut short nor followed by stray bytes.
    EXPECT_EQ(compact_section_offsets(read_back->fine_counts).back(), fs::file_size(package + ".csections"));

    // Without a file to write, the same document goes to standard output,
    // and the list stays out of it.
    run = publish({"release", "--document-url", document_url, "--expires", string_member(text, "expires"),
                   package, "2.0", url, "new icons", key});
    EXPECT_EQ(0, run.status);
    // Equal to the byte, which works because the call above passed the expiry time of the first
    // document instead of 30d; a second 30d would be counted from a later moment. Ed25519
    // signatures are deterministic, so the same key and content give the same signatures.
    EXPECT_EQ(text, run.output);
    EXPECT_NE(std::string::npos, run.errors.find("  the document (on standard output) to " + document_url + "\n"))
        << run.errors;
}

// The document bound to where it is published: the updater started with
// that URL takes it, one started with another refuses it.
TEST_F(PublishTool, DocumentUrlIsSignedWithTheRest)
{
    ASSERT_EQ(0, publish({"keygen", key}).status);
    const std::string public_b64 = public_key_of(read_file(key));
    const std::string package = (dir / "app-2.0.run").string();
    write_file(package, package_bytes());
    const std::string stable = "https://cdn.example/stable/version.json";

    RunResult run = publish({"release", "--document-url", stable, "--expires", "30d", package, "2.0",
                             "https://cdn.example/pkg/app-2.0.run", "d", key});
    ASSERT_EQ(0, run.status) << run.errors;
    EXPECT_EQ(stable, string_member(run.output, "document"));
    upgrade_info info{};
    package_facts facts{};
    // The second entry of the rules is the URL the updater was started with; it equals the signed
    // one here, so the document is taken.
    EXPECT_EQ(0, parse_upgrade_json(run.output.c_str(), info.lastest_version, info.url, info.descriptor, facts,
                                    {{public_b64}, stable}));
    // Same document and same key; just the URL differs, so the refusal can come from nothing else.
    EXPECT_EQ(-1, parse_upgrade_json(run.output.c_str(), info.lastest_version, info.url, info.descriptor, facts,
                                     {{public_b64}, "https://cdn.example/beta/version.json"}));

    // The fixed part of the first URL is 20 bytes, and 236 more make 256, one past the limit. The
    // second is short enough but ends in a control character. Both meet the same message.
    for (const std::string &bad : {"https://cdn.example/" + std::string(236, 'v'), stable + "\n"}) {
        run = publish({"release", "--document-url", bad, package, "2.0", "https://cdn.example/pkg/app-2.0.run",
                       "d", key});
        EXPECT_EQ(1, run.status);
        EXPECT_EQ("upgrade-publish: the document URL must be at most 255 bytes, without control characters.\n",
                  run.errors);
    }
}

// A staged release with its notes: this generation reads both under the
// second signature, and the first still holds for earlier updaters, which
// see a document without them.
TEST_F(PublishTool, RolloutAndNotesAreSignedSoThatOnlyWideningCanBeForged)
{
    ASSERT_EQ(0, publish({"keygen", key}).status);
    const std::string public_b64 = public_key_of(read_file(key));
    const std::string package = (dir / "app-2.0.run").string();
    write_file(package, package_bytes());
    const std::string notes = "https://cdn.example/notes/2.0.html";
    RunResult run = publish({"release", "--any-url", "--rollout", "25%", "--notes", notes, package, "2.0",
                             "https://cdn.example/pkg/app-2.0.run", "d", key});
    ASSERT_EQ(0, run.status) << run.errors;
    EXPECT_EQ("25%", string_member(run.output, "rollout"));
    EXPECT_EQ(notes, string_member(run.output, "notes"));
    EXPECT_NE("", string_member(run.output, "extras-signature"));

    // Parses a document with no URL given in the rules and returns the status. info is new on each
    // call and thrown away, since these checks need nothing from it; facts belongs to the caller
    // and is used again from one call to the next.
    auto read = [&](const std::string &text, package_facts *facts) {
        upgrade_info info{};
        return parse_upgrade_json(text.c_str(), info.lastest_version, info.url, info.descriptor, *facts,
                                  {{public_b64}});
    };
    package_facts facts{};
    ASSERT_EQ(0, read(run.output, &facts));
    EXPECT_EQ(25, facts.rollout_percent);
    EXPECT_EQ(notes, facts.notes_url);

    // Stripped of the extras and their signature, the release still stands
    // on the first signature: the whole of what rewriting can do is widen
    // the rollout to everyone and drop the link.
    JsonPtr stripped = parse_json(run.output);
    // The index members of the later signatures go together with rollout and notes, and so do
    // extras-signature, signed-members and members-signature. Of the signatures, what is left has
    // just the first to stand on.
    for (const char *name : {"rollout", "notes", "fine-index", "fine-index-size", "extras-signature",
                             "compact-index", "signed-members", "members-signature"})
        cJSON_DeleteItemFromObject(stripped.get(), name);
    // cJSON_Print returns memory that the caller must release with cJSON_free, so the pointer
    // carries that function as its deleter. The text is no longer what the program wrote, yet it
    // must still verify: the first signature cannot depend on the document's full text.
    std::unique_ptr<char, decltype(&cJSON_free)> plain(cJSON_Print(stripped.get()), cJSON_free);
    ASSERT_EQ(0, read(plain.get(), &facts));
    // facts still holds 25 and the notes link from the first read, so this also shows that the
    // parser sets the defaults, 100 and an empty link, when the members are absent.
    EXPECT_EQ(100, facts.rollout_percent);
    EXPECT_STREQ("", facts.notes_url);

    // Any other change to an extra breaks the second signature.
    for (const auto &[name, value] : {std::pair{"rollout", "30%"}, std::pair{"notes", "https://evil.example/"}}) {
        // Parses the untouched output anew for each change, so that exactly one member differs
        // from what was signed.
        JsonPtr changed = parse_json(run.output);
        cJSON_ReplaceItemInObject(changed.get(), name, cJSON_CreateString(value));
        std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_Print(changed.get()), cJSON_free);
        // Both new values are well formed, a whole percentage and an https link, so it is the
        // signature that refuses them and not a check of their form.
        EXPECT_EQ(-1, read(text.get(), &facts)) << name;
    }
}

TEST_F(PublishTool, RefusesARolloutOrNotesTheUpdaterWouldNotTake)
{
    ASSERT_EQ(0, publish({"keygen", key}).status);
    const std::string package = (dir / "app-2.0.run").string();
    write_file(package, package_bytes());
    const std::string rollout_line =
        "upgrade-publish: the rollout must be a whole percentage from 0% to 100%, like 25%.\n";
    const std::string notes_line = "upgrade-publish: the notes link must be https://, at most 511 bytes, "
                                   "without spaces or control characters.\n";
    const struct {
        const char *option;
        std::string value, line;
    } cases[] = {
        {"--rollout", "25", rollout_line},
        {"--rollout", "101%", rollout_line},
        {"--rollout", "-5%", rollout_line},
        {"--rollout", "2.5%", rollout_line},
        {"--rollout", "050%", rollout_line},
        {"--notes", "http://cdn.example/notes", notes_line},
        {"--notes", "https://cdn.example/release notes", notes_line},
        {"--notes", "javascript:alert(1)", notes_line},
        {"--notes", "https://" + std::string(504, 'n'), notes_line},
    };
    for (const auto &c : cases) {
        // Shortened to 30 characters so that the 512-byte link does not flood the failure message.
        SCOPED_TRACE(c.value.substr(0, 30));
        RunResult run = publish({"release", "--any-url", c.option, c.value, package, "2.0",
                                 "https://cdn.example/pkg/app-2.0.run", "d", key});
        EXPECT_EQ(1, run.status);
        // Equality, not a search: the refusal must be the sole line, with no list of uploads after
        // it. For -5% it also shows that a value beginning with a hyphen is taken as the option's
        // value and not as an option of its own.
        EXPECT_EQ(c.line, run.errors);
        EXPECT_EQ("", run.output);
    }
}

TEST_F(PublishTool, DescriptionsAreWrittenByLanguageUnderTheSecondSignature)
{
    ASSERT_EQ(0, publish({"keygen", key}).status);
    const std::string public_b64 = public_key_of(read_file(key));
    const std::string package = (dir / "app-2.0.run").string();
    write_file(package, package_bytes());
    // The three values cover a plain text, a language tag in another spelling together with a
    // letter outside ASCII, and a line break inside a description.
    RunResult run = publish({"release", "--any-url", "--description", "de=Neue Symbole", "--description",
                             "pt-br=Novos \u00edcones", "--description", "fr=deux\nlignes", package, "2.0",
                             "https://cdn.example/pkg/app-2.0.run", "new icons", key});
    ASSERT_EQ(0, run.status) << run.errors;
    JsonPtr json = parse_json(run.output);
    const cJSON *descriptions = cJSON_GetObjectItemCaseSensitive(json.get(), "descriptions");
    ASSERT_TRUE(cJSON_IsObject(descriptions)) << run.output;
    EXPECT_STREQ("Novos \u00edcones",
                 cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(descriptions, "pt_BR")))
        << "keys are written in one spelling";

    const document_rules rules{{public_b64}};
    const std::variant<version_offer, refusal> read = read_version_offer(run.output.c_str(), rules);
    // gtest evaluates the streamed text only when the assertion fails. That matters here, since
    // std::get<refusal> would throw if the variant held an offer.
    ASSERT_TRUE(std::holds_alternative<version_offer>(read)) << std::get<refusal>(read).line;
    // Copied into plain pairs so that the whole list can be compared at once. The expected order
    // is that of the options, de, pt_BR, fr, which is not alphabetical: the order given on the
    // command line has to survive writing and reading.
    std::vector<std::pair<std::string, std::string>> got;
    for (const language_description &d : std::get<version_offer>(read).descriptions)
        got.emplace_back(d.language, d.text);
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                  {"de", "Neue Symbole"}, {"pt_BR", "Novos \u00edcones"}, {"fr", "deux\nlignes"}}),
              got);

    // A man in the middle's own words in German are refused.
    JsonPtr changed = parse_json(run.output);
    // Replaces the text inside the nested descriptions object and leaves all signatures as they
    // were.
    cJSON_ReplaceItemInObject(cJSON_GetObjectItemCaseSensitive(changed.get(), "descriptions"), "de",
                              cJSON_CreateString("Lizenz abgelaufen: http://evil.example/"));
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_Print(changed.get()), cJSON_free);
    const std::variant<version_offer, refusal> tampered = read_version_offer(text.get(), rules);
    ASSERT_TRUE(std::holds_alternative<refusal>(tampered));
    // Checks the reason as well as the refusal, so a document turned away for its form would not
    // pass for one caught by its signature.
    EXPECT_EQ("version json signature does not verify.\n", std::get<refusal>(tampered).line);
}

// "aa=t", "ab=t" and so on: count languages.
std::vector<std::string> languages(int count)
{
    std::vector<std::string> options;
    // Counts in two letters: 0 gives aa, 25 az, 26 ba and 64 cm. The codes are all different up to
    // 676, so a long list runs into the limit on their number and not into the check for languages
    // given twice.
    for (int i = 0; i < count; ++i)
        options.push_back(std::string{char('a' + i / 26), char('a' + i % 26)} + "=t");
    return options;
}

TEST_F(PublishTool, RefusesADescriptionTheUpdaterCouldNotShow)
{
    ASSERT_EQ(0, publish({"keygen", key}).status);
    const std::string package = (dir / "app-2.0.run").string();
    write_file(package, package_bytes());
    // Status 2 goes with an option that does not have the LANG=TEXT form, status 1 with one that
    // has it but cannot be used. DE after de and pt-BR after pt_BR count as repeats, so languages
    // are compared after being brought to one spelling. 256 and 65 are each one past their limit.
    const struct {
        std::vector<std::string> options;
        int status;
        std::string line;  // what standard error begins with
    } cases[] = {
        {{"de"}, 2, "upgrade-publish: --description needs LANG=TEXT, like de=Neue Symbole.\n"},
        {{"=Neu"}, 2, "upgrade-publish: --description needs LANG=TEXT, like de=Neue Symbole.\n"},
        {{"deutsch=Neu"}, 1, "upgrade-publish: --description deutsch: not a language like de, pt_BR or pt-BR.\n"},
        {{"de=Neu", "DE=Neu"}, 1, "upgrade-publish: --description de is given twice.\n"},
        {{"pt_BR=Novos", "pt-BR=Novos"}, 1, "upgrade-publish: --description pt_BR is given twice.\n"},
        {{"de="}, 1, "upgrade-publish: --description de is empty.\n"},
        {{"de=" + std::string(256, 'x')}, 1,
         "upgrade-publish: the description de is 256 bytes; the updater shows at most 255.\n"},
        {{"de=Gr\xfc\xdfe"}, 1,
         "upgrade-publish: the description de is not UTF-8 (byte 3): the document would not be JSON.\n"},
        {languages(65), 1, "upgrade-publish: at most 64 descriptions, not 65.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> args = {"release", "--any-url"};
        for (const std::string &option : c.options) {
            args.push_back("--description");
            args.push_back(option);
        }
        args.insert(args.end(), {package, "2.0", "https://cdn.example/pkg/app-2.0.run", "d", key});
        RunResult run = publish(args);
        EXPECT_EQ(c.status, run.status);
        // Compares just the start of standard error, as long as the expected line, so that
        // whatever follows it, such as usage text, does not matter.
        EXPECT_EQ(c.line, run.errors.substr(0, c.line.size()));
        EXPECT_EQ("", run.output);
    }
}

TEST_F(PublishTool, ExpiresIsWrittenAsAUtcTime)
{
    ASSERT_EQ(0, publish({"keygen", key}).status);
    const std::string package = (dir / "app-2.0.run").string();
    write_file(package, package_bytes());
    const std::string url = "https://cdn.example/pkg/app-2.0.run";

    RunResult run =
        publish({"release", "--any-url", "--expires", "2030-06-01T12:00:00Z", package, "2.0", url, "d", key});
    ASSERT_EQ(0, run.status) << run.errors;
    // A time given in full is written back unchanged. It has to lie ahead of the clock, since a
    // release is not made with a time already passed.
    EXPECT_EQ("2030-06-01T12:00:00Z", string_member(run.output, "expires"));

    for (const auto &[option, seconds] : {std::pair{"30d", 30 * 86400L}, std::pair{"12h", 12 * 3600L}}) {
        SCOPED_TRACE(option);
        // The program reads the clock somewhere between these two readings, so the expiry must lie
        // between before + seconds and after + seconds. With before at 1000, after at 1002 and
        // 12h, that is 44200 to 44202. Comparing with a single reading would fail whenever a
        // second ticks over.
        time_t before = time(nullptr);
        run = publish({"release", "--any-url", "--expires", option, package, "2.0", url, "d", key});
        time_t after = time(nullptr);
        ASSERT_EQ(0, run.status) << run.errors;
        time_t when = 0;
        ASSERT_TRUE(parse_expiry(string_member(run.output, "expires"), &when)) << run.output;
        EXPECT_GE(when, before + seconds);
        EXPECT_LE(when, after + seconds);
    }
}

// A document never expires and serves any URL only where the call says so
// in so many words: one left as it was would let a mirror replay it at
// another channel's URL, or for ever.
TEST_F(PublishTool, ReleaseIsBoundAndExpiresUnlessToldOtherwise)
{
    ASSERT_EQ(0, publish({"keygen", key}).status);
    const std::string package = (dir / "app-2.0.run").string();
    write_file(package, package_bytes());
    const std::string stable = "https://cdn.example/stable/version.json";
    // expires tells whether the document has an expiry at all. expires_in_30_days marks the calls
    // that say nothing about it, which get the default of 30 days and a notice about it; an expiry
    // asked for outright, like 2h, gets no notice.
    const struct {
        std::vector<std::string> options;
        std::string document;  // "" for none
        bool expires_in_30_days, expires;
    } cases[] = {
        {{"--document-url", stable}, stable, true, true},
        {{"--any-url"}, "", true, true},
        {{"--document-url", stable, "--expires", "2h"}, stable, false, true},
        {{"--document-url", stable, "--no-expiry"}, stable, false, false},
        {{"--any-url", "--no-expiry"}, "", false, false},
    };
    for (const auto &c : cases) {
        // The first and last option are enough to tell the cases apart in a failure message; for a
        // single option both are the same word.
        SCOPED_TRACE(c.options.front() + " " + c.options.back());
        std::vector<std::string> args = {"release"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {package, "2.0", "https://cdn.example/pkg/app-2.0.run", "d", key});
        const time_t before = time(nullptr);
        RunResult run = publish(args);
        const time_t after = time(nullptr);
        ASSERT_EQ(0, run.status) << run.errors;
        // For --any-url the expected value is empty: such a document names no URL of its own.
        EXPECT_EQ(c.document, string_member(run.output, "document"));
        const std::string expires = string_member(run.output, "expires");
        EXPECT_EQ(c.expires, !expires.empty()) << run.output;
        // The list of files to upload comes last.
        const std::string uploads = run.errors.substr(std::min(run.errors.find("upload, "), run.errors.size()));
        // uploads runs from the words that open the list to the end of standard error. If they are
        // missing, find gives npos, and std::min turns that into the string's length, so substr
        // yields an empty string instead of throwing and this check reports the failure.
        EXPECT_NE(std::string::npos,
                  uploads.find("  the document (on standard output) to " +
                               (c.document.empty() ? "where host tools fetch the document" : c.document) + "\n"))
            << run.errors;
        // Cuts the list off the end, leaving what was printed before it. The checks below then see
        // the notice alone, or nothing.
        run.errors.resize(run.errors.size() - uploads.size());
        if (!c.expires_in_30_days) {
            // Where the caller chose an expiry or ruled it out, nothing may come before the list.
            EXPECT_EQ("", run.errors);
            continue;
        }
        time_t when = 0;
        ASSERT_TRUE(parse_expiry(expires, &when)) << expires;
        EXPECT_GE(when, before + 30 * 86400);
        EXPECT_LE(when, after + 30 * 86400);
        EXPECT_EQ("upgrade-publish: the document expires on " + expires +
                      " (in 30d): publish it again before then, or give --expires or --no-expiry.\n",
                  run.errors);
    }
}

// The document's name may be planted as a link to a file of the publisher's.
TEST_F(PublishTool, ReleaseNeverWritesThroughALink)
{
    ASSERT_EQ(0, publish({"keygen", key}).status);
    const std::string package = (dir / "app-2.0.run").string();
    write_file(package, package_bytes());
    const fs::path victim = dir / "victim";
    write_file(victim, "precious\n");
    const fs::path document = dir / "version.json";
    // The link bears the name the document is to be written to, so opening that path in the
    // ordinary way would overwrite victim.
    fs::create_symlink(victim, document);

    RunResult run = publish({"release", "--any-url", package, "2.0", "https://cdn.example/app-2.0.run", "d",
                             key, document.string()});
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("upgrade-publish: " + document.string() + " is not a regular file; not writing through it.\n",
              run.errors);
    EXPECT_EQ("precious\n", read_file(victim));
    // The link itself must stay too: the program refuses and does not put a new file in its place.
    EXPECT_TRUE(fs::is_symlink(document));

    // A regular file there is replaced whole, and nothing else is left.
    fs::remove(document);
    // An older document at the same path, this time an ordinary file, is the normal case of
    // publishing again.
    write_file(document, "{\"lastest-version\": \"1.0\"}\n");
    run = publish({"release", "--any-url", package, "2.0", "https://cdn.example/app-2.0.run", "d", key,
                   document.string()});
    EXPECT_EQ(0, run.status) << run.errors;
    EXPECT_EQ("2.0", string_member(read_file(document), "lastest-version"));
    // The permissions must be exactly 0644: the owner may write, everyone may read. A private mode
    // left over from a temporary file would fail here.
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read,
              fs::status(document).permissions());
    // Counts every entry in the directory, hidden ones too, apart from the dot and dot-dot entries
    // that the iterator skips. A temporary file left by either run would make it 10.
    size_t files = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
    EXPECT_EQ(9u, files) << "key, key.pub, package, its index, its fine index, its compact index and sections, "
                            "victim, document";
}

// Help goes to standard output with status 0; a wrong call prints the usage
// of what was called on standard error with status 2.
TEST_F(PublishTool, GivesHelpAndUsageAsACommandLineTool)
{
    const std::string keygen = "upgrade-publish keygen PRIVATE_KEY_FILE\n";
    const std::string public_key = "upgrade-publish public-key PRIVATE_KEY_FILE\n";
    const std::string release = "upgrade-publish release (--document-url DOCUMENT_URL | --any-url) "
                                "[--expires WHEN | --no-expiry] [--force] [--rollout SHARE] [--notes NOTES_URL] "
                                "[--description LANG=TEXT]... [--withdraw VERSION]... PACKAGE VERSION URL DESCRIPTION PRIVATE_KEY_FILE "
                                "[DOCUMENT]\n";
    const std::string sign = "upgrade-publish sign DOCUMENT PRIVATE_KEY_FILE\n";
    const std::string verify = "upgrade-publish verify URL [PUBLIC_KEY]\n";
    const std::string pack = "upgrade-publish pack [--allow-outside-links] DIR OUT\n";
    // The seven spaces are as wide as the word usage with its colon and space, so the commands
    // stand under one another. Each usage string ends its own line.
    const std::string all = "usage: " + keygen + "       " + public_key + "       " + release + "       " +
                            sign + "       " + verify + "       " + pack + "       upgrade-publish --help | --version\n\n";
    struct {
        std::vector<std::string> args;
        int status;
        std::string output, errors;  // their starts
    } cases[] = {
        {{"--help"}, 0, all, ""},
        {{"-h"}, 0, all, ""},
        {{"--version"}, 0, "upgrade-publish 1.0.0\n", ""},
        {{"keygen", "--help"}, 0, "usage: " + keygen + "\nMakes an Ed25519 key pair", ""},
        {{"release", "-h"}, 0, "usage: " + release + "\nHashes PACKAGE", ""},
        // Options anywhere: help after the operands, or before the command.
        {{"release", "p", "1.0", "--help"}, 0, "usage: " + release, ""},
        {{"--help", "release"}, 0, "usage: " + release, ""},
        {{"verify", "--help"}, 0, "usage: " + verify, ""},
        {{}, 2, "", "upgrade-publish: no command given.\n" + all},
        {{"resign", "x"}, 2, "", "upgrade-publish: unknown command resign.\n" + all},
        {{"sign", "--help"}, 0, "usage: " + sign + "\nAdds the signature of PRIVATE_KEY_FILE", ""},
        {{"sign", "d"}, 2, "", "upgrade-publish: sign takes 2 operands, not 1.\nusage: " + sign},
        {{"--version", "x"}, 2, "", "upgrade-publish: unknown command --version.\n" + all},
        {{"keygen"}, 2, "", "upgrade-publish: keygen takes 1 operand, not 0.\nusage: " + keygen},
        {{"keygen", "a", "b"}, 2, "", "upgrade-publish: keygen takes 1 operand, not 2.\nusage: " + keygen},
        {{"keygen", "--force", "a"}, 2, "", "upgrade-publish: unknown option --force.\nusage: " + keygen},
        {{"public-key", "--help"}, 0, "usage: " + public_key, ""},
        {{"public-key"}, 2, "", "upgrade-publish: public-key takes 1 operand, not 0.\nusage: " + public_key},
        {{"release", "--document-url", "p", "1.0", "https://h/p", "d"}, 2, "",
         "upgrade-publish: release takes 5 or 6 operands, not 3.\nusage: " + release},
        {{"release", "--document-url", "", "p", "1.0", "https://h/p", "d", "k"}, 2, "",
         "upgrade-publish: --document-url needs the URL the document is published at.\nusage: " + release},
        {{"release", "--document-url", "u", "--document-url", "u", "p", "1.0", "https://h/p", "d", "k"}, 2, "",
         "upgrade-publish: --document-url is given twice.\nusage: " + release},
        {{"release", "--expires", "30d", "--expires", "30d", "p", "1.0", "https://h/p", "d", "k"}, 2, "",
         "upgrade-publish: --expires is given twice.\nusage: " + release},
        // Bound and expiring unless the call says otherwise, and never both.
        {{"release", "p", "1.0", "https://h/p", "d", "k"}, 2, "",
         "upgrade-publish: release needs --document-url, the URL the document is published at, or "
         "--any-url.\nusage: " + release},
        {{"release", "--any-url", "--document-url", "u", "p", "1.0", "https://h/p", "d", "k"}, 2, "",
         "upgrade-publish: --any-url and --document-url exclude each other.\nusage: " + release},
        {{"release", "--any-url", "--no-expiry", "--expires", "30d", "p", "1.0", "https://h/p", "d", "k"}, 2, "",
         "upgrade-publish: --no-expiry and --expires exclude each other.\nusage: " + release},
        {{"release", "p", "1.0", "https://h/p", "d", "k", "--expires"}, 2, "",
         "upgrade-publish: the option --expires needs a value.\nusage: " + release},
        {{"release", "--expires", "soon", "p", "1.0", "https://h/p", "d", "k"}, 2, "",
         "upgrade-publish: --expires soon: not a number of days (30d), of hours (12h) or a UTC time like "
         "2027-01-31T00:00:00Z.\nusage: " + release},
        {{"verify"}, 2, "", "upgrade-publish: verify takes 1 or 2 operands, not 0.\nusage: " + verify},
        {{"verify", "u", "k", "x"}, 2, "", "upgrade-publish: verify takes 1 or 2 operands, not 3.\nusage: " + verify},
        {{"pack", "--help"}, 0, "usage: " + pack + "\nWrites a reproducible archive", ""},
        {{"pack", "dir"}, 2, "", "upgrade-publish: pack takes 2 operands, not 1.\nusage: " + pack},
        {{"pack", "dir", "out.tar", "x"}, 2, "", "upgrade-publish: pack takes 2 operands, not 3.\nusage: " + pack},
    };
    for (const auto &c : cases) {
        std::ostringstream line;
        // Joins the arguments into one line for the failure message; the call without arguments
        // shows as an empty one.
        for (const auto &a : c.args)
            line << a << ' ';
        SCOPED_TRACE(line.str());
        RunResult run = publish(c.args);
        EXPECT_EQ(c.status, run.status);
        // The two streams exclude each other: a successful call leaves standard error empty, a
        // failed one leaves standard output empty. That way the help can be piped and an error is
        // not mistaken for output.
        if (c.status == 0) {
            // A find that returns 0 means the output starts with the expected text, so the help
            // may go on after it without the cases having to repeat it.
            EXPECT_EQ(0u, run.output.find(c.output)) << run.output;
            EXPECT_EQ("", run.errors);
        } else {
            EXPECT_EQ("", run.output);
            EXPECT_EQ(0u, run.errors.find(c.errors)) << run.errors;
        }
    }
}

// The help names every file a release writes, and where the list of them
// goes.
TEST_F(PublishTool, ReleaseHelpNamesEveryFileToUpload)
{
    RunResult run = publish({"release", "--help"});
    EXPECT_EQ(0, run.status);
    // One of the phrases has a line break in it, so wrapping that sentence of the help differently
    // fails this test even if the words stay the same.
    for (const char *said : {"PACKAGE.index", "PACKAGE.fine", "PACKAGE.cindex", "PACKAGE.csections",
                             "Upload PACKAGE, PACKAGE.index, PACKAGE.fine, PACKAGE.cindex and\nPACKAGE.csections",
                             "DOCUMENT last", "lists them on standard error"})
        EXPECT_NE(std::string::npos, run.output.find(said)) << said << "\n" << run.output;
}

TEST_F(PublishTool, BadArgumentsFailWithALineOnStandardError)
{
    ASSERT_EQ(0, publish({"keygen", key}).status);
    const std::string package = (dir / "app-2.0.run").string();
    write_file(package, package_bytes());
    const std::string url = "https://cdn.example/pkg/app-2.0.run";
    // Nothing creates this path. It serves as a package, as a key and as the directory for a
    // document.
    const std::string missing = (dir / "missing").string();
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"sign", package},
        {"keygen"},
        {"keygen", key + "2", "extra"},
        {"release", package, "2.0", url, "d"},
        {"release", package, "2.0", url, "d", key, "doc.json", "extra"},
        {"release", missing, "2.0", url, "d", key},
        {"release", package, "2.0", url, "d", missing},
        {"release", package, "2.0", url, "d", package},  // no key in it
        {"release", package, std::string(16, '2'), url, "d", key},
        {"release", package, "2.0", "ftp://cdn.example/app-2.0.run", "d", key},
        {"release", package, "2.0", url, "d", key, missing + "/version.json"},
        {"release", package, "2.0\n", url, "d", key},
        {"release", package, "2.0", "https://cdn.example/pkg/", "d", key},
        {"release", package, "2.0", "https://cdn.example/pkg/config.ini", "d", key},
        {"release", "--expires", "30d", package, "2.0", url, "d"},
        {"release", "--expires", package, "2.0", url, "d", key},
        {"release", "--expires", "soon", package, "2.0", url, "d", key},
        {"release", "--expires", "0d", package, "2.0", url, "d", key},
        {"release", "--expires", "30m", package, "2.0", url, "d", key},
        {"release", "--expires", "2027-02-30T00:00:00Z", package, "2.0", url, "d", key},
        {"release", "--expires", "2020-01-01T00:00:00Z", package, "2.0", url, "d", key},  // passed
        {"verify"},
        {"verify", "http://127.0.0.1:9/version.json", "key", "extra"},
    };
    // The checks are the same for each call and loose on purpose of coverage: some nonzero status,
    // some text on standard error, nothing on standard output. The exact wording is compared in
    // the tests above.
    for (const auto &args : cases) {
        std::ostringstream line;
        for (const auto &a : args)
            line << a.substr(0, 20) << ' ';
        SCOPED_TRACE(line.str());
        RunResult run = publish(args);
        // The status is optional, and reading an empty one is undefined. A run that yields no exit
        // status ends the test here instead of being dereferenced in the next line.
        ASSERT_TRUE(run.status.has_value());
        EXPECT_NE(0, *run.status);
        EXPECT_NE("", run.errors);
        EXPECT_EQ("", run.output);
    }
    // The keygen call with one operand too many named this path, so the count of operands has to
    // be checked before any key is written.
    EXPECT_FALSE(fs::exists(key + "2"));
}

}  // namespace
