//! A rust-libp2p gossipsub node that speaks the same stdin/stdout lines as `tavix-p2p node
//! --summary` and interop/js/gossip_bench_peer.mjs, so bench/gossip drives a pair of any of
//! the three kinds with one driver, and interop checks can put it next to our node.
//!
//!   gossip_bench_peer [--bootstrap <multiaddr>]... [--subscribe <topic>]...
//! Prints "peer <id>", "listening <multiaddr>", "connected <peer>", and answers stdin:
//!   publish <topic> <size> [count [gap_ms]] -> burst <topic> <size> ok=<n> failed=<n> elapsed_ns=<n> [last_error=<e>]
//!   stats  -> stats <topic> count=.. bytes=.. first_ns=.. last_ns=.. p50_us=.. p99_us=.. max_us=.., then stats-end
//!   reset  -> forgets the figures
//!   quit
//! Messages carry the same timestamp header as ours ("tvx <seq> <unix ns>\n" + filler).
//! The private network key comes from TAVIX_LIBP2P_NAMESPACE, as our nodes derive it.
//!
//! `gossip_bench_peer listen|perf|handshakes ...` are the transport modes instead (see
//! transport.rs): the same stack with only the perf protocol, for the transport bench.

use std::collections::BTreeMap;
use std::error::Error;
use std::io::Write;
use std::time::{Duration, Instant, SystemTime, UNIX_EPOCH};

use futures::StreamExt;
use libp2p::gossipsub::{self, IdentTopic, MessageAuthenticity, MessageId, PublishError, ValidationMode};
use libp2p::swarm::{NetworkBehaviour, SwarmEvent};
use libp2p::{identify, identity, Multiaddr, Swarm};
use tokio::io::{AsyncBufReadExt, BufReader};

mod perf;
mod stack;
mod transport;

/// Largest gossip RPC either way, as our nodes and the js peer accept.
const MAX_TRANSMIT_SIZE: usize = 8 * 1024 * 1024;
/// Messages gossipsub queues per connection (half of it for our own publishes). A full queue
/// makes publish fail at once, so the burst loop waits for room: this bounds how far the
/// sender runs ahead of the receiver (64 queued publishes: 64 KiB at 1 KiB, 64 MiB at 1 MiB).
const CONNECTION_QUEUE_LEN: usize = 128;
/// A queued publish older than this is dropped by gossipsub; generous, since the burst loop
/// already keeps the queue short and a loaded machine can stall the receiver for a while.
const PUBLISH_QUEUE_DURATION: Duration = Duration::from_secs(30);
/// How long one publish waits for queue room before it counts as failed.
const PUBLISH_ROOM_TIMEOUT: Duration = Duration::from_secs(10);
/// How long the burst loop sleeps (while still driving the swarm) when every queue is full.
const ROOM_POLL: Duration = Duration::from_millis(1);
/// Latencies kept per topic between resets; later deliveries still count, without latency.
const MAX_LATENCY_SAMPLES: usize = 1_000_000;
/// How far into a message the timestamp header is looked for.
const HEADER_SCAN: usize = 64;

#[derive(NetworkBehaviour)]
struct Behaviour {
    gossipsub: gossipsub::Behaviour,
    identify: identify::Behaviour,
}

/// Wall-clock nanoseconds since the epoch, the clock the "tvx" header carries.
fn now_ns() -> u64 {
    SystemTime::now().duration_since(UNIX_EPOCH).map(|d| d.as_nanos() as u64).unwrap_or(0)
}

/// The send time in a "tvx <seq> <unix ns>\n" header, if the message starts with one.
fn header_sent_ns(data: &[u8]) -> Option<u64> {
    let head = &data[..data.len().min(HEADER_SCAN)];
    let rest = head.strip_prefix(b"tvx ")?;
    let end = rest.iter().position(|&b| b == b'\n')?;
    let mut words = std::str::from_utf8(&rest[..end]).ok()?.split(' ');
    words.next()?.parse::<u64>().ok()?;
    let sent = words.next()?.parse::<u64>().ok()?;
    words.next().is_none().then_some(sent)
}

