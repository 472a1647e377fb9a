//! Anchor for the data-plane benchmark: publish-to-receive throughput of two Zenoh
//! sessions driven straight from Rust, with the TLS material and access rules the node
//! uses. Usage: zenoh_raw_throughput <trust dir> <size>:<count>...
//! The trust dir holds ca.pem, cert.pem, key.pem and member_name.
//! Prints one line per case: "raw <size> <count> <seconds>".

use std::sync::atomic::{AtomicUsize, Ordering};
use std::sync::{mpsc, Arc};
use std::time::{Duration, Instant};

use zenoh::qos::{CongestionControl, Priority, Reliability};
use zenoh::{Config, Wait};

fn config(dir: &str, member_name: &str, listen: &[String], connect: &[String]) -> Config {
    let quote = |s: &str| format!("{s:?}");
    let list = |items: &[String]| {
        format!("[{}]", items.iter().map(|s| quote(s)).collect::<Vec<_>>().join(","))
    };
    let mut c = Config::default();
    let mut set = |key: &str, value: String| {
        c.insert_json5(key, &value).unwrap_or_else(|e| panic!("{key}: {e}"));
    };
    set("mode", quote("peer"));
    set("scouting/multicast/enabled", "false".into());
    set("scouting/gossip/enabled", "true".into());
    set("listen/endpoints", list(listen));
    set("connect/endpoints", list(connect));
    set("transport/link/protocols", r#"["tls"]"#.into());
    set("transport/unicast/max_links", "1".into());
    set("transport/link/tls/root_ca_certificate", quote(&format!("{dir}/ca.pem")));
    for side in ["listen", "connect"] {
        set(&format!("transport/link/tls/{side}_certificate"), quote(&format!("{dir}/cert.pem")));
        set(&format!("transport/link/tls/{side}_private_key"), quote(&format!("{dir}/key.pem")));
    }
    set("transport/link/tls/enable_mtls", "true".into());
    set("transport/link/tls/verify_name_on_connect", "false".into());
    set("transport/link/tls/close_link_on_expiration", "false".into());
    set(
        "access_control",
        format!(
            r#"{{enabled:true,default_permission:"deny",rules:[{{id:"r",permission:"allow",
            flows:["egress","ingress"],messages:["put","delete","declare_subscriber","query",
            "declare_queryable","reply","liveliness_token","declare_liveliness_subscriber",
            "liveliness_query"],key_exprs:["**"]}}],subjects:[{{id:"s",cert_common_names:[{}]}}],
            policies:[{{id:"p",rules:["r"],subjects:["s"]}}]}}"#,
            quote(member_name)
        ),
    );
    c
}

fn main() {
    let args: Vec<String> = std::env::args().collect();
    let dir = &args[1];
    let member_name = std::fs::read_to_string(format!("{dir}/member_name")).unwrap();
    let a = zenoh::open(config(dir, member_name.trim(), &["tls/127.0.0.1:0".into()], &[]))
        .wait()
        .unwrap();
    let locator = a.info().locators().wait()[0].to_string();
    let b = zenoh::open(config(dir, member_name.trim(), &[], &[locator])).wait().unwrap();

    let received = Arc::new(AtomicUsize::new(0));
    let target = Arc::new(AtomicUsize::new(usize::MAX));
    let (done_tx, done_rx) = mpsc::sync_channel::<()>(1);
    let (probe_tx, probe_rx) = mpsc::sync_channel::<()>(1);
    let (r, t) = (received.clone(), target.clone());
    let _sub = a
        .declare_subscriber("bench")
        .callback(move |sample| {
            // Touch every byte, as a reader copying the payload out would.
            let payload = sample.payload().to_bytes();
            std::hint::black_box(payload.len());
            if payload.len() == 1 {
                let _ = probe_tx.try_send(());
                return;
            }
            if r.fetch_add(1, Ordering::SeqCst) + 1 == t.load(Ordering::SeqCst) {
                let _ = done_tx.try_send(());
            }
        })
        .wait()
        .unwrap();
    let publisher = b
        .declare_publisher("bench")
        .congestion_control(CongestionControl::Block)
        .reliability(Reliability::Reliable)
        .priority(Priority::Data)
        .express(false)
        .wait()
        .unwrap();
    // Probe until the subscription is known on the publishing side.
    loop {
        publisher.put(vec![0u8]).wait().unwrap();
        if probe_rx.recv_timeout(Duration::from_millis(100)).is_ok() {
            break;
        }
    }
    std::thread::sleep(Duration::from_millis(200));
    while probe_rx.try_recv().is_ok() {}

    for case in &args[2..] {
        let (size, count) = case.split_once(':').unwrap();
        let (size, count): (usize, usize) = (size.parse().unwrap(), count.parse().unwrap());
        received.store(0, Ordering::SeqCst);
        target.store(count, Ordering::SeqCst);
        let payload = vec![0x5au8; size];
        let start = Instant::now();
        for _ in 0..count {
            publisher.put(payload.clone()).wait().unwrap();
        }
        done_rx.recv_timeout(Duration::from_secs(120)).expect("samples lost");
        println!("raw {size} {count} {:.6}", start.elapsed().as_secs_f64());
    }
    drop(publisher);
    b.close().wait().unwrap();
    a.close().wait().unwrap();
}
