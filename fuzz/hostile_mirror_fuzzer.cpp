// Lets the input choose a hostile mirror's answers to the package's
// requests, against the whole download, its resume, and the chunk, fine and
// compact levels of the differential download, each pressed again after a
// failure as a user would. Whatever the answers, the file at the package's
// path must be the signed package or nothing, and the upgrade must end.
//
// The first byte chooses the path, the second how many ranges a request
// holds; then every seven bytes are one answer, in the order the requests
// come (one transfer at a time, so that the order is the input's alone):
// its kind (the high bit waits 20 ms before answering, so that what came
// before is accepted first), and three words that choose where and how.
#include "fuzz_support.h"
#include "hostile_mirror.h"
#include "mirror_run.h"

#include <curl/curl.h>

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One server for every input, as a test program shares one.
    static HostileMirror *mirror = [] {
        curl_global_init(CURL_GLOBAL_ALL);
        return new HostileMirror;
    }();
    if (size < 2)
        return 0;
    static const size_t per_request[] = {1, 2, 128};
    run_settings run;
    run.path = static_cast<upgrade_path>(data[0] % 5);
    run.transfers = 1;
    run.ranges_per_request = per_request[data[1] % 3];
    run.limit = std::chrono::milliseconds(20000);
    const run_verdict v = run_upgrade(*mirror, run, chooser_from_bytes(data + 2, size - 2));
    if (v.wrong_package || v.overran)
        fprintf(stderr, "%s after %d presses on the %s path; the updater said:\n%s",
                v.wrong_package ? "a wrong package" : "no end", v.presses, upgrade_path_name(run.path),
                v.said.c_str());
    FUZZ_CHECK(!v.wrong_package);
    FUZZ_CHECK(!v.overran);
    return 0;
}
