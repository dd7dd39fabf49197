// The page's layout under data that does not fit, in the screen's browser
// against the real server over our fakes (essai_scene): the rail's page
// selector stays where a finger finds it whatever the Mac, the music or the
// machines send, a key's icon stays in its key, and the favourites row's
// notices read as what they are.
//
//   TABLOIRE_SCENE=build/essai_scene node --test tests/navigateur/disposition.test.mjs

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { lancerScene, lecteur } from './scene.mjs';
import { attendre, lancerNavigateur, ouvrirPage } from './outils.mjs';

let scene;
let navigateur;

before(async () => {
  [scene, navigateur] = await Promise.all([lancerScene(), lancerNavigateur()]);
});

after(async () => {
  await navigateur?.close();
  await scene?.arreter();
});

// A state as its text, so that counts past what a JavaScript number holds
// reach the server as written.
async function pousserTexte(texte) {
  const r = await fetch(new URL('etat', scene.adresse), { method: 'POST', body: texte });
  if (r.status !== 204) throw new Error(`POST /etat : ${r.status} ${await r.text()}`);
}

async function charger() {
  const p = await ouvrirPage(navigateur);
  await p.page.goto(scene.adresse);
  await attendre(p.page, () => tabloire.flux !== null && tabloire.flux.readyState === EventSource.OPEN);
  return p;
}

// Waits until the page shows `attendu` (the messages zone's text, the number
// of keys of atelier) and no refresh is left to run.
function attendreRendu(page, attendu) {
  return attendre(page, (a) => !tabloire.enCours && !tabloire.aRefaire &&
    document.querySelector('[data-zone="messages"]').textContent === a.messages &&
    document.querySelectorAll('.bloc-machine[data-machine="atelier"] .touche-machine').length === a.touches, attendu);
}

// The colour a declaration computes to in this page.
function couleurDe(page, valeur) {
  return page.evaluate((v) => {
    const e = document.createElement('span');
    e.style.color = v;
    document.body.append(e);
    const c = getComputedStyle(e).color;
    e.remove();
    return c;
  }, valeur);
}

// Runs first: the server keeps the favourites it read for a minute.
test('the favourites row\'s notices take the alert colour at the hint\'s size; the friendly hint stays muted', async () => {
  await scene.lecteurs([lecteur('salon', 'Salon')]);
  await scene.scripter('music/albums/library_items', 500, 'base verrouillée');
  const { page, erreurs, fermer } = await charger();
  const ambre = await couleurDe(page, 'var(--ambre)');
  const style = (s) => page.$$eval(s, (l) => l.map((e) => ({
    texte: e.textContent, couleur: getComputedStyle(e).color, taille: getComputedStyle(e).fontSize,
  })));
  await page.evaluate(() => { document.documentElement.dataset.page = 'musique'; });
  const illisibles = await style('.favoris > .vide-favoris');
  assert.equal(illisibles.length, 1);
  assert.match(illisibles[0].texte, /^favoris illisibles — /);

  // No speaker and an empty library: the speaker's notice and the hint side by side.
  await scene.retirerScript('music/albums/library_items');
  await scene.favoris([]);
  await scene.lecteurs([]);
  await pousserTexte('{"fenetres":[]}');
  await attendre(page, () => !tabloire.enCours && !tabloire.aRefaire && document.querySelectorAll('.vide-favoris').length === 2);
  const [sansEnceinte, indice] = await style('.vide-favoris');
  assert.equal(sansEnceinte.texte, 'aucune enceinte disponible');
  assert.match(indice.texte, /^aucun favori/);

  assert.notEqual(indice.couleur, ambre, 'the hint is no alert');
  for (const [nom, avis] of [['favoris illisibles', illisibles[0]], ['aucune enceinte', sansEnceinte]]) {
    assert.equal(avis.couleur, ambre, nom);
    assert.notEqual(avis.couleur, indice.couleur, nom);
    assert.equal(avis.taille, '22px', nom);
  }
  assert.equal(indice.taille, '22px');
  assert.deepEqual(erreurs, []);
  await fermer();
});

