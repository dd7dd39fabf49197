// The page's merge in headless Chromium at 1920 × 720, on the vitrine:
//  a. fondre against morphdom and idiomorph, 200 merges of the identical
//     render and 200 of a render where the clock and one gauge changed: time
//     of the merge alone, and its DOM writes counted by a MutationObserver;
//  b. from POST /etat to the gauge on screen, 100 pushes, against the GET /
//     round trip alone.
// The two libraries are references only (devDependencies), never shipped.
// Every merge works on a fresh parse made, with a minor GC, outside its time;
// every merger is given garderEtatEcran, as rafraichir does for fondre.
//
//   node bench/fusion.mjs <page url> <https base> <cover server>

import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

/* global Idiomorph, gc -- in the page: the library added to it, and Chromium's --expose-gc */

const [adresse, baseHTTPS, pochettes] = process.argv.slice(2);
if (!adresse || !baseHTTPS || !pochettes) {
  console.error('usage : node bench/fusion.mjs <adresse de la page> <base https> <serveur de pochettes>');
  process.exit(2);
}

const DELAI_TOTAL = 120000;
const FUSIONS = 200;
const POUSSEES = 100;

function paquet(chemin) {
  const racine = fileURLToPath(new URL(`../node_modules/${chemin}`, import.meta.url));
  return { racine, version: JSON.parse(readFileSync(`${racine}/package.json`, 'utf8')).version };
}
const morphdom = paquet('morphdom');
const idiomorph = paquet('idiomorph');

let navigateur = null;
let echec = false;

async function echouer(message) {
  if (echec) return;  // the browser closed here fails what was waiting on it
  echec = true;
  console.error(`fusion : ${message}`);
  // A browser that hangs must not hold the run.
  if (navigateur !== null) await Promise.race([navigateur.close(), new Promise((r) => setTimeout(r, 5000))]);
  process.exit(1);
}

process.on('unhandledRejection', (e) => echouer(String(e?.message ?? e).split('\n')[0]));
const garde = setTimeout(() => echouer(`pas fini au bout de ${DELAI_TOTAL / 1000} s`), DELAI_TOTAL);

async function ouvrir() {
  // The browser tests' arguments, and gc() for the page.
  navigateur = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--js-flags=--expose-gc'],
  });
  const page = await navigateur.newPage({ viewport: { width: 1920, height: 720 } });
  page.on('pageerror', (e) => console.log(`fusion : erreur dans la page : ${e}`));
  // A request the route cannot answer fails in the page, which says so.
  const servir = (reponse) => async (route) => {
    try {
      await route.fulfill(await reponse(route));
    } catch {
      await route.abort().catch(() => {});
    }
  };
  // The favourites' https covers come from the cover server over http.
  await page.route(`${baseHTTPS}/**`, servir(async (route) => ({
    response: await page.request.fetch(pochettes + new URL(route.request().url()).pathname),
  })));
  // The document served by the route counts as a public one, which may not
  // reach loopback: the playing track's cover goes through the route too.
  await page.route(`${pochettes}/**`, servir(async (route) => ({ response: await page.request.fetch(route.request().url()) })));
  // Isolated, the page's performance.now() counts in 5 µs instead of 100 µs,
  // a fine enough step for merges under a millisecond.
  await page.route(adresse, servir(async (route) => {
    const reponse = await route.fetch();
    return {
      response: reponse,
      headers: {
        ...reponse.headers(),
        'cross-origin-opener-policy': 'same-origin',
        'cross-origin-embedder-policy': 'credentialless',
      },
    };
  }));
  await page.goto(adresse, { waitUntil: 'load' });
  await page.waitForFunction(() => [...document.images].every((i) => i.complete), null, { timeout: 10000 });
  // From here nothing goes through the routes: a routed request pays a round
  // trip to this process, which the latencies must not include.
  await page.unrouteAll({ behavior: 'wait' });
  await page.waitForFunction(() => tabloire.flux !== null && tabloire.flux.readyState === EventSource.OPEN, null, { timeout: 10000 });
  if (!(await page.evaluate(() => crossOriginIsolated))) console.log('fusion : page non isolée, horloge au pas de 100 µs');
  await page.addScriptTag({ path: `${morphdom.racine}/dist/morphdom-umd.js` });
  await page.addScriptTag({ path: `${idiomorph.racine}/dist/idiomorph.js` });
  return page;
}

