// main() for test programs without a window.
#include <curl/curl.h>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    curl_global_init(CURL_GLOBAL_ALL);
    return RUN_ALL_TESTS();
}
