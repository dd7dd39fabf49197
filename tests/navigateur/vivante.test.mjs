// The live page in the screen's browser: the merge, the refreshes and the
// stream, then what a finger does, against the real server over our fakes
// (essai_scene). Where the page's timings would make a test slow, the test
// drives the browser's clock (Playwright's clock, under the page's time
// functions).
//
//   TABLOIRE_SCENE=build/essai_scene node --test tests/navigateur/vivante.test.mjs

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { lancerScene, lecteur } from './scene.mjs';
import {
  arreterServeur, attendre, attendreQue, demarrerServeur, lancerNavigateur, ouvrirPage, pause, pousser,
} from './outils.mjs';

let scene;
let navigateur;

before(async () => {
  [scene, navigateur] = await Promise.all([lancerScene(), lancerNavigateur()]);
  // Before the first view: the server keeps the favourites it read for a minute.
});

after(async () => {
  await navigateur?.close();
  await scene?.arreter();
});

function fenetre(projet, contexte = 30) {
  return { projet, teinte: '#3a7', contexte, cinq_heures: 50, sept_jours: 20 };
}

function pousserFenetres(...fenetres) {
  return pousser(scene.adresse, { machine: 'poste', fenetres });
}

const piste = { titre: 'Gymnopédie n° 1', position: 83, duree: 205 };
const cafe = { id: 'cafe', libelle: 'Café', genre: 'application', icone: { emoji: '☕' } };

// A page loaded, its stream open.
async function charger(options = {}) {
  const p = await ouvrirPage(navigateur, options);
  await p.page.goto(new URL(options.chemin ?? '/', options.adresse ?? scene.adresse).href);
  await attendre(p.page, () => tabloire.flux !== null && tabloire.flux.readyState === EventSource.OPEN);
  return p;
}

// One refresh of the page's own, once any other has ended, and its end.
async function rafraichirEtAttendre(page) {
  const calme = () => !tabloire.enCours && !tabloire.aRefaire;
  await attendre(page, calme);
  await page.evaluate(() => tabloire.rafraichir());
  await attendre(page, calme);
}

// A press as a finger makes it, through the browser's hit testing.
async function appuyer(page, selecteur) {
  const b = await page.locator(selecteur).first().boundingBox();
  assert.ok(b, `${selecteur} n'est pas visible`);
  await page.mouse.click(b.x + b.width / 2, b.y + b.height / 2);
}

// The POST bodies the page sends to a route.
function envois(page, chemin) {
  const corps = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === chemin) corps.push(r.postDataJSON());
  });
  return corps;
}

// Every change in the document from now on; `releves` gives them as plain
// descriptions, but for the spectrum's animation sizing its canvas at its
// first frame on the music page, whenever that comes.
function observer(page) {
  return page.evaluate(() => {
    window.releves = [];
    window.observateur = new MutationObserver((l) => window.releves.push(...l));
    window.observateur.observe(document.documentElement, {
      subtree: true, childList: true, attributes: true, characterData: true,
    });
  });
}

function releves(page) {
  return page.evaluate(() => {
    window.releves.push(...window.observateur.takeRecords());
    window.releves = window.releves.filter((m) => !(m.target.nodeName === 'CANVAS' && ['width', 'height'].includes(m.attributeName)));
    const decrire = (n) => (n.nodeType === 1 ? `${n.nodeName.toLowerCase()}.${n.classList[0]}` : `#${n.nodeType} ${n.parentNode?.classList[0]}`);
    const r = window.releves.map((m) => `${m.type} ${decrire(m.target)}${m.attributeName ? ` @${m.attributeName}` : ''}`);
    window.releves = [];
    return r;
  });
}

// GET / answered with fixed texts: `servir.texte` when set, else the server's.
async function servirFige(page) {
  const servir = { texte: null, requetes: 0 };
  await page.route((u) => u.pathname === '/', async (route) => {
    if (route.request().resourceType() !== 'fetch') return route.continue();
    servir.requetes += 1;
    if (servir.texte === null) return route.continue();
    return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: servir.texte });
  });
  return servir;
}

// ---- Refreshes and merges ------------------------------------------------------

test('three events during one fetch lead to exactly one more fetch; a burst keeps one in flight', async () => {
  await scene.lecteurs([]);
  await pousserFenetres(fenetre('depart'));
  const { page, erreurs, fermer } = await charger();
  await page.evaluate(() => {
    window.evenements = 0;
    tabloire.flux.addEventListener('etat', () => { window.evenements += 1; });
  });
  const suivi = { total: 0, enVol: 0, max: 0, retenir: true, liberer: null, lent: 0 };
  const retenue = new Promise((r) => { suivi.liberer = r; });
  await page.route((u) => u.pathname === '/', async (route) => {
    if (route.request().resourceType() !== 'fetch') return route.continue();
    suivi.total += 1;
    suivi.enVol += 1;
    suivi.max = Math.max(suivi.max, suivi.enVol);
    if (suivi.retenir) await retenue;
    if (suivi.lent) await pause(suivi.lent);
    const reponse = await route.fetch();
    suivi.enVol -= 1;
    await route.fulfill({ response: reponse });
  });

  await pousserFenetres(fenetre('un'));
  await attendre(page, () => window.evenements === 1);
  for (let i = 2; i <= 4; i++) {
    await pousserFenetres(fenetre(`n${i}`));
    await attendre(page, (n) => window.evenements === n, i);
  }
  assert.equal(suivi.total, 1, 'one fetch while it is held');
  suivi.retenir = false;
  suivi.liberer();
  await attendre(page, () => document.querySelector('.fenetre .nom')?.textContent === 'n4');
  await pause(500);
  assert.equal(suivi.total, 2, 'the three events asked for one more fetch');

  // Fifty pushes in a second while each fetch takes 100 ms.
  suivi.total = 0;
  suivi.lent = 100;
  for (let i = 1; i <= 50; i++) {
    await pousserFenetres(fenetre(`rafale-${i}`));
    await pause(20);
  }
  await attendre(page, () => document.querySelector('.fenetre .nom')?.textContent === 'rafale-50');
  assert.equal(suivi.max, 1, 'never two fetches in flight');
  assert.ok(suivi.total < 25, `${suivi.total} fetches for 50 events`);
  assert.deepEqual(erreurs, []);
  await fermer();
});

