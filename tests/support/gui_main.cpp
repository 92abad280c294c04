// main() for test programs that need a display: a private Xvfb, then GTK.
#include "xvfb.h"

#include "private_cache.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Files the tests write (install scripts among them) get the modes a
    // usual installation has, whatever umask the tester works with: a
    // group-writable script is one the updater refuses to run.
    umask(022);
    // The updaters the tests run keep their bases in a cache of this run's.
    PrivateCache cache;
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    if (!start_xvfb()) {
        fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    // Any GLib or toolkit critical or warning ends the test program, and so
    // fails the test that caused it, in every GUI test alike.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
    gtk_init(nullptr, nullptr);
    curl_global_init(CURL_GLOBAL_ALL);
    int result = RUN_ALL_TESTS();
    stop_xvfb();
    return result;
}
