// ML-KEM-768 from @noble/post-quantum for the golden script, one operation per call:
//   node mlkem.mjs keygen <seed64hex>          -> "<ekhex> <dkhex>"
//   node mlkem.mjs encaps <ekhex> <msg32hex>   -> "<cthex> <sshex>"
//   node mlkem.mjs decaps <cthex> <dkhex>      -> "<sshex>"
import { ml_kem768 } from '@noble/post-quantum/ml-kem';

const hex = (b) => Buffer.from(b).toString('hex');
const bin = (h) => new Uint8Array(Buffer.from(h, 'hex'));
const [op, a, b] = process.argv.slice(2);

if (op === 'keygen') {
  const { publicKey, secretKey } = ml_kem768.keygen(bin(a));
  console.log(`${hex(publicKey)} ${hex(secretKey)}`);
} else if (op === 'encaps') {
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(bin(a), bin(b));
  console.log(`${hex(cipherText)} ${hex(sharedSecret)}`);
} else if (op === 'decaps') {
  console.log(hex(ml_kem768.decapsulate(bin(a), bin(b))));
} else {
  console.error('usage: mlkem.mjs keygen|encaps|decaps ...');
  process.exit(2);
}