test('an identical render writes nothing; a changed gauge and clock write only their nodes', async () => {
  await scene.lecteurs([lecteur('salon', 'Salon', 'paused', piste), lecteur('cuisine', 'Cuisine')]);
  await scene.brancher('atelier', [cafe]);
  await scene.brancher('garage', [{ id: 'porte', libelle: 'Porte', genre: 'application', icone: { emoji: '🚪' } }]);
  await pousserFenetres(fenetre('alpha', 40), fenetre('beta', 60));
  const { page, erreurs, fermer } = await charger();
  // Screen state the server does not render: another machine, a chosen speaker.
  await appuyer(page, '[data-vers="touches"]');
  await appuyer(page, '.pastille-machine[data-machine="garage"]');
  await appuyer(page, '[data-vers="musique"]');
  await appuyer(page, '[data-ouvre-enceintes]');
  await appuyer(page, '[data-enceinte="cuisine"]');
  assert.equal(await page.textContent('.nom-enceinte'), 'Cuisine');

  const servir = await servirFige(page);
  servir.texte = await page.evaluate(async () => (await fetch('/', { cache: 'no-store' })).text());
  await rafraichirEtAttendre(page);
  await observer(page);
  await rafraichirEtAttendre(page);
  assert.deepEqual(await releves(page), [], 'an identical render');
  assert.equal(await page.$eval('.bloc-machine[data-machine="atelier"]', (e) => e.hidden), true);
  assert.equal(await page.textContent('.nom-enceinte'), 'Cuisine');

  servir.texte = await page.evaluate((t) => {
    const d = new DOMParser().parseFromString(t, 'text/html');
    d.querySelector('.heure').textContent = '23:59';
    const jauge = d.querySelector('.fenetre .jauge');
    jauge.querySelector('.remplissage').setAttribute('style', 'width: 41%;');
    jauge.querySelector('.valeur').textContent = '41 %';
    return `<!DOCTYPE html>${d.documentElement.outerHTML}`;
  }, servir.texte);
  await rafraichirEtAttendre(page);
  assert.deepEqual((await releves(page)).sort(), [
    'attributes span.remplissage @style', 'characterData #3 heure', 'characterData #3 valeur',
  ]);
  assert.deepEqual(erreurs, []);
  await fermer();
  await scene.couper('atelier');
  await scene.couper('garage');
});

test('a new version reloads the page; a failed or foreign answer leaves the screen as it is', async () => {
  await scene.lecteurs([]);
  await pousserFenetres(fenetre('garde'));
  const { page, erreurs, fermer } = await charger();
  const version = await page.getAttribute('meta[name="version"]', 'content');
  const servir = { reponse: null };
  await page.route((u) => u.pathname === '/', async (route) => {
    if (route.request().resourceType() !== 'fetch' || servir.reponse === null) return route.continue();
    if (servir.reponse === 'coupure') return route.abort('connectionreset');
    return route.fulfill(servir.reponse);
  });
  const avant = await page.evaluate(() => document.body.outerHTML);
  for (const [nom, reponse] of [
    ['a 500', { status: 500, body: '500 Internal Server Error' }],
    ['a 502 from a proxy', { status: 502, contentType: 'text/html', body: '<html><body><h1>Bad Gateway</h1></body></html>' }],
    ['a portal page with 200', { status: 200, contentType: 'text/html', body: '<html><body>Connectez-vous</body></html>' }],
    ['JSON', { status: 200, contentType: 'application/json', body: '{"Heure":"12:00"}' }],
    ['an empty body', { status: 200, body: '' }],
    ['bytes', { status: 200, body: Buffer.from([0, 255, 60, 33, 254]) }],
    ['a cut connection', 'coupure'],
  ]) {
    servir.reponse = reponse;
    await rafraichirEtAttendre(page);
    assert.equal(await page.evaluate(() => document.body.outerHTML), avant, nom);
    assert.equal(await page.evaluate(() => tabloire.enCours), false, `${nom}: the next refresh may run`);
  }
  // The next event catches up.
  servir.reponse = null;
  await pousserFenetres(fenetre('rattrape'));
  await attendre(page, () => document.querySelector('.fenetre .nom')?.textContent === 'rattrape');

  const texte = await page.evaluate(async () => (await fetch('/', { cache: 'no-store' })).text());
  servir.reponse = { status: 200, contentType: 'text/html', body: texte.replace(`content="${version}"`, 'content="autre"') };
  await page.evaluate(() => { window.marque = 'avant'; });
  const rechargee = page.waitForEvent('load');
  await page.evaluate(() => { tabloire.rafraichir(); });
  await rechargee;
  assert.equal(await page.evaluate(() => window.marque), undefined, 'a new document');
  assert.deepEqual(erreurs, []);
  await fermer();
});

