// ---- The one way in: what the tests and the benches reach in the page --------
// The script runs in its own strict scope; this object is the only name it
// puts on the window. Live state goes through getters (and setters, where a
// test or a bench sets the page up); the records are shared as they are.

window.tabloire = Object.freeze({
  // The merge and its stream.
  get enCours() { return enCours; },
  set enCours(valeur) { enCours = valeur; },
  get aRefaire() { return aRefaire; },
  set aRefaire(valeur) { aRefaire = valeur; },
  get flux() { return flux; },
  get ouverturesFlux() { return ouverturesFlux; },
  rafraichir,
  fondre,
  garderEtatEcran,
  monotone,
  // Pages, machines, speakers.
  montrer,
  noterContact,
  appliquerMachine,
  basculerListe,
  suiviCiel,
  // The relay.
  relais,
  brancher,
  couper,
  fenetreCourante,
  tempsRelais,
  couleurDuMorceau,
  // The analysis.
  BANDES,
  BORDS,
  fft,
  transformeeReelle,
  tablesPour,
  bandes,
  mesure,
  decibels,
  amortir,
  fractionVU,
  // The drawing.
  niveauxBandes,
  cretesBandes,
  get aiguille() { return aiguille; },
  set aiguille(valeur) { aiguille = valeur; },
  get barreRms() { return barreRms; },
  set barreRms(valeur) { barreRms = valeur; },
  get barreCrete() { return barreCrete; },
  set barreCrete(valeur) { barreCrete = valeur; },
  get imageAuRepos() { return imageAuRepos; },
  set imageAuRepos(valeur) { imageAuRepos = valeur; },
  suivreBandes,
  suivreBarre,
  auPlancher,
  auRepos,
  segmentCrete,
  signe,
  rgbDe,
  peindre,
  dessiner,
});