// a. Runs in the page.
async function mesurerFusions(n) {
  const centiles = (v) => {
    const t = [...v].sort((a, b) => a - b);
    return { p50: t[Math.floor(t.length / 2)], p99: t[Math.min(t.length - 1, Math.floor(t.length * 99 / 100))] };
  };
  const analyser = (texte) => new DOMParser().parseFromString(texte, 'text/html');

  // The weather card's phase counts seconds: A comes from a later second than
  // the screen's, so that rewriting the card's style would show.
  await new Promise((r) => setTimeout(r, Math.max(0, 1500 - performance.now())));
  const texteA = await (await fetch('/', { cache: 'no-store' })).text();
  const b = analyser(texteA);
  const heure = b.querySelector('.heure');
  const [h, m] = heure.textContent.split(':').map(Number);
  const suivante = (h * 60 + m + 1) % 1440;
  heure.textContent = `${String(Math.floor(suivante / 60)).padStart(2, '0')}:${String(suivante % 60).padStart(2, '0')}`;
  const jauge = b.querySelector('.fenetre .jauge');
  const avant = parseInt(jauge.querySelector('.valeur').textContent, 10);
  const apres = avant === 99 ? 98 : avant + 1;
  jauge.querySelector('.remplissage').style.width = `${apres}%`;
  jauge.querySelector('.valeur').textContent = `${apres} %`;
  const texteB = '<!DOCTYPE html>' + b.documentElement.outerHTML;

  // No refresh of the page's own meanwhile: it would move the screen off A.
  // One asked for is made at the end.
  tabloire.enCours = true;

  const meteo = () => document.querySelector('[data-zone="meteo"]');
  const styleEcran = meteo().getAttribute('style');
  const styleRendu = analyser(texteA).querySelector('[data-zone="meteo"]').getAttribute('style');
  const versA = () => {
    const d = analyser(texteA);
    tabloire.garderEtatEcran(d.body);
    tabloire.fondre(document.body, d.body);
    // fondre never writes the weather card's style: each merger starts from
    // the one the page loaded with.
    const carte = meteo();
    if (carte.getAttribute('style') !== styleEcran) carte.setAttribute('style', styleEcran);
  };
  versA();

  // The first difference between the screen and a render, but for what the
  // screen owns: a merger that gets the page wrong is not timed.
  const ecart = (ici, la, chemin) => {
    if (ici.nodeType === 1 && la.nodeType === 1 && ici.hasAttribute('data-client') && la.hasAttribute('data-client')) return null;
    if (ici.nodeType !== la.nodeType || ici.nodeName !== la.nodeName) return `${chemin} : ${ici.nodeName} au lieu de ${la.nodeName}`;
    if (ici.nodeType !== 1) return ici.nodeValue === la.nodeValue ? null : `${chemin} : texte « ${ici.nodeValue} »`;
    for (const a of la.attributes) {
      if (a.name === 'style' && la.getAttribute('data-zone') === 'meteo') continue;
      if (ici.getAttribute(a.name) !== a.value) return `${chemin} : attribut ${a.name}`;
    }
    if (ici.attributes.length !== la.attributes.length) return `${chemin} : attributs en trop`;
    if (ici.childNodes.length !== la.childNodes.length) return `${chemin} : ${ici.childNodes.length} enfants au lieu de ${la.childNodes.length}`;
    for (let i = 0; i < la.childNodes.length; i++) {
      const e = ecart(ici.childNodes[i], la.childNodes[i], `${chemin} > ${la.childNodes[i].nodeName.toLowerCase()}`);
      if (e !== null) return e;
    }
    return null;
  };
  const verifier = (texte, quoi) => {
    const d = analyser(texte);
    tabloire.garderEtatEcran(d.body);
    const e = ecart(document.body, d.body, 'body');
    if (e !== null) throw new Error(`${quoi} : l'écran diffère du rendu (${e})`);
  };

  const client = (x) => x.nodeType === 1 && x.hasAttribute('data-client');
  const fusions = [
    ['fondre', (d) => d, (d) => {
      tabloire.garderEtatEcran(d.body);
      tabloire.fondre(document.body, d.body);
    }],
    // Same rules as fondre: the screen's own elements are left alone, and an
    // equal subtree is skipped, as morphdom's documentation advises.
    ['morphdom', (d) => d, (d) => {
      tabloire.garderEtatEcran(d.body);
      morphdom(document.body, d.body, {
        childrenOnly: true,
        onBeforeElUpdated: (de, vers) => !((client(de) && client(vers)) || de.isEqualNode(vers)),
      });
    }],
    // Idiomorph takes the new children themselves and moves them under a
    // parent of its own: they are brought into this document beforehand,
    // so that the move is not a copy across documents.
    ['idiomorph', (d) => document.adoptNode(d.body), (corps) => {
      tabloire.garderEtatEcran(corps);
      Idiomorph.morph(document.body, corps.childNodes, {
        morphStyle: 'innerHTML',
        callbacks: { beforeNodeMorphed: (ancien, neuf) => !(client(ancien) && client(neuf)) },
      });
    }],
  ];

  const decrire = (r) => {
    const x = r.target;
    const nom = (e) => e.tagName.toLowerCase() + [...e.classList].map((c) => `.${c}`).join('');
    if (x.nodeType === 3) {
      const parent = x.parentElement;
      const classe = parent === null ? '' : parent.classList.length ? `.${parent.classList[0]}` : parent.tagName.toLowerCase();
      return `#text in ${classe}`;
    }
    if (r.type === 'attributes') return `${nom(x)} [${r.attributeName}]`;
    if (r.type === 'childList') return `${nom(x)} (enfants +${r.addedNodes.length} −${r.removedNodes.length})`;
    return nom(x);
  };

  const observateur = new MutationObserver(() => {});
  observateur.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
  const resultats = [];
  try {
    for (const [nom, preparer, fusionner] of fusions) {
      versA();
      verifier(texteA, `${nom}, départ`);
      const carteAvant = meteo();
      let stylesMeteo = 0;
      const cas = [];
      for (const [quoi, texte] of [['identique', () => texteA], ['change', (i) => (i % 2 === 0 ? texteB : texteA)]]) {
        const temps = [];
        const ecritures = [];
        let liste = null;
        for (let i = 0; i < n; i++) {
          const contenu = preparer(analyser(texte(i)));
          // The parses' garbage is collected here, not in the middle of a merge.
          if (typeof gc === 'function') gc({ type: 'minor' });
          observateur.takeRecords();
          const t0 = performance.now();
          fusionner(contenu);
          const t1 = performance.now();
          const enregistrements = observateur.takeRecords();
          temps.push(t1 - t0);
          ecritures.push(enregistrements.length);
          for (const r of enregistrements) {
            if (r.type === 'attributes' && r.attributeName === 'style' && r.target.getAttribute('data-zone') === 'meteo') stylesMeteo++;
          }
          if (quoi === 'change' && i === 0) {
            liste = enregistrements.map(decrire);
            verifier(texteB, `${nom}, rendu changé`);
          }
        }
        verifier(texteA, `${nom}, ${quoi}`);
        const e = [...ecritures].sort((a, b) => a - b);
        cas.push({ quoi, ...centiles(temps), ecritures: { p50: e[Math.floor(e.length / 2)], min: e[0], max: e[e.length - 1] }, liste });
      }
      resultats.push({ nom, cas, stylesMeteo, carteRemplacee: meteo() !== carteAvant });
    }
  } finally {
    observateur.disconnect();
    versA();
    tabloire.enCours = false;
    if (tabloire.aRefaire) {
      tabloire.aRefaire = false;
      tabloire.rafraichir();
    }
  }
  let compte = 0;
  const parcours = document.createTreeWalker(analyser(texteA).body, NodeFilter.SHOW_ALL);
  while (parcours.nextNode()) compte++;
  return { taille: texteA.length, noeuds: compte, styleEcran, styleRendu, resultats };
}