test('a refresh that never gets an answer is given up after 30 s, and the next event catches up', async () => {
  await pousserFenetres(fenetre('avant'));
  const { page, erreurs, fermer } = await charger({ horloge: true });
  const suivi = { pendre: true, demandes: 0 };
  await page.route((u) => u.pathname === '/', (route) => {
    if (route.request().resourceType() !== 'fetch') return route.continue();
    suivi.demandes += 1;
    return suivi.pendre ? undefined : route.continue();  // left unanswered
  });
  await pousserFenetres(fenetre('perdue'));
  await attendreQue(() => suivi.demandes === 1);
  await page.clock.runFor(29000);
  assert.equal(await page.evaluate(() => tabloire.enCours), true, 'still waiting');
  // Given up: the refresh the slow net asked for meanwhile can start.
  await page.clock.runFor(1000);
  await attendreQue(() => suivi.demandes === 2);
  suivi.pendre = false;
  await page.clock.runFor(30000);
  await attendre(page, () => !tabloire.enCours);
  await pousserFenetres(fenetre('rattrapee'));
  await attendre(page, () => document.querySelector('.fenetre .nom')?.textContent === 'rattrapee');
  assert.deepEqual(erreurs, []);
  await fermer();
});

test('a music ring waiting for its command survives merges; a machine ring takes the server\'s state', async () => {
  await scene.lecteurs([lecteur('salon', 'Salon', 'playing', piste)]);
  // The command is answered after 2 s: time for the merge below to come
  // first, and a second to spare before the server's 3 s limit on a call to
  // the music server (half a second is too little on a busy machine).
  await scene.scripter('players/cmd/next', 204, '', 2000);
  await scene.brancher('atelier', [cafe]);
  await pousserFenetres(fenetre('un'));
  const { page, erreurs, fermer } = await charger();
  await appuyer(page, '[data-vers="musique"]');
  await appuyer(page, '[data-commande="suivant"]');
  const anneau = '[data-commande="suivant"] .retour';
  assert.equal(await page.getAttribute(anneau, 'data-etat'), 'attente');
  await page.$eval('.touche-machine .retour', (e) => e.setAttribute('data-etat', 'echec'));
  await pousserFenetres(fenetre('deux'));
  await attendre(page, () => document.querySelector('.fenetre .nom')?.textContent === 'deux');
  assert.equal(await page.getAttribute(anneau, 'data-etat'), 'attente', 'kept by the merge');
  assert.equal(await page.getAttribute('.touche-machine .retour', 'data-etat'), null, 'the server renders none');
  await attendre(page, (s) => document.querySelector(s).getAttribute('data-etat') === 'fait', anneau);
  assert.deepEqual(erreurs, []);
  await fermer();
  await scene.retirerScript('players/cmd/next');
  await scene.couper('atelier');
});

test('a key\'s icon goes from emoji to image and back, in the same key', async () => {
  const cafeAvec = (icone) => [{ id: 'cafe', libelle: 'Café', genre: 'application', ...icone }];
  await scene.brancher('atelier', cafeAvec({ icone: { emoji: '☕' } }));
  const { page, erreurs, fermer } = await charger();
  const icone = '.bloc-machine[data-machine="atelier"] .icone-touche';
  await attendre(page, (s) => document.querySelector(s)?.textContent === '☕', icone);
  await page.$eval('.bloc-machine[data-machine="atelier"] .touche-machine', (e) => { e.marque = 'la même'; });
  await scene.brancher('atelier', cafeAvec({ png_graine: 3 }));
  await attendre(page, (s) => document.querySelector(`${s} img`) !== null, icone);
  assert.equal(await page.$eval(icone, (e) => [e.childNodes.length, e.textContent].join()), '1,');
  assert.match(await page.getAttribute(`${icone} img`, 'src'), /^\/icone\/[^/]+\.png$/);
  await scene.brancher('atelier', cafeAvec({ icone: { emoji: '🔥' } }));
  await attendre(page, (s) => document.querySelector(s).textContent === '🔥', icone);
  assert.equal(await page.$eval(icone, (e) => e.querySelector('img')), null);
  assert.equal(await page.$eval('.bloc-machine[data-machine="atelier"] .touche-machine', (e) => e.marque), 'la même');
  assert.deepEqual(erreurs, []);
  await fermer();
  await scene.couper('atelier');
});

