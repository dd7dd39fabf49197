// The spectrum panel's cost in headless Chromium at 1920 × 720, on the
// vitrine's music page, with the recorded relay frames:
//  a. `bandes` on 2048 and 4096 samples; the real transform inside it
//     (`transformeeReelle`) against fft.js's `realTransform` on the same
//     windowed signal, fft.js being the reference (a devDependency, never
//     shipped);
//  b. a whole picture in each mode: the page's share (`dessiner`: the window,
//     the analysis, the ballistics, the status, the picture posted to the
//     painter) and the painter's, measured here on a canvas of the same size
//     with the same functions (`peindre`, then a one-pixel read of the
//     canvas, which makes the browser draw what it recorded).
// 1,000 samples each (median and p99), after 200 not counted: a frame is one
// sample; a call of the analysis, which is near the clock's step, is timed
// in batches of 10 per sample. The page is cross-origin isolated, so that
// its clock counts in 5 µs.
//
//   node bench/spectre.mjs <page url>

import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

/* global FFT -- in the page: fft.js added to it */

const [adresse] = process.argv.slice(2);
const LOT = 10;  // calls per timed sample of the analysis: one call is near the clock's 5 µs step
if (!adresse) {
  console.error('usage : node bench/spectre.mjs <adresse de la page>');
  process.exit(2);
}

const racineFFT = fileURLToPath(new URL('../node_modules/fft.js', import.meta.url));
const versionFFT = JSON.parse(readFileSync(`${racineFFT}/package.json`, 'utf8')).version;
const sourceFFT = readFileSync(`${racineFFT}/lib/fft.js`, 'utf8');

const navigateur = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
});
const garde = setTimeout(() => {
  console.error('spectre : pas fini au bout de 120 s');
  process.exit(1);
}, 120000);

