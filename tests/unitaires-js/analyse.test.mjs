// The page's analysis of the music (analyse.js: the transform, the bands, the
// levels, the needle) under plain Node: the file is run as the page runs it,
// strict, in a context of its own with nothing but the language's globals, so
// that these tables need neither the server nor Chromium. The browser tests
// check the same analysis on the real page.
//
//   node --test tests/unitaires-js/

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';
import { tramesEnregistrees } from '../navigateur/relais.mjs';

// The names analyse.js declares for the rest of the page, as one object: the
// script's completion value.
const a = vm.runInNewContext(
  `'use strict';\n${readFileSync(new URL('../../ressources/script/analyse.js', import.meta.url), 'utf8')}\n` +
    ';({ BANDES, BORDS, PLANCHER, tablesPour, fft, transformeeReelle, decibels, bandes, mesure, amortir });',
  {},
  { filename: 'analyse.js' },
);

const sinus = (n, f, frequence, amplitude) =>
  Uint8Array.from({ length: n }, (_, s) => Math.round(128 + amplitude * Math.sin((2 * Math.PI * f * s) / frequence)));

// The band whose edges hold f.
const bandeDe = (f) => a.BORDS.findIndex((bord, b) => bord <= f && f < a.BORDS[b + 1]);

function plusForte(niveaux) {
  let b = 0;
  for (let i = 1; i < niveaux.length; i++) if (niveaux[i] > niveaux[b]) b = i;
  return { bande: b, niveau: niveaux[b], autres: Math.max(...niveaux.filter((_, i) => Math.abs(i - b) > 1)) };
}

// The direct DFT of a real signal, the reference.
function dft(x) {
  const n = x.length;
  const re = new Float64Array(n);
  const im = new Float64Array(n);
  for (let k = 0; k < n; k++) {
    for (let i = 0; i < n; i++) {
      re[k] += x[i] * Math.cos((2 * Math.PI * k * i) / n);
      im[k] -= x[i] * Math.sin((2 * Math.PI * k * i) / n);
    }
  }
  return { re, im };
}

const signal = (n) => Array.from({ length: n }, (_, i) => Math.sin(i * 1.7) + 0.3 * Math.cos(i * i * 0.11));

// ---- The transforms ------------------------------------------------------------
// Even and odd numbers of stages: the butterflies go two stages a pass and
// leave the last one alone when the count is odd.
for (const n of [4, 8, 16, 32, 64, 512, 2048]) {
  test(`fft ${n} : la transformée directe`, () => {
    const x = signal(n);
    const re = Float64Array.from(x);
    const im = new Float64Array(n);
    a.fft(re, im, a.tablesPour(n));
    const attendu = dft(x);
    for (let k = 0; k < n; k++) {
      assert.ok(Math.abs(re[k] - attendu.re[k]) < 1e-9 && Math.abs(im[k] - attendu.im[k]) < 1e-9, `bin ${k}`);
    }
  });
}

for (const n of [8, 64, 2048, 4096]) {
  test(`transformée réelle ${n} : les bins 0 à n/2 − 1 de la complexe`, () => {
    const x = Float64Array.from(signal(n));
    const tn = a.tablesPour(n);
    a.transformeeReelle(x, tn);
    const re = Float64Array.from(x);
    const im = new Float64Array(n);
    a.fft(re, im, tn);
    assert.equal(tn.xr.length, n / 2);
    for (let k = 0; k < n / 2; k++) {
      assert.ok(Math.abs(tn.xr[k] - re[k]) < 1e-9 && Math.abs(tn.xi[k] - im[k]) < 1e-9, `bin ${k}`);
    }
  });
}

for (const n of [2048, 4096]) {
  test(`fenêtre de Hann ${n} : nulle aux bouts, 1 au milieu, symétrique`, () => {
    const { hann } = a.tablesPour(n);
    assert.equal(hann[0], 0);
    assert.ok(Math.abs(hann[n - 1]) < 1e-15);
    assert.ok(hann[n / 2] > 0.9999 && hann[n / 2] <= 1);
    for (let i = 0; i < n; i++) assert.ok(Math.abs(hann[i] - hann[n - 1 - i]) < 1e-12, `échantillon ${i}`);
  });
}

