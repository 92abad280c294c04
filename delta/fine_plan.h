// Which fine chunks of the chunks a package lacks the base already holds,
// worked out before any of those bytes move: the ones held are copied, the
// rest fetched by range.
#pragma once

#include "delta/range_fetch.h"
#include "format/chunk_index.h"
#include "format/fine_index.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The fine chunks fetched so far, by fine_key, at their offset.
using fine_holdings = std::unordered_map<uint64_t, uint64_t>;

// The fine chunks the base holds, by fine_key, at their offset in the base:
// a sorted array of 16 bytes a piece, the least memory for the most pieces
// that are looked up. A key held twice is held where it first lies.
class base_pieces {
public:
    using piece = std::pair<uint64_t, uint64_t>;  // fine_key, offset

    base_pieces() = default;
    // Pieces in the base's order.
    explicit base_pieces(std::vector<piece> pieces);

    // Where the piece of that key lies, or nothing.
    std::optional<uint64_t> find(uint64_t key) const;
    size_t size() const { return pieces_.size(); }

private:
    std::vector<piece> pieces_;
};

// A fine chunk copied into the part: from the base, or from the part itself
// once the fetched chunk it repeats is in.
struct fine_copy {
    uint64_t to;
    uint64_t from;
    uint32_t length;
    bool from_part;
};

struct fine_plan {
    std::vector<size_t> chunks;      // the package's chunks assembled from fine chunks
    std::vector<fine_copy> copies;   // in the order of the package
    std::vector<byte_range> ranges;  // fetched from the package, ascending
};

// The key a fine chunk is held under: its length and the first bytes of its
// hash, up to six (all of them in this updater's layout), in one word.
uint64_t fine_key(std::string_view hash, uint32_t length);

// Cuts into fine chunks every chunk of the base that the package lacks (it
// holds the old form of what changed), read from base_fd, at most `budget`
// bytes of them, on a few threads; the rest of the base needs no second
// look, as its chunks are copied whole. False when the base cannot be read.
bool hold_base_fine_chunks(int base_fd, const chunk_index &base, const chunk_index &package,
                           const fine_layout &layout, uint64_t budget, base_pieces *held);

// A fine chunk of the package, looked up in the base: what of the plan
// needs no order, so that chunks are looked up on several threads.
struct found_piece {
    uint64_t offset;
    uint64_t key;      // fine_key
    uint64_t base_at;  // where the base holds it, when `held`
    uint32_t length;
    bool held;
};

// The fine chunks `fine`, each looked up in the base.
std::vector<found_piece> look_up_fine_chunks(const std::vector<fine_chunk> &fine, const base_pieces &base);

// Adds the package's chunk `chunk` to the plan, given its fine chunks
// looked up: each one the base holds is copied from it, one that an earlier
// fetched fine chunk repeats from the part, and the others fetched.
// `fetched` remembers the fine chunks fetched so far, up to
// remembered_fetched of them. Chunks are added in the package's order.
void plan_found_chunk(size_t chunk, const std::vector<found_piece> &found, fine_holdings *fetched,
                      fine_plan *plan);

// Both of the above for one chunk.
void plan_fine_chunk(size_t chunk, const std::vector<fine_chunk> &fine, const base_pieces &base,
                     fine_holdings *fetched, fine_plan *plan);

// The most fetched fine chunks remembered for the ones that repeat them:
// memory stays bounded, and a repeat past them is fetched again.
constexpr size_t remembered_fetched = 1 << 17;

// The bytes the plan fetches.
uint64_t fine_fetch_bytes(const fine_plan &plan);
