//! The transport modes: the same stack as the gossip mode (and our nodes) with only the
//! perf protocol on top, so throughput and connection setup can be measured against
//! `tavix-p2p listen` / `perf` / `handshakes` on the same terms, in any pairing.
//!
//!   gossip_bench_peer listen [--listen ADDR]
//!       prints "peer <id>" and "listening <addr>/p2p/<id>", then answers perf streams
//!       until killed, with "perf received=<bytes> sent=<bytes>" after each
//!   gossip_bench_peer perf ADDR [--upload BYTES] [--download BYTES]
//!       one perf run; prints "upload_bytes=.. upload_s=.. upload_gbit_s=.." and the
//!       same for the download, as tavix-p2p does
//!   gossip_bench_peer handshakes ADDR [--count N]
//!       N times: dial, one empty perf exchange, close and wait until closed; prints
//!       "handshakes count=.. seconds=.. per_second=.."

use std::error::Error;
use std::future::Future;
use std::time::{Duration, Instant};

use futures::StreamExt;
use libp2p::swarm::{ConnectionId, SwarmEvent};
use libp2p::{identity, Multiaddr, PeerId, Swarm};

use crate::perf;
use crate::stack;

type BoxError = Box<dyn Error + Send + Sync>;

pub const COMMANDS: [&str; 3] = ["listen", "perf", "handshakes"];
pub const USAGE: &str = "usage: gossip_bench_peer listen [--listen ADDR]
       gossip_bench_peer perf ADDR [--upload BYTES] [--download BYTES]
       gossip_bench_peer handshakes ADDR [--count N]";

/// What a perf run moves each way unless told, as tavix-p2p perf.
const DEFAULT_PERF_BYTES: u64 = 256 << 20;
const DEFAULT_HANDSHAKES: u64 = 100;
const DEFAULT_LISTEN: &str = "/ip4/127.0.0.1/tcp/0";
/// How long one step of a handshake round (connect, the empty exchange, the close) may
/// take before the loop gives up: a listener that stops answering ends the run.
const STEP_TIMEOUT: Duration = Duration::from_secs(20);
/// Connections stay up while idle: a listener serves runs far apart.
const IDLE_TIMEOUT: Duration = Duration::from_secs(3600);

fn swarm(psk: [u8; 32]) -> Result<Swarm<libp2p_stream::Behaviour>, BoxError> {
    Ok(libp2p::SwarmBuilder::with_existing_identity(identity::Keypair::generate_ed25519())
        .with_tokio()
        .with_other_transport(|key| stack::transport(key, psk))?
        .with_behaviour(|_| libp2p_stream::Behaviour::new())?
        .with_swarm_config(|c| c.with_idle_connection_timeout(IDLE_TIMEOUT))
        .build())
}

/// A listening swarm answering perf, driven by a task of its own; its id and address.
/// Prints a line per perf run it served.
pub async fn listen(psk: [u8; 32], addr: Multiaddr) -> Result<(PeerId, Multiaddr), BoxError> {
    let mut swarm = swarm(psk)?;
    let mut incoming = swarm.behaviour().new_control().accept(perf::PROTOCOL)?;
    swarm.listen_on(addr)?;
    let bound = loop {
        match swarm.select_next_some().await {
            SwarmEvent::NewListenAddr { address, .. } => break address,
            SwarmEvent::ListenerError { error, .. } => return Err(error.into()),
            _ => {}
        }
    };
    let id = *swarm.local_peer_id();
    tokio::spawn(async move {
        loop {
            tokio::select! {
                _ = swarm.select_next_some() => {}
                Some((_, mut stream)) = incoming.next() => {
                    tokio::spawn(async move {
                        match perf::serve(&mut stream).await {
                            Ok(s) => println!("perf received={} sent={}", s.received, s.sent),
                            Err(e) => eprintln!("perf stream: {e}"),
                        }
                    });
                }
            }
        }
    });
    Ok((id, bound))
}

/// Drives the swarm while `work` runs (the connection needs it for its streams).
async fn driving<T>(swarm: &mut Swarm<libp2p_stream::Behaviour>, work: impl Future<Output = T>) -> T {
    tokio::pin!(work);
    loop {
        tokio::select! {
            out = &mut work => return out,
            _ = swarm.select_next_some() => {}
        }
    }
}

async fn connect(swarm: &mut Swarm<libp2p_stream::Behaviour>, addr: &Multiaddr) -> Result<(PeerId, ConnectionId), BoxError> {
    swarm.dial(addr.clone())?;
    loop {
        match swarm.select_next_some().await {
            SwarmEvent::ConnectionEstablished { peer_id, connection_id, .. } => return Ok((peer_id, connection_id)),
            SwarmEvent::OutgoingConnectionError { error, .. } => return Err(format!("dial failed: {error}").into()),
            _ => {}
        }
    }
}

