// Release key pairs, made as upgrade-publish keygen makes them. For test
// programs that link the publisher's library.
#pragma once

#include "publish/release_tool.h"

#include <gtest/gtest.h>

#include <string>

struct KeyPair {
    std::string private_pem, public_b64;
};

// A fresh pair; fails the test when none can be made.
inline KeyPair make_keys()
{
    KeyPair keys;
    EXPECT_TRUE(generate_release_keys(&keys.private_pem, &keys.public_b64));
    return keys;
}
