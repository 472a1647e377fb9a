//! The libp2p throughput protocol, "/perf/1.0.0", on any byte stream. The dialer sends the
//! number of bytes it wants back (8 bytes, big-endian), uploads, closes its writing side
//! and then reads until the other side closes; the listener reads the count, drains the
//! upload, sends that many bytes and closes. Both sides write in chunks of the size our
//! C++ side uses, so a comparison measures the stacks and not the size of the writes.

use std::io;
use std::time::{Duration, Instant};

use futures::{AsyncRead, AsyncReadExt, AsyncWrite, AsyncWriteExt};
use libp2p::StreamProtocol;

pub const PROTOCOL: StreamProtocol = StreamProtocol::new("/perf/1.0.0");

/// Bytes per read and write: our C++ side's bulk chunk.
pub const CHUNK: usize = 64 * 1024;

#[derive(Debug, Clone, Copy, PartialEq, Eq)]
pub struct Outcome {
    pub uploaded: u64,
    pub downloaded: u64,
    pub upload_time: Duration,
    pub download_time: Duration,
}

/// What the listening side saw of one run.
#[derive(Debug, Clone, Copy, PartialEq, Eq)]
pub struct Served {
    pub received: u64,
    pub sent: u64,
}

/// The dialer's side: asks for `download` bytes, sends `upload` bytes, then reads what
/// comes back. Exactly `download` bytes must come back.
pub async fn run<S>(stream: &mut S, upload: u64, download: u64) -> io::Result<Outcome>
where
    S: AsyncRead + AsyncWrite + Unpin,
{
    stream.write_all(&download.to_be_bytes()).await?;
    let buf = vec![0u8; CHUNK];
    let start = Instant::now();
    let mut uploaded = 0u64;
    while uploaded < upload {
        let n = (upload - uploaded).min(CHUNK as u64) as usize;
        stream.write_all(&buf[..n]).await?;
        uploaded += n as u64;
    }
    // Closing our side is what tells the listener the upload is over.
    stream.close().await?;
    let mid = Instant::now();
    let downloaded = drain(stream).await?;
    let download_time = mid.elapsed();
    if downloaded != download {
        return Err(io::Error::new(
            io::ErrorKind::InvalidData,
            format!("perf: {downloaded} bytes came back, {download} were asked for"),
        ));
    }
    Ok(Outcome { uploaded, downloaded, upload_time: mid - start, download_time })
}

/// The listener's side of one run.
pub async fn serve<S>(stream: &mut S) -> io::Result<Served>
where
    S: AsyncRead + AsyncWrite + Unpin,
{
    let mut header = [0u8; 8];
    stream.read_exact(&mut header).await?;
    let asked = u64::from_be_bytes(header);
    let received = drain(stream).await?;
    let buf = vec![0u8; CHUNK];
    let mut sent = 0u64;
    while sent < asked {
        let n = (asked - sent).min(CHUNK as u64) as usize;
        stream.write_all(&buf[..n]).await?;
        sent += n as u64;
    }
    stream.close().await?;
    Ok(Served { received, sent })
}

/// Reads until the other side closes; the number of bytes read.
async fn drain<S: AsyncRead + Unpin>(stream: &mut S) -> io::Result<u64> {
    let mut buf = vec![0u8; CHUNK];
    let mut total = 0u64;
    loop {
        match stream.read(&mut buf).await? {
            0 => return Ok(total),
            n => total += n as u64,
        }
    }
}

#[cfg(test)]
mod tests {
    use super::*;
    use std::pin::Pin;
    use std::task::{Context, Poll};

    /// A stream whose reads come from a script and whose writes are recorded, with the
    /// moment of the close noted (by how much had been written by then).
    struct Scripted {
        input: futures::io::Cursor<Vec<u8>>,
        written: Vec<u8>,
        closed_after: Option<usize>,
        reads_after_close: usize,
    }

    impl Scripted {
        fn new(input: Vec<u8>) -> Self {
            Scripted { input: futures::io::Cursor::new(input), written: Vec::new(), closed_after: None, reads_after_close: 0 }
        }
    }

