// The demo from outside: started as the README says (node demo/demo.mjs), on
// ports of its own, it must show every part of the screen working within
// 10 s, read as French, obey a press and a music command, print what its keys
// say they print, and leave nothing behind on Ctrl-C.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import WebSocket from 'ws';
import { pause as attendre } from '../navigateur/outils.mjs';
import { lancerDemo } from './lancer.mjs';

function ecoute(base) {
  const { hostname, port } = new URL(base);
  return new Promise((resoudre) => {
    const c = net.connect({ host: hostname, port: Number(port) });
    c.once('connect', () => { c.destroy(); resoudre(true); });
    c.once('error', () => resoudre(false));
  });
}

// Polls `lire` until `condition` holds of what it read, or the deadline.
async function jusqua(lire, condition, limite, quoi) {
  let dernier;
  while (Date.now() < limite) {
    try {
      dernier = await lire();
      if (condition(dernier)) return dernier;
    } catch {
      // not up yet
    }
    await attendre(100);
  }
  assert.fail(`${quoi} : pas à temps ; dernière vue : ${JSON.stringify(dernier)?.slice(0, 2000)}`);
}

// The page writes "vu il y a " before a window's session_vue: what the demo
// pushes must be a bare duration.
const VU_IL_Y_A = /^vu il y a (\d+ s|\d+ min|\d+ h \d\d)$/;

// The keys whose output the demo prints in its terminal, as
// "atelier · <id> │ <line>", and a line each must print.
const AU_TERMINAL = [
  { id: 'heure', ligne: /^\d\d:\d\d:\d\d$/ },
  { id: 'charge', ligne: /\d+[.,]\d\d,? +\d+[.,]\d\d,? +\d+[.,]\d\d$/ },
  { id: 'disque', ligne: /\d+% \/$/ },
];

// "HH:MM:SS" as seconds of the day.
const secondesDuJour = (h) => h.split(':').reduce((s, x) => s * 60 + Number(x), 0);

