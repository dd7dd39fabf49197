// The real server wired to our fakes (a music server, remote machines), in
// the test driver `essai_scene`: one JSON command per line on its input, one
// JSON answer per line on its output.

import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { lancerRelais } from './relais.mjs';

const executable = process.env.TABLOIRE_SCENE ?? 'build/essai_scene';

// With `relais`, a visualiser relay of our own stands at the music server's
// address (`scene.relais`); an object gives the relay's own options.
export async function lancerScene({ relais: avecRelais = false } = {}) {
  const relais = avecRelais ? await lancerRelais(avecRelais === true ? {} : avecRelais) : null;
  const env = { ...process.env };
  if (relais !== null) env.TABLOIRE_SCENE_MUSIQUE = relais.base;
  const processus = spawn(executable, [], { stdio: ['pipe', 'pipe', 'pipe'], env });
  let journal = '';
  processus.stderr.on('data', (morceau) => { journal = (journal + morceau).slice(-8000); });
  const lignes = createInterface({ input: processus.stdout });
  const attentes = [];
  const tampon = [];
  lignes.on('line', (l) => (attentes.length > 0 ? attentes.shift()(l) : tampon.push(l)));
  const ligne = (delai) => new Promise((resoudre, rejeter) => {
    if (tampon.length > 0) return resoudre(tampon.shift());
    const minuterie = setTimeout(() => rejeter(new Error(`essai_scene muet : ${journal}`)), delai);
    attentes.push((l) => { clearTimeout(minuterie); resoudre(l); });
  });
  const premiere = await ligne(15000).catch(async (erreur) => {
    processus.kill('SIGKILL');
    await relais?.arreter();
    throw erreur;
  });
  if (!premiere.startsWith('pret ')) throw new Error(`essai_scene : ${premiere} ${journal}`);
  const { adresse, ma } = JSON.parse(premiere.slice(5));
  relais?.versMusique(ma);

  // Commands run one at a time, in the order given.
  let suite = Promise.resolve();
  const commande = (op, champs = {}) => {
    const r = suite.then(async () => {
      processus.stdin.write(`${JSON.stringify({ op, ...champs })}\n`);
      const reponse = JSON.parse(await ligne(10000));
      if (!reponse.ok) throw new Error(`${op} : ${reponse.erreur}`);
      return reponse;
    });
    suite = r.catch(() => {});
    return r;
  };

  return {
    adresse,
    relais,
    lecteurs: (liste) => commande('lecteurs', { liste }),
    favoris: (items) => commande('bibliotheque', { type: 'albums', items }),
    scripter: (cmd, statut, corps, delai_ms = 0) => commande('script', { commande: cmd, statut, corps, delai_ms }),
    retirerScript: (cmd) => commande('retirerScript', { commande: cmd }),
    requetes: async () => (await commande('requetes')).requetes,
    brancher: (nom, touches) => commande('brancher', { nom, touches }),
    envoyer: (nom, message) => commande('envoyer', { nom, message }),
    couper: (nom) => commande('couper', { nom }),
    messages: async (nom, delai_ms = 300) => (await commande('messages', { nom, delai_ms })).messages,
    journal: () => journal,
    async arreter() {
      const fin = new Promise((resoudre) => processus.once('exit', resoudre));
      processus.stdin.end();
      const minuterie = setTimeout(() => processus.kill('SIGKILL'), 5000);
      await fin;
      clearTimeout(minuterie);
      await relais?.arreter();
    },
  };
}

// A player as the music server lists it; `piste` gives it a track.
export function lecteur(id, nom, etat = 'idle', piste = null) {
  const l = {
    player_id: id, name: nom, playback_state: etat, volume_level: 40,
    elapsed_time: piste?.position ?? 0, elapsed_time_last_updated: Date.now() / 1000,
    active_source: '', available: true, enabled: true, hide_in_ui: false,
  };
  if (piste) {
    l.current_media = { title: piste.titre, artist: 'Erik Satie', album: 'Gymnopédies',
                        image_url: '', duration: piste.duree ?? 205 };
  }
  return l;
}