try {
  const page = await navigateur.newPage({ viewport: { width: 1920, height: 720 } });
  page.on('pageerror', (e) => console.log(`spectre : erreur dans la page : ${e}`));
  await page.route(adresse, async (route) => {
    const reponse = await route.fetch();
    await route.fulfill({
      response: reponse,
      headers: { ...reponse.headers(), 'cross-origin-opener-policy': 'same-origin', 'cross-origin-embedder-policy': 'credentialless' },
    });
  });
  await page.goto(adresse, { waitUntil: 'load' });
  await page.unrouteAll({ behavior: 'wait' });
  if (!(await page.evaluate(() => crossOriginIsolated))) console.log('spectre : page non isolée, horloge au pas de 100 µs');
  // fft.js is a CommonJS module.
  await page.addScriptTag({ content: `window.FFT = (() => { const module = { exports: {} }; ${sourceFFT}\n; return module.exports; })();` });

  const resultats = await page.evaluate(async (LOT) => {
    const centiles = (v) => {
      const t = [...v].sort((a, b) => a - b);
      return { p50: t[Math.floor(t.length / 2)], p99: t[Math.min(t.length - 1, Math.floor((t.length * 99) / 100))] };
    };
    // Each sample times `lot` calls in a row, per call.
    const chronometrer = (n, preparer, mesurer, lot = 1) => {
      const temps = [];
      for (let i = -200; i < n; i++) {
        preparer(i);
        const a = performance.now();
        for (let j = 0; j < lot; j++) mesurer(i * lot + j);
        const d = (performance.now() - a) / lot;
        if (i >= 0) temps.push(d);
      }
      return centiles(temps);
    };
    const octets = new Uint8Array(await (await fetch('/essai/trames')).arrayBuffer());
    const trames = Array.from({ length: octets.length / 1033 }, (_, k) => octets.subarray(k * 1033 + 9, (k + 1) * 1033));
    const fenetre = (i, par) => {
      const f = new Uint8Array(par * 1024);
      for (let k = 0; k < par; k++) f.set(trames[(i + k) % trames.length], k * 1024);
      return f;
    };
    const r = { bandes: {}, transformee: {}, fftjs: {}, images: {} };

    for (const n of [2048, 4096]) {
      const fenetres = Array.from({ length: trames.length }, (_, i) => fenetre(i, n / 1024));
      r.bandes[n] = chronometrer(1000, () => {}, (i) => tabloire.bandes(fenetres[(i + 2000) % fenetres.length], 44100), LOT);
      // The same windowed signal for both transforms.
      const tn = tabloire.tablesPour(n);
      const signaux = fenetres.map((f) => {
        const moyenne = f.reduce((a, v) => a + v, 0) / n;
        return Float64Array.from(f, (v, i) => ((v - moyenne) / 128) * tn.hann[i]);
      });
      r.transformee[n] = chronometrer(1000, () => {}, (i) => tabloire.transformeeReelle(signaux[(i + 2000) % signaux.length], tn), LOT);
      const f = new FFT(n);
      const sortie = f.createComplexArray();
      r.fftjs[n] = chronometrer(1000, () => {}, (i) => f.realTransform(sortie, signaux[(i + 2000) % signaux.length]), LOT);
      // Both transforms agree (bins below n/2).
      tabloire.transformeeReelle(signaux[0], tn);
      f.realTransform(sortie, signaux[0]);
      let ecart = 0;
      for (let k = 0; k < n / 2; k++) ecart = Math.max(ecart, Math.abs(sortie[2 * k] - tn.xr[k]), Math.abs(sortie[2 * k + 1] - tn.xi[k]));
      r.transformee[n].ecart = ecart;
    }

    // A whole frame: the buffer as the relay leaves it, the frames up to now.
    tabloire.couper();
    tabloire.relais.socket = { readyState: 3, close() {}, send() {} };
    tabloire.relais.authentifie = true;
    tabloire.montrer('musique');
    tabloire.noterContact();
    const zone = document.querySelector('[data-zone="spectre"]');
    zone.setAttribute('data-etat', 'joue');
    const toile = zone.querySelector('canvas');  // the painter's, once the first picture is posted
    const copie = document.createElement('canvas');
    copie.style.cssText = `position:fixed;left:0;top:0;width:${toile.clientWidth}px;height:${toile.clientHeight}px`;
    document.body.appendChild(copie);
    const ctx = copie.getContext('2d');
    let t = performance.now();
    for (const [mode, frequence] of [['spectre', 44100], ['spectre', 96000], ['bargraphe', 96000], ['aiguille', 96000]]) {
      for (const peintre of [false, true]) {
        document.documentElement.setAttribute('data-visu', mode);
        tabloire.relais.frequence = frequence;
        const par = frequence <= 50000 ? 2 : 4;
        const ecart = Math.round((1024 * 1e6) / frequence);
        const mesure = chronometrer(1000, (i) => {
          const present = tabloire.tempsRelais();
          tabloire.relais.tampon = [];
          for (let k = par - 1; k >= 0; k--) tabloire.relais.tampon.push({ t: present - k * ecart, e: trames[(i + 200 + par - 1 - k) % trames.length] });
          t += 1000 / 20;  // one picture later
          // The painter's share paints the levels the page's share left.
          if (peintre) tabloire.dessiner(t);
        }, () => {
          if (peintre) {
            tabloire.peindre(copie);
            ctx.getImageData(0, 0, 1, 1);
          } else {
            tabloire.dessiner(t);
          }
        });
        mesure.fenetres = tabloire.relais.derniereFenetre > 0;
        r.images[`${mode} ${par * 1024}, ${peintre ? 'le peintre' : 'la page'}`] = mesure;
      }
    }
    r.toile = [toile.width, toile.height];
    copie.remove();
    return r;
  }, LOT);

  const ms = (c) => `médiane ${c.p50.toFixed(3)} ms, p99 ${c.p99.toFixed(3)} ms`;
  for (const n of [2048, 4096]) {
    console.log(`bandes ${n} échantillons : ${ms(resultats.bandes[n])} (par appel, lots de ${LOT})`);
    const a = resultats.transformee[n];
    const b = resultats.fftjs[n];
    console.log(`  transformée réelle ${n} : ${ms(a)} ; fft.js ${versionFFT} realTransform : ${ms(b)} ; rapport des médianes ${(a.p50 / b.p50).toFixed(2)} (écart ${a.ecart.toExponential(1)})`);
  }
  console.log(`une image entière (toile de ${resultats.toile.join(' × ')} pixels) :`);
  for (const [nom, c] of Object.entries(resultats.images)) console.log(`  ${nom.padEnd(27)} ${ms(c)}`);
} finally {
  clearTimeout(garde);
  await navigateur.close();
}