// The selector's buttons and the status line over them, measured in the page.
function mesurerRail(page) {
  return page.evaluate(() => {
    const rail = document.querySelector('.rail');
    const cs = getComputedStyle(rail);
    const r = rail.getBoundingClientRect();
    const interieur = {
      droite: r.right - parseFloat(cs.borderRightWidth) - parseFloat(cs.paddingRight),
      bas: r.bottom - parseFloat(cs.borderBottomWidth) - parseFloat(cs.paddingBottom),
    };
    const boutons = [...document.querySelectorAll('.choix-page')].map((b) => {
      const c = b.getBoundingClientRect();
      const libelle = b.querySelector('.libelle').getBoundingClientRect();
      const touche = document.elementFromPoint(c.x + c.width / 2, c.y + c.height / 2);
      return {
        vers: b.dataset.vers,
        sousLeDoigt: touche !== null && touche.closest('.choix-page') === b,
        dansLeCadre: c.top >= 0 && c.bottom <= window.innerHeight && c.right <= window.innerWidth,
        hauteur: Math.round(c.height),
        libelleEntier: libelle.bottom <= c.bottom && libelle.bottom <= window.innerHeight,
        bas: c.bottom,
      };
    });
    const entier = (e) => e.scrollWidth <= e.clientWidth;
    // Nothing cut across nor clamped below.
    const entierEnHauteur = (e) => entier(e) && e.scrollHeight <= e.clientHeight;
    const lignes = (e) => {
      const cs = getComputedStyle(e);
      const texte = e.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom);
      return Math.round(texte / parseFloat(cs.lineHeight));
    };
    const uneSeuleLigne = (e) => {
      const plage = document.createRange();
      plage.selectNodeContents(e);
      const r = [...plage.getClientRects()];
      return Math.max(...r.map((x) => x.top)) < Math.min(...r.map((x) => x.bottom));
    };
    const ligne = document.querySelector('.etat-mac');
    const l = ligne.getBoundingClientRect();
    const pastille = document.querySelector('.messages');
    const fraicheur = document.querySelector('.fraicheur');
    return {
      boutons,
      basInterieur: interieur.bas,
      ligne: {
        entiere: ligne.scrollHeight <= ligne.clientHeight && l.right <= interieur.droite + 0.5,
        // Every box and line of text in the pill side by side on one line,
        // the pill inside the status line.
        uneLigne: pastille === null || (uneSeuleLigne(pastille) && pastille.getBoundingClientRect().right <= l.right + 0.5),
        fraicheurEntiere: entierEnHauteur(fraicheur),
        compteEntier: pastille === null || entier(pastille.querySelector('.compte')),
      },
      lignesFraicheur: lignes(fraicheur),
    };
  });
}

// `coupes`: what may end in an ellipsis beyond the app's name (the freshness,
// the count).
function verifierRail(m, nom, coupes = {}) {
  assert.ok(m.boutons.length >= 2, nom);
  for (const b of m.boutons) {
    assert.deepEqual({ sousLeDoigt: b.sousLeDoigt, dansLeCadre: b.dansLeCadre, hauteur: b.hauteur, libelleEntier: b.libelleEntier },
      { sousLeDoigt: true, dansLeCadre: true, hauteur: 104, libelleEntier: true }, `${nom} : ${b.vers}`);
    assert.ok(Math.abs(b.bas - m.basInterieur) < 0.5, `${nom} : ${b.vers} at the foot of the rail (${b.bas}, ${m.basInterieur})`);
  }
  assert.deepEqual(m.ligne, { entiere: true, uneLigne: true, fraicheurEntiere: !coupes.fraicheur, compteEntier: !coupes.compte }, nom);
  assert.ok(m.lignesFraicheur >= 1 && m.lignesFraicheur <= 2, `${nom} : the freshness on ${m.lignesFraicheur} lines`);
}

