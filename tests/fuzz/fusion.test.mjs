// The page's merge, fuzzed in Chromium: random pairs of documents, the second
// often the first with random edits. After fondre(body on screen, new body),
// the body on screen must equal the new one but for what the screen owns (an
// element marked data-client on both sides stays as it was; the weather card
// keeps its style), and merging the same document once more must write
// nothing. The seeds of tests/fuzz/corpus/fusion/ run first.
//
//   FUSION_SECONDES  how long the random part runs (default 5)
//   FUSION_GRAINE    the first seed (default: drawn); a failure prints the
//                    seed and the pair, and writes the pair to FUSION_TROUVAILLES
//                    (default build-fuzz/trouvailles/fusion) as a file the
//                    corpus can take as it is.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { lancerNavigateur } from '../navigateur/outils.mjs';

/* global fondre -- in the test's page: fusion.js loaded alone, as a classic script */

const racine = fileURLToPath(new URL('../..', import.meta.url));
const SECONDES = Number(process.env.FUSION_SECONDES ?? 5);
const TROUVAILLES = process.env.FUSION_TROUVAILLES ?? `${racine}build-fuzz/trouvailles/fusion`;
const PAR_LOT = 50;

// The merge as the page has it, without the rest of the script (fusion.js
// asks only the monotonic clock of socle.js at its load).
const scriptFusion = `function monotone() { return performance.now(); }\n${
  readFileSync(`${racine}ressources/script/fusion.js`, 'utf8')}`;

