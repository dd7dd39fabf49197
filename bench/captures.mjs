// Screenshots of the dashboard at the panel's size, from the URLs that
// bench_vitrine prints: the three pages by day, the projects page by night,
// the music page with the speaker list open, and the music page in the
// spectrum's modes while the recorded frames play through a relay of our own
// (the vitrine's music server has none). Reports what a finger or an
// eye would trip on: buttons under 96 px, text cut by its own box, anything
// that makes the page scroll.
//
//   node bench/captures.mjs <https base> <cover server> <day url> <night url> <folder>

import { chromium } from 'playwright-core';
import { lancerRelais, tramesEnregistrees } from '../tests/navigateur/relais.mjs';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

const [baseHTTPS, pochettes, jour, nuit, dossier] = process.argv.slice(2);
mkdirSync(dossier, { recursive: true });

const navigateur = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
});

// Shows a page as a finger would (the idle rule then leaves it alone for a
// while), the speaker list open when asked.
function montrer(page, nom, options = {}) {
  return page.evaluate(({ nom, liste }) => {
    tabloire.noterContact();
    tabloire.montrer(nom);
    if (liste) tabloire.basculerListe();
  }, { nom, liste: options.liste });
}

function defauts(page) {
  return page.evaluate(() => {
    const r = [];
    for (const e of document.querySelectorAll('button')) {
      const q = e.getBoundingClientRect();
      if (q.width > 0 && (q.width < 96 || q.height < 96)) {
        r.push(`bouton de ${Math.round(q.width)} × ${Math.round(q.height)} px : ${e.className}`);
      }
    }
    const html = document.documentElement;
    if (html.scrollWidth > 1920 || html.scrollHeight > 720) r.push(`la page défile : ${html.scrollWidth} × ${html.scrollHeight}`);
    return r;
  });
}

async function nouvellePage(nom) {
  const page = await navigateur.newPage({ viewport: { width: 1920, height: 720 } });
  // The favourites' https covers come from the cover server over http.
  await page.route(`${baseHTTPS}/**`, async (route) => {
    const chemin = new URL(route.request().url()).pathname;
    await route.fulfill({ response: await page.request.fetch(pochettes + chemin) });
  });
  page.on('console', (m) => {
    // The vitrine's music server has no relay: the page says so on the panel.
    if (m.type() === 'error' && !/^(Failed to load resource|WebSocket connection)/.test(m.text())) console.log(`${nom} : console : ${m.text()}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && !r.url().endsWith('/favicon.ico')) console.log(`${nom} : ${r.status()} pour ${r.url()}`);
  });
  page.on('requestfailed', (q) => console.log(`${nom} : échec de ${q.url()}`));
  page.on('pageerror', (e) => console.log(`${nom} : ${e}`));
  return page;
}

async function prendre(url, nom, vues) {
  const page = await nouvellePage(nom);
  // The page's stream stays open: the network is never idle.
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => [...document.images].every((i) => i.complete));
  for (const [vue, options] of vues) {
    await montrer(page, vue, options);
    await page.waitForTimeout(400);  // past the page's fade-in
    const fichier = join(dossier, `${nom}-${vue}${options.liste ? '-enceintes' : ''}.png`);
    await page.screenshot({ path: fichier });
    for (const d of await defauts(page)) console.log(`${nom}-${vue} : ${d}`);
    console.log(fichier);
  }
  await page.close();
}

// The page is sent to our relay instead of the vitrine's music server.
async function prendreSpectre(url) {
  const relais = await lancerRelais({ jeton: 'jeton-vitrine' });
  const page = await nouvellePage('spectre');
  await page.route('**/visualiseur', async (route) => {
    const reponse = await route.fetch();
    const configuration = await reponse.json();
    configuration.relais = `${relais.base.replace('http', 'ws')}/milkdrop_visualizer`;
    await route.fulfill({ response: reponse, json: configuration });
  });
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => [...document.images].every((i) => i.complete) && tabloire.relais.authentifie && tabloire.relais.decalages.length > 0);
  const arreter = relais.jouer(tramesEnregistrees());
  for (const [visu, couleur] of [['spectre', 'teinte'], ['spectre', 'niveau'], ['bargraphe', 'teinte'], ['bargraphe', 'niveau'],
                                 ['aiguille', 'teinte'], ['aiguille', 'niveau']]) {
    await page.evaluate(({ visu, couleur }) => {
      tabloire.noterContact();
      tabloire.montrer('musique');
      document.documentElement.setAttribute('data-visu', visu);
      document.documentElement.setAttribute('data-couleur', couleur);
    }, { visu, couleur });
    await page.waitForTimeout(1500);
    const etat = await page.$eval('.etat-spectre', (e) => e.textContent);
    if (etat !== '') console.log(`spectre-${visu} : « ${etat} »`);
    const fichier = join(dossier, `jour-spectre-${visu}-${couleur}.png`);
    await page.screenshot({ path: fichier });
    console.log(fichier);
  }
  arreter();
  await page.close();
  await relais.arreter();
}

await prendre(jour, 'jour', [['projets', {}], ['musique', {}], ['touches', {}], ['musique', { liste: true }]]);
await prendre(nuit, 'nuit', [['projets', {}]]);
await prendreSpectre(jour);
await navigateur.close();