test('a window inserted first is absorbed in place: cards rewritten, one appended, none rebuilt', async () => {
  await pousserFenetres(fenetre('beta'), fenetre('gamma'));
  const { page, erreurs, fermer } = await charger();
  await page.$$eval('section.fenetre', (l) => l.forEach((e, i) => { e.marque = i; }));
  await observer(page);
  await pousserFenetres(fenetre('alpha'), fenetre('beta'), fenetre('gamma'));
  await attendre(page, () => document.querySelectorAll('section.fenetre').length === 3);
  assert.deepEqual(await page.$$eval('section.fenetre', (l) => l.map((e) => [e.marque, e.querySelector('.nom').textContent])),
    [[0, 'alpha'], [1, 'beta'], [undefined, 'gamma']]);
  const retires = await page.evaluate(() => {
    window.releves.push(...window.observateur.takeRecords());
    return window.releves.flatMap((m) => [...m.removedNodes]).filter((n) => n.nodeType === 1).length;
  });
  assert.equal(retires, 0, 'no element removed');
  assert.deepEqual(erreurs, []);
  await fermer();
});

test('the weather card changes its texts and class but never its style', async () => {
  const { page, erreurs, fermer } = await charger();
  const meteo = '[data-zone="meteo"]';
  await attendre(page, (s) => document.querySelector(s) !== null, meteo);
  const style = await page.getAttribute(meteo, 'style');
  assert.match(style, /--phase/);
  const servir = await servirFige(page);
  const texte = await page.evaluate(async () => (await fetch('/', { cache: 'no-store' })).text());
  servir.texte = texte.replace(/(data-zone="meteo"[^>]*style=")[^"]*"/, '$1--phase: 4242;"')
    .replace(/class="meteo [^"]*"/, 'class="meteo nuit-claire"').replace(/Bruxelles/g, 'Liège');
  await observer(page);
  await rafraichirEtAttendre(page);
  assert.equal(await page.textContent(`${meteo} .lieu`), 'Liège');
  assert.equal(await page.getAttribute(meteo, 'class'), 'meteo nuit-claire');
  assert.equal(await page.getAttribute(meteo, 'style'), style);
  assert.ok(!(await releves(page)).some((r) => r.endsWith('@style') && r.includes('div.meteo')));
  assert.deepEqual(erreurs, []);
  await fermer();
});

// The weather card's animations, by name, with their state and time.
function animationsDuCiel(page) {
  return page.evaluate(() => document.querySelector('[data-zone="meteo"]').getAnimations({ subtree: true })
    .map((a) => ({ nom: a.animationName, etat: a.playState, temps: a.currentTime })));
}

test('the sky\'s slow layers, brought by a merge, are held and move on with the page\'s clock from their phase; the rain runs; the flash runs only around its flashes', async () => {
  const { page, erreurs, fermer } = await charger({ horloge: true });
  const meteo = '[data-zone="meteo"]';
  const servir = await servirFige(page);
  const texte = await page.evaluate(async () => (await fetch('/', { cache: 'no-store' })).text());
  const couches = ['nuage-a', 'nuage-c', 'astre-lune', 'neige', 'pluie', 'eclair'].map((c) => `<i class="${c}"></i>`).join('');
  servir.texte = texte.replace(/(data-zone="meteo"[^>]*>)(?:<i [^>]*><\/i>)*/, `$1${couches}`);
  await rafraichirEtAttendre(page);
  assert.equal(await page.$$eval(`${meteo} > i`, (l) => l.map((e) => e.className).join(' ')), 'nuage-a nuage-c astre-lune neige pluie eclair');
  const avant = await animationsDuCiel(page);
  assert.deepEqual(avant.map((a) => `${a.nom} ${a.etat}`).sort(), [
    'chute-neige paused', 'chute-neige paused', 'chute-pluie running', 'chute-pluie running',
    'derive paused', 'derive paused', 'eclair paused', 'respire paused']);

  // Held, they follow the page's clock by their own steps: the clouds and the
  // disc once a second, the flash's wait twice, the snow 8 times.
  const pas = { derive: 1000, respire: 1000, eclair: 500, 'chute-neige': 125 };
  await page.clock.runFor(2000);
  const apres = await animationsDuCiel(page);
  for (const [i, a] of avant.entries()) {
    if (a.etat !== 'paused') continue;
    const avance = apres[i].temps - a.temps;
    assert.ok(avance > 2000 - pas[a.nom] && avance <= 2000 + pas[a.nom], `${a.nom} : ${avance} ms`);
  }
  // From the card's phase, as a live animation would be: the cloud of 90 s
  // at its time plus the phase, along its 800 px.
  const { x, attendu } = await page.$eval(`${meteo} > .nuage-a`, (e) => {
    const phase = Number(getComputedStyle(e.parentElement).getPropertyValue('--phase'));
    const temps = e.getAnimations()[0].currentTime / 1000;
    return { x: new DOMMatrix(getComputedStyle(e).transform).m41, attendu: -320 + (800 * ((temps + phase) % 90)) / 90 };
  });
  assert.ok(Math.abs(x - attendu) < 0.5, `${x} px, ${attendu} attendus`);

  // The flash: the time to its next run, from its place in its 9 s cycle,
  // read right after its own step, when its held time is the clock's within
  // one tick of the timer (125 ms here, for the snow).
  const tempsEclair = () => page.$eval(`${meteo} > .eclair`, (e) => e.getAnimations()[0].currentTime);
  const tenu = await tempsEclair();
  for (let k = 0; k < 5 && (await tempsEclair()) === tenu; k++) await page.clock.runFor(125);
  assert.notEqual(await tempsEclair(), tenu, 'the flash moved on by its step');
  const attente = await page.$eval(`${meteo} > .eclair`, (e) => {
    const a = e.getAnimations()[0];
    const t = a.effect.getComputedTiming();
    const dans = (a.currentTime - t.delay) % t.duration;
    const d = (((0.030 * t.duration - dans) % t.duration) + t.duration) % t.duration;
    return d < 400 ? d + t.duration : d;  // room to look before it
  });
  const eclair = () => page.$eval(`${meteo} > .eclair`, (e) => e.getAnimations()[0].playState);
  await page.clock.runFor(attente - 300);
  assert.equal(await eclair(), 'paused');
  await page.clock.runFor(400);
  assert.equal(await eclair(), 'running');
  await page.clock.runFor(300);
  assert.equal(await eclair(), 'paused');
  assert.deepEqual(erreurs, []);
  await fermer();
});

test('the sky\'s timer ticks at the finest step of the layers held, and not at all when none is held', async () => {
  const { page, erreurs, fermer } = await charger({ horloge: true });
  const servir = await servirFige(page);
  const texte = await page.evaluate(async () => (await fetch('/', { cache: 'no-store' })).text());
  // One card after the other, from the same page: each step follows the layers the merge left.
  for (const [couches, pas] of [
    ['nuage-a nuage-c astre-lune neige pluie eclair', 125], ['nuage-a astre-lune', 1000], ['pluie', 0],
    ['neige', 125], ['', 0], ['astre-soleil', 1000], ['eclair astre-soleil', 500]]) {
    const balises = couches.split(' ').filter(Boolean).map((c) => `<i class="${c}"></i>`).join('');
    servir.texte = texte.replace(/(data-zone="meteo"[^>]*>)(?:<i [^>]*><\/i>)*/, `$1${balises}`);
    await rafraichirEtAttendre(page);
    await page.clock.runFor(600);  // a tick forgets the layers the merge removed
    const suivi = await page.evaluate(() => ({ pas: tabloire.suiviCiel.pas, minuterie: tabloire.suiviCiel.minuterie !== null }));
    assert.deepEqual(suivi, { pas, minuterie: pas !== 0 }, couches || '(none)');
  }
  assert.deepEqual(erreurs, []);
  await fermer();
});

// ---- The stream ------------------------------------------------------------------

test('a stream that is refused is made again after a growing delay', async () => {
  await pousserFenetres(fenetre('avant'));
  const p = await ouvrirPage(navigateur, { horloge: true });
  const { page, erreurs } = p;
  const flux = { demandes: 0, refuser: true };  // this side's count, not the page's source
  await page.route((u) => u.pathname === '/flux', (route) => {
    flux.demandes += 1;
    return flux.refuser ? route.fulfill({ status: 502, body: 'Bad Gateway' }) : route.continue();
  });
  await page.goto(scene.adresse);
  await attendre(page, () => tabloire.flux === null);
  const apres = async (ms) => {
    await page.clock.runFor(ms);
    await pause(300);  // the new source's request reaches the route
    return flux.demandes;
  };
  assert.equal(flux.demandes, 1);
  assert.equal(await apres(1000), 2, 'again after 1 s');
  assert.equal(await apres(1000), 2, 'then after 2 s, not sooner');
  assert.equal(await apres(1000), 3);
  assert.equal(await apres(4000), 4, 'then after 4 s');
  flux.refuser = false;
  await apres(8000);
  await attendre(page, () => tabloire.flux !== null && tabloire.flux.readyState === EventSource.OPEN);
  await pousserFenetres(fenetre('apres'));
  await attendre(page, () => document.querySelector('.fenetre .nom')?.textContent === 'apres');
  assert.deepEqual(erreurs, []);
  await p.fermer();
});

test('after a server restart the page comes back by itself, catches up, and leaves a keys page without machines', async () => {
  let serveur = await demarrerServeur(0, { ADRESSE_MACHINES: '127.0.0.1:0', JETONS_MACHINES: 'atelier=a' });
  // The restart takes the same port again, as the real one does.
  const { port, portMachines } = serveur;
  const adresse = `http://127.0.0.1:${port}/`;
  try {
    await pousser(adresse, { machine: 'poste', fenetres: [fenetre('avant')] });
    // A machine that greets the screen, so that the keys page exists.
    const machine = connect(portMachines, '127.0.0.1');
    machine.on('error', () => {});
    machine.write(`${JSON.stringify({ type: 'bonjour', protocole: 1, machine: 'atelier', jeton: 'a' })}\n`);
    const p = await charger({ adresse });
    const { page, erreurs } = p;
    await attendre(page, () => document.querySelector('[data-vers="touches"]') !== null);
    await appuyer(page, '[data-vers="touches"]');
    assert.equal(await page.getAttribute('html', 'data-page'), 'touches');
    // The stream's reconnection waits at a gate, so that the push below comes
    // while the page hears nothing.
    let ouvrir;
    const porte = new Promise((r) => { ouvrir = r; });
    await page.route((u) => u.pathname === '/flux', async (route) => {
      await porte;
      return route.continue();
    });
    await arreterServeur(serveur, 'SIGKILL');
    serveur = await demarrerServeur(port);
    await pousser(adresse, { machine: 'poste', fenetres: [fenetre('pendant la coupure')] });
    ouvrir();
    await attendre(page, () => document.querySelector('.fenetre .nom')?.textContent === 'pendant la coupure', undefined, 15000);
    assert.equal(await page.getAttribute('html', 'data-page'), 'projets', 'no keys page any more');
    assert.deepEqual(erreurs, []);
    await p.fermer();
    machine.destroy();
  } finally {
    await arreterServeur(serveur);
  }
});

// ---- Pages and the idle return -------------------------------------------------

test('the idle page returns after the "repos" delay without contact', async () => {
  await scene.lecteurs([]);
  for (const [chemin, repos] of [['/?repos=1', 1000], ['/?repos=30', 30000], ['/?repos=0', 120000], ['/?repos=mot', 120000], ['/', 120000]]) {
    const { page, erreurs, fermer } = await charger({ chemin, horloge: true });
    await page.clock.runFor(5000);
    await appuyer(page, '[data-vers="musique"]');
    await page.clock.runFor(Math.max(0, repos - 5500));
    assert.equal(await page.getAttribute('html', 'data-page'), 'musique', `${chemin}: still shown`);
    await page.clock.runFor(10000);
    assert.equal(await page.getAttribute('html', 'data-page'), 'projets', `${chemin}: back to rest`);
    assert.deepEqual(erreurs, []);
    await fermer();
  }
});

test('while idle the screen follows the music: a track playing shows the music page, none the projects', async () => {
  await scene.lecteurs([]);
  const { page, erreurs, fermer } = await charger();
  assert.equal(await page.getAttribute('html', 'data-page'), 'projets');
  await scene.lecteurs([lecteur('salon', 'Salon', 'playing', piste)]);
  await pousserFenetres(fenetre('musique'));
  await attendre(page, () => document.documentElement.dataset.page === 'musique');
  await scene.lecteurs([lecteur('salon', 'Salon', 'idle')]);
  await pousserFenetres(fenetre('silence'));
  await attendre(page, () => document.documentElement.dataset.page === 'projets');
  assert.deepEqual(erreurs, []);
  await fermer();
});

test('the machine shown follows its pill and stays through merges; the first when the wanted one is gone', async () => {
  await scene.brancher('atelier', [cafe]);
  await scene.brancher('garage', [{ id: 'porte', libelle: 'Porte', genre: 'application', icone: { emoji: '🚪' } }]);
  const { page, erreurs, fermer } = await charger();
  const montre = () => page.evaluate(() => ({
    blocs: [...document.querySelectorAll('.bloc-machine')].filter((b) => !b.hidden).map((b) => b.dataset.machine),
    pastilles: [...document.querySelectorAll('.pastille-machine[aria-pressed="true"]')].map((p) => p.dataset.machine),
  }));
  assert.deepEqual(await montre(), { blocs: ['atelier'], pastilles: ['atelier'] });
  await appuyer(page, '[data-vers="touches"]');
  await appuyer(page, '.pastille-machine[data-machine="garage"]');
  assert.deepEqual(await montre(), { blocs: ['garage'], pastilles: ['garage'] });
  await pousserFenetres(fenetre('fusion'));
  await attendre(page, () => document.querySelector('.fenetre .nom')?.textContent === 'fusion');
  assert.deepEqual(await montre(), { blocs: ['garage'], pastilles: ['garage'] });
  await page.evaluate(() => { document.documentElement.dataset.machine = 'partie'; tabloire.appliquerMachine(); });
  assert.deepEqual(await montre(), { blocs: ['atelier'], pastilles: ['atelier'] });
  assert.deepEqual(erreurs, []);
  await fermer();
  await scene.couper('atelier');
  await scene.couper('garage');
});

test('the progress clock moves on from the server\'s position and stops dead in pause', async () => {
  await scene.lecteurs([lecteur('salon', 'Salon', 'playing', piste)]);
  const { page, erreurs, fermer } = await charger({ horloge: true });
  await rafraichirEtAttendre(page);
  const position = Number(await page.getAttribute('.temps', 'data-position'));
  await page.clock.runFor(2000);
  const horloge = (s) => `${Math.floor(s / 60)}:${String(Math.floor(s) % 60).padStart(2, '0')}`;
  assert.equal(await page.textContent('.temps'), `${horloge(position + 2)} / 3:25`);
  assert.equal(await page.$eval('[data-zone="musique"] .remplissage', (e) => parseFloat(e.style.width)),
    Number((100 * (position + 2) / 205).toFixed(1)));
  await scene.lecteurs([lecteur('salon', 'Salon', 'paused', piste)]);
  await rafraichirEtAttendre(page);
  const enPause = await page.textContent('.temps');
  await page.clock.runFor(3000);
  assert.equal(await page.textContent('.temps'), enPause);
  assert.deepEqual(erreurs, []);
  await fermer();
});

// ---- Commands ------------------------------------------------------------------

test('a second click within 400 ms is a bounce; two favourites 100 ms apart both play', async () => {
  await scene.lecteurs([lecteur('salon', 'Salon', 'playing', piste)]);
  const { page, erreurs, fermer } = await charger({ horloge: true });
  const corps = envois(page, '/musique');
  await appuyer(page, '[data-vers="musique"]');
  const cliquer = async (selecteur, attente) => {
    await appuyer(page, selecteur);
    await page.clock.runFor(attente);
  };
  await cliquer('[data-commande="suivant"]', 300);
  await cliquer('[data-commande="suivant"]', 700);
  await cliquer('[data-commande="suivant"]', 500);
  await cliquer('[data-commande="suivant"]', 100);
  await cliquer('[data-media="library://album/0"]', 100);
  await cliquer('[data-media="library://album/1"]', 100);
  await pause(300);
  assert.deepEqual(corps, [
    { commande: 'suivant', lecteur: 'salon' },
    { commande: 'suivant', lecteur: 'salon' },
    { commande: 'suivant', lecteur: 'salon' },
    { commande: 'jouer', lecteur: 'salon', media: 'library://album/0' },
    { commande: 'jouer', lecteur: 'salon', media: 'library://album/1' },
  ]);
  assert.deepEqual(erreurs, []);
  await fermer();
});

test('a refused or unanswered command shows its reason, rings "echec", and clears after 4 s', async () => {
  await scene.lecteurs([lecteur('salon', 'Salon', 'playing', piste)]);
  await scene.scripter('players/cmd/next', 500, 'le lecteur a disparu');
  await scene.brancher('atelier', [cafe]);
  const { page, erreurs, fermer } = await charger({ horloge: true });
  await appuyer(page, '[data-vers="musique"]');
  const reponse = { musique: null, touche: null };
  for (const chemin of ['musique', 'touche']) {
    await page.route((u) => u.pathname === `/${chemin}`, (route) => {
      const r = reponse[chemin];
      if (r === null) return route.continue();
      return r === 'rien' ? route.abort('connectionrefused') : route.fulfill(r);
    });
  }
  const anneau = '[data-commande="suivant"] .retour';
  for (const [nom, r, raison] of [
    ['the server\'s refusal', null, null],
    ['an empty 502', { status: 502, body: '' }, 'refus 502'],
    ['a refusal with blanks', { status: 409, body: '  occupé\n' }, 'occupé'],
    ['no answer', 'rien', "l'écran ne joint plus son service"],
  ]) {
    reponse.musique = r;
    await appuyer(page, '[data-commande="suivant"]');
    await attendre(page, (s) => document.querySelector(s).getAttribute('data-etat') === 'echec', anneau);
    const texte = await page.textContent('.retour-musique');
    if (raison === null) assert.match(texte, /\S/, nom); else assert.equal(texte, raison, nom);
    await page.clock.runFor(3900);
    assert.equal(await page.getAttribute(anneau, 'data-etat'), 'echec', `${nom}: still shown`);
    await page.clock.runFor(200);
    assert.equal(await page.getAttribute(anneau, 'data-etat'), null, `${nom}: cleared`);
    assert.equal(await page.textContent('.retour-musique'), '');
  }
  reponse.musique = { status: 204, body: '' };
  await appuyer(page, '[data-commande="suivant"]');
  await attendre(page, (s) => document.querySelector(s).getAttribute('data-etat') === 'fait', anneau);
  await page.clock.runFor(600);
  assert.equal(await page.getAttribute(anneau, 'data-etat'), null);

  await appuyer(page, '[data-vers="touches"]');
  reponse.touche = { status: 502, body: '' };
  await appuyer(page, '.touche-machine');
  await attendre(page, () => document.querySelector('.touche-machine .mot').textContent === 'refus 502');
  await page.clock.runFor(4000);
  assert.equal(await page.textContent('.touche-machine .mot'), '');
  assert.deepEqual(erreurs, []);
  await fermer();
  await scene.retirerScript('players/cmd/next');
  await scene.couper('atelier');
});

test('a key that asks for confirmation sends on a second press between 400 ms and 3 s', async () => {
  await scene.brancher('atelier', [{ id: 'porte', libelle: 'Porte', genre: 'application', confirmer: true, icone: { emoji: '🚪' } }]);
  const { page, erreurs, fermer } = await charger({ horloge: true });
  const corps = envois(page, '/touche');
  await appuyer(page, '[data-vers="touches"]');
  const mot = () => page.textContent('.touche-machine .mot');
  const presser = async (attente) => {
    await page.clock.runFor(attente);
    await appuyer(page, '[data-touche="porte"]');
    await pause(100);
  };
  await presser(0);
  assert.equal(await mot(), 'encore une fois pour confirmer');
  await presser(200);
  assert.equal(corps.length, 0, 'a bounce');
  await presser(800);
  assert.deepEqual(corps, [{ machine: 'atelier', touche: 'porte' }]);
  assert.equal(await mot(), '');
  const appuis = await scene.messages('atelier', 200);
  assert.ok(appuis.some((m) => m.type === 'appui' && m.touche === 'porte'), JSON.stringify(appuis));

  await presser(5000);
  assert.equal(await mot(), 'encore une fois pour confirmer');
  await presser(3500);
  assert.equal(corps.length, 1, 'armed again, not sent');
  assert.equal(await mot(), 'encore une fois pour confirmer');
  await page.clock.runFor(3000);
  assert.equal(await mot(), '');
  assert.deepEqual(erreurs, []);
  await fermer();
  await scene.couper('atelier');
});

test('a chosen speaker that leaves the list gives way to the default one', async () => {
  await scene.lecteurs([lecteur('salon', 'Salon', 'playing', piste), lecteur('cuisine', 'Cuisine')]);
  const { page, erreurs, fermer } = await charger();
  const corps = envois(page, '/musique');
  await appuyer(page, '[data-vers="musique"]');
  const parDefaut = await page.getAttribute('.enceinte', 'data-nom-defaut');
  await appuyer(page, '[data-ouvre-enceintes]');
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('liste-ouverte')), true);
  await appuyer(page, '[data-enceinte="cuisine"]');
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('liste-ouverte')), false);
  assert.equal(await page.textContent('.nom-enceinte'), 'Cuisine');
  await appuyer(page, '[data-commande="jouer"]');
  await scene.lecteurs([lecteur('salon', 'Salon', 'playing', piste)]);
  await pousserFenetres(fenetre('sans cuisine'));
  await attendre(page, () => document.querySelector('[data-enceinte="cuisine"]') === null);
  assert.equal(await page.textContent('.nom-enceinte'), parDefaut);
  await pause(450);
  await appuyer(page, '[data-commande="jouer"]');
  await attendreQue(() => corps.length === 2);
  assert.deepEqual(corps.map((c) => c.lecteur), ['cuisine', await page.getAttribute('.enceinte', 'data-par-defaut')]);
  assert.deepEqual(erreurs, []);
  await fermer();
});

