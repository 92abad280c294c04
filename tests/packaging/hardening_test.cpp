// The programs a shipped build makes carry Debian's hardening.
#include "build_cache.h"
#include "elf_hardening.h"
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

namespace {

class HardeningTest : public testing::TestWithParam<const char *> {};

TEST_P(HardeningTest, ShippedBuildIsHardened)
{
    // GTEST_SKIP returns from the test body, so nothing below runs for other builds.
    if (!shipped_build())
        GTEST_SKIP() << "only Release and RelWithDebInfo builds without sanitizers are hardened";
    // A program that can't be read comes back with every fact false, so it fails here and doesn't
    // pass unnoticed.
    const elf_hardening facts = read_elf_hardening(GetParam());
    EXPECT_TRUE(facts.pie) << facts.report;
    EXPECT_TRUE(facts.bind_now) << facts.report;
    EXPECT_TRUE(facts.relro) << facts.report;
    EXPECT_TRUE(facts.stack_protector) << facts.report;
    EXPECT_TRUE(facts.fortified) << facts.report;
}

// The order of the values matters: the name function tells the two programs apart by index alone.
// The hyphen becomes an underscore because gtest allows only letters, digits and underscores in
// these names.
INSTANTIATE_TEST_SUITE_P(Programs, HardeningTest, testing::Values(UPGRADE_BINARY, PUBLISH_BINARY),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return info.index == 0 ? std::string("upgrade")
                                                    : std::string("upgrade_publish");
                         });

// The window's module, which the updater loads, is hardened as the programs
// are; a shared object has no PIE flag of its own.
TEST(WindowModuleHardening, ShippedBuildIsHardened)
{
    if (!shipped_build())
        GTEST_SKIP() << "only Release and RelWithDebInfo builds without sanitizers are hardened";
    const elf_hardening facts = read_elf_hardening(WINDOW_MODULE);
    EXPECT_TRUE(facts.bind_now) << facts.report;
    EXPECT_TRUE(facts.relro) << facts.report;
    EXPECT_TRUE(facts.stack_protector) << facts.report;
    EXPECT_TRUE(facts.fortified) << facts.report;
}

// The checks must be able to fail: the same compiler with every hardening
// turned off makes a program that shows none of it.
TEST(HardeningFacts, UnhardenedProgramShowsNone)
{
    ScopedTempDir dir;
    // The copy into a fixed-size array is what a stack protector and fortified libc calls would
    // act on, so their absence comes from the flags.
    write_file(dir / "plain.cpp",
               "#include <cstdio>\n#include <cstring>\n"
               "int main(int argc, char **argv) { char b[64]; strcpy(b, argv[0]);\n"
               "  printf(\"%s %d\\n\", b, argc); return 0; }\n");
    RunResult built = run_program({cache_value("CMAKE_CXX_COMPILER"), "-O2", "-U_FORTIFY_SOURCE",
                                   "-fno-stack-protector", "-no-pie", "-fno-pie",
                                   "-Wl,-z,norelro", "-Wl,-z,lazy", (dir / "plain.cpp").string(),
                                   "-o", (dir / "plain").string()});
    // This must stop the test, since a program that was never built would also show no hardening.
    ASSERT_EQ(built.status, 0) << built.errors;
    const elf_hardening facts = read_elf_hardening((dir / "plain").string());
    EXPECT_FALSE(facts.pie || facts.bind_now || facts.relro || facts.stack_protector ||
                 facts.fortified)
        << facts.report;
}

}  // namespace
