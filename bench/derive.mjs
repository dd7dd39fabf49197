// Whether the screen's renderer drifts over hours, and whose drift it is: a
// blank page, the floor (the projects page with no script and no animation)
// and the live projects page at rest (the music paused, a push every 2 s, its
// reload every 30 minutes), each in a Chromium of its own started as the kiosk
// starts it, side by side over the same hours. Each renderer's anonymous and
// shared memory (its heaps and pictures: what a leak grows) is read every
// 10 s; the table gives its median over each 10 minutes, which the
// collector's teeth move little, and the trend is the slope of those medians
// from the 20th minute on, the windows that hold a reload left out. A drift
// that the blank page and the floor share is the browser's own; one that only
// the live page shows is the page's.
//
// With `variantes`, three more pages run beside them, each the live page less
// one of its activities, to tell which of them grows it: `animée` the live
// markup with its animations and no script (the sky alone), `immobile` the
// live page with every animation off (the pushes and merges alone), `calme`
// the live page of a second demo that pushes the working state once an hour
// (the clock's, the host's and the weather's changes alone). The last two
// reach their demo through a relay that counts the page's fetches of /.
//
//   node bench/derive.mjs [minutes, 120 by default] [variantes]

import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { SANS_ANIMATION, basculerMusique, demoPrete, lancerChromium, mediane, pageDuPlancher, pente, processusDe, rendererDeLaPage, versionDeChromium } from './chromium.mjs';
import { lancerDemo } from '../tests/demo/lancer.mjs';
import { pause as attendre } from '../tests/navigateur/outils.mjs';

const minutes = Number(process.argv[2] ?? 120);
const variantes = process.argv[3] === 'variantes';
const RELEVE = 10;  // s
const FENETRE = 10;  // min
const REGLE = 20;  // min: the trend counts from here, once the heaps and the code are in
const RECHARGE = 30;  // min: the live page's own reload (its refresh meta)

async function demarrer(demo) {
  await demoPrete(demo);
  await basculerMusique(demo);  // paused
}

// A relay in front of a demo: every request passed on as it came, the
// answers too (the event stream as it flows); the page itself, changed by
// `changer` when given, and its fetches counted.
async function relayer(url, changer = (t) => t) {
  const cible = new URL(url);
  const relais = { pages: 0 };
  relais.serveur = createServer((req, res) => {
    const page = req.method === 'GET' && req.url === '/';
    if (page) relais.pages += 1;
    const amont = request({ host: cible.hostname, port: cible.port, method: req.method, path: req.url, headers: req.headers }, (r) => {
      if (!page || r.statusCode !== 200) {
        res.writeHead(r.statusCode, r.headers);
        r.pipe(res);
        return;
      }
      const morceaux = [];
      r.on('data', (m) => morceaux.push(m));
      r.on('end', () => {
        const corps = Buffer.from(changer(Buffer.concat(morceaux).toString('utf8')));
        res.writeHead(200, { ...r.headers, 'content-length': corps.length });
        res.end(corps);
      });
    });
    amont.on('error', () => res.destroy());
    res.on('close', () => amont.destroy());
    req.pipe(amont);
  });
  await new Promise((r) => relais.serveur.listen(0, '127.0.0.1', r));
  relais.url = `http://127.0.0.1:${relais.serveur.address().port}/`;
  relais.fermer = () => { relais.serveur.closeAllConnections(); relais.serveur.close(); };
  return relais;
}