    impl AsyncRead for Scripted {
        fn poll_read(mut self: Pin<&mut Self>, cx: &mut Context<'_>, buf: &mut [u8]) -> Poll<io::Result<usize>> {
            if self.closed_after.is_some() {
                self.reads_after_close += 1;
            }
            // Short reads, as a muxer hands out frames, so callers cannot lean on full buffers.
            let n = buf.len().min(1000);
            Pin::new(&mut self.input).poll_read(cx, &mut buf[..n])
        }
    }

    impl AsyncWrite for Scripted {
        fn poll_write(mut self: Pin<&mut Self>, _: &mut Context<'_>, buf: &[u8]) -> Poll<io::Result<usize>> {
            if self.closed_after.is_some() {
                return Poll::Ready(Err(io::ErrorKind::BrokenPipe.into()));
            }
            // Short writes too.
            let n = buf.len().min(3000);
            self.written.extend_from_slice(&buf[..n]);
            Poll::Ready(Ok(n))
        }
        fn poll_flush(self: Pin<&mut Self>, _: &mut Context<'_>) -> Poll<io::Result<()>> {
            Poll::Ready(Ok(()))
        }
        fn poll_close(mut self: Pin<&mut Self>, _: &mut Context<'_>) -> Poll<io::Result<()>> {
            if self.closed_after.is_none() {
                self.closed_after = Some(self.written.len());
            }
            Poll::Ready(Ok(()))
        }
    }

    fn block<F: std::future::Future>(f: F) -> F::Output {
        futures::executor::block_on(f)
    }

    #[test]
    fn dialer_asks_uploads_closes_then_reads_the_download() {
        // Sizes around the chunk edge and zero either way.
        for (up, down) in [(0u64, 0u64), (1, 0), (0, 1), (CHUNK as u64 - 1, CHUNK as u64 + 1), (3 * CHUNK as u64 + 7, 5000)] {
            let mut s = Scripted::new(vec![7u8; down as usize]);
            let out = block(run(&mut s, up, down)).expect("run");
            assert_eq!((out.uploaded, out.downloaded), (up, down));
            assert_eq!(s.written[..8], down.to_be_bytes(), "header for {up}/{down}");
            assert_eq!(s.written.len() as u64, 8 + up);
            // Closed once everything was written, and only then read from.
            assert_eq!(s.closed_after, Some(8 + up as usize));
            assert!(s.reads_after_close > 0);
        }
    }

    #[test]
    fn dialer_refuses_a_download_of_the_wrong_size() {
        for (asked, came) in [(10u64, 9usize), (10, 11), (0, 1)] {
            let mut s = Scripted::new(vec![0u8; came]);
            let err = block(run(&mut s, 0, asked)).expect_err("wrong size");
            assert_eq!(err.kind(), io::ErrorKind::InvalidData, "{asked} asked, {came} came");
        }
    }

    #[test]
    fn listener_drains_the_upload_then_sends_what_was_asked() {
        for (up, asked) in [(0usize, 0u64), (5, 0), (0, 5), (2 * CHUNK + 3, CHUNK as u64 * 2 + 1)] {
            let mut input = asked.to_be_bytes().to_vec();
            input.extend(std::iter::repeat(1u8).take(up));
            let mut s = Scripted::new(input);
            let served = block(serve(&mut s)).expect("serve");
            assert_eq!(served, Served { received: up as u64, sent: asked });
            assert_eq!(s.written.len() as u64, asked);
            assert_eq!(s.closed_after, Some(asked as usize));
        }
    }

    #[test]
    fn listener_fails_on_a_cut_header_without_sending() {
        for cut in [0usize, 1, 7] {
            let mut s = Scripted::new(vec![0xff; cut]);
            let err = block(serve(&mut s)).expect_err("cut header");
            assert_eq!(err.kind(), io::ErrorKind::UnexpectedEof);
            assert!(s.written.is_empty());
        }
    }
}
