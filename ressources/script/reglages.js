// ---- The spectrum's visual settings and their gestures -------------------------

const MODES = ['spectre', 'bargraphe', 'aiguille'];
const COULEURS = ['teinte', 'niveau'];
const NOMS_REGLAGES = {
  spectre: 'spectre',
  bargraphe: 'bargraphe',
  aiguille: 'aiguille',
  teinte: 'teinte de la pochette',
  niveau: 'vert, jaune, rouge',
};
const BALAYAGE = 80;
const APPUI_LONG = 500;
const BOUGE = 12;
const DUREE_NOM_VISU = 1000;

let masquageNomVisu;
let geste = null;  // { id, x, y, long, minuterie }

// A stored value among the allowed ones, else the first (unreadable storage
// included).
function lireReglage(cle, valeurs) {
  const v = lireStockage(cle);
  return valeurs.includes(v) ? v : valeurs[0];
}

function regler(attribut, cle, valeur) {
  document.documentElement.setAttribute(attribut, valeur);
  ecrireStockage(cle, valeur);
  const nom = document.querySelector('.nom-visu');
  if (nom === null) return;
  nom.textContent = NOMS_REGLAGES[valeur] ?? valeur;
  nom.setAttribute('data-montre', '');
  annuler(masquageNomVisu);
  masquageNomVisu = plusTard(() => {
    const present = document.querySelector('.nom-visu');
    if (present !== null) present.removeAttribute('data-montre');
  }, DUREE_NOM_VISU);
}

function basculerCouleur() {
  const actuelle = document.documentElement.getAttribute('data-couleur');
  regler('data-couleur', 'tabloire.couleur', actuelle === 'niveau' ? 'teinte' : 'niveau');
}

function debutGeste(evenement) {
  if (geste !== null) annuler(geste.minuterie);
  const g = { id: evenement.pointerId, x: evenement.clientX, y: evenement.clientY, long: false, minuterie: undefined };
  g.minuterie = plusTard(() => {
    if (geste !== g) return;
    g.long = true;
    basculerCouleur();
  }, APPUI_LONG);
  geste = g;
}

function bougeGeste(evenement) {
  if (geste === null || evenement.pointerId !== geste.id) return;
  if (Math.abs(evenement.clientX - geste.x) > BOUGE || Math.abs(evenement.clientY - geste.y) > BOUGE) {
    annuler(geste.minuterie);
  }
}

// A swipe to the left turns to the next mode, like a page; to the right, back.
function finGeste(evenement) {
  if (geste === null || evenement.pointerId !== geste.id) return;
  const g = geste;
  geste = null;
  annuler(g.minuterie);
  const dx = evenement.clientX - g.x;
  const dy = evenement.clientY - g.y;
  if (g.long || Math.abs(dx) < BALAYAGE || Math.abs(dx) <= Math.abs(dy)) return;
  const i = MODES.indexOf(document.documentElement.getAttribute('data-visu'));
  const pas = dx < 0 ? 1 : -1;
  regler('data-visu', 'tabloire.visu', MODES[(i + pas + MODES.length) % MODES.length]);
}

function gesteAnnule(evenement) {
  if (geste === null || evenement.pointerId !== geste.id) return;
  annuler(geste.minuterie);
  geste = null;
}
