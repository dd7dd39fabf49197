// ---- Pages, idle return, the machine shown, the speaker, the progress --------

const REPOS = reposDemande(new URLSearchParams(location.search).get('repos'));
const VERIFICATION_REPOS = 5000;
const PAS_PROGRESSION = 1000;

let dernierContact = 0;  // the last pointer down anywhere, wall clock
let choix = null;        // the chosen speaker: { id, nom }

// The idle delay: "repos" in seconds; missing, zero or not a number: 120 s.
function reposDemande(valeur) {
  const secondes = valeur === null ? NaN : Number(valeur);
  return Number.isFinite(secondes) && secondes > 0 ? secondes * 1000 : 120000;
}

// A page change closes the speaker list.
function montrer(nom) {
  const html = document.documentElement;
  if (html.getAttribute('data-page') !== nom) html.setAttribute('data-page', nom);
  html.classList.remove('liste-ouverte');
}

function pageDuRepos() {
  const musique = document.querySelector('[data-zone="musique"]');
  return musique !== null && musique.classList.contains('joue') ? 'musique' : 'projets';
}

function noterContact() {
  dernierContact = maintenant();
}

// While nobody touches the screen it follows the music, and the chooser names
// the speaker a favourite would go to.
function appliquerRepos() {
  if (EN_ESSAI || maintenant() - dernierContact < REPOS) return;
  montrer(pageDuRepos());
  choix = null;
  appliquerChoix();
}

function appliquerMachine() {
  const html = document.documentElement;
  if (html.getAttribute('data-page') === 'touches' && document.querySelector('[data-vers="touches"]') === null) {
    montrer(pageDuRepos());  // no machine any more
  }
  marquerMachine(document);
}

// Shows the wanted machine's block and presses its pill; a machine that went
// away leaves the first one shown, and comes back shown if it returns.
function marquerMachine(racine) {
  const blocs = racine.querySelectorAll('.bloc-machine[data-machine]');
  if (blocs.length === 0) return;
  let voulue = document.documentElement.getAttribute('data-machine');
  if (![...blocs].some((b) => b.getAttribute('data-machine') === voulue)) {
    voulue = blocs[0].getAttribute('data-machine');
  }
  for (const bloc of blocs) {
    const cache = bloc.getAttribute('data-machine') !== voulue;
    if (bloc.hidden !== cache) bloc.hidden = cache;
  }
  for (const pastille of racine.querySelectorAll('.pastille-machine[data-machine]')) {
    const presse = String(pastille.getAttribute('data-machine') === voulue);
    if (pastille.getAttribute('aria-pressed') !== presse) pastille.setAttribute('aria-pressed', presse);
  }
}

function choisirMachine(pastille) {
  document.documentElement.setAttribute('data-machine', pastille.getAttribute('data-machine'));
  appliquerMachine();
}

function basculerListe() {
  document.documentElement.classList.toggle('liste-ouverte');
}

function choisirEnceinte(element) {
  choix = { id: element.getAttribute('data-enceinte'), nom: element.textContent };
  document.documentElement.classList.remove('liste-ouverte');
  appliquerChoix();
}

// A speaker that left the list counts for nothing: a favourite would go to a
// device that is off.
function choixValable(racine = document) {
  return choix !== null && racine.querySelector(`[data-enceinte="${CSS.escape(choix.id)}"]`) !== null;
}

function enceinteChoisie() {
  if (choixValable()) return choix.id;
  const bloc = document.querySelector('.enceinte');
  return bloc === null ? '' : (bloc.getAttribute('data-par-defaut') ?? '');
}

// The chooser always names where the next favourite will go.
function appliquerChoix() {
  nommerEnceinte(document);
}

function nommerEnceinte(racine) {
  const bloc = racine.querySelector('.enceinte');
  const nom = bloc === null ? null : bloc.querySelector('.nom-enceinte');
  if (nom === null) return;
  const texte = choixValable(racine) ? choix.nom : (bloc.getAttribute('data-nom-defaut') ?? '');
  if (nom.textContent !== texte) nom.textContent = texte;
}

// "m:ss" of whole seconds; negative counts as 0.
function horlogeDe(secondes) {
  const s = Math.max(0, Math.floor(secondes));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// The playing track's clock moves on from the server's position; without
// data-avance (a pause, no duration) it stands still.
function avancer() {
  const temps = document.querySelector('.temps[data-avance]');
  if (temps === null) return;
  const duree = Number(temps.getAttribute('data-duree'));
  const depart = Number(temps.getAttribute('data-position'));
  if (!Number.isFinite(duree) || !Number.isFinite(depart)) return;
  const position = Math.min(duree, depart + (monotone() - recale) / 1000);
  const texte = `${horlogeDe(position)} / ${horlogeDe(duree)}`;
  if (temps.textContent !== texte) temps.textContent = texte;
  if (duree <= 0) return;
  const remplissage = document.querySelector('[data-zone="musique"] .remplissage');
  const largeur = (100 * position / duree).toFixed(1);
  // The browser keeps "42%" for "42.0%": compared as numbers, an equal width is not written.
  if (remplissage !== null && parseFloat(remplissage.style.width) !== Number(largeur)) {
    remplissage.style.width = `${largeur}%`;
  }
}
