// The page in the screen's browser: Debian's Chromium, headless, at the
// panel's size, against the real server on a loopback port.
//
//   TABLOIRE_EXECUTABLE=build/tabloire node --test tests/navigateur/

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { chromium } from 'playwright-core';

const executable = process.env.TABLOIRE_EXECUTABLE ?? 'build/tabloire';

function portLibre() {
  return new Promise((resoudre, rejeter) => {
    const s = createServer();
    s.once('error', rejeter);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resoudre(port));
    });
  });
}

// Starts the server and waits for its listening line (5 s at most).
async function demarrerServeur(port) {
  const serveur = spawn(executable, [], {
    env: {
      PATH: process.env.PATH,
      ADRESSE: `127.0.0.1:${port}`,
      ADRESSE_MACHINES: '',
      METEO: '',
      METEO_PREVISIONS: 'http://127.0.0.1:1',
      METEO_GEOCODAGE: 'http://127.0.0.1:1',
      MUSIC_ASSISTANT: 'http://127.0.0.1:1',
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let journal = '';
  await new Promise((resoudre, rejeter) => {
    const delai = setTimeout(() => rejeter(new Error(`le serveur n'écoute pas : ${journal}`)), 5000);
    serveur.stderr.on('data', (morceau) => {
      journal += morceau;
      if (journal.includes(' écoute sur ')) {
        clearTimeout(delai);
        resoudre();
      }
    });
    serveur.once('exit', (code) => {
      clearTimeout(delai);
      rejeter(new Error(`le serveur s'est arrêté (${code}) : ${journal}`));
    });
  });
  return serveur;
}

let serveur;
let navigateur;
let adresse;

before(async () => {
  const port = await portLibre();
  serveur = await demarrerServeur(port);
  adresse = `http://127.0.0.1:${port}/`;
  navigateur = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await navigateur?.close();
  serveur?.kill('SIGTERM');
});

test('the page loads without console errors and each page shows when data-page selects it', async () => {
  const page = await navigateur.newPage({ viewport: { width: 1920, height: 720 } });
  const erreurs = [];
  // The browser asks for /favicon.ico on its own; the page names none, and
  // the server answers 404 to any path but its routes.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) erreurs.push(m.text());
  });
  page.on('pageerror', (e) => erreurs.push(String(e)));
  const reponse = await page.goto(adresse, { waitUntil: 'load' });
  assert.equal(reponse.status(), 200);
  assert.equal(await page.title(), 'tabloire');
  for (const nom of ['projets', 'musique', 'touches']) {
    await page.evaluate((n) => { document.documentElement.dataset.page = n; }, nom);
    for (const autre of ['projets', 'musique', 'touches']) {
      const visible = await page.isVisible(`section.page-${autre}`);
      assert.equal(visible, autre === nom, `data-page="${nom}" : section ${autre}`);
    }
  }
  assert.deepEqual(erreurs, []);
  await page.close();
});
