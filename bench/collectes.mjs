// What sets the band of the screen's renderer at rest: V8's full collections
// of the heap the refreshes fill (the parsed pages, on Blink's heap, which V8
// collects with its own as one). For each pace of the workstation's pushes
// (1, 2 and 4 s), the live projects page, the music paused, in a Chromium
// started as the kiosk starts it plus V8's trace of its collections
// (`--trace-gc-nvp`, `--trace-incremental-marking`): the renderer's memory
// every second and, after its first 90 s, each full collection of the page's
// heap, what started its marking (in V8's words: "task" when the heap nears
// its limit, "global allocation limit" when it reaches it, "memory reducer"),
// the heap before and after it and the limit it set for the next; then the
// rise of the renderer's memory from one collection to the next. If the rise
// follows the limit's step and not the pace, less garbage per minute only
// spaces the collections out; and what the collections keep, followed over
// a long run, says whether the page's own heap grows.
//
//   node bench/collectes.mjs [minutes per pace, 6 by default] [pace in ms …]

import { closeSync, fstatSync, mkdtempSync, openSync, readSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { basculerMusique, demoPrete, lancerChromium, mediane, processusDe, rendererDeLaPage, versionDeChromium } from './chromium.mjs';
import { lancerDemo } from '../tests/demo/lancer.mjs';
import { pause as attendre } from '../tests/navigateur/outils.mjs';

const minutes = Number(process.argv[2] ?? 6);
const PAS = process.argv.length > 3 ? process.argv.slice(3).map(Number) : [1000, 2000, 4000];
const REGLE = 90;  // s: the page loaded, and the memory reducer's collections of a fresh page done
const TRACE = '--js-flags=--trace-gc-nvp --trace-incremental-marking';

const mo = (octets) => (octets / 1e6).toFixed(1);
const mio = (kio) => (kio / 1024).toFixed(1);

// V8's lines for one process, each with the second of the run it was read in:
// a full collection ("gc":"mc") with its sizes, and the start of a marking
// with its cause ("Start (global allocation limit): …").
function lireTrace(texte, pid, vu) {
  const prefixe = `[${pid}:`;
  const lignes = texte.split('\n').filter((l) => l.startsWith(prefixe));
  const collectes = [];
  const causes = [];
  for (const l of lignes) {
    const nvp = /GC: (\{.*\})\s*$/.exec(l);
    if (nvp !== null) {
      const gc = JSON.parse(nvp[1]);
      if (gc.gc === 'mc') collectes.push({ ...gc, s: vu });
      continue;
    }
    const debut = /\[IncrementalMarking\] Start \(([^)]*)\)/.exec(l);
    if (debut !== null) causes.push({ cause: debut[1], s: vu });
  }
  return { collectes, causes };
}

async function mesurer(pas, dossier) {
  const demo = lancerDemo({ DEMO_POUSSEE_MS: String(pas) });
  let chromium = null;
  let trace = null;  // the journal, open for reading
  try {
    await demoPrete(demo);
    await basculerMusique(demo);  // paused
    await attendre(2500);
    const journal = join(dossier, `chromium-${pas}.txt`);
    chromium = lancerChromium(demo.url, [TRACE], { journal });
    const t0 = performance.now();
    const releves = [];  // { s, rss, anonyme: KiB }
    let pid = null;
    trace = openSync(journal, 'r');
    let lu = 0;  // of the journal, in bytes
    const collectes = [];
    const causes = [];
    for (let k = 1; k <= minutes * 60; k++) {
      await attendre(Math.max(0, t0 + k * 1000 - performance.now()));
      const p = pid === null ? (k >= 5 ? rendererDeLaPage(processusDe(chromium.pid)) : undefined)
        : processusDe(chromium.pid).find((q) => q.pid === pid);
      if (p === undefined) {
        if (pid !== null) throw new Error('le renderer de la page a disparu');
        continue;
      }
      pid = p.pid;
      // Only what was printed since the last reading, in whole lines.
      const neuf = Buffer.alloc(Math.max(0, fstatSync(trace).size - lu));
      const n = readSync(trace, neuf, 0, neuf.length, lu);
      const fin = neuf.subarray(0, n).lastIndexOf(0x0a) + 1;
      const lues = lireTrace(neuf.subarray(0, fin).toString('utf8'), pid, k);
      lu += fin;
      if (k < REGLE) continue;
      collectes.push(...lues.collectes);
      causes.push(...lues.causes);
      releves.push({ s: k, rss: p.rss, anonyme: p.anonyme });
    }
    return { pas, collectes, causes, releves };
  } finally {
    if (trace !== null) closeSync(trace);
    await chromium?.arreter();
    demo.processus.kill('SIGINT');
    await Promise.race([demo.fin, attendre(10000).then(() => demo.tuer())]);
  }
}

