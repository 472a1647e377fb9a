#pragma once
// `tavix-p2p node`: a full control-plane node (create_swarm, discovery by mDNS, the three
// gossip overlays, the lazy event stream) that prints one line per event on stdout and
// takes commands from its options and from stdin. Output lines:
//   peer <id>
//   listening <multiaddr>/p2p/<id>
//   subscribed <topic> true|false|<error>
//   connected <peer> <ip> <port>
//   disconnected <peer> <ip> <port>
//   message <origin> <topic> <size> <seq>|- <latency_us>|-
//   published <topic> <seq> ok|<error>
//   burst <topic> <size> ok=<n> failed=<n> elapsed_ns=<n> [last_error=<error>]
//   stats <topic> count=<n> bytes=<n> first_ns=<n> last_ns=<n> p50_us=<n> p99_us=<n> max_us=<n>
// Stdin commands, one a line:
//   publish <topic> <size> [count [gap_ms]]   stamped messages, one after the other
//   subscribe <topic> | unsubscribe <topic>
//   stats                            received-message figures per topic, then "stats-end"
//   reset                            forget those figures
//   quit

#include "networking/crypto/ed25519.h"
#include "networking/tools/args.h"

namespace networking::tools {

int run_node(const Args& args, crypto::Ed25519Keypair key);

}  // namespace networking::tools
