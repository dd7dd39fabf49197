// What the page costs in each kiosk engine this machine has, in one run: the
// four cases of bench/repos.mjs (a blank page, the floor, the projects page
// at rest with the music paused and a push every 2 s, the music page playing
// with its spectrum) on the demo, each in a fresh engine at the panel's size:
// Chromium and Firefox ESR headless, and each engine as the panel's launcher
// (deploiement/tabloire-kiosque) starts it: Chromium and Firefox in kiosk
// mode under Xvfb, WebKitGTK's MiniBrowser under Xvfb (without a GPU, its
// compositing mode off; and on, as WebKitGTK starts by itself), WPE's cog on
// a headless weston. The cost is the CPU of
// the engine's whole process tree over 30 s after 10 s of settling, as a share
// of one core; the display server's (Xvfb and its window manager, weston) is
// given apart. For the two live cases, the threads that spent it, from
// /proc/<pid>/task; and every process of an engine that went away while it
// ran (a page process that crashed, most often).
//
// With the music playing, the page shows the music page by itself (nobody
// touched the screen), as in bench/repos.mjs: no engine needs an automation
// channel.
//
//   node bench/moteurs.mjs [rounds, 3 by default] [engines] [cases]
// (engines and cases, comma-separated: each keeps those whose name has all
// its words, "firefox lanceur" for one)

import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { basculerMusique, demoPrete, lancerChromium, pageDuPlancher, processusDe, type, versionDeChromium } from './chromium.mjs';
import { lancerDemo } from '../tests/demo/lancer.mjs';
import { pause as attendre } from '../tests/navigateur/outils.mjs';

const tours = Number(process.argv[2] ?? 3);
const voulus = process.argv[3] ? process.argv[3].split(',') : null;
const casVoulus = process.argv[4] ? process.argv[4].split(',') : null;
const REPOS = 10000;
// The measured window, 30 s; longer to watch an engine last (MOTEURS_FENETRE_S).
const FENETRE = 1000 * Number(process.env.MOTEURS_FENETRE_S || 30);
const TOP = 100;  // clock ticks per second of /proc/<pid>/task/<tid>/stat
const FILS = 8;  // the threads shown per live case
const LARGEUR = 1920;
const HAUTEUR = 720;
const MINIBROWSER = ['/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser', '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.0/MiniBrowser']
  .find((c) => existsSync(c));

const dossier = mkdtempSync(join(tmpdir(), 'banc-moteurs-'));
// Whatever is running, stopped on every way out (an error, SIGINT).
const enCours = new Set();

function sortieDe(commande, args) {
  try {
    return execFileSync(commande, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], timeout: 10000 }).trim();
  } catch {
    return null;
  }
}
const versionPaquet = (nom) => sortieDe('dpkg-query', ['-W', '-f', '${Version}', nom]);
const existe = (commande) => sortieDe('sh', ['-c', `command -v ${commande}`]) !== null;

// A process started in a group of its own, what it prints in a file of the
// run's folder; `arreter` kills its group (asked first when `doux`), then
// whatever of its tree left the group.
function demarrer(commande, args, env, nom, { doux = false } = {}) {
  const journal = openSync(join(dossier, `${nom}.journal`), 'a');
  const enfant = spawn(commande, args, { stdio: ['ignore', journal, journal], detached: true, env: { ...process.env, ...env } });
  closeSync(journal);
  const etat = { pid: enfant.pid, fin: null };
  enfant.once('exit', (code, signal) => { etat.fin = { code, signal, a: performance.now() }; });
  enfant.once('error', (e) => { etat.fin = { code: null, signal: e.message, a: performance.now() }; });
  etat.arreter = async () => {
    const restes = etat.pid === undefined ? [] : processusDe(etat.pid);
    if (doux && etat.fin === null) {
      // (Xvfb removes its socket and its lock only when it exits by itself.)
      try {
        process.kill(-etat.pid, 'SIGTERM');
      } catch {
        // gone
      }
      for (let i = 0; i < 20 && etat.fin === null; i++) await attendre(50);
    }
    try {
      process.kill(-etat.pid, 'SIGKILL');
    } catch {
      // gone
    }
    for (const p of restes) {
      try {
        process.kill(p.pid, 'SIGKILL');
      } catch {
        // gone
      }
    }
    await attendre(300);
  };
  return etat;
}

