// ---- The spectrum panel's drawing: meter ballistics and the three modes ------
// Every picture takes the window the relay hands out (or none), analyses it,
// moves the displayed levels like a meter's (instant rise, steady fall, held
// peaks) and has the canvas painted: by the painter, a worker that holds the
// canvas, or here when there is none.

const DESCENTE = 20;        // dB/s
const TENUE = 600;          // ms a peak holds
const CHUTE_CRETE = 8;      // dB/s after the hold
const PLANCHER_BARRE = -40; // dBFS
const SEGMENTS = 48;
const GRADUATIONS_BARRE = [-40, -30, -20, -12, -6, -3, 0];
const GRADUATIONS_VU = [-20, -10, -7, -5, -3, -2, -1, 0, 1, 2, 3];
const CHIFFRES_VU = [-20, -10, -7, -5, -3, 0, 3];
const REFERENCE_VU = -10;   // dBFS shown as 0 VU: the median RMS of current pop music
const PAS_MAX = 0.1;        // s: the largest animation step
// 20 pictures a second, every third frame of a 60 Hz screen: each costs the
// panel's computer a canvas and a composition in software, and the levels move
// by their own clock (dt), at the same speed whatever the rate.
const PAS_IMAGE = 1000 / 20;  // ms
const ARC_VU = 0.95;        // radian on each side of straight up
const AIGUILLE_AU_REPOS = 1e-6;  // about -120 dBFS: the needle is at the left end
const TEXTE_CADRAN = 'rgba(238, 240, 255, .55)';
const TEXTE_GRADUATION = 'rgba(238, 240, 255, .6)';
const TEXTE_VU = 'rgba(238, 240, 255, .45)';
const TEXTE_AIGUILLE = 'rgba(238, 240, 255, .92)';
const PRIMAIRE_DEFAUT = [158, 195, 255];
const ACCENT_DEFAUT = [244, 184, 228];

const niveauxBandes = new Float64Array(BANDES).fill(PLANCHER);
const cretesBandes = new Float64Array(BANDES).fill(PLANCHER);
const tempsCretes = new Float64Array(BANDES);
let barreRms = PLANCHER_BARRE;
let barreCrete = PLANCHER_BARRE;
let tempsBarreCrete = 0;
let aiguille = 0;            // smoothed RMS, linear
let imagePrecedente = null;  // the previous frame's time, ms
const couleursNiveau = { vert: '#9ef0b4', ambre: '#ffd48a', rouge: '#ff9bb0' };
let policeDuCorps = 'sans-serif';
let imageAuRepos = null;     // what the canvas shows when it shows levels at rest
let toileAuRepos = null;     // and which canvas (a merge may bring a new one)
let enSommeil = false;       // the loop stops while the music page is not shown
let prochaineImage = 0;      // when the next picture is due, ms
let peintre = null;          // the painter; false once given up
let toileDuPeintre = null;   // the canvas it holds

function demarrerDessin() {
  const racine = getComputedStyle(document.documentElement);
  for (const nom of ['vert', 'ambre', 'rouge']) {
    const valeur = racine.getPropertyValue(`--${nom}`).trim();
    if (valeur !== '') couleursNiveau[nom] = valeur;
  }
  if (document.body !== null) policeDuCorps = getComputedStyle(document.body).fontFamily || policeDuCorps;
  new MutationObserver(reveillerDessin).observe(document.documentElement, { attributes: true, attributeFilter: ['data-page'] });
  requestAnimationFrame(reprendre);
}

// The loop wakes on a frame of the screen, then keeps that phase on a timer:
// a frame asked for costs the page's thread a whole frame's work, and the
// painter's pictures need none. The next picture is set first: a fault in one
// never stops the loop. Off the music page the levels go to their floor once
// and the loop sleeps.
function reprendre(t) {
  prochaineImage = t;
  animer();
}

function animer() {
  const t = performance.now();
  if (document.documentElement.getAttribute('data-page') !== 'musique') {
    enSommeil = true;
    dessiner(t);
    return;
  }
  prochaineImage += PAS_IMAGE;
  if (prochaineImage <= t) prochaineImage = t + PAS_IMAGE;  // a whole step late (a busy page): no catching up
  plusTard(animer, prochaineImage - t);
  dessiner(t);
}

