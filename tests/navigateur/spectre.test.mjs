// The music's picture: the page follows the music server's visualiser relay
// (a fake of our own, over a real WebSocket, in front of the fake music
// server), keeps its frames on a clock synchronised with it, names every
// failure in the status line, and paints; and the self-test "?essai=spectre"
// against the real server.
//
//   TABLOIRE_SCENE=build/essai_scene node --test tests/navigateur/spectre.test.mjs

import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { lancerScene, lecteur } from './scene.mjs';
import { trame, sinus } from './relais.mjs';
import { attendre, attendreQue, compterPeintures, lancerNavigateur, ouvrirPage, pause, pousser } from './outils.mjs';

/* global peintures, reveils -- counters the init script puts on the page's window */

let scene;
let relais;
let navigateur;

before(async () => {
  [scene, navigateur] = await Promise.all([lancerScene({ relais: true }), lancerNavigateur()]);
  relais = scene.relais;
});

after(async () => {
  await navigateur?.close();
  await scene?.arreter();
});

beforeEach(() => {
  relais.mode = 'repond';
  relais.jeton = 'jeton-essai';
  relais.heureSansChamps = false;
  relais.decalage = 7_000_000_000;
});

const piste = { titre: 'Gymnopédie n° 1', position: 83, duree: 205 };
const joue = [lecteur('salon', 'Salon', 'playing', piste)];
const enPause = [lecteur('salon', 'Salon', 'paused', piste)];

// A page on the music page under a clock that stands still, its pictures
// (posted to the painter or painted by the page) and the drawing loop's
// wakings (a frame asked for, or its timer) counted; with `relie`, once the
// relay has accepted it and their clocks agree.
async function charger({ lecteurs = joue, relie = true, preparer = async () => {}, chemin = '/' } = {}) {
  await scene.lecteurs(lecteurs);
  const avant = relais.connexions.length;
  const p = await ouvrirPage(navigateur, { horloge: true, animation: true });
  await p.page.addInitScript(compterPeintures);
  await p.page.addInitScript(() => {
    window.reveils = 0;
    const demander = window.requestAnimationFrame;
    window.requestAnimationFrame = function compterDemande(f) {
      window.reveils += 1;
      return demander.call(window, f);
    };
    const minuter = window.setTimeout;
    window.setTimeout = function compterMinuterie(f, ...reste) {
      if (f?.name === 'animer') window.reveils += 1;
      return minuter.call(window, f, ...reste);
    };
  });
  await preparer(p.page);
  await p.page.goto(new URL(chemin, scene.adresse).href);
  if (relie) {
    await relais.attendreConnexion(avant + 1);
    await attendre(p.page, () => tabloire.relais.authentifie && tabloire.relais.decalages.length === 1);
  }
  return p;
}

const etat = (page) => page.$eval('.etat-spectre', (e) => e.textContent);
const maintenantRelais = (page) => page.evaluate(() => tabloire.tempsRelais());

// Frames one after another, each filled with its own value, the last at `fin`.
function trames(fin, ecart, nombre, valeur = (k) => 100 + k) {
  return Array.from({ length: nombre }, (_, k) => trame(fin - (nombre - 1 - k) * ecart, new Uint8Array(1024).fill(valeur(k))));
}

// Until the last one is in the page's buffer: a frame object it has not yet
// seen (an earlier frame may carry the same timestamp), marked as seen.
async function envoyerEtAttendre(page, liste) {
  for (const t of liste) relais.envoyer(t);
  const dernier = Number(liste[liste.length - 1].readBigInt64BE(1));
  await attendre(page, (d) => {
    const f = tabloire.relais.tampon.at(-1);
    if (f === undefined || f.t !== d || f.vu) return false;
    f.vu = true;
    return true;
  }, dernier);
}

// The window handed out now, as [length, first sample, last sample], or null.
const fenetre = (page) => page.evaluate(() => {
  const f = tabloire.fenetreCourante();
  return f === null ? null : [f.length, f[0], f[f.length - 1]];
});

