// Packing a release: a directory into a reproducible archive, the same
// bytes from the same tree whoever packs it, whenever and under any umask.
#pragma once

#include <string>

// Writes an archive of everything in dir (dir itself not included) to
// out, as out's suffix asks: ".tar", ".tar.gz" (gzip --rsyncable) or
// ".tar.zst" (zstd --rsyncable). Members come sorted byte-wise by name,
// owned by 0:0, timed at SOURCE_DATE_EPOCH (else 0), with mode 0755 or
// 0644 by the owner's executable bit. out is written beside itself under
// a temporary name and takes its name only when complete. Returns 0 then;
// else 1 after one line on standard error naming the path at fault (a
// special file, a name that is not UTF-8 or holds a control character, a
// symbolic link that leads out of dir unless allow_outside_links, an
// unknown suffix, out inside dir), with out as it was.
int pack_directory(const std::string &dir, const std::string &out, bool allow_outside_links);
