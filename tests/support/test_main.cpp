// main() for test programs without a window.
#include "private_cache.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Files the tests write (install scripts among them) get the modes a
    // usual installation has, whatever umask the tester works with: a
    // group-writable script is one the updater refuses to run.
    umask(022);
    // The updaters the tests run keep their bases in a cache of this run's.
    PrivateCache cache;
    curl_global_init(CURL_GLOBAL_ALL);
    return RUN_ALL_TESTS();
}