// The music page shown again: the loop takes up.
function reveillerDessin() {
  if (!enSommeil || document.documentElement.getAttribute('data-page') !== 'musique') return;
  enSommeil = false;
  imagePrecedente = null;  // no step for the time asleep
  requestAnimationFrame(reprendre);
}

function dessiner(t) {
  const dt = imagePrecedente === null ? 0 : Math.min(PAS_MAX, Math.max(0, (t - imagePrecedente) / 1000));
  imagePrecedente = t;
  const zone = zoneSpectre();
  const toile = zone === null ? null : zone.querySelector('canvas');
  if (document.documentElement.getAttribute('data-page') !== 'musique' || toile === null || toile.clientWidth === 0) {
    auPlancher();  // back on the music page, the bars never show an old measure
    return;
  }
  const joue = regleDeLecture(zone);
  const fenetre = relais.socket !== null && relais.authentifie && joue ? fenetreCourante() : null;
  const mode = document.documentElement.getAttribute('data-visu');
  const spectre = mode !== 'bargraphe' && mode !== 'aiguille';
  // One transform per frame, only in spectrum mode; the others only measure.
  suivreBandes(spectre && fenetre !== null ? bandes(fenetre, relais.frequence) : null, t, dt);
  const niveau = !spectre && fenetre !== null ? mesure(fenetre) : null;
  suivreBarre(niveau, t, dt);
  aiguille = amortir(aiguille, niveau === null ? 0 : niveau.rms, dt);
  if (aiguille < AIGUILLE_AU_REPOS) aiguille = 0;
  montrerImage(toile);
  regleDEtat(joue, fenetre !== null);
}

function auPlancher() {
  niveauxBandes.fill(PLANCHER);
  cretesBandes.fill(PLANCHER);
  barreRms = PLANCHER_BARRE;
  barreCrete = PLANCHER_BARRE;
  aiguille = 0;
  // Nor do the silence clocks count from before: the track may have been
  // paused and resumed meanwhile (the idle screen shows the projects during a
  // pause), and the relay gets its time again.
  relais.jouait = false;
}

// A level rises at once and otherwise falls steadily.
function tomber(niveau, nouveau, plancher, dt) {
  return nouveau > niveau ? nouveau : Math.max(plancher, niveau - DESCENTE * dt);
}

function suivreBandes(nouveaux, t, dt) {
  for (let b = 0; b < BANDES; b++) {
    niveauxBandes[b] = tomber(niveauxBandes[b], nouveaux === null ? PLANCHER : nouveaux[b], PLANCHER, dt);
    if (niveauxBandes[b] >= cretesBandes[b]) {
      cretesBandes[b] = niveauxBandes[b];
      tempsCretes[b] = t;
    } else if (t - tempsCretes[b] >= TENUE) {
      cretesBandes[b] = Math.max(niveauxBandes[b], cretesBandes[b] - CHUTE_CRETE * dt);
    }
  }
}

function suivreBarre(niveau, t, dt) {
  const rms = niveau === null ? PLANCHER_BARRE : Math.max(PLANCHER_BARRE, decibels(niveau.rms));
  const crete = niveau === null ? PLANCHER_BARRE : Math.max(PLANCHER_BARRE, decibels(niveau.crete));
  barreRms = tomber(barreRms, rms, PLANCHER_BARRE, dt);
  if (niveau !== null && crete >= barreCrete) {
    barreCrete = crete;
    tempsBarreCrete = t;
  } else if (t - tempsBarreCrete >= TENUE) {
    barreCrete = Math.max(barreRms, barreCrete - CHUTE_CRETE * dt);
  }
}

function auRepos() {
  if (barreRms !== PLANCHER_BARRE || barreCrete !== PLANCHER_BARRE || aiguille !== 0) return false;
  for (let b = 0; b < BANDES; b++) {
    if (niveauxBandes[b] !== PLANCHER || cretesBandes[b] !== PLANCHER) return false;
  }
  return true;
}

// ---- Colours -------------------------------------------------------------------

// [r, g, b] of a "#" colour of 3 or 6 hexadecimal digits, else null.
function rgbDe(texte) {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(texte.trim());
  if (m === null) return null;
  const h = m[1].length === 3 ? [...m[1]].map((c) => c + c).join('') : m[1];
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16));
}