test('the demo shows every part working within 10 s, obeys, and stops everything on Ctrl-C', { timeout: 60000 }, async (t) => {
  const temporaire = mkdtempSync(join(tmpdir(), 'essai-demo-'));
  const debut = Date.now();
  const demo = lancerDemo({ TMPDIR: temporaire });
  try {
    let prete = false;
    const arretee = demo.fin.then(({ code, signal }) => {
      if (!prete) assert.fail(`démo arrêtée (${signal ?? code}) : ${demo.journal()}`);
    });
    await Promise.race([demo.prete.then(() => { prete = true; }), arretee]);
    const { url, portMachines, sortie, fin } = demo;
    const vue = async () => (await fetch(`${url}api/vue`, { signal: AbortSignal.timeout(2000) })).json();
    const complete = (v) => v.etat_frais && v.etat?.machine === 'poste-demo' && v.etat.fenetres.length === 3
      && v.morceau?.joue === true && v.morceau.titre !== '' && v.morceau.enceinte === 'Salon'
      && v.favoris?.length === 8 && v.enceintes?.length === 2
      && v.meteo?.lieu === 'Bruxelles'
      && v.machines?.some((m) => m.Nom === 'atelier' && m.Joignable && m.Touches.length === 7);
    const premiere = await jusqua(vue, complete, debut + 10000, 'la vue complète');
    assert.equal(premiere.age_etat, 'à jour');
    assert.ok(sortie.some((l) => l.includes(`démo prête : ${url}`)), sortie.join('\n'));
    assert.equal(premiere.musique_erreur, undefined);

    // Each window's footer reads "vu il y a 12 s", "vu il y a 6 min"…
    const page = await (await fetch(url, { signal: AbortSignal.timeout(2000) })).text();
    const vus = [...page.matchAll(/<span class="date-session">([^<]*)<\/span>/g)].map((m) => m[1]);
    assert.equal(vus.length, 3, page.slice(0, 2000));
    for (const vu of vus) assert.match(vu, VU_IL_Y_A);

    // The workstation pushes a changing state.
    const avant = JSON.stringify(premiere.etat);
    await jusqua(vue, (v) => v.etat_frais && JSON.stringify(v.etat) !== avant, Date.now() + 5000, 'un nouvel état poussé');

    // A key of the machine runs, and the music server obeys the screen.
    const poster = (chemin, corps) => fetch(`${url}${chemin}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(corps),
    });
    assert.equal((await poster('touche', { machine: 'atelier', touche: 'heure' })).status, 202);
    const touche = (v) => v.machines.find((m) => m.Nom === 'atelier').Touches.find((t) => t.ID === 'heure');
    await jusqua(vue, (v) => touche(v).Dernier === 'fait', Date.now() + 10000, 'la touche « heure » faite');
    // A key "… au terminal" is "fait" on the screen, and its output is in the demo's terminal.
    for (const { id, ligne } of AU_TERMINAL) {
      await t.test(`touche ${id}`, async () => {
        const cle = (v) => v.machines.find((m) => m.Nom === 'atelier').Touches.find((x) => x.ID === id);
        assert.match(cle(premiere).Libelle, / au terminal$/);
        const prefixe = `atelier · ${id} │ `;
        const deja = sortie.filter((l) => l.startsWith(prefixe)).length;
        assert.equal((await poster('touche', { machine: 'atelier', touche: id })).status, 202);
        // Retour is this press's step from the 202 on, until 2 s after it is done; Dernier the
        // machine's last outcome.
        await jusqua(vue, (v) => ['fait', ''].includes(cle(v).Retour) && cle(v).Dernier === 'fait',
          Date.now() + 10000, `la touche « ${id} » faite`);
        const ecrites = await jusqua(async () => sortie.filter((l) => l.startsWith(prefixe)).slice(deja),
          (l) => l.some((x) => ligne.test(x.slice(prefixe.length))), Date.now() + 5000, `la sortie de « ${id} »`);
        if (id === 'heure') {
          const ecart = Math.abs(secondesDuJour(ecrites[0].slice(prefixe.length)) - secondesDuJour(
            new Date().toTimeString().slice(0, 8)));
          assert.ok(Math.min(ecart, 86400 - ecart) < 60, ecrites[0]);
        }
      });
    }

    assert.equal((await poster('musique', { commande: 'suivant', lecteur: 'salon' })).status, 204);
    await jusqua(vue, (v) => v.morceau?.titre === 'Prélude en do majeur, BWV 846', Date.now() + 5000, 'le morceau suivant');
    assert.equal((await poster('musique', { commande: 'jouer', lecteur: 'cuisine', media: 'library://radio/6' })).status, 204);
    await jusqua(vue, (v) => v.enceintes && JSON.stringify(v).includes('France Musique'), Date.now() + 5000, 'la radio jouée');

    // The relay plays the recording to whoever the server sends to it.
    const { jeton, relais } = await (await fetch(`${url}visualiseur`)).json();
    const trames = await new Promise((resoudre, rejeter) => {
      const socket = new WebSocket(`${relais}?player=salon`);
      const recues = [];
      const minuterie = setTimeout(() => { socket.terminate(); rejeter(new Error(`relais : ${recues.length} trame(s)`)); }, 5000);
      socket.on('open', () => socket.send(JSON.stringify({ type: 'auth', token: jeton })));
      socket.on('message', (m, binaire) => {
        if (!binaire && JSON.parse(String(m)).type === 'auth_ok') {
          socket.send(JSON.stringify({ type: 'client/time', payload: { client_transmitted: 1e9 } }));
        } else if (binaire && (recues.push(m), recues.length === 10)) {
          clearTimeout(minuterie);
          socket.close();
          resoudre(recues);
        }
      });
      socket.on('error', rejeter);
    });
    assert.ok(trames.every((t) => t.length === 1033 && t[0] === 22));

    const simulateurs = sortie.find((l) => l.startsWith('simulateurs : '));
    const bases = [...simulateurs.matchAll(/http:\/\/127\.0\.0\.1:\d+/g)].map((m) => m[0]);
    assert.equal(bases.length, 3, simulateurs);

    demo.processus.kill('SIGINT');
    const { code } = await Promise.race([fin, attendre(10000).then(() => ({ code: 'muette' }))]);
    assert.equal(code, 0, demo.journal());
    assert.ok(sortie.includes('démo arrêtée'), sortie.join('\n'));
    for (const base of [url, `http://127.0.0.1:${portMachines}`, ...bases]) {
      assert.equal(await ecoute(base), false, `${base} écoute encore`);
    }
    assert.deepEqual(readdirSync(temporaire), [], 'dossier de la démo laissé');
  } finally {
    demo.tuer();
    rmSync(temporaire, { recursive: true, force: true });
  }
});

// The benches of the browser's memory change the workstation's pace: the
// pushes follow it, and a pace that is not a whole number of milliseconds
// (or is too fast to mean anything) stops the demo before it starts anything.
test('the demo pushes at DEMO_POUSSEE_MS and refuses a pace it cannot keep', { timeout: 60000 }, async () => {
  for (const mauvais of ['vite', '10', '2000.5', '-200', '1e3x']) {
    const demo = lancerDemo({ DEMO_POUSSEE_MS: mauvais });
    try {
      const { code } = await Promise.race([demo.fin, attendre(10000).then(() => ({ code: 'muette' }))]);
      assert.equal(code, 2, `${mauvais} : ${demo.journal()}`);
      assert.match(demo.journal(), new RegExp(`DEMO_POUSSEE_MS doit être .* pas « ${mauvais.replace('.', '\\.')} »`));
      assert.equal(demo.url, undefined, `${mauvais} : la démo a démarré`);
    } finally {
      demo.tuer();
    }
  }

  const demo = lancerDemo({ DEMO_POUSSEE_MS: '200' });
  try {
    let prete = false;
    await Promise.race([demo.prete.then(() => { prete = true; }), demo.fin.then(() => {
      if (!prete) assert.fail(`démo arrêtée : ${demo.journal()}`);
    })]);
    // The demo's first window costs 3.40 + 0.03 per push.
    const pousseesVues = async () => {
      const v = await (await fetch(`${demo.url}api/vue`, { signal: AbortSignal.timeout(2000) })).json();
      return Math.round((v.etat.fenetres[0].cout - 3.4) / 0.03);
    };
    await attendre(500);
    const avant = await pousseesVues();
    await attendre(2000);
    const apres = await pousseesVues();
    assert.ok(apres - avant >= 6 && apres - avant <= 14, `${apres - avant} poussées en 2 s au pas de 200 ms`);
  } finally {
    demo.tuer();
    await demo.fin;
  }
});