fn payload(seq: u64, size: usize) -> Vec<u8> {
    let head = format!("tvx {seq} {}\n", now_ns());
    let mut out = vec![b'x'; size.max(head.len())];
    out[..head.len()].copy_from_slice(head.as_bytes());
    out
}

/// The same rank as the js peer and our node: the ceil(q * n)-th smallest value.
fn quantile(sorted: &[u64], q: f64) -> u64 {
    if sorted.is_empty() {
        return 0;
    }
    let rank = ((q * sorted.len() as f64).ceil() as usize).clamp(1, sorted.len());
    sorted[rank - 1]
}

#[derive(Default)]
struct TopicStats {
    count: u64,
    bytes: u64,
    first_ns: u64,
    last_ns: u64,
    latencies_ns: Vec<u64>,
}

impl TopicStats {
    fn record(&mut self, now: u64, data: &[u8]) {
        if self.count == 0 {
            self.first_ns = now;
        }
        self.last_ns = now;
        self.count += 1;
        self.bytes += data.len() as u64;
        if let Some(sent) = header_sent_ns(data) {
            if now >= sent && self.latencies_ns.len() < MAX_LATENCY_SAMPLES {
                self.latencies_ns.push(now - sent);
            }
        }
    }

    fn line(&self, topic: &str) -> String {
        let mut lat = self.latencies_ns.clone();
        lat.sort_unstable();
        let us = |v: u64| v / 1000;
        format!(
            "stats {topic} count={} bytes={} first_ns={} last_ns={} p50_us={} p99_us={} max_us={}",
            self.count,
            self.bytes,
            self.first_ns,
            self.last_ns,
            us(quantile(&lat, 0.5)),
            us(quantile(&lat, 0.99)),
            us(lat.last().copied().unwrap_or(0))
        )
    }
}

struct Peer {
    swarm: Swarm<Behaviour>,
    stats: BTreeMap<String, TopicStats>,
    seq: u64,
}

fn say(line: &str) {
    let mut out = std::io::stdout().lock();
    let _ = writeln!(out, "{line}");
    let _ = out.flush();
}

fn build_swarm() -> Result<Swarm<Behaviour>, Box<dyn Error + Send + Sync>> {
    let key = identity::Keypair::generate_ed25519();
    let swarm = libp2p::SwarmBuilder::with_existing_identity(key)
        .with_tokio()
        .with_other_transport(|key| stack::transport(key, stack::cluster_key()))?
        .with_behaviour(|key| -> Result<_, Box<dyn Error + Send + Sync>> {
            let config = gossipsub::ConfigBuilder::default()
                .validation_mode(ValidationMode::Strict)
                // The cluster's message id: the author's peer id string, then the sequence
                // number in decimal (as the js peer's msgIdFn and our nodes build it).
                .message_id_fn(|m: &gossipsub::Message| {
                    let source = m.source.map(|p| p.to_string()).unwrap_or_default();
                    let seq = m.sequence_number.map(|s| s.to_string()).unwrap_or_default();
                    MessageId::from(format!("{source}{seq}"))
                })
                .max_transmit_size(MAX_TRANSMIT_SIZE)
                .connection_handler_queue_len(CONNECTION_QUEUE_LEN)
                .publish_queue_duration(PUBLISH_QUEUE_DURATION)
                .build()
                .map_err(|e| format!("gossipsub config: {e}"))?;
            let gossipsub = gossipsub::Behaviour::new(MessageAuthenticity::Signed(key.clone()), config)
                .map_err(|e| format!("gossipsub: {e}"))?;
            let identify = identify::Behaviour::new(
                identify::Config::new("/ipfs/id/1.0.0".into(), key.public())
                    .with_agent_version("tavix-gossip-bench-peer (rust-libp2p)".into()),
            );
            Ok(Behaviour { gossipsub, identify })
        })?
        // Keep connections up between bursts: the bench pauses between runs.
        .with_swarm_config(|c| c.with_idle_connection_timeout(Duration::from_secs(3600)))
        .build();
    Ok(swarm)
}

