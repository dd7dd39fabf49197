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

// The relay's session: one record, which a new socket or a cut resets in part.
const relais = {
  socket: null,              // the current socket
  lecteur: null,             // the player followed
  jeton: '',
  authentifie: false,
  branchements: 0,           // numbers the configuration requests: only the last one counts
  attente: RELAIS_PREMIERE_ATTENTE,
  reessai: undefined,        // the pending retry
  synchro: undefined,        // the time requests
  decalages: [],             // the last offset samples, µs
  decalageHorloge: 0,        // µs: the relay's clock minus the page's (their median)
  tampon: [],                // frames, oldest first: { t: µs on the relay's clock, e: 1024 samples }
  frequence: FREQUENCE_DEFAUT,
  // Times on the page's monotonic clock, ms.
  derniereTrame: 0,
  debutLecture: 0,
  debutSocket: 0,
  derniereFenetre: 0,
  jouait: false,             // whether the track played at the previous animation frame
  couleurs: {},
};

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
  if (voulu === relais.lecteur) return;
  couper();
  ecrireEtatSpectre('');
  if (voulu !== null) brancher(voulu);
}

function couper() {
  const socket = relais.socket;
  relais.socket = null;
  if (socket !== null) socket.close();
  relais.branchements += 1;  // an answer still on its way is void
  relais.lecteur = null;
  relais.authentifie = false;
  relais.tampon = [];
  relais.decalages = [];
  relais.decalageHorloge = 0;
  relais.couleurs = {};
  annuler(relais.synchro);
  annuler(relais.reessai);
  relais.reessai = undefined;
}

async function brancher(lecteur) {
  relais.lecteur = lecteur;
  const numero = ++relais.branchements;
  let socket;
  try {
    const reponse = await fetch('/visualiseur', { cache: 'no-store' });
    if (numero !== relais.branchements) return;
    if (reponse.status === 403) {
      ecrireEtatSpectre("spectre réservé à l'écran");  // not the screen: no retry
      return;
    }
    if (!reponse.ok) throw new Error((await reponse.text()).trim());
    const configuration = await reponse.json();
    if (numero !== relais.branchements) return;
    socket = new WebSocket(`${configuration.relais}?player=${encodeURIComponent(lecteur)}`);
    relais.jeton = String(configuration.jeton ?? '');
  } catch (erreur) {
    if (numero !== relais.branchements) return;
    const texte = String(erreur?.message ?? '').trim();
    ecrireEtatSpectre(texte === '' ? 'visualiseur injoignable' : `visualiseur — ${texte}`);
    reessayer();
    return;
  }
  socket.binaryType = 'arraybuffer';
  socket.addEventListener('open', surRelaisOuvert);
  socket.addEventListener('message', surRelaisMessage);
  socket.addEventListener('close', surRelaisFerme);
  relais.socket = socket;
  // The watchdog counts from the creation, not from the previous socket.
  relais.debutSocket = monotone();
}

function surRelaisOuvert(evenement) {
  if (evenement.target !== relais.socket) return;
  relais.debutSocket = monotone();
  relais.socket.send(JSON.stringify({ type: 'auth', token: relais.jeton }));
}

function surRelaisMessage(evenement) {
  if (evenement.target !== relais.socket) return;
  if (typeof evenement.data === 'string') {
    surTexteRelais(JSON.parse(evenement.data));  // unreadable: only that message is lost
  } else {
    recevoirTrame(new Uint8Array(evenement.data));
  }
}

function surRelaisFerme(evenement) {
  if (evenement.target !== relais.socket) return;
  const etaitAuthentifie = relais.authentifie;
  relais.socket = null;
  relais.authentifie = false;
  relais.tampon = [];
  annuler(relais.synchro);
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
  annuler(relais.reessai);
  relais.reessai = plusTard(reprendreRelais, relais.attente);
  relais.attente = Math.min(2 * relais.attente, RELAIS_ATTENTE_MAX);
}

// The failure's text stays on the line until the new attempt says better.
function reprendreRelais() {
  relais.reessai = undefined;
  const voulu = lecteurVoulu();
  if (voulu === null || voulu !== relais.lecteur) return;
  couper();
  brancher(voulu);
}

