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
//   node bench/derive.mjs [minutes, 120 by default]

import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { lancerChromium, mediane, pageDuPlancher, pente, processusDe, rendererDeLaPage, versionDeChromium } from './chromium.mjs';
import { lancerDemo } from '../tests/demo/lancer.mjs';
import { pause as attendre } from '../tests/navigateur/outils.mjs';

const minutes = Number(process.argv[2] ?? 120);
const RELEVE = 10;  // s
const FENETRE = 10;  // min
const REGLE = 20;  // min: the trend counts from here, once the heaps and the code are in
const RECHARGE = 30;  // min: the live page's own reload (its refresh meta)


const demo = lancerDemo();
const dossier = mkdtempSync(join(tmpdir(), 'banc-derive-'));
const cas = [];
try {
  await Promise.race([demo.prete, attendre(20000).then(() => { throw new Error('la démo ne démarre pas'); })]);
  const { url } = demo;
  const pause = await fetch(`${url}musique`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ commande: 'lecture-pause', lecteur: 'salon' }),
  });
  if (pause.status !== 204) throw new Error('pause refusée');
  await attendre(2500);  // the paused state pushed and rendered
  const plancher = join(dossier, 'plancher.html');
  writeFileSync(plancher, pageDuPlancher(await (await fetch(url)).text(), url));

  for (const [nom, adresse] of [['vide', 'about:blank'], ['plancher', pathToFileURL(plancher).href], ['vivante', url]]) {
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
} finally {
  for (const c of cas) await c.chromium.arreter();
  rmSync(dossier, { recursive: true, force: true });
  demo.processus.kill('SIGINT');
  await Promise.race([demo.fin, attendre(10000).then(() => demo.tuer())]);
}
