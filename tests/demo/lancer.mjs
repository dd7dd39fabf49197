// The demo started as the README starts it (node demo/demo.mjs), on free
// loopback ports, for its test and its benchmark. It gets a process group of
// its own: `tuer` takes what it started along with it, whatever happens.

import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { portLibre } from '../navigateur/outils.mjs';

export async function lancerDemo(env = {}) {
  const [port, portMachines] = [await portLibre(), await portLibre()];
  const processus = spawn(process.execPath, ['demo/demo.mjs'], {
    env: { ...process.env, ADRESSE: `127.0.0.1:${port}`, ADRESSE_MACHINES: `127.0.0.1:${portMachines}`, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let journal = '';
  processus.stderr.on('data', (m) => { journal = (journal + m).slice(-6000); });
  const fin = new Promise((r) => processus.once('exit', (code, signal) => r({ code, signal })));
  const sortie = [];  // its standard output, line by line
  const prete = new Promise((resoudre) => {
    createInterface({ input: processus.stdout }).on('line', (l) => {
      sortie.push(l);
      if (l.startsWith('démo prête')) resoudre();
    });
  });
  return {
    url: `http://127.0.0.1:${port}/`,
    portMachines,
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
  };
}