async function attendreFichier(chemin, ms, quoi) {
  for (const t0 = performance.now(); !existsSync(chemin); await attendre(50)) {
    if (performance.now() - t0 > ms) throw new Error(`${quoi} ne démarre pas`);
  }
}

// An Xvfb at the panel's size on a free display, and a window manager that
// gives every window the whole screen, as the kiosk's session does.
async function lancerXvfb() {
  // (From the bench's pid: two benches at once do not race for one display.)
  let n = 91 + (process.pid % 400);
  while (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) n += 1;
  const affichage = `:${n}`;
  const x = demarrer('Xvfb', [affichage, '-screen', '0', `${LARGEUR}x${HAUTEUR}x24`, '-nolisten', 'tcp', '-noreset'], {}, 'xvfb', { doux: true });
  const pids = [x];
  const serveur = {
    affichage,
    pids: () => pids.map((p) => p.pid),
    async arreter() {
      for (const p of [...pids].reverse()) await p.arreter();
      rmSync(`/tmp/.X11-unix/X${n}`, { force: true });
      rmSync(`/tmp/.X${n}-lock`, { force: true });
    },
  };
  try {
    await attendreFichier(`/tmp/.X11-unix/X${n}`, 10000, 'Xvfb');
    if (existe('matchbox-window-manager')) {
      pids.push(demarrer('matchbox-window-manager', ['-use_titlebar', 'no', '-use_cursor', 'no'], { DISPLAY: affichage }, 'wm'));
      await attendre(500);
    }
  } catch (e) {
    await serveur.arreter();
    throw e;
  }
  return serveur;
}

// A headless weston that composites in memory with its CPU renderer, its
// socket in a runtime folder of its own.
async function lancerWeston() {
  const runtime = mkdtempSync(join(dossier, 'xdg-'));
  chmodSync(runtime, 0o700);
  const w = demarrer('weston', ['--backend=headless-backend.so', '--use-pixman', `--width=${LARGEUR}`, `--height=${HAUTEUR}`,
    '--shell=desktop-shell.so', '--socket=wayland-banc', '--idle-time=0', '--no-config'], { XDG_RUNTIME_DIR: runtime }, 'weston');
  const serveur = {
    env: { XDG_RUNTIME_DIR: runtime, WAYLAND_DISPLAY: 'wayland-banc' },
    pids: () => [w.pid],
    async arreter() { await w.arreter(); },
  };
  try {
    await attendreFichier(join(runtime, 'wayland-banc'), 10000, 'weston');
    await attendre(1000);  // its shell's client up
  } catch (e) {
    await serveur.arreter();
    throw e;
  }
  return serveur;
}

// A fresh Firefox profile: no first-run or "what's new" page, no update, no
// telemetry, no session restore, nothing fetched from outside.
function profilFirefox() {
  const profil = mkdtempSync(join(dossier, 'firefox-'));
  const prefs = {
    'browser.shell.checkDefaultBrowser': false,
    'browser.startup.homepage_override.mstone': 'ignore',
    'startup.homepage_welcome_url': '',
    'startup.homepage_welcome_url.additional': '',
    'browser.aboutwelcome.enabled': false,
    'browser.startup.firstrunSkipsHomepage': true,
    'trailhead.firstrun.didSeeAboutWelcome': true,
    'datareporting.policy.dataSubmissionEnabled': false,
    'datareporting.policy.firstRunURL': '',
    'datareporting.healthreport.uploadEnabled': false,
    'toolkit.telemetry.enabled': false,
    'toolkit.telemetry.unified': false,
    'toolkit.telemetry.reportingpolicy.firstRun': false,
    'app.update.auto': false,
    'app.update.enabled': false,
    'app.update.disabledForTesting': true,
    'app.normandy.enabled': false,
    'extensions.update.enabled': false,
    'extensions.getAddons.cache.enabled': false,
    'browser.sessionstore.resume_from_crash': false,
    'browser.sessionstore.max_resumed_crashes': 0,
    'toolkit.startup.max_resumed_crashes': -1,
    'browser.tabs.warnOnClose': false,
    'browser.newtabpage.enabled': false,
    'browser.safebrowsing.malware.enabled': false,
    'browser.safebrowsing.phishing.enabled': false,
    'browser.safebrowsing.downloads.enabled': false,
    'network.captive-portal-service.enabled': false,
    'network.connectivity-service.enabled': false,
    'browser.ping-centre.telemetry': false,
    'browser.newtabpage.activity-stream.feeds.telemetry': false,
    'browser.newtabpage.activity-stream.telemetry': false,
  };
  writeFileSync(join(profil, 'user.js'), Object.entries(prefs).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));
  return profil;
}

