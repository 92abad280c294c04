// libcurl's double-argument progress callback is the one this module uses.
#define CURL_DISABLE_DEPRECATION

#include "download.h"

#include "console.h"
#include "transfer.h"
#include "widgets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using FilePtr = std::unique_ptr<FILE, decltype(&fclose)>;

// Fewer, larger chunks: fewer writes and fewer progress reports to draw.
constexpr long receive_buffer_bytes = 512 * 1024;
constexpr long max_redirects = 20;

bool can_be_a_file(const char *path)
{
    std::string_view name(path);
    name = name.substr(name.rfind('/') + 1);
    if (name.empty() || name == "." || name == "..")
        return false;
    struct stat st;
    return stat(path, &st) != 0 || S_ISREG(st.st_mode);
}

// A new, empty temporary file in the directory of path, with the permissions
// an ordinary new file gets.
FilePtr open_temporary(const char *path, std::string *temp_path)
{
    std::string_view p(path);
    size_t slash = p.rfind('/');
    *temp_path = std::string(slash == std::string_view::npos ? "" : p.substr(0, slash + 1)) +
                 ".upgrade-XXXXXX.part";
    int fd = mkstemps(temp_path->data(), 5);
    if (fd < 0)
        return FilePtr(nullptr, fclose);
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    FilePtr file(fdopen(fd, "wb"), fclose);
    if (!file) {
        close(fd);
        unlink(temp_path->c_str());
    }
    return file;
}

CURLcode set_download_options(CURL *curl, const char *url, FILE *file)
{
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_URL, url);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_HEADER, 0L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, dl_write_cb);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_PROGRESSFUNCTION, progress_callback);
    // The URL comes from the network: no file://, no other scheme, not even
    // through a redirect; an error page is no package; a redirect loop ends.
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_MAXREDIRS, max_redirects);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
    if (rc == CURLE_OK) rc = set_transfer_limits(curl);
    // The window stays responsive during the download, so a slow link may
    // take its time; only a stall ends it.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.package_stall_seconds);
    return rc;
}

}  // namespace

int get_download_filename_from_url(const char *url, char (&name_out)[package_name_size])
{
    const char *slash = strrchr(url, '/');
    if (!slash || strlen(slash + 1) >= package_name_size) {
        console_printf("have no find fille name.\n");
        return -1;
    }
    strcpy(name_out, slash + 1);
    return 0;
}

size_t dl_write_cb(char *chunk, size_t size, size_t count, void *file)
{
    return fwrite(chunk, size, count, static_cast<FILE *>(file)) * size;
}

std::string progress_text(double now, double total)
{
    if (total <= 0)
        return "download";
    // The product first: 29 of 100 bytes is 29 %, not 28.
    int percent = static_cast<int>(std::min(100.0, 100.0 * now / total));
    char text[16];
    snprintf(text, sizeof text, "download %2d%%", percent);
    return text;
}

int progress_callback(void *, double dltotal, double dlnow, double, double)
{
    if (window_closed())
        return 1;
    if (dlnow == 0)
        return 0;
    pulse_bar();
    if (dltotal > 0)
        set_bar_fraction(std::min(1.0, dlnow / dltotal));
    set_bar_text(progress_text(dlnow, dltotal).c_str());
    widget_refresh();
    return window_closed() ? 1 : 0;
}

int downloadfile_from_url(const char *url, const char *path)
{
    CurlHandle curl = make_curl_handle();
    std::string temp_path;
    FilePtr file(nullptr, fclose);
    if (can_be_a_file(path))
        file = open_temporary(path, &temp_path);
    if (!file) {
        console_printf("fopen fail.\n");
        return -1;
    }

    CURLcode rc = curl ? set_download_options(curl.get(), url, file.get()) : CURLE_FAILED_INIT;
    if (rc == CURLE_OK)
        rc = curl_easy_perform(curl.get());
    // Data still buffered may fail to reach the disk on close.
    if (fclose(file.release()) != 0 && rc == CURLE_OK)
        rc = CURLE_WRITE_ERROR;
    curl.reset();

    if (rc == CURLE_OK && rename(temp_path.c_str(), path) != 0) {
        console_printf("cannot move the download to %s.\n", path);
        unlink(temp_path.c_str());
        return -1;
    }
    if (rc != CURLE_OK) {
        console_printf("perform error : %d %s\n", rc, curl_easy_strerror(rc));
        unlink(temp_path.c_str());
        return -1;
    }
    return 0;
}
