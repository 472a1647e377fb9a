// A js-libp2p node that only listens and runs mDNS discovery, for the mDNS interop
// tests. It never dials: it reports what it hears of, one JSON line per event.
//
//   node mdns.mjs [interval-ms]
//     {"event":"started","peer":"<id>","addrs":["<multiaddr>",...]}
//     {"event":"discovered","peer":"<id>","addrs":["<multiaddr>",...]}
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { mdns } from '@libp2p/mdns'
import { generateKeyPair } from '@libp2p/crypto/keys'

const interval = Number(process.argv[2] ?? 1000)

const node = await createLibp2p({
  privateKey: await generateKeyPair('Ed25519'),
  addresses: { listen: ['/ip4/0.0.0.0/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  peerDiscovery: [mdns({ interval })]
})

const print = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')

node.addEventListener('peer:discovery', (evt) => {
  print({ event: 'discovered', peer: evt.detail.id.toString(), addrs: evt.detail.multiaddrs.map(String) })
})
await node.start()
print({ event: 'started', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })

const stop = async () => {
  await node.stop()
  process.exit(0)
}
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
