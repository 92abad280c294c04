// Feeds multipart/byteranges bodies to the reader twice: whole, and cut
// into pieces where the input's first bytes say. A server's answer means
// the same however the network cut it, so both readings must agree on the
// parts, their bytes and whether the body was good.
#include "delta/byteranges.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct reading {
    std::string said;  // each part's range, then its bytes
    bool ok = true;
    bool finished = false;
};

reading read(std::string_view body, const std::vector<size_t> &cuts)
{
    reading r;
    byteranges_reader reader(
        "XX",
        [&](const content_range &range) {
            FUZZ_CHECK(range.first <= range.last);
            r.said += "[" + std::to_string(range.first) + "-" + std::to_string(range.last) + "]";
            return true;
        },
        [&](const char *data, size_t size) {
            r.said.append(data, size);
            return true;
        });
    size_t at = 0;
    for (size_t cut : cuts) {
        cut = std::min(std::max(cut, at), body.size());
        r.ok = r.ok && reader.feed(body.data() + at, cut - at);
        at = cut;
    }
    r.ok = r.ok && reader.feed(body.data() + at, body.size() - at);
    FUZZ_CHECK(r.ok == reader.fault().empty());
    r.finished = reader.finished();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // First byte: how many cuts; then two bytes for each.
    std::string_view input(reinterpret_cast<const char *>(data), size);
    size_t count = input.empty() ? 0 : static_cast<uint8_t>(input[0]) % 16;
    input.remove_prefix(std::min<size_t>(input.size(), 1));
    std::vector<size_t> cuts;
    for (size_t i = 0; i < count && input.size() >= 2; ++i) {
        cuts.push_back(static_cast<uint8_t>(input[0]) | static_cast<size_t>(static_cast<uint8_t>(input[1])) << 8);
        input.remove_prefix(2);
    }
    std::sort(cuts.begin(), cuts.end());

    const reading whole = read(input, {});
    const reading pieces = read(input, cuts);
    FUZZ_CHECK(whole.ok == pieces.ok);
    FUZZ_CHECK(whole.finished == pieces.finished);
    FUZZ_CHECK(whole.said == pieces.said);
    return 0;
}
