// A mirror that holds no key, on 127.0.0.1 inside the test process: it
// serves a release's chunk index, fine index and compact index (with its
// sections) as they were published, and
// answers each request for the package, whole or by range, as its chooser
// says: honestly, or with one of the bad answers that a hostile or broken
// mirror gives. The documents and indexes are signed or hashed, so the
// attack is on the package's bytes alone.
#pragma once

#include "http_server.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// A release as the mirror holds it.
struct mirror_release {
    std::string package;
    std::string index;                // the chunk index's text
    std::string fine;                 // the fine index; "" for none
    std::string compact;              // the compact index; "" for none
    std::string compact_sections;     // its sections
    std::vector<uint64_t> chunk_ends; // where the index's chunks end, ascending
};

// The family of answers to a request for the package.
enum class answer_kind : uint8_t {
    honest,        // what was asked for: 200 whole, 206 single or multipart
    short_clean,   // the first range alone, correct up to a point (a chunk end
                   // inside it where there is one) and then ended cleanly
    cut,           // honest headers, the connection closed part-way through the body
    changed,       // the honest answer with a byte changed
    overlapping,   // a multipart answer with a part more that overlaps another, other bytes in it
    repeated,      // a multipart answer with one part twice, the second maybe of other bytes
    out_of_order,  // a multipart answer with its parts reordered
    lying_range,   // a Content-Range that does not say where the bytes come from
    whole_200,     // the whole package with a 200, whatever was asked, maybe changed
};
constexpr int answer_kinds = 9;

// One answer; what a, b and c mean depends on the kind (which part, where,
// which variant), and any value is valid.
struct mirror_answer {
    answer_kind kind = answer_kind::honest;
    uint32_t a = 0, b = 0, c = 0;
    std::chrono::milliseconds pause{0};  // before the answer is sent
};

// A request for the package, as the mirror saw it.
struct mirror_request {
    // Inclusive, in the order asked; empty for the whole package. An open
    // range ("N-") ends at the package's last byte.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    int asked_before = 0;  // earlier requests with the same Range header
    // Earlier requests that held one of these ranges (the most for any):
    // above 0 for a range asked for again, alone or among others.
    int range_asked_before = 0;
};

using answer_chooser = std::function<mirror_answer(const mirror_request &)>;

// The name of a kind, for messages.
const char *answer_kind_name(answer_kind kind);

// Where the answer to `request` cuts the first range short: at a chunk end
// inside it (`pick` chooses which) when there is one, else `pick` bytes in.
// An offset in the package; the bytes before it are sent.
uint64_t short_end(const mirror_release &release, const mirror_request &request, uint32_t pick);

class HostileMirror {
public:
    HostileMirror();  // listening at once, serving nothing until serve()
    HostileMirror(const HostileMirror &) = delete;
    HostileMirror &operator=(const HostileMirror &) = delete;

    // Serves `release` (which must outlive the serving) with answers from
    // `chooser`, and starts the counts afresh. Between runs only.
    void serve(const mirror_release *release, answer_chooser chooser);

    std::string package_url() const { return server_.url("/pkg.tar"); }
    std::string index_url() const { return server_.url("/pkg.tar.index"); }
    std::string fine_url() const { return server_.url("/pkg.tar.fine"); }
    std::string compact_url() const { return server_.url("/pkg.tar.cindex"); }
    std::string sections_url() const { return server_.url("/pkg.tar.csections"); }

    // Package requests answered since serve(), by kind, and in all.
    int answered(answer_kind kind) const { return counts_[static_cast<int>(kind)]; }
    int requests() const;

private:
    void answer_package(const httplib::Request &req, httplib::Response &res);

    mutable std::mutex mutex_;
    const mirror_release *release_ = nullptr;
    answer_chooser chooser_;
    std::map<std::string, int> asked_;  // by Range header
    std::map<std::pair<uint64_t, uint64_t>, int> ranges_asked_;
    std::atomic<int> counts_[answer_kinds] = {};
    // Last, so that it stops before anything its handlers read goes.
    TestServer server_;
};
