// What the browser tests share: free loopback ports, the real server started
// as a process, Debian's Chromium, a page at the panel's size that records
// its uncaught errors, and polling from outside the page (the page's own
// timers may be under a test clock).

import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { chromium } from 'playwright-core';

export const executable = process.env.TABLOIRE_EXECUTABLE ?? 'build/tabloire';

// A free loopback port, for the benchmarks, which run alone: the tests start
// the server on port 0 and read back the port it names.
export function portLibre() {
  return new Promise((resoudre, rejeter) => {
    const s = createServer();
    s.once('error', rejeter);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resoudre(port));
    });
  });
}

// Starts the server on this port (0: one the system chooses) with this
// environment (every source unreachable unless said otherwise) and waits for
// its listening line (5 s at most). The process it gives has the ports its
// lines name: `port`, and `portMachines` when it opened one.
export async function demarrerServeur(port = 0, env = {}) {
  const serveur = spawn(executable, [], {
    env: {
      PATH: process.env.PATH,
      ADRESSE: `127.0.0.1:${port}`,
      ADRESSE_MACHINES: '',
      METEO: '',
      METEO_PREVISIONS: 'http://127.0.0.1:1',
      METEO_GEOCODAGE: 'http://127.0.0.1:1',
      MUSIC_ASSISTANT: 'http://127.0.0.1:1',
      ...env,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let journal = '';
  await new Promise((resoudre, rejeter) => {
    const delai = setTimeout(() => rejeter(new Error(`le serveur n'écoute pas : ${journal}`)), 5000);
    serveur.stderr.on('data', (morceau) => {
      journal += morceau;
      // The machines' line comes first, the HTTP port's last.
      const http = / tabloire \S+ écoute sur .*:(\d+)\n/.exec(journal);
      if (http === null) return;
      serveur.port = Number(http[1]);
      const machines = / machines : écoute sur .*:(\d+)\n/.exec(journal);
      if (machines !== null) serveur.portMachines = Number(machines[1]);
      clearTimeout(delai);
      resoudre();
    });
    serveur.once('exit', (code) => {
      clearTimeout(delai);
      rejeter(new Error(`le serveur s'est arrêté (${code}) : ${journal}`));
    });
  });
  return serveur;
}

// Stops a server process and waits for its end.
export async function arreterServeur(serveur, signal = 'SIGTERM') {
  if (serveur.exitCode !== null || serveur.signalCode !== null) return;
  const fin = new Promise((resoudre) => serveur.once('exit', resoudre));
  serveur.kill(signal);
  await fin;
}

export function lancerNavigateur() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// A new page in its own context (its own storage and clock); `erreurs` gathers
// the page's uncaught exceptions and its console errors, but for the failed
// loads and WebSocket handshakes that the tests cause on purpose (most fake
// music servers have no visualiser relay) and the browser's own /favicon.ico.
export async function ouvrirPage(navigateur, options = {}) {
  const contexte = await navigateur.newContext({ viewport: { width: 1920, height: 720 } });
  const page = await contexte.newPage();
  const erreurs = [];
  page.on('pageerror', (e) => erreurs.push(String(e)));
  page.on('console', (m) => {
    if (m.type() !== 'error' || /^(Failed to load resource|WebSocket connection to)/.test(m.text())) return;
    if (m.location().url.endsWith('/favicon.ico')) return;
    erreurs.push(m.text());
  });
  // The page's clock stands still from its first line: the test moves it.
  if (options.horloge) {
    await page.clock.install({ time: Date.now() });
    await page.clock.pauseAt(Date.now() + 1000);
    // The test clock fires each animation frame after a real pause of about
    // 4 ms, so that a minute of page time takes 16 s: a test that does not
    // look at the spectrum's animation does without it.
    if (!options.animation) await page.addInitScript(() => { window.requestAnimationFrame = () => 0; });
  }
  const fermer = async () => {
    // A route may still be answering (a stream held open, a refresh): let it go.
    await page.unrouteAll({ behavior: 'ignoreErrors' });
    await contexte.close();
  };
  return { page, erreurs, fermer };
}

// An init script (run in the page before its own script): counts the
// spectrum's pictures in window.peintures, each image posted to its painter
// or each clear of a canvas the page paints itself (an engine without worker
// canvases).
export function compterPeintures() {
  window.peintures = 0;
  const poster = Worker.prototype.postMessage;
  Worker.prototype.postMessage = function compterImage(message, ...reste) {
    if (message?.image !== undefined) window.peintures += 1;
    return poster.call(this, message, ...reste);
  };
  const effacer = CanvasRenderingContext2D.prototype.clearRect;
  CanvasRenderingContext2D.prototype.clearRect = function compterEffacement(...a) {
    window.peintures += 1;
    return effacer.apply(this, a);
  };
}

// Polls `fonction` in the page until it returns something truthy (5 s at most).
export function attendre(page, fonction, argument, delai = 5000) {
  return sonder(() => page.evaluate(fonction, argument), fonction, delai);
}

// Polls a condition on this side (5 s at most).
export function attendreQue(condition, delai = 5000) {
  return sonder(condition, condition, delai);
}

async function sonder(lire, quoi, delai) {
  const limite = Date.now() + delai;
  for (;;) {
    const valeur = await lire();
    if (valeur) return valeur;
    if (Date.now() > limite) throw new Error(`toujours pas au bout de ${delai} ms : ${quoi}`);
    await pause(50);
  }
}

export function pause(ms) {
  return new Promise((resoudre) => setTimeout(resoudre, ms));
}

export async function pousser(adresse, etat) {
  const envoyer = () => fetch(new URL('etat', adresse), { method: 'POST', body: JSON.stringify(etat) });
  // A kept-alive connection to a server that was killed fails once.
  const r = await envoyer().catch(envoyer);
  if (r.status !== 204) throw new Error(`POST /etat : ${r.status}`);
}