test('the page authenticates with the server\'s token for the player shown and takes the relay\'s clock', async () => {
  const { page, erreurs, fermer } = await charger();
  const c = relais.courante();
  assert.equal(c.lecteur, 'salon');
  assert.deepEqual(c.recus[0], { type: 'auth', token: 'jeton-essai' });
  assert.equal(c.recus[1].type, 'client/time');
  assert.equal(c.recus[1].payload.client_transmitted, Math.round(await page.evaluate(() => tabloire.monotone() * 1000)));
  const [t, temps] = await page.evaluate(() => [tabloire.tempsRelais(), tabloire.monotone() * 1000]);
  assert.ok(Number.isInteger(t), `${t}`);
  assert.equal(t - temps, relais.decalage);
  assert.equal(await etat(page), '');
  assert.deepEqual(erreurs, []);
  await fermer();
});

test('the offset is the median of the last five samples, one time request every 2 s', async () => {
  const { page, erreurs, fermer } = await charger();
  const base = relais.decalage;
  const suite = [50, 10, 40, 20, 30, 90, 95];
  const medianes = [];
  for (const [i, d] of suite.entries()) {
    relais.decalage = base + d;
    await page.clock.runFor(2000);
    // This answer's sample, not only as many samples: past five, the count
    // stays at five whether the answer has come or not.
    await attendre(page, ([n, attendu]) => tabloire.relais.decalages.length === Math.min(5, n) && tabloire.relais.decalages.at(-1) === attendu,
      [i + 2, base + d]);
    await pause(20);
    medianes.push(await page.evaluate(() => tabloire.relais.decalageHorloge));
  }
  // Samples: 0 50 | 10 40 20 30 90 95 (the first from the authentication).
  assert.deepEqual(medianes.map((m) => m - base), [50, 10, 40, 20, 30, 30, 40]);
  assert.equal(relais.courante().recus.filter((m) => m.type === 'client/time').length, suite.length + 1);
  assert.deepEqual(erreurs, []);
  await fermer();
});

test('a time answer without its fields is not kept, and nothing throws', async () => {
  relais.heureSansChamps = true;
  const { page, erreurs, fermer } = await charger({ relie: false });
  await attendre(page, () => tabloire.relais.authentifie);
  await page.clock.runFor(4000);
  await pause(100);
  assert.deepEqual(await page.evaluate(() => [tabloire.relais.decalages.length, tabloire.relais.decalageHorloge]), [0, 0]);
  assert.equal(relais.courante().recus.filter((m) => m.type === 'client/time').length, 3);
  assert.deepEqual(erreurs, []);
  await fermer();
});

test('short or foreign frames are ignored, a longer one is cut to its 1024 samples, a clock that goes back empties the buffer', async () => {
  const { page, erreurs, fermer } = await charger();
  const t = await maintenantRelais(page);
  relais.envoyer(trame(t - 100000, sinus(), { taille: 1032 }));
  relais.envoyer(trame(t - 90000, sinus(), { type: 21 }));
  await envoyerEtAttendre(page, [trame(t - 80000, new Uint8Array(1031).fill(7), { taille: 1040 })]);
  assert.deepEqual(await page.evaluate(() => tabloire.relais.tampon.map((f) => [f.e.length, f.e[0], f.e[1023]])), [[1024, 7, 7]]);
  await envoyerEtAttendre(page, [trame(t - 60000, sinus()), trame(t - 60000, sinus())]);
  assert.equal(await page.evaluate(() => tabloire.relais.tampon.length), 1, 'the same timestamp again');
  await envoyerEtAttendre(page, [trame(t - 50000, sinus()), trame(t - 70000, sinus())]);
  assert.equal(await page.evaluate(() => tabloire.relais.tampon.length), 1, 'an earlier timestamp');
  assert.deepEqual(erreurs, []);
  await fermer();
});

test('the rate comes from the frames\' spacing and sets the window: 2 frames up to 50 kHz, 4 above', async () => {
  const { page, erreurs, fermer } = await charger();
  assert.equal(await page.evaluate(() => tabloire.relais.frequence), 44100);
  const t = await maintenantRelais(page);
  for (const [ecart, frequence, taille, premiere] of [[23220, 44100, 2048, 103], [21333, 48001, 2048, 103], [10667, 95997, 4096, 101]]) {
    // Each series starts before the previous one ended: the buffer starts afresh.
    await envoyerEtAttendre(page, trames(t, ecart, 5));
    assert.equal(await page.evaluate(() => tabloire.relais.frequence), frequence, `${ecart} µs`);
    assert.deepEqual(await fenetre(page), [taille, premiere, 104], `${ecart} µs`);
    assert.equal(await page.evaluate(() => tabloire.relais.tampon.length), taille / 1024, 'the frames before the window are dropped');
  }
  // A gap of 100 ms or more says nothing about the rate.
  await envoyerEtAttendre(page, [trame(t + 100000, sinus()), trame(t + 200000, sinus())]);
  assert.equal(await page.evaluate(() => tabloire.relais.frequence), 95997);
  assert.deepEqual(erreurs, []);
  await fermer();
});