// b. Runs in the page.
async function mesurerLatences(n) {
  const centiles = (v) => {
    const t = [...v].sort((a, b) => a - b);
    return { p50: t[Math.floor(t.length / 2)], p99: t[Math.min(t.length - 1, Math.floor(t.length * 99 / 100))] };
  };
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  const valeur = () => document.querySelector('.fenetre .jauge .valeur')?.textContent;
  // The merge's writes arrive at the observer right after it, before any frame.
  const attendreTexte = (texte, delai) => new Promise((resoudre, rejeter) => {
    const fin = setTimeout(() => {
      o.disconnect();
      rejeter(new Error(`« ${texte} » toujours pas à l'écran au bout de ${delai} ms (${valeur()})`));
    }, delai);
    const o = new MutationObserver(() => {
      if (valeur() !== texte) return;
      const t = performance.now();
      clearTimeout(fin);
      o.disconnect();
      resoudre(t);
    });
    o.observe(document.body, { subtree: true, childList: true, characterData: true });
  });

  const poussees = [];
  for (let i = 0; i < n; i++) {
    const v = (i % 99) + 1;
    const { etat } = await (await fetch('/api/vue', { cache: 'no-store' })).json();
    etat.fenetres[0].contexte = v;
    const vu = attendreTexte(`${v} %`, 5000);
    const t0 = performance.now();
    const r = await fetch('/etat', { method: 'POST', body: JSON.stringify(etat) });
    if (r.status !== 204) throw new Error(`POST /etat : ${r.status}`);
    poussees.push((await vu) - t0);
    await pause(50);  // each push its own event
  }
  const allers = [];
  for (let i = 0; i < n; i++) {
    const t0 = performance.now();
    await (await fetch('/', { cache: 'no-store' })).text();
    allers.push(performance.now() - t0);
  }
  return { poussees: centiles(poussees), allers: centiles(allers) };
}