const FIREFOX = 'firefox-esr';
const LANCEUR = fileURLToPath(new URL('../deploiement/tabloire-kiosque', import.meta.url));

// The panel's launcher starting `navigateur` on `url`, in a home of its own
// (its profiles), as the session starts it. As root, Chromium starts only
// without its sandbox: a "chromium" first on PATH adds the flag to the
// launcher's line.
function parLeLanceur(navigateur, url, env) {
  const maison = mkdtempSync(join(dossier, `lanceur-${navigateur}-`));
  let chemin = process.env.PATH;
  if (navigateur === 'chromium' && process.getuid?.() === 0) {
    const bin = join(maison, 'bin');
    mkdirSync(bin);
    writeFileSync(join(bin, 'chromium'), `#!/bin/sh\nexec ${process.env.CHROMIUM || '/usr/bin/chromium'} --no-sandbox "$@"\n`);
    chmodSync(join(bin, 'chromium'), 0o755);
    chemin = `${bin}:${chemin}`;
  }
  return demarrer(LANCEUR, [url], {
    ...env, PATH: chemin, HOME: maison, XDG_CACHE_HOME: join(maison, 'cache'), TABLOIRE_NAVIGATEUR: navigateur,
  }, `lanceur-${navigateur}`);
}

// The same under an Xvfb of its own; the display apart.
async function parLeLanceurSousXvfb(navigateur, url, env = {}) {
  const x = await lancerXvfb();
  const k = parLeLanceur(navigateur, url, { DISPLAY: x.affichage, ...env });
  return { pid: k.pid, etat: k, affichage: x.pids, async arreter() { await k.arreter(); await x.arreter(); } };
}

// The engines: `lancer(url)` gives the launched process's pid (its tree is
// the engine), the display server's pids (apart) and `arreter`.
const moteurs = [
  {
    nom: 'Chromium headless',
    disponible: () => existsSync(process.env.CHROMIUM || '/usr/bin/chromium'),
    async lancer(url) {
      const c = lancerChromium(url);
      return { pid: c.pid, affichage: () => [], arreter: () => c.arreter() };
    },
  },
  {
    nom: 'Chromium, lanceur, Xvfb',
    disponible: () => existsSync(process.env.CHROMIUM || '/usr/bin/chromium') && existe('Xvfb'),
    lancer: (url) => parLeLanceurSousXvfb('chromium', url),
  },
  {
    nom: 'Firefox ESR headless',
    disponible: () => existe(FIREFOX),
    async lancer(url) {
      const f = demarrer(FIREFOX, ['--headless', `--window-size=${LARGEUR},${HAUTEUR}`, '-profile', profilFirefox(), '-no-remote', url],
        { MOZ_CRASHREPORTER_DISABLE: '1' }, 'firefox-headless');
      return { pid: f.pid, etat: f, affichage: () => [], arreter: () => f.arreter() };
    },
  },
  {
    nom: 'Firefox ESR, lanceur, Xvfb',
    disponible: () => existe(FIREFOX) && existe('Xvfb'),
    lancer: (url) => parLeLanceurSousXvfb('firefox', url, { MOZ_CRASHREPORTER_DISABLE: '1' }),
  },
  // The launcher keeps a compositing mode set by the session: the first line
  // is WebKitGTK as it starts by itself, the second as the launcher starts it
  // on a computer without a GPU.
  ...[['WebKitGTK avec compositing, Xvfb', { WEBKIT_DISABLE_COMPOSITING_MODE: '0' }], ['WebKitGTK, lanceur, Xvfb', {}]].map(([nom, env]) => ({
    nom,
    disponible: () => MINIBROWSER !== undefined && existe('Xvfb'),
    lancer: (url) => parLeLanceurSousXvfb('webkitgtk', url, env),
  })),
  {
    nom: 'WPE cog, lanceur, weston headless',
    disponible: () => existe('cog') && existe('weston'),
    async lancer(url) {
      const w = await lancerWeston();
      const k = parLeLanceur('cog', url, w.env);
      return { pid: k.pid, etat: k, affichage: w.pids, async arreter() { await k.arreter(); await w.arreter(); } };
    },
  },
].filter((m) => voulus === null || voulus.some((v) => v.toLowerCase().split(' ').every((mot) => m.nom.toLowerCase().includes(mot))));