test('a frame 200,000 µs older than the target is still drawn, 200,001 µs is not; the offset puts the target 0.5 s back', async () => {
  const { page, erreurs, fermer } = await charger();
  const t = await maintenantRelais(page);
  await envoyerEtAttendre(page, trames(t - 200000, 23220, 2));
  assert.deepEqual(await fenetre(page), [2048, 100, 101]);
  await envoyerEtAttendre(page, trames(t - 200001, 23220, 2));
  assert.equal(await fenetre(page), null);
  await envoyerEtAttendre(page, [...trames(t - 523220, 23220, 2), ...trames(t - 23220, 23220, 2, (k) => 110 + k)]);
  assert.deepEqual(await fenetre(page), [2048, 110, 111], 'without an offset: the newest frames');
  await page.$eval('[data-zone="spectre"]', (z) => z.setAttribute('data-decalage', '500'));
  assert.deepEqual(await fenetre(page), null, 'the older pair was dropped when the newer one was drawn');
  await envoyerEtAttendre(page, [...trames(t - 523220, 23220, 2), ...trames(t - 23220, 23220, 2, (k) => 110 + k)]);
  assert.deepEqual(await fenetre(page), [2048, 100, 101], 'with 500 ms: the frames of half a second ago');
  await page.$eval('[data-zone="spectre"]', (z) => z.setAttribute('data-decalage', 'beaucoup'));
  await envoyerEtAttendre(page, trames(t, 23220, 2));
  assert.deepEqual(await fenetre(page), [2048, 100, 101], 'not a number: 0');
  assert.deepEqual(erreurs, []);
  await fermer();
});

test('failed connections wait 1 s, then 2 s; after an "auth_ok" the next failure waits 1 s again', async () => {
  relais.mode = 'ferme';
  const avant = relais.connexions.length;
  const { page, erreurs, fermer } = await charger({ relie: false });
  const enAttente = () => attendre(page, () => tabloire.relais.reessai !== undefined);
  const connexions = () => relais.connexions.length - avant;
  await relais.attendreConnexion(avant + 1);
  await enAttente();
  assert.equal(await etat(page), 'visualiseur absent de Music Assistant');
  await page.clock.runFor(999);
  await pause(300);
  assert.equal(connexions(), 1);
  await page.clock.runFor(1);
  await relais.attendreConnexion(avant + 2);
  await enAttente();
  await page.clock.runFor(1999);
  await pause(300);
  assert.equal(connexions(), 2);
  relais.mode = 'repond';
  await page.clock.runFor(1);
  await relais.attendreConnexion(avant + 3);
  await attendre(page, () => tabloire.relais.authentifie);
  assert.equal(await etat(page), '', 'cleared on authentication');
  relais.fermer(1000);
  await enAttente();
  assert.equal(await etat(page), 'visualiseur perdu — reconnexion');
  await page.clock.runFor(999);
  await pause(300);
  assert.equal(connexions(), 3);
  await page.clock.runFor(1);
  await relais.attendreConnexion(avant + 4);
  await attendre(page, () => tabloire.relais.authentifie);
  assert.deepEqual(erreurs, []);
  await fermer();
});

test('a refused token is named and retried without hammering', async () => {
  relais.jeton = 'un autre';
  const avant = relais.connexions.length;
  const { page, erreurs, fermer } = await charger({ relie: false });
  await relais.attendreConnexion(avant + 1);
  await attendre(page, () => tabloire.relais.reessai !== undefined);
  assert.equal(await etat(page), 'jeton refusé par le visualiseur');
  await page.clock.runFor(1000);
  await relais.attendreConnexion(avant + 2);
  await attendre(page, () => tabloire.relais.reessai !== undefined);
  assert.equal(await etat(page), 'jeton refusé par le visualiseur', 'the text stays through the retry');
  assert.equal(await page.evaluate(() => tabloire.relais.attente), 4000);
  assert.deepEqual(erreurs, []);
  await fermer();
});

