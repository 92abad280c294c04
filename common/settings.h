// The updater's tunable settings in one record: the transfer limits, the
// disk's reserve, the trust store for packages, the release key, how
// ranges are fetched, where the machine's id is and the clock documents
// expire by. The program keeps the values it starts with; tests and tools
// change them, and settings_scope puts them back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// What keeps a broken or hostile server from holding the updater up.
struct transfer_limits {
    long connect_seconds = 10;           // to reach the server
    long document_stall_seconds = 15;    // a version fetch under 1 byte/s this long is ended
    // The window stays responsive during a package download, so a slow
    // link may take its time; only a longer stall ends it.
    long package_stall_seconds = 30;     // the same for a package download
    long document_seconds = 30;          // the whole version document fetch
    long long document_bytes = 1 << 20;  // the largest version document taken
    // A chunk index or fine index, which the window waits for before its
    // bar can count, may take this long and a second more for each
    // index_bytes_per_second bytes: a trickle ends, a slow link does not.
    long index_seconds = 30;
    long long index_bytes_per_second = 16 << 10;
};

// The room a download of no promised length leaves free: 64 MiB or 1 %,
// whichever is larger.
// The reserve in force: 1 % of the file system, at least 64 MiB (yet never
// more than 10 % of it) and at most 1 GiB.
struct disk_reserve_setting {
    long long floor_bytes = 64LL << 20;  // at least this much stays free
    int percent = 1;                     // and at least this share of the file system,
    int floor_percent = 10;              // but the floor is never more than this share,
    long long cap_bytes = 1LL << 30;     // and the whole reserve never more than this
};

// How the pieces of a package are asked for.
struct range_fetch_settings {
    size_t transfers = 4;            // requests in flight at once
    // Each request costs a round trip; Apache sends the whole file for more
    // than 200 ranges, and 128 keep the Range header within 3 KB, well
    // under the 8 KB line that servers take.
    size_t ranges_per_request = 128;
};

// What the fine level of a differential download may hold, so that its
// memory stays the same whatever the package's size: the fine index's
// sections (about 1 % of the chunks they cover, so some 190 MiB of
// change) and the base's changed chunks cut finer (16 bytes a piece of
// about 570). Past them, chunks are fetched whole.
struct fine_level_settings {
    uint64_t largest_sections = 2 << 20;
    uint64_t base_budget = 192 << 20;
};

// Every setting; one record, so that one copy saves them all.
struct updater_settings {
    transfer_limits limits;
    disk_reserve_setting disk_reserve;
    // The trust store for https packages: "" for the system's; tests name
    // their own certificate here.
    std::string package_ca_file;
    // The release key, base64 of the raw 32-byte Ed25519 public key; empty
    // when the program was built without one (documents need no signature
    // then).
    std::string release_public_key;
    range_fetch_settings range_fetching;
    fine_level_settings fine_level;
    // Where the machine's id is read from, the first readable one counting:
    // with the installation's directory it places the installation inside
    // or outside a staged rollout.
    std::vector<std::string> machine_id_paths;
    // Where polkit reads the actions it knows, the privileged installer's
    // among them.
    std::string polkit_actions_dir;
    // Where the privileged installer makes the directory of root's own that
    // holds its copies of the package and the document.
    std::string root_work_parent;
    // The time documents' expiries are measured against: 0 for the system
    // clock's. A test fixes it, so that an expiry passes when it says.
    time_t fixed_time = 0;
    // What making a gzip package again gets through in a second of its
    // content: the base decompressed and cut, the content compressed by
    // gzip(1) at level 6 on one core (256 MiB in 7.8 s here). A line that
    // brings the whole package sooner than that takes gets it whole.
    double rebuild_bytes_per_second = 34 << 20;
};

// The settings in force, as built unless someone changed them.
extern updater_settings settings;

// Saves `settings` when made and puts them back when it ends, so that what
// a test changes goes with it even when the test fails part-way.
class settings_scope {
public:
    settings_scope() : saved_(settings) {}
    ~settings_scope() { settings = saved_; }
    settings_scope(const settings_scope &) = delete;
    settings_scope &operator=(const settings_scope &) = delete;

private:
    updater_settings saved_;
};
