// ---- The self-test: "?essai=spectre" checks the analysis in the screen's own browser
// The music page stays shown and nothing refreshes it, so that the report
// stays on screen.

const EN_ESSAI = new URLSearchParams(location.search).get('essai') === 'spectre';

// A figure as the page writes them: a decimal comma and the typographic minus.
function chiffre(x, decimales) {
  return x.toFixed(decimales).replace('.', ',').replace('-', '−');
}

function ligneEssai(reussi, nom, detail) {
  return `${(reussi ? 'OK' : 'ÉCHEC').padEnd(7)}${nom} — ${detail}`;
}

// A sine of amplitude 63 at 1 kHz, 2048 samples at 44.1 kHz.
function sinusDEssai() {
  const sinus = new Uint8Array(2048);
  for (let s = 0; s < sinus.length; s++) sinus[s] = Math.round(128 + 63 * Math.sin((2 * Math.PI * 1000 * s) / 44100));
  return sinus;
}

function plusForte(niveaux) {
  let meilleure = 0;
  for (let b = 1; b < niveaux.length; b++) if (niveaux[b] > niveaux[meilleure]) meilleure = b;  // the lowest on a tie
  return meilleure;
}

function essaiSinus(sinus) {
  const niveaux = bandes(sinus, 44100);
  const trouvee = plusForte(niveaux);
  const attendue = BORDS.findIndex((bord, b) => bord <= 1000 && 1000 < BORDS[b + 1]);
  return ligneEssai(trouvee === attendue, 'sinus 1 kHz',
                    `bande ${trouvee} (attendue ${attendue}), ${chiffre(niveaux[trouvee], 1)} dB`);
}

function essaiPerimee(sinus) {
  const present = tempsRelais();
  const samples = sinus.subarray(0, PAR_TRAME);
  relais.tampon = [{ t: present - 1e6, e: samples }, { t: present - 1e6 + 23220, e: samples }];
  return ligneEssai(fenetreCourante() === null, 'trame périmée', "une trame d'il y a 1 s ne doit rien afficher");
}

function essaiRms(sinus) {
  const rms = decibels(mesure(sinus).rms);
  return ligneEssai(Math.abs(rms - -9.17) <= 0.5, 'niveau RMS',
                    `sinus d'amplitude 63 : ${chiffre(rms, 1)} dBFS (attendu −9,2)`);
}

function essaiAiguille() {
  let y = 0;
  let pas = 0;
  while (y < 0.99 && pas < 120) {
    y = amortir(y, 1, 1 / 60);
    pas += 1;
  }
  const ms = Math.round((pas * 1000) / 60);
  return ligneEssai(Math.abs(ms - 300) <= 50, 'aiguille', `99 % d'un échelon en ${ms} ms (attendu 300)`);
}

async function essaiTramesReelles() {
  try {
    const reponse = await fetch('/essai/trames', { cache: 'no-store' });
    if (!reponse.ok) throw new Error(`GET /essai/trames : ${reponse.status} ${(await reponse.text()).trim()}`);
    const octets = new Uint8Array(await reponse.arrayBuffer());
    const nombre = Math.floor(octets.length / TAILLE_TRAME);
    let crete = PLANCHER;
    let fortes = 0;
    if (nombre >= 22) {
      const fenetre = new Uint8Array(2 * PAR_TRAME);
      for (let k = 0; k < 2; k++) {
        const debut = (20 + k) * TAILLE_TRAME + 9;
        fenetre.set(octets.subarray(debut, debut + PAR_TRAME), k * PAR_TRAME);
      }
      const niveaux = bandes(fenetre, 44100);
      crete = Math.max(...niveaux);
      fortes = niveaux.filter((n) => n > -6).length;
    }
    return ligneEssai(nombre === 43 && crete > -45 && fortes < 20, 'trames réelles',
                      `${nombre} trames, crête ${chiffre(crete, 1)} dB, ${fortes} bande(s) au-dessus de −6 dB`);
  } catch (erreur) {
    return ligneEssai(false, 'trames réelles', String(erreur?.message ?? erreur));
  }
}

async function essaiSpectre() {
  montrer('musique');
  const sinus = sinusDEssai();
  const lignes = [essaiSinus(sinus), essaiPerimee(sinus), essaiRms(sinus), essaiAiguille()];
  relais.tampon = [];
  lignes.push(await essaiTramesReelles());
  const rapport = lignes.join('\n');
  const bloc = document.createElement('pre');
  bloc.className = 'essai';
  bloc.textContent = rapport;
  document.body.appendChild(bloc);
  console.log('[essai-spectre]');
  console.log(rapport);
}
