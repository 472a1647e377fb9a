#ifndef TAVIX_ZENOH_FFI_LOG_PROBE_H
#define TAVIX_ZENOH_FFI_LOG_PROBE_H
/* For tests of the log forwarding only: present in the crate when it is built with its
 * `log-probe` feature, which the CMake build turns on when it builds the tests. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Logs one record per level (trace to error) under the target "zenoh_ffi::probe" with
 * text in it, and returns how often a value of a record below warning level was
 * formatted. */
size_t tvz_log_probe(const uint8_t* text, size_t len);

#ifdef __cplusplus
}
#endif

#endif
