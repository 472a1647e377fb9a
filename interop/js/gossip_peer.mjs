// A js-libp2p gossipsub node for interop tests: two gossip instances side by side, the
// standard ids ("default", topic "interop") and the election ids ("election", topic
// "election_messages"), both with the message id our nodes use (base58 author id
// followed by the decimal sequence number).
//
//   node gossip_peer.mjs listen           prints {"listening": "<multiaddr>"}
//   node gossip_peer.mjs dial <multiaddr> dials it
// Prints one JSON line per received message. A received "ping:<x>" is answered on the same
// instance with "pong:<x>", then "js:<instance>:<i>" for i = 0..2 and one message of BIG
// bytes.
import './polyfill.mjs'
import { clusterKey } from './cluster_key.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { preSharedKey } from '@libp2p/pnet'
import { gossipsub } from '@libp2p/gossipsub'
import { identify } from '@libp2p/identify'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { multiaddr } from '@multiformats/multiaddr'

const BIG = Number(process.env.GOSSIP_BIG_BYTES ?? 1000000)
const INSTANCES = {
  default: { topic: 'interop', protocols: null },
  election: { topic: 'election_messages', protocols: ['/tavix/election/meshsub/1.1.0', '/tavix/election/meshsub/1.0.0'] }
}

// The id our nodes (and rust-libp2p by default) give a message.
const rustMessageId = (msg) => new TextEncoder().encode(msg.from.toString() + msg.sequenceNumber.toString())

const gossipOptions = {
  msgIdFn: rustMessageId,
  globalSignaturePolicy: 'StrictSign',
  fallbackToFloodsub: false,
  emitSelf: false,
  maxInboundDataLength: 8 * 1024 * 1024
}

const [mode, target] = process.argv.slice(2)
const node = await createLibp2p({
  start: false,
  privateKey: await generateKeyPair('Ed25519'),
  addresses: { listen: mode === 'listen' ? ['/ip4/127.0.0.1/tcp/0'] : [] },
  transports: [tcp()],
  connectionProtector: preSharedKey({ psk: clusterKey() }),
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  // gossipsub requires identify to be present; our nodes do not answer it, which js
  // tolerates because we open our gossip stream first.
  services: { identify: identify(), default: gossipsub(gossipOptions), election: gossipsub(gossipOptions) }
})
process.on('unhandledRejection', (err) => { console.error('unhandled rejection:', err?.message ?? err) })

const say = (obj) => console.log(JSON.stringify(obj))

// Our batch goes out only after a ping arrived: js sends nothing to a peer before its own
// outbound stream is up, and by the time the peer's ping is here it certainly is.
async function answer (service, name, topic, tag) {
  try {
    await service.publish(topic, new TextEncoder().encode('pong:' + tag))
    for (let i = 0; i < 3; i++) await service.publish(topic, new TextEncoder().encode(`js:${name}:${i}`))
    await service.publish(topic, new Uint8Array(BIG).fill(0x6a))
    say({ instance: name, published: 5 })
  } catch (err) {
    say({ instance: name, publish_error: String(err?.message ?? err) })
  }
}

for (const [name, inst] of Object.entries(INSTANCES)) {
  const service = node.services[name]
  // The constructor ignores custom ids; overwriting them before start works.
  if (inst.protocols) service.protocols = [...inst.protocols]
  service.addEventListener('message', (evt) => {
    const msg = evt.detail
    const data = Buffer.from(msg.data)
    const text = data.length <= 64 ? data.toString('utf8') : null
    say({ instance: name, topic: msg.topic, from: msg.from.toString(), len: data.length, text, first: data[0] ?? null })
    if (text?.startsWith('ping:')) answer(service, name, msg.topic, text.slice(5))
  })
}

await node.start()
for (const [name, inst] of Object.entries(INSTANCES)) node.services[name].subscribe(inst.topic)
say({ peer_id: node.peerId.toString(), listening: mode === 'listen' ? node.getMultiaddrs()[0].toString() : null })
process.on('SIGTERM', async () => { await node.stop(); process.exit(0) })
if (mode === 'dial') await node.dial(multiaddr(target))