async fn close(swarm: &mut Swarm<libp2p_stream::Behaviour>, connection: ConnectionId) {
    if !swarm.close_connection(connection) {
        return;
    }
    loop {
        if let SwarmEvent::ConnectionClosed { connection_id, .. } = swarm.select_next_some().await {
            if connection_id == connection {
                return;
            }
        }
    }
}

/// `work` under STEP_TIMEOUT, its errors named after `what`.
async fn step<T>(what: &str, work: impl Future<Output = Result<T, BoxError>>) -> Result<T, BoxError> {
    match tokio::time::timeout(STEP_TIMEOUT, work).await {
        Ok(Ok(out)) => Ok(out),
        Ok(Err(e)) => Err(format!("{what}: {e}").into()),
        Err(_) => Err(format!("{what}: no answer in {STEP_TIMEOUT:?}").into()),
    }
}

/// One perf run against `addr`, on a connection of its own.
pub async fn perf_run(psk: [u8; 32], addr: &Multiaddr, upload: u64, download: u64) -> Result<perf::Outcome, BoxError> {
    let mut swarm = swarm(psk)?;
    let mut control = swarm.behaviour().new_control();
    let (peer, connection) = step("connect", connect(&mut swarm, addr)).await?;
    let outcome = driving(&mut swarm, async {
        let mut stream = control.open_stream(peer, perf::PROTOCOL).await?;
        Ok::<_, BoxError>(perf::run(&mut stream, upload, download).await?)
    })
    .await?;
    close(&mut swarm, connection).await;
    Ok(outcome)
}

/// `count` full setups against `addr`, one after another: dial, an empty perf exchange
/// (so the listener has finished its side too), close and wait for the close. The time
/// they took.
pub async fn handshakes(psk: [u8; 32], addr: &Multiaddr, count: u64) -> Result<Duration, BoxError> {
    let mut swarm = swarm(psk)?;
    let control = swarm.behaviour().new_control();
    let start = Instant::now();
    for i in 0..count {
        let round = async {
            let (peer, connection) = connect(&mut swarm, addr).await?;
            let mut control = control.clone();
            driving(&mut swarm, async {
                let mut stream = control.open_stream(peer, perf::PROTOCOL).await?;
                perf::run(&mut stream, 0, 0).await?;
                Ok::<_, BoxError>(())
            })
            .await?;
            close(&mut swarm, connection).await;
            Ok(())
        };
        step(&format!("handshake {i}"), round).await?;
    }
    Ok(start.elapsed())
}

#[derive(Debug, PartialEq)]
struct Options {
    addr: Option<Multiaddr>,
    listen: Multiaddr,
    upload: u64,
    download: u64,
    count: u64,
}

fn parse(command: &str, args: &[String]) -> Result<Options, String> {
    let mut o = Options {
        addr: None,
        listen: DEFAULT_LISTEN.parse().expect("default listen address"),
        upload: DEFAULT_PERF_BYTES,
        download: DEFAULT_PERF_BYTES,
        count: DEFAULT_HANDSHAKES,
    };
    let number = |flag: &str, v: &str| v.parse::<u64>().map_err(|_| format!("{flag} takes a whole number, not {v:?}"));
    let addr = |v: &str| v.parse::<Multiaddr>().map_err(|e| format!("bad multiaddr {v:?}: {e}"));
    let mut it = args.iter();
    while let Some(arg) = it.next() {
        let allowed: &[&str] = match command {
            "listen" => &["--listen"],
            "perf" => &["--upload", "--download"],
            _ => &["--count"],
        };
        if !arg.starts_with("--") {
            if command == "listen" || o.addr.is_some() {
                return Err(format!("unexpected argument {arg:?}"));
            }
            o.addr = Some(addr(arg)?);
            continue;
        }
        if !allowed.contains(&arg.as_str()) {
            return Err(format!("{command} has no option {arg}"));
        }
        let value = it.next().ok_or_else(|| format!("{arg} needs a value"))?;
        match arg.as_str() {
            "--listen" => o.listen = addr(value)?,
            "--upload" => o.upload = number(arg, value)?,
            "--download" => o.download = number(arg, value)?,
            _ => o.count = number(arg, value)?,
        }
    }
    if command != "listen" && o.addr.is_none() {
        return Err(format!("{command} needs the listener's multiaddr"));
    }
    Ok(o)
}

fn gbit_per_s(bytes: u64, t: Duration) -> f64 {
    if t.is_zero() {
        0.0
    } else {
        bytes as f64 * 8.0 / t.as_nanos() as f64
    }
}

