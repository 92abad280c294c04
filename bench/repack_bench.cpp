// A gzip package made again from what changed in its content, as the
// updater makes it, in two steps for bench/peers.py:
//
//   repack_bench publish PACKAGE
//       what upgrade-publish release writes beside the package
//       (PACKAGE.content and PACKAGE.content.index), and the document's
//       "content" member as JSON in PACKAGE.content.json; prints
//       seconds=S recipe=TOOL-LEVEL, or fails when no recipe makes it.
//   repack_bench fetch BASE MEMBER_JSON URL OUT --sha256 HEX --size BYTES
//       the upgrade from BASE (kept as an installation keeps it) into OUT,
//       the content and its index at URL.content and URL.content.index;
//       prints seconds=S cpu_seconds=S of the whole rebuild. The rebuild
//       is made whatever the line: on a fast one the updater would take
//       the whole package instead, which the bench times on its own.
#include "check/package_content.h"
#include "common/settings.h"
#include "common/upgrade_globals.h"
#include "delta/base.h"
#include "publish/content_publish.h"
#include "publish/output_files.h"
#include "repack/rebuild.h"

#include <cJSON.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

double cpu_seconds()
{
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    auto of = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return of(self.ru_utime) + of(self.ru_stime) + of(children.ru_utime) + of(children.ru_stime);
}

double since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int publish(const std::string &package)
{
    const auto start = std::chrono::steady_clock::now();
    content_release content;
    if (!prepare_content(package, "http://bench/" + package.substr(package.rfind('/') + 1), &content))
        return 1;
    if (!content.member) {
        fprintf(stderr, "repack_bench: the package is published without its content (made with --rsyncable, "
                        "or no recipe makes it)\n");
        return 1;
    }
    if (!commit_files(content.staged))
        return 1;
    std::ofstream(package + ".content.json") << content.member->json;
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(content.member->json.c_str()), cJSON_Delete);
    printf("seconds=%.3f recipe=%s-%d\n", since(start),
           cJSON_GetStringValue(cJSON_GetObjectItem(json.get(), "compressor")),
           static_cast<int>(cJSON_GetNumberValue(cJSON_GetObjectItem(json.get(), "level"))));
    return 0;
}

int fetch(int argc, char **argv)
{
    const char *base_file = argv[2], *member_file = argv[3], *url = argv[4], *out = argv[5];
    package_facts expect = {"", -1, ""};
    for (int i = 6; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "--sha256") == 0)
            snprintf(expect.sha256, sizeof expect.sha256, "%s", argv[++i]);
        else if (strcmp(argv[i], "--size") == 0)
            expect.size = atoll(argv[++i]);
    }
    std::stringstream text;
    text << std::ifstream(member_file).rdbuf();
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(text.str().c_str()), cJSON_Delete);
    const std::string fault = read_package_content(json.get(), &expect.content);
    if (!fault.empty()) {
        fprintf(stderr, "repack_bench: the member %s\n", fault.c_str());
        return 1;
    }
    expect.content.url = std::string(url) + content_suffix;
    expect.content.index_url = std::string(url) + content_index_suffix;
    curl_global_init(CURL_GLOBAL_ALL);
    settings.rebuild_bytes_per_second = 1e18;
    std::string base = base_path_for(out);
    unlink(base.c_str());
    if (link(base_file, base.c_str()) != 0) {
        perror("repack_bench: link");
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    const double cpu = cpu_seconds();
    differential_outcome outcome = rebuild_package(out, expect, nullptr, nullptr);
    const double seconds = since(start);
    unlink(base.c_str());
    if (outcome != differential_outcome::done)
        return 1;
    printf("seconds=%.3f cpu_seconds=%.3f\n", seconds, cpu_seconds() - cpu);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "publish") == 0)
        return publish(argv[2]);
    if (argc >= 6 && strcmp(argv[1], "fetch") == 0)
        return fetch(argc, argv);
    fprintf(stderr, "usage: repack_bench publish PACKAGE\n"
                    "       repack_bench fetch BASE MEMBER_JSON URL OUT --sha256 HEX --size BYTES\n");
    return 2;
}
