// What the screen costs at rest, on the demo with one headless Chromium page
// opened as the kiosk opens it (no automation attached: a DevTools client
// keeps copies of every answer and would swell the renderer): the server's CPU
// share of one core and its resident memory at the start and the end of a
// run, and the same for the page's renderer, the GPU process and the whole
// browser, twice: on the projects page (the music paused, so the idle screen
// stays there) and on the music page (playing, the spectrum drawn from the
// relay's frames).
//
//   node bench/demo.mjs [seconds per page, 300 by default]

import { lancerChromium, processus, processusDe, type } from './chromium.mjs';
import { lancerDemo } from '../tests/demo/lancer.mjs';
import { pause as attendre } from '../tests/navigateur/outils.mjs';

const duree = Number(process.argv[2] ?? 300) * 1000;

// The server, the browser's processes by kind, and the whole browser.
function releve(serveur, chromium) {
  return { serveur: processus().get(serveur), navigateur: processusDe(chromium) };
}

const demo = lancerDemo();
await Promise.race([demo.prete, attendre(20000).then(() => { throw new Error('la démo ne démarre pas'); })]);
const { url } = demo;
const serveur = [...processus()].find(([, p]) => p.ppid === demo.processus.pid && p.nom === 'tabloire')[0];

const musique = (commande) => fetch(`${url}musique`, {
  method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ commande, lecteur: 'salon' }),
});

if ((await musique('lecture-pause')).status !== 204) throw new Error('pause refusée');
const chromium = lancerChromium(url);

async function phase(nom) {
  await attendre(15000);  // settled: the idle screen's page, the stream and the relay open
  const t0 = performance.now();
  const a = releve(serveur, chromium.pid);
  await attendre(duree);
  const secondes = (performance.now() - t0) / 1000;
  const b = releve(serveur, chromium.pid);
  const part = (x, y) => `${((100 * (y - x)) / secondes).toFixed(2)} %`;
  const mio = (k) => `${(k / 1024).toFixed(1)} Mio`;
  console.log(`-- page ${nom}, ${secondes.toFixed(0)} s`);
  console.log(`serveur : CPU ${part(a.serveur.cpu, b.serveur.cpu)} d'un cœur ; RSS ${mio(a.serveur.rss)} au début, ${mio(b.serveur.rss)} à la fin`);
  const avant = new Map(a.navigateur.map((p) => [p.pid, p]));
  const suivis = b.navigateur.filter((p) => avant.has(p.pid)).map((p) => ({ ...p, avant: avant.get(p.pid) }));
  // The page's renderer is the busy one; the others are the browser's own.
  const renderers = suivis.filter((p) => type(p) === 'renderer').sort((x, y) => (y.cpu - y.avant.cpu) - (x.cpu - x.avant.cpu));
  const montrer = (titre, p) => console.log(
    `${titre} : CPU ${part(p.avant.cpu, p.cpu)} ; RSS ${mio(p.avant.rss)} au début, ${mio(p.rss)} à la fin`);
  if (renderers.length > 0) montrer('chromium, renderer de la page', renderers[0]);
  const gpu = suivis.find((p) => type(p) === 'gpu-process');
  if (gpu) montrer('chromium, processus GPU (composition logicielle)', gpu);
  const somme = (l, cle) => l.reduce((t, p) => t + p[cle], 0);
  console.log(`chromium, ses ${suivis.length} processus : CPU ${part(somme(suivis.map((p) => p.avant), 'cpu'), somme(suivis, 'cpu'))}`);
}

try {
  await phase('projets (musique en pause)');
  if ((await musique('lecture-pause')).status !== 204) throw new Error('lecture refusée');
  await phase('musique (en lecture, spectre)');
} finally {
  await chromium.arreter();
  demo.processus.kill('SIGINT');
  await demo.fin;
}
