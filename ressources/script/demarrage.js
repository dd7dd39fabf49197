// ---- Start: the listeners, all on the document, and the clocks ----------------
// Merges create elements at any time: listeners on the document keep working
// on them.

function elementDe(evenement) {
  return evenement.target instanceof Element ? evenement.target : null;
}

function surPointeurBas(evenement) {
  const cible = elementDe(evenement);
  if (cible === null) return;
  const touche = cible.closest('.touche[data-commande]');
  if (touche !== null) marquerAnneau(touche, 'enfoncee');  // the screen saw the finger
  if (cible.closest('[data-zone="spectre"]') !== null) debutGeste(evenement);
}

function surPointeurHaut(evenement) {
  relacherAnneau(evenement);
  finGeste(evenement);
}

function surPointeurAnnule(evenement) {
  relacherAnneau(evenement);
  gesteAnnule(evenement);
}

function relacherAnneau(evenement) {
  const cible = elementDe(evenement);
  const touche = cible === null ? null : cible.closest('.touche[data-commande]');
  if (touche !== null && anneauEnfonce(touche)) marquerAnneau(touche, '');
}

// A page change is no action: a finger changes pages only with the selector.
function surClic(evenement) {
  const cible = elementDe(evenement);
  if (cible === null) return;
  const vers = cible.closest('[data-vers]');
  if (vers !== null) {
    montrer(vers.getAttribute('data-vers'));
    return;
  }
  const pastille = cible.closest('.pastille-machine[data-machine]');
  if (pastille !== null) {
    choisirMachine(pastille);
    return;
  }
  if (cible.closest('[data-ouvre-enceintes]') !== null) {
    basculerListe();
    return;
  }
  const enceinte = cible.closest('[data-enceinte]');
  if (enceinte !== null) {
    choisirEnceinte(enceinte);
    return;
  }
  const musique = cible.closest('.touche[data-commande]');
  if (musique !== null) {
    commanderMusique(musique);
    return;
  }
  const touche = cible.closest('[data-touche]');
  if (touche !== null) appuyerTouche(touche);
}

function demarrer() {
  const html = document.documentElement;
  html.setAttribute('data-visu', lireReglage('tabloire.visu', MODES));
  html.setAttribute('data-couleur', lireReglage('tabloire.couleur', COULEURS));
  // Caught before any element handles it: touching the rail, an inert key or
  // empty space counts as someone being there.
  document.addEventListener('pointerdown', noterContact, { capture: true });
  document.addEventListener('pointerdown', surPointeurBas);
  document.addEventListener('pointermove', bougeGeste);
  document.addEventListener('pointerup', surPointeurHaut);
  document.addEventListener('pointercancel', surPointeurAnnule);
  document.addEventListener('click', surClic);
  chaque(appliquerRepos, VERIFICATION_REPOS);
  chaque(avancer, PAS_PROGRESSION);
  // The clock and the weather change without anyone pushing anything.
  chaque(rafraichir, 6 * RAFRAICHIR * 1000);
  tenirCiel();
  appliquerMachine();
  ecouterFlux();
  suivreSpectre();
  demarrerDessin();
  if (EN_ESSAI) essaiSpectre();
}

demarrer();