test('GET /visualiseur: 403 names the screen and is never retried; other failures say their text and are retried', async () => {
  for (const [reponse, texte, retente] of [
    [{ status: 403, body: 'réservé à l\'écran\n' }, "spectre réservé à l'écran", false],
    [{ status: 503, body: '  aucun jeton : poser MUSIC_ASSISTANT_JETON\n' }, 'visualiseur — aucun jeton : poser MUSIC_ASSISTANT_JETON', true],
    [{ status: 500, body: '' }, 'visualiseur injoignable', true],
    [{ status: 200, contentType: 'application/json', body: 'pas du json' }, /^visualiseur — ./, true],
    [null, /^visualiseur — ./, true],
  ]) {
    let demandes = 0;
    const { page, erreurs, fermer } = await charger({
      relie: false,
      preparer: (p) => p.route('**/visualiseur', (route) => {
        demandes += 1;
        return reponse === null ? route.abort('connectionrefused') : route.fulfill(reponse);
      }),
    });
    await attendre(page, () => document.querySelector('.etat-spectre').textContent !== '');
    const ecrit = await etat(page);
    if (texte instanceof RegExp) assert.match(ecrit, texte);
    else assert.equal(ecrit, texte);
    await page.clock.runFor(1000);
    // The retry, when there is one, as soon as it comes; none within 200 ms otherwise.
    if (retente) await attendreQue(() => demandes >= 2).catch(() => {});
    else await pause(200);
    assert.equal(demandes, retente ? 2 : 1, ecrit);
    assert.deepEqual(erreurs, []);
    await fermer();
  }
});

test('the status line names silence after 2 s and an open relay that gives nothing after 8 s', async () => {
  {
    const { page, erreurs, fermer } = await charger();
    await page.clock.runFor(1900);
    assert.equal(await etat(page), '');
    await page.clock.runFor(200);
    assert.equal(await etat(page), 'aucun signal reçu');
    const t = await maintenantRelais(page);
    await envoyerEtAttendre(page, trames(t, 23220, 2));
    await page.clock.runFor(50);
    assert.equal(await etat(page), '', 'a frame clears it');
    assert.deepEqual(erreurs, []);
    await fermer();
  }
  {
    relais.mode = 'muet';
    const { page, erreurs, fermer } = await charger({ relie: false });
    await attendre(page, () => tabloire.relais.socket !== null && tabloire.relais.socket.readyState === WebSocket.OPEN);
    await page.clock.runFor(7900);
    assert.equal(await etat(page), '');
    await page.clock.runFor(200);
    assert.equal(await etat(page), 'visualiseur absent de Music Assistant');
    assert.deepEqual(erreurs, []);
    await fermer();
  }
});

test('pausing stops the drawing at once though frames keep coming; resuming restarts the silence clock', async () => {
  const { page, erreurs, fermer } = await charger({ chemin: '/?repos=3600' });
  await page.evaluate(() => tabloire.noterContact());  // touched a moment ago: the music page stays through the pause
  const t = await maintenantRelais(page);
  // Two seconds of a loud sine, ahead of time as the relay sends them.
  await envoyerEtAttendre(page, Array.from({ length: 90 }, (_, k) => trame(t - 50000 + k * 23220, sinus(120, 23.2))));
  await page.clock.runFor(300);
  const [fenetreVue, haut] = await page.evaluate(() => [tabloire.relais.derniereFenetre, Math.max(...tabloire.niveauxBandes)]);
  assert.ok(haut > -20, `${haut} dB`);
  await scene.lecteurs(enPause);
  await page.evaluate(() => tabloire.rafraichir());
  await attendre(page, () => document.querySelector('[data-zone="spectre"]').getAttribute('data-etat') === 'pause');
  const connexions = relais.connexions.length;
  await page.clock.runFor(900);
  const [apres, niveaux] = await page.evaluate(() => [tabloire.relais.derniereFenetre, Math.max(...tabloire.niveauxBandes)]);
  assert.equal(apres, fenetreVue, 'no window handed out in pause');
  assert.ok(niveaux < haut - 15, `the bars fall: ${haut} → ${niveaux}`);
  assert.equal(relais.connexions.length, connexions, 'a pause keeps its relay');
  assert.equal(await etat(page), '');
  await page.clock.runFor(5000);
  assert.equal(await etat(page), '', 'no silence in pause');
  await scene.lecteurs(joue);
  await page.evaluate(() => tabloire.rafraichir());
  await attendre(page, () => document.querySelector('[data-zone="spectre"]').getAttribute('data-etat') === 'joue');
  await page.clock.runFor(1900);
  assert.equal(await etat(page), '', 'the silence clock starts again at the resumption');
  await page.clock.runFor(200);
  assert.equal(await etat(page), 'aucun signal reçu');
  assert.equal(await page.getAttribute('html', 'data-page'), 'musique');
  assert.deepEqual(erreurs, []);
  await fermer();
});