impl Peer {
    fn handle(&mut self, event: SwarmEvent<BehaviourEvent>) {
        match event {
            SwarmEvent::Behaviour(BehaviourEvent::Gossipsub(gossipsub::Event::Message { message, .. })) => {
                let now = now_ns();
                self.stats.entry(message.topic.as_str().to_owned()).or_default().record(now, &message.data);
            }
            SwarmEvent::ConnectionEstablished { peer_id, num_established, .. } if num_established.get() == 1 => {
                say(&format!("connected {peer_id}"));
            }
            SwarmEvent::OutgoingConnectionError { error, .. } => {
                say(&format!("error dial: {error}"));
            }
            _ => {}
        }
    }

    /// Drives the swarm (deliveries, subscriptions, handshakes) for at most `d`.
    async fn drive_for(&mut self, d: Duration) {
        let until = tokio::time::Instant::now() + d;
        loop {
            tokio::select! {
                event = self.swarm.select_next_some() => self.handle(event),
                _ = tokio::time::sleep_until(until) => return,
            }
        }
    }

    /// Publishes one message, waiting (and driving the swarm) while every peer's queue is full.
    async fn publish_one(&mut self, topic: &IdentTopic, size: usize) -> Result<(), String> {
        self.seq += 1;
        let seq = self.seq;
        let deadline = Instant::now() + PUBLISH_ROOM_TIMEOUT;
        loop {
            match self.swarm.behaviour_mut().gossipsub.publish(topic.clone(), payload(seq, size)) {
                Ok(_) => return Ok(()),
                Err(PublishError::AllQueuesFull(_)) if Instant::now() < deadline => self.drive_for(ROOM_POLL).await,
                Err(PublishError::NoPeersSubscribedToTopic) => return Err("NoPeers".into()),
                Err(e) => return Err(format!("{e:?}").replace(' ', "_")),
            }
        }
    }

    async fn burst(&mut self, topic: &str, size: usize, count: u64, gap_ms: u64) {
        let topic_id = IdentTopic::new(topic);
        let start = Instant::now();
        let (mut ok, mut failed, mut last_error) = (0u64, 0u64, String::new());
        for i in 0..count {
            if i > 0 && gap_ms > 0 {
                self.drive_for(Duration::from_millis(gap_ms)).await;
            }
            match self.publish_one(&topic_id, size).await {
                Ok(()) => ok += 1,
                Err(e) => {
                    failed += 1;
                    last_error = e;
                }
            }
        }
        let elapsed = start.elapsed().as_nanos();
        let tail = if last_error.is_empty() { String::new() } else { format!(" last_error={last_error}") };
        say(&format!("burst {topic} {size} ok={ok} failed={failed} elapsed_ns={elapsed}{tail}"));
    }

    /// Runs one stdin command; false once the peer should stop.
    async fn command(&mut self, line: &str) -> bool {
        let words: Vec<&str> = line.split_whitespace().collect();
        let arg = |i: usize| words.get(i).copied();
        match arg(0) {
            Some("quit") => return false,
            Some("reset") => self.stats.clear(),
            Some("stats") => {
                for (topic, t) in &self.stats {
                    say(&t.line(topic));
                }
                say("stats-end");
            }
            Some("publish") => {
                let parsed = (|| -> Option<(String, usize, u64, u64)> {
                    let topic = arg(1)?.to_owned();
                    let size = arg(2)?.parse().ok()?;
                    let count = arg(3).map_or(Some(1), |v| v.parse().ok())?;
                    let gap = arg(4).map_or(Some(0), |v| v.parse().ok())?;
                    Some((topic, size, count, gap))
                })();
                match parsed {
                    Some((topic, size, count, gap)) if size <= MAX_TRANSMIT_SIZE => {
                        self.burst(&topic, size, count, gap).await
                    }
                    _ => say(&format!("error publish: bad arguments: {line}")),
                }
            }
            _ => {}
        }
        true
    }
}