function versions() {
  const l = [];
  l.push(`Chromium : ${versionDeChromium()}`);
  if (existe(FIREFOX)) l.push(`Firefox : ${sortieDe(FIREFOX, ['--version']) ?? 'version inconnue'}`);
  if (MINIBROWSER !== undefined) l.push(`WebKitGTK : libwebkit2gtk-4.1-0 ${versionPaquet('libwebkit2gtk-4.1-0') ?? '?'} (${MINIBROWSER})`);
  if (existe('cog')) l.push(`WPE : cog ${versionPaquet('cog') ?? '?'}, libwpewebkit-1.1-0 ${versionPaquet('libwpewebkit-1.1-0') ?? '?'}, weston ${versionPaquet('weston') ?? '?'}`);
  if (existe('Xvfb')) l.push(`Xvfb : ${versionPaquet('xvfb') ?? '?'}${existe('matchbox-window-manager') ? ', matchbox-window-manager' : ', sans gestionnaire de fenêtres'}`);
  const gpu = readdirSync('/dev').includes('dri') ? 'un /dev/dri est là' : 'pas de GPU (pas de /dev/dri) : rendu logiciel partout';
  l.push(gpu);
  return l;
}

// CPU seconds of each thread of these processes, by "pid/tid", with the
// process's and the thread's names.
function filsDe(liste) {
  const fils = new Map();
  for (const p of liste) {
    let taches;
    try {
      taches = readdirSync(`/proc/${p.pid}/task`);
    } catch {
      continue;
    }
    const nomProcessus = p.nom === 'chromium' ? `chromium ${type(p)}` : p.nom;
    for (const t of taches) {
      try {
        const stat = readFileSync(`/proc/${p.pid}/task/${t}/stat`, 'utf8');
        const champs = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        // Numbered threads of one pool (llvmpipe-0, llvmpipe-1…) count as one name.
        const nomFil = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')).replace(/\d+$/, '*');
        fils.set(`${p.pid}/${t}`, {
          nom: `${nomProcessus} › ${nomFil}`,
          cpu: (Number(champs[11]) + Number(champs[12])) / TOP,
        });
      } catch {
        // gone meanwhile
      }
    }
  }
  return fils;
}

const cpuDe = (liste) => liste.reduce((t, p) => t + p.cpu, 0);
// A process gone within the window counts for nothing, one born for all it did.
const partDe = (avant, apres, secondes) =>
  (100 * (cpuDe(apres) - cpuDe(avant.filter((p) => apres.some((q) => q.pid === p.pid))))) / secondes;
const arbres = (pids) => {
  const vus = new Map();
  for (const pid of pids) for (const p of processusDe(pid)) vus.set(p.pid, p);
  return [...vus.values()];
};

// Kernel lines about faults, when this container may read them.
function noyau() {
  const d = sortieDe('dmesg', []);
  return d === null ? null : d.split('\n').filter((l) => /traps:|segfault|general protection/.test(l));
}

