// The glass's sheen as the style sheet holds it (--reflet-verre in
// ressources/page.css): a PNG one pixel wide and `hauteur` high, white, its
// alpha `alpha` (of 255) at the top and falling evenly to nothing at
// `fin` of its height, printed as a data: address. Stretched over a card, the
// browser draws it as the gradient it stands for.
//   node scripts/reflet.mjs [hauteur 64] [alpha 18] [fin 0.52]

import { deflateSync } from 'node:zlib';

const hauteur = Number(process.argv[2] ?? 64);
const alpha = Number(process.argv[3] ?? 18);
const fin = Number(process.argv[4] ?? 0.52);

const tableCrc = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc(octets) {
  let c = 0xffffffff;
  for (const o of octets) c = tableCrc[(c ^ o) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function morceau(type, donnees) {
  const longueur = Buffer.alloc(4);
  longueur.writeUInt32BE(donnees.length);
  const corps = Buffer.concat([Buffer.from(type, 'latin1'), donnees]);
  const somme = Buffer.alloc(4);
  somme.writeUInt32BE(crc(corps));
  return Buffer.concat([longueur, corps, somme]);
}

const entete = Buffer.alloc(13);
entete.writeUInt32BE(1, 0);
entete.writeUInt32BE(hauteur, 4);
entete[8] = 8;  // bits per channel
entete[9] = 6;  // RGBA
// Each row: no filter, then one white pixel with its alpha at the row's middle.
const lignes = [];
for (let y = 0; y < hauteur; y++) {
  const t = (y + 0.5) / hauteur;
  lignes.push(Buffer.from([0, 255, 255, 255, t >= fin ? 0 : Math.round(alpha * (1 - t / fin))]));
}
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  morceau('IHDR', entete),
  morceau('IDAT', deflateSync(Buffer.concat(lignes))),
  morceau('IEND', Buffer.alloc(0)),
]);
console.log(`data:image/png;base64,${png.toString('base64')}`);