function teinteMusique() {
  const musique = document.querySelector('[data-zone="musique"]');
  return musique === null ? null : rgbDe(getComputedStyle(musique).getPropertyValue('--teinte-musique'));
}

// A relay colour counts only as three numbers from 0 to 255; then the cover's
// tint; then the default.
function couleurDuMorceau(nom, teinte) {
  const c = relais.couleurs[nom];
  if (Array.isArray(c) && c.length === 3 && c.every((x) => typeof x === 'number' && x >= 0 && x <= 255)) return c;
  if (teinte !== null) return teinte;
  return nom === 'primary' ? PRIMAIRE_DEFAUT : ACCENT_DEFAUT;
}

function rgba(c, alpha) {
  return `rgba(${c[0]}, ${c[1]}, ${c[2]}, ${alpha})`;
}

function couleurDuNiveau(couleurs, valeur, jaune, rouge) {
  if (valeur >= rouge) return couleurs.rouge;
  if (valeur >= jaune) return couleurs.ambre;
  return couleurs.vert;
}

// Dial and scale figures: the typographic minus, a plus, a plain zero.
function signe(v) {
  if (v < 0) return `−${-v}`;
  return v > 0 ? `+${v}` : '0';
}

// ---- Painting ------------------------------------------------------------------
// What a picture shows is described in one plain object, so that it can be
// painted here or posted to the painter.

function imageDe(toile) {
  const ratio = window.devicePixelRatio || 1;
  const html = document.documentElement;
  const teinte = teinteMusique();
  return {
    l: Math.round(toile.clientWidth * ratio),
    h: Math.round(toile.clientHeight * ratio),
    ratio,
    mode: html.getAttribute('data-visu'),
    parNiveau: html.getAttribute('data-couleur') === 'niveau',
    primaire: couleurDuMorceau('primary', teinte),
    accent: couleurDuMorceau('accent', teinte),
    niveaux: niveauxBandes,
    cretes: cretesBandes,
    barreRms,
    barreCrete,
    aiguille,
    couleurs: couleursNiveau,
    police: policeDuCorps,
  };
}

// While the levels rest, the picture is that of the previous frame: the
// screen's computer, which also plays the music, pays nothing for it.
function montrerImage(toile) {
  const image = imageDe(toile);
  const repos = auRepos() ? `${image.mode}|${image.parNiveau}|${image.l}x${image.h}|${image.ratio}|${image.primaire}|${image.accent}` : null;
  if (repos !== null && repos === imageAuRepos && toile === toileAuRepos) return;
  imageAuRepos = repos;
  toileAuRepos = toile;
  if (!confier(toile, image)) peindreImage(toile, toile.getContext('2d'), image);
}

// Paints the levels on this canvas, on the page's thread.
function peindre(toile) {
  peindreImage(toile, toile.getContext('2d'), imageDe(toile));
}

// The same on either side: the canvas sized to what is shown, then one mode.
function peindreImage(toile, ctx, image) {
  if (toile.width !== image.l) toile.width = image.l;
  if (toile.height !== image.h) toile.height = image.h;
  ctx.clearRect(0, 0, image.l, image.h);
  if (image.mode === 'bargraphe') {
    peindreBargraphe(ctx, image);
  } else if (image.mode === 'aiguille') {
    peindreAiguille(ctx, image);
  } else {
    peindreSpectre(ctx, image);
  }
}

function peindreSpectre(ctx, { l, h, ratio, parNiveau, primaire, accent, niveaux, cretes, couleurs }) {
  const colonne = l / niveaux.length;
  const barre = 0.72 * colonne;
  const degrade = ctx.createLinearGradient(0, h, 0, 0);
  if (parNiveau) {
    // Hard steps at -24 dB and -9 dB on the scale.
    degrade.addColorStop(0, couleurs.vert);
    degrade.addColorStop(0.6, couleurs.vert);
    degrade.addColorStop(0.6, couleurs.ambre);
    degrade.addColorStop(0.85, couleurs.ambre);
    degrade.addColorStop(0.85, couleurs.rouge);
    degrade.addColorStop(1, couleurs.rouge);
  } else {
    degrade.addColorStop(0, rgba(accent, 0.55));
    degrade.addColorStop(1, rgba(primaire, 0.95));
  }
  // On whole pixels: sharp edges, and the browser's quickest fill.
  const gauche = (b) => Math.round(b * colonne + (colonne - barre) / 2);
  const large = Math.round(barre);
  ctx.fillStyle = degrade;
  for (let b = 0; b < niveaux.length; b++) {
    const haut = Math.round(hauteurDe(niveaux[b], h));
    if (haut > 0) ctx.fillRect(gauche(b), h - haut, large, haut);
  }
  for (let b = 0; b < cretes.length; b++) {
    ctx.fillStyle = parNiveau ? couleurDuNiveau(couleurs, cretes[b], -24, -9) : rgba(primaire, 0.9);
    const y = Math.round(h - hauteurDe(cretes[b], h) - 4 * ratio);
    ctx.fillRect(gauche(b), y, large, Math.round(3 * ratio));
  }
}