/// Runs one transport command; the process's exit status.
pub async fn main(command: &str, args: &[String]) -> i32 {
    let o = match parse(command, args) {
        Ok(o) => o,
        Err(e) => {
            eprintln!("gossip_bench_peer {command}: {e}\n{USAGE}");
            return 2;
        }
    };
    let psk = stack::cluster_key();
    let result: Result<(), BoxError> = async {
        match command {
            "listen" => {
                let (id, addr) = listen(psk, o.listen).await?;
                println!("peer {id}\nlistening {}", addr.clone().with_p2p(id).unwrap_or(addr));
                std::future::pending::<()>().await;
            }
            "perf" => {
                let addr = o.addr.expect("parse checked the address");
                let r = perf_run(psk, &addr, o.upload, o.download).await?;
                let secs = |t: Duration| t.as_secs_f64();
                println!(
                    "upload_bytes={} upload_s={:.6} upload_gbit_s={:.3}",
                    r.uploaded,
                    secs(r.upload_time),
                    gbit_per_s(r.uploaded, r.upload_time)
                );
                println!(
                    "download_bytes={} download_s={:.6} download_gbit_s={:.3}",
                    r.downloaded,
                    secs(r.download_time),
                    gbit_per_s(r.downloaded, r.download_time)
                );
            }
            _ => {
                let addr = o.addr.expect("parse checked the address");
                let took = handshakes(psk, &addr, o.count).await?;
                let secs = took.as_secs_f64();
                let rate = if secs > 0.0 { o.count as f64 / secs } else { 0.0 };
                println!("handshakes count={} seconds={secs:.6} per_second={rate:.1}", o.count);
            }
        }
        Ok(())
    }
    .await;
    match result {
        Ok(()) => 0,
        Err(e) => {
            eprintln!("gossip_bench_peer {command}: {e}");
            1
        }
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    fn args(v: &[&str]) -> Vec<String> {
        v.iter().map(|s| s.to_string()).collect()
    }

    const ADDR: &str = "/ip4/127.0.0.1/tcp/4001";

    #[test]
    fn options_take_what_each_command_has() {
        let o = parse("perf", &args(&[ADDR, "--upload", "5", "--download", "0"])).unwrap();
        assert_eq!((o.addr.unwrap().to_string(), o.upload, o.download), (ADDR.to_string(), 5, 0));
        let o = parse("handshakes", &args(&["--count", "7", ADDR])).unwrap();
        assert_eq!((o.count, o.upload), (7, DEFAULT_PERF_BYTES));
        let o = parse("listen", &args(&["--listen", "/ip4/127.0.0.1/tcp/9"])).unwrap();
        assert_eq!((o.listen.to_string(), o.addr), ("/ip4/127.0.0.1/tcp/9".to_string(), None));
    }

    #[test]
    fn bad_options_are_named() {
        let cases: &[(&str, &[&str], &str)] = &[
            ("perf", &[], "needs the listener's multiaddr"),
            ("perf", &[ADDR, "--upload"], "--upload needs a value"),
            ("perf", &[ADDR, "--upload", "-1"], "--upload takes a whole number"),
            ("perf", &[ADDR, "--count", "3"], "perf has no option --count"),
            ("perf", &[ADDR, ADDR], "unexpected argument"),
            ("perf", &["not-an-address"], "bad multiaddr"),
            ("handshakes", &[ADDR, "--count", "many"], "--count takes a whole number"),
            ("listen", &[ADDR], "unexpected argument"),
            ("listen", &["--listen", "nowhere"], "bad multiaddr"),
        ];
        for (command, a, want) in cases {
            let err = parse(command, &args(a)).expect_err("bad options");
            assert!(err.contains(want), "{command} {a:?}: {err}");
        }
    }

    const KEY: [u8; 32] = [7; 32];

    async fn listener(psk: [u8; 32]) -> Multiaddr {
        let (id, addr) = listen(psk, DEFAULT_LISTEN.parse().unwrap()).await.expect("listen");
        addr.with_p2p(id).unwrap()
    }

    #[tokio::test(flavor = "multi_thread", worker_threads = 2)]
    async fn perf_moves_the_asked_bytes_both_ways_over_the_stack() {
        let addr = listener(KEY).await;
        for (up, down) in [(0u64, 0u64), (300_000, 0), (0, 300_000), (1 << 20, 123_457)] {
            let r = perf_run(KEY, &addr, up, down).await.expect("perf");
            assert_eq!((r.uploaded, r.downloaded), (up, down));
        }
    }

    #[tokio::test(flavor = "multi_thread", worker_threads = 2)]
    async fn handshake_loop_sets_up_and_closes_each_connection() {
        let addr = listener(KEY).await;
        // Each round waits for its connection to close, so five rounds in a row pass only
        // if every close went through.
        handshakes(KEY, &addr, 5).await.expect("handshakes");
        // A listener of another cluster: the private network refuses the first round.
        let other = listener([8; 32]).await;
        let err = handshakes(KEY, &other, 1).await.expect_err("other cluster");
        assert!(err.to_string().contains("handshake 0"), "{err}");
    }
}
