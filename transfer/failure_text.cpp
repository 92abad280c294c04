/*
 * Maps a libcurl result code to a short phrase through one stateless switch. Codes that mean much
 * the same to a user share a phrase: an unresolved host, an unresolved proxy and a failed connect
 * all read "no connection".
 */
#include "transfer/failure_text.h"

#include "common/translatable.h"

const char *transfer_failure_text(CURLcode code)
{
    switch (code) {
    // What the user can check: the network, the proxy, the server's name.
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        return N_("no connection");
    // Also what a stalled transfer shows, as stall_result() turns the watch's abort into this
    // code.
    case CURLE_OPERATION_TIMEDOUT:
        return N_("timed out");
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return N_("connection lost");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        return N_("secure connection failed");
    // Reported for HTTP statuses of 400 and above when CURLOPT_FAILONERROR is set.
    case CURLE_HTTP_RETURNED_ERROR:
        return N_("server error");
    case CURLE_TOO_MANY_REDIRECTS:
        return N_("too many redirects");
    // A redirect, or the document itself, named another scheme.
    case CURLE_UNSUPPORTED_PROTOCOL:
        return N_("not an http or https address");
    case CURLE_URL_MALFORMAT:
        return N_("malformed address");
    case CURLE_FILESIZE_EXCEEDED:
        return N_("too large");
    case CURLE_WRITE_ERROR:
        return N_("cannot write to disk");
    case CURLE_WEIRD_SERVER_REPLY:
        return N_("garbled answer");
    case CURLE_OUT_OF_MEMORY:
        return N_("out of memory");
    default:
        // libcurl has a text even for codes it does not know, so the result is never null.
        return curl_easy_strerror(code);
    }
}