// One case in a fresh engine: its share, its display server's, its threads
// (with `fils`) and the processes that went away from its start to its stop.
async function mesurer(moteur, url, fils) {
  const session = await moteur.lancer(url);
  enCours.add(session);
  try {
    const noms = new Map();  // pid → name, every process of the engine seen
    const partis = [];
    const releve = () => {
      const l = processusDe(session.pid);
      const presents = new Set(l.map((p) => p.pid));
      for (const [pid, nom] of noms) if (!presents.has(pid)) { partis.push(nom); noms.delete(pid); }
      for (const p of l) noms.set(p.pid, p.nom === 'chromium' ? `chromium ${type(p)}` : p.nom);
      return l;
    };
    for (let t0 = performance.now(); performance.now() - t0 < REPOS; await attendre(1000)) releve();
    const t0 = performance.now();
    const avant = releve();
    const affAvant = arbres(session.affichage());
    const filsAvant = fils ? filsDe(avant) : null;
    while (performance.now() - t0 < FENETRE - 1000) {
      await attendre(1000);
      releve();
    }
    await attendre(Math.max(0, FENETRE - (performance.now() - t0)));
    const apres = releve();
    const affApres = arbres(session.affichage());
    const filsApres = fils ? filsDe(apres) : null;
    const secondes = (performance.now() - t0) / 1000;
    const r = {
      part: partDe(avant, apres, secondes),
      affichage: session.affichage().length === 0 ? null : partDe(affAvant, affApres, secondes),
      partis,
      finie: session.etat?.fin ?? null,
      processus: apres.length,
    };
    if (fils) {
      const parNom = new Map();
      for (const [cle, f] of filsApres) {
        const d = f.cpu - (filsAvant.get(cle)?.cpu ?? 0);
        const e = parNom.get(f.nom) ?? { cpu: 0, n: 0 };
        parNom.set(f.nom, { cpu: e.cpu + d, n: e.n + 1 });
      }
      r.fils = [...parNom].map(([nom, e]) => ({ nom, n: e.n, part: (100 * e.cpu) / secondes }))
        .sort((a, b) => b.part - a.part).slice(0, FILS);
    }
    return r;
  } finally {
    enCours.delete(session);
    await session.arreter();
  }
}

const demo = lancerDemo();
let arrete = false;
async function toutArreter() {
  if (arrete) return;
  arrete = true;
  for (const s of enCours) await s.arreter();
  demo.tuer();
  rmSync(dossier, { recursive: true, force: true });
}
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    console.log(`interrompu (${signal}) : tout ce que le banc a lancé est arrêté`);
    toutArreter().finally(() => process.exit(130));
  });
}

const CAS = ['page vide', 'plancher', 'projets au repos', 'musique, spectre'];
const f1 = (x) => x.toFixed(1).replace('.', ',');
const etendue = (v) => {
  if (v.length === 0) return '—';
  const a = Math.min(...v);
  const b = Math.max(...v);
  return a.toFixed(1) === b.toFixed(1) ? f1(a) : `${f1(a)}–${f1(b)}`;
};

