// The README's pictures, from a running demo: the projects page, the music
// page with its spectrum, and the machine's keys, at the panel's size in
// headless Chromium.
//
//   node demo/captures.mjs <demo url> <folder>

import { chromium } from 'playwright-core';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

const [url, dossier] = process.argv.slice(2);
mkdirSync(dossier, { recursive: true });

const navigateur = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
});
const page = await navigateur.newPage({ viewport: { width: 1920, height: 720 } });
page.on('pageerror', (e) => console.log(`erreur de la page : ${e}`));
await page.goto(url, { waitUntil: 'load' });
await page.waitForFunction(() => [...document.images].every((i) => i.complete));
for (const vue of ['projets', 'musique', 'touches']) {
  await page.evaluate((nom) => {
    tabloire.noterContact();
    tabloire.montrer(nom);
  }, vue);
  if (vue === 'musique') await page.waitForFunction(() => tabloire.relais.authentifie && tabloire.relais.decalages.length > 0, null, { timeout: 10000 });
  await page.waitForTimeout(1500);  // past the fade-in; the spectrum's bars up
  const fichier = join(dossier, `demo-${vue}.png`);
  await page.screenshot({ path: fichier });
  console.log(fichier);
}
const etat = await page.$eval('.etat-spectre', (e) => e.textContent);
if (etat !== '') console.log(`spectre : « ${etat} »`);
await navigateur.close();
