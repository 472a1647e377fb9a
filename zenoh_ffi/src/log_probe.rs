//! For tests of the log forwarding only: built with the `log-probe` feature, which the
//! CMake build turns on when it builds the tests (a build without tests, as the Python
//! package's, has no probe).

use std::fmt;
use std::panic::{catch_unwind, AssertUnwindSafe};

/// Counts how often a probe value was formatted.
struct Probe<'a>(&'a std::sync::atomic::AtomicUsize);

impl fmt::Debug for Probe<'_> {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        self.0.fetch_add(1, std::sync::atomic::Ordering::Relaxed);
        f.write_str("probe")
    }
}

/// For tests of the forwarding: logs one record at each level (trace to error) under the
/// target "zenoh_ffi::probe", through `tracing` and through `log`, each carrying `text`
/// and a value that counts its own formatting. Returns how often a value of a record
/// below warning level was formatted (0 unless the level filter leaks).
#[no_mangle]
pub unsafe extern "C" fn tvz_log_probe(text: *const u8, len: usize) -> usize {
    let formatted = std::sync::atomic::AtomicUsize::new(0);
    let _ = catch_unwind(AssertUnwindSafe(|| {
        let text = crate::text(text, len).unwrap_or("");
        let p = Probe(&formatted);
        tracing::trace!(target: "zenoh_ffi::probe", value = ?p, "trace {text}");
        tracing::debug!(target: "zenoh_ffi::probe", value = ?p, "debug {text}");
        tracing::info!(target: "zenoh_ffi::probe", value = ?p, "info {text}");
        tracing_log::log::trace!(target: "zenoh_ffi::probe", "log trace {text} {p:?}");
        tracing_log::log::debug!(target: "zenoh_ffi::probe", "log debug {text} {p:?}");
        tracing_log::log::info!(target: "zenoh_ffi::probe", "log info {text} {p:?}");
    }));
    let below = formatted.load(std::sync::atomic::Ordering::Relaxed);
    let _ = catch_unwind(AssertUnwindSafe(|| {
        let text = crate::text(text, len).unwrap_or("");
        tracing::warn!(target: "zenoh_ffi::probe", "warn {text}");
        tracing::error!(target: "zenoh_ffi::probe", "error {text}");
        tracing_log::log::warn!(target: "zenoh_ffi::probe", "log warn {text}");
    }));
    below
}