// ---- Visual settings and gestures ----------------------------------------------

test('swipes turn the mode, a long press the colouring, and both survive a reload', async () => {
  await scene.lecteurs([lecteur('salon', 'Salon', 'playing', piste)]);
  const { page, erreurs, fermer } = await charger({ horloge: true });
  await appuyer(page, '[data-vers="musique"]');
  const b = await page.locator('[data-zone="spectre"]').boundingBox();
  const x = b.x + b.width / 2;
  const y = b.y + b.height / 2;
  const glisser = async (dx, dy, { avant = 0, derive = null } = {}) => {
    await page.mouse.move(x, y);
    await page.mouse.down();
    if (derive) await page.mouse.move(x + derive, y, { steps: 2 });
    if (avant) await page.clock.runFor(avant);
    await page.mouse.move(x + dx, y + dy, { steps: 4 });
    await page.mouse.up();
  };
  const reglages = () => page.evaluate(() => [document.documentElement.dataset.visu, document.documentElement.dataset.couleur]);
  assert.deepEqual(await reglages(), ['spectre', 'teinte']);
  await glisser(-100, 30);
  assert.deepEqual(await reglages(), ['bargraphe', 'teinte'], 'a swipe to the left');
  assert.equal(await page.textContent('.nom-visu'), 'bargraphe');
  assert.equal(await page.getAttribute('.nom-visu', 'data-montre'), '');
  await page.clock.runFor(1000);
  assert.equal(await page.getAttribute('.nom-visu', 'data-montre'), null);
  await glisser(100, 0);
  await glisser(100, 0);
  assert.deepEqual(await reglages(), ['aiguille', 'teinte'], 'two to the right, around the end');
  await glisser(-70, 0);
  await glisser(-90, 95);
  assert.deepEqual(await reglages(), ['aiguille', 'teinte'], 'too short, too steep');

  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.clock.runFor(500);
  assert.deepEqual(await reglages(), ['aiguille', 'niveau'], 'a long press');
  assert.equal(await page.textContent('.nom-visu'), 'vert, jaune, rouge');
  await page.mouse.move(x - 150, y, { steps: 3 });
  await page.mouse.up();
  assert.deepEqual(await reglages(), ['aiguille', 'niveau'], 'a long press is no swipe');

  await glisser(90, 5, { derive: 20, avant: 600 });
  assert.deepEqual(await reglages(), ['bargraphe', 'niveau'], 'a drift cancels the long press, the travel makes a swipe');

  await page.clock.resume();
  await page.reload();
  await attendre(page, () => document.documentElement.dataset.visu !== undefined);
  assert.deepEqual(await reglages(), ['bargraphe', 'niveau'], 'kept by the browser');
  assert.deepEqual(erreurs, []);
  await fermer();
});

