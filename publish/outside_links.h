// Symbolic links that would lead out of the tree they are packed in: a
// release whose link names /etc/shadow or climbs out with "../.." would
// reach, once installed, whatever lies at that path on the user's machine.
#pragma once

#include "publish/tar_writer.h"

#include <string>
#include <vector>

// The first symbolic link of members that leads out of the root they are
// packed from (an absolute target, or one that climbs above the root read
// from the link's own folder, the members' links on the way followed as
// the system would), as one line naming it under shown_root and its
// target; "" when every link stays inside.
std::string outside_link_refusal(const std::vector<tar_member> &members, const std::string &shown_root);