function hauteurDe(niveau, h) {
  return (h * (niveau - PLANCHER)) / -PLANCHER;
}

// The segment of the held peak, by rank so that 0 dBFS is not lost to
// rounding; -1 when the peak rests on the floor.
function segmentCrete(crete) {
  if (!(crete > PLANCHER_BARRE)) return -1;
  return Math.min(SEGMENTS - 1, Math.floor(((crete - PLANCHER_BARRE) / -PLANCHER_BARRE) * SEGMENTS));
}

function peindreBargraphe(ctx, { l, h, ratio, parNiveau, primaire, barreRms, barreCrete, couleurs, police }) {
  const colonne = l / SEGMENTS;
  const segment = 0.78 * colonne;
  const haut = 0.4 * h;
  ctx.font = `${18 * ratio}px ${police}`;
  ctx.fillStyle = TEXTE_CADRAN;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'alphabetic';
  for (const v of GRADUATIONS_BARRE) {
    const x = Math.min(l - 22 * ratio, Math.max(22 * ratio, ((v - PLANCHER_BARRE) / -PLANCHER_BARRE) * l));
    ctx.fillText(v === 0 ? '0 dB' : signe(v), x, haut - 14 * ratio);
  }
  const crete = segmentCrete(barreCrete);
  for (let s = 0; s < SEGMENTS; s++) {
    const valeur = PLANCHER_BARRE + ((s + 0.5) * -PLANCHER_BARRE) / SEGMENTS;
    if (valeur <= barreRms || s === crete) {
      ctx.globalAlpha = 0.92;
      ctx.fillStyle = parNiveau ? couleurDuNiveau(couleurs, valeur, -12, -3) : rgba(primaire, 1);
    } else {
      ctx.globalAlpha = 1;
      ctx.fillStyle = 'rgba(255, 255, 255, .1)';
    }
    ctx.fillRect(Math.round(s * colonne + (colonne - segment) / 2), Math.round(haut), Math.round(segment), Math.round(0.36 * h));
  }
  ctx.globalAlpha = 1;
}

// Where a value in VU sits along the arc, 0 to 1: linear in voltage, so 0 VU
// lies at 71 % and +3 VU at the end.
function fractionVU(v) {
  return Math.min(1, Math.max(0, 10 ** ((v - 3) / 20)));
}

function peindreAiguille(ctx, { l, h, ratio, parNiveau, primaire, aiguille, couleurs, police }) {
  const cx = l / 2;
  const cy = 1.6 * h;
  const r = 1.38 * h;
  const angle = (v) => -Math.PI / 2 - ARC_VU + 2 * ARC_VU * fractionVU(v);
  const point = (v, rayon) => [cx + rayon * Math.cos(angle(v)), cy + rayon * Math.sin(angle(v))];
  ctx.lineWidth = 6 * ratio;
  ctx.lineCap = 'butt';
  const zones = parNiveau
    ? [[-20, -3, couleurs.vert], [-3, 0, couleurs.ambre], [0, 3, couleurs.rouge]]
    : [[-20, 0, rgba(primaire, 0.9)], [0, 3, couleurs.rouge]];  // the red zone makes the dial
  for (const [de, a, couleur] of zones) {
    ctx.strokeStyle = couleur;
    ctx.beginPath();
    ctx.arc(cx, cy, r, angle(de), angle(a));
    ctx.stroke();
  }
  ctx.lineWidth = 2 * ratio;
  ctx.strokeStyle = TEXTE_GRADUATION;
  for (const v of GRADUATIONS_VU) {
    ctx.beginPath();
    ctx.moveTo(...point(v, r + 6 * ratio));
    ctx.lineTo(...point(v, r + 18 * ratio));
    ctx.stroke();
  }
  ctx.font = `${18 * ratio}px ${police}`;
  ctx.fillStyle = TEXTE_GRADUATION;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  for (const v of CHIFFRES_VU) {
    const [x, y] = point(v, r + 36 * ratio);
    ctx.fillText(signe(v), x, y + 6 * ratio);
  }
  ctx.font = `${22 * ratio}px ${police}`;
  ctx.fillStyle = TEXTE_VU;
  ctx.fillText('VU', cx, 0.74 * h);
  const vu = decibels(aiguille) - REFERENCE_VU;
  ctx.lineWidth = 3 * ratio;
  ctx.lineCap = 'round';
  ctx.strokeStyle = TEXTE_AIGUILLE;
  ctx.beginPath();
  ctx.moveTo(...point(vu, 0.45 * r));
  ctx.lineTo(...point(vu, r + 10 * ratio));
  ctx.stroke();
}

