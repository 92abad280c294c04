// Descriptors: the owner, and the loops that read and write all of a buffer
// through calls that move only part of it.
#include "common/fd_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe()
    {
        int fds[2];
        if (pipe(fds) == 0)
            read_end = fds[0], write_end = fds[1];
    }
};

TEST(FdOwner, ClosesUnlessReleased)
{
    Pipe p;
    ASSERT_GE(p.read_end, 0);
    {
        fd_owner owner(p.read_end);
        fd_owner moved(std::move(owner));
        EXPECT_FALSE(owner.is_open()) << "the moved-from owner owns nothing";
        EXPECT_EQ(p.read_end, moved.get());
    }
    EXPECT_FALSE(is_open(p.read_end)) << "closed when its last owner went";

    int released = -1;
    {
        fd_owner owner(p.write_end);
        released = owner.release();
    }
    EXPECT_EQ(p.write_end, released);
    EXPECT_TRUE(is_open(released)) << "released: the caller's to close";
    fd_owner again(released);
    EXPECT_TRUE(again.close());
    EXPECT_FALSE(again.close()) << "nothing left to close";
}

// A pipe hands over what has been written so far: each read gets part of
// the whole, and the loop must go on until the writer's end.
TEST(ReadUpTo, GathersShortReadsUntilTheEnd)
{
    Pipe p;
    ASSERT_GE(p.read_end, 0);
    fd_owner in(p.read_end);
    std::thread writer([fd = p.write_end] {
        fd_owner out(fd);
        for (const char *piece : {"one ", "two ", "three"}) {
            EXPECT_TRUE(write_all(out.get(), piece, strlen(piece)));
            std::this_thread::sleep_for(20ms);
        }
    });
    char buffer[64] = {};
    ssize_t n = read_up_to(in.get(), buffer, sizeof buffer);
    writer.join();
    EXPECT_EQ("one two three", std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0));
}

TEST(ReadUpTo, ReadsAtAnOffsetAndStopsAtTheEnd)
{
    char name[] = "/tmp/fd-io-test-XXXXXX";
    fd_owner file(mkstemp(name));
    ASSERT_TRUE(file.is_open());
    unlink(name);
    ASSERT_TRUE(pwrite_all(file.get(), "0123456789", 10, 0));

    char buffer[16] = {};
    EXPECT_EQ(4, read_up_to(file.get(), buffer, 8, 6)) << "only what the file holds";
    EXPECT_EQ("6789", std::string(buffer, 4));
    EXPECT_TRUE(pread_all(file.get(), buffer, 3, 2));
    EXPECT_EQ("234", std::string(buffer, 3));
    EXPECT_FALSE(pread_all(file.get(), buffer, 3, 8)) << "the file ends first";
    EXPECT_EQ(-1, read_up_to(-1, buffer, 8)) << "an error is no end";
}

}  // namespace