test('unreadable or foreign stored settings give the defaults, and the gestures still work', async () => {
  await scene.lecteurs([lecteur('salon', 'Salon', 'playing', piste)]);
  for (const [nom, preparation] of [
    ['foreign values', () => { localStorage.setItem('tabloire.visu', 'rien'); localStorage.setItem('tabloire.couleur', 'spectre'); }],
    ['a storage that throws', () => {
      Object.defineProperty(window, 'localStorage', { get() { throw new DOMException('refusé', 'SecurityError'); } });
    }],
  ]) {
    const p = await ouvrirPage(navigateur);
    await p.page.addInitScript(preparation);
    await p.page.goto(scene.adresse);
    await attendre(p.page, () => document.documentElement.dataset.visu !== undefined);
    assert.deepEqual(await p.page.evaluate(() => [document.documentElement.dataset.visu, document.documentElement.dataset.couleur]),
      ['spectre', 'teinte'], nom);
    await appuyer(p.page, '[data-vers="musique"]');
    const b = await p.page.locator('[data-zone="spectre"]').boundingBox();
    await p.page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
    await p.page.mouse.down();
    await p.page.mouse.move(b.x + b.width / 2 - 120, b.y + b.height / 2, { steps: 4 });
    await p.page.mouse.up();
    assert.equal(await p.page.getAttribute('html', 'data-visu'), 'bargraphe', nom);
    assert.deepEqual(p.erreurs, [], nom);
    await p.fermer();
  }
});
