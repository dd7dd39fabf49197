// The panel's launcher (deploiement/tabloire-kiosque) as the session runs it,
// with a fake browser first on PATH ("chromium", which records each start
// and then exits, crashes or stays as its plan says) and a small loopback
// HTTP server in the test's place for the server's health route. Its timings
// are shortened through its environment. Every launcher runs in a process
// group of its own, killed at the end whatever happens.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as pause } from 'node:timers/promises';

const lanceur = resolve('deploiement/tabloire-kiosque');
const dossier = mkdtempSync(join(tmpdir(), 'essai-kiosque-'));
const groupes = new Set();
const serveurs = new Set();
after(() => {
  for (const g of groupes) {
    try {
      process.kill(-g, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  for (const s of serveurs) s.close();
  rmSync(dossier, { recursive: true, force: true });
});

// The fake browser: run n writes its arguments to args.n, then
// "debut <n> <uptime> <pid>" to the journal, then does line n of the plan
// ("sortie:<code>", "signal:<name>", "duree:<ms>"; past the plan, or
// "reste", it stays until killed; "sourd" stays too, deaf to TERM, INT and
// HUP), then "fin <n> <uptime>". Nothing forks between the journal's line and
// the stay, so that once the line is there the launcher has that process alone
// to stop.
const faux = `#!/bin/sh
ulimit -c 0
n=$(($(grep -c '^debut' "$FAUX_DOSSIER/journal") + 1))
printf '%s\\n' "$@" > "$FAUX_DOSSIER/args.$n"
basename "$0" > "$FAUX_DOSSIER/nom.$n"
env | grep -E '^(COG|WEBKIT)_' | sort > "$FAUX_DOSSIER/env.$n" || true
read -r t _ < /proc/uptime
quoi=$(sed -n "\${n}p" "$FAUX_DOSSIER/plan")
case $quoi in sourd) trap '' INT TERM HUP ;; esac
echo "debut $n $t $$" >> "$FAUX_DOSSIER/journal"
fin() { read -r t _ < /proc/uptime; echo "fin $n $t" >> "$FAUX_DOSSIER/journal"; }
case $quoi in
    sortie:*) fin; exit "\${quoi#sortie:}" ;;
    signal:*) fin; kill -s "\${quoi#signal:}" $$ ;;
    duree:*) sleep "$(( \${quoi#duree:} / 1000 )).$(printf %03d $(( \${quoi#duree:} % 1000 )))"; fin ;;
    *) exec sleep 600 ;;
esac
`;

// The health route's stand-in: answers each request with the next status of
// `statuts` ("coupe" closes the connection unanswered; past the list, 200),
// and records each request's path and Host.
async function serveurSante(hote = '127.0.0.1') {
  const requetes = [];
  const statuts = [];
  const serveur = http.createServer((req, res) => {
    requetes.push({ chemin: req.url, hote: req.headers.host });
    const statut = statuts.shift() ?? 200;
    if (statut === 'coupe') {
      req.socket.destroy();
      return;
    }
    res.writeHead(statut, { 'Content-Type': 'text/plain', Connection: 'close' });
    res.end('ok\n');
  });
  serveur.on('clientError', (e, socket) => socket.destroy());
  await new Promise((r) => serveur.listen(0, hote, r));
  serveurs.add(serveur);
  return { port: serveur.address().port, requetes, statuts };
}

let numero = 0;
// A sleep deaf to TERM, as the launcher's pause is when the launcher stops it
// just after forking it: the child still runs the launcher's handler, which
// drops the signal, until the shell drops its traps (dash). It writes
// "sommeil <pid>" to the journal once deaf.
const sommeilSourd = `#!/bin/sh
trap '' TERM
echo "sommeil $$" >> "$FAUX_DOSSIER/journal"
PATH=\${PATH#*:} exec sleep "$@"
`;

// A launcher on `page` (or TABLOIRE_PAGE when parEnv), its fake browser
// following `plan` (and its pauses' sleep deaf to TERM when sourd), in a
// working folder of its own (the fakes' files and the browser's profile).
function lancer(page, { plan = [], env = {}, parEnv = false, sourd = false } = {}) {
  numero += 1;
  const d = join(dossier, `essai-${numero}`);
  const bin = join(d, 'bin');
  mkdirSync(bin, { recursive: true });
  // The same fake under each browser's name: the launcher starts the one chosen.
  for (const nom of ['chromium', 'firefox-esr', 'MiniBrowser', 'cog']) {
    writeFileSync(join(bin, nom), faux);
    chmodSync(join(bin, nom), 0o755);
  }
  if (sourd) {
    writeFileSync(join(bin, 'sleep'), sommeilSourd);
    chmodSync(join(bin, 'sleep'), 0o755);
  }
  writeFileSync(join(d, 'journal'), '');
  writeFileSync(join(d, 'plan'), plan.map((l) => `${l}\n`).join(''));
  const { DISPLAY, TABLOIRE_PAGE, ...reste } = process.env;
  const processus = spawn(lanceur, parEnv ? [] : [page], {
    env: {
      ...reste,
      PATH: `${bin}:${process.env.PATH}`,
      HOME: d,
      XDG_CACHE_HOME: join(d, 'cache'),
      FAUX_DOSSIER: d,
      TABLOIRE_KIOSQUE_ATTENTE_MS: '50',
      TABLOIRE_KIOSQUE_PAUSE_MS: '50',
      ...(parEnv ? { TABLOIRE_PAGE: page } : {}),
      ...env,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true,
  });
  groupes.add(processus.pid);
  const lignes = [];
  createInterface({ input: processus.stderr }).on('line', (l) => lignes.push(l));
  const fin = new Promise((r) => processus.once('exit', (code, signal) => r({ code, signal })));
  const journal = () => readFileSync(join(d, 'journal'), 'utf8').split('\n').filter((l) => l !== '')
    .map((l) => l.split(' '));
  const departs = () => journal().filter((l) => l[0] === 'debut')
    .map(([, n, t, pid]) => ({ n: Number(n), ms: Math.round(Number(t) * 1000), pid: Number(pid) }));
  const fins = () => journal().filter((l) => l[0] === 'fin').map(([, , t]) => Math.round(Number(t) * 1000));
  const sommeils = () => journal().filter((l) => l[0] === 'sommeil').map(([, pid]) => Number(pid));
  return {
    processus, lignes, fin, departs, fins, sommeils,
    args: (n) => readFileSync(join(d, `args.${n}`), 'utf8').split('\n').slice(0, -1),
    // The fake's own name and COG_ and WEBKIT_ environment at run n, a file of the folder.
    nom: (n) => readFileSync(join(d, `nom.${n}`), 'utf8').trim(),
    envVu: (n) => readFileSync(join(d, `env.${n}`), 'utf8').split('\n').filter((l) => l !== ''),
    fichier: (chemin) => readFileSync(join(d, chemin), 'utf8'),
    // Stops it as the session does, and gives how it ended.
    async arreter() {
      processus.kill('SIGTERM');
      return fin;
    },
  };
}

async function attendreQue(condition, quoi, delai = 10000) {
  const limite = Date.now() + delai;
  while (!condition()) {
    if (Date.now() > limite) assert.fail(`${quoi} : pas à temps`);
    await pause(20);
  }
}

const vivant = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

const attenteDe = (sante) => `tabloire-kiosque : en attente du serveur (${sante})`;
const pauses = (lignes) => lignes.map((l) => /relancé dans (\d+) ms$/.exec(l)).filter((m) => m !== null)
  .map((m) => Number(m[1]));

const http4 = await serveurSante();
const http6 = await serveurSante('::1');
const p4 = http4.port;
const p6 = http6.port;

// The health address is the page's scheme and host (with its port) and
// /sante, whatever the page's path, query or fragment; the browser opens the
// page itself, query and all.
const adresses = [
  { nom: 'racine', page: `http://127.0.0.1:${p4}/`, sante: `http://127.0.0.1:${p4}/sante` },
  { nom: 'requete', page: `http://127.0.0.1:${p4}/?repos=30`, sante: `http://127.0.0.1:${p4}/sante` },
  { nom: 'requeteSansBarre', page: `http://127.0.0.1:${p4}?repos=30`, sante: `http://127.0.0.1:${p4}/sante` },
  { nom: 'fragment', page: `http://127.0.0.1:${p4}#haut`, sante: `http://127.0.0.1:${p4}/sante` },
  { nom: 'chemin', page: `http://127.0.0.1:${p4}/ecran/grand/?repos=30#haut`, sante: `http://127.0.0.1:${p4}/sante` },
  { nom: 'sansChemin', page: `http://127.0.0.1:${p4}`, sante: `http://127.0.0.1:${p4}/sante` },
  { nom: 'nom', page: `http://localhost:${p4}/?repos=30`, sante: `http://localhost:${p4}/sante` },
  { nom: 'ipv6', page: `http://[::1]:${p6}/?repos=30`, sante: `http://[::1]:${p6}/sante`, serveur: http6 },
  { nom: 'sansSchema', page: `127.0.0.1:${p4}/?repos=30`, sante: `http://127.0.0.1:${p4}/sante` },
  { nom: 'variable', page: `http://127.0.0.1:${p4}/?repos=5`, sante: `http://127.0.0.1:${p4}/sante`, parEnv: true },
  // A plain HTTP server never answers TLS: the launcher waits, and says for what.
  { nom: 'https', page: `https://127.0.0.1:${p4}/?repos=30`, sante: `https://127.0.0.1:${p4}/sante`, tls: true },
];

for (const cas of adresses) {
  test(`adresseSante/${cas.nom}`, { timeout: 20000 }, async () => {
    const serveur = cas.serveur ?? http4;
    serveur.requetes.length = 0;
    serveur.statuts.splice(0, Infinity, 503);
    const k = lancer(cas.page, { parEnv: cas.parEnv });
    if (cas.tls) {
      await attendreQue(() => k.lignes.length > 0, 'la ligne d’attente');
      assert.deepEqual(k.lignes, [attenteDe(cas.sante)]);
      assert.deepEqual(k.departs(), []);
    } else {
      // The first answer is 503: the launcher waits, names what for, then starts the browser.
      await attendreQue(() => k.departs().length === 1, 'le navigateur lancé');
      assert.deepEqual(k.lignes, [attenteDe(cas.sante)]);
      assert.ok(serveur.requetes.length >= 2, JSON.stringify(serveur.requetes));
      for (const r of serveur.requetes) assert.deepEqual(r, { chemin: '/sante', hote: new URL(cas.sante).host });
      const args = k.args(1);
      assert.equal(args.at(-1), cas.page);
      assert.ok(args.includes('--kiosk'), args.join(' '));
      assert.ok(!args.includes('--disable-infobars'), args.join(' '));
    }
    assert.deepEqual(await k.arreter(), { code: 0, signal: null });
  });
}

// However the browser stops, it is started again on the same page with the
// same flags, and the launcher says how it stopped.
const arrets = [
  { nom: 'sortieNormale', plan: 'sortie:0', code: 0 },
  { nom: 'sortieEnErreur', plan: 'sortie:1', code: 1 },
  { nom: 'plantage', plan: 'signal:SEGV', code: 139 },
  { nom: 'tue', plan: 'signal:KILL', code: 137 },
];

for (const cas of arrets) {
  test(`relance/${cas.nom}`, { timeout: 20000 }, async () => {
    http4.statuts.splice(0);
    const page = `http://127.0.0.1:${p4}/?repos=30`;
    const k = lancer(page, { plan: [cas.plan, 'reste'] });
    await attendreQue(() => k.departs().length === 2, 'le navigateur relancé');
    assert.deepEqual(k.args(2), k.args(1));
    assert.equal(k.args(2).at(-1), page);
    assert.deepEqual(k.lignes, [`tabloire-kiosque : le navigateur s'est arrêté (code ${cas.code}) ; relancé dans 50 ms`]);
    const [premier, second] = k.departs();
    assert.ok(!vivant(premier.pid));
    assert.ok(vivant(second.pid));
    assert.ok(second.ms - k.fins()[0] >= 40, `relancé ${second.ms - k.fins()[0]} ms après l'arrêt`);
    assert.deepEqual(await k.arreter(), { code: 0, signal: null });
  });
}

// Stops in a row double the pause up to its maximum, and it never gives up:
// 100, 200, 300 then 300 ms (doubling without a bound would make 400, 800, 1600, 3200).
test('relance/pauseCroissanteBornee', { timeout: 30000 }, async () => {
  const attendues = [100, 200, 300, 300, 300, 300];
  http4.statuts.splice(0);
  const k = lancer(`http://127.0.0.1:${p4}/`, {
    plan: [...attendues.map(() => 'sortie:1'), 'reste'],
    env: { TABLOIRE_KIOSQUE_PAUSE_MS: '100', TABLOIRE_KIOSQUE_PAUSE_MAX_MS: '300' },
  });
  await attendreQue(() => k.departs().length === attendues.length + 1, 'les relances', 20000);
  assert.deepEqual(pauses(k.lignes), attendues);
  const departs = k.departs();
  const fins = k.fins();
  attendues.forEach((p, i) => {
    const ecart = departs[i + 1].ms - fins[i];
    // (/proc/uptime counts hundredths of a second.) The lines above say the
    // pause is bounded; this says it is waited, and in milliseconds: the upper
    // bound leaves room for a loaded machine, where starting the fake browser
    // again can take most of a second, and a pause taken in seconds still shows.
    assert.ok(ecart >= p - 10 && ecart < p + 3000, `pause ${i + 1} : ${ecart} ms pour ${p}`);
  });
  assert.deepEqual(await k.arreter(), { code: 0, signal: null });
});

// A browser that ran longer than TABLOIRE_KIOSQUE_STABLE_MS was not one more
// stop in a row: the pause starts over.
test('relance/pauseRemiseApresUneLongueMarche', { timeout: 30000 }, async () => {
  http4.statuts.splice(0);
  const k = lancer(`http://127.0.0.1:${p4}/`, {
    // A run that exits at once stays far below the stable time even on a
    // loaded machine, where starting a process can take a good part of a second.
    plan: ['sortie:1', 'sortie:1', 'duree:2500', 'sortie:1', 'reste'],
    env: { TABLOIRE_KIOSQUE_PAUSE_MS: '100', TABLOIRE_KIOSQUE_PAUSE_MAX_MS: '10000', TABLOIRE_KIOSQUE_STABLE_MS: '2000' },
  });
  await attendreQue(() => k.departs().length === 5, 'les relances', 20000);
  assert.deepEqual(pauses(k.lignes), [100, 200, 100, 200]);
  assert.deepEqual(await k.arreter(), { code: 0, signal: null });
});

// However long the server takes, and however it fails, one line while the
// launcher waits; then the browser.
test('attente/uneSeuleLigne', { timeout: 20000 }, async () => {
  http4.requetes.length = 0;
  http4.statuts.splice(0, Infinity, 'coupe', 'coupe', 'coupe', 503, 500, 404);
  const k = lancer(`http://127.0.0.1:${p4}/?repos=30`, { env: { TABLOIRE_KIOSQUE_ATTENTE_MS: '100' } });
  await attendreQue(() => k.departs().length === 1, 'le navigateur lancé');
  assert.equal(http4.requetes.length, 7);
  assert.deepEqual(k.lignes, [attenteDe(`http://127.0.0.1:${p4}/sante`)]);
  assert.deepEqual(await k.arreter(), { code: 0, signal: null });
});

// Stopped by the session (SIGTERM) whatever it is doing, the launcher ends
// at once and takes its browser with it. A child that does not end on TERM
// (a browser that hangs, or any child the launcher has only just forked: it
// still runs the launcher's handler, which drops the signal) is killed all the
// same: a pause's sleep at once, a browser once TABLOIRE_KIOSQUE_ARRET_MS has passed.
const arretsDuLanceur = [
  { nom: 'navigateurOuvert', plan: ['reste'], departs: 1, lignes: 0 },
  { nom: 'pendantLaPause', plan: ['sortie:1'], departs: 1, lignes: 1, env: { TABLOIRE_KIOSQUE_PAUSE_MS: '60000' } },
  { nom: 'pendantLAttente', plan: [], departs: 0, lignes: 1, statuts: 503, env: { TABLOIRE_KIOSQUE_ATTENTE_MS: '60000' } },
  { nom: 'navigateurSourd', plan: ['sourd'], departs: 1, lignes: 0, delai: 500, env: { TABLOIRE_KIOSQUE_ARRET_MS: '500' } },
  // (With a browser's time to close longer than the test: the pause is not given it.)
  {
    nom: 'pauseSourde', plan: ['sortie:1'], departs: 1, lignes: 1, sourd: true,
    env: { TABLOIRE_KIOSQUE_PAUSE_MS: '60000', TABLOIRE_KIOSQUE_ARRET_MS: '60000' },
  },
];

for (const cas of arretsDuLanceur) {
  test(`arret/${cas.nom}`, { timeout: 20000 }, async () => {
    http4.statuts.splice(0, Infinity, ...(cas.statuts ? [cas.statuts] : []));
    const k = lancer(`http://127.0.0.1:${p4}/`, { plan: cas.plan, env: cas.env, sourd: cas.sourd });
    await attendreQue(() => k.departs().length === cas.departs && k.lignes.length >= cas.lignes
      && (!cas.sourd || k.sommeils().length === 1), 'l’état voulu');
    await pause(100);
    const debut = Date.now();
    assert.deepEqual(await k.arreter(), { code: 0, signal: null });
    // At once, not at the end of the 60 s pause or wait, even on a loaded machine.
    assert.ok(Date.now() - debut < 10000, `arrêté en ${Date.now() - debut} ms`);
    // A browser deaf to TERM was given its time to close before it was killed.
    if (cas.delai) assert.ok(Date.now() - debut >= cas.delai, `tué après ${Date.now() - debut} ms`);
    assert.equal(k.departs().length, cas.departs);
    for (const d of k.departs()) assert.ok(!vivant(d.pid), `le navigateur ${d.pid} vit encore`);
    for (const pid of k.sommeils()) assert.ok(!vivant(pid), `la pause ${pid} dure encore`);
    // Nothing left in its group (the pause's or the wait's sleep included).
    assert.throws(() => process.kill(-k.processus.pid, 0), { code: 'ESRCH' });
  });
}

// A timing that is not a number of milliseconds is refused at once.
test('reglage/dureeInvalide', { timeout: 10000 }, async () => {
  http4.statuts.splice(0);
  const k = lancer(`http://127.0.0.1:${p4}/`, { env: { TABLOIRE_KIOSQUE_PAUSE_MS: '1s' } });
  assert.deepEqual(await k.fin, { code: 2, signal: null });
  assert.deepEqual(k.lignes, ['tabloire-kiosque : TABLOIRE_KIOSQUE_PAUSE_MS doit être un nombre de millisecondes, pas « 1s »']);
  assert.deepEqual(k.departs(), []);
});

// One setting chooses the browser; each gets what makes it work on the panel,
// and is started again like Chromium.
test('navigateur/firefox', { timeout: 20000 }, async () => {
  http4.statuts.splice(0);
  const page = `http://127.0.0.1:${p4}/?repos=30`;
  const k = lancer(page, { plan: ['sortie:1'], env: { TABLOIRE_NAVIGATEUR: 'firefox' } });
  await attendreQue(() => k.departs().length === 2, 'Firefox relancé');
  assert.equal(k.nom(1), 'firefox-esr');
  assert.deepEqual(k.args(1), ['--kiosk', '--no-remote', '--profile', join(dossier, `essai-${numero}`, 'cache', 'tabloire-kiosque-firefox'),
    '--width', '1920', '--height', '720', page]);
  assert.deepEqual(k.args(2), k.args(1));
  const preferences = k.fichier('cache/tabloire-kiosque-firefox/user.js');
  for (const p of ['"browser.sessionstore.resume_from_crash", false', '"browser.shell.checkDefaultBrowser", false',
    '"browser.translations.automaticallyPopup", false', '"apz.allow_zooming", false']) {
    assert.ok(preferences.includes(`user_pref(${p});`), p);
  }
  assert.deepEqual(await k.arreter(), { code: 0, signal: null });
});

test('navigateur/cog', { timeout: 20000 }, async () => {
  http4.statuts.splice(0);
  const page = `http://127.0.0.1:${p4}/`;
  const k = lancer(page, { env: { TABLOIRE_NAVIGATEUR: 'cog' } });
  await attendreQue(() => k.departs().length === 1, 'cog lancé');
  assert.equal(k.nom(1), 'cog');
  assert.deepEqual(k.args(1), [page]);
  assert.deepEqual(k.envVu(1), ['COG_PLATFORM_WL_VIEW_HEIGHT=720', 'COG_PLATFORM_WL_VIEW_WIDTH=1920']);
  assert.deepEqual(await k.arreter(), { code: 0, signal: null });
});

// Without a GPU (this machine has no /dev/dri) the compositing mode is off;
// a setting from the session is kept.
for (const cas of [
  { nom: 'sansGpu', env: {}, vu: ['WEBKIT_DISABLE_COMPOSITING_MODE=1'] },
  { nom: 'reglageGarde', env: { WEBKIT_DISABLE_COMPOSITING_MODE: '0' }, vu: ['WEBKIT_DISABLE_COMPOSITING_MODE=0'] },
]) {
  test(`navigateur/webkitgtk/${cas.nom}`, { timeout: 20000, skip: existsSync('/dev/dri') && cas.nom === 'sansGpu' }, async () => {
    http4.statuts.splice(0);
    const page = `http://127.0.0.1:${p4}/`;
    const k = lancer(page, { env: { TABLOIRE_NAVIGATEUR: 'webkitgtk', ...cas.env } });
    await attendreQue(() => k.departs().length === 1, 'MiniBrowser lancé');
    assert.equal(k.nom(1), 'MiniBrowser');
    assert.deepEqual(k.args(1), ['--full-screen', page]);
    assert.deepEqual(k.envVu(1), cas.vu);
    assert.deepEqual(await k.arreter(), { code: 0, signal: null });
  });
}

// A page from a file has no server: the browser starts at once, without a
// health request.
for (const page of ['file:///srv/panneau/index.html', 'about:blank']) {
  test(`attente/sansServeur/${page.split(':')[0]}`, { timeout: 20000 }, async () => {
    http4.requetes.length = 0;
    const k = lancer(page);
    await attendreQue(() => k.departs().length === 1, 'navigateur lancé');
    assert.equal(k.args(1).at(-1), page);
    assert.deepEqual(k.lignes, []);
    assert.deepEqual(await k.arreter(), { code: 0, signal: null });
  });
}

test('navigateur/inconnu', { timeout: 10000 }, async () => {
  const k = lancer(`http://127.0.0.1:${p4}/`, { env: { TABLOIRE_NAVIGATEUR: 'epiphany' } });
  assert.deepEqual(await k.fin, { code: 2, signal: null });
  assert.deepEqual(k.lignes, ['tabloire-kiosque : TABLOIRE_NAVIGATEUR : chromium, firefox, webkitgtk ou cog, pas « epiphany »']);
  assert.deepEqual(k.departs(), []);
});

