/*
 * Turns a libcurl result code into a phrase through one stateless switch: related codes fall
 * through to a shared phrase, and the strings are static, so the caller must not free them.
 */
#include "transfer/failure_text.h"

const char *transfer_failure_text(CURLcode code)
{
    switch (code) {
    // What the user can check: the network, the proxy, the server's name.
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        return "no connection";
    // Stalls arrive here too: stall_result turns the abort by a fired stall_watch into this code,
    // which would otherwise reach the default.
    case CURLE_OPERATION_TIMEDOUT:
        return "timed out";
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return "connection lost";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        return "secure connection failed";
    // With CURLOPT_FAILONERROR set, a 404 and a 503 both give this code, so they read the same.
    case CURLE_HTTP_RETURNED_ERROR:
        return "server error";
    case CURLE_TOO_MANY_REDIRECTS:
        return "too many redirects";
    // A redirect, or the document itself, named another scheme.
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "not an http or https address";
    case CURLE_URL_MALFORMAT:
        return "malformed address";
    case CURLE_FILESIZE_EXCEEDED:
        return "too large";
    case CURLE_WRITE_ERROR:
        return "cannot write to disk";
    case CURLE_WEIRD_SERVER_REPLY:
        return "garbled answer";
    case CURLE_OUT_OF_MEMORY:
        return "out of memory";
    // CURLE_OK also lands here, so test for failure before calling.
    default:
        return curl_easy_strerror(code);
    }
}