test('a pause that sends the idle screen to the projects page and the resumption that brings it back give the relay its 2 s again', async () => {
  const { page, erreurs, fermer } = await charger();
  await page.clock.runFor(100);
  await scene.lecteurs(enPause);
  await page.evaluate(() => tabloire.rafraichir());
  await attendre(page, () => document.documentElement.getAttribute('data-page') === 'projets');
  await page.clock.runFor(5000);
  await scene.lecteurs(joue);
  await page.evaluate(() => tabloire.rafraichir());
  await attendre(page, () => document.documentElement.getAttribute('data-page') === 'musique');
  await page.clock.runFor(1900);
  assert.equal(await etat(page), '');
  await page.clock.runFor(200);
  assert.equal(await etat(page), 'aucun signal reçu');
  assert.deepEqual(erreurs, []);
  await fermer();
});

test('at rest the canvas is not repainted; off the music page nothing is painted, the levels drop and the loop sleeps', async () => {
  const { page, erreurs, fermer } = await charger();
  await page.clock.runFor(1000);
  assert.equal(await page.evaluate(() => peintures), 1, 'one picture at rest for 1 s');
  await page.evaluate(() => document.documentElement.setAttribute('data-visu', 'aiguille'));
  await page.clock.runFor(500);
  assert.equal(await page.evaluate(() => peintures), 2, 'another mode, one more picture');
  const t = await maintenantRelais(page);
  await envoyerEtAttendre(page, Array.from({ length: 30 }, (_, k) => trame(t - 50000 + k * 23220, sinus(120, 23.2))));
  await page.clock.runFor(500);
  const pendant = await page.evaluate(() => peintures);
  // Every third frame of a 60 Hz screen: 20 pictures a second, no more.
  assert.ok(pendant >= 2 + 8 && pendant <= 2 + 11, `painted 20 times a second while it moves: ${pendant}`);
  await page.clock.runFor(7000);  // the needle and the held peak settle: back to rest
  const repos = await page.evaluate(() => [peintures, tabloire.aiguille, tabloire.auRepos()]);
  assert.deepEqual(repos.slice(1), [0, true]);
  await page.clock.runFor(1000);
  assert.equal(await page.evaluate(() => peintures), repos[0]);
  const t2 = await maintenantRelais(page);
  await envoyerEtAttendre(page, Array.from({ length: 30 }, (_, k) => trame(t2 - 50000 + k * 23220, sinus(120, 23.2))));
  await page.clock.runFor(300);
  await page.evaluate(() => tabloire.montrer('projets'));
  const [niveau, parties] = await page.evaluate(() => [tabloire.aiguille, peintures]);
  assert.ok(niveau > 0);
  await page.clock.runFor(1000);
  assert.deepEqual(await page.evaluate(() => [peintures, tabloire.aiguille, tabloire.barreRms, Math.max(...tabloire.cretesBandes)]), [parties, 0, -40, -60]);
  const reveilsAvant = await page.evaluate(() => reveils);
  await page.clock.runFor(2000);
  assert.equal(await page.evaluate(() => reveils), reveilsAvant, 'the loop sleeps off the music page');
  await page.evaluate(() => tabloire.montrer('musique'));
  await page.clock.runFor(1000);
  // At its pace: one waking per picture, 50 ms apart.
  const reprise = (await page.evaluate(() => reveils)) - reveilsAvant;
  assert.ok(reprise >= 15 && reprise <= 25, `the loop takes up on the music page, waking ${reprise} times in 1 s`);
  assert.equal(await page.evaluate(() => peintures), parties + 1, 'one picture of the levels at rest');
  assert.deepEqual(erreurs, []);
  await fermer();
});

