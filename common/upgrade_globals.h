// The updater's shared state: the installation paths, the version record,
// the command-line settings and the widgets that the other modules update. All of it lives for the whole run.
#pragma once

#include <string>
#include <vector>

#include <string>

// GTK's own forward declaration, so that modules without a window need not
// include <gtk/gtk.h>.
typedef struct _GtkWidget GtkWidget;

// Where the updater's neighbours live: all four are beside the executable.
struct cmd_config_paths {
    char icon_path[1024];            // <dir>/icon/ombrel_qmx48.ico
    char exe_dir[1024];              // the executable's directory, no trailing '/'
    char config_path[1024];          // <dir>/config.ini
    char install_script_path[1024];  // <dir>/upgrade_install.sh
};

// The newest version as the server names it, and the installed one.
struct upgrade_info {
    char lastest_version[16];
    char descriptor[256];
    char url[512];
    char current_version[16];
};

// A compressed package's content, published beside it, and how to make
// the package again from it: the content's URL, size and SHA-256, its chunk
// index, and the recipe (the compressor's name, its level and the gzip
// header as hex). The URL is empty when the document names none.
struct package_content {
    std::string url;
    long long size = -1;
    std::string sha256;
    std::string index_url;
    long long index_size = -1;
    std::string index_sha256;
    std::string compressor;
    int level = 0;
    std::string header;
    // zstd's instead of the header: the frame's checksum, the content's
    // size it names (0: none) and the window --long asked for (0: none).
    bool checksum = true;
    long long stream_size = 0;
    int long_window = 0;
};

// What a version document may promise about its package beyond the URL.
struct package_facts {
    char sha256[65];  // lower-case hex; empty when the document names none
    long long size;   // in bytes; -1 when the document names none
    char expires[21]; // "2027-01-31T00:00:00Z"; empty when the document names none
    // The package's chunk index, for a download of only what changed; the
    // URL is empty when the document names none.
    char index_url[512] = "";
    long long index_size = -1;
    char index_sha256[65] = "";
    // Members that earlier updaters ignore: the share of installations the
    // release is offered to, in percent, and an https link to its full
    // release notes ("" for none).
    int rollout_percent = 100;
    char notes_url[512] = "";
    // The fine index beside it, fetched by range for the chunks that
    // changed; the URL is empty when the document names none.
    char fine_index_url[512] = "";
    long long fine_index_size = -1;
    // The compact index ("compact-index"): the chunk index and the fine
    // table in one small file, its sections in another; the URL is empty
    // when the document names none or it is not vouched for.
    char compact_index_url[512] = "";
    long long compact_index_size = -1;
    char compact_index_sha256[65] = "";
    char compact_sections_url[512] = "";
    // The versions the publisher withdrew ("withdrawn"): never offered, and
    // an installation at one is told so.
    std::vector<std::string> withdrawn = {};
    // Its content, for a package made again from what changed in it.
    package_content content = {};
};

extern cmd_config_paths fpath;
extern upgrade_info upgrade;
extern package_facts expected_package;  // of the document in `upgrade`
extern char version_json_url[256];  // the version document's URL
extern int flag_start_alone;        // 1 when started by the host tool with "gui"

// The window's widgets; null before the window is built and after it is gone.
extern GtkWidget *glabel;
extern GtkWidget *progress_bar;
extern GtkWidget *upgrade_btn;
// The link to the offered release's notes; hidden while there is none.
extern GtkWidget *notes_link;
