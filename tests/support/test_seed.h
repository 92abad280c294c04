// The seed of a test that draws at random (kill moments): taken from
// UPGRADE_TEST_SEED when it is set, so that a run can be replayed, else
// fresh; printed once per program either way, with what replays it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <random>

inline unsigned test_seed()
{
    static const unsigned seed = [] {
        const char *given = std::getenv("UPGRADE_TEST_SEED");
        const unsigned s = given && *given ? static_cast<unsigned>(std::strtoul(given, nullptr, 0))
                                           : std::random_device{}();
        std::printf("random moments of UPGRADE_TEST_SEED=%u\n", s);
        std::fflush(stdout);
        return s;
    }();
    return seed;
}