// The painter's picture, once on screen, read back from the canvas it holds,
// against the page's own painting of the same levels on a canvas of the same
// size; true when they agree pixel for pixel and something is lit.
function memeImage() {
  const toile = document.querySelector('[data-zone="spectre"] canvas');
  const vue = document.createElement('canvas');
  vue.width = toile.width;
  vue.height = toile.height;
  const lue = vue.getContext('2d');
  lue.drawImage(toile, 0, 0);
  const ici = document.createElement('canvas');
  ici.style.cssText = `position:fixed;left:0;top:0;width:${toile.clientWidth}px;height:${toile.clientHeight}px`;
  document.body.appendChild(ici);
  tabloire.peindre(ici);
  ici.remove();
  if (ici.width !== vue.width || ici.height !== vue.height) return false;
  const a = lue.getImageData(0, 0, vue.width, vue.height).data;
  const b = ici.getContext('2d').getImageData(0, 0, ici.width, ici.height).data;
  let allumes = 0;
  for (let i = 0; i < a.length; i++) {
    if (a[i] !== b[i]) return false;
    if (i % 4 === 3 && b[i] > 100) allumes += 1;
  }
  return allumes > 100;
}

// What the spectrum's canvas answers when asked for a context: an
// "InvalidStateError" once it is the painter's. (Asking would take it for the
// page had it not been handed over.)
function contexteDeLaToile(page) {
  return page.$eval('[data-zone="spectre"] canvas', (toile) => {
    try {
      return toile.getContext('2d') === null ? 'aucun contexte' : 'un contexte';
    } catch (e) {
      return e.name;
    }
  });
}

test('the painter holds the spectrum\'s canvas and paints, in each mode, what the page would', async () => {
  const { page, erreurs, fermer } = await charger();
  const t = await maintenantRelais(page);
  await envoyerEtAttendre(page, Array.from({ length: 60 }, (_, k) => trame(t - 50000 + k * 23220, sinus(120, 23.2))));
  await page.clock.runFor(100);
  assert.equal(await contexteDeLaToile(page), 'InvalidStateError', 'the page has handed its canvas over');
  for (const [visu, couleur] of [['spectre', 'teinte'], ['spectre', 'niveau'], ['bargraphe', 'niveau'], ['aiguille', 'teinte']]) {
    await page.evaluate(([v, c]) => {
      document.documentElement.setAttribute('data-visu', v);
      document.documentElement.setAttribute('data-couleur', c);
    }, [visu, couleur]);
    await page.clock.runFor(150);
    // The clock stands still, and so do the levels, until the picture shows.
    await attendre(page, memeImage);
  }
  // A merge that brings a new spectrum zone brings a new canvas: the painter
  // takes that one too.
  await page.evaluate(() => {
    const toile = document.querySelector('[data-zone="spectre"] canvas');
    toile.replaceWith(toile.cloneNode(false));
  });
  await page.clock.runFor(150);
  assert.equal(await contexteDeLaToile(page), 'InvalidStateError', 'the new canvas handed over too');
  await attendre(page, memeImage);
  assert.deepEqual(erreurs, []);
  await fermer();
});

test('a painter that fails is given up: the page says why and paints a canvas of its own', async () => {
  const { page, erreurs, fermer } = await charger({
    preparer: (p) => p.addInitScript(() => {
      const Veritable = window.Worker;
      window.Worker = function PeintreCasse() {
        return new Veritable(URL.createObjectURL(new Blob(['throw new Error("pinceau cassé")'], { type: 'text/javascript' })));
      };
    }),
  });
  await page.clock.runFor(100);
  await attendreQue(() => erreurs.length > 0);
  assert.match(erreurs[0], /^peintre du spectre : .*pinceau cassé/);
  const t = await maintenantRelais(page);
  await envoyerEtAttendre(page, Array.from({ length: 30 }, (_, k) => trame(t - 50000 + k * 23220, sinus(120, 23.2))));
  await page.clock.runFor(150);
  const allumes = await page.$eval('[data-zone="spectre"] canvas', (toile) => {
    const pixels = toile.getContext('2d').getImageData(0, 0, toile.width, toile.height).data;
    let n = 0;
    for (let i = 3; i < pixels.length; i += 4) if (pixels[i] > 100) n += 1;
    return n;
  });
  assert.ok(allumes > 1000, `the page's own picture: ${allumes} pixels lit`);
  assert.equal(erreurs.length, 1, erreurs.join('\n'));
  await fermer();
});

