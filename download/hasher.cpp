/*
 * Hashes a byte stream on a worker thread while the caller goes on receiving. A buffer's index
 * travels in a circle: add() takes it from free_ and fills it, queue_filling() moves it to
 * queued_, and run() hashes it and gives it back. The worker's mutex guards those lists, and its
 * condition variable announces each hand-over. finish() and restart() touch the digest context
 * only once the thread is idle.
 */
#include "download/hasher.h"

#include "common/hex.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace {

// A few large buffers: the memory stays fixed whatever the package's size,
// and the receiver rarely waits.
constexpr size_t buffer_count = 4;
// With four buffers, 4 * 512 KiB = 2 MiB is held for the object's whole life.
constexpr size_t buffer_bytes = 512 * 1024;

EVP_MD_CTX *md(const std::unique_ptr<void, void (*)(void *)> &ctx)
{
    return static_cast<EVP_MD_CTX *>(ctx.get());
}

void free_md(void *ctx)
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx));
}

}  // namespace

background_sha256::background_sha256() : buffers_(buffer_count), ctx_(EVP_MD_CTX_new(), free_md)
{
    for (size_t i = 0; i < buffer_count; ++i) {
        buffers_[i].bytes.resize(buffer_bytes);
        free_.push_back(i);
    }
    failed_ = !ctx_ || EVP_DigestInit_ex(md(ctx_), EVP_sha256(), nullptr) != 1;
    // Started last, because run() uses the buffers and the context.
    worker_.start([this] { run(); });
}

background_sha256::~background_sha256()
{
    worker_.stop();
}

void background_sha256::run()
{
    std::unique_lock<std::mutex> lock(worker_.mutex());
    for (;;) {
        worker_.changed().wait(lock, [this] { return worker_.stopping() || !queued_.empty(); });
        // Waking with an empty queue means stopping, so buffers still queued at a stop are hashed
        // first.
        if (queued_.empty())
            return;
        size_t index = queued_.front();
        queued_.erase(queued_.begin());
        // Set under the same lock as the removal: otherwise wait_until_idle() could see an empty
        // queue while the last buffer is still being hashed.
        busy_ = true;
        lock.unlock();
        bool ok = EVP_DigestUpdate(md(ctx_), buffers_[index].bytes.data(), buffers_[index].size) == 1;
        lock.lock();
        busy_ = false;
        failed_ = failed_ || !ok;
        free_.push_back(index);
        worker_.changed().notify_all();
    }
}

bool background_sha256::add(const char *data, size_t size)
{
    // Chunks fill a buffer before it is queued: few hand-overs between the
    // threads, whatever size the chunks come in.
    while (size > 0) {
        if (filling_ == none) {
            std::unique_lock<std::mutex> lock(worker_.mutex());
            worker_.changed().wait(lock, [this] { return !free_.empty(); });
            if (failed_)
                return false;
            filling_ = free_.back();
            free_.pop_back();
            buffers_[filling_].size = 0;
        }
        buffer &b = buffers_[filling_];
        // With 524,000 of 524,288 bytes filled, a 1,000-byte chunk gives 288 here, and the other
        // 712 go into the next buffer.
        size_t n = std::min(size, b.bytes.size() - b.size);
        memcpy(b.bytes.data() + b.size, data, n);
        b.size += n;
        data += n;
        size -= n;
        if (b.size == b.bytes.size())
            queue_filling();
    }
    return true;
}

void background_sha256::queue_filling()
{
    if (filling_ == none)
        return;
    // Takes the mutex itself, so the caller must not hold it.
    std::lock_guard<std::mutex> lock(worker_.mutex());
    queued_.push_back(filling_);
    filling_ = none;
    worker_.changed().notify_all();
}

void background_sha256::wait_until_idle(std::unique_lock<std::mutex> &lock)
{
    worker_.changed().wait(lock, [this] { return queued_.empty() && !busy_; });
}

std::string background_sha256::finish()
{
    queue_filling();
    std::unique_lock<std::mutex> lock(worker_.mutex());
    wait_until_idle(lock);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (failed_ || EVP_DigestFinal_ex(md(ctx_), digest, &size) != 1)
        return "";
    return to_hex(digest, size);
}

bool background_sha256::restart()
{
    std::unique_lock<std::mutex> lock(worker_.mutex());
    // A partly filled buffer goes back unhashed.
    if (filling_ != none) {
        free_.push_back(filling_);
        filling_ = none;
    }
    wait_until_idle(lock);
    failed_ = EVP_DigestInit_ex(md(ctx_), EVP_sha256(), nullptr) != 1;
    return !failed_;
}
