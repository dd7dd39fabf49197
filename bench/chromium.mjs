// Debian's Chromium started as the kiosk starts it, with no automation
// attached (a DevTools client keeps copies of every answer and would swell
// the renderer), in a process group of its own, and its processes read from
// /proc; the floor page, a median and a trend: what the benches of the
// browser's cost share.

import { execFileSync, spawn } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pause as attendre } from '../tests/navigateur/outils.mjs';

const TOP = 100;  // clock ticks per second of /proc/<pid>/stat

// Resident KiB, whole and split: pages of files (the program's code, shared
// with its other processes and dropped first when memory runs short) against
// anonymous and shared memory (the heaps, the pictures: what a leak grows).
function memoire(status) {
  const champ = (nom) => Number(new RegExp(`${nom}:\\s+(\\d+)`).exec(status)?.[1] ?? 0);
  return { rss: champ('VmRSS'), fichiers: champ('RssFile'), anonyme: champ('RssAnon') + champ('RssShmem') };
}

// Every process: parent, group, name, command line, CPU seconds, resident KiB.
export function processus() {
  const liste = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const champs = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      liste.set(Number(d), {
        ppid: Number(champs[1]),
        groupe: Number(champs[2]),
        nom: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')),
        ligne: readFileSync(`/proc/${d}/cmdline`, 'utf8'),
        cpu: (Number(champs[11]) + Number(champs[12])) / TOP,
        ...memoire(readFileSync(`/proc/${d}/status`, 'utf8')),
      });
    } catch {
      // gone meanwhile
    }
  }
  return liste;
}

export function descendants(liste, racine) {
  const r = new Set([racine]);
  for (let ajoute = true; ajoute;) {
    ajoute = false;
    for (const [pid, p] of liste) {
      if (!r.has(pid) && r.has(p.ppid)) {
        r.add(pid);
        ajoute = true;
      }
    }
  }
  return r;
}

// (Chromium rewrites its children's command lines as one line.)
export const type = (p) => /--type=([\w-]+)/.exec(p.ligne)?.[1] ?? 'navigateur';

// A renderer of pages, not of the browser's own WebUI (which recent builds
// start even headless); the page's renderer among the browser's processes is
// the largest of them.
export const rendererDePages = (p) => type(p) === 'renderer' && !p.ligne.includes('--top-chrome-webui');
export const rendererDeLaPage = (liste) => liste.filter(rendererDePages).sort((a, b) => b.rss - a.rss)[0];

// The demo the benches run the page on: ready within 20 s, or the bench
// fails.
export async function demoPrete(demo) {
  await Promise.race([demo.prete, attendre(20000).then(() => { throw new Error('la démo ne démarre pas'); })]);
}

// Play or pause the demo's music (one toggle of its playing speaker); the
// bench fails when the server refuses.
export async function basculerMusique(demo) {
  const r = await fetch(`${demo.url}musique`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ commande: 'lecture-pause', lecteur: 'salon' }),
  });
  if (r.status !== 204) throw new Error(`lecture-pause refusée : ${r.status}`);
}

// Every animation and transition of a page off.
export const SANS_ANIMATION = '<style>*, *::before, *::after { animation: none !important; transition: none !important; }</style>';

// The floor: the page as the server rendered it (`texte`, from `url`), with
// no script, no refresh and every animation and transition off, its images
// still from the server. With `animee`, its animations stay on (the sky
// alone, for the benches that tell its share).
export function pageDuPlancher(texte, url, { animee = false } = {}) {
  return texte
    .replace(/<script\b[\s\S]*?<\/script>/gi, '')
    .replace(/<meta http-equiv="refresh"[^>]*>/gi, '')
    .replace(/<head>/i, `<head><base href="${url}">${animee ? '' : SANS_ANIMATION}`)
    .replace(/<html\b/i, '<html data-page="projets"');
}

// The median of some numbers (NaN for none).
export function mediane(v) {
  const t = [...v].sort((a, b) => a - b);
  return t.length === 0 ? NaN : t[Math.floor(t.length / 2)];
}

// Least-squares slope of [x, y] points, y per x.
export function pente(points) {
  const n = points.length;
  const mx = points.reduce((t, [x]) => t + x, 0) / n;
  const my = points.reduce((t, [, y]) => t + y, 0) / n;
  const num = points.reduce((t, [x, y]) => t + (x - mx) * (y - my), 0);
  const den = points.reduce((t, [x]) => t + (x - mx) ** 2, 0);
  return den === 0 ? 0 : num / den;
}

// The browser's processes now, with their pids: the launched process's
// descendants, and those of its process group (the benches start each browser
// as a group's leader) that its parent left behind when it re-ran itself or
// exited first, which init adopted.
export function processusDe(chromium) {
  const liste = processus();
  const tous = descendants(liste, chromium);
  for (const [pid, p] of liste) {
    if (p.groupe === chromium && !tous.has(pid)) for (const d of descendants(liste, pid)) tous.add(d);
  }
  return [...tous].map((pid) => ({ pid, ...liste.get(pid) })).filter((p) => p.nom);
}

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

// The build measured, as the browser names it: figures from two builds do not
// compare.
export function versionDeChromium() {
  try {
    return execFileSync(CHROMIUM, ['--version'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], timeout: 10000 }).trim();
  } catch (erreur) {
    return `version inconnue (${erreur.message})`;
  }
}

// Chromium on `url` at the panel's size; `arreter` kills its whole group and
// removes its profile. With `journal` (a file's path), what its processes
// print goes there, line by line as they print it (V8's traces among it).
export function lancerChromium(url, args = [], { journal = null } = {}) {
  const profil = mkdtempSync(join(tmpdir(), 'banc-kiosque-'));
  const ligne = [
    '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${profil}`, '--window-size=1920,720', ...args, url,
  ];
  // (Line-buffered through stdbuf, which its children inherit by their
  // environment: a renderer killed at the end would lose a full buffer.)
  const sortie = journal === null ? 'ignore' : openSync(journal, 'w');
  const enfant = journal === null
    ? spawn(CHROMIUM, ligne, { stdio: 'ignore', detached: true })
    : spawn('stdbuf', ['-oL', '-eL', CHROMIUM, ...ligne], { stdio: ['ignore', sortie, sortie], detached: true });
  if (sortie !== 'ignore') closeSync(sortie);
  return {
    pid: enfant.pid,
    async arreter() {
      try {
        process.kill(-enfant.pid, 'SIGKILL');
      } catch {
        // gone
      }
      await attendre(500);
      rmSync(profil, { recursive: true, force: true });
    },
  };
}
