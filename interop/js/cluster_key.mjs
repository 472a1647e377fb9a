// The private network's pre-shared key file for this process's cluster namespace
// (TAVIX_LIBP2P_NAMESPACE; unset and empty are different clusters), as our nodes derive it.
import { createHash } from 'node:crypto'

export function clusterKey () {
  const h = createHash('sha3-256')
  h.update('tavix-discovery-network')
  h.update('pnet-1')
  const ns = process.env.TAVIX_LIBP2P_NAMESPACE
  if (ns !== undefined) {
    h.update(Buffer.from([0]))
    h.update(Buffer.from(ns, 'utf8'))
  }
  const key = h.digest()
  const file = `/key/swarm/psk/1.0.0/\n/base16/\n${key.toString('hex')}`
  key.fill(0)
  return new TextEncoder().encode(file)
}
