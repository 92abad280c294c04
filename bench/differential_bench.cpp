// Times the updater's differential download: the base, the package's URL
// and its index's, as an upgrade would have them. The base's index is saved
// beside it first (untimed: an installation leaves it there); the timed
// span starts with the fetch of the package's index, which also tells the
// size and SHA-256 that a version document would name. Prints that span's
// wall time and CPU time (user and system) in seconds, the bytes moved (the
// index and the chunks fetched) and the peak resident memory in KiB.
//
//   differential_bench BASE URL INDEX_URL OUT [--sha256 HEX --size BYTES]
//                      [--fine FINE_URL]
//
// With --fine, the fine index at FINE_URL is named as a document names it
// (its length follows from the index); its sections' bytes are not in the
// bytes printed: count them at the server.
#include "common/sha256.h"
#include "common/upgrade_globals.h"
#include "delta/base.h"
#include "delta/base_index.h"
#include "delta/chunk_index.h"
#include "delta/differential.h"
#include "delta/fine_index.h"
#include "files/own_file.h"
#include "files/working_files.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Keeps the bytes fetched so far in the double that `fetched` points to.
int count_progress(void *fetched, double, double now, double, double)
{
    *static_cast<double *>(fetched) = now;
    return 0;
}

size_t append_cb(char *data, size_t size, size_t count, void *text)
{
    static_cast<std::string *>(text)->append(data, size * count);
    return size * count;
}

bool fetch(const char *url, std::string *body)
{
    CURL *curl = curl_easy_init();
    if (!curl)
        return false;
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return rc == CURLE_OK;
}

// User and system time of the whole process so far, all threads.
double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto of = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: differential_bench BASE URL INDEX_URL OUT [--sha256 HEX --size BYTES] "
                        "[--fine FINE_URL]\n");
        return 2;
    }
    package_facts expect = {"", -1, ""};
    for (int i = 5; i < argc; ++i) {
        if (strcmp(argv[i], "--sha256") == 0 && i + 1 < argc)
            snprintf(expect.sha256, sizeof expect.sha256, "%s", argv[++i]);
        else if (strcmp(argv[i], "--size") == 0 && i + 1 < argc)
            expect.size = atoll(argv[++i]);
        else if (strcmp(argv[i], "--fine") == 0 && i + 1 < argc)
            snprintf(expect.fine_index_url, sizeof expect.fine_index_url, "%s", argv[++i]);
    }
    curl_global_init(CURL_GLOBAL_ALL);
    // The base as an installation leaves it: a second name beside OUT, with
    // its index saved beside it.
    std::string base = base_path_for(argv[4]);
    unlink(base.c_str());
    if (link(argv[1], base.c_str()) != 0) {
        perror("differential_bench: link");
        return 1;
    }
    if (!keep_base_index(argv[4], nullptr, [] { return true; })) {
        fprintf(stderr, "differential_bench: cannot index the base\n");
        return 1;
    }

    double cpu_before = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    std::string index;
    if (!fetch(argv[3], &index)) {
        fprintf(stderr, "differential_bench: cannot fetch %s\n", argv[3]);
        unlink(base.c_str());
        unlink((directory_of(argv[4]) + base_index_name).c_str());
        return 1;
    }
    snprintf(expect.index_url, sizeof expect.index_url, "%s", argv[3]);
    expect.index_size = static_cast<long long>(index.size());
    snprintf(expect.index_sha256, sizeof expect.index_sha256, "%s", sha256_hex(index).c_str());
    // The fine index's length, which a version document would name, follows
    // from the index: fetching the file to learn it would count the whole of
    // it at the server, where an upgrade fetches only a few sections.
    const char *why = "";
    std::optional<chunk_index> top = read_chunk_index(index, &why);
    expect.fine_index_size = expect.fine_index_url[0] && top
                                 ? static_cast<long long>(fine_section_offsets(*top, default_fine_layout).back())
                                 : -1;
    double fetched = 0;
    differential_outcome outcome =
        differential_download(argv[2], argv[4], &expect, count_progress, &fetched, nullptr);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = cpu_seconds() - cpu_before;
    unlink(base.c_str());
    unlink((directory_of(argv[4]) + base_index_name).c_str());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    printf("seconds=%.4f bytes=%.0f peak_kib=%ld cpu_seconds=%.4f\n", seconds,
           fetched + static_cast<double>(index.size()), usage.ru_maxrss, cpu);
    return outcome == differential_outcome::done ? 0 : 1;
}