function surTexteRelais(message) {
  switch (message?.type) {
    case 'auth_ok':
      relais.authentifie = true;
      relais.attente = RELAIS_PREMIERE_ATTENTE;
      relais.debutLecture = monotone();
      ecrireEtatSpectre('');
      annuler(relais.synchro);
      demanderHeure();
      relais.synchro = chaque(demanderHeure, SYNCHRO);
      break;
    case 'server/time':
      noterHeure(message.payload);
      break;
    case 'stream/start':
      relais.tampon = [];
      relais.debutLecture = monotone();
      break;
    case 'stream/clear':  // a new track or a seek
      relais.tampon = [];
      relais.debutLecture = monotone();
      relais.couleurs = {};  // they were the previous track's
      rafraichir();
      break;
    case 'stream/end':
      relais.tampon = [];
      rafraichir();
      break;
    case 'color':
      if (message.payload !== null && typeof message.payload === 'object') {
        Object.assign(relais.couleurs, message.payload);
      }
      break;
    default:
      break;
  }
}

function demanderHeure() {
  if (relais.socket === null || relais.socket.readyState !== WebSocket.OPEN) return;
  relais.socket.send(JSON.stringify({ type: 'client/time', payload: { client_transmitted: Math.round(monotone() * 1000) } }));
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
  relais.decalages.push(echantillon);
  if (relais.decalages.length > ECHANTILLONS_HORLOGE) relais.decalages.shift();
  const tries = [...relais.decalages].sort((a, b) => a - b);
  relais.decalageHorloge = tries[Math.floor(tries.length / 2)];
}

// µs on the relay's clock.
function tempsRelais() {
  return monotone() * 1000 + relais.decalageHorloge;
}

function recevoirTrame(octets) {
  if (octets.length < TAILLE_TRAME || octets[0] !== TYPE_TRAME) return;
  const t = Number(new DataView(octets.buffer, octets.byteOffset, octets.byteLength).getBigInt64(1));
  if (relais.tampon.length > 0) {
    const ecart = t - relais.tampon[relais.tampon.length - 1].t;
    if (ecart > 0 && ecart < ECART_MAX) {
      relais.frequence = Math.round((PAR_TRAME * 1e6) / ecart);
    } else if (ecart <= 0) {
      relais.tampon = [];  // the relay's clock went back
    }
  }
  relais.tampon.push({ t, e: octets.subarray(9, TAILLE_TRAME) });
  relais.derniereTrame = monotone();
  // Capped by time, not by count: at 96 kHz, 400 frames would not cover the relay's lead.
  while (relais.tampon[relais.tampon.length - 1].t - relais.tampon[0].t > DUREE_TAMPON) relais.tampon.shift();
}

// The samples to draw now, or null: the panel never shows a stale measure.
function fenetreCourante() {
  const zone = zoneSpectre();
  const decalage = Number(zone === null ? 0 : zone.getAttribute('data-decalage'));
  const cible = tempsRelais() - (Number.isFinite(decalage) ? decalage : 0) * 1000;
  let i = relais.tampon.length - 1;
  while (i >= 0 && !(relais.tampon[i].t <= cible)) i--;
  if (i < 0 || !(cible - relais.tampon[i].t <= FRAICHEUR)) return null;
  const trames = relais.frequence <= SEUIL_QUATRE_TRAMES ? 2 : 4;
  if (i + 1 < trames) return null;
  relais.tampon.splice(0, i + 1 - trames);
  const fenetre = new Uint8Array(trames * PAR_TRAME);
  for (let k = 0; k < trames; k++) fenetre.set(relais.tampon[k].e, k * PAR_TRAME);
  relais.derniereFenetre = monotone();
  return fenetre;
}

// At every animation frame of the music page: whether the track plays. A
// start of play restarts the silence clocks, so that a long pause does not
// read as a silent relay.
function regleDeLecture(zone) {
  const joue = zone.getAttribute('data-etat') === 'joue';
  if (joue && !relais.jouait) relais.debutLecture = monotone();
  relais.jouait = joue;
  return joue;
}

function regleDEtat(joue, fenetreDonnee) {
  const present = monotone();
  const ligne = document.querySelector('.etat-spectre');
  const texte = ligne === null ? '' : ligne.textContent;
  if (joue && relais.authentifie && present - Math.max(relais.derniereTrame, relais.debutLecture) > SANS_SIGNAL) {
    ecrireEtatSpectre(ETAT_SANS_SIGNAL);  // the relay is there but nothing comes: true silence still sends frames
  } else if (joue && relais.socket !== null && present - Math.max(relais.debutSocket, relais.debutLecture, relais.derniereFenetre) > SANS_FENETRE) {
    ecrireEtatSpectre(ETAT_ABSENT);  // no "auth_ok", or a clock that does not settle
  } else if (texte === ETAT_SANS_SIGNAL || (fenetreDonnee && texte === ETAT_ABSENT)) {
    ecrireEtatSpectre('');
  }
}

function ecrireEtatSpectre(texte) {
  const ligne = document.querySelector('.etat-spectre');
  if (ligne !== null && ligne.textContent !== texte) ligne.textContent = texte;
}
