// The demo: the real server and the real machine agent, on loopback, over
// simulators of the outside world, so that every part of the screen works
// with nothing else on the network:
//   - the workstation: a changing working state pushed every 2 s;
//   - the music server: two speakers, one playing, favourites, the screen's
//     commands obeyed (build/demo_simulateurs), and its visualiser relay in
//     front of it, playing the built-in recording in a loop;
//   - the weather service (build/demo_simulateurs);
//   - one machine, "atelier", a build/tabloire-machine with harmless keys.
// Prints the address to open, then what the keys "… au terminal" write;
// Ctrl-C (or SIGTERM) stops everything it started.
//
//   node demo/demo.mjs        (scripts/demo builds first)
//
// ADRESSE and ADRESSE_MACHINES choose the server's ports (127.0.0.1:8099 and
// 127.0.0.1:8098 by default; a port 0 is one the system chooses, which the
// server's lines name); TABLOIRE_BUILD the build directory; DEMO_POUSSEE_MS
// the time between two pushes of the working state (2000: a workstation's
// pace; the benches of the browser's memory change it).

import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { open } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { StringDecoder } from 'node:string_decoder';
import { fileURLToPath } from 'node:url';
import { lancerRelais, tramesEnregistrees } from '../tests/navigateur/relais.mjs';

const racine = fileURLToPath(new URL('..', import.meta.url));
const construction = process.env.TABLOIRE_BUILD || join(racine, 'build');
const adresse = process.env.ADRESSE || '127.0.0.1:8099';
const adresseMachines = process.env.ADRESSE_MACHINES || '127.0.0.1:8098';
const POUSSEE = Number(process.env.DEMO_POUSSEE_MS || 2000);
if (!Number.isInteger(POUSSEE) || POUSSEE < 50) {
  process.stderr.write(`DEMO_POUSSEE_MS doit être un nombre entier de millisecondes, 50 au moins, pas « ${process.env.DEMO_POUSSEE_MS} »\n`);
  process.exit(2);
}

// "host:port" or ":port" as a loopback-reachable "host:port".
function joignable(a) {
  const i = a.lastIndexOf(':');
  const hote = a.slice(0, i);
  return `${hote === '' || hote === '0.0.0.0' || hote === '[::]' ? '127.0.0.1' : hote}:${a.slice(i + 1)}`;
}
// The addresses the server's lines name, once it listens.
let url = null;
let ecranMachines = null;

const secret = () => randomBytes(18).toString('base64url');
const jetons = { musique: secret(), etat: secret(), machine: secret() };

// ---- What it started, and stopping it ---------------------------------------

const enfants = [];  // started processes, in order
let relais = null;
let dossier = null;
let poussee = null;
const suivis = [];  // the timers that print the keys' output and follow the players
let arret = null;

function lignesPrefixees(flux, prefixe, sortie) {
  const lignes = createInterface({ input: flux });
  lignes.on('line', (l) => sortie.write(`${prefixe} │ ${l}\n`));
  return lignes;
}

// The children share this script's process group: a Ctrl-C in the terminal
// reaches them all at once, and this script then finishes the job.
function lancer(nom, executable, env, { entree = 'ignore' } = {}) {
  const p = spawn(executable, [], { env: { ...process.env, ...env }, stdio: [entree, 'pipe', 'pipe'] });
  const enfant = { nom, p, fini: new Promise((r) => p.once('exit', (code, signal) => r({ code, signal }))) };
  p.once('error', (e) => arreter(`${nom} : ${e.message}`, 1));
  enfant.fini.then(({ code, signal }) => {
    if (arret !== null) return;
    if (signal === 'SIGINT') arreter('', 0);  // the terminal's Ctrl-C, seen here first
    else arreter(`${nom} s'est arrêté (${signal ?? `code ${code}`})`, 1);
  });
  enfant.journal = lignesPrefixees(p.stderr, nom, process.stderr);
  enfants.push(enfant);
  return enfant;
}

function tuer(p, signal) {
  if (p.exitCode === null && p.signalCode === null) p.kill(signal);
}

