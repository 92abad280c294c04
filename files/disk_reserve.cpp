#include "files/disk_reserve.h"

#include "common/settings.h"

#include <algorithm>
#include <climits>
#include <sys/statvfs.h>

namespace {

// Others write to the same disk meanwhile, so the estimate is renewed even
// when it still looks ample.
constexpr long long look_every = 16LL << 20;

void measure(int fd, space_watch *watch)
{
    watch->looked = true;
    watch->since_look = 0;
    struct statvfs fs;
    if (fstatvfs(fd, &fs) != 0) {
        watch->room = LLONG_MAX;
        return;
    }
    long long size = static_cast<long long>(fs.f_blocks) * static_cast<long long>(fs.f_frsize);
    // f_bavail, not f_bfree: the blocks kept for root are not ours to take.
    long long free = static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
    watch->reserve = reserve_for(size, settings.disk_reserve);
    watch->room = free - watch->reserve;
}

}  // namespace

long long reserve_for(long long size, const disk_reserve_setting &setting)
{
    // A 100 MiB file system keeps 10 MiB, not all but 36 of it; a 2 TB disk
    // keeps 1 GiB, not 20 GB.
    long long share = size / 100 * setting.percent;
    long long floor = std::min(setting.floor_bytes, size / 100 * setting.floor_percent);
    return std::min(setting.cap_bytes, std::max(floor, share));
}

bool room_for(int fd, size_t length, space_watch *watch)
{
    long long n = static_cast<long long>(length);
    if (!watch->looked || n > watch->room || watch->since_look >= look_every)
        measure(fd, watch);
    if (n > watch->room)
        return false;
    watch->room -= n;
    watch->since_look += n;
    return true;
}