// ---- The bands -------------------------------------------------------------------
for (const [n, frequence] of [[2048, 44100], [4096, 96000], [2048, 48000], [4096, 44100]]) {
  test(`bandes ${n} à ${frequence} Hz : la transformée complexe, bande par bande`, () => {
    const x = Uint8Array.from({ length: n }, (_, i) =>
      Math.round(128 + 50 * Math.sin(i * 0.21) + 30 * Math.sin(i * i * 0.0007) + ((i * 7919) % 13) - 6));
    const t = a.tablesPour(n);
    const moyenne = x.reduce((s, v) => s + v, 0) / n;
    const re = Float64Array.from(x, (v, i) => ((v - moyenne) / 128) * t.hann[i]);
    const im = new Float64Array(n);
    a.fft(re, im, t);
    const obtenus = a.bandes(x, frequence);
    assert.equal(obtenus.length, a.BANDES);
    for (let b = 0; b < a.BANDES; b++) {
      const premier = Math.floor((a.BORDS[b] * n) / frequence);
      const dernier = Math.min(Math.max(premier, Math.ceil((a.BORDS[b + 1] * n) / frequence) - 1), n / 2 - 1);
      let plus = 0;
      for (let k = premier; k <= dernier; k++) plus = Math.max(plus, (Math.hypot(re[k], im[k]) * 4) / n);
      const attendu = Math.min(0, Math.max(-60, 20 * Math.log10(plus + 1e-9)));
      assert.ok(Math.abs(obtenus[b] - attendu) < 1e-6, `bande ${b} : ${obtenus[b]} dB, attendu ${attendu}`);
    }
  });
}

test('les bords : 41, de 40 Hz à 16 kHz, 1 kHz dans la bande 21', () => {
  assert.equal(a.BORDS.length, a.BANDES + 1);
  assert.ok(Math.abs(a.BORDS[0] - 40) < 1e-9 && Math.abs(a.BORDS[a.BANDES] - 16000) < 1e-6);
  assert.equal(bandeDe(1000), 21);
});

// A sine lands in the band that holds it, the others well below. At the
// centre of a band (geometric), then the page's own cases.
const centre = (b) => Math.sqrt(a.BORDS[b] * a.BORDS[b + 1]);
const sinusConnus = [
  { nom: '1 kHz, 2048 à 44,1 kHz', n: 2048, f: 1000, frequence: 44100, amplitude: 63, bande: 21, niveau: [-8, -6] },
  { nom: '5 kHz, 4096 à 96 kHz', n: 4096, f: 5000, frequence: 96000, amplitude: 100, bande: 32 },
  ...[15, 21, 28, 35].map((b) => ({ nom: `centre de la bande ${b}, 4096 à 44,1 kHz`, n: 4096, f: centre(b), frequence: 44100, amplitude: 100, bande: b })),
  ...[18, 26, 33].map((b) => ({ nom: `centre de la bande ${b}, 2048 à 48 kHz`, n: 2048, f: centre(b), frequence: 48000, amplitude: 100, bande: b })),
];
for (const c of sinusConnus) {
  test(`sinus ${c.nom} : dans sa bande`, () => {
    const r = plusForte(a.bandes(sinus(c.n, c.f, c.frequence, c.amplitude), c.frequence));
    assert.equal(r.bande, c.bande);
    assert.equal(bandeDe(c.f), c.bande, 'the case itself');
    if (c.niveau) assert.ok(r.niveau > c.niveau[0] && r.niveau < c.niveau[1], `${r.niveau} dB`);
    assert.ok(r.autres < -30, `the other bands at ${r.autres} dB`);
  });
}

// The window's response: a full-scale sine on a bin reads its amplitude; half
// a bin off, Hann's scalloping loss (1.42 dB) at most.
for (const [nom, decalage, perte] of [['sur un bin', 0, 0.1], ['à un demi-bin', 0.5, 1.5]]) {
  test(`réponse de la fenêtre, sinus ${nom}`, () => {
    const f = ((100 + decalage) * 44100) / 2048;
    const r = plusForte(a.bandes(sinus(2048, f, 44100, 127), 44100));
    const pleine = 20 * Math.log10(127 / 128);
    assert.ok(r.niveau <= pleine + 0.1 && pleine - r.niveau < perte, `${r.niveau} dB`);
  });
}

