// ---- Live updates ------------------------------------------------------------
// On every change the server says "etat" on /flux; the page fetches itself
// again and merges the new body into the one on screen, writing only what
// differs, so that nothing flickers.

// A fetch that never ends would hold every later refresh: it is given up.
const DELAI_RAFRAICHIR = 30000;

let enCours = false;   // a refresh is in flight
let aRefaire = false;  // one more was asked for meanwhile
let recale = monotone();  // the last successful refresh, for the progress clock

// Merges the new node `la` into the node `ici` on screen.
function fondre(ici, la) {
  if (ici.nodeType === 1 && la.nodeType === 1 && ici.nodeName === la.nodeName &&
      ici.hasAttribute('data-client') && la.hasAttribute('data-client')) {
    return;  // the screen's own element: the script owns it
  }
  if (ici.isEqualNode(la)) return;
  if (ici.nodeType !== la.nodeType || ici.nodeName !== la.nodeName) {
    ici.replaceWith(document.importNode(la, true));
    return;
  }
  if (ici.nodeType === 3 || ici.nodeType === 8) {
    if (ici.nodeValue !== la.nodeValue) ici.nodeValue = la.nodeValue;
    return;
  }
  if (ici.nodeType !== 1) return;
  fondreAttributs(ici, la);
  const enfants = la.childNodes;
  for (let i = 0; i < enfants.length; i++) {
    const present = ici.childNodes[i];
    if (present === undefined) {
      ici.appendChild(document.importNode(enfants[i], true));
    } else {
      fondre(present, enfants[i]);
    }
  }
  while (ici.childNodes.length > enfants.length) ici.removeChild(ici.lastChild);
}

// Sets only what differs: writing an identical style would restart the
// animations it carries. The weather card keeps the style it came with, whose
// phase places its animations in the day, for as long as it stays the weather
// card on both sides: an element that takes its place, or a card that takes
// another's place, gets its own style.
// (By names rather than through `attributes`, which makes an object per
// attribute of every fresh parse.)
function fondreAttributs(ici, la) {
  const carte = ici.getAttribute('data-zone') === 'meteo' && la.getAttribute('data-zone') === 'meteo';
  for (const nom of la.getAttributeNames()) {
    if (nom === 'style' && carte) continue;
    const valeur = la.getAttribute(nom);
    if (ici.getAttribute(nom) !== valeur) ici.setAttribute(nom, valeur);
  }
  const presents = ici.getAttributeNames();
  for (let i = presents.length - 1; i >= 0; i--) {
    if (presents[i] === 'style' && carte) continue;
    if (!la.hasAttribute(presents[i])) ici.removeAttribute(presents[i]);
  }
}

function versionDe(doc) {
  const meta = doc.querySelector('meta[name="version"]');
  return meta === null ? null : meta.getAttribute('content');
}

async function rafraichir() {
  if (EN_ESSAI) return;  // nothing on the page moves, so that the test report stays
  if (enCours) {
    aRefaire = true;  // the render in flight may have left before this change
    return;
  }
  enCours = true;
  const abandon = new AbortController();
  const minuterie = plusTard(() => abandon.abort(), DELAI_RAFRAICHIR);
  try {
    const reponse = await fetch('/', { cache: 'no-store', signal: abandon.signal });
    if (!reponse.ok) throw new Error(`GET / : ${reponse.status}`);
    const nouveau = new DOMParser().parseFromString(await reponse.text(), 'text/html');
    const neuve = versionDe(nouveau);
    // Every page the server renders names its version; an answer without
    // one (a proxy's or a portal's page) must not replace the screen.
    if (neuve === null) throw new Error('GET / : pas la page');
    const ancienne = versionDe(document);
    if (ancienne !== null && ancienne !== neuve) {
      // A new build: the merge never touches the head, so only a reload
      // brings its styles and script. Nothing more is fetched meanwhile.
      location.reload();
      return;
    }
    if (nouveau.body !== null) {
      garderEtatEcran(nouveau.body);
      fondre(document.body, nouveau.body);
    }
    apresFusion();
  } catch {
    // Silently: the stream, the slow net or the refresh meta will repair it.
  }
  annuler(minuterie);
  enCours = false;
  if (aRefaire) {
    aRefaire = false;
    rafraichir();
  }
}

// What the server does not render but the screen shows (the machine shown,
// the chosen speaker's name) goes into the new body before the merge, so that
// an unchanged page writes nothing. The calls after the merge still decide.
function garderEtatEcran(corps) {
  marquerMachine(corps);
  nommerEnceinte(corps);
}

function apresFusion() {
  tenirCiel();
  appliquerRepos();
  recale = monotone();
  appliquerChoix();
  suivreSpectre();
  appliquerMachine();
}

// ---- The event stream --------------------------------------------------------
// The browser reconnects an event source by itself after a dropped
// connection, but closes it for good on an answer that is not a stream (a 500,
// a proxy's 502): then a new one is made, after a growing delay.

const FLUX_PREMIERE_ATTENTE = 1000;
const FLUX_ATTENTE_MAX = 30000;
let flux = null;
let ouverturesFlux = 0;
let attenteFlux = FLUX_PREMIERE_ATTENTE;

function ecouterFlux() {
  if (typeof EventSource !== 'function') return;  // the slow net and the refresh meta remain
  flux = new EventSource('/flux');
  flux.addEventListener('etat', surEtat);
  flux.addEventListener('open', surFluxOuvert);
  flux.addEventListener('error', surFluxEnErreur);
}

function surEtat() {
  rafraichir();
}

// Changes made while the stream was down would otherwise wait for the next
// event or the slow net.
function surFluxOuvert() {
  ouverturesFlux += 1;
  attenteFlux = FLUX_PREMIERE_ATTENTE;
  if (ouverturesFlux > 1) rafraichir();
}

function surFluxEnErreur(evenement) {
  const source = evenement.target;
  if (source !== flux || source.readyState !== EventSource.CLOSED) return;
  source.close();
  flux = null;
  // Up to a quarter less: screens cut off together do not all come back together.
  const attente = attenteFlux * (1 - Math.random() / 4);
  attenteFlux = Math.min(2 * attenteFlux, FLUX_ATTENTE_MAX);
  plusTard(ecouterFlux, attente);
}
