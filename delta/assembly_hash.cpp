#include "delta/assembly_hash.h"

#include "common/fd_io.h"
#include "common/hex.h"
#include "files/durable.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace {

// Hashed in large blocks, from the page cache that the writes just filled.
constexpr uint64_t block_bytes = 256 << 10;

// The disk is given the file behind the hash's front in steps of this
// much, ahead of the sync at the end. Only whole pages behind the front:
// those are accepted and never written again, where a write into a page
// being written out would wait for the disk.
constexpr uint64_t write_out_step = 8 << 20;
constexpr uint64_t page = 4096;

struct md_free {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

assembly_sha256::assembly_sha256(const part_writer &part, std::vector<uint64_t> lengths)
    : part_(part), lengths_(std::move(lengths)), written_(lengths_.size())
{
    worker_.start([this] { run(); });
}

assembly_sha256::~assembly_sha256()
{
    worker_.stop();
}

void assembly_sha256::written(size_t piece)
{
    {
        std::lock_guard<std::mutex> lock(worker_.mutex());
        written_[piece] = 1;
    }
    worker_.changed().notify_all();
}

assembly_sha256::state assembly_sha256::wait_for(std::chrono::milliseconds wait, std::string *hex)
{
    std::unique_lock<std::mutex> lock(worker_.mutex());
    worker_.changed().wait_for(lock, wait, [this] { return state_ != state::hashing; });
    if (state_ == state::done)
        *hex = hex_;
    return state_;
}

void assembly_sha256::run()
{
    std::unique_ptr<EVP_MD_CTX, md_free> ctx(EVP_MD_CTX_new());
    std::vector<char> block;
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    try {
        block.resize(block_bytes);
    } catch (...) {
        ok = false;
    }
    size_t next = 0;
    uint64_t offset = 0, written_out = 0;
    while (ok) {
        if (const uint64_t front = offset / page * page; front - written_out >= write_out_step) {
            start_writing_out(part_.fd(), written_out, front - written_out);
            written_out = front;
        }
        uint64_t length = 0;
        {
            std::unique_lock<std::mutex> lock(worker_.mutex());
            worker_.changed().wait(
                lock, [&] { return worker_.stopping() || next == lengths_.size() || written_[next]; });
            if (worker_.stopping())
                return;
            if (next == lengths_.size())
                break;
            // Every piece written in a row from here, hashed in one go.
            for (; next < lengths_.size() && written_[next]; ++next)
                length += lengths_[next];
        }
        // What is hashed can never be written again; anything else would
        // make the digest that of bytes the file may no longer hold.
        ok = part_.accepted(offset, length);
        for (uint64_t end = offset + length; ok && offset < end;) {
            size_t size = static_cast<size_t>(std::min(block_bytes, end - offset));
            ok = pread_all(part_.fd(), block.data(), size, offset) &&
                 EVP_DigestUpdate(ctx.get(), block.data(), size) == 1;
            offset += size;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), digest, &digest_size) == 1;
    std::string hex;
    try {
        if (ok)
            hex = to_hex(digest, digest_size);
    } catch (...) {
        ok = false;  // no exception may end the thread
    }
    {
        std::lock_guard<std::mutex> lock(worker_.mutex());
        hex_ = std::move(hex);
        state_ = ok ? state::done : state::failed;
    }
    worker_.changed().notify_all();
}