function rapport({ pas, collectes, causes, releves }) {
  const duree = releves.length;
  const ecarts = collectes.slice(1).map((c, i) => c.s - collectes[i].s);
  const tally = new Map();
  for (const { cause } of causes) tally.set(cause, (tally.get(cause) ?? 0) + 1);
  // From one collection to the next: how far the renderer's memory rose.
  const dents = collectes.slice(1).map((c, i) => {
    const entre = releves.filter((r) => r.s >= collectes[i].s && r.s <= c.s).map((r) => r.anonyme);
    return entre.length < 2 ? NaN : Math.max(...entre) - Math.min(...entre);
  }).filter((d) => !Number.isNaN(d));
  const champ = (nom) => releves.map((r) => r[nom]);
  const ecart = (v) => Math.max(...v) - Math.min(...v);
  console.log(`une poussée toutes les ${pas / 1000} s : ${collectes.length} collecte(s) complète(s) en ${(duree / 60).toFixed(1)} min` +
    (ecarts.length > 0 ? `, une toutes les ${mediane(ecarts)} s (médiane)` : ''));
  console.log(`  lancées par : ${[...tally].map(([c, n]) => `${c} ${n}`).join(', ') || '—'}`);
  if (collectes.length > 0) {
    const avant = mediane(collectes.map((c) => c.start_global_consumed_size));
    const apres = mediane(collectes.map((c) => c.end_global_consumed_size));
    const limite = mediane(collectes.map((c) => c.global_allocation_limit));
    console.log(`  tas unifié (V8 et Blink), médianes : ${mo(avant)} Mo avant, ${mo(apres)} Mo après, ` +
      `limite posée ensuite ${mo(limite)} Mo (un pas de ${mo(limite - apres)} Mo) ; le tas de V8 seul ` +
      `${mo(mediane(collectes.map((c) => c.start_object_size)))} → ${mo(mediane(collectes.map((c) => c.end_object_size)))} Mo`);
    // By thirds, in medians: now and then a collection keeps a few MB more,
    // which the next one frees.
    const garde = collectes.map((c) => c.end_global_consumed_size);
    const tiers = Math.max(1, Math.floor(garde.length / 3));
    console.log(`  ce que les collectes gardent, médianes : ${mo(mediane(garde.slice(0, tiers)))} Mo au premier tiers, ` +
      `${mo(mediane(garde.slice(-tiers)))} Mo au dernier (de ${mo(Math.min(...garde))} à ${mo(Math.max(...garde))} Mo)`);
  }
  const dent = dents.length === 0 ? '—' : `${mio(mediane(dents))} Mio (médiane de ${dents.length})`;
  console.log(`  renderer : mémoire anonyme et partagée, montée d'une collecte à la suivante ${dent} ; ` +
    `sur toute la fenêtre, écart RSS ${mio(ecart(champ('rss')))} Mio, anonyme ${mio(ecart(champ('anonyme')))} Mio`);
}

const dossier = mkdtempSync(join(tmpdir(), 'banc-collectes-'));
try {
  console.log(versionDeChromium());
  console.log(`renderer de la page des projets au repos, de ${REGLE} s à ${minutes} min, relevé chaque seconde ; ` +
    `collectes de V8 lues dans sa trace (${TRACE}) :`);
  for (const pas of PAS) rapport(await mesurer(pas, dossier));
} finally {
  rmSync(dossier, { recursive: true, force: true });
}
