// The page's analysis of the music (the bands of a window, its level, the
// needle's response), run in the screen's browser on known signals and on the
// server's recorded relay frames.
//
//   TABLOIRE_EXECUTABLE=build/tabloire node --test tests/navigateur/analyse.test.mjs

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { arreterServeur, demarrerServeur, lancerNavigateur, ouvrirPage } from './outils.mjs';

let serveur;
let navigateur;
let page;
let fermer;

before(async () => {
  [serveur, navigateur] = await Promise.all([demarrerServeur(), lancerNavigateur()]);
  ({ page, fermer } = await ouvrirPage(navigateur));
  await page.goto(`http://127.0.0.1:${serveur.port}/`);
});

after(async () => {
  await fermer?.();
  await navigateur?.close();
  if (serveur) await arreterServeur(serveur);
});

test('the transform agrees with a direct DFT', async () => {
  const ecart = await page.evaluate(() => {
    const n = 64;
    const t = tabloire.tablesPour(n);
    const x = Array.from({ length: n }, (_, i) => Math.sin(i * 1.7) + 0.3 * Math.cos(i * i * 0.11));
    const re = Float64Array.from(x);
    const im = new Float64Array(n);
    tabloire.fft(re, im, t);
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
      const t = tabloire.tablesPour(n);
      const moyenne = x.reduce((a, v) => a + v, 0) / n;
      const re = Float64Array.from(x, (v, i) => ((v - moyenne) / 128) * t.hann[i]);
      const im = new Float64Array(n);
      tabloire.fft(re, im, t);
      const attendus = tabloire.BORDS.slice(0, 40).map((bord, b) => {
        const premier = Math.floor((bord * n) / frequence);
        const dernier = Math.min(Math.max(premier, Math.ceil((tabloire.BORDS[b + 1] * n) / frequence) - 1), n / 2 - 1);
        let plus = 0;
        for (let k = premier; k <= dernier; k++) plus = Math.max(plus, Math.hypot(re[k], im[k]) * 4 / n);
        return Math.min(0, Math.max(-60, 20 * Math.log10(plus + 1e-9)));
      });
      const obtenus = tabloire.bandes(x, frequence);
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
    resultats.mille = plus(tabloire.bandes(sinus(2048, 1000, 44100, 63), 44100));
    // Bin 100 of 2048 at 44.1 kHz: all its energy on one bin.
    resultats.surUnBin = plus(tabloire.bandes(sinus(2048, (100 * 44100) / 2048, 44100, 127), 44100));
    resultats.haut = plus(tabloire.bandes(sinus(4096, 5000, 96000, 100), 96000));
    resultats.silence = Math.max(...tabloire.bandes(new Uint8Array(2048).fill(128), 44100));
    resultats.biais = Math.max(...tabloire.bandes(new Uint8Array(2048).fill(129), 44100));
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
    const m = tabloire.mesure(s);
    let y = 0;
    let t = 0;
    while (y < 0.99 && t < 2) {
      y = tabloire.amortir(y, 1, 1 / 60);
      t += 1 / 60;
    }
    return { rms: tabloire.decibels(m.rms), crete: tabloire.decibels(m.crete), silence: tabloire.mesure(new Uint8Array(1024).fill(200)).rms, t };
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
    const niveaux = [...tabloire.bandes(fenetre, 44100)];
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

// ---- The drawing ------------------------------------------------------------------

test('meter ballistics: instant rise, 20 dB/s fall, peaks held 600 ms then falling 8 dB/s to their bar; floors', async () => {
  const r = await page.evaluate(() => {
    tabloire.auPlancher();
    const pas = 1 / 60;
    const releves = {};
    tabloire.suivreBandes(new Float64Array(tabloire.BANDES).fill(0), 0, pas);
    tabloire.suivreBarre({ rms: 1, crete: 1 }, 0, pas);
    for (let i = 1; i <= 90; i++) {
      const t = i * pas * 1000;
      tabloire.suivreBandes(null, t, pas);
      tabloire.suivreBarre(null, t, pas);
      if (i === 30) releves.demi = [tabloire.niveauxBandes[5], tabloire.cretesBandes[5], tabloire.barreRms, tabloire.barreCrete];
      if (i === 35) releves.tenue = [tabloire.cretesBandes[5], tabloire.barreCrete];
      if (i === 90) releves.fin = [tabloire.niveauxBandes[5], tabloire.cretesBandes[5], tabloire.barreRms, tabloire.barreCrete];
    }
    for (let i = 91; i < 2000; i++) {
      tabloire.suivreBandes(null, i * pas * 1000, pas);
      tabloire.suivreBarre({ rms: 0, crete: 0 }, i * pas * 1000, pas);
    }
    releves.plancher = [Math.min(...tabloire.niveauxBandes), Math.min(...tabloire.cretesBandes), tabloire.barreRms, tabloire.barreCrete];
    return releves;
  });
  // (1e-9 under the logarithm: full scale reads 8.7e-9 dB.)
  const proche = (a, b, nom) => assert.ok(Math.abs(a - b) < 1e-6, `${nom}: ${a} ≠ ${b}`);
  proche(r.demi[0], -10, 'a bar 0.5 s after the burst');
  proche(r.demi[1], 0, 'its peak, still held');
  proche(r.demi[2], -10, 'the bar graph\'s RMS');
  proche(r.demi[3], 0, 'the bar graph\'s peak');
  proche(r.tenue[0], 0, 'held for 600 ms');
  // The peak falls from the first frame 600 ms after it was set (frame 36) to frame 90.
  proche(r.fin[0], -30, 'a bar after 1.5 s');
  proche(r.fin[1], -(90 - 36 + 1) * 8 / 60, 'the peak after its fall began');
  proche(r.fin[2], -30, 'the RMS after 1.5 s');
  proche(r.fin[3], -(90 - 36 + 1) * 8 / 60, 'the bar graph\'s peak');
  assert.deepEqual(r.plancher, [-60, -60, -40, -40]);
});

test('the bar graph\'s peak segment and the needle\'s place on the dial', async () => {
  const r = await page.evaluate(() => ({
    segments: [0, -0.01, -20, -39.99, -40, -55].map(tabloire.segmentCrete),
    fractions: [0, -20, 3, 10, -170].map(tabloire.fractionVU),
    signes: [-20, 3, 0].map(tabloire.signe),
    couleurs: ['#abc', '#A1b2C3', ' #a1b2c3 ', 'red', '#abcd', ''].map(tabloire.rgbDe),
  }));
  assert.deepEqual(r.segments, [47, 47, 24, 0, -1, -1]);
  assert.ok(Math.abs(r.fractions[0] - 0.708) < 0.001, `0 VU at ${r.fractions[0]}`);
  assert.ok(Math.abs(r.fractions[1] - 0.0708) < 0.0001, `−20 VU at ${r.fractions[1]}`);
  assert.deepEqual(r.fractions.slice(2), [1, 1, 10 ** (-173 / 20)]);
  assert.deepEqual(r.signes, ['−20', '+3', '0']);
  assert.deepEqual(r.couleurs, [[170, 187, 204], [161, 178, 195], [161, 178, 195], null, null, null]);
});

test('each mode paints where its levels say', async () => {
  const r = await page.evaluate(() => {
    const toile = document.createElement('canvas');
    toile.style.cssText = 'position:fixed;left:0;top:0;width:800px;height:200px';
    document.body.appendChild(toile);
    const ctx = toile.getContext('2d');
    // Painted (the tint's gradient starts at alpha .55), or not at all.
    const allume = (x, y) => ctx.getImageData(Math.round(x), Math.round(y), 1, 1).data[3] > 100;
    const html = document.documentElement;
    html.setAttribute('data-couleur', 'teinte');
    const r = {};
    tabloire.auPlancher();
    tabloire.imageAuRepos = null;
    tabloire.niveauxBandes[21] = -30;
    tabloire.cretesBandes[21] = -6;
    html.setAttribute('data-visu', 'spectre');
    tabloire.peindre(toile);
    const x21 = 21.5 * 20;
    // The bar: 100 px high at -30 dB; its peak marker's top 4 px above -6 dB.
    r.spectre = [allume(x21, 199), allume(x21, 101), allume(x21, 99), allume(x21, 200 - 180 - 3), allume(x21, 200 - 180 - 5),
                 allume(20.5 * 20, 150), allume(x21 + 0.37 * 20, 150)];
    tabloire.auPlancher();
    tabloire.barreCrete = 0;
    tabloire.barreRms = -20;
    html.setAttribute('data-visu', 'bargraphe');
    tabloire.peindre(toile);
    const colonne = 800 / 48;
    const alpha = (s) => ctx.getImageData(Math.round((s + 0.5) * colonne), 116, 1, 1).data[3];
    r.barre = [alpha(0), alpha(23), alpha(24), alpha(46), alpha(47)];
    tabloire.auPlancher();
    html.setAttribute('data-visu', 'aiguille');
    const pointe = (fraction) => {
      const a = -Math.PI / 2 - 0.95 + 1.9 * fraction;
      return [400 + 0.8 * 276 * Math.cos(a), 320 + 0.8 * 276 * Math.sin(a)];
    };
    tabloire.aiguille = 10 ** (-10 / 20);
    tabloire.peindre(toile);
    r.aiguille = [allume(...pointe(0.708)), allume(...pointe(1 - 0.708))];
    tabloire.aiguille = 0;
    tabloire.peindre(toile);
    r.repos = [allume(...pointe(0)), allume(...pointe(0.708))];
    toile.remove();
    tabloire.auPlancher();
    return r;
  });
  assert.deepEqual(r.spectre, [true, true, false, true, false, false, false], 'bar 21 and its marker, nothing beside');
  const [premier, dernierAllume, premierEteint, avantCrete, crete] = r.barre;
  assert.ok(premier > 200 && dernierAllume > 200, `lit up to -20 dBFS: ${r.barre}`);
  assert.ok(premierEteint < 40 && avantCrete < 40, `unlit above: ${r.barre}`);
  assert.ok(crete > 200, `the peak at 0 dBFS lights the last segment: ${r.barre}`);
  assert.deepEqual(r.aiguille, [true, false], '-10 dBFS points at 0 VU');
  assert.deepEqual(r.repos, [true, false], 'no signal: the left end');
});
