// ---- The visualiser relay: the music's frames on a clock shared with it ------
// The music server streams the waveform it decodes, whatever speaker plays
// it, as timestamped frames of 1024 unsigned 8-bit samples, up to 5 s ahead of
// the sound. The page keeps them and hands the drawing only the frames whose
// time has come: when none is fresh enough there is nothing to draw.

const FRAICHEUR = 200000;        // µs: the oldest frame that may still be drawn
const SANS_SIGNAL = 2000;        // ms of play, authenticated, without a frame
const SANS_FENETRE = 8000;       // ms of play, relay open, with nothing drawable (frames come up to 5 s early)
const RELAIS_PREMIERE_ATTENTE = 1000;
const RELAIS_ATTENTE_MAX = 30000;
const SYNCHRO = 2000;            // ms between two time requests
const ECHANTILLONS_HORLOGE = 5;  // offset samples kept for the median
const FREQUENCE_DEFAUT = 44100;
const ECART_MAX = 100000;        // µs: a longer gap says nothing about the rate
const DUREE_TAMPON = 10000000;   // µs of timestamps kept
const SEUIL_QUATRE_TRAMES = 50000;  // Hz: above, windows of 4 frames keep low notes readable
const TYPE_TRAME = 22;
const TAILLE_TRAME = 1033;
const PAR_TRAME = 1024;
const CODE_JETON_REFUSE = 4001;

const ETAT_SANS_SIGNAL = 'aucun signal reçu';
const ETAT_ABSENT = 'visualiseur absent de Music Assistant';

let relais = null;          // the current socket
let relaisLecteur = null;   // the player followed
let jetonRelais = '';
let authentifie = false;
let branchements = 0;       // numbers the configuration requests: only the last one counts
let attenteRelais = RELAIS_PREMIERE_ATTENTE;
let reessai;                // the pending retry
let synchro;                // the time requests
let decalages = [];         // the last offset samples, µs
let decalageHorloge = 0;    // µs: the relay's clock minus the page's (their median)
let tampon = [];            // frames, oldest first: { t: µs on the relay's clock, e: 1024 samples }
let frequenceRelais = FREQUENCE_DEFAUT;
// Times on the page's monotonic clock, ms.
let derniereTrame = 0;
let debutLecture = 0;
let debutRelais = 0;
let derniereFenetre = 0;
let jouait = false;         // whether the track played at the previous animation frame
let couleursRelais = {};

function zoneSpectre() {
  return document.querySelector('[data-zone="spectre"]');
}

// Re-read at every use: a merge brings a new player or offset without a reload.
function lecteurVoulu() {
  const zone = zoneSpectre();
  if (zone === null) return null;
  const etat = zone.getAttribute('data-etat');
  const lecteur = zone.getAttribute('data-lecteur');
  // A paused track keeps its relay.
  return (etat === 'joue' || etat === 'pause') && lecteur ? lecteur : null;
}

function suivreSpectre() {
  const voulu = lecteurVoulu();
  if (voulu === relaisLecteur) return;
  couper();
  ecrireEtatSpectre('');
  if (voulu !== null) brancher(voulu);
}

function couper() {
  const socket = relais;
  relais = null;
  if (socket !== null) socket.close();
  branchements += 1;  // an answer still on its way is void
  relaisLecteur = null;
  authentifie = false;
  tampon = [];
  decalages = [];
  decalageHorloge = 0;
  couleursRelais = {};
  annuler(synchro);
  annuler(reessai);
  reessai = undefined;
}

