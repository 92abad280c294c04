// Times the updater's differential download: the base, the package's URL
// and its index's, and what a version document would say of them. The
// base's index is saved beside it first (untimed: an installation leaves it
// there); the timed span starts with the fetch of the package's index.
// Prints that span's wall time and CPU time (user and system) in seconds,
// the bytes moved (the index and the chunks fetched) and the peak resident
// memory in KiB. Then, untimed, it hashes the assembled file once more as
// it lies on the disk and prints how long that took (rehash_seconds): what
// a design that checks the final file, instead of hashing each region as
// it is accepted, would add to the wall time. Where the differential
// download gives way (whole=1), the whole download that follows is timed
// and counted with it, as the updater would run it. setup_seconds is what
// main spent before the timed span, for a caller that times the process
// from its start and leaves out only that.
//
//   differential_bench BASE URL INDEX_URL OUT --sha256 HEX --size BYTES
//                      --index-size BYTES --index-sha256 HEX
//                      [--fine FINE_URL --fine-size BYTES]
//
// The sizes and hashes come from the caller, as a document brings them:
// learning them here by a fetch would be counted at the server and timed.
// With --fine, the fine index is named as a document names it; its bytes
// are not in the bytes printed: count them at the server.
#include "common/fd_io.h"
#include "common/hex.h"
#include "common/upgrade_globals.h"
#include "delta/base.h"
#include "delta/base_index.h"
#include "delta/differential.h"
#include "delta/step_times.h"
#include "download/download.h"
#include "files/own_file.h"
#include "files/working_files.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// User and system time of the whole process so far, all threads.
double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto of = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

// Seconds to read and hash the file at path, or -1 when it cannot be read.
double rehash_seconds(const char *path, std::string *hex)
{
    auto start = std::chrono::steady_clock::now();
    fd_owner fd(open(path, O_RDONLY | O_CLOEXEC));
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!fd.is_open() || !ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return -1;
    }
    std::string block(1 << 20, '\0');
    ssize_t n;
    while ((n = read_up_to(fd.get(), block.data(), block.size())) > 0)
        EVP_DigestUpdate(ctx, block.data(), static_cast<size_t>(n));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    EVP_MD_CTX_free(ctx);
    *hex = to_hex(digest, size);
    return n < 0 ? -1 : std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each step of the download on standard error, "step NAME SECONDS", for a
// reader who asks where the time goes.
void print_step(const char *step, double seconds)
{
    fprintf(stderr, "step %s %.4f\n", step, seconds);
}

}  // namespace

int main(int argc, char **argv)
{
    const auto began = std::chrono::steady_clock::now();
    if (argc < 5) {
        fprintf(stderr, "usage: differential_bench BASE URL INDEX_URL OUT --sha256 HEX --size BYTES "
                        "--index-size BYTES --index-sha256 HEX [--fine FINE_URL --fine-size BYTES]\n");
        return 2;
    }
    package_facts expect = {"", -1, ""};
    for (int i = 5; i < argc; ++i) {
        if (strcmp(argv[i], "--sha256") == 0 && i + 1 < argc)
            snprintf(expect.sha256, sizeof expect.sha256, "%s", argv[++i]);
        else if (strcmp(argv[i], "--size") == 0 && i + 1 < argc)
            expect.size = atoll(argv[++i]);
        else if (strcmp(argv[i], "--index-size") == 0 && i + 1 < argc)
            expect.index_size = atoll(argv[++i]);
        else if (strcmp(argv[i], "--index-sha256") == 0 && i + 1 < argc)
            snprintf(expect.index_sha256, sizeof expect.index_sha256, "%s", argv[++i]);
        else if (strcmp(argv[i], "--fine") == 0 && i + 1 < argc)
            snprintf(expect.fine_index_url, sizeof expect.fine_index_url, "%s", argv[++i]);
        else if (strcmp(argv[i], "--fine-size") == 0 && i + 1 < argc)
            expect.fine_index_size = atoll(argv[++i]);
        else if (strcmp(argv[i], "--compact") == 0 && i + 1 < argc)
            snprintf(expect.compact_index_url, sizeof expect.compact_index_url, "%s", argv[++i]);
        else if (strcmp(argv[i], "--compact-size") == 0 && i + 1 < argc)
            expect.compact_index_size = atoll(argv[++i]);
        else if (strcmp(argv[i], "--compact-sha256") == 0 && i + 1 < argc)
            snprintf(expect.compact_index_sha256, sizeof expect.compact_index_sha256, "%s", argv[++i]);
        else if (strcmp(argv[i], "--sections") == 0 && i + 1 < argc)
            snprintf(expect.compact_sections_url, sizeof expect.compact_sections_url, "%s", argv[++i]);
    }
    snprintf(expect.index_url, sizeof expect.index_url, "%s", argv[3]);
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

    step_timer = print_step;
    double cpu_before = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    double fetched = 0;
    differential_outcome outcome =
        differential_download(argv[2], argv[4], &expect, count_progress, &fetched, nullptr);
    // As the updater does: where the differential download gives way, the
    // whole package follows, and its time and bytes are the upgrade's.
    const bool whole = outcome == differential_outcome::fell_back;
    if (whole && downloadfile_from_url(argv[2], argv[4], &expect, nullptr) == 0) {
        outcome = differential_outcome::done;
        fetched = static_cast<double>(expect.size);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = cpu_seconds() - cpu_before;
    // What came before the timed span in main (the base's index, which an
    // installation has already), for a caller that times the whole process.
    double setup = std::chrono::duration<double>(start - began).count();
    unlink(base.c_str());
    unlink((directory_of(argv[4]) + base_index_name).c_str());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::string hex;
    double rehash = outcome == differential_outcome::done ? rehash_seconds(argv[4], &hex) : -1;
    printf("seconds=%.4f bytes=%.0f peak_kib=%ld cpu_seconds=%.4f rehash_seconds=%.4f whole=%d "
           "setup_seconds=%.4f\n",
           seconds, fetched + static_cast<double>(expect.index_size), usage.ru_maxrss, cpu, rehash,
           whole ? 1 : 0, setup);
    return outcome == differential_outcome::done && hex == expect.sha256 ? 0 : 1;
}
