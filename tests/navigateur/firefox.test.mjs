// The page in Firefox ESR, driven over WebDriver BiDi (puppeteer-core),
// against the real server over our fakes (essai_scene) and a relay that plays
// recorded frames as the music server's does: the page loads without errors,
// a push merges into it without replacing an element, the spectrum paints,
// and a machine key's press reaches "fait".
//
//   TABLOIRE_SCENE=build/essai_scene node --test tests/navigateur/firefox.test.mjs

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import puppeteer from 'puppeteer-core';
import { lancerScene, lecteur } from './scene.mjs';
import { tramesEnregistrees } from './relais.mjs';
import { attendre, compterPeintures, pousser } from './outils.mjs';

const executable = process.env.TABLOIRE_FIREFOX ?? '/usr/bin/firefox-esr';
const piste = { titre: 'Gymnopédie n° 1', position: 83, duree: 205 };
const cafe = { id: 'cafe', libelle: 'Café', genre: 'application', icone: { emoji: '☕' } };

let scene;
let navigateur;

before(async () => {
  [scene, navigateur] = await Promise.all([
    lancerScene({ relais: { jeton: 'jeton-essai', boucle: tramesEnregistrees() } }),
    puppeteer.launch({
      browser: 'firefox',
      executablePath: executable,
      headless: true,
      defaultViewport: { width: 1920, height: 720 },
      // A first run that reaches for nothing outside loopback.
      extraPrefsFirefox: {
        'app.update.enabled': false,
        'browser.shell.checkDefaultBrowser': false,
        'datareporting.policy.dataSubmissionEnabled': false,
        'network.captive-portal-service.enabled': false,
        'network.connectivity-service.enabled': false,
      },
    }),
  ]);
});

after(async () => {
  await navigateur?.close();
  await scene?.arreter();
});

// A page at the panel's size that records its uncaught errors and counts the
// spectrum's paints (an image handed to its painter, or a clear of the page's
// own canvas where the engine has no worker canvas).
async function charger() {
  const page = await navigateur.newPage();
  const erreurs = [];
  page.on('pageerror', (e) => erreurs.push(String(e)));
  await page.evaluateOnNewDocument(compterPeintures);
  await page.goto(scene.adresse);
  // (Firefox opens an event stream at its first bytes, not at its headers:
  // here at the first change or keep-alive. The stream is made, that is all
  // a load can wait for.)
  await attendre(page, () => tabloire.flux !== null && tabloire.flux.readyState !== EventSource.CLOSED);
  return { page, erreurs, fermer: () => page.close() };
}

const calme = () => !tabloire.enCours && !tabloire.aRefaire;

function fenetre(projet, contexte) {
  return { projet, teinte: '#3a7', branche: 'main', contexte, cinq_heures: 10, sept_jours: 20, onglets: [] };
}

test('the page loads at the panel\'s size without an error, and each page shows when chosen', async () => {
  await pousser(scene.adresse, { machine: 'poste', fenetres: [fenetre('alpha', 40)] });
  const { page, erreurs, fermer } = await charger();
  assert.equal(await page.$eval('.fenetre .nom', (e) => e.textContent), 'alpha');
  for (const nom of ['musique', 'projets']) {
    await page.evaluate((n) => { tabloire.noterContact(); tabloire.montrer(n); }, nom);
    const montree = await page.$eval(`.page-${nom}`, (e) => getComputedStyle(e).display !== 'none');
    assert.ok(montree, nom);
  }
  const [largeur, hauteur] = await page.evaluate(() => [innerWidth, innerHeight]);
  assert.deepEqual([largeur, hauteur], [1920, 720]);
  assert.deepEqual(erreurs, []);
  await fermer();
});

test('a push merges into the page: the gauge and its value change in place, no element is replaced', async () => {
  await pousser(scene.adresse, { machine: 'poste', fenetres: [fenetre('alpha', 40)] });
  const { page, erreurs, fermer } = await charger();
  await attendre(page, calme);
  const marquer = () => page.evaluate(() => {
    let n = 0;
    for (const e of document.body.querySelectorAll('*')) {
      e.marque = true;
      n += 1;
    }
    return n;
  });
  const avant = await marquer();
  await pousser(scene.adresse, { machine: 'poste', fenetres: [fenetre('alpha', 41)] });
  await attendre(page, () => document.querySelector('.fenetre .jauge .valeur')?.textContent === '41 %');
  await attendre(page, calme);
  const apres = await page.evaluate(() => {
    const tous = [...document.body.querySelectorAll('*')];
    return { nombre: tous.length, nouveaux: tous.filter((e) => !e.marque).map((e) => `${e.nodeName}.${e.className}`) };
  });
  assert.deepEqual(apres.nouveaux, [], 'every element the same one');
  assert.equal(apres.nombre, avant);
  assert.deepEqual(erreurs, []);
  await fermer();
});

test('the spectrum paints the relay\'s frames while the music plays', async () => {
  await scene.lecteurs([lecteur('salon', 'Salon', 'playing', piste)]);
  await pousser(scene.adresse, { machine: 'poste', fenetres: [] });
  const { page, erreurs, fermer } = await charger();
  await page.evaluate(() => { tabloire.noterContact(); tabloire.montrer('musique'); });
  await attendre(page, () => tabloire.relais.authentifie && tabloire.relais.tampon.length > 0);
  const debut = await page.evaluate(() => window.peintures);
  await attendre(page, (d) => window.peintures >= d + 20, debut);
  assert.equal(await page.$eval('.etat-spectre', (e) => e.textContent), '', 'no failure named');
  assert.deepEqual(erreurs, []);
  await fermer();
  await scene.lecteurs([]);
});

test('a machine key\'s press goes to its machine, and its ring says "fait" once the machine reports it', async () => {
  await scene.brancher('atelier', [cafe]);
  await pousser(scene.adresse, { machine: 'poste', fenetres: [] });
  const { page, erreurs, fermer } = await charger();
  await attendre(page, () => document.querySelector('[data-touche="cafe"]') !== null && !tabloire.enCours);
  await page.evaluate(() => { tabloire.noterContact(); tabloire.montrer('touches'); });
  // As a finger does it: at the key's centre, through the engine's hit testing.
  const touche = await page.$('[data-touche="cafe"]');
  await touche.click();
  const messages = await scene.messages('atelier', 1000);
  const appui = messages.find((m) => m.type === 'appui' && m.touche === 'cafe');
  assert.ok(appui, JSON.stringify(messages));
  await scene.envoyer('atelier', { type: 'compte_rendu', numero: appui.numero, issue: 'fait' });
  await attendre(page, () => document.querySelector('[data-touche="cafe"] .retour')?.getAttribute('data-etat') === 'fait');
  assert.deepEqual(erreurs, []);
  await fermer();
  await scene.couper('atelier');
});
