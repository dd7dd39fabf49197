// A music server's visualiser relay of our own. It listens at the music
// server's address, in front of the fake music server of `essai_scene`: the
// WebSocket /milkdrop_visualizer speaks the relay's messages, every other
// request goes through to the fake's HTTP API unchanged.
//
// The relay's clock is the page's plus `decalage` µs: a time request is
// answered as if it arrived at once, so that the page's offset is exact.

import http from 'node:http';
import { readFileSync } from 'node:fs';
import { WebSocketServer } from 'ws';

const CHEMIN = '/milkdrop_visualizer';

// A relay frame: type, big-endian µs timestamp, then the samples.
export function trame(t, echantillons, { type = 22, taille = 1033 } = {}) {
  const octets = Buffer.alloc(taille, 128);
  octets[0] = type;
  octets.writeBigInt64BE(BigInt(Math.round(t)), 1);
  const n = Math.min(echantillons.length, taille - 9);
  for (let i = 0; i < n; i++) octets[9 + i] = echantillons[i];
  return octets;
}

// The 43 frames' samples that the server serves on GET /essai/trames: real music.
export function tramesEnregistrees() {
  const octets = readFileSync(new URL('../../ressources/essai/trames.bin', import.meta.url));
  return Array.from({ length: Math.floor(octets.length / 1033) }, (_, k) => octets.subarray(k * 1033 + 9, (k + 1) * 1033));
}

// 1024 samples of a sine (amplitude in steps of 128, cycles per frame).
export function sinus(amplitude = 60, cycles = 23.2, phase = 0) {
  return Uint8Array.from({ length: 1024 }, (_, i) => Math.round(128 + amplitude * Math.sin((2 * Math.PI * cycles * i) / 1024 + phase)));
}

// With `boucle` (1024-sample frames), every connection that authenticates
// gets them played in a loop, as a relay does while the music plays.
export async function lancerRelais({ jeton = 'jeton-essai', decalage = 7_000_000_000, boucle = null } = {}) {
  let arriere = null;  // the fake music server's base, once known
  const connexions = [];
  const attentes = [];
  const lectures = new Set();
  const relais = {
    jeton,
    decalage,
    // "repond": the relay's messages; "ferme": closed before authentication;
    // "muet": open, never answers.
    mode: 'repond',
    heureSansChamps: false,
    connexions,
    // Whether a player plays: a relay decodes nothing for a paused one, so
    // `boucle` sends it nothing meanwhile (always, unless told otherwise).
    joue: () => true,
  };

  const http1 = http.createServer((requete, reponse) => {
    if (arriere === null) {
      reponse.writeHead(503).end('pas encore');
      return;
    }
    const cible = new URL(requete.url, arriere);
    const transmise = http.request(cible, { method: requete.method, headers: requete.headers }, (r) => {
      reponse.writeHead(r.statusCode, r.headers);
      r.pipe(reponse);
    });
    transmise.on('error', () => reponse.destroy());
    requete.pipe(transmise);
  });
  const ws = new WebSocketServer({ noServer: true });
  http1.on('upgrade', (requete, prise, tete) => {
    const url = new URL(requete.url, 'http://relais');
    if (url.pathname !== CHEMIN) {
      prise.destroy();
      return;
    }
    ws.handleUpgrade(requete, prise, tete, (socket) => accueillir(socket, url));
  });

  function accueillir(socket, url) {
    const c = { lecteur: url.searchParams.get('player'), socket, recus: [], ouverte: true };
    connexions.push(c);
    socket.on('close', () => { c.ouverte = false; });
    socket.on('error', () => {});
    while (attentes.length > 0 && connexions.length >= attentes[0].nombre) attentes.shift().resoudre();
    if (relais.mode === 'ferme') {
      socket.close(1000);
      return;
    }
    socket.on('message', (donnees, binaire) => {
      if (binaire) return;
      let m;
      try {
        m = JSON.parse(String(donnees));
      } catch {
        return;
      }
      c.recus.push(m);
      if (relais.mode !== 'repond') return;
      if (m.type === 'auth') {
        if (m.token !== relais.jeton) {
          socket.close(4001);
        } else {
          socket.send(JSON.stringify({ type: 'auth_ok' }));
          if (boucle !== null) jouerSur(c, boucle);
        }
      } else if (m.type === 'client/time') {
        const envoye = m.payload?.client_transmitted;
        c.horloge = { page: envoye, ici: performance.now() };
        const payload = relais.heureSansChamps
          ? { client_transmitted: envoye }
          : { client_transmitted: envoye, server_received: envoye + relais.decalage };
        socket.send(JSON.stringify({ type: 'server/time', payload }));
      }
    });
  }

  // Plays these 1024-sample frames in a loop to connection c as the relay
  // does while music plays: stamped on the relay's clock (the page's, as its
  // last time request told it, plus the offset), each sent `avance` ms before
  // its time. Returns what stops it; it stops by itself with the connection.
  function jouerSur(c, echantillons, { avance = 500, ecart = 23220 } = {}) {
    let prochaine = null;
    let i = 0;
    const envoyer = () => {
      if (!c.ouverte) return arret();
      if (c.horloge === undefined) return undefined;
      if (!relais.joue(c.lecteur)) {
        prochaine = null;  // resumed, the frames start from then
        return undefined;
      }
      const present = c.horloge.page + (performance.now() - c.horloge.ici) * 1000 + relais.decalage;
      if (prochaine === null) prochaine = present;
      for (; prochaine < present + avance * 1000; prochaine += ecart, i++) {
        c.socket.send(trame(prochaine, echantillons[i % echantillons.length]));
      }
      return undefined;
    };
    const minuterie = setInterval(envoyer, 20);
    const arret = () => {
      clearInterval(minuterie);
      lectures.delete(arret);
    };
    lectures.add(arret);
    envoyer();
    return arret;
  }

  await new Promise((resoudre) => http1.listen(0, '127.0.0.1', resoudre));
  const base = `http://127.0.0.1:${http1.address().port}`;

  return Object.assign(relais, {
    base,
    versMusique(adresse) {
      arriere = adresse;
    },
    courante() {
      return connexions[connexions.length - 1];
    },
    // Waits for the n-th connection (5 s at most).
    attendreConnexion(nombre, delai = 5000) {
      if (connexions.length >= nombre) return Promise.resolve();
      return new Promise((resoudre, rejeter) => {
        const minuterie = setTimeout(() => rejeter(new Error(`relais : ${connexions.length} connexion(s), ${nombre} attendue(s)`)), delai);
        attentes.push({ nombre, resoudre: () => { clearTimeout(minuterie); resoudre(); } });
        attentes.sort((a, b) => a.nombre - b.nombre);
      });
    },
    // A text (an object is sent as JSON) or a frame to the current connection.
    envoyer(message) {
      const c = connexions[connexions.length - 1];
      if (Buffer.isBuffer(message) || typeof message === 'string') c.socket.send(message);
      else c.socket.send(JSON.stringify(message));
    },
    fermer(code = 1000) {
      connexions[connexions.length - 1].socket.close(code);
    },
    // `jouerSur` the current connection.
    jouer(echantillons, options) {
      return jouerSur(connexions[connexions.length - 1], echantillons, options);
    },
    async arreter() {
      for (const arret of [...lectures]) arret();
      for (const c of connexions) c.socket.terminate();
      ws.close();
      http1.closeAllConnections?.();
      await new Promise((resoudre) => http1.close(resoudre));
    },
  });
}
