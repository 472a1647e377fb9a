//! The thinnest C ABI over the `zenoh` crate: handles in, handles and owned messages out.
//! No behaviour lives here; the C++ data plane decides everything and this only marshals.
//!
//! Every exported function catches panics (a panic never unwinds into C++) and reports
//! failure as a status code plus an owned message the caller frees with
//! `tvz_message_free`. Zenoh runs on its own threads; this crate starts no runtime.

mod forward_log;
#[cfg(feature = "log-probe")]
mod log_probe;

use std::ffi::c_void;
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::ptr;

use zenoh::bytes::ZBytes;
use zenoh::handlers::CallbackDrop;
use zenoh::key_expr::KeyExpr;
use zenoh::pubsub::{Publisher, Subscriber};
use zenoh::qos::{CongestionControl, Priority, Reliability};
use zenoh::sample::Sample;
use zenoh::{Config, Session, Wait};

pub const TVZ_OK: i32 = 0;
pub const TVZ_ERROR: i32 = 1;
pub const TVZ_PANIC: i32 = 2;

/// An owned byte string handed to C; released with `tvz_message_free`.
#[repr(C)]
pub struct TvzMessage {
    pub ptr: *mut u8,
    pub len: usize,
}

pub struct TvzConfig(Config);
pub struct TvzSession(Session);
pub struct TvzPublisher(Publisher<'static>);
pub struct TvzSubscriber(Subscriber<()>);

pub type TvzTextVisitor = extern "C" fn(ctx: *mut c_void, text: *const u8, len: usize);
pub type TvzLinkVisitor = extern "C" fn(
    ctx: *mut c_void,
    zid: *const u8,
    zid_len: usize,
    has_auth: bool,
    auth: *const u8,
    auth_len: usize,
);
/// One contiguous piece of a received payload.
#[repr(C)]
pub struct TvzSlice {
    pub ptr: *const u8,
    pub len: usize,
}
pub type TvzSampleFn = extern "C" fn(
    ctx: *mut c_void,
    key: *const u8,
    key_len: usize,
    slices: *const TvzSlice,
    slice_count: usize,
    payload_len: usize,
);
pub type TvzDropFn = extern "C" fn(ctx: *mut c_void);
pub type TvzReleaseFn = extern "C" fn(ctx: *mut c_void);

fn write_message(out: *mut TvzMessage, text: String) {
    if out.is_null() {
        return;
    }
    let boxed = text.into_bytes().into_boxed_slice();
    let len = boxed.len();
    let ptr = Box::into_raw(boxed) as *mut u8;
    unsafe { *out = TvzMessage { ptr, len } };
}

/// Runs `body`, turning an error or a panic into a status code and a message.
fn guarded<F>(err: *mut TvzMessage, body: F) -> i32
where
    F: FnOnce() -> Result<(), String>,
{
    match catch_unwind(AssertUnwindSafe(body)) {
        Ok(Ok(())) => TVZ_OK,
        Ok(Err(text)) => {
            write_message(err, text);
            TVZ_ERROR
        }
        Err(payload) => {
            let what = payload
                .downcast_ref::<&str>()
                .map(|s| s.to_string())
                .or_else(|| payload.downcast_ref::<String>().cloned())
                .unwrap_or_else(|| "unknown panic".to_string());
            write_message(err, format!("zenoh_ffi panic: {what}"));
            TVZ_PANIC
        }
    }
}

/// Swallows a panic in a function that has no way to report one.
fn quietly<F: FnOnce()>(body: F) {
    let _ = catch_unwind(AssertUnwindSafe(body));
}

unsafe fn text<'a>(ptr: *const u8, len: usize) -> Result<&'a str, String> {
    if len == 0 {
        return Ok("");
    }
    if ptr.is_null() {
        return Err("null text".to_string());
    }
    std::str::from_utf8(std::slice::from_raw_parts(ptr, len)).map_err(|e| e.to_string())
}

unsafe fn key_expr(ptr: *const u8, len: usize) -> Result<KeyExpr<'static>, String> {
    let key = text(ptr, len)?;
    KeyExpr::try_from(key.to_string()).map_err(|e| e.to_string())
}

#[no_mangle]
pub unsafe extern "C" fn tvz_message_free(message: *mut TvzMessage) {
    quietly(|| {
        if message.is_null() || (*message).ptr.is_null() {
            return;
        }
        let m = &mut *message;
        drop(Box::from_raw(ptr::slice_from_raw_parts_mut(m.ptr, m.len)));
        m.ptr = ptr::null_mut();
        m.len = 0;
    });
}