async function brancher(lecteur) {
  relaisLecteur = lecteur;
  const numero = ++branchements;
  let socket;
  try {
    const reponse = await fetch('/visualiseur', { cache: 'no-store' });
    if (numero !== branchements) return;
    if (reponse.status === 403) {
      ecrireEtatSpectre("spectre réservé à l'écran");  // not the screen: no retry
      return;
    }
    if (!reponse.ok) throw new Error((await reponse.text()).trim());
    const configuration = await reponse.json();
    if (numero !== branchements) return;
    socket = new WebSocket(`${configuration.relais}?player=${encodeURIComponent(lecteur)}`);
    jetonRelais = String(configuration.jeton ?? '');
  } catch (erreur) {
    if (numero !== branchements) return;
    const texte = String(erreur?.message ?? '').trim();
    ecrireEtatSpectre(texte === '' ? 'visualiseur injoignable' : `visualiseur — ${texte}`);
    reessayer();
    return;
  }
  socket.binaryType = 'arraybuffer';
  socket.addEventListener('open', surRelaisOuvert);
  socket.addEventListener('message', surRelaisMessage);
  socket.addEventListener('close', surRelaisFerme);
  relais = socket;
  // The watchdog counts from the creation, not from the previous socket.
  debutRelais = monotone();
}

function surRelaisOuvert(evenement) {
  if (evenement.target !== relais) return;
  debutRelais = monotone();
  relais.send(JSON.stringify({ type: 'auth', token: jetonRelais }));
}

function surRelaisMessage(evenement) {
  if (evenement.target !== relais) return;
  if (typeof evenement.data === 'string') {
    surTexteRelais(JSON.parse(evenement.data));  // unreadable: only that message is lost
  } else {
    recevoirTrame(new Uint8Array(evenement.data));
  }
}

function surRelaisFerme(evenement) {
  if (evenement.target !== relais) return;
  const etaitAuthentifie = authentifie;
  relais = null;
  authentifie = false;
  tampon = [];
  annuler(synchro);
  if (evenement.code === CODE_JETON_REFUSE) {
    ecrireEtatSpectre('jeton refusé par le visualiseur');
  } else if (etaitAuthentifie) {
    ecrireEtatSpectre('visualiseur perdu — reconnexion');
  } else {
    ecrireEtatSpectre(ETAT_ABSENT);
  }
  reessayer();
}

// The delay grows with every failure and goes back to 1 s only when the
// relay accepts the token.
function reessayer() {
  annuler(reessai);
  reessai = plusTard(reprendreRelais, attenteRelais);
  attenteRelais = Math.min(2 * attenteRelais, RELAIS_ATTENTE_MAX);
}

// The failure's text stays on the line until the new attempt says better.
function reprendreRelais() {
  reessai = undefined;
  const voulu = lecteurVoulu();
  if (voulu === null || voulu !== relaisLecteur) return;
  couper();
  brancher(voulu);
}

function surTexteRelais(message) {
  switch (message?.type) {
    case 'auth_ok':
      authentifie = true;
      attenteRelais = RELAIS_PREMIERE_ATTENTE;
      debutLecture = monotone();
      ecrireEtatSpectre('');
      annuler(synchro);
      demanderHeure();
      synchro = chaque(demanderHeure, SYNCHRO);
      break;
    case 'server/time':
      noterHeure(message.payload);
      break;
    case 'stream/start':
      tampon = [];
      debutLecture = monotone();
      break;
    case 'stream/clear':  // a new track or a seek
      tampon = [];
      debutLecture = monotone();
      couleursRelais = {};  // they were the previous track's
      rafraichir();
      break;
    case 'stream/end':
      tampon = [];
      rafraichir();
      break;
    case 'color':
      if (message.payload !== null && typeof message.payload === 'object') {
        Object.assign(couleursRelais, message.payload);
      }
      break;
    default:
      break;
  }
}

function demanderHeure() {
  if (relais === null || relais.readyState !== WebSocket.OPEN) return;
  relais.send(JSON.stringify({ type: 'client/time', payload: { client_transmitted: Math.round(monotone() * 1000) } }));
}