// What the freshness says in the rail's states, written into a rendered page
// as the server writes it: before any push (no messages then), fresh, and
// stale for a long while.
async function ecrireFraicheur(page, texte, { perime = false, sansMessages = false } = {}) {
  return page.evaluate(([t, p, s]) => {
    const f = document.querySelector('.fraicheur');
    f.textContent = t;
    f.classList.toggle('perime', p);
    if (s) document.querySelector('[data-zone="messages"]').replaceChildren();
  }, [texte, perime, sansMessages]);
}

const long = (mot, n) => Array.from({ length: n }, (_, i) => mot[i % mot.length]).join('');
const max = '9223372036854775807';
const messagerie = (app, nonLus, ouverte = true) => `"messagerie":{"app":${JSON.stringify(app)},"non_lus":${nonLus},"ouverte":${ouverte}}`;
const texteMessages = (app, nonLus, ouverte = true) => (!ouverte ? `${app} fermé` : nonLus === '0' ? '' : `${nonLus}${app}`);

function fenetres(n, projet, titre) {
  return JSON.stringify(Array.from({ length: n }, (_, i) => ({
    projet: `${projet}-${i}`, teinte: '#3a7', branche: titre, contexte: 10, cinq_heures: 90, sept_jours: 60,
    session_vue: '3 min', modele: titre, duree: '2 h', cout: 3, tests_rouges: true, tests_quand: titre,
    onglets: Array.from({ length: 12 }, (_, k) => ({ role: titre, occupe: true, depuis: `${k} min` })),
  })));
}

function morceau(titre, artiste) {
  const l = lecteur('salon', 'Salon', 'playing', { titre, position: 10, duree: 205 });
  l.current_media.artist = artiste;
  l.current_media.album = artiste;
  return l;
}

const cleLongue = (i) => ({ id: `t${i}`, libelle: long('Redémarrer le service de sauvegarde ', 40), genre: 'application', icone: { emoji: '🔁' } });

// Each case: its sources, the state pushed, what the rail shows of it.
const cas = [
  { nom: 'WhatsApp Business, 12 unread', app: 'WhatsApp Business', nonLus: '12' },
  { nom: 'Microsoft Teams (work)', app: 'Microsoft Teams (work)', nonLus: '3' },
  { nom: 'a name of 200 characters without a space', app: long('W', 200), nonLus: '1' },
  { nom: 'a name of 200 characters in words', app: long('Messagerie ', 200), nonLus: '7' },
  { nom: 'the largest count', app: 'Slack', nonLus: max },
  { nom: 'the largest count and a long name', app: long('Teams ', 200), nonLus: max },
  { nom: 'a closed app with a long name', app: long('Signal ', 200), nonLus: '5', ouverte: false },
  { nom: 'many windows with long titles and busy tabs', app: 'Slack', nonLus: '4',
    fenetres: fenetres(40, long('projet', 150), long('titre de fenêtre ', 300)) },
  { nom: 'long music title and artist', app: 'WhatsApp Business', nonLus: '9',
    musique: [morceau(long('Gymnopédie ', 400), long('Erik Satie ', 400))] },
  { nom: 'machines with many long keys, one out of reach', app: long('Discord ', 100), nonLus: '250',
    machines: { atelier: Array.from({ length: 24 }, (_, i) => cleLongue(i)), garage: [cleLongue(0)] }, couper: ['garage'], touches: 24 },
];

async function preparer(c) {
  await scene.lecteurs(c.musique ?? []);
  for (const nom of ['atelier', 'garage']) {
    if (c.machines?.[nom]) await scene.brancher(nom, c.machines[nom]);
    else await scene.couper(nom).catch(() => {});  // not connected
  }
  for (const nom of c.couper ?? []) await scene.couper(nom);
  await pousserTexte(`{"fenetres":${c.fenetres ?? '[]'},${messagerie(c.app, c.nonLus, c.ouverte ?? true)}}`);
  return { messages: texteMessages(c.app, c.nonLus, c.ouverte ?? true), touches: c.touches ?? 0 };
}