fn parse_args(args: &[String]) -> Result<(Vec<Multiaddr>, Vec<String>), String> {
    let (mut bootstrap, mut topics) = (Vec::new(), Vec::new());
    let mut it = args.iter();
    while let Some(flag) = it.next() {
        let value = it.next().ok_or_else(|| format!("{flag} needs a value"))?;
        match flag.as_str() {
            "--bootstrap" => bootstrap.push(value.parse().map_err(|e| format!("bad multiaddr {value}: {e}"))?),
            "--subscribe" => topics.push(value.clone()),
            _ => return Err(format!("unknown option {flag}")),
        }
    }
    Ok((bootstrap, topics))
}

#[tokio::main]
async fn main() -> Result<(), Box<dyn Error + Send + Sync>> {
    let args: Vec<String> = std::env::args().skip(1).collect();
    if let Some(command) = args.first().filter(|a| transport::COMMANDS.contains(&a.as_str())) {
        std::process::exit(transport::main(command, &args[1..]).await);
    }
    let (bootstrap, topics) = parse_args(&args).map_err(|e| {
        eprintln!("usage: gossip_bench_peer [--bootstrap MULTIADDR]... [--subscribe TOPIC]...\n{}", transport::USAGE);
        e
    })?;
    let mut peer = Peer { swarm: build_swarm()?, stats: BTreeMap::new(), seq: 0 };
    for topic in &topics {
        peer.swarm.behaviour_mut().gossipsub.subscribe(&IdentTopic::new(topic))?;
    }
    peer.swarm.listen_on("/ip4/127.0.0.1/tcp/0".parse()?)?;
    say(&format!("peer {}", peer.swarm.local_peer_id()));
    // The listen address is known once the listener is bound.
    loop {
        match peer.swarm.select_next_some().await {
            SwarmEvent::NewListenAddr { address, .. } => {
                // With our id on the end, as the other peers print it: dialling it checks who answers.
                let local = *peer.swarm.local_peer_id();
                say(&format!("listening {}", address.clone().with_p2p(local).unwrap_or(address)));
                break;
            }
            other => peer.handle(other),
        }
    }
    for addr in bootstrap {
        if let Err(e) = peer.swarm.dial(addr) {
            say(&format!("error dial: {e}"));
        }
    }

    let mut lines = BufReader::new(tokio::io::stdin()).lines();
    loop {
        tokio::select! {
            event = peer.swarm.select_next_some() => peer.handle(event),
            line = lines.next_line() => match line {
                Ok(Some(line)) => {
                    if !peer.command(&line).await {
                        break;
                    }
                }
                // End of input stops the peer, as it stops the js one.
                _ => break,
            },
        }
    }
    Ok(())
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn header_is_read_only_when_well_formed() {
        let cases: &[(&[u8], Option<u64>)] = &[
            (b"tvx 1 1700000000000000000\nxxxx", Some(1_700_000_000_000_000_000)),
            (b"tvx 12 5\n", Some(5)),
            (b"tvx 1 5", None),                // no newline within the header
            (b"tvx x 5\n", None),              // sequence number not a number
            (b"tvx 1 5 6\n", None),            // extra field
            (b"TVX 1 5\n", None),              // wrong tag
            (b"", None),
        ];
        for (data, want) in cases {
            assert_eq!(header_sent_ns(data), *want, "{:?}", String::from_utf8_lossy(data));
        }
        // A header past the scanned prefix is not looked for.
        let mut late = vec![b'x'; HEADER_SCAN];
        late.extend_from_slice(b"tvx 1 5\n");
        assert_eq!(header_sent_ns(&late), None);
    }

    #[test]
    fn payload_has_the_size_asked_and_a_readable_header() {
        for size in [0usize, 10, 1024, 1 << 20] {
            let p = payload(7, size);
            assert!(p.len() >= size && (size < 40 || p.len() == size));
            let sent = header_sent_ns(&p).expect("header");
            assert!(sent <= now_ns());
        }
    }

    #[test]
    fn quantile_matches_the_other_peers_rank() {
        assert_eq!(quantile(&[], 0.5), 0);
        let v: Vec<u64> = (1..=10).collect();
        assert_eq!(quantile(&v, 0.5), 5);
        assert_eq!(quantile(&v, 0.99), 10);
        assert_eq!(quantile(&[42], 0.0), 42);
    }
}
