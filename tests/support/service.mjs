// What the Node.js checks (tests/contrat, tests/navigateur, tests/signalk,
// tests/applis) share: their command line, the private MariaDB through its
// command-line client, a database of their own, and the built service
// started on port 8080 against it.
//
// MYSQL_UNIX_PORT must point at the private server (user root, no password).

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import { isDeepStrictEqual, parseArgs } from 'node:util';

// The command line's "--name value" options: each of `requises` must be
// given (exit code 2 otherwise), each of `facultatives` may be.
export function lire_options(requises, facultatives = []) {
    const { values } = parseArgs({
        options: Object.fromEntries([...requises, ...facultatives].map((nom) => [nom, { type: 'string' }])),
    });
    for (const nom of requises) {
        if (!values[nom]) {
            console.error(`option --${nom} missing`);
            process.exit(2);
        }
    }
    return values;
}

// Runs `sql` as root, in database `base` when one is given; gives the output.
export function mariadb(sql, base) {
    const args = ['--no-defaults', '-uroot', '--batch', '--skip-column-names'];
    if (base) args.push(base);
    return execFileSync('mariadb', args, { input: sql, stdio: ['pipe', 'pipe', 'inherit'] }).toString('utf8');
}

// Creates `base` anew from the schema and the fixture, with an account of the
// service's rights on it and on the binary log (the change follower's).
export function preparer_base({ base, utilisateur, motDePasse, schema, fixture }) {
    mariadb(`DROP DATABASE IF EXISTS ${base};
CREATE DATABASE ${base} CHARACTER SET utf8mb4;
CREATE OR REPLACE USER '${utilisateur}'@'localhost' IDENTIFIED BY '${motDePasse}';
GRANT SELECT, INSERT, UPDATE, DELETE ON ${base}.* TO '${utilisateur}'@'localhost';
GRANT REPLICATION SLAVE, BINLOG MONITOR ON *.* TO '${utilisateur}'@'localhost';`);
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

// The tally of a check program: `cas(nom, corps)` runs one group of checks,
// `corps` pushing what went wrong onto its list; `bilan()` prints the counts
// and gives the exit status.
export function tableau_de_cas() {
    let reussis = 0;
    let echoues = 0;
    return {
        async cas(nom, corps) {
            const problemes = [];
            try {
                await corps(problemes);
            } catch (erreur) {
                problemes.push(`exception: ${erreur.stack ?? erreur}`);
            }
            if (problemes.length === 0) {
                ++reussis;
                console.log(`ok      ${nom}`);
            } else {
                ++echoues;
                console.log(`FAILED  ${nom}\n        ${problemes.join('\n        ')}`);
            }
        },
        bilan() {
            console.log(`${reussis} passed, ${echoues} failed`);
            return echoues === 0 ? 0 : 1;
        },
    };
}

// A value as a failure message shows it: JSON, cut at 400 characters.
export const montrer = (valeur) => {
    const texte = JSON.stringify(valeur);
    return texte === undefined ? String(valeur) : texte.length > 400 ? `${texte.slice(0, 400)}…` : texte;
};

// Adds a problem when `obtenu` is not deeply equal to `attendu`.
export function comparer(problemes, quoi, obtenu, attendu) {
    if (!isDeepStrictEqual(obtenu, attendu)) problemes.push(`${quoi}: expected ${montrer(attendu)}, got ${montrer(obtenu)}`);
}
