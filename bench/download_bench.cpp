// Times the updater's own package download: downloadfile_from_url with the
// window shown (as in a real upgrade) or without one, with or without hash
// verification. Prints the download's wall time in seconds and the process's
// peak resident memory in KiB.
//
//   download_bench URL OUT [--window] [--sha256 HEX --size BYTES]
#include "common/upgrade_globals.h"
#include "download/download.h"
#include "gui/download_progress.h"
#include "gui/window.h"
#include "upgrade/upgrade_action.h"

#include <curl/curl.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: download_bench URL OUT [--window] [--sha256 HEX --size BYTES]\n");
        return 2;
    }
    bool window = false;
    package_facts expect = {.sha256 = "", .size = -1, .expires = ""};
    for (int i = 3; i < argc; ++i) {
        if (strcmp(argv[i], "--window") == 0)
            window = true;
        else if (strcmp(argv[i], "--sha256") == 0 && i + 1 < argc)
            g_strlcpy(expect.sha256, argv[++i], sizeof expect.sha256);
        else if (strcmp(argv[i], "--size") == 0 && i + 1 < argc)
            expect.size = atoll(argv[++i]);
    }
    curl_global_init(CURL_GLOBAL_ALL);
    if (window) {
        gtk_init(nullptr, nullptr);
        upgrade_init(upgrade_cb);
        while (gtk_events_pending())
            gtk_main_iteration();
    }
    auto start = std::chrono::steady_clock::now();
    int rc = downloadfile_from_url(argv[1], argv[2], expect.size >= 0 || expect.sha256[0] ? &expect : nullptr,
                                   window ? progress_callback : nullptr);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    printf("seconds=%.4f peak_kib=%ld\n", seconds, usage.ru_maxrss);
    return rc == 0 ? 0 : 1;
}
