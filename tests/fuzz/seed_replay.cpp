// Runs a fuzzer's entry point over the seed files named on the command
// line, as libFuzzer runs its corpus before it mutates anything, so that
// the normal test build replays every seed: a seed that crashes the fuzzer
// or breaks one of its invariants (they abort) fails its case.
//
//     NAME_seeds FILE...
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE...\n", argv[0]);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            fprintf(stderr, "cannot read %s: %s\n", argv[i], strerror(errno));
            return 2;
        }
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // A buffer of exactly the seed's size, as libFuzzer gives, so that a
        // read past its end is caught by AddressSanitizer in that build.
        auto data = std::make_unique<uint8_t[]>(bytes.size() + (bytes.empty() ? 1 : 0));
        if (!bytes.empty())
            std::memcpy(data.get(), bytes.data(), bytes.size());
        LLVMFuzzerTestOneInput(data.get(), bytes.size());
        printf("%s: replayed, %zu bytes\n", argv[i], bytes.size());
    }
    return 0;
}
