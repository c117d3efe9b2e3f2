// What the Node.js checks (tests/contrat, tests/navigateur, tests/signalk)
// share: the private MariaDB through its command-line client, a database of
// their own, and the built service started on port 8080 against it.
//
// MYSQL_UNIX_PORT must point at the private server (user root, no password).

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';

// Runs `sql` as root, in database `base` when one is given; gives the output.
export function mariadb(sql, base) {
    const args = ['--no-defaults', '-uroot', '--batch', '--skip-column-names'];
    if (base) args.push(base);
    return execFileSync('mariadb', args, { input: sql, stdio: ['pipe', 'pipe', 'inherit'] }).toString('utf8');
}

// Creates `base` anew from the schema and the fixture, with an account of the
// service's rights on it.
export function preparer_base({ base, utilisateur, motDePasse, schema, fixture }) {
    mariadb(`DROP DATABASE IF EXISTS ${base};
CREATE DATABASE ${base} CHARACTER SET utf8mb4;
CREATE OR REPLACE USER '${utilisateur}'@'localhost' IDENTIFIED BY '${motDePasse}';
GRANT SELECT, INSERT, UPDATE, DELETE ON ${base}.* TO '${utilisateur}'@'localhost';`);
    mariadb(fs.readFileSync(schema, 'utf8'), base);
    mariadb(fs.readFileSync(fixture, 'utf8'), base);
}

// Starts the executable against `base` (open access without `fichierJetons`)
// and waits for its listening line. `env` adds settings of the caller's own.
export function demarrer_service({ executable, base, utilisateur, motDePasse, fichierJetons, env }) {
    const service = spawn(executable, [], {
        env: {
            ...process.env,
            ...env,
            TIDEWELL_DB_NAME: base,
            TIDEWELL_DB_USER: utilisateur,
            TIDEWELL_DB_PASSWORD: motDePasse,
            TIDEWELL_DB_PASSWORD_FILE: '',
            TIDEWELL_TOKENS_FILE: fichierJetons ?? '',
        },
        stdio: ['ignore', 'pipe', 'pipe'],
    });
    let journal = '';
    return new Promise((resoudre, rejeter) => {
        const delai = setTimeout(() => rejeter(new Error(`the service is not listening:\n${journal}`)), 30000);
        const lire = (morceau) => {
            journal += morceau;
            // The service's own start-up line: "tidewell_api en écoute sur le port 8080".
            if (journal.includes('en écoute')) {
                clearTimeout(delai);
                resoudre(service);
            }
        };
        service.stdout.on('data', lire);
        service.stderr.on('data', lire);
        service.on('exit', (code) => {
            clearTimeout(delai);
            rejeter(new Error(`the service stopped (code ${code}):\n${journal}`));
        });
    });
}

export function arreter_service(service) {
    return new Promise((resoudre) => {
        if (service.exitCode !== null) return resoudre();
        service.removeAllListeners('exit');
        service.on('exit', () => resoudre());
        service.kill('SIGTERM');
    });
}
