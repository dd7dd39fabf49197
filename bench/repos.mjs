// What the screen's browser costs on the demo, each case in a Chromium of its
// own started as the kiosk starts it: CPU of all its processes over 30 s
// after 8 s of settling, as a share of one core, for a blank page, the floor
// (the projects page's markup saved with no script and every animation off),
// the live projects page at rest (the music paused, a push every 2 s) and the
// live music page playing with its spectrum; then the renderer's resident
// memory on the projects page at rest, from the start to `minutes`: what it
// grows while it warms up, and its trend and spread over the last 10 minutes.
//
//   node bench/repos.mjs [minutes, 20 by default]

import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { basculerMusique, demoPrete, lancerChromium, pageDuPlancher, pente, processusDe, rendererDePages, versionDeChromium } from './chromium.mjs';
import { lancerDemo } from '../tests/demo/lancer.mjs';
import { pause as attendre } from '../tests/navigateur/outils.mjs';

const minutes = Number(process.argv[2] ?? 20);
const REPOS = 8000;
const FENETRE = 30000;

const cpuDe = (liste) => liste.reduce((t, p) => t + p.cpu, 0);
const mio = (k) => `${(k / 1024).toFixed(1)} Mio`;
// The memory's settled window: the last minutes of the run, at most 10, after
// at least as many of warming up.
const POSE = Math.min(10, minutes / 2);

// The page's renderer: the busiest over the window.
function renderer(avant, apres) {
  const debut = new Map(avant.map((p) => [p.pid, p.cpu]));
  return apres.filter((p) => rendererDePages(p) && debut.has(p.pid))
    .sort((x, y) => (y.cpu - debut.get(y.pid)) - (x.cpu - debut.get(x.pid)))[0];
}

// CPU share of one core over the window; the browser is left running when
// `garder` (for the memory).
async function mesurer(url, garder = false) {
  const chromium = lancerChromium(url);
  await attendre(REPOS);
  const t0 = performance.now();
  const avant = processusDe(chromium.pid);
  await attendre(FENETRE);
  const apres = processusDe(chromium.pid);
  const secondes = (performance.now() - t0) / 1000;
  // A process gone within the window counts for nothing, one born for all it did.
  const part = (100 * (cpuDe(apres) - cpuDe(avant.filter((p) => apres.some((q) => q.pid === p.pid))))) / secondes;
  const r = renderer(avant, apres);
  if (!garder) await chromium.arreter();
  return { part, chromium, renderer: r };
}

const demo = lancerDemo();
await demoPrete(demo);
const { url } = demo;