async function arreter(raison, code) {
  if (arret !== null) return arret;
  arret = (async () => {
    if (raison) process.stderr.write(`démo : ${raison}\n`);
    clearInterval(poussee);
    for (const m of suivis) clearInterval(m);
    // The agent first: the screen would otherwise log its cut.
    for (const e of [...enfants].reverse()) {
      if (e.p.exitCode !== null || e.p.signalCode !== null) continue;
      if (e.p.stdin) e.p.stdin.end();  // the simulators stop when their input closes
      tuer(e.p, 'SIGTERM');
      const minuterie = setTimeout(() => tuer(e.p, 'SIGKILL'), 3000);
      await e.fini;
      clearTimeout(minuterie);
    }
    await relais?.arreter();
    if (dossier !== null) rmSync(dossier, { recursive: true, force: true });
    process.stdout.write('démo arrêtée\n');
    process.exit(code);
  })();
  return arret;
}

for (const s of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(s, () => arreter('', 0));
// Whatever ends this script short of SIGKILL, nothing it started outlives it.
process.on('exit', () => {
  for (const e of enfants) tuer(e.p, 'SIGKILL');
  if (dossier !== null) rmSync(dossier, { recursive: true, force: true });
});

// ---- The workstation ---------------------------------------------------------

// "45 s", "12 min", "1 h 05": the page writes these after "vu il y a " or a
// tab's role, so they are bare durations.
function duree(secondes) {
  if (secondes < 60) return `${Math.floor(secondes)} s`;
  const m = Math.floor(secondes / 60);
  return m < 60 ? `${m} min` : `${Math.floor(m / 60)} h ${String(m % 60).padStart(2, '0')}`;
}

// The n-th push: three windows whose figures and tabs move, tests that turn
// red now and then, unread messages that come and go.
function etatDemo(n, depuis) {
  const ecoule = (Date.now() - depuis) / 1000;
  const heure = new Date().toLocaleTimeString('fr-FR', { hour: '2-digit', minute: '2-digit' });
  const vague = (periode, min, max, phase = 0) =>
    Math.round(min + (max - min) * (0.5 + 0.5 * Math.sin((2 * Math.PI * n) / periode + phase)));
  const onglet = (role, occupe, depuisS) => (occupe ? { role, occupe, depuis: duree(depuisS) } : { role, occupe });
  return {
    machine: 'poste-demo',
    fenetres: [
      {
        projet: 'tabloire', teinte: '#6c84ff', branche: 'demo/ecran', devant: true,
        contexte: (20 + 2 * n) % 100, cinq_heures: vague(90, 30, 85), sept_jours: 18 + Math.floor(n / 30) % 60,
        modele: 'opus', effort: 'haut', duree: duree(4320 + ecoule), cout: Math.round(340 + n * 3) / 100,
        session_vue: duree(5 + (ecoule % 50)), tests_rouges: Math.floor(n / 10) % 3 === 2, tests_quand: heure,
        onglets: [onglet('agent', n % 6 < 4, 60 + 2 * (n % 6)), onglet('tests', n % 10 >= 7, 2 * (n % 10 - 6)),
                  onglet('serveur', false)],
      },
      {
        projet: 'atelier-bois', teinte: 'tomato', branche: 'main',
        contexte: vague(40, 50, 95, 1), cinq_heures: vague(120, 60, 95, 2), sept_jours: 45, modele: 'sonnet',
        session_vue: duree(360 + ecoule), tests_rouges: true, tests_quand: '10:21',
        onglets: [onglet('agent', false), onglet('make', n % 20 < 15, 720 + ecoule)],
      },
      {
        projet: 'inventaire', teinte: '#3a7', branche: 'correctif/etiquettes',
        contexte: 12, cinq_heures: 5, sept_jours: -1, modele: 'haiku', session_vue: duree(1320 + ecoule),
        onglets: [onglet('agent', false)],
      },
    ],
    messagerie: { app: 'Messages', ouverte: true, non_lus: Math.floor(n / 5) % 6 },
  };
}

async function pousser(n, depuis) {
  try {
    const r = await fetch(`${url}etat`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${jetons.etat}` },
      body: JSON.stringify(etatDemo(n, depuis)),
      signal: AbortSignal.timeout(1900),
    });
    if (r.status !== 204) process.stderr.write(`poste │ POST /etat : ${r.status} ${await r.text()}\n`);
  } catch (e) {
    if (arret === null) process.stderr.write(`poste │ POST /etat : ${e.message}\n`);
  }
}

// ---- The machine -------------------------------------------------------------

// Keys whose output is the point. An outcome carries no output to the screen
// (a key shows "fait" and its age), so each one appends its output to a file
// of the demo's folder, which the demo prints in its terminal: the labels say so.
const TOUCHES_AU_TERMINAL = [
  { id: 'heure', libelle: 'Heure au terminal', emoji: '🕒', commande: 'date +%H:%M:%S' },
  { id: 'charge', libelle: 'Charge au terminal', emoji: '📈', commande: 'uptime' },
  { id: 'disque', libelle: 'Disque au terminal', emoji: '💾', commande: 'df -h /' },
];

// Prints each line appended to `fichier` as "<prefixe> │ <line>", read every
// 200 ms, until the demo stops.
function suivre(fichier, prefixe) {
  const decodeur = new StringDecoder('utf8');
  let lu = 0;
  let reste = '';
  let enCours = false;
  const minuterie = setInterval(async () => {
    if (enCours) return;
    enCours = true;
    try {
      const f = await open(fichier, 'r');
      try {
        const { size } = await f.stat();
        if (size <= lu) return;
        const { buffer, bytesRead } = await f.read(Buffer.alloc(size - lu), 0, size - lu, lu);
        lu += bytesRead;
        const lignes = (reste + decodeur.write(buffer.subarray(0, bytesRead))).split('\n');
        reste = lignes.pop();
        for (const l of lignes) process.stdout.write(`${prefixe} │ ${l}\n`);
      } finally {
        await f.close();
      }
    } catch (e) {
      if (arret === null) process.stderr.write(`démo : ${fichier} : ${e.message}\n`);
    } finally {
      enCours = false;
    }
  }, 200);
  suivis.push(minuterie);
}

function configurationMachine(sorties) {
  return {
    ecran: ecranMachines,
    machine: 'atelier',
    jeton: jetons.machine,
    root: process.getuid?.() === 0,
    touches: [
      ...TOUCHES_AU_TERMINAL.map(({ id, libelle, emoji, commande }) => ({
        id, libelle, genre: 'commande', emoji, delai: 10,
        // The agent runs no shell: the redirection is this command's own.
        commande: ['sh', '-c', `${commande} >> "$1"`, id, sorties[id]],
      })),
      { id: 'travail', libelle: 'Travail de 3 s', genre: 'commande', emoji: '⏳', delai: 10,
        commande: ['sleep', '3'] },
      { id: 'echec', libelle: 'Échouer exprès', genre: 'commande', emoji: '💥', delai: 10, confirmer: true,
        commande: ['sh', '-c', 'echo "rien à faire" >&2; exit 3'] },
      { id: 'trop-long', libelle: 'Trop long (délai 2 s)', genre: 'commande', emoji: '🐌', delai: 2,
        commande: ['sleep', '30'] },
      // Open for a minute, then it ends by itself.
      { id: 'minuteur', libelle: 'Minuteur 1 min', genre: 'application', emoji: '⏲️',
        commande: ['timeout', '60', 'tail', '-f', '/dev/null'], processus: 'timeout' },
    ],
  };
}

// ---- Start ---------------------------------------------------------------------

function premiereLigne(enfant, delai) {
  return new Promise((resoudre, rejeter) => {
    const minuterie = setTimeout(() => rejeter(new Error(`${enfant.nom} muet`)), delai);
    createInterface({ input: enfant.p.stdout }).once('line', (l) => {
      clearTimeout(minuterie);
      resoudre(l);
    });
  });
}

// The server's listening lines (the machines port's first, HTTP's last):
// where the demo reaches it, whatever ports it was given.
function ecoutes(enfant, delai) {
  return new Promise((resoudre, rejeter) => {
    const minuterie = setTimeout(() => rejeter(new Error(`${enfant.nom} n'écoute pas`)), delai);
    let machines = null;
    const lire = (l) => {
      const m = / machines : écoute sur (\S+)$/.exec(l);
      if (m !== null) machines = m[1];
      const h = / tabloire \S+ écoute sur (\S+)$/.exec(l);
      if (h === null) return;
      clearTimeout(minuterie);
      enfant.journal.off('line', lire);
      resoudre({ http: h[1], machines });
    };
    enfant.journal.on('line', lire);
  });
}

async function attendreServeur(delai) {
  const limite = Date.now() + delai;
  for (;;) {
    try {
      const r = await fetch(`${url}sante`, { signal: AbortSignal.timeout(1000) });
      if (r.ok) return;
    } catch {
      // not listening yet
    }
    if (Date.now() > limite) throw new Error(`le serveur ne répond pas à ${url}sante`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function demarrer() {
  const simulateurs = lancer('simulateurs', join(construction, 'demo_simulateurs'), {}, { entree: 'pipe' });
  const pret = await premiereLigne(simulateurs, 10000);
  if (!pret.startsWith('pret ')) throw new Error(`simulateurs : ${pret}`);
  const { musique, meteo } = JSON.parse(pret.slice(5));
  relais = await lancerRelais({ jeton: jetons.musique, boucle: tramesEnregistrees() });
  relais.versMusique(musique);
  // As the music server's relay, frames only for a player that plays: the
  // simulator's players read twice a second.
  const etats = new Map();
  suivis.push(setInterval(async () => {
    try {
      const r = await fetch(`${musique}/api`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ command: 'players/all' }),
      });
      for (const l of await r.json()) etats.set(l.player_id, l.playback_state);
    } catch {
      // stopping, or not yet there: the last states stand
    }
  }, 500));
  relais.joue = (lecteur) => etats.get(lecteur) === 'playing';

  const tabloire = lancer('tabloire', join(construction, 'tabloire'), {
    ADRESSE: adresse,
    ADRESSE_MACHINES: adresseMachines,
    JETONS_MACHINES: `atelier=${jetons.machine}`,
    JETON_ETAT: jetons.etat,
    MUSIC_ASSISTANT: relais.base,
    MUSIC_ASSISTANT_JETON: jetons.musique,
    METEO: 'Bruxelles',
    METEO_PREVISIONS: meteo,
    METEO_GEOCODAGE: meteo,
  });
  const { http, machines } = await ecoutes(tabloire, 10000);
  if (machines === null) throw new Error('le port des machines est fermé');
  url = `http://${joignable(http)}/`;
  ecranMachines = joignable(machines);
  await attendreServeur(10000);

  const depuis = Date.now();
  let n = 0;
  await pousser(n++, depuis);
  poussee = setInterval(() => pousser(n++, depuis), POUSSEE);

  dossier = mkdtempSync(join(tmpdir(), 'tabloire-demo-'));
  const sorties = {};
  for (const { id } of TOUCHES_AU_TERMINAL) {
    sorties[id] = join(dossier, `${id}.txt`);
    writeFileSync(sorties[id], '', { mode: 0o600 });
    suivre(sorties[id], `atelier · ${id}`);
  }
  const configuration = join(dossier, 'machine.json');
  writeFileSync(configuration, JSON.stringify(configurationMachine(sorties), null, 2), { mode: 0o600 });
  lancer('machine', join(construction, 'tabloire-machine'), { TABLOIRE_MACHINE_CONFIG: configuration });

  process.stdout.write(`simulateurs : musique ${musique} · relais ${relais.base} · météo ${meteo}\n`);
  process.stdout.write(`démo prête : ${url}  (Ctrl-C arrête tout)\n`);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  demarrer().catch((e) => arreter(e.message, 1));
}