test('no state moves the page selector: its buttons stay at the foot of the rail, under the finger, on the first render and after live updates', async (t) => {
  // One page lives through every case, brought by the stream; each case also
  // gets a first render of its own.
  await pousserTexte(`{"fenetres":[],${messagerie('Slack', 2)}}`);
  const vivante = await charger();
  await attendreRendu(vivante.page, { messages: '2Slack', touches: 0 });
  verifierRail(await mesurerRail(vivante.page), 'before');
  // Before any push the server writes no messages and its longest freshness.
  {
    const premier = await charger();
    await ecrireFraicheur(premier.page, 'aucune nouvelle du Mac depuis le démarrage', { sansMessages: true });
    const m = await mesurerRail(premier.page);
    verifierRail(m, 'before any push');
    assert.equal(m.lignesFraicheur, 2, 'it wraps rather than ends in an ellipsis');
    await premier.fermer();
  }
  // A weather reading past 15 minutes says its age inside the card, which
  // keeps its height: beside a stale freshness and the messages, the status
  // line still reads whole.
  {
    const premier = await charger();
    const hauteur = () => premier.page.$eval('.meteo', (e) => e.getBoundingClientRect().height);
    const avant = await hauteur();
    await premier.page.evaluate(() => {
      const a = document.createElement('div');
      a.className = 'age';
      a.textContent = 'relevé il y a 2 h 59';
      document.querySelector('.meteo').append(a);
    });
    assert.equal(await hauteur(), avant);
    await ecrireFraicheur(premier.page, 'plus de nouvelles depuis 23 h 59', { perime: true });
    verifierRail(await mesurerRail(premier.page), 'a stale weather reading beside a stale state');
    await premier.fermer();
  }
  for (const c of cas) {
    await t.test(c.nom, async () => {
      const attendu = await preparer(c);
      await attendreRendu(vivante.page, attendu);
      const coupes = { compte: c.nonLus === max };
      for (const page of ['projets', 'musique', 'touches']) {
        if (page === 'touches' && attendu.touches === 0) continue;
        await vivante.page.evaluate((n) => { document.documentElement.dataset.page = n; }, page);
        verifierRail(await mesurerRail(vivante.page), `${c.nom}, live, ${page}`, coupes);
      }
      await vivante.page.evaluate(() => { document.documentElement.dataset.page = 'projets'; });
      const premier = await charger();
      await attendreRendu(premier.page, attendu);
      verifierRail(await mesurerRail(premier.page), `${c.nom}, first render`, coupes);
      // Past a minute without news the freshness says so at length, beside the
      // same messages, and reads whole on two lines: it is written here rather
      // than waited for.
      for (const texte of ['plus de nouvelles depuis 1 min', 'plus de nouvelles depuis 23 h 59', 'plus de nouvelles depuis 100 h 00']) {
        await ecrireFraicheur(premier.page, texte, { perime: true });
        verifierRail(await mesurerRail(premier.page), `${c.nom}, stale: ${texte}`, coupes);
      }
      // Longer than anything the server writes: two lines and an ellipsis,
      // the selector unmoved.
      await ecrireFraicheur(premier.page, long('plus de nouvelles ', 300), { perime: true });
      verifierRail(await mesurerRail(premier.page), `${c.nom}, stale at length`, { ...coupes, fraicheur: true });
      assert.deepEqual(premier.erreurs, []);
      await premier.fermer();
    });
  }
  assert.deepEqual(vivante.erreurs, []);
  await vivante.fermer();
  await scene.couper('atelier').catch(() => {});
});

