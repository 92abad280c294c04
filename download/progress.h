// How a download reports its progress to whoever shows it.
#pragma once

// Called as a libcurl progress function is, with its caller's data pointer,
// the package's whole length (0 while unknown), the bytes of it received so
// far (bytes kept from an earlier try included; 0 until this try's first
// body byte) and two upload counts of 0. Returns 0 to go on, non-zero to
// abandon the download.
using download_progress_fn = int (*)(void *data, double dltotal, double dlnow, double ultotal,
                                     double ulnow);
