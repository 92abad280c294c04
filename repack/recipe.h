// How a compressed package is made again from its content: which
// compressor, at which level, and the gzip header the package carries.
// The publisher finds the recipe by trying; the updater follows it and
// lets the package's signed SHA-256 say whether it worked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// What the first bytes of a package say it is.
enum class package_kind { other, gzip, zstd, xz };

// The kind of a package whose first bytes are head.
package_kind kind_of(std::string_view head);

// The compressors a recipe may name: zlib is linked in, the others are run
// from /usr/bin or /bin. zstd makes .zst packages, the others gzip ones.
enum class compressor { zlib, gzip, pigz, zstd };

struct repack_recipe {
    compressor tool = compressor::gzip;
    int level = 6;          // 1 to 9; zstd's 1 to 19
    bool rsyncable = false; // gzip's and pigz's --rsyncable
    std::string header;     // the package's gzip header, byte for byte
    // zstd's: whether the frame ends in a checksum, the content's size it
    // names (0: none, as when it compressed a pipe), and the window --long
    // asked for (0: none).
    bool checksum = true;
    uint64_t stream_size = 0;
    int long_window = 0;
};

// What a zstd frame's header says of how it was made.
struct zstd_frame {
    bool checksum = false;
    bool names_size = false;
    int window_log = 0;  // 0 when the frame is one segment, its window its size
};

// The header of the zstd frame at the front of bytes; false when bytes do
// not begin with one this updater can remake (a dictionary's, a window that
// is no power of two).
bool read_zstd_frame(std::string_view bytes, zstd_frame *frame);

// A gzip header longer than this is no ordinary one (a name or comment of
// hundreds of bytes) and is not recorded.
constexpr size_t gzip_header_limit = 1024;

// The length of the gzip header at the front of bytes; 0 when bytes do not
// begin with a whole header of a deflate member within gzip_header_limit.
size_t gzip_header_length(std::string_view bytes);

// "zlib", "gzip", "pigz".
const char *compressor_name(compressor tool);

// The compressor named name; nothing for any other text.
std::optional<compressor> compressor_named(std::string_view name);

// "gzip level 9", "gzip --rsyncable level 9", "zstd level 19 --long=27",
// as the lines that name a recipe say it.
std::string recipe_text(const repack_recipe &recipe);

// The program a recipe's compressor runs here, by absolute path; "" for
// zlib, which is no program, and for one this machine lacks.
std::string compressor_program(compressor tool);

// Called between blocks of work; false stops it.
using keep_going_fn = std::function<bool()>;

// Where compressed bytes go; false stops the work.
using byte_sink = std::function<bool(const char *data, size_t size)>;

// Writes the content of the zstd file open at in (read from its start) to
// out, by /usr/bin/zstd or /bin/zstd -d. False, with the reason in *why,
// when there is no zstd here or it fails.
bool unzstd(int in, int out, std::string *why);

// Writes the content of the one-member gzip file open at in (read from its
// start) to out. False, with the reason in *why, when in is not exactly one
// gzip member, cannot be read, or out cannot be written.
bool inflate_gzip(int in, int out, std::string *why, const keep_going_fn &go_on = {});

// Compresses the file open at in (from its start) as recipe says, handing
// the gzip file to sink: recipe's header, then the compressor's deflate
// stream and the trailer. The compressor programs run with fixed
// arguments ("-c -n -LEVEL", and "--rsyncable" when the recipe says so),
// no shell and an empty environment. zlib has no --rsyncable. zstd's
// output goes to sink as it stands: "-q -c -LEVEL", and "--no-check",
// "--stream-size=SIZE" and "--long=WINDOW" as the recipe says. False, with the reason in
// *why, when the compressor is missing or fails, or sink refuses.
bool compress_with(const repack_recipe &recipe, int in, const byte_sink &sink, std::string *why,
                   const keep_going_fn &go_on = {});