// Every key's box, its icon's, and what the finger meets inside and just outside it.
function mesurerTouches(page) {
  return page.evaluate(() => {
    const grille = document.querySelector('.bloc-machine[data-machine="atelier"] .grille-touches');
    const touches = [...grille.querySelectorAll('.touche-machine')];
    const sous = (x, y) => document.elementFromPoint(x, y)?.closest('.touche-machine') ?? null;
    return {
      touches: touches.map((t) => {
        const r = t.getBoundingClientRect();
        const icone = t.querySelector('.icone-touche');
        const i = icone.getBoundingClientRect();
        const libelle = t.querySelector('.libelle-touche').getBoundingClientRect();
        const dedans = [[r.left + 2, r.top + r.height / 2], [r.right - 2, r.top + r.height / 2],
          [r.left + r.width / 2, r.top + 2], [r.left + r.width / 2, r.bottom - 2], [r.left + 2, i.top + i.height / 2],
          [r.right - 2, i.top + i.height / 2]];
        const dehors = [[r.left - 3, i.top + i.height / 2], [r.right + 3, i.top + i.height / 2],
          [r.left + r.width / 2, r.top - 3], [r.left + r.width / 2, r.bottom + 3]];
        return {
          id: t.dataset.touche,
          x: Math.round(r.x), y: Math.round(r.y), largeur: Math.round(r.width), hauteur: Math.round(r.height),
          iconeDedans: i.left >= r.left && i.right <= r.right && i.top >= r.top && i.bottom <= r.bottom,
          iconeHauteur: Math.round(i.height),
          libelleHaut: Math.round(libelle.top - r.top),
          texte: icone.textContent,
          balises: icone.children.length,
          dedans: dedans.every(([x, y]) => sous(x, y) === t),
          dehors: dehors.filter(([x, y]) => sous(x, y) === t).length,
        };
      }),
    };
  });
}

test('a key\'s icon is clipped to its area and its touch area is its box, whatever the emoji', async () => {
  const icones = ['☕', 'WWWWWWWWWWWWWWWW', '<b>&amp;</b><i>', '<a> <b> <c> <d>', '&lt;&#x3c;&amp;<', '🚪🚪🚪🚪', '🔥'];
  const cles = (liste) => liste.map((emoji, i) => ({ id: `k${i}`, libelle: `Touche ${i}`, genre: 'application', icone: { emoji } }));
  await scene.brancher('atelier', cles(icones));
  await pousserTexte('{"fenetres":[]}');
  const { page, erreurs, fermer } = await charger();
  await attendre(page, (n) => !tabloire.enCours && !tabloire.aRefaire &&
    document.querySelectorAll('.bloc-machine[data-machine="atelier"] .touche-machine').length === n, icones.length);
  await page.locator('[data-vers="touches"]').click();
  await page.locator('.pastille-machine[data-machine="atelier"]').click();

  const verifier = async (liste, quand) => {
    const m = await mesurerTouches(page);
    const x0 = m.touches[0].x;
    const y0 = m.touches[0].y;
    m.touches.forEach((t, i) => {
      const nom = `${quand}: ${JSON.stringify(liste[i])}`;
      assert.deepEqual(
        { x: t.x, y: t.y, largeur: t.largeur, hauteur: t.hauteur, iconeDedans: t.iconeDedans, iconeHauteur: t.iconeHauteur,
          libelleHaut: t.libelleHaut, texte: t.texte, balises: t.balises, dedans: t.dedans, dehors: t.dehors },
        { x: x0 + Math.floor(i / 3) * 276, y: y0 + (i % 3) * 186, largeur: 260, hauteur: 172, iconeDedans: true, iconeHauteur: 72,
          libelleHaut: m.touches[0].libelleHaut, texte: liste[i], balises: 0, dedans: true, dehors: 0 }, nom);
    });
  };
  await verifier(icones, 'first render');
  // Through the stream, each wide icon moves to another key.
  const tournes = [...icones.slice(3), ...icones.slice(0, 3)];
  await scene.brancher('atelier', cles(tournes));
  await attendre(page, (e) => !tabloire.enCours && !tabloire.aRefaire && document.querySelector('.bloc-machine[data-machine="atelier"] .icone-touche').textContent === e, tournes[0]);
  await verifier(tournes, 'after a live update');
  assert.deepEqual(erreurs, []);
  await fermer();
  await scene.couper('atelier');
});