// Runs in the page: everything below is given to page.evaluate.
function installerBanc() {
  function generateur(graine) {
    let a = graine >>> 0;
    const hasard = () => {  // mulberry32
      a = (a + 0x6d2b79f5) >>> 0;
      let t = a;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
    const entier = (n) => Math.floor(hasard() * n);
    const parmi = (liste) => liste[entier(liste.length)];
    return { hasard, entier, parmi };
  }

  const BALISES = ['div', 'span', 'p', 'section', 'ul', 'li', 'b', 'button', 'img', 'canvas', 'svg'];
  const SVG = ['path', 'g', 'circle'];
  const ATTRIBUTS = ['class', 'id', 'style', 'data-zone', 'data-client', 'data-page', 'title', 'hidden', 'aria-label'];
  const VALEURS = ['', 'a', 'b c', 'meteo', 'musique', 'x"y', '<&>', 'color: red', 'left: 3px', 'é…«»', '--v: 1'];
  const TEXTES = ['', ' ', 'a', 'b', '12:34', '« citation »', '<b>', '&amp;', 'é', 'line\nbreak'];

  function attributs(g, balise) {
    const noms = new Set();
    const n = g.entier(4);
    for (let i = 0; i < n; i++) noms.add(g.parmi(ATTRIBUTS));
    if (balise === 'div' && g.hasard() < 0.15) noms.add('data-zone');
    let texte = '';
    for (const nom of noms) {
      const valeur = nom === 'data-zone' && g.hasard() < 0.6 ? 'meteo' : g.parmi(VALEURS);
      texte += ` ${nom}="${valeur.replaceAll('&', '&amp;').replaceAll('"', '&quot;')}"`;
    }
    return texte;
  }

  function arbre(g, profondeur, dansSvg) {
    let html = '';
    const n = g.entier(profondeur > 3 ? 2 : 5);
    for (let i = 0; i < n; i++) {
      const choix = g.hasard();
      if (choix < 0.25) {
        html += g.parmi(TEXTES).replaceAll('&', '&amp;').replaceAll('<', '&lt;');
      } else if (choix < 0.3) {
        html += `<!--${g.parmi(['', 'c', 'note'])}-->`;
      } else {
        const balise = dansSvg ? g.parmi(SVG) : g.parmi(BALISES);
        const vide = balise === 'img';
        html += `<${balise}${attributs(g, balise)}>`;
        if (!vide) html += `${arbre(g, profondeur + 1, dansSvg || balise === 'svg')}</${balise}>`;
      }
    }
    return html;
  }

  const analyseur = new DOMParser();
  const lire = (html) => analyseur.parseFromString(html, 'text/html');

  // Random edits of a parsed body: the pairs a refresh meets most.
  function retoucher(g, corps) {
    const tous = [corps, ...corps.querySelectorAll('*')];
    const n = 1 + g.entier(4);
    for (let i = 0; i < n; i++) {
      const e = g.parmi(tous);
      if (!e.isConnected && e !== corps) continue;
      switch (g.entier(8)) {
        case 0: e.setAttribute(g.parmi(ATTRIBUTS), g.parmi(VALEURS)); break;
        case 1: if (e.getAttributeNames().length) e.removeAttribute(g.parmi(e.getAttributeNames())); break;
        case 2: e.appendChild(document.createTextNode(g.parmi(TEXTES))); break;
        case 3: if (e.firstChild) e.firstChild.remove(); break;
        case 4: if (e.lastChild && e.lastChild.nodeType === 3) e.lastChild.nodeValue = g.parmi(TEXTES); break;
        case 5: if (e !== corps) e.replaceWith(...lire(`<body>${arbre(g, 2, false)}</body>`).body.childNodes); break;
        case 6: if (e.firstChild && e.lastChild !== e.firstChild) e.appendChild(e.firstChild); break;
        default: e.toggleAttribute('data-client'); break;
      }
    }
  }

  function paire(graine) {
    const g = generateur(graine);
    const ici = `<body${attributs(g, 'body')}>${arbre(g, 0, false)}</body>`;
    if (g.hasard() < 0.2) return { ici, la: `<body${attributs(g, 'body')}>${arbre(g, 0, false)}</body>` };
    const copie = lire(ici).body;
    retoucher(g, copie);
    return { ici, la: copie.outerHTML };
  }

  // A body as a text where order of attributes does not count and what the
  // screen owns is masked.
  function canon(n) {
    if (n.nodeType === 3) return `t${JSON.stringify(n.nodeValue)}`;
    if (n.nodeType === 8) return `c${JSON.stringify(n.nodeValue)}`;
    if (n.nodeType !== 1) return `?${n.nodeType}`;
    if (n.hasAttribute('data-client')) return `<${n.nodeName} data-client>`;
    const meteo = n.getAttribute('data-zone') === 'meteo';
    const noms = n.getAttributeNames().filter((nom) => !(meteo && nom === 'style')).sort();
    const attrs = noms.map((nom) => `${nom}=${JSON.stringify(n.getAttribute(nom))}`).join(' ');
    return `<${n.nodeName} ${attrs}>${Array.from(n.childNodes, canon).join('')}</${n.nodeName}>`;
  }

  // One pair: what differs, or null.
  function essayer({ ici, la }) {
    document.body.replaceWith(document.importNode(lire(ici).body, true));
    const nouveau = lire(la).body;
    const attendu = canon(nouveau);
    fondre(document.body, nouveau);
    const obtenu = canon(document.body);
    if (obtenu !== attendu) return { quoi: 'corps différent du nouveau', attendu, obtenu };
    const observateur = new MutationObserver(() => {});
    observateur.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    fondre(document.body, lire(la).body);
    const ecritures = observateur.takeRecords().length;
    observateur.disconnect();
    if (ecritures !== 0) return { quoi: `${ecritures} écritures pour le même document` };
    return null;
  }

  window.banc = {
    paire,
    essayer,
    lot(graine, n) {
      for (let i = 0; i < n; i++) {
        const p = paire(graine + i);
        const faute = essayer(p);
        if (faute) return { graine: graine + i, ...p, ...faute };
      }
      return null;
    },
  };
}

function rapporter(faute, nom) {
  mkdirSync(TROUVAILLES, { recursive: true });
  const fichier = `${TROUVAILLES}/${nom}.json`;
  writeFileSync(fichier, `${JSON.stringify({ ici: faute.ici, la: faute.la }, null, 1)}\n`);
  return `${faute.quoi} (paire dans ${fichier})\n ici : ${faute.ici}\n là : ${faute.la}\n` +
         `attendu : ${faute.attendu ?? ''}\nobtenu : ${faute.obtenu ?? ''}`;
}

test('fondre, sur des paires de documents tirées au hasard', { timeout: (SECONDES + 60) * 1000 }, async () => {
  const navigateur = await lancerNavigateur();
  try {
    const page = await navigateur.newPage();
    await page.setContent('<!doctype html><html><head></head><body></body></html>');
    await page.addScriptTag({ content: scriptFusion });
    await page.evaluate(installerBanc);

    const dossier = `${racine}tests/fuzz/corpus/fusion`;
    const graines = readdirSync(dossier).filter((f) => f.endsWith('.json')).sort();
    for (const f of graines) {
      const p = JSON.parse(readFileSync(`${dossier}/${f}`, 'utf8'));
      const faute = await page.evaluate((q) => window.banc.essayer(q), p);
      assert.equal(faute, null, faute && rapporter({ ...p, ...faute }, `graine-${f.replace(/\.json$/, '')}`));
    }

    let graine = Number(process.env.FUSION_GRAINE ?? Math.floor(Math.random() * 2 ** 31));
    const premiere = graine;
    const fin = Date.now() + SECONDES * 1000;
    let paires = 0;
    while (Date.now() < fin) {
      const faute = await page.evaluate(([g, n]) => window.banc.lot(g, n), [graine, PAR_LOT]);
      assert.equal(faute, null, faute && `graine ${faute.graine} : ${rapporter(faute, `graine-${faute.graine}`)}`);
      graine += PAR_LOT;
      paires += PAR_LOT;
    }
    console.log(`fusion : ${graines.length} graines et ${paires} paires tirées (graines ${premiere} à ${graine - 1}) ` +
                `en ${SECONDES} s, aucune faute`);
  } finally {
    await navigateur.close();
  }
});

// The weather arrives after the first render: its card takes the place of the
// system gauges' block, a div too, and must come with its own style; the
// gauges that take its place when it goes must not keep it.
test('la carte météo qui arrive ou s\'en va porte le style qui est le sien', async () => {
  const navigateur = await lancerNavigateur();
  try {
    const page = await navigateur.newPage();
    await page.setContent('<!doctype html><html><head></head><body></body></html>');
    await page.addScriptTag({ content: scriptFusion });
    const styles = await page.evaluate(() => {
      const lire = (html) => new DOMParser().parseFromString(html, 'text/html').body;
      const sansMeteo = '<body><div data-zone="heure">12:00</div><div data-zone="systeme" class="systeme">cpu</div></body>';
      const avecMeteo = '<body><div data-zone="heure">12:00</div>' +
        '<div data-zone="meteo" class="meteo jour" style="--phase: -3600s">12°</div>' +
        '<div data-zone="systeme" class="systeme">cpu</div></body>';
      document.body.replaceWith(document.importNode(lire(sansMeteo), true));
      fondre(document.body, lire(avecMeteo));
      const arrivee = document.querySelector('[data-zone="meteo"]').getAttribute('style');
      // A later render with another phase leaves the card's own.
      fondre(document.body, lire(avecMeteo.replace('-3600s', '-3660s')));
      const gardee = document.querySelector('[data-zone="meteo"]').getAttribute('style');
      fondre(document.body, lire(sansMeteo));
      const systeme = document.querySelector('[data-zone="systeme"]').getAttribute('style');
      return { arrivee, gardee, systeme };
    });
    assert.deepEqual(styles, { arrivee: '--phase: -3600s', gardee: '--phase: -3600s', systeme: null });
  } finally {
    await navigateur.close();
  }
});
