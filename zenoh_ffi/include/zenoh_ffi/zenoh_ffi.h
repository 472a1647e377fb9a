#ifndef TAVIX_ZENOH_FFI_H
#define TAVIX_ZENOH_FFI_H
/* The C ABI of our zenoh_ffi crate (Rust). Functions that can fail return TVZ_OK or
 * an error status and then fill *err with an owned message (free it with
 * tvz_message_free). Callbacks passed in must not throw: nothing may unwind into Rust. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { TVZ_OK = 0, TVZ_ERROR = 1, TVZ_PANIC = 2 };

typedef struct tvz_message {
    uint8_t* ptr;
    size_t len;
} tvz_message;

typedef struct TvzConfig tvz_config;
typedef struct TvzSession tvz_session;
typedef struct TvzPublisher tvz_publisher;
typedef struct TvzSubscriber tvz_subscriber;

typedef void (*tvz_text_visitor)(void* ctx, const uint8_t* text, size_t len);
typedef void (*tvz_link_visitor)(void* ctx, const uint8_t* zid, size_t zid_len, bool has_auth,
                                 const uint8_t* auth, size_t auth_len);
typedef struct tvz_slice {
    const uint8_t* ptr;
    size_t len;
} tvz_slice;

/* A received sample: its key and its payload in the pieces Zenoh holds it in. */
typedef void (*tvz_sample_fn)(void* ctx, const uint8_t* key, size_t key_len,
                              const tvz_slice* slices, size_t slice_count, size_t payload_len);
typedef void (*tvz_drop_fn)(void* ctx);
typedef void (*tvz_release_fn)(void* ctx);

void tvz_message_free(tvz_message* message);

int32_t tvz_config_new(tvz_config** out, tvz_message* err);
int32_t tvz_config_insert_json5(tvz_config* config, const uint8_t* key, size_t key_len,
                                const uint8_t* value, size_t value_len, tvz_message* err);
/* The JSON text of the value at a key path, as an owned message in *out. */
int32_t tvz_config_get_json(const tvz_config* config, const uint8_t* key, size_t key_len,
                            tvz_message* out, tvz_message* err);
void tvz_config_free(tvz_config* config);

/* Consumes the configuration in every case. */
int32_t tvz_session_open(tvz_config* config, tvz_session** out, tvz_message* err);
/* Closes the session and frees the handle. */
void tvz_session_close(tvz_session* session);
int32_t tvz_session_locators(const tvz_session* session, void* ctx, tvz_text_visitor visit,
                             tvz_message* err);
/* One visit per transport link: the peer's Zenoh id and, when the link carries one, its
 * authentication identifier (the peer certificate's common name on TLS). */
int32_t tvz_session_links(const tvz_session* session, void* ctx, tvz_link_visitor visit,
                          tvz_message* err);
/* The same, with each link's far-end locator (e.g. tls/10.0.0.1:7447) in place of the
 * peer's id. */
int32_t tvz_session_link_destinations(const tvz_session* session, void* ctx, tvz_link_visitor visit,
                                      tvz_message* err);

int32_t tvz_publisher_declare(const tvz_session* session, const uint8_t* key, size_t key_len,
                              tvz_publisher** out, tvz_message* err);
/* Lends data to Zenoh without a copy: it must stay valid and unchanged until
 * release(ctx), which runs exactly once (any thread), also when the put fails. */
int32_t tvz_publisher_put(const tvz_publisher* publisher, const uint8_t* data, size_t len,
                          void* ctx, tvz_release_fn release, tvz_message* err);
void tvz_publisher_undeclare(tvz_publisher* publisher);

/* ctx passes to Rust for good: on_drop(ctx) runs exactly once, after the last
 * on_sample has returned, also when the declaration fails. */
int32_t tvz_subscriber_declare(const tvz_session* session, const uint8_t* key, size_t key_len,
                               void* ctx, tvz_sample_fn on_sample, tvz_drop_fn on_drop,
                               tvz_subscriber** out, tvz_message* err);
/* Undeclares and waits for running callbacks to return. */
void tvz_subscriber_undeclare(tvz_subscriber* subscriber);

/* One of Zenoh's own log records: level 1 (error) or 2 (warning), its Rust target and
 * its text. Runs on whichever thread logged; must not block. */
typedef void (*tvz_log_fn)(int32_t level, const uint8_t* target, size_t target_len,
                           const uint8_t* text, size_t text_len);
/* Hands Zenoh's warnings and errors to sink for the rest of the process; records below
 * warning level are never even formatted. The first call decides; later calls report its
 * outcome. */
int32_t tvz_log_forward(tvz_log_fn sink, tvz_message* err);

#ifdef __cplusplus
}
#endif

#endif