test('relay colours are merged, checked and forgotten on "stream/clear", which refreshes the page at once, as does "stream/end"', async () => {
  const { page, erreurs, fermer } = await charger();
  let pages = 0;
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/') pages += 1; });
  relais.envoyer({ type: 'color', payload: { primary: [10, 20, 30] } });
  relais.envoyer({ type: 'color', payload: { accent: [300, 0, 0] } });
  await attendre(page, () => tabloire.relais.couleurs.accent !== undefined);
  assert.deepEqual(await page.evaluate(() => [tabloire.couleurDuMorceau('primary', null), tabloire.couleurDuMorceau('accent', [1, 2, 3]), tabloire.couleurDuMorceau('accent', null)]),
                   [[10, 20, 30], [1, 2, 3], [244, 184, 228]]);
  const t = await maintenantRelais(page);
  await envoyerEtAttendre(page, trames(t, 23220, 2));
  relais.envoyer({ type: 'stream/clear' });
  await attendre(page, () => Object.keys(tabloire.relais.couleurs).length === 0 && tabloire.relais.tampon.length === 0);
  await attendre(page, () => !tabloire.enCours);
  assert.equal(pages, 1);
  relais.envoyer({ type: 'stream/end' });
  await pause(300);
  await attendre(page, () => !tabloire.enCours);
  assert.equal(pages, 2);
  relais.envoyer({ type: 'color', payload: { primary: [1, 'deux', 3] } });
  relais.envoyer('pas du json');
  relais.envoyer({ type: 'color', payload: { accent: [4, 5, 6] } });
  await attendre(page, () => tabloire.relais.couleurs.accent !== undefined);
  assert.deepEqual(await page.evaluate(() => tabloire.couleurDuMorceau('primary', [7, 8, 9])), [7, 8, 9]);
  assert.equal(erreurs.length, 1, 'an unreadable message loses only itself');
  assert.match(erreurs[0], /JSON/);
  await fermer();
});

test('a new player follows its own relay; a track that stops closes it', async () => {
  const { page, erreurs, fermer } = await charger();
  const avant = relais.connexions.length;
  await scene.lecteurs([lecteur('cuisine', 'Cuisine', 'playing', piste)]);
  await page.evaluate(() => tabloire.rafraichir());
  await relais.attendreConnexion(avant + 1);
  assert.equal(relais.courante().lecteur, 'cuisine');
  await attendre(page, () => tabloire.relais.authentifie);
  await attendreQue(() => !relais.connexions[avant - 1].ouverte);
  await scene.lecteurs([lecteur('cuisine', 'Cuisine')]);
  await page.evaluate(() => tabloire.rafraichir());
  await attendre(page, () => tabloire.relais.socket === null && tabloire.relais.lecteur === null);
  await attendreQue(() => !relais.courante().ouverte);
  assert.deepEqual(erreurs, []);
  await fermer();
});

test('the self-test in the screen\'s browser passes its five checks, and no event refreshes it', async () => {
  await scene.lecteurs([]);
  const p = await ouvrirPage(navigateur);
  const journal = [];
  p.page.on('console', (m) => journal.push(m.text()));
  let pages = 0;
  p.page.on('request', (r) => { if (new URL(r.url()).pathname === '/') pages += 1; });
  await p.page.goto(new URL('/?essai=spectre', scene.adresse).href);
  const rapport = await p.page.waitForSelector('pre.essai').then((e) => e.textContent());
  const lignes = rapport.split('\n');
  assert.deepEqual(lignes.map((l) => l.slice(0, 7) + l.slice(7).split(' — ')[0]),
                   ['OK     sinus 1 kHz', 'OK     trame périmée', 'OK     niveau RMS', 'OK     aiguille', 'OK     trames réelles']);
  assert.equal(lignes[0], 'OK     sinus 1 kHz — bande 21 (attendue 21), −7,3 dB');
  assert.equal(lignes[4], 'OK     trames réelles — 43 trames, crête −21,5 dB, 0 bande(s) au-dessus de −6 dB');
  const i = journal.indexOf('[essai-spectre]');
  assert.ok(i >= 0);
  assert.equal(journal[i + 1], rapport);
  assert.equal(await p.page.getAttribute('html', 'data-page'), 'musique');
  await attendre(p.page, () => tabloire.flux !== null && tabloire.flux.readyState === EventSource.OPEN);
  await pousser(scene.adresse, { machine: 'poste', fenetres: [] });
  await pause(500);
  assert.equal(pages, 1, 'the page itself, then nothing');
  assert.deepEqual(p.erreurs, []);
  await p.fermer();
});