const demo = lancerDemo();
const demoCalme = variantes ? lancerDemo({ DEMO_POUSSEE_MS: String(3600 * 1000) }) : null;
const dossier = mkdtempSync(join(tmpdir(), 'banc-derive-'));
const cas = [];
const relais = [];
try {
  await demarrer(demo);
  if (demoCalme !== null) await demarrer(demoCalme);
  await attendre(2500);  // the paused state pushed and rendered
  const { url } = demo;
  const vivante = await (await fetch(url)).text();
  const plancher = join(dossier, 'plancher.html');
  writeFileSync(plancher, pageDuPlancher(vivante, url));
  const pages = [['vide', 'about:blank'], ['plancher', pathToFileURL(plancher).href], ['vivante', url]];
  if (variantes) {
    const animee = join(dossier, 'animee.html');
    writeFileSync(animee, pageDuPlancher(vivante, url, { animee: true }));
    relais.push(await relayer(url, (t) => t.replace(/<head>/i, `<head>${SANS_ANIMATION}`)));
    relais.push(await relayer(demoCalme.url));
    pages.push(['animée', pathToFileURL(animee).href], ['immobile', relais[0].url], ['calme', relais[1].url]);
  }
  for (const [nom, adresse] of pages) {
    cas.push({ nom, chromium: lancerChromium(adresse), pid: null, releves: [] });
  }
  console.log(versionDeChromium());
  console.log(`mémoire anonyme et partagée du renderer de chaque page, ${minutes} min, relevée toutes les ${RELEVE} s ; ` +
    `médianes par ${FENETRE} min (Mio), * : la page vivante s'y est rechargée :`);
  console.log(`${'minutes'.padEnd(10)}${cas.map((c) => c.nom.padStart(10)).join('')}`);
  const t0 = performance.now();
  let fenetre = 0;
  const ligne = (k) => {
    const debut = k * FENETRE * 60;
    const medianes = cas.map((c) => {
      const v = c.releves.filter((r) => r.s >= debut && r.s < debut + FENETRE * 60).map((r) => r.anonyme);
      return v.length === 0 ? NaN : mediane(v) / 1024;
    });
    const r = RECHARGE * 60;
    const recharge = debut > 0 && Math.ceil(debut / r) * r < debut + FENETRE * 60 ? '*' : ' ';
    console.log(`${`${k * FENETRE}–${(k + 1) * FENETRE}${recharge}`.padEnd(10)}${medianes.map((m) => m.toFixed(1).padStart(10)).join('')}`);
    // A window that holds the reload is left out of the trend: its old page
    // freed and its new one built pull the median down once.
    if (recharge === ' ') cas.forEach((c, i) => { (c.medianes ??= []).push([(debut + FENETRE * 30) / 3600, medianes[i]]); });
  };
  for (let k = 1; k * RELEVE <= minutes * 60; k++) {
    await attendre(Math.max(0, t0 + k * RELEVE * 1000 - performance.now()));
    const s = (performance.now() - t0) / 1000;
    for (const c of cas) {
      const liste = processusDe(c.chromium.pid);
      c.pid ??= rendererDeLaPage(liste)?.pid ?? null;
      const p = liste.find((q) => q.pid === c.pid);
      if (p !== undefined) c.releves.push({ s, anonyme: p.anonyme });
      else if (c.pid !== null) throw new Error(`le renderer de la page ${c.nom} a disparu`);
    }
    if (s >= (fenetre + 1) * FENETRE * 60) ligne(fenetre++);
  }
  const tendances = cas.map((c) => {
    const points = (c.medianes ?? []).filter(([h, m]) => h * 60 >= REGLE && !Number.isNaN(m));
    return `${c.nom} ${points.length < 2 ? '—' : `${pente(points) >= 0 ? '+' : ''}${pente(points).toFixed(2)} Mio/h`}`;
  });
  console.log(`tendance de ${REGLE} min à la fin (pente des médianes, sans les fenêtres *) : ${tendances.join(', ')}`);
  if (variantes) {
    console.log(`pages demandées par minute : immobile ${(relais[0].pages / minutes).toFixed(1)}, calme ${(relais[1].pages / minutes).toFixed(1)}`);
  }
} finally {
  for (const c of cas) await c.chromium.arreter();
  for (const r of relais) r.fermer();
  rmSync(dossier, { recursive: true, force: true });
  for (const d of [demo, demoCalme].filter((x) => x !== null)) {
    d.processus.kill('SIGINT');
    await Promise.race([d.fin, attendre(10000).then(() => d.tuer())]);
  }
}