for (const [nom, valeur] of [['silence', 128], ['biais constant', 129], ['biais bas', 3]]) {
  test(`bandes d'un ${nom} : toutes au plancher`, () => {
    assert.deepEqual([...a.bandes(new Uint8Array(2048).fill(valeur), 44100)], new Array(a.BANDES).fill(a.PLANCHER));
  });
}

// ---- The levels ------------------------------------------------------------------
const alterne = Uint8Array.from({ length: 2048 }, (_, i) => (i % 2 === 0 ? 0 : 255));
for (const c of [
  { nom: "sinus d'amplitude 63", signal: sinus(2048, 1000, 44100, 63), rms: -9.17, crete: 20 * Math.log10(63 / 128), tolerance: 0.2 },
  { nom: 'sinus plein', signal: sinus(2048, 1000, 44100, 127), rms: 20 * Math.log10(127 / 128 / Math.SQRT2), crete: 20 * Math.log10(127 / 128), tolerance: 0.1 },
  { nom: 'carré plein', signal: alterne, rms: 20 * Math.log10(127.5 / 128), crete: 20 * Math.log10(127.5 / 128), tolerance: 1e-6 },
  // Mean 191.25: one sample in four 191.25 below it, three 63.75 above.
  { nom: 'creux, un échantillon sur quatre', signal: Uint8Array.from({ length: 2048 }, (_, i) => (i % 4 === 0 ? 0 : 255)),
    rms: 20 * Math.log10((63.75 * Math.sqrt(3)) / 128), crete: 20 * Math.log10(191.25 / 128), tolerance: 1e-6 },
]) {
  test(`niveau RMS et crête, ${c.nom}`, () => {
    const m = a.mesure(c.signal);
    assert.ok(Math.abs(a.decibels(m.rms) - c.rms) < c.tolerance, `RMS ${a.decibels(m.rms)} dBFS`);
    assert.ok(Math.abs(a.decibels(m.crete) - c.crete) < c.tolerance, `crête ${a.decibels(m.crete)} dBFS`);
  });
}

test("niveau d'un signal constant : nul, quel qu'il soit", () => {
  for (const v of [0, 128, 200, 255]) {
    const m = a.mesure(new Uint8Array(1024).fill(v));  // an object of the script's context: compared field by field
    assert.deepEqual([m.rms, m.crete], [0, 0], `${v}`);
  }
});

// ---- The needle ------------------------------------------------------------------
// 99 % of a step in 300 ms whatever the frame rate, and a step of 2 dt is
// two steps of dt.
for (const images of [30, 60, 144]) {
  test(`aiguille à ${images} images par seconde : 99 % d'un échelon en 300 ms`, () => {
    let y = 0;
    let pas = 0;
    while (y < 0.99 && pas < 10 * images) {
      y = a.amortir(y, 1, 1 / images);
      pas += 1;
    }
    assert.ok(Math.abs(pas / images - 0.3) <= 1 / images + 1e-9, `${(1000 * pas) / images} ms`);
  });
}

test("aiguille : deux pas de dt font un pas de 2 dt, vers le haut comme vers le bas", () => {
  for (const [y, x, dt] of [[0, 1, 1 / 60], [0.8, 0.1, 1 / 30], [0.3, 0.3, 0.05]]) {
    const deux = a.amortir(a.amortir(y, x, dt), x, dt);
    assert.ok(Math.abs(deux - a.amortir(y, x, 2 * dt)) < 1e-12, `${y} → ${x}`);
  }
});

// ---- Real music --------------------------------------------------------------------
test('les trames enregistrées : 43, et les trames 20 et 21 se lisent comme de la musique', () => {
  const trames = tramesEnregistrees();
  assert.equal(trames.length, 43);
  const fenetre = new Uint8Array(2048);
  fenetre.set(trames[20], 0);
  fenetre.set(trames[21], 1024);
  const niveaux = [...a.bandes(fenetre, 44100)];
  const crete = Math.max(...niveaux);
  assert.ok(niveaux.filter((v) => v > -6).length < 20);
  // The figures scripts/enregistrer-trames printed when it made them.
  assert.equal(niveaux.indexOf(crete), 19);
  assert.ok(Math.abs(crete + 21.5) < 0.1, `crête ${crete} dB`);
});