const dossier = mkdtempSync(join(tmpdir(), 'banc-repos-'));
try {
  await basculerMusique(demo);  // paused
  await attendre(2500);  // the paused state pushed and rendered
  // The floor: the projects page as rendered now, still, its images from the demo.
  const plancher = join(dossier, 'plancher.html');
  writeFileSync(plancher, pageDuPlancher(await (await fetch(url)).text(), url));

  const lignes = [];
  const noter = (nom, m) => {
    lignes.push([nom, m.part]);
    console.log(`${nom.padEnd(44)} ${m.part.toFixed(1).padStart(5)} % d'un cœur`);
  };
  console.log(versionDeChromium());
  console.log(`CPU de tous les processus de Chromium, ${FENETRE / 1000} s après ${REPOS / 1000} s de repos :`);
  noter('page vide', await mesurer('about:blank'));
  const sol = await mesurer(pathToFileURL(plancher).href);
  noter('plancher (sans script ni animation)', sol);
  const projets = await mesurer(url, true);
  noter('projets au repos (musique en pause)', projets);
  const debutRSS = projets.renderer.rss;
  await projets.chromium.arreter();
  await basculerMusique(demo);  // playing
  noter('musique en lecture, spectre', await mesurer(url));
  const cible = 3 * Math.max(sol.part, 1.5);
  // The target is in a share of one core: three floors, the floor counted at
  // least 1.5 % (it moves from run to run); the ratio alone says little when
  // the floor is far under that.
  console.log(`projets au repos : ${projets.part.toFixed(1)} %, ${(projets.part / sol.part).toFixed(1)} × le plancher ` +
    `(cible : au plus ${cible.toFixed(1)} %, 3 × le plancher compté au moins 1,5 %)`);

  // Memory at rest: a browser of its own on the projects page, read every
  // 10 s. A fresh renderer grows for its first minutes: each refresh parses a
  // whole page, and the collected heaps reach the size their collections then
  // keep; after a few hundred merges some 4 MiB more of the program's code is
  // read in (its optimising compiler's, by the look of it). A leak shows after
  // that, in the last minutes.
  await basculerMusique(demo);  // paused
  const chromium = lancerChromium(url);
  const t0 = performance.now();
  await attendre(REPOS);
  const premier = processusDe(chromium.pid);
  const releves = [];  // { s: since the start, rss, fichiers, anonyme: KiB }
  let pid = null;
  try {
    for (let k = 1; k * 10000 <= minutes * 60000; k++) {
      await attendre(Math.max(0, t0 + REPOS + k * 10000 - performance.now()));
      const liste = processusDe(chromium.pid);
      if (pid === null) pid = renderer(premier, liste)?.pid ?? null;
      const p = liste.find((q) => q.pid === pid);
      if (p) releves.push({ s: (performance.now() - t0) / 1000, rss: p.rss, fichiers: p.fichiers, anonyme: p.anonyme });
    }
  } finally {
    await chromium.arreter();  // whatever ends the readings: no browser left behind
  }
  if (releves.length === 0) throw new Error('le renderer des projets a disparu');
  const r0 = premier.find((p) => p.pid === pid);
  const dernier = releves[releves.length - 1];
  const temps = (s) => (s < 60 ? `${s.toFixed(0)} s` : `${(s / 60).toFixed(0)} min`);
  const debutPose = dernier.s - 60 * POSE;
  const finMiseEnRoute = releves.filter((r) => r.s <= debutPose + 5).pop() ?? releves[0];
  console.log(`renderer des projets au repos, ${minutes} min (au repos d'un premier navigateur : ${mio(debutRSS)}) :`);
  console.log(`  RSS ${mio(r0.rss)} à ${temps(REPOS / 1000)}, ${mio(finMiseEnRoute.rss)} à ${temps(finMiseEnRoute.s)}, ` +
    `${mio(dernier.rss)} à ${temps(dernier.s)}`);
  const ecart = (a, b, champ) => {
    const d = (b[champ] - a[champ]) / 1024;
    return `${d >= 0 ? '+' : ''}${d.toFixed(1)}`;
  };
  console.log(`  mise en route, de ${temps(REPOS / 1000)} à ${temps(finMiseEnRoute.s)} : ${ecart(r0, finMiseEnRoute, 'rss')} Mio, ` +
    `dont ${ecart(r0, finMiseEnRoute, 'fichiers')} Mio de pages de fichiers (le code du programme) et ` +
    `${ecart(r0, finMiseEnRoute, 'anonyme')} Mio de mémoire anonyme`);
  // Flat is read on the trend: the settled renderer swings by one step of
  // V8's collections, some 6 MiB whatever the pace of the pushes
  // (bench/collectes.mjs), which a page that parses what it merges cannot go
  // under; a leak shows as a trend over the window.
  const pose = releves.filter((r) => r.s >= debutPose - 5);
  if (pose.length >= 2) {
    const resume = (champ) => {
      const v = pose.map((r) => r[champ]);
      const parMinute = (pente(pose.map((r) => [r.s, r[champ]])) * 60) / 1024;
      const tendance = parMinute * POSE;
      return `tendance ${tendance >= 0 ? '+' : ''}${tendance.toFixed(1)} Mio (pente ${parMinute.toFixed(2)} Mio/min), ` +
        `écart ${((Math.max(...v) - Math.min(...v)) / 1024).toFixed(1)} Mio`;
    };
    console.log(`  les ${POSE} dernières minutes, de ${temps(pose[0].s)} à ${temps(dernier.s)} : RSS ${resume('rss')} ` +
      `(cible : à plat à 5 Mio près, la tendance ; l'écart est celui des dents des collectes) ; ` +
      `mémoire anonyme ${resume('anonyme')}`);
  }
} finally {
  rmSync(dossier, { recursive: true, force: true });
  demo.processus.kill('SIGINT');
  await demo.fin;
}
