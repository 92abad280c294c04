// upgrade-publish: what a release publisher needs. Its output is static
// files that any HTTP server or CDN can serve.
#include "release_signature.h"
#include "release_tool.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

const char usage[] =
    "usage: upgrade-publish keygen PRIVATE_KEY_FILE\n"
    "       upgrade-publish release PACKAGE VERSION URL DESCRIPTION PRIVATE_KEY_FILE [DOCUMENT]\n"
    "       upgrade-publish verify URL [PUBLIC_KEY]\n";

bool read_text(const char *path, std::string *text)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    *text = out.str();
    return static_cast<bool>(in);
}

// Writes a new file with the given mode; never replaces one.
bool write_new_file(const std::string &path, const std::string &text, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

int keygen(const char *path)
{
    std::string private_pem, public_b64;
    if (!generate_release_keys(&private_pem, &public_b64)) {
        fprintf(stderr, "upgrade-publish: cannot make a key pair.\n");
        return 1;
    }
    const std::string pub = std::string(path) + ".pub";
    if (access(pub.c_str(), F_OK) == 0 || !write_new_file(path, private_pem, 0600)) {
        fprintf(stderr, "upgrade-publish: cannot create %s and %s (they must not exist yet).\n",
                path, pub.c_str());
        return 1;
    }
    if (!write_new_file(pub, public_b64 + "\n", 0644)) {
        unlink(path);
        fprintf(stderr, "upgrade-publish: cannot create %s.\n", pub.c_str());
        return 1;
    }
    printf("%s\n", public_b64.c_str());
    fprintf(stderr, "private key: %s (keep it off the server and out of any repository)\n"
                    "public key:  %s.pub; build the updater with -DUPGRADE_PUBLIC_KEY=%s\n",
            path, path, public_b64.c_str());
    return 0;
}

int release(char **args, int count)
{
    std::string private_pem;
    if (!read_text(args[4], &private_pem)) {
        fprintf(stderr, "upgrade-publish: cannot read %s.\n", args[4]);
        return 1;
    }
    std::string document = make_release_document(args[0], args[1], args[2], args[3], private_pem);
    if (document.empty())
        return 1;
    if (count < 6) {
        fputs(document.c_str(), stdout);
        return 0;
    }
    std::ofstream out(args[5], std::ios::binary | std::ios::trunc);
    out << document;
    if (!out.flush()) {
        fprintf(stderr, "upgrade-publish: cannot write %s.\n", args[5]);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    curl_global_init(CURL_GLOBAL_ALL);
    if (argc == 3 && strcmp(argv[1], "keygen") == 0)
        return keygen(argv[2]);
    if ((argc == 7 || argc == 8) && strcmp(argv[1], "release") == 0)
        return release(argv + 2, argc - 2);
    if ((argc == 3 || argc == 4) && strcmp(argv[1], "verify") == 0) {
        std::string key = argc == 4 ? argv[3] : release_public_key;
        if (key.empty()) {
            fprintf(stderr, "upgrade-publish: verify needs the public key (an argument, or a "
                            "build with UPGRADE_PUBLIC_KEY).\n");
            return 2;
        }
        return verify_release(argv[2], key) ? 0 : 1;
    }
    fputs(usage, stderr);
    return 2;
}
