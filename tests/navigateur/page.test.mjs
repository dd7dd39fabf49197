// The page in the screen's browser: Debian's Chromium, headless, at the
// panel's size, against the real server on a loopback port.
//
//   TABLOIRE_EXECUTABLE=build/tabloire node --test tests/navigateur/

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { demarrerServeur, lancerNavigateur, pousser as pousserVers } from './outils.mjs';

let serveur;
let navigateur;
let adresse;

before(async () => {
  serveur = await demarrerServeur();
  adresse = `http://127.0.0.1:${serveur.port}/`;
  navigateur = await lancerNavigateur();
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

// The script runs in its own strict scope: of its names, only the one object
// the tests go through reaches the window, and it cannot be replaced.
test('the script leaves one name on the window, tabloire, frozen', async () => {
  const page = await pageChargee();
  const r = await page.evaluate(() => {
    const vierge = document.createElement('iframe');
    document.body.appendChild(vierge);
    const deBase = new Set(Object.getOwnPropertyNames(vierge.contentWindow));
    vierge.remove();
    return {
      ajoutes: Object.getOwnPropertyNames(window).filter((n) => !deBase.has(n)),
      fige: Object.isFrozen(window.tabloire),
      internes: ['rafraichir', 'relais', 'flux', 'demarrer', 'RAFRAICHIR', 'EN_ESSAI'].filter((n) => {
        try {
          return eval(`typeof ${n}`) !== 'undefined';  // a lexical global too, which window does not show
        } catch {
          return true;
        }
      }),
      rafraichir: typeof window.tabloire.rafraichir,
    };
  });
  assert.deepEqual(r, { ajoutes: ['tabloire'], fige: true, internes: [], rafraichir: 'function' });
  await page.close();
});

function pousser(etat) {
  return pousserVers(adresse, etat);
}

async function pageChargee() {
  const page = await navigateur.newPage({ viewport: { width: 1920, height: 720 } });
  await page.goto(adresse, { waitUntil: 'load' });
  return page;
}

test('the windows grid: four columns of five windows in two rows, one column when unset, tints that fall back to blue', async () => {
  const fenetres = ['#3a7', 'url(javascript:alert(1))', '', 'gold', 'rgb(10, 20, 30)'].map((teinte, i) => ({
    projet: `projet-${i}`, teinte, contexte: 20 * i, cinq_heures: 50, sept_jours: -1,
  }));
  await pousser({ machine: 'poste', fenetres });
  const page = await pageChargee();
  const cartes = await page.$$eval('.fenetre', (l) => l.map((e) => {
    const r = e.getBoundingClientRect();
    return { x: Math.round(r.x), y: Math.round(r.y), l: Math.round(r.width),
             point: getComputedStyle(e.querySelector('.pastille')).backgroundColor };
  }));
  assert.equal(cartes.length, 5);
  assert.equal(new Set(cartes.slice(0, 4).map((c) => c.y)).size, 1, 'the first four on one row');
  assert.ok(cartes[4].y > cartes[0].y, 'the fifth below');
  assert.equal(cartes[4].x, cartes[0].x);
  assert.deepEqual(cartes.map((c) => c.point),
    ['rgb(51, 170, 119)', 'rgb(158, 195, 255)', 'rgb(158, 195, 255)', 'rgb(255, 215, 0)', 'rgb(10, 20, 30)']);

  const grille = await page.$eval('.fenetres', (e) => {
    e.style.removeProperty('--colonnes');
    return { grille: e.getBoundingClientRect().width, carte: e.querySelector('.fenetre').getBoundingClientRect().width };
  });
  assert.equal(Math.round(grille.carte), Math.round(grille.grille), 'one column without --colonnes');
  await page.close();
});

test('nothing scrolls the page and no visible button is under 96 px, on every page', async () => {
  await pousser({ machine: 'poste', fenetres: Array.from({ length: 8 }, (_, i) => ({
    projet: `p${i}`.repeat(30), teinte: '#3a7', branche: 'b'.repeat(200), contexte: 10, cinq_heures: 90, sept_jours: 60,
    session_vue: '3 min', modele: 'opus', effort: 'haut', duree: '2 h', cout: 3, tests_rouges: true, tests_quand: '10:00',
    onglets: Array.from({ length: 12 }, (_, k) => ({ role: `onglet ${k}`, occupe: k % 2 === 0, depuis: '3 min' })),
  })) });
  const page = await pageChargee();
  for (const nom of ['projets', 'musique', 'touches']) {
    const mesures = await page.evaluate((n) => {
      document.documentElement.dataset.page = n;
      const petits = [...document.querySelectorAll('button')]
        .map((b) => b.getBoundingClientRect())
        .filter((r) => r.width > 0 && (r.width < 96 || r.height < 96)).length;
      const d = document.documentElement;
      return { petits, largeur: d.scrollWidth, hauteur: d.scrollHeight };
    }, nom);
    assert.deepEqual(mesures, { petits: 0, largeur: 1920, hauteur: 720 }, nom);
  }
  // On a crowded card the footer is cut by the card's edge, never drawn over
  // the gauges.
  const chevauche = await page.$$eval('.fenetre', (l) => l.some((c) => {
    const jauges = c.querySelector('.jauges').getBoundingClientRect();
    const pied = c.querySelector('.pied-fenetre').getBoundingClientRect();
    return pied.top < jauges.bottom;
  }));
  assert.equal(chevauche, false);
  await page.close();
});

test('styles that follow the data: music tint and its default, spectrum states, empty overlays', async () => {
  const page = await pageChargee();
  // The music server is unreachable here: the spectrum is in error and shows no canvas.
  assert.equal(await page.$eval('.spectre', (e) => e.dataset.etat), 'erreur');
  assert.equal(await page.$eval('.spectre canvas', (e) => getComputedStyle(e).display), 'none');
  const faits = await page.evaluate(() => {
    const scene = document.querySelector('.page-musique');
    document.documentElement.dataset.page = 'musique';
    const gabarit = (html) => {
      const t = document.createElement('template');
      t.innerHTML = html;
      const e = t.content.firstElementChild;
      scene.append(e);
      return e;
    };
    const progression = '<div class="progression"><span class="piste"><span class="remplissage"></span></span></div>';
    const sans = gabarit(`<div class="musique verre joue">${progression}</div>`);
    const avec = gabarit(`<div class="musique verre en-pause" style="--teinte-musique: #ff0000;">${progression}</div>`);
    const spectre = gabarit('<div class="spectre verre" data-etat="muet"><canvas></canvas><div class="etat-spectre"></div></div>');
    const touche = gabarit('<button class="touche touche-machine"><span class="mot"></span></button>');
    const plein = gabarit('<button class="touche touche-machine"><span class="mot">mot</span></button>');
    const fond = (e) => getComputedStyle(e).backgroundImage;
    // The wash the panel should have, as this browser writes it.
    const lavis = (couleur) => {
      const e = gabarit('<div></div>');
      e.style.backgroundImage = `linear-gradient(to right, color-mix(in srgb, ${couleur} 22%, transparent), transparent 62%)`;
      return fond(e);
    };
    const remplissage = (e) => getComputedStyle(e.querySelector('.remplissage'));
    return {
      lavisSans: fond(sans).startsWith(lavis('#6c84ff')), remplissageSans: remplissage(sans).backgroundColor,
      lavisAvec: fond(avec).startsWith(lavis('#ff0000')), remplissageAvec: remplissage(avec).backgroundColor, opaciteEnPause: remplissage(avec).opacity,
      canvasMuet: getComputedStyle(spectre.querySelector('canvas')).display,
      etatVide: getComputedStyle(spectre.querySelector('.etat-spectre')).display,
      motVide: getComputedStyle(touche.querySelector('.mot')).display,
      motPlein: getComputedStyle(plein.querySelector('.mot')).display,
    };
  });
  assert.ok(faits.lavisSans, 'washed with #6c84ff without a tint');
  assert.equal(faits.remplissageSans, 'rgb(244, 184, 228)', 'magenta without a tint');
  assert.ok(faits.lavisAvec, 'washed with the track tint');
  assert.equal(faits.remplissageAvec, 'rgb(255, 0, 0)');
  assert.equal(faits.opaciteEnPause, '0.45');
  assert.equal(faits.canvasMuet, 'none');
  assert.equal(faits.etatVide, 'none');
  assert.equal(faits.motVide, 'none');
  assert.notEqual(faits.motPlein, 'none');
  await page.close();
});

test('only transform and opacity are animated, nothing is blurred behind glass', async () => {
  const page = await pageChargee();
  const fautes = await page.evaluate(() => {
    const permises = new Set(['transform', 'opacity']);
    const r = [];
    const parcourir = (regles) => {
      for (const regle of regles) {
        if (regle instanceof CSSKeyframesRule) {
          for (const image of regle.cssRules) {
            for (const p of image.style) if (!permises.has(p)) r.push(`@keyframes ${regle.name} : ${p}`);
          }
        } else if (regle.style) {
          if (regle.style.backdropFilter) r.push(`${regle.selectorText} : backdrop-filter`);
          const t = regle.style.transitionProperty;
          if (t) for (const p of t.split(',')) if (!permises.has(p.trim())) r.push(`${regle.selectorText} : transition ${p}`);
        }
        if (regle.cssRules && !(regle instanceof CSSKeyframesRule)) parcourir(regle.cssRules);
      }
    };
    for (const feuille of document.styleSheets) parcourir(feuille.cssRules);
    return r;
  });
  assert.deepEqual(fautes, []);
  await page.close();
});