// ---- The painter ---------------------------------------------------------------
// A worker that holds the spectrum's canvas: a picture costs the page's thread
// a message, and the canvas's frames go to the screen without a frame of the
// page. Its script is made of the painting's own functions, by their text, so
// it paints exactly what the page would; where there is no worker, or the
// painter fails, the page paints.

// False when the page must paint this canvas itself.
function confier(toile, image) {
  if (toile !== toileDuPeintre) {
    if (!prendrePeintre()) return false;
    let horsEcran;
    try {
      horsEcran = toile.transferControlToOffscreen();
    } catch {
      return false;  // the page has painted on it already
    }
    peintre.postMessage({ toile: horsEcran }, [horsEcran]);
    toileDuPeintre = toile;
  }
  peintre.postMessage({ image });
  return true;
}

function prendrePeintre() {
  if (peintre === null) {
    if (typeof Worker !== 'function' || typeof HTMLCanvasElement.prototype.transferControlToOffscreen !== 'function') {
      peintre = false;
      return false;
    }
    const source = new Blob([sourceDuPeintre()], { type: 'text/javascript' });
    peintre = new Worker(URL.createObjectURL(source), { name: 'peintre du spectre' });
    peintre.addEventListener('error', renvoyerPeintre);
  }
  return peintre !== false;
}

// Its constants as values, its functions by their text, then its side of the
// messages; none refers to anything else.
function sourceDuPeintre() {
  const constantes = {
    PLANCHER, PLANCHER_BARRE, SEGMENTS, GRADUATIONS_BARRE, GRADUATIONS_VU, CHIFFRES_VU, REFERENCE_VU, ARC_VU,
    TEXTE_CADRAN, TEXTE_GRADUATION, TEXTE_VU, TEXTE_AIGUILLE,
  };
  const fonctions = [peindreImage, peindreSpectre, peindreBargraphe, peindreAiguille, hauteurDe, segmentCrete,
                     fractionVU, signe, rgba, couleurDuNiveau, decibels, recevoirImages];
  const lignes = Object.entries(constantes).map(([nom, valeur]) => `const ${nom} = ${JSON.stringify(valeur)};`);
  return `'use strict';\n${lignes.join('\n')}\n${fonctions.join('\n')}\nrecevoirImages(self);\n`;
}

// The painter's side: its canvas, then pictures to paint on it.
function recevoirImages(portee) {
  let toile = null;
  let ctx = null;
  portee.addEventListener('message', function surMessage({ data }) {
    if (data.toile !== undefined) {
      toile = data.toile;
      ctx = toile.getContext('2d');
    } else if (ctx !== null) {
      peindreImage(toile, ctx, data.image);
    }
  });
}

// A painter that fails is given up, whatever failed: its canvas, which the
// page can no longer paint, makes way for a new one that the page paints.
function renvoyerPeintre(evenement) {
  console.error(`peintre du spectre : ${evenement.message}`);
  peintre.terminate();
  peintre = false;
  if (toileDuPeintre !== null) toileDuPeintre.replaceWith(toileDuPeintre.cloneNode(false));
  toileDuPeintre = null;
  imageAuRepos = null;
}
