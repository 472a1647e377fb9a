// A js-libp2p gossipsub node that speaks the same stdin/stdout lines as `tavix-p2p node
// --summary`, so bench/gossip runs one driver against a pair of either kind.
//
//   node gossip_bench_peer.mjs [--bootstrap <multiaddr>] [--subscribe <topic>]...
// Prints "peer <id>", "listening <multiaddr>", "connected <peer>", and answers stdin:
//   publish <topic> <size> [count [gap_ms]] -> burst <topic> <size> ok=<n> failed=<n> elapsed_ns=<n> [last_error=<e>]
//   stats  -> stats <topic> count=.. bytes=.. first_ns=.. last_ns=.. p50_us=.. p99_us=.. max_us=.., then stats-end
//   reset  -> forgets the figures
//   quit
// Messages carry the same timestamp header as ours ("tvx <seq> <unix ns>\n" + filler).
import './polyfill.mjs'
import { clusterKey } from './cluster_key.mjs'
import { createInterface } from 'node:readline'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { preSharedKey } from '@libp2p/pnet'
import { gossipsub } from '@libp2p/gossipsub'
import { identify } from '@libp2p/identify'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { multiaddr } from '@multiformats/multiaddr'

const args = process.argv.slice(2)
const bootstrap = []
const topics = []
for (let i = 0; i < args.length; i += 2) {
  if (args[i] === '--bootstrap') bootstrap.push(args[i + 1])
  else if (args[i] === '--subscribe') topics.push(args[i + 1])
}

// Wall-clock nanoseconds: Date.now() has millisecond steps, so anchor a monotonic clock to it once.
const anchorNs = BigInt(Date.now()) * 1000000n - BigInt(Math.round(performance.now() * 1e6))
const nowNs = () => anchorNs + BigInt(Math.round(performance.now() * 1e6))

const node = await createLibp2p({
  start: false,
  privateKey: await generateKeyPair('Ed25519'),
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionProtector: preSharedKey({ psk: clusterKey() }),
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    pubsub: gossipsub({
      msgIdFn: (msg) => new TextEncoder().encode(msg.from.toString() + msg.sequenceNumber.toString()),
      globalSignaturePolicy: 'StrictSign',
      fallbackToFloodsub: false,
      emitSelf: false,
      maxInboundDataLength: 8 * 1024 * 1024
    })
  }
})
const say = (line) => process.stdout.write(line + '\n')
process.on('unhandledRejection', (err) => { console.error('unhandled rejection:', err?.message ?? err) })

let stats = new Map()
const pubsub = node.services.pubsub
pubsub.addEventListener('message', (evt) => {
  const now = nowNs()
  const data = evt.detail.data
  let t = stats.get(evt.detail.topic)
  if (!t) { t = { count: 0, bytes: 0, first: 0n, last: 0n, lat: [] }; stats.set(evt.detail.topic, t) }
  if (t.count === 0) t.first = now
  t.last = now
  t.count++
  t.bytes += data.length
  const head = Buffer.from(data.subarray(0, 64)).toString('latin1')
  const m = /^tvx (\d+) (\d+)\n/.exec(head)
  if (m) {
    const sent = BigInt(m[2])
    if (now >= sent && t.lat.length < 1000000) t.lat.push(Number(now - sent))
  }
})
node.addEventListener('peer:connect', (evt) => say(`connected ${evt.detail.toString()}`))

await node.start()
for (const topic of topics) pubsub.subscribe(topic)
say(`peer ${node.peerId.toString()}`)
say(`listening ${node.getMultiaddrs()[0].toString()}`)
for (const b of bootstrap) {
  node.dial(multiaddr(b)).catch((err) => say(`error dial: ${err.message}`))
}

let seq = 0
function payload (size) {
  seq++
  const head = Buffer.from(`tvx ${seq} ${nowNs()}\n`, 'latin1')
  const out = Buffer.alloc(Math.max(size, head.length), 'x')
  head.copy(out)
  return out
}
const quantile = (sorted, q) => sorted.length ? sorted[Math.max(1, Math.min(sorted.length, Math.ceil(q * sorted.length))) - 1] : 0
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// js gossipsub writes without back-pressure, and a stream whose write buffer passes its
// limit is aborted (and not reopened). Wait for room first, as our sender waits on full
// queues, so both sides run at what the receiver takes.
const SOFT_LIMIT = 8 * 1024 * 1024
async function room (size) {
  for (;;) {
    let full = false
    for (const s of pubsub.streamsOutbound.values()) {
      const raw = s.rawStream
      const limit = Math.min(raw.maxWriteBufferLength ?? SOFT_LIMIT, SOFT_LIMIT) * 0.75
      if (raw.status === 'open' && (raw.writeBuffer?.byteLength ?? 0) + size > limit) full = true
    }
    if (!full) return
    await sleep(1)
  }
}

async function burst (topic, size, count, gap) {
  const start = process.hrtime.bigint()
  let ok = 0; let failed = 0; let lastError = ''
  for (let i = 0; i < count; i++) {
    if (i > 0 && gap > 0) await sleep(gap)
    await room(size)
    try {
      const r = await pubsub.publish(topic, payload(size))
      if (r.recipients.length > 0) ok++
      else { failed++; lastError = 'NoPeers' }
    } catch (err) {
      failed++
      lastError = String(err?.message ?? err).replaceAll(' ', '_')
    }
  }
  const elapsed = process.hrtime.bigint() - start
  say(`burst ${topic} ${size} ok=${ok} failed=${failed} elapsed_ns=${elapsed}${lastError ? ' last_error=' + lastError : ''}`)
}

const lines = createInterface({ input: process.stdin })
for await (const line of lines) {
  const [verb, topic, size, count, gap] = line.trim().split(/\s+/)
  if (verb === 'quit') break
  if (verb === 'reset') stats = new Map()
  else if (verb === 'stats') {
    for (const [name, t] of [...stats.entries()].sort()) {
      const lat = [...t.lat].sort((a, b) => a - b)
      const us = (v) => Math.floor(v / 1000)
      say(`stats ${name} count=${t.count} bytes=${t.bytes} first_ns=${t.first} last_ns=${t.last} ` +
          `p50_us=${us(quantile(lat, 0.5))} p99_us=${us(quantile(lat, 0.99))} max_us=${us(lat.at(-1) ?? 0)}`)
    }
    say('stats-end')
  } else if (verb === 'publish') {
    await burst(topic, Number(size), Number(count ?? 1), Number(gap ?? 0))
  }
}
await node.stop()
process.exit(0)
