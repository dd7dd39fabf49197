// What the screen costs at rest, on the demo with one headless Chromium page:
// the server's CPU share of one core and its resident memory at the start and
// the end of a run, and the same for the browser's renderer, twice: on the
// projects page (the music paused, so the idle screen stays there) and on the
// music page (playing, the spectrum drawn from the relay's frames).
//
//   node bench/demo.mjs [seconds per page, 300 by default]

import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import net from 'node:net';
import { createInterface } from 'node:readline';

const duree = Number(process.argv[2] ?? 300) * 1000;
const attendre = (ms) => new Promise((r) => setTimeout(r, ms));
const TOP = 100;  // clock ticks per second of /proc/<pid>/stat

function portLibre() {
  return new Promise((resoudre) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resoudre(port));
    });
  });
}

// CPU seconds (user + system) and resident KiB of a process.
function mesureProcessus(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const champs = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const cpu = (Number(champs[11]) + Number(champs[12])) / TOP;
  const rss = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  return { cpu, rss };
}

function enfantDe(parent, nom) {
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === parent && stat.includes(`(${nom})`)) return Number(d);
    } catch {
      // gone meanwhile
    }
  }
  throw new Error(`pas de processus ${nom} sous ${parent}`);
}

const [port, portMachines] = [await portLibre(), await portLibre()];
const url = `http://127.0.0.1:${port}/`;
const demo = spawn(process.execPath, ['demo/demo.mjs'], {
  env: { ...process.env, ADRESSE: `127.0.0.1:${port}`, ADRESSE_MACHINES: `127.0.0.1:${portMachines}` },
  stdio: ['ignore', 'pipe', 'ignore'],
  detached: true,  // a group of its own: what it started goes with it, whatever happens
});
await new Promise((resoudre, rejeter) => {
  const minuterie = setTimeout(() => rejeter(new Error('la démo ne démarre pas')), 20000);
  createInterface({ input: demo.stdout }).on('line', (l) => {
    if (l.startsWith('démo prête')) {
      clearTimeout(minuterie);
      resoudre();
    }
  });
});
const serveur = enfantDe(demo.pid, 'tabloire');

const navigateur = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
});
const cdp = await navigateur.newBrowserCDPSession();
const page = await navigateur.newPage({ viewport: { width: 1920, height: 720 } });

// The browser's processes: kind, CPU seconds, resident KiB.
async function mesureNavigateur() {
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
  const mesures = new Map();
  for (const p of processInfo) {
    let rss = 0;
    try {
      rss = mesureProcessus(p.id).rss;
    } catch {
      // gone meanwhile
    }
    mesures.set(p.id, { type: p.type, cpu: p.cpuTime, rss });
  }
  return mesures;
}

const musique = (commande) => fetch(`${url}musique`, {
  method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ commande, lecteur: 'salon' }),
});

async function phase(nom, preparer) {
  await preparer();
  await attendre(10000);  // settled: the page at rest, the stream and the relay open
  const t0 = performance.now();
  const s0 = mesureProcessus(serveur);
  const n0 = await mesureNavigateur();
  await attendre(duree);
  const secondes = (performance.now() - t0) / 1000;
  const s1 = mesureProcessus(serveur);
  const n1 = await mesureNavigateur();
  const affichee = await page.evaluate(() => document.documentElement.getAttribute('data-page'));
  const pourcent = (a, b) => `${((100 * (b - a)) / secondes).toFixed(2)} %`;
  const mio = (k) => `${(k / 1024).toFixed(1)} Mio`;
  console.log(`-- page ${nom} (affichée : ${affichee}), ${secondes.toFixed(0)} s`);
  console.log(`serveur : CPU ${pourcent(s0.cpu, s1.cpu)} d'un cœur ; RSS ${mio(s0.rss)} au début, ${mio(s1.rss)} à la fin`);
  // Every process of the browser; the page's renderer is the busy one.
  for (const [pid, b] of n1) {
    const a = n0.get(pid) ?? { cpu: 0, rss: 0 };
    if (b.type === 'renderer' || b.cpu - a.cpu > 0.01 * secondes) {
      console.log(`chromium ${b.type} ${pid} : CPU ${pourcent(a.cpu, b.cpu)} ; RSS ${mio(a.rss)} au début, ${mio(b.rss)} à la fin`);
    }
  }
}

try {
  await phase('projets', async () => {
    if ((await musique('lecture-pause')).status !== 204) throw new Error('pause refusée');
    await page.goto(url, { waitUntil: 'load' });
    await page.evaluate(() => montrer('projets'));
  });
  await phase('musique', async () => {
    if ((await musique('lecture-pause')).status !== 204) throw new Error('lecture refusée');
    await page.evaluate(() => montrer('musique'));
  });
} finally {
  await navigateur.close();
  demo.kill('SIGINT');
  await new Promise((r) => demo.once('exit', r));
}
