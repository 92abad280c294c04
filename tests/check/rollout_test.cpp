// Staged rollouts and notes links: how a share is read, how installations
// fall into it, and what a document's "rollout" and "notes" do.
#include "check/rollout.h"
#include "check/version_document.h"
#include "common/console.h"
#include "common/settings.h"
#include "common/sha256.h"
#include "console_lines.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <string>
#include <vector>

namespace {

// Checks that a rollout share is read strictly, that an installation falls into a fixed bucket,
// and that a version document's members are applied, dropped or refused with the right console
// line. The bucket is made from the machine id and the installation directory, and a version is
// offered where the bucket lies below the share's part of rollout_buckets. Tests that read an id
// from disk share the MachineId fixture, whose use() has to point the settings at the test's own
// files before an id is read. The last test runs whole documents through parse_upgrade_json.
TEST(RolloutShare, OnlyAWholePercentageIsAShare)
{
    const struct {
        const char *text;
        int percent;  // -1: refused
    } cases[] = {
        {"0%", 0},    {"1%", 1},   {"25%", 25}, {"100%", 100}, {"101%", -1}, {"25", -1},
        {"%", -1},    {"-5%", -1}, {"+5%", -1}, {"2.5%", -1},  {"025%", -1}, {" 25%", -1},
        {"25 %", -1}, {"25%%", -1}, {"1000%", -1}, {"", -1},   {"ab%", -1},
    };
    for (const auto &c : cases) {
        int percent = -1;
        // Zero is a valid share, so a row counts as accepted from 0 upwards and only -1 marks a
        // refusal. For refused rows the output value is not looked at.
        EXPECT_EQ(c.percent >= 0, parse_rollout_share(c.text, &percent)) << c.text;
        if (c.percent >= 0) {
            EXPECT_EQ(c.percent, percent) << c.text;
        }
    }
}

TEST(NotesLink, OnlyAnHttpsLinkWithAHostIsShown)
{
    const struct {
        std::string url;
        bool allowed;
    } cases[] = {
        {"https://example.org/notes/2.0.html", true},
        {"https://example.org", true},
        {"https://" + std::string(notes_link_limit - 8, 'n'), true},
        {"https://" + std::string(notes_link_limit - 7, 'n'), false},
        {"http://example.org/notes", false},
        {"HTTPS://example.org/notes", false},  // one spelling, as a publisher writes it
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https://", false},
        {"https:///etc/passwd", false},
        {"https://example.org/release notes", false},
        {"https://example.org/\n", false},
        {"https://example.org/\x7f", false},
        {"https://ex\xc3\xa4mple.org/", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.allowed, notes_link_allowed(c.url)) << c.url.substr(0, 40);
}

// A machine id of the form systemd writes: 32 hex digits.
std::string machine_id(int n)
{
    // Hashing a counter gives ids that look random but are the same on every run, so the
    // statistical checks below cannot pass one day and fail the next.
    return sha256_hex("machine " + std::to_string(n)).substr(0, 32);
}

// Over many machines the share offered is the share named, a larger share
// only adds installations, and the directory counts as much as the machine.
TEST(RolloutBucket, SpreadsMachinesEvenlyAndOnlyAddsAsTheShareGrows)
{
    constexpr int machines = 20000;
    const std::vector<int> shares = {1, 10, 25, 50, 75, 99};
    std::vector<std::set<int>> offered(shares.size());
    for (int n = 0; n < machines; ++n) {
        const int bucket = rollout_bucket_of(machine_id(n), "/opt/host-tool");
        ASSERT_GE(bucket, 0);
        ASSERT_LT(bucket, rollout_buckets);
        for (size_t i = 0; i < shares.size(); ++i) {
            // A share is turned into a bucket limit by whole-number arithmetic: with 10000
            // buckets, 25% takes buckets 0 to 2499. The multiplication comes first, as shares[i] /
            // 100 alone would be 0 for every share here.
            if (bucket < shares[i] * rollout_buckets / 100)
                offered[i].insert(n);
        }
    }
    for (size_t i = 0; i < shares.size(); ++i) {
        const double percent = 100.0 * static_cast<double>(offered[i].size()) / machines;
        // With 20000 machines, chance moves a 50% share by about 0.35 points (one standard
        // deviation), so 2 points leave room for a good hash and still catch a lopsided one.
        EXPECT_NEAR(shares[i], percent, 2.0) << shares[i] << "%";
        if (i > 0) {
            // Every machine offered the smaller share has to be in the next larger set too;
            // otherwise raising a share would take a release back from some installations.
            for (int n : offered[i - 1])
                ASSERT_TRUE(offered[i].count(n)) << "machine " << n << " left at " << shares[i] << "%";
        }
    }
    // One machine's installations in many directories spread as well.
    int inside = 0;
    // Here the machine stays fixed and only the directory changes. The limit of 2500 is 25% of the
    // buckets.
    for (int n = 0; n < machines; ++n)
        inside += rollout_bucket_of(machine_id(0), "/home/u/tool-" + std::to_string(n)) < 2500;
    EXPECT_NEAR(25.0, 100.0 * inside / machines, 2.0);
}

// The answer is the same on every run, in every build: pinned values, so a
// change to how the bucket is made (which would move installations in and
// out of running rollouts) cannot pass unnoticed.
TEST(RolloutBucket, OneInstallationAnswersTheSameEveryRun)
{
    EXPECT_EQ(rollout_bucket_of("3d1219c7c4c5404aaa1f6d2a48adfda4", "/opt/host-tool"),
              rollout_bucket_of(std::string("3d1219c7c4c5404aaa1f6d2a48adfda4"), "/opt/host-tool"));
    EXPECT_EQ(327, rollout_bucket_of("3d1219c7c4c5404aaa1f6d2a48adfda4", "/opt/host-tool"));
    // One more character in the directory gives an unrelated bucket: 327 becomes 191, which puts
    // the first installation inside from 4% and the second from 2%.
    EXPECT_EQ(191, rollout_bucket_of("3d1219c7c4c5404aaa1f6d2a48adfda4", "/opt/host-tool2"));
    EXPECT_EQ(7501, rollout_bucket_of("00000000000000000000000000000001", "/opt/host-tool"));
}

// Gives each test its own directory of id files and collects what is printed in said. keep is
// there because use() changes the shared settings object.
class MachineId : public testing::Test {
protected:
    ScopedTempDir dir{"machine id"};
    settings_scope keep;
    Said said;

    // Replaces the whole search list, in the order given. The names need not exist, which is how
    // tests ask for a missing file.
    void use(const std::vector<std::string> &names)
    {
        settings.machine_id_paths.clear();
        for (const std::string &name : names)
            settings.machine_id_paths.push_back((dir / name).string());
    }
};

TEST_F(MachineId, TheFirstReadableIdCountsAndItsLineEndDoesNot)
{
    write_file(dir / "fallback", "00000000000000000000000000000001\n");
    use({"missing", "fallback"});
    EXPECT_EQ("00000000000000000000000000000001", read_machine_id());
    write_file(dir / "first", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    use({"first", "fallback"});
    EXPECT_EQ("3d1219c7c4c5404aaa1f6d2a48adfda4", read_machine_id());
    // A file that holds nothing but a line end gives no id, so the search goes on to the next path
    // instead of stopping with an empty one.
    write_file(dir / "empty", "\n");
    use({"empty", "fallback"});
    EXPECT_EQ("00000000000000000000000000000001", read_machine_id());
    // A directory or a FIFO at the name is no id, and is not waited on.
    std::filesystem::create_directory(dir / "a directory");
    // Opening a FIFO for reading blocks until a writer appears, so a reader that did not look at
    // the file type first would hang here. The assertion matters: without the FIFO the name would
    // merely be missing and the test would prove nothing.
    ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
    use({"a directory", "fifo"});
    EXPECT_EQ(std::nullopt, read_machine_id());
}

TEST_F(MachineId, DecidesFromTheIdAndTheDirectory)
{
    write_file(dir / "id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    use({"id"});
    const std::string inst = dir.str();
    const int bucket = rollout_bucket_of("3d1219c7c4c5404aaa1f6d2a48adfda4", inst);
    // With 100 buckets to a percent, bucket 327 gives just_in 4 (327 < 400) and just_out 3 (327 is
    // not below 300). The bucket is computed, not pinned, because it depends on the directory this
    // run was given. At the ends, bucket 0 gives 1 and 0, and bucket 9999 gives 100 and 99.
    const int just_in = bucket / 100 + 1, just_out = bucket / 100;
    EXPECT_TRUE(rollout_offers_here(just_in, inst.c_str(), "2.0"));
    EXPECT_EQ("", said.text);
    EXPECT_FALSE(rollout_offers_here(just_out, inst.c_str(), "2.0"));
    EXPECT_EQ("version 2.0 is rolled out to " + std::to_string(just_out) +
                  "% of installations; this one is not among them yet.\n",
              said.text);
    // The same directory by another path is the same installation.
    std::filesystem::create_directory_symlink(inst, dir / "link");
    EXPECT_TRUE(rollout_offers_here(just_in, (dir / "link").c_str(), "2.0"));
    // Drops the line left by the just_out call, so that the last comparison sees only what the
    // 100% and 0% calls print.
    said.text.clear();
    EXPECT_TRUE(rollout_offers_here(100, inst.c_str(), "2.0"));
    EXPECT_FALSE(rollout_offers_here(0, inst.c_str(), "2.0"));
    EXPECT_EQ("version 2.0 is rolled out to 0% of installations; this one is not among them yet.\n",
              said.text);
}

TEST_F(MachineId, WithoutAnIdTheInstallationCountsAsInside)
{
    // A share of 1% makes it unlikely that the answer is true merely because some bucket happened
    // to fall inside. The line names every path that was tried, so an operator can see where an id
    // was looked for.
    use({"missing", "also missing"});
    EXPECT_TRUE(rollout_offers_here(1, dir.str().c_str(), "2.0"));
    EXPECT_EQ("no machine id in " + (dir / "missing").string() + " or " + (dir / "also missing").string() +
                  ": this installation counts as inside the rollout.\n",
              said.text);
}

// What a document's two members do to it (unsigned: the signed ones are
// covered where signatures are).
TEST(RolloutMembers, ABadShareRefusesTheDocumentAndABadLinkIsDropped)
{
    // The object is left open so that each row can append its members before the closing brace.
    // The spelling "lastest-version" is the member name the documents really use and must stay.
    const std::string head = R"({"lastest-version": "2.0", "url": "http://h/p.run", "descriptor": "d")";
    const std::string bad_share = "version json \"rollout\" is not a share of 0% to 100%, like 25%.\n";
    const std::string bad_link = "version json \"notes\" is not an https link of at most 511 bytes: not shown.\n";
    // The "ROLLOUT" row shows that the name is matched in any case. The row with both members
    // shows that dropping a link leaves the share beside it in force. Refused rows carry a percent
    // of 0 that is never compared.
    const struct {
        std::string members;
        int result, percent;
        std::string notes, said;
    } cases[] = {
        {"", 0, 100, "", ""},
        {R"(, "rollout": "25%")", 0, 25, "", ""},
        {R"(, "ROLLOUT": "0%")", 0, 0, "", ""},
        {R"(, "rollout": "25")", -1, 0, "", bad_share},
        {R"(, "rollout": 25)", -1, 0, "", bad_share},
        {R"(, "rollout": "125%")", -1, 0, "", bad_share},
        {R"(, "rollout": null)", -1, 0, "", bad_share},
        {R"(, "notes": "https://h/notes")", 0, 100, "https://h/notes", ""},
        {R"(, "notes": "http://h/notes")", 0, 100, "", bad_link},
        {R"(, "notes": "file:///etc/passwd", "rollout": "5%")", 0, 5, "", bad_link},
        {R"(, "notes": 7)", 0, 100, "", bad_link},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.members);
        Said said;
        // The preset "OLD" makes a partial write visible: a refusal that came after the version
        // had been copied would leave "2.0" here.
        char version[16] = "OLD", url[512] = "", descriptor[256] = "";
        package_facts facts{"", -1, ""};
        EXPECT_EQ(c.result, parse_upgrade_json((head + c.members + "}").c_str(), version, url, descriptor,
                                               facts, {}));
        EXPECT_EQ(c.said, said.text);
        if (c.result != 0) {
            EXPECT_STREQ("OLD", version) << "a refused document changes nothing";
            continue;
        }
        EXPECT_EQ(c.percent, facts.rollout_percent);
        EXPECT_EQ(c.notes, facts.notes_url);
    }
}

}  // namespace
