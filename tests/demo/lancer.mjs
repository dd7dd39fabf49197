// The demo started as the README starts it (node demo/demo.mjs), on loopback
// ports the system chooses, for its test and its benchmark. It gets a process
// group of its own: `tuer` takes what it started along with it, whatever
// happens. `url` and `portMachines` are known once `prete` resolves.

import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

export function lancerDemo(env = {}) {
  const processus = spawn(process.execPath, ['demo/demo.mjs'], {
    env: { ...process.env, ADRESSE: '127.0.0.1:0', ADRESSE_MACHINES: '127.0.0.1:0', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let journal = '';
  const demo = {};
  let signaler;
  const prete = new Promise((r) => { signaler = r; });
  // Ready once its ready line gave the page's address and the server's line
  // the machines port (two pipes: either may be read first).
  const peutEtrePrete = () => {
    if (demo.url !== undefined && demo.portMachines !== undefined) signaler();
  };
  createInterface({ input: processus.stderr }).on('line', (l) => {
    journal = `${journal}${l}\n`.slice(-6000);
    const m = /^tabloire │ .* machines : écoute sur 127\.0\.0\.1:(\d+)$/.exec(l);
    if (m !== null) {
      demo.portMachines = Number(m[1]);
      peutEtrePrete();
    }
  });
  const fin = new Promise((r) => processus.once('exit', (code, signal) => r({ code, signal })));
  const sortie = [];  // its standard output, line by line
  createInterface({ input: processus.stdout }).on('line', (l) => {
    sortie.push(l);
    const u = /^démo prête : (\S+)/.exec(l);
    if (u !== null) {
      demo.url = u[1];
      peutEtrePrete();
    }
  });
  return Object.assign(demo, {
    processus,
    sortie,
    fin,
    prete,
    journal: () => journal,
    tuer() {
      try {
        process.kill(-processus.pid, 'SIGKILL');
      } catch {
        // all gone
      }
    },
  });
}
