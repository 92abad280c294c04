// The version document client: its fetch and its reader.
#pragma once

#include "check/version_document.h"
#include "check/version_fetch.h"
