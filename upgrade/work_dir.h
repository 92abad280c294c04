// The working directory receives the verified package and the install
// script opens it there afterwards. Whoever else may write that directory
// could swap the file in between, so it must be the user's own.
#pragma once

#include "platform/trust.h"

// directory_is_private for the working directory and the effective user;
// prints one line and returns false when it is not, or cannot be examined.
bool check_working_directory();
