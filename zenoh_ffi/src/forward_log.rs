//! Zenoh's own log records, handed to the C++ side at warning level and above.
//!
//! At debug level Zenoh prints the whole session configuration, private key included, so
//! the level filter sits here, in front of everything: the subscriber announces WARN as
//! its maximum level, which makes `tracing` (and, through the bridge below, `log`) skip
//! lower records at their call site before any field is formatted.

use std::fmt::{self, Write as _};
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::sync::OnceLock;

use tracing::field::{Field, Visit};
use tracing::{Event, Level, Subscriber};
use tracing_log::NormalizeEvent;
use tracing_subscriber::filter::LevelFilter;
use tracing_subscriber::layer::{Context, Layer, SubscriberExt};

use crate::{write_message, TvzMessage, TVZ_ERROR, TVZ_OK};

/// Receives one record: level 1 (error) or 2 (warning), the Rust target (module path) and
/// the formatted text. Runs on whichever thread logged; must return quickly.
pub type TvzLogFn = extern "C" fn(
    level: i32,
    target: *const u8,
    target_len: usize,
    text: *const u8,
    text_len: usize,
);

/// Longest text handed over: a record is a diagnostic line, and the C++ side copies it
/// into a queue; anything longer is cut (at a character boundary).
const MAX_TEXT: usize = 4096;

/// Words that only a configuration dump or key material would carry. A record holding
/// one is withheld whatever its level: no warning is worth a key in a log file.
const WITHHELD_MARKERS: [&str; 3] = ["PRIVATE KEY", "private_key", "PRIVATE_KEY"];

struct Forward {
    sink: TvzLogFn,
}

#[derive(Default)]
struct Text {
    message: String,
    fields: String,
}

impl Visit for Text {
    fn record_str(&mut self, field: &Field, value: &str) {
        self.record(field, format_args!("{value}"));
    }
    fn record_debug(&mut self, field: &Field, value: &dyn fmt::Debug) {
        self.record(field, format_args!("{value:?}"));
    }
}

impl Text {
    fn record(&mut self, field: &Field, value: fmt::Arguments<'_>) {
        let name = field.name();
        if name == "message" {
            let _ = self.message.write_fmt(value);
        } else if !name.starts_with("log.") {
            // The `log` bridge's own bookkeeping fields (target, file, line) are dropped.
            let _ = write!(self.fields, " {name}={value}");
        }
    }
}

fn cut(text: &mut String, max: usize) {
    if text.len() <= max {
        return;
    }
    let mut end = max;
    while !text.is_char_boundary(end) {
        end -= 1;
    }
    text.truncate(end);
}

fn level_code(level: &Level) -> Option<i32> {
    match *level {
        Level::ERROR => Some(1),
        Level::WARN => Some(2),
        _ => None,
    }
}

impl<S: Subscriber> Layer<S> for Forward {
    fn on_event(&self, event: &Event<'_>, _ctx: Context<'_, S>) {
        // Records from the `log` crate arrive under the bridge's own metadata.
        let normalized = event.normalized_metadata();
        let meta = normalized.as_ref().unwrap_or_else(|| event.metadata());
        // The filter below already keeps lower levels away; this is the second lock.
        let Some(level) = level_code(meta.level()) else { return };
        let mut text = Text::default();
        event.record(&mut text);
        let mut line = text.message;
        line.push_str(&text.fields);
        if WITHHELD_MARKERS.iter().any(|m| line.contains(m)) {
            line = "a record that may carry key material was withheld".to_string();
        }
        cut(&mut line, MAX_TEXT);
        let target = meta.target();
        (self.sink)(level, target.as_ptr(), target.len(), line.as_ptr(), line.len());
    }
}

static INSTALLED: OnceLock<Result<(), String>> = OnceLock::new();

fn install(sink: TvzLogFn) -> Result<(), String> {
    let subscriber =
        tracing_subscriber::registry().with(Forward { sink }.with_filter(LevelFilter::WARN));
    tracing::subscriber::set_global_default(subscriber).map_err(|e| e.to_string())?;
    // Crates that log through `log` (rustls among them) come in at the same levels.
    tracing_log::LogTracer::builder()
        .with_max_level(tracing_log::log::LevelFilter::Warn)
        .init()
        .map_err(|e| e.to_string())
}

/// Sends every Zenoh record at warning level and above to `sink`, for the life of the
/// process. The first call decides the sink; later calls report that call's outcome.
#[no_mangle]
pub unsafe extern "C" fn tvz_log_forward(sink: TvzLogFn, err: *mut TvzMessage) -> i32 {
    let outcome = catch_unwind(AssertUnwindSafe(|| INSTALLED.get_or_init(|| install(sink)).clone()))
        .unwrap_or_else(|_| Err("zenoh_ffi panic while installing the log forwarder".to_string()));
    match outcome {
        Ok(()) => TVZ_OK,
        Err(text) => {
            write_message(err, format!("log forwarding: {text}"));
            TVZ_ERROR
        }
    }
}
