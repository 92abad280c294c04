// main() for test programs that need a display: a private Xvfb, then GTK.
#include "xvfb.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    if (!start_xvfb()) {
        fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    gtk_init(nullptr, nullptr);
    curl_global_init(CURL_GLOBAL_ALL);
    int result = RUN_ALL_TESTS();
    stop_xvfb();
    return result;
}
