// The page's analysis of the music (the bands of a window, its level, the
// needle's response), run in the screen's browser on known signals and on the
// server's recorded relay frames.
//
//   TABLOIRE_EXECUTABLE=build/tabloire node --test tests/navigateur/analyse.test.mjs

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { arreterServeur, demarrerServeur, lancerNavigateur, ouvrirPage, portLibre } from './outils.mjs';

let serveur;
let navigateur;
let page;
let fermer;

before(async () => {
  const port = await portLibre();
  [serveur, navigateur] = await Promise.all([demarrerServeur(port), lancerNavigateur()]);
  ({ page, fermer } = await ouvrirPage(navigateur));
  await page.goto(`http://127.0.0.1:${port}/`);
});

after(async () => {
  await fermer?.();
  await navigateur?.close();
  if (serveur) await arreterServeur(serveur);
});

test('the transform agrees with a direct DFT', async () => {
  const ecart = await page.evaluate(() => {
    const n = 64;
    const t = tablesPour(n);
    const x = Array.from({ length: n }, (_, i) => Math.sin(i * 1.7) + 0.3 * Math.cos(i * i * 0.11));
    const re = Float64Array.from(x);
    const im = new Float64Array(n);
    fft(re, im, t);
    let pire = 0;
    for (let k = 0; k < n; k++) {
      let r = 0;
      let m = 0;
      for (let i = 0; i < n; i++) {
        r += x[i] * Math.cos((2 * Math.PI * k * i) / n);
        m -= x[i] * Math.sin((2 * Math.PI * k * i) / n);
      }
      pire = Math.max(pire, Math.abs(r - re[k]), Math.abs(m - im[k]));
    }
    return pire;
  });
  assert.ok(ecart < 1e-9, `écart ${ecart}`);
});

test('the bands of a window agree with the full complex transform', async () => {
  const ecart = await page.evaluate(() => {
    let pire = 0;
    for (const [n, frequence] of [[2048, 44100], [4096, 96000]]) {
      const x = Uint8Array.from({ length: n }, (_, i) => Math.round(128 + 50 * Math.sin(i * 0.21) + 30 * Math.sin(i * i * 0.0007) + ((i * 7919) % 13) - 6));
      const t = tablesPour(n);
      const moyenne = x.reduce((a, v) => a + v, 0) / n;
      const re = Float64Array.from(x, (v, i) => ((v - moyenne) / 128) * t.hann[i]);
      const im = new Float64Array(n);
      fft(re, im, t);
      const attendus = BORDS.slice(0, 40).map((bord, b) => {
        const premier = Math.floor((bord * n) / frequence);
        const dernier = Math.min(Math.max(premier, Math.ceil((BORDS[b + 1] * n) / frequence) - 1), n / 2 - 1);
        let plus = 0;
        for (let k = premier; k <= dernier; k++) plus = Math.max(plus, Math.hypot(re[k], im[k]) * 4 / n);
        return Math.min(0, Math.max(-60, 20 * Math.log10(plus + 1e-9)));
      });
      const obtenus = bandes(x, frequence);
      attendus.forEach((v, b) => { pire = Math.max(pire, Math.abs(v - obtenus[b])); });
    }
    return pire;
  });
  assert.ok(ecart < 1e-6, `écart ${ecart} dB`);
});

test('bands of known signals', async () => {
  const cas = await page.evaluate(() => {
    const sinus = (n, f, frequence, amplitude) =>
      Uint8Array.from({ length: n }, (_, s) => Math.round(128 + amplitude * Math.sin((2 * Math.PI * f * s) / frequence)));
    const plus = (niveaux) => {
      let b = 0;
      for (let i = 1; i < niveaux.length; i++) if (niveaux[i] > niveaux[b]) b = i;
      return { bande: b, niveau: niveaux[b], autres: Math.max(...niveaux.filter((_, i) => Math.abs(i - b) > 1)) };
    };
    const resultats = {};
    resultats.mille = plus(bandes(sinus(2048, 1000, 44100, 63), 44100));
    // Bin 100 of 2048 at 44.1 kHz: all its energy on one bin.
    resultats.surUnBin = plus(bandes(sinus(2048, (100 * 44100) / 2048, 44100, 127), 44100));
    resultats.haut = plus(bandes(sinus(4096, 5000, 96000, 100), 96000));
    resultats.silence = Math.max(...bandes(new Uint8Array(2048).fill(128), 44100));
    resultats.biais = Math.max(...bandes(new Uint8Array(2048).fill(129), 44100));
    return resultats;
  });
  assert.equal(cas.mille.bande, 21, '1 kHz in band 21');
  assert.ok(cas.mille.niveau > -8 && cas.mille.niveau < -6, `${cas.mille.niveau} dB`);
  assert.ok(cas.mille.autres < -30, 'the other bands well below');
  assert.ok(Math.abs(cas.surUnBin.niveau - 20 * Math.log10(127 / 128)) < 0.1, `${cas.surUnBin.niveau} dB at full scale`);
  assert.equal(cas.haut.bande, 32, '5 kHz in band 32 at 96 kHz over 4096 samples');
  assert.equal(cas.silence, -60);
  assert.equal(cas.biais, -60, 'a constant bias is no sound');
});

test('the level of a window and the needle\'s response', async () => {
  const r = await page.evaluate(() => {
    const s = Uint8Array.from({ length: 2048 }, (_, i) => Math.round(128 + 63 * Math.sin((2 * Math.PI * 1000 * i) / 44100)));
    const m = mesure(s);
    let y = 0;
    let t = 0;
    while (y < 0.99 && t < 2) {
      y = amortir(y, 1, 1 / 60);
      t += 1 / 60;
    }
    return { rms: decibels(m.rms), crete: decibels(m.crete), silence: mesure(new Uint8Array(1024).fill(200)).rms, t };
  });
  assert.ok(Math.abs(r.rms + 9.17) < 0.5, `RMS ${r.rms} dBFS`);
  assert.ok(Math.abs(r.crete - 20 * Math.log10(63 / 128)) < 0.2, `peak ${r.crete} dBFS`);
  assert.equal(r.silence, 0);
  assert.ok(Math.abs(r.t - 0.3) < 0.05, `99 % in ${r.t} s`);
});

test('the recorded relay frames: 43, and frames 20 and 21 read as music', async () => {
  const r = await page.evaluate(async () => {
    const octets = new Uint8Array(await (await fetch('/essai/trames')).arrayBuffer());
    const fenetre = new Uint8Array(2048);
    fenetre.set(octets.subarray(20 * 1033 + 9, 21 * 1033), 0);
    fenetre.set(octets.subarray(21 * 1033 + 9, 22 * 1033), 1024);
    const niveaux = [...bandes(fenetre, 44100)];
    const crete = Math.max(...niveaux);
    return { trames: octets.length / 1033, crete, bande: niveaux.indexOf(crete), forts: niveaux.filter((v) => v > -6).length };
  });
  assert.equal(r.trames, 43);
  assert.ok(r.crete > -45, `crête ${r.crete} dB`);
  assert.ok(r.forts < 20, `${r.forts} bandes au-dessus de −6 dB`);
  // The figures scripts/enregistrer-trames printed when it made them.
  assert.equal(r.bande, 19);
  assert.ok(Math.abs(r.crete + 21.5) < 0.1, `crête ${r.crete} dB`);
});
