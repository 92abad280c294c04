// The one record of the updater's settings: what it starts with, and a
// scope that gives back whatever a test changed, however the test ends.
#include "common/settings.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

// What upgrade(1) and doc/differential.md promise a user.
TEST(Settings, TheUpdaterStartsWithItsDocumentedLimits)
{
    // Read with no scope of its own, so these hold only while every test run earlier in the same
    // process has given back what it changed.
    EXPECT_EQ(10, settings.limits.connect_seconds);
    EXPECT_EQ(15, settings.limits.document_stall_seconds);
    EXPECT_EQ(30, settings.limits.package_stall_seconds);
    EXPECT_EQ(30, settings.limits.document_seconds);
    EXPECT_EQ(1 << 20, settings.limits.document_bytes);
    EXPECT_EQ(64LL << 20, settings.disk_reserve.floor_bytes);
    EXPECT_EQ(1, settings.disk_reserve.percent);
    EXPECT_EQ("", settings.package_ca_file) << "the system's trust store";
    EXPECT_EQ(4u, settings.range_fetching.transfers);
    EXPECT_EQ(128u, settings.range_fetching.ranges_per_request);
    EXPECT_EQ(2u << 20, settings.fine_level.largest_sections);
    EXPECT_EQ(192u << 20, settings.fine_level.base_budget);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((std::vector<std::string>{"/etc/machine-id", "/var/lib/dbus/machine-id"}),
              settings.machine_id_paths);
}

// Changes every setting under a scope, then fails as a test's ASSERT does:
// it returns at once, skipping whatever would have followed.
void change_everything_then_fail()
{
    // Stands before the first change, so that its destructor runs on the early return below and
    // has the caller's values to give back.
    settings_scope scope;
    // Each number here and below differs from what the caller holds, so a field that is not given
    // back shows up: connect_seconds would stay 1 instead of 99.
    settings.limits = {1, 2, 3, 4, 5};
    settings.disk_reserve = {6, 7};
    settings.package_ca_file = "/tmp/test-ca.pem";
    settings.release_public_key = "a test key";
    settings.range_fetching = {1, 1};
    settings.fine_level = {1, 2};
    settings.machine_id_paths = {"/tmp/test-machine-id"};
    // A failed ASSERT returns from the function it stands in, which must therefore return void.
    ASSERT_TRUE(false) << "a test failing part-way";
    settings = updater_settings{};  // never reached
}

TEST(Settings, AScopeGivesBackEverythingEvenWhenTheTestFails)
{
    // Undoes this test's own changes, so later tests find the starting values.
    settings_scope outer;
    // Moved off the starting values first: an inner scope that merely reset to defaults would
    // leave 10 seconds, not 99, and fail.
    settings.package_ca_file = "/before.pem";
    settings.release_public_key = "the key before";
    settings.limits.connect_seconds = 99;
    // A copy, not a reference, which would compare the settings with themselves.
    const updater_settings before = settings;

    // Catches the expected failure, matched by its text, so it does not fail this test. The
    // statement cannot use local variables, hence a separate function working on the global
    // settings.
    EXPECT_FATAL_FAILURE(change_everything_then_fail(), "a test failing part-way");

    // Compared field by field: a new setting needs a line here and a change in the function above.
    EXPECT_EQ(99, settings.limits.connect_seconds);
    EXPECT_EQ(before.limits.document_stall_seconds, settings.limits.document_stall_seconds);
    EXPECT_EQ(before.limits.package_stall_seconds, settings.limits.package_stall_seconds);
    EXPECT_EQ(before.limits.document_seconds, settings.limits.document_seconds);
    EXPECT_EQ(before.limits.document_bytes, settings.limits.document_bytes);
    EXPECT_EQ(before.disk_reserve.floor_bytes, settings.disk_reserve.floor_bytes);
    EXPECT_EQ(before.disk_reserve.percent, settings.disk_reserve.percent);
    EXPECT_EQ("/before.pem", settings.package_ca_file);
    EXPECT_EQ("the key before", settings.release_public_key);
    EXPECT_EQ(before.range_fetching.transfers, settings.range_fetching.transfers);
    EXPECT_EQ(before.range_fetching.ranges_per_request, settings.range_fetching.ranges_per_request);
    EXPECT_EQ(before.fine_level.largest_sections, settings.fine_level.largest_sections);
    EXPECT_EQ(before.fine_level.base_budget, settings.fine_level.base_budget);
    EXPECT_EQ(before.machine_id_paths, settings.machine_id_paths);
}

}  // namespace