// One offset sample per answer; the offset is the median of the last five.
// A sample that is not a number would make every freshness test false and
// frames would never expire: it is not kept.
function noterHeure(payload) {
  const arrivee = monotone() * 1000;
  const recu = payload?.server_received;
  const envoye = payload?.client_transmitted;
  if (typeof recu !== 'number' || typeof envoye !== 'number') return;
  const echantillon = recu - (envoye + arrivee) / 2;
  if (!Number.isFinite(echantillon)) return;
  decalages.push(echantillon);
  if (decalages.length > ECHANTILLONS_HORLOGE) decalages.shift();
  const tries = [...decalages].sort((a, b) => a - b);
  decalageHorloge = tries[Math.floor(tries.length / 2)];
}

// µs on the relay's clock.
function tempsRelais() {
  return monotone() * 1000 + decalageHorloge;
}

function recevoirTrame(octets) {
  if (octets.length < TAILLE_TRAME || octets[0] !== TYPE_TRAME) return;
  const t = Number(new DataView(octets.buffer, octets.byteOffset, octets.byteLength).getBigInt64(1));
  if (tampon.length > 0) {
    const ecart = t - tampon[tampon.length - 1].t;
    if (ecart > 0 && ecart < ECART_MAX) {
      frequenceRelais = Math.round((PAR_TRAME * 1e6) / ecart);
    } else if (ecart <= 0) {
      tampon = [];  // the relay's clock went back
    }
  }
  tampon.push({ t, e: octets.subarray(9, TAILLE_TRAME) });
  derniereTrame = monotone();
  // Capped by time, not by count: at 96 kHz, 400 frames would not cover the relay's lead.
  while (tampon[tampon.length - 1].t - tampon[0].t > DUREE_TAMPON) tampon.shift();
}

// The samples to draw now, or null: the panel never shows a stale measure.
function fenetreCourante() {
  const zone = zoneSpectre();
  const decalage = Number(zone === null ? 0 : zone.getAttribute('data-decalage'));
  const cible = tempsRelais() - (Number.isFinite(decalage) ? decalage : 0) * 1000;
  let i = tampon.length - 1;
  while (i >= 0 && !(tampon[i].t <= cible)) i--;
  if (i < 0 || !(cible - tampon[i].t <= FRAICHEUR)) return null;
  const trames = frequenceRelais <= SEUIL_QUATRE_TRAMES ? 2 : 4;
  if (i + 1 < trames) return null;
  tampon.splice(0, i + 1 - trames);
  const fenetre = new Uint8Array(trames * PAR_TRAME);
  for (let k = 0; k < trames; k++) fenetre.set(tampon[k].e, k * PAR_TRAME);
  derniereFenetre = monotone();
  return fenetre;
}

// At every animation frame of the music page: whether the track plays. A
// start of play restarts the silence clocks, so that a long pause does not
// read as a silent relay.
function regleDeLecture(zone) {
  const joue = zone.getAttribute('data-etat') === 'joue';
  if (joue && !jouait) debutLecture = monotone();
  jouait = joue;
  return joue;
}

function regleDEtat(joue, fenetreDonnee) {
  const present = monotone();
  const ligne = document.querySelector('.etat-spectre');
  const texte = ligne === null ? '' : ligne.textContent;
  if (joue && authentifie && present - Math.max(derniereTrame, debutLecture) > SANS_SIGNAL) {
    ecrireEtatSpectre(ETAT_SANS_SIGNAL);  // the relay is there but nothing comes: true silence still sends frames
  } else if (joue && relais !== null && present - Math.max(debutRelais, debutLecture, derniereFenetre) > SANS_FENETRE) {
    ecrireEtatSpectre(ETAT_ABSENT);  // no "auth_ok", or a clock that does not settle
  } else if (texte === ETAT_SANS_SIGNAL || (fenetreDonnee && texte === ETAT_ABSENT)) {
    ecrireEtatSpectre('');
  }
}

function ecrireEtatSpectre(texte) {
  const ligne = document.querySelector('.etat-spectre');
  if (ligne !== null && ligne.textContent !== texte) ligne.textContent = texte;
}
