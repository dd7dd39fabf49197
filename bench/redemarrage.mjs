// Restart under a page: the page open in headless Chromium (1920 × 720) on
// the real server; the server killed with SIGKILL and started again on the
// same port after 2 s (the unit's RestartSec); a state with a text of its own
// pushed as soon as the new server listens. The page must come back by
// itself and show that text within 5 s of the restart (the new process
// started); then a second push must show within 1 s, which only a live
// stream does (the page's slow net is 30 s). Three restarts by default.
// Fails (status 1) past either bound, or on an uncaught error in the page.
//
//   node bench/redemarrage.mjs [build/tabloire] [restarts=3] [pause before restart, ms=2000]
//   (REDEMARRAGES in bench/lancer)

import { request } from 'node:http';
import { performance } from 'node:perf_hooks';

const [executable, reprises = '3', avantRedemarrage = '2000'] = process.argv.slice(2);
// Read by the tests' helpers when they load: set before importing them.
if (executable) process.env.TABLOIRE_EXECUTABLE = executable;
const {
  arreterServeur, attendre, demarrerServeur, lancerNavigateur, ouvrirPage, pause, portLibre,
} = await import('../tests/navigateur/outils.mjs');
const BORNE_RETOUR = 5000;
const BORNE_FLUX = 1000;
const garde = setTimeout(() => {
  console.error('redémarrage : pas fini au bout de 180 s');
  process.exit(1);
}, 180000);

// POST /etat on a connection of its own: a kept-alive one may be the killed server's.
function pousser(adresse, corps) {
  return new Promise((resoudre, rejeter) => {
    const r = request(new URL('etat', adresse), { method: 'POST', agent: false, timeout: 5000 }, (reponse) => {
      reponse.resume();
      if (reponse.statusCode === 204) resoudre(); else rejeter(new Error(`POST /etat : ${reponse.statusCode}`));
    });
    r.on('error', rejeter);
    r.on('timeout', () => r.destroy(new Error('POST /etat : pas de réponse en 5 s')));
    r.end(JSON.stringify(corps));
  });
}

// The listening line is written just before the port opens: until /sante answers.
async function attendreSante(adresse) {
  const limite = performance.now() + 5000;
  for (;;) {
    const ok = await new Promise((resoudre) => {
      const r = request(new URL('sante', adresse), { agent: false, timeout: 1000 }, (reponse) => {
        reponse.resume();
        resoudre(reponse.statusCode === 200);
      });
      r.on('error', () => resoudre(false));
      r.on('timeout', () => r.destroy());
      r.end();
    });
    if (ok) return;
    if (performance.now() > limite) throw new Error('GET /sante ne répond pas 5 s après le démarrage');
    await pause(5);
  }
}

const etat = (texte) => ({ machine: texte, fenetres: [{ projet: texte, contexte: -1, cinq_heures: -1, sept_jours: -1 }] });

// Milliseconds from `depuis` until the page holds `texte`; null past `delai`.
async function jusquA(page, texte, depuis, delai) {
  for (;;) {
    const vu = await page.evaluate((t) => document.body.textContent.includes(t), texte).catch(() => false);
    const maintenant = performance.now();
    if (vu) return maintenant - depuis;
    if (maintenant - depuis > delai) return null;
    await pause(20);
  }
}

const port = await portLibre();
const adresse = `http://127.0.0.1:${port}/`;
let serveur = await demarrerServeur(port);
await attendreSante(adresse);
const navigateur = await lancerNavigateur();
const echecs = [];
try {
  const { page, erreurs, fermer } = await ouvrirPage(navigateur);
  await page.goto(adresse, { waitUntil: 'load' });
  // A push before the stream opens would wait for the slow net.
  await attendre(page, () => typeof tabloire.ouverturesFlux === 'number' && tabloire.ouverturesFlux >= 1);
  await pousser(adresse, etat('avant-redemarrage'));
  if ((await jusquA(page, 'avant-redemarrage', performance.now(), 5000)) === null) throw new Error('la page ne montre pas la première poussée');
  console.log(`redémarrage sous une page : ${reprises} fois, SIGKILL puis ${avantRedemarrage} ms avant de relancer ; bornes ${BORNE_RETOUR} ms depuis la relance, ${BORNE_FLUX} ms pour la poussée suivante`);
  for (let i = 1; i <= Number(reprises); i++) {
    await arreterServeur(serveur, 'SIGKILL');
    await pause(Number(avantRedemarrage));
    const relance = performance.now();
    serveur = await demarrerServeur(port);
    await attendreSante(adresse);
    const ecoute = performance.now() - relance;
    const texte = `apres-${i}-${Math.random().toString(36).slice(2, 8)}`;
    await pousser(adresse, etat(texte));
    const poussee = performance.now() - relance;
    const retour = await jusquA(page, texte, relance, 10000);
    const suivant = `suivant-${i}-${Math.random().toString(36).slice(2, 8)}`;
    const t0 = performance.now();
    await pousser(adresse, etat(suivant));
    const flux = await jusquA(page, suivant, t0, 5000);
    const ouvertures = await page.evaluate(() => (typeof tabloire.ouverturesFlux === 'number' ? tabloire.ouverturesFlux : null)).catch(() => null);
    console.log(`  ${i} : relance → GET /sante répond ${ecoute.toFixed(0)} ms, → poussée acceptée ${poussee.toFixed(0)} ms, → texte affiché ${retour === null ? 'JAMAIS' : `${retour.toFixed(0)} ms`} ; poussée suivante affichée en ${flux === null ? 'JAMAIS' : `${flux.toFixed(0)} ms`} ; flux ouvert ${ouvertures ?? '?'} fois depuis le chargement`);
    if (retour === null || retour > BORNE_RETOUR) echecs.push(`redémarrage ${i} : page revenue trop tard`);
    if (flux === null || flux > BORNE_FLUX) echecs.push(`redémarrage ${i} : flux non rétabli`);
  }
  if (erreurs.length) echecs.push(`erreurs dans la page : ${erreurs.join(' | ')}`);
  await fermer();
} catch (e) {
  echecs.push(String(e));
} finally {
  await navigateur.close();
  await arreterServeur(serveur);
  clearTimeout(garde);
}
if (echecs.length) {
  console.log(`ÉCHEC : ${echecs.join(' ; ')}`);
  process.exit(1);
}
console.log('redémarrage sous une page : OK');
