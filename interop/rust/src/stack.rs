//! The connection stack every mode of this peer uses, the same layers as our nodes: TCP,
//! the cluster's private network, Noise, then yamux.

use std::error::Error;
use std::time::Duration;

use libp2p::core::muxing::StreamMuxerBox;
use libp2p::core::transport::Boxed;
use libp2p::core::upgrade::Version;
use libp2p::pnet::{PnetConfig, PreSharedKey};
use libp2p::{identity, noise, tcp, yamux, PeerId, Transport};
use sha3::{Digest, Sha3_256};

/// How long a connection may take from the TCP connect to a working muxer.
pub const UPGRADE_TIMEOUT: Duration = Duration::from_secs(20);

/// The private network's key for this process's cluster namespace: unset and empty are
/// different clusters, hence the 0 byte that only an explicit namespace adds.
pub fn cluster_key() -> [u8; 32] {
    let mut h = Sha3_256::new();
    h.update(b"tavix-discovery-network");
    h.update(b"pnet-1");
    if let Some(ns) = std::env::var_os("TAVIX_LIBP2P_NAMESPACE") {
        h.update([0u8]);
        h.update(ns.to_string_lossy().as_bytes());
    }
    h.finalize().into()
}

/// TCP (no Nagle delay) + pnet keyed by `psk` + Noise + yamux, rust-libp2p's defaults for
/// each layer.
pub fn transport(
    key: &identity::Keypair,
    psk: [u8; 32],
) -> Result<Boxed<(PeerId, StreamMuxerBox)>, Box<dyn Error + Send + Sync>> {
    let psk = PreSharedKey::new(psk);
    // The private network wraps the raw socket; Noise and yamux run inside it.
    Ok(tcp::tokio::Transport::new(tcp::Config::default().nodelay(true))
        .and_then(move |socket, _| PnetConfig::new(psk).handshake(socket))
        .upgrade(Version::V1)
        .authenticate(noise::Config::new(key)?)
        .multiplex(yamux::Config::default())
        .timeout(UPGRADE_TIMEOUT)
        .boxed())
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn cluster_key_matches_the_js_peers_derivation() {
        // Known answers from interop/js/cluster_key.mjs; unset and empty are different
        // clusters. One test owns the variable: tests in this binary run in parallel.
        let hex = |k: [u8; 32]| k.iter().map(|b| format!("{b:02x}")).collect::<String>();
        let cases = [
            (None, "839d6692e9bee640cb8485927d68c2f4f81f271bf0baa4d201dc6507ed15665a"),
            (Some(""), "57cb5807fdeeca152e2b087bd90c4f4cf1ad085e35603df55ac867cfdf9c141d"),
            (Some("lab"), "73e14660c5701c4605dd8246c8e3f11d56e4936078139c57ba4b3030717ec76b"),
        ];
        for (ns, want) in cases {
            match ns {
                Some(v) => std::env::set_var("TAVIX_LIBP2P_NAMESPACE", v),
                None => std::env::remove_var("TAVIX_LIBP2P_NAMESPACE"),
            }
            assert_eq!(hex(cluster_key()), want, "namespace {ns:?}");
        }
        std::env::remove_var("TAVIX_LIBP2P_NAMESPACE");
    }
}