try {
  await demoPrete(demo);
  const { url } = demo;
  for (const l of versions()) console.log(l);
  const absents = moteurs.filter((m) => !m.disponible());
  for (const m of absents) console.log(`${m.nom} : absent de cette machine, sauté`);
  const presents = moteurs.filter((m) => m.disponible());
  console.log(`${presents.length} moteurs × ${CAS.length} cas × ${tours} tours, ${REPOS / 1000} s de repos puis ${FENETRE / 1000} s mesurées chacun :`);

  await basculerMusique(demo);  // paused
  await attendre(2500);
  const plancher = join(dossier, 'plancher.html');
  writeFileSync(plancher, pageDuPlancher(await (await fetch(url)).text(), url));
  const adresses = ['about:blank', pathToFileURL(plancher).href, url, url];

  const resultats = new Map(presents.map((m) => [m.nom, CAS.map(() => [])]));
  const incidents = [];
  const avantNoyau = noyau();
  let joue = false;
  for (let tour = 1; tour <= tours; tour++) {
    for (const m of presents) {
      for (let c = 0; c < CAS.length; c++) {
        if (casVoulus !== null && !casVoulus.some((v) => CAS[c].includes(v))) continue;
        const voulu = c === 3;
        if (joue !== voulu) {
          await basculerMusique(demo);
          joue = voulu;
          await attendre(2500);
        }
        let r;
        try {
          r = await mesurer(m, adresses[c], c >= 2);
        } catch (e) {
          console.log(`tour ${tour}, ${m.nom}, ${CAS[c]} : échec, ${e.message}`);
          incidents.push(`${m.nom}, ${CAS[c]}, tour ${tour} : ${e.message}`);
          continue;
        }
        resultats.get(m.nom)[c].push(r);
        const extra = [];
        if (r.affichage !== null) extra.push(`affichage ${f1(r.affichage)} %`);
        extra.push(`${r.processus} processus`);
        if (r.partis.length > 0) {
          extra.push(`partis : ${r.partis.join(', ')}`);
          incidents.push(`${m.nom}, ${CAS[c]}, tour ${tour} : processus partis en cours de route : ${r.partis.join(', ')}`);
        }
        if (r.finie !== null) {
          extra.push(`le processus lancé s'est arrêté (${r.finie.signal ?? `code ${r.finie.code}`})`);
          incidents.push(`${m.nom}, ${CAS[c]}, tour ${tour} : le processus lancé s'est arrêté (${r.finie.signal ?? `code ${r.finie.code}`})`);
        }
        console.log(`tour ${tour}, ${m.nom.padEnd(34)} ${CAS[c].padEnd(18)} ${f1(r.part).padStart(6)} % (${extra.join(' ; ')})`);
        if (r.fils) {
          for (const f of r.fils) console.log(`    ${f1(f.part).padStart(6)} %  ${f.nom}${f.n > 1 ? ` (${f.n} fils)` : ''}`);
        }
      }
    }
  }

  console.log(`\nCPU de tout l'arbre de processus du moteur, en % d'un cœur (min–max de ${tours} tours) :`);
  console.log(`| Moteur | ${CAS.join(' | ')} |`);
  console.log(`|---|${CAS.map(() => '---').join('|')}|`);
  for (const m of presents) {
    console.log(`| ${m.nom} | ${resultats.get(m.nom).map((rs) => etendue(rs.map((r) => r.part))).join(' | ')} |`);
  }
  const avecAffichage = presents.filter((m) => resultats.get(m.nom).some((rs) => rs.some((r) => r.affichage !== null)));
  if (avecAffichage.length > 0) {
    console.log(`\nCPU du serveur d'affichage à part (Xvfb et son gestionnaire de fenêtres, weston), en % d'un cœur :`);
    console.log(`| Moteur | ${CAS.join(' | ')} |`);
    console.log(`|---|${CAS.map(() => '---').join('|')}|`);
    for (const m of avecAffichage) {
      console.log(`| ${m.nom} | ${resultats.get(m.nom).map((rs) => etendue(rs.filter((r) => r.affichage !== null).map((r) => r.affichage))).join(' | ')} |`);
    }
  }
  console.log('\nFils les plus coûteux, musique en lecture (dernier tour) :');
  for (const m of presents) {
    const r = resultats.get(m.nom)[3].at(-1);
    if (r?.fils) console.log(`  ${m.nom} : ${r.fils.slice(0, 4).map((f) => `${f.nom}${f.n > 1 ? ` ×${f.n}` : ''} ${f1(f.part)} %`).join(' ; ')}`);
  }
  const apresNoyau = noyau();
  if (avantNoyau === null) console.log('\nnoyau : dmesg illisible ici');
  else {
    const nouvelles = apresNoyau.slice(avantNoyau.length);
    console.log(`\nnoyau : ${nouvelles.length} ligne(s) de faute pendant le banc${nouvelles.length > 0 ? ' :' : ''}`);
    for (const l of nouvelles) console.log(`  ${l}`);
  }
  console.log(incidents.length === 0 ? 'aucun processus parti en cours de route' : `incidents (${incidents.length}) :`);
  for (const l of incidents) console.log(`  ${l}`);
} finally {
  await toutArreter();
  await demo.fin;
}
