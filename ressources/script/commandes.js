// ---- Commands: the music keys and the machines' keys --------------------------
// Each action is one request to the server; what it changed shows with the
// next rendering, never anticipated.

const REBOND = 400;
const CONFIRMATION = 3000;
const DUREE_FAIT = 600;
const DUREE_ECHEC = 4000;
const INJOIGNABLE = "l'écran ne joint plus son service";

const clicsMusique = new Map();   // "commande|media" → time of the last click taken
const clicsMachines = new Map();  // "machine|touche" → time of the last press taken
const armements = new Map();      // "machine|touche" → time armed, 0 when disarmed

// Touch panels sometimes double a press: a second click on the same key within
// REBOND is dropped (a doubled "suivant" would skip two tracks).
function rebond(clics, cle) {
  const t = maintenant();
  const avant = clics.get(cle);
  if (avant !== undefined && t - avant < REBOND) return true;
  clics.set(cle, t);
  return false;
}

// null when accepted, else the reason to show.
async function envoyer(route, corps) {
  let reponse;
  try {
    reponse = await fetch(route, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(corps),
    });
  } catch {
    return INJOIGNABLE;
  }
  if (reponse.ok) return null;
  let texte = '';
  try {
    texte = (await reponse.text()).trim();
  } catch {
    // the body was cut: the status still says why
  }
  return texte !== '' ? texte : `refus ${reponse.status}`;
}

// The ring is looked up each time: a merge may have rewritten the key's
// children in place.
function marquerAnneau(touche, etat) {
  const anneau = touche.querySelector('.retour');
  if (anneau === null) return;
  if (etat === '') {
    anneau.removeAttribute('data-etat');
  } else if (anneau.getAttribute('data-etat') !== etat) {
    anneau.setAttribute('data-etat', etat);
  }
}

function anneauEnfonce(touche) {
  const anneau = touche.querySelector('.retour');
  return anneau !== null && anneau.getAttribute('data-etat') === 'enfoncee';
}

function retourMusique(texte) {
  const ligne = document.querySelector('.retour-musique');
  if (ligne !== null && ligne.textContent !== texte) ligne.textContent = texte;
}

async function commanderMusique(touche) {
  const commande = touche.getAttribute('data-commande');
  const media = commande === 'jouer' ? (touche.getAttribute('data-media') ?? '') : '';
  if (rebond(clicsMusique, `${commande}|${media}`)) return;
  const n = (touche.appuis ?? 0) + 1;
  touche.appuis = n;  // a delay left by an earlier press never clears a later one's feedback
  let corps;
  if (commande === 'jouer') {
    corps = { commande, lecteur: enceinteChoisie(), media };
  } else {
    const porteur = touche.closest('[data-lecteur]');
    corps = { commande, lecteur: porteur === null ? '' : porteur.getAttribute('data-lecteur') };
  }
  marquerAnneau(touche, 'attente');
  const refus = await envoyer('/musique', corps);
  if (touche.appuis !== n) return;
  if (refus === null) {
    marquerAnneau(touche, 'fait');
    retourMusique('');
    plusTard(() => {
      if (touche.appuis === n) marquerAnneau(touche, '');
    }, DUREE_FAIT);
    return;
  }
  marquerAnneau(touche, 'echec');
  retourMusique(refus);
  plusTard(() => {
    if (touche.appuis !== n) return;
    marquerAnneau(touche, '');
    // another key's later refusal keeps its own four seconds
    const ligne = document.querySelector('.retour-musique');
    if (ligne !== null && ligne.textContent === refus) ligne.textContent = '';
  }, DUREE_ECHEC);
}

// A word on a machine key's overlay, emptied again after `duree`.
function montrerMot(touche, texte, duree) {
  const mot = touche.querySelector('.mot');
  if (mot === null) return;
  if (mot.textContent !== texte) mot.textContent = texte;
  annuler(touche.masquage);
  touche.masquage = undefined;
  if (texte === '') return;
  touche.masquage = plusTard(() => {
    touche.masquage = undefined;
    const present = touche.querySelector('.mot');
    if (present !== null) present.textContent = '';
  }, duree);
}

// A key that asks for confirmation sends only on a second press, at least
// REBOND and less than CONFIRMATION after the first: a finger dragging across
// the screen never starts it.
async function appuyerTouche(touche) {
  const bloc = touche.closest('.bloc-machine[data-machine]');
  const machine = bloc === null ? '' : bloc.getAttribute('data-machine');
  const id = touche.getAttribute('data-touche');
  const cle = `${machine}|${id}`;
  if (rebond(clicsMachines, cle)) return;
  if (touche.hasAttribute('data-confirmer')) {
    const armee = armements.get(cle) ?? 0;
    if (armee === 0 || maintenant() - armee >= CONFIRMATION) {
      armements.set(cle, maintenant());
      montrerMot(touche, 'encore une fois pour confirmer', CONFIRMATION);
      return;
    }
  }
  armements.set(cle, 0);
  montrerMot(touche, '', 0);
  const refus = await envoyer('/touche', { machine, touche: id });
  // On success the key's ring and status come from the machine's own answer.
  if (refus !== null) montrerMot(touche, refus, DUREE_ECHEC);
}