#[no_mangle]
pub unsafe extern "C" fn tvz_config_new(out: *mut *mut TvzConfig, err: *mut TvzMessage) -> i32 {
    guarded(err, || {
        *out = Box::into_raw(Box::new(TvzConfig(Config::default())));
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn tvz_config_insert_json5(
    config: *mut TvzConfig,
    key: *const u8,
    key_len: usize,
    value: *const u8,
    value_len: usize,
    err: *mut TvzMessage,
) -> i32 {
    guarded(err, || {
        let config = config.as_mut().ok_or("null config")?;
        let key = text(key, key_len)?;
        let value = text(value, value_len)?;
        config.0.insert_json5(key, value).map_err(|e| e.to_string())
    })
}

/// The JSON text of the value at a key path, so callers can check what was built.
#[no_mangle]
pub unsafe extern "C" fn tvz_config_get_json(
    config: *const TvzConfig,
    key: *const u8,
    key_len: usize,
    out: *mut TvzMessage,
    err: *mut TvzMessage,
) -> i32 {
    guarded(err, || {
        let config = config.as_ref().ok_or("null config")?;
        let key = text(key, key_len)?;
        let json = config.0.get_json(key).map_err(|e| e.to_string())?;
        write_message(out, json);
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn tvz_config_free(config: *mut TvzConfig) {
    quietly(|| {
        if !config.is_null() {
            drop(Box::from_raw(config));
        }
    });
}

/// Opens a session; the configuration is consumed whether or not the open succeeds.
#[no_mangle]
pub unsafe extern "C" fn tvz_session_open(
    config: *mut TvzConfig,
    out: *mut *mut TvzSession,
    err: *mut TvzMessage,
) -> i32 {
    guarded(err, || {
        if config.is_null() {
            return Err("null config".to_string());
        }
        let config = Box::from_raw(config).0;
        let session = zenoh::open(config).wait().map_err(|e| e.to_string())?;
        *out = Box::into_raw(Box::new(TvzSession(session)));
        Ok(())
    })
}

/// Closes the session and releases the handle.
#[no_mangle]
pub unsafe extern "C" fn tvz_session_close(session: *mut TvzSession) {
    quietly(|| {
        if session.is_null() {
            return;
        }
        let session = Box::from_raw(session);
        let _ = session.0.close().wait();
    });
}

#[no_mangle]
pub unsafe extern "C" fn tvz_session_locators(
    session: *const TvzSession,
    ctx: *mut c_void,
    visit: TvzTextVisitor,
    err: *mut TvzMessage,
) -> i32 {
    guarded(err, || {
        let session = session.as_ref().ok_or("null session")?;
        for locator in session.0.info().locators().wait() {
            let text = locator.to_string();
            visit(ctx, text.as_ptr(), text.len());
        }
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn tvz_session_links(
    session: *const TvzSession,
    ctx: *mut c_void,
    visit: TvzLinkVisitor,
    err: *mut TvzMessage,
) -> i32 {
    guarded(err, || {
        let session = session.as_ref().ok_or("null session")?;
        for link in session.0.info().links().wait() {
            let zid = link.zid().to_string();
            match link.auth_identifier() {
                Some(id) => visit(ctx, zid.as_ptr(), zid.len(), true, id.as_ptr(), id.len()),
                None => visit(ctx, zid.as_ptr(), zid.len(), false, ptr::null(), 0),
            }
        }
        Ok(())
    })
}

/// The same walk as `tvz_session_links`, visiting each link's far-end locator instead of
/// the peer's id: what a configured connect endpoint is matched against.
#[no_mangle]
pub unsafe extern "C" fn tvz_session_link_destinations(
    session: *const TvzSession,
    ctx: *mut c_void,
    visit: TvzLinkVisitor,
    err: *mut TvzMessage,
) -> i32 {
    guarded(err, || {
        let session = session.as_ref().ok_or("null session")?;
        for link in session.0.info().links().wait() {
            let dst = link.dst().to_string();
            match link.auth_identifier() {
                Some(id) => visit(ctx, dst.as_ptr(), dst.len(), true, id.as_ptr(), id.len()),
                None => visit(ctx, dst.as_ptr(), dst.len(), false, ptr::null(), 0),
            }
        }
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn tvz_publisher_declare(
    session: *const TvzSession,
    key: *const u8,
    key_len: usize,
    out: *mut *mut TvzPublisher,
    err: *mut TvzMessage,
) -> i32 {
    guarded(err, || {
        let session = session.as_ref().ok_or("null session")?;
        let key = key_expr(key, key_len)?;
        let publisher = session
            .0
            .declare_publisher(key)
            .congestion_control(CongestionControl::Block)
            .reliability(Reliability::Reliable)
            .priority(Priority::Data)
            .express(false)
            .wait()
            .map_err(|e| e.to_string())?;
        *out = Box::into_raw(Box::new(TvzPublisher(publisher)));
        Ok(())
    })
}

/// A payload the caller owns, lent to Zenoh until it drops it; `release(ctx)` then runs
/// exactly once, on whichever thread drops it last.
struct LentPayload {
    data: *const u8,
    len: usize,
    ctx: Context,
    release: TvzReleaseFn,
}
// The caller keeps the bytes alive and unchanged until release, from any thread.
unsafe impl Send for LentPayload {}

impl AsRef<[u8]> for LentPayload {
    fn as_ref(&self) -> &[u8] {
        if self.len == 0 {
            return &[];
        }
        unsafe { std::slice::from_raw_parts(self.data, self.len) }
    }
}

impl Drop for LentPayload {
    fn drop(&mut self) {
        (self.release)(self.ctx.get());
    }
}

/// Puts a payload without copying it: Zenoh holds it until sent, then `release(ctx)` runs
/// (exactly once, also when the put fails).
#[no_mangle]
pub unsafe extern "C" fn tvz_publisher_put(
    publisher: *const TvzPublisher,
    data: *const u8,
    len: usize,
    ctx: *mut c_void,
    release: TvzReleaseFn,
    err: *mut TvzMessage,
) -> i32 {
    let lent = LentPayload { data, len, ctx: Context(ctx), release };
    guarded(err, move || {
        let publisher = publisher.as_ref().ok_or("null publisher")?;
        if len > 0 && data.is_null() {
            return Err("null payload".to_string());
        }
        // An empty payload goes as Zenoh's own empty value: a zero-length lent slice
        // never reached the subscriber.
        let payload = if len == 0 {
            drop(lent);
            ZBytes::new()
        } else {
            ZBytes::from(bytes::Bytes::from_owner(lent))
        };
        publisher.0.put(payload).wait().map_err(|e| e.to_string())
    })
}

#[no_mangle]
pub unsafe extern "C" fn tvz_publisher_undeclare(publisher: *mut TvzPublisher) {
    quietly(|| {
        if publisher.is_null() {
            return;
        }
        let publisher = Box::from_raw(publisher);
        let _ = publisher.0.undeclare().wait();
    });
}

/// The caller's context pointer, handed to Zenoh's threads.
struct Context(*mut c_void);
// The C++ side owns what it points to and makes it safe to use from any thread.
unsafe impl Send for Context {}
unsafe impl Sync for Context {}

impl Context {
    // A method, so closures capture the whole (Send) wrapper and not the bare pointer.
    fn get(&self) -> *mut c_void {
        self.0
    }
}

/// Declares a subscriber whose samples go to `on_sample(ctx, ...)`. `on_drop(ctx)` is
/// called exactly once after the last `on_sample` has returned, also when the
/// declaration fails, so the caller hands `ctx` over for good.
#[no_mangle]
pub unsafe extern "C" fn tvz_subscriber_declare(
    session: *const TvzSession,
    key: *const u8,
    key_len: usize,
    ctx: *mut c_void,
    on_sample: TvzSampleFn,
    on_drop: TvzDropFn,
    out: *mut *mut TvzSubscriber,
    err: *mut TvzMessage,
) -> i32 {
    let sample_ctx = Context(ctx);
    let drop_ctx = Context(ctx);
    let handler = CallbackDrop {
        callback: move |sample: Sample| {
            // The payload's pieces as Zenoh holds them, so the caller copies them once.
            let key = sample.key_expr().as_str();
            let payload = sample.payload();
            let slices: Vec<TvzSlice> =
                payload.slices().map(|s| TvzSlice { ptr: s.as_ptr(), len: s.len() }).collect();
            on_sample(
                sample_ctx.get(),
                key.as_ptr(),
                key.len(),
                slices.as_ptr(),
                slices.len(),
                payload.len(),
            );
        },
        drop: move || on_drop(drop_ctx.get()),
    };
    guarded(err, move || {
        let session = session.as_ref().ok_or("null session")?;
        let key = key_expr(key, key_len)?;
        let subscriber = session
            .0
            .declare_subscriber(key)
            .with(handler)
            .wait()
            .map_err(|e| e.to_string())?;
        *out = Box::into_raw(Box::new(TvzSubscriber(subscriber)));
        Ok(())
    })
}

/// Undeclares and waits until no callback of this subscriber is still running.
#[no_mangle]
pub unsafe extern "C" fn tvz_subscriber_undeclare(subscriber: *mut TvzSubscriber) {
    quietly(|| {
        if subscriber.is_null() {
            return;
        }
        let subscriber = Box::from_raw(subscriber);
        let _ = subscriber.0.undeclare().wait_callbacks().wait();
    });
}
