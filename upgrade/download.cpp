// libcurl's double-argument progress callback is the one this module uses.
#define CURL_DISABLE_DEPRECATION

#include "download.h"

#include "console.h"
#include "transfer.h"
#include "widgets.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using FilePtr = std::unique_ptr<FILE, decltype(&fclose)>;
using DigestPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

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

CURLcode set_download_options(CURL *curl, const char *url, package_sink *sink)
{
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_URL, url);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_HEADER, 0L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, dl_write_cb);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, sink);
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

std::string hex(const unsigned char *bytes, unsigned size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Whether the finished transfer delivered what the document promised; when
// not, prints the one line that says what failed.
bool transfer_succeeded(CURLcode rc, const package_sink &sink, const package_facts *expect)
{
    if (sink.over_limit) {
        console_printf("package size mismatch: more than the %lld bytes promised.\n", sink.limit);
        return false;
    }
    if (rc != CURLE_OK) {
        console_printf("perform error : %d %s\n", rc, curl_easy_strerror(rc));
        return false;
    }
    if (sink.limit >= 0 && sink.written != sink.limit) {
        console_printf("package size mismatch: expected %lld bytes, got %lld.\n", sink.limit,
                       sink.written);
        return false;
    }
    if (sink.sha256) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned size = 0;
        std::string got = EVP_DigestFinal_ex(sink.sha256, digest, &size) == 1 ? hex(digest, size) : "";
        if (got != expect->sha256) {
            console_printf("package sha256 mismatch: expected %s, got %s.\n", expect->sha256,
                           got.c_str());
            return false;
        }
    }
    return true;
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

size_t dl_write_cb(char *chunk, size_t size, size_t count, void *data)
{
    auto *sink = static_cast<package_sink *>(data);
    size_t length = size * count;
    // Only the final response's body arrives here, so its announced length
    // is the package's: one beyond the promise fails before any byte is kept.
    curl_off_t announced = -1;
    if (sink->limit >= 0 && sink->written == 0)
        curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (sink->limit >= 0 &&
        (announced > sink->limit || sink->written + static_cast<long long>(length) > sink->limit)) {
        sink->over_limit = true;
        return 0;
    }
    size_t done = fwrite(chunk, 1, length, sink->file);
    if (sink->sha256 && EVP_DigestUpdate(sink->sha256, chunk, done) != 1)
        return 0;
    sink->written += static_cast<long long>(done);
    return done;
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

int downloadfile_from_url(const char *url, const char *path, const package_facts *expect)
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
    DigestPtr sha256(nullptr, EVP_MD_CTX_free);
    if (expect && expect->sha256[0]) {
        sha256.reset(EVP_MD_CTX_new());
        if (!sha256 || EVP_DigestInit_ex(sha256.get(), EVP_sha256(), nullptr) != 1)
            curl.reset();  // fails the transfer below, as any setup failure does
    }
    package_sink sink{file.get(), sha256.get(), curl.get(), 0, expect ? expect->size : -1, false};

    CURLcode rc = curl ? set_download_options(curl.get(), url, &sink) : CURLE_FAILED_INIT;
    if (rc == CURLE_OK)
        rc = curl_easy_perform(curl.get());
    // Data still buffered may fail to reach the disk on close.
    if (fclose(file.release()) != 0 && rc == CURLE_OK)
        rc = CURLE_WRITE_ERROR;
    curl.reset();

    if (!transfer_succeeded(rc, sink, expect)) {
        unlink(temp_path.c_str());
        return -1;
    }
    if (rename(temp_path.c_str(), path) != 0) {
        console_printf("cannot move the download to %s.\n", path);
        unlink(temp_path.c_str());
        return -1;
    }
    return 0;
}
