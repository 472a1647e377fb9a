// A js-libp2p node configured like ours (pnet + Noise + yamux, ping), for interop
// tests and benchmarks. The cluster key is derived from TAVIX_LIBP2P_NAMESPACE exactly
// as our nodes derive it, so no key ever crosses a process boundary.
//
//   node peer.mjs listen                       prints {"listening": "<multiaddr>"}, serves
//   node peer.mjs dial <multiaddr> <action>... runs the actions, prints one JSON line each
// actions: ping:N  echo:BYTES  echomany:N:BYTES  perf:UPLOAD:DOWNLOAD  handshakes:N
import './polyfill.mjs'
import { randomBytes } from 'node:crypto'
import { clusterKey } from './cluster_key.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { preSharedKey } from '@libp2p/pnet'
import { ping } from '@libp2p/ping'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { multiaddr } from '@multiformats/multiaddr'

const ECHO = '/tavix/echo/1.0.0'
const PERF = '/perf/1.0.0'

async function makeNode (listen) {
  return createLibp2p({
    privateKey: await generateKeyPair('Ed25519'),
    addresses: { listen: listen ? ['/ip4/127.0.0.1/tcp/0'] : [] },
    transports: [tcp()],
    connectionProtector: preSharedKey({ psk: clusterKey() }),
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { ping: ping() },
    // Benchmarks and the many-connection tests dial far faster than the defaults allow.
    connectionManager: { maxConnections: 10000, inboundConnectionThreshold: 100000, maxIncomingPendingConnections: 1000 }
  })
}

async function sendAll (stream, data) {
  const chunk = 64 * 1024
  for (let off = 0; off < data.length; off += chunk) {
    if (!stream.send(data.subarray(off, off + chunk))) await stream.onDrain()
  }
}

async function handleEcho (stream) {
  for await (const buf of stream) {
    if (!stream.send(buf)) await stream.onDrain()
  }
  await stream.close()
}

async function handlePerf (stream) {
  let header = null
  let pending = []
  let have = 0
  for await (const buf of stream) {
    if (header === null) {
      pending.push(buf.subarray())
      have += buf.byteLength
      if (have >= 8) {
        const all = Buffer.concat(pending)
        header = all.readBigUInt64BE(0)
        pending = null
      }
    }
  }
  let left = Number(header ?? 0n)
  const block = new Uint8Array(64 * 1024)
  while (left > 0) {
    const n = Math.min(left, block.length)
    if (!stream.send(block.subarray(0, n))) await stream.onDrain()
    left -= n
  }
  await stream.close()
}

async function readAll (stream) {
  const parts = []
  for await (const buf of stream) parts.push(Buffer.from(buf.subarray()))
  return Buffer.concat(parts)
}

async function run (node, target, action) {
  const [kind, a, b] = action.split(':')
  if (kind === 'ping') {
    const rtts = []
    for (let i = 0; i < Number(a); i++) rtts.push(await node.services.ping.ping(target))
    return { action: kind, ok: true, rtts }
  }
  if (kind === 'echo') {
    const data = randomBytes(Number(a))
    const stream = await node.dialProtocol(target, ECHO)
    const [got] = await Promise.all([readAll(stream), sendAll(stream, data).then(() => stream.close())])
    return { action: kind, ok: Buffer.compare(got, data) === 0, bytes: got.length }
  }
  if (kind === 'echomany') {
    // N echo streams at once on one connection, each with its own data.
    const results = await Promise.all(Array.from({ length: Number(a) }, () => run(node, target, `echo:${b}`)))
    return { action: kind, ok: results.every((r) => r.ok), streams: results.length }
  }
  if (kind === 'perf') {
    const up = Number(a)
    const down = Number(b)
    const stream = await node.dialProtocol(target, PERF)
    const header = Buffer.alloc(8)
    header.writeBigUInt64BE(BigInt(down))
    const start = process.hrtime.bigint()
    stream.send(header)
    await sendAll(stream, new Uint8Array(up))
    await stream.close()
    const mid = process.hrtime.bigint()
    let got = 0
    for await (const buf of stream) got += buf.byteLength
    const end = process.hrtime.bigint()
    return { action: kind, ok: got === down, upload_s: Number(mid - start) / 1e9, download_s: Number(end - mid) / 1e9, total_s: Number(end - start) / 1e9 }
  }
  if (kind === 'handshakes') {
    // Full setups: TCP to the first negotiated stream, one connection at a time.
    const n = Number(a)
    const start = process.hrtime.bigint()
    for (let i = 0; i < n; i++) {
      const fresh = await makeNode(false)
      const stream = await fresh.dialProtocol(target, ECHO)
      await stream.close()
      await fresh.stop()
    }
    const secs = Number(process.hrtime.bigint() - start) / 1e9
    return { action: kind, ok: true, count: n, per_second: n / secs }
  }
  throw new Error(`unknown action ${action}`)
}

const [mode, ...rest] = process.argv.slice(2)
const node = await makeNode(mode === 'listen')
// A peer that goes away mid-stream must not take this process down.
const guarded = (handler) => async (stream) => {
  try { await handler(stream) } catch (err) { stream.abort?.(err) }
}
process.on('unhandledRejection', (err) => { console.error('unhandled rejection:', err?.message ?? err) })
await node.handle(ECHO, guarded(handleEcho), { maxInboundStreams: 256 })
await node.handle(PERF, guarded(handlePerf))
await node.start()

if (mode === 'listen') {
  console.log(JSON.stringify({ listening: node.getMultiaddrs()[0].toString() }))
  process.on('SIGTERM', async () => { await node.stop(); process.exit(0) })
} else if (mode === 'dial') {
  const target = multiaddr(rest[0])
  let failed = false
  for (const action of rest.slice(1)) {
    try {
      const r = await run(node, target, action)
      failed ||= !r.ok
      console.log(JSON.stringify(r))
    } catch (err) {
      failed = true
      console.log(JSON.stringify({ action, ok: false, error: String(err?.message ?? err) }))
    }
  }
  await node.stop()
  process.exit(failed ? 1 : 0)
} else {
  console.error('usage: peer.mjs listen | dial <multiaddr> <action>...')
  process.exit(2)
}
