// A capture relay and a phone, written apart from the program: the relay keeps
// slots and photos per bearer token; the phone reads the link out of the QR
// picture, derives the capture's keys with Web Crypto (HKDF-SHA256) and seals
// photos with AES-256-GCM the way the program opens them.
import { createServer } from 'node:http';

const { subtle } = globalThis.crypto;
const enc = new TextEncoder();
const MAGIC = enc.encode('PNC1');

export async function startRelay() {
  const slots = new Map();
  const photos = new Map(); // `${token} ${n}` -> bytes
  const requests = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://relay');
    const auth = req.headers.authorization ?? '';
    const token = auth.startsWith('Bearer ') ? auth.slice(7) : '';
    const n = Number(url.searchParams.get('n') ?? '1');
    requests.push(`${req.method} ${url.pathname}${url.search}`);
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      if (!token) return res.writeHead(401).end();
      const key = `${token} ${n}`;
      if (req.method === 'PUT' && url.pathname === '/v1/slot') {
        slots.set(token, Buffer.concat(chunks));
        return res.writeHead(204).end();
      }
      if (url.pathname !== '/v1/blob') return res.writeHead(404).end();
      if (req.method === 'GET') {
        const blob = photos.get(key);
        if (!blob) return res.writeHead(404).end('nothing yet');
        return res.writeHead(200, { 'Content-Type': 'application/octet-stream' }).end(blob);
      }
      if (req.method === 'DELETE') return res.writeHead(photos.delete(key) ? 204 : 404).end();
      return res.writeHead(405).end();
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    slots,
    photos,
    requests,
    put(token, n, bytes) {
      photos.set(`${token} ${n}`, Buffer.from(bytes));
    },
    close: () => new Promise((r) => server.close(r)),
  };
}

function b64url(bytes) {
  return Buffer.from(bytes).toString('base64url');
}

async function hkdf(ikm, info) {
  const k = await subtle.importKey('raw', ikm, 'HKDF', false, ['deriveBits']);
  const bits = await subtle.deriveBits(
    { name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(), info: enc.encode(info) },
    k,
    256,
  );
  return new Uint8Array(bits);
}

function aad(context) {
  return new Uint8Array([...MAGIC, 1, ...enc.encode(context)]);
}

// The phone's side of one capture, from the link in the QR code.
export async function phoneFromLink(link) {
  const hash = link.indexOf('#');
  const [version, id64, key64] = link.slice(hash + 1).split('.');
  if (version !== 'v1') throw new Error(`link version ${version}`);
  const id = Buffer.from(id64, 'base64url').toString('utf8');
  const captureKey = new Uint8Array(Buffer.from(key64, 'base64url'));
  const token = b64url(await hkdf(captureKey, 'pellinor/v1/token'));
  const contentKey = await subtle.importKey('raw', await hkdf(captureKey, 'pellinor/v1/content'), 'AES-GCM', false, [
    'encrypt',
    'decrypt',
  ]);
  return {
    base: link.slice(0, hash).replace(/\/c$/, ''),
    id,
    captureKey,
    token,
    async seal(context, metadata, payload) {
      const meta = enc.encode(metadata);
      const plain = new Uint8Array(4 + meta.length + payload.length);
      new DataView(plain.buffer).setUint32(0, meta.length);
      plain.set(meta, 4);
      plain.set(payload, 4 + meta.length);
      const nonce = globalThis.crypto.getRandomValues(new Uint8Array(12));
      const ct = new Uint8Array(
        await subtle.encrypt({ name: 'AES-GCM', iv: nonce, additionalData: aad(context) }, contentKey, plain),
      );
      return Buffer.concat([MAGIC, Buffer.from([1]), nonce, ct]);
    },
    async open(context, envelope) {
      const e = new Uint8Array(envelope);
      if (Buffer.from(e.slice(0, 4)).toString() !== 'PNC1' || e[4] !== 1) throw new Error('not an envelope');
      const plain = new Uint8Array(
        await subtle.decrypt({ name: 'AES-GCM', iv: e.slice(5, 17), additionalData: aad(context) }, contentKey, e.slice(17)),
      );
      const m = new DataView(plain.buffer).getUint32(0);
      return { metadata: Buffer.from(plain.slice(4, 4 + m)).toString(), payload: plain.slice(4 + m) };
    },
  };
}