const ms = (x) => x.toFixed(3);

try {
  const page = await ouvrir();
  const a = await page.evaluate(mesurerFusions, FUSIONS);
  console.log(`rendu de ${a.taille} octets, ${a.noeuds} nœuds dans le corps ; ${FUSIONS} fusions par cas, sur une analyse neuve chacune`);
  const noms = { fondre: 'fondre', morphdom: `morphdom ${morphdom.version}`, idiomorph: `idiomorph ${idiomorph.version}` };
  const libelles = { identique: 'rendu identique', change: 'heure et jauge changées' };
  for (const { nom, cas } of a.resultats) {
    for (const c of cas) {
      console.log(`${noms[nom]}, ${libelles[c.quoi]} : médiane ${ms(c.p50)} ms, p99 ${ms(c.p99)} ms ; ` +
                  `écritures médiane ${c.ecritures.p50} (${c.ecritures.min}–${c.ecritures.max})`);
    }
  }
  for (const { nom, cas } of a.resultats) {
    const liste = cas.find((c) => c.quoi === 'change').liste;
    console.log(`${noms[nom]} écrit pour l'heure et la jauge : ${liste.length ? liste.join(', ') : 'rien'}`);
  }
  const meteo = a.resultats.map((r) => `${noms[r.nom]} ${r.stylesMeteo}${r.carteRemplacee ? ' (carte remplacée)' : ''}`);
  console.log(`carte météo, écritures de son style : ${meteo.join(', ')} ` +
              `(à l'écran « ${a.styleEcran} », dans le rendu « ${a.styleRendu} »)`);

  await page.waitForFunction(() => !tabloire.enCours, null, { timeout: 5000 });
  const b = await page.evaluate(mesurerLatences, POUSSEES);
  console.log(`POST /etat jusqu'à la jauge à l'écran, ${POUSSEES} poussées : p50 ${ms(b.poussees.p50)} ms, p99 ${ms(b.poussees.p99)} ms`);
  console.log(`GET / seul, ${POUSSEES} allers-retours : p50 ${ms(b.allers.p50)} ms, p99 ${ms(b.allers.p99)} ms`);
  await navigateur.close();
  clearTimeout(garde);
} catch (e) {
  await echouer(String(e.message ?? e).split('\n')[0]);  // without Playwright's call log
}
