// ML-DSA-65 from @noble/post-quantum for the golden script, one operation per call:
//   node mldsa.mjs keygen <seed32hex>                 -> "<pkhex>"
//   node mldsa.mjs sign <seed32hex> <msghex> <ctxhex> -> "<sighex>"  (rnd = 32 zero bytes)
//   node mldsa.mjs verify <pkhex> <msghex> <sighex> <ctxhex> -> "true" | "false"
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa';

const hex = (b) => Buffer.from(b).toString('hex');
const bin = (h) => new Uint8Array(Buffer.from(h, 'hex'));
const [op, a, b, c, d] = process.argv.slice(2);

if (op === 'keygen') {
  console.log(hex(ml_dsa65.keygen(bin(a)).publicKey));
} else if (op === 'sign') {
  const { secretKey } = ml_dsa65.keygen(bin(a));
  // A fixed rnd makes the signature, and so the committed file, reproducible.
  console.log(hex(ml_dsa65.sign(secretKey, bin(b), bin(c), new Uint8Array(32))));
} else if (op === 'verify') {
  console.log(String(ml_dsa65.verify(bin(a), bin(b), bin(c), bin(d))));
} else {
  console.error('usage: mldsa.mjs keygen|sign|verify ...');
  process.exit(2);
}
