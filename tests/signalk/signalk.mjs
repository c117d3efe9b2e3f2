// Signal K check: runs the built tidewell_api on port 8080 against a database
// of its own (schema + a small fixture) on the private MariaDB, with a mapping
// file and a fixed vessel uuid, and checks its Signal K server: discovery,
// the REST model against the standard's schemas (@signalk/signalk-schema),
// the stream's hello, deltas and subscriptions, switching circuits by REST
// and stream PUT, the standard's own client library (@signalk/client), and
// the tokens file.
//
//   node signalk.mjs --executable PATH --schema PATH --fixture PATH
// MYSQL_UNIX_PORT must point at the private server (user root, no password).

import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import WebSocket from 'ws';
import * as commun from '../support/service.mjs';

const require = createRequire(import.meta.url);
const schemaSk = require('@signalk/signalk-schema');
const { Client } = require('@signalk/client');

const options = commun.lire_options(['executable', 'schema', 'fixture']);

const PORT = 8080;
const BASE = 'tidewell_signalk';
const UTILISATEUR = 'tidewell_signalk';
const MOT_DE_PASSE = randomBytes(12).toString('hex');
const IDENTITE = { base: BASE, utilisateur: UTILISATEUR, motDePasse: MOT_DE_PASSE };

const UUID = '5b3c8e2a-91d4-4f6b-a7c3-2e8d1f0b9a64';
const URN = `urn:mrn:signalk:uuid:${UUID}`;
const CONTEXTE = `vessels.${URN}`;
const PERIODE_MS = 200;
const SOURCE = 'tidewell_api';
const VERSION_SK = '1.7.0';

// Tank 2 and sensor 3 stay out of it: they go under the vessel's "tidewell" branch.
const CARTE = `# Signal K names of the check's tanks and sensors
reservoir 1 freshWater
capteur 1 environment.water.temperature
capteur 2   environment.outside.pressure   # read from the bus
`;

// What the fixture gives, in SI units: the names of the objects, then every
// value under the vessel (a notification by its state and message).
const NOMS = {
    'electrical.switches.1': 'Feux de pont',
    'electrical.switches.2': 'Plafonnier carré',
    'electrical.batteries.1': 'Servitude',
    'electrical.batteries.2': 'Moteur',
    'tanks.freshWater.1': 'Eau douce',
    'tidewell.tanks.2': 'Eaux grises',
    'tidewell.sensors.3': 'Pompe de cale',
};
const VALEURS = {
    'electrical.switches.1.state': false,
    'electrical.switches.1.voltage': 12.6,
    'electrical.switches.1.current': 0,
    'electrical.switches.2.state': true,
    'electrical.switches.2.dimmingLevel': 0.6,
    'electrical.switches.2.voltage': 12.5,
    'electrical.switches.2.current': 1.25,
    'electrical.batteries.1.voltage': 12.9,
    'electrical.batteries.1.current': -3.5,
    'electrical.batteries.1.temperature': 298.15,
    'electrical.batteries.1.capacity.stateOfCharge': 0.875,
    'electrical.batteries.1.capacity.stateOfHealth': 0.95,
    'electrical.batteries.1.capacity.timeRemaining': 37800,
    'electrical.batteries.2.voltage': 12.7,
    'electrical.batteries.2.capacity.stateOfCharge': 1,
    'tanks.freshWater.1.currentLevel': 0.8,
    'tanks.freshWater.1.capacity': 0.4,
    'tidewell.tanks.2.currentLevel': 0.25,
    'tidewell.tanks.2.capacity': 0.06,
    'environment.water.temperature': 291.4,
    'environment.outside.pressure': 101350,
    'tidewell.sensors.3.reading': 1,
    'tidewell.sensors.3.unit': '',
    'notifications.tidewell.1': { state: 'alarm', message: 'Batterie basse' },
    'notifications.tidewell.2': { state: 'normal', message: 'Cale' },
};
// A bus sensor's value keeps the date the bus last gave it.
const DATES = { 'environment.outside.pressure': '2026-01-02T03:04:05.000Z' };

// ------------------------------------------------------------------ results

const { cas, bilan } = commun.tableau_de_cas();
const { montrer, comparer } = commun;

const pause = (ms) => new Promise((resoudre) => setTimeout(resoudre, ms));

// ------------------------------------------------------------------ schemas

// The package's own tv4, with every schema of the standard registered: the
// hello and discovery schemas refer to its definitions.
const tv4 = schemaSk.getTv4();

// A message against one of the package's message schemas, unknown members
// banned as validateFull and validateDelta do.
function valider_message(message, schema) {
    const resultat = tv4.validateResult(message, require(`@signalk/signalk-schema/schemas/${schema}`), true, true);
    return [...erreurs_tv4(resultat.error ? [resultat.error] : []), ...(resultat.missing ?? []).map((m) => `schema missing: ${m}`)];
}

// tv4's errors, with the paths in the data and the alternatives of a oneOf.
function erreurs_tv4(erreurs, retrait = '') {
    return (erreurs ?? []).flatMap((e) => [
        `${retrait}${e.dataPath || '/'}: ${e.message} (schema ${e.schemaPath})`,
        ...erreurs_tv4(e.subErrors, `${retrait}  `),
    ]);
}

function valider_delta(delta) {
    const resultat = schemaSk.validateDelta(structuredClone(delta));
    return [...erreurs_tv4(resultat.errors), ...(resultat.missing ?? []).map((m) => `schema missing: ${m}`)];
}

// --------------------------------------------------------------- the model

const ISO_UTC = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?Z$/;

// A timestamp: ISO 8601 in UTC, and `attendu` when given, else about now
// (the time of the read).
function verifier_horodatage(problemes, quoi, horodatage, attendu) {
    if (typeof horodatage !== 'string' || !ISO_UTC.test(horodatage)) {
        problemes.push(`${quoi}: timestamp ${montrer(horodatage)} is not ISO 8601 UTC`);
    } else if (attendu !== undefined) {
        if (Date.parse(horodatage) !== Date.parse(attendu)) problemes.push(`${quoi}: timestamp ${horodatage} instead of ${attendu}`);
    } else if (Math.abs(Date.parse(horodatage) - Date.now()) > 60000) {
        problemes.push(`${quoi}: timestamp ${horodatage} is not the time of the read`);
    }
}

// On the stream (`delta`), a notification's value also carries the v2
// notifications API's "id" (a version 4 UUID) and "status", as the apps that
// find the API in the features read them there.
function valeur_egale(chemin, obtenue, attendue, delta = false) {
    if (typeof attendue === 'number')
        return typeof obtenue === 'number' && Math.abs(obtenue - attendue) <= 1e-9 * Math.max(1, Math.abs(attendue));
    if (chemin.startsWith('notifications.'))
        return obtenue !== null && typeof obtenue === 'object' && obtenue.state === attendue.state
            && obtenue.message === attendue.message && Array.isArray(obtenue.method)
            && isDeepStrictEqual(Object.keys(obtenue).sort(),
                (delta ? ['message', 'method', 'state', 'id', 'status'] : ['message', 'method', 'state']).sort())
            && (!delta || (/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(obtenue.id)
                && isDeepStrictEqual(obtenue.status, { silenced: false, acknowledged: false, canSilence: true,
                    canAcknowledge: true, canClear: false })));
    return isDeepStrictEqual(obtenue, attendue);
}

// The vessel's members by path: value leaves ({value, timestamp, $source}),
// the names of the objects, and anything of another shape.

function feuilles_du_navire(navire) {
    const valeurs = new Map();
    const noms = new Map();
    const autres = [];
    const parcourir = (objet, prefixe) => {
        for (const [cle, valeur] of Object.entries(objet)) {
            const chemin = prefixe ? `${prefixe}.${cle}` : cle;
            const estObjet = valeur !== null && typeof valeur === 'object' && !Array.isArray(valeur);
            if (cle === 'name' && prefixe && typeof valeur === 'string') noms.set(prefixe, valeur);
            else if (estObjet && 'value' in valeur) valeurs.set(chemin, valeur);
            else if (estObjet) parcourir(valeur, chemin);
            else autres.push(chemin);
        }
    };
    const { uuid, ...reste } = navire;
    parcourir(reste, '');
    return { valeurs, noms, autres };
}

// Checks the vessel's every member against the fixture.
function verifier_navire(problemes, navire) {
    if (navire?.uuid !== URN) problemes.push(`vessel uuid ${montrer(navire?.uuid)} instead of ${URN}`);
    const { valeurs, noms, autres } = feuilles_du_navire(navire ?? {});
    for (const chemin of autres) problemes.push(`${chemin}: neither a name nor a {value, timestamp, $source} leaf`);
    comparer(problemes, 'names', Object.fromEntries([...noms].sort()), Object.fromEntries(Object.entries(NOMS).sort()));
    for (const chemin of Object.keys(VALEURS)) {
        if (!valeurs.has(chemin)) problemes.push(`${chemin}: missing`);
    }
    for (const [chemin, feuille] of valeurs) {
        if (!(chemin in VALEURS)) {
            problemes.push(`${chemin}: not expected (${montrer(feuille)})`);
            continue;
        }
        // Every value but a notification carries its meta (checked by verifier_meta).
        const membres = ['$source', 'timestamp', 'value', ...(chemin.startsWith('notifications.') ? [] : ['meta'])];
        comparer(problemes, `${chemin} members`, Object.keys(feuille).sort(), membres.sort());
        if (!valeur_egale(chemin, feuille.value, VALEURS[chemin]))
            problemes.push(`${chemin}: value ${montrer(feuille.value)} instead of ${montrer(VALEURS[chemin])}`);
        if (feuille.$source !== SOURCE) problemes.push(`${chemin}: $source ${montrer(feuille.$source)}`);
        verifier_horodatage(problemes, chemin, feuille.timestamp, DATES[chemin]);
    }
}

// Without the read times, which differ from one request to the next.
function sans_horodatages(valeur) {
    if (Array.isArray(valeur)) return valeur.map(sans_horodatages);
    if (valeur === null || typeof valeur !== 'object') return valeur;
    return Object.fromEntries(Object.entries(valeur).filter(([cle]) => cle !== 'timestamp')
        .map(([cle, v]) => [cle, sans_horodatages(v)]));
}

// ------------------------------------------------------------------- HTTP

function envoyer(methode, chemin, { corps, jeton, entetes = {}, sansHote = false } = {}) {
    const headers = jeton ? { ...entetes, Authorization: `Bearer ${jeton}` } : entetes;
    return new Promise((resoudre, rejeter) => {
        const requete = http.request(
            { host: '127.0.0.1', port: PORT, method: methode, path: chemin, agent: false, headers, setHost: !sansHote },
            (reponse) => {
                const morceaux = [];
                reponse.on('data', (m) => morceaux.push(m));
                reponse.on('end', () => {
                    const texte = Buffer.concat(morceaux).toString('utf8');
                    let json;
                    try {
                        json = JSON.parse(texte);
                    } catch {
                        json = undefined;
                    }
                    resoudre({ statut: reponse.statusCode, type: reponse.headers['content-type'] ?? '', texte, json });
                });
            });
        requete.on('error', rejeter);
        if (corps !== undefined) requete.write(corps);
        requete.end();
    });
}

function verifier_json(problemes, quoi, reponse, statut) {
    if (reponse.statut !== statut) problemes.push(`${quoi}: status ${reponse.statut} instead of ${statut}, body ${reponse.texte.slice(0, 300)}`);
    if (!reponse.type.startsWith('application/json')) problemes.push(`${quoi}: Content-Type ${montrer(reponse.type)}`);
    if (reponse.json === undefined) problemes.push(`${quoi}: body is not JSON: ${reponse.texte.slice(0, 300)}`);
}

const chemin_rest = (cheminSk) => `/signalk/v1/api/vessels/self/${cheminSk.replaceAll('.', '/')}`;

// ----------------------------------------------------------------- stream

// One stream client: keeps every frame, checks every delta against the
// standard's schema and this vessel's context as it comes.
class Flux {
    constructor(requete = '', jeton) {
        this.messages = [];
        this.lus = 0;
        this.problemes = [];
        this.reveil = null;
        const headers = jeton ? { Authorization: `Bearer ${jeton}` } : {};
        this.socket = new WebSocket(`ws://localhost:${PORT}/signalk/v1/stream${requete}`, { headers });
        this.fermeture = new Promise((resoudre) => {
            this.socket.on('close', (code, raison) => {
                this.ferme = { code, raison: raison.toString() };
                this.reveil?.();
                resoudre(this.ferme);
            });
        });
        this.socket.on('error', (erreur) => this.problemes.push(`socket error: ${erreur.message}`));
        this.socket.on('message', (donnees) => {
            let message;
            try {
                message = JSON.parse(donnees.toString('utf8'));
            } catch {
                this.problemes.push(`frame is not JSON: ${donnees.toString('utf8').slice(0, 200)}`);
                return;
            }
            if (message && typeof message === 'object' && 'updates' in message) this.verifier_delta(message);
            this.messages.push(message);
            this.reveil?.();
        });
    }

    verifier_delta(delta) {
        const erreurs = valider_delta(delta);
        if (erreurs.length) this.problemes.push(`delta not valid: ${montrer(delta)}\n          ${erreurs.join('\n          ')}`);
        if (delta.context !== CONTEXTE) this.problemes.push(`delta context ${montrer(delta.context)} instead of ${CONTEXTE}`);
        for (const miseAJour of delta.updates ?? []) {
            if (miseAJour.$source !== SOURCE) this.problemes.push(`delta $source ${montrer(miseAJour.$source)}`);
            if (!ISO_UTC.test(miseAJour.timestamp ?? '')) this.problemes.push(`delta timestamp ${montrer(miseAJour.timestamp)}`);
        }
    }

    // The next frame, or null once `delai` ms went by or the socket closed.
    suivant(delai) {
        if (this.lus < this.messages.length) return Promise.resolve(this.messages[this.lus++]);
        if (this.ferme) return Promise.resolve(null);
        return new Promise((resoudre) => {
            const minuterie = setTimeout(() => {
                this.reveil = null;
                resoudre(null);
            }, delai);
            this.reveil = () => {
                clearTimeout(minuterie);
                this.reveil = null;
                resoudre(this.lus < this.messages.length ? this.messages[this.lus++] : null);
            };
        });
    }

    // The (path, value, timestamp) entries of the deltas that come within
    // `delai` ms, until `assez(entrees)` holds; other frames go to `autres`.
    async entrees(delai, assez = () => false, autres = []) {
        const fin = Date.now() + delai;
        const entrees = [];
        while (!assez(entrees)) {
            const reste = fin - Date.now();
            if (reste <= 0) break;
            const message = await this.suivant(reste);
            if (message === null) break;
            if (!message || !Array.isArray(message.updates)) {
                autres.push(message);
                continue;
            }
            for (const miseAJour of message.updates)
                for (const { path: chemin, value } of miseAJour.values ?? [])
                    entrees.push({ chemin, valeur: value, horodatage: miseAJour.timestamp });
        }
        return entrees;
    }

    // The answer to the request `id`, skipping deltas.
    async reponse(id, delai = 5000) {
        const fin = Date.now() + delai;
        for (;;) {
            const message = await this.suivant(fin - Date.now());
            if (message === null) return null;
            if (message?.requestId === id) return message;
        }
    }

    envoyer(objet) {
        this.socket.send(JSON.stringify(objet));
    }

    async fermer() {
        if (this.socket.readyState === WebSocket.OPEN || this.socket.readyState === WebSocket.CONNECTING) this.socket.close();
        await Promise.race([this.fermeture, pause(3000)]);
        if (this.socket.readyState !== WebSocket.CLOSED) this.socket.terminate();
    }
}

// Checks the hello, the stream's first frame.
async function verifier_hello(problemes, flux) {
    const hello = await flux.suivant(5000);
    if (hello === null) {
        problemes.push(`no hello (closed: ${montrer(flux.ferme)})`);
        return;
    }
    const erreurs = valider_message(hello, 'hello.json');
    if (erreurs.length) problemes.push(`hello not valid against hello.json: ${montrer(hello)}\n          ${erreurs.join('\n          ')}`);
    comparer(problemes, 'hello', { ...hello, timestamp: undefined },
        { name: SOURCE, version: VERSION_SK, self: CONTEXTE, roles: ['master', 'main'], timestamp: undefined });
    verifier_horodatage(problemes, 'hello', hello.timestamp);
}

// Checks that `entrees` hold every value of the model and nothing else
// (names may come with them); the last value of a path counts.
function verifier_entrees_completes(problemes, entrees) {
    const dernieres = new Map(entrees.map((e) => [e.chemin, e]));
    for (const chemin of Object.keys(VALEURS)) {
        const entree = dernieres.get(chemin);
        if (!entree) {
            problemes.push(`${chemin}: never came in a delta`);
            continue;
        }
        if (!valeur_egale(chemin, entree.valeur, VALEURS[chemin], true))
            problemes.push(`${chemin}: delta value ${montrer(entree.valeur)} instead of ${montrer(VALEURS[chemin])}`);
        if (DATES[chemin]) verifier_horodatage(problemes, `${chemin} in its delta`, entree.horodatage, DATES[chemin]);
    }
    for (const [chemin, entree] of dernieres) {
        if (chemin in VALEURS) continue;
        const objet = chemin.replace(/\.name$/, '');
        if (!chemin.endsWith('.name') || NOMS[objet] !== entree.valeur)
            problemes.push(`${chemin}: not expected in a delta (${montrer(entree.valeur)})`);
    }
}

const tout_recu = (entrees) => Object.keys(VALEURS).every((c) => entrees.some((e) => e.chemin === c));
const contient = (chemin, valeur) => (entrees) => entrees.some((e) => e.chemin === chemin && e.valeur === valeur);

// ------------------------------------------------------------------ writes

// [name, path under the vessel, value, status, [circuit, New_consigne] written]
// The same for the REST PUT and the stream's put.
const ECRITURES = [
    ['switch on', 'electrical.switches.1.state', true, 200, [1, 100]],
    ['switch off', 'electrical.switches.2.state', false, 200, [2, 0]],
    ['dimming level', 'electrical.switches.2.dimmingLevel', 0.37, 200, [2, 37]],
    ['dimming level 1', 'electrical.switches.2.dimmingLevel', 1, 200, [2, 100]],
    ['state as text', 'electrical.switches.1.state', 'on', 400],
    ['state as a number', 'electrical.switches.1.state', 1, 400],
    ['state null', 'electrical.switches.1.state', null, 400],
    ['dimming level above 1', 'electrical.switches.2.dimmingLevel', 1.5, 400],
    ['negative dimming level', 'electrical.switches.2.dimmingLevel', -0.1, 400],
    ['dimming level as text', 'electrical.switches.2.dimmingLevel', '0.5', 400],
    ['unknown circuit', 'electrical.switches.99.state', true, 404],
    ['battery voltage', 'electrical.batteries.1.voltage', 13, 405],
    ['switch name', 'electrical.switches.1.name', 'Feux', 405],
    ['switch voltage', 'electrical.switches.1.voltage', 12, 405],
];

function remettre_commandes() {
    commun.mariadb("UPDATE TB_Circuits SET New_consigne=NULL; UPDATE TB_Systeme SET Valeur='0' WHERE Nom='Synchro';", BASE);
}

// Checks what a write left in the database: the set-point of its circuit and
// the synchronisation request, or nothing at all.
function verifier_commande(problemes, quoi, ecrit) {
    const lignes = commun.mariadb("SELECT Cle_primaire, IFNULL(New_consigne, 'NULL') FROM TB_Circuits ORDER BY Cle_primaire;"
        + "SELECT Valeur FROM TB_Systeme WHERE Nom='Synchro';", BASE).trim().split('\n');
    const synchro = lignes.pop();
    const consignes = Object.fromEntries(lignes.map((l) => l.split('\t')));
    const attendues = { 1: 'NULL', 2: 'NULL' };
    if (ecrit) attendues[ecrit[0]] = String(ecrit[1]);
    comparer(problemes, `${quoi}: New_consigne by circuit`, consignes, attendues);
    comparer(problemes, `${quoi}: Synchro`, synchro, ecrit ? '1' : '0');
}

function verifier_etat_requete(problemes, quoi, etat, statut, id) {
    if (etat === null || typeof etat !== 'object') {
        problemes.push(`${quoi}: no request state (${montrer(etat)})`);
        return;
    }
    if (etat.state !== 'COMPLETED') problemes.push(`${quoi}: state ${montrer(etat.state)} instead of "COMPLETED"`);
    if (etat.statusCode !== statut) problemes.push(`${quoi}: statusCode ${montrer(etat.statusCode)} instead of ${statut} (${montrer(etat)})`);
    if (id !== undefined ? etat.requestId !== id : typeof etat.requestId !== 'string' || etat.requestId === '')
        problemes.push(`${quoi}: requestId ${montrer(etat.requestId)}${id !== undefined ? ` instead of ${id}` : ''}`);
    if (statut !== 200 && (typeof etat.message !== 'string' || etat.message === ''))
        problemes.push(`${quoi}: no message with status ${statut} (${montrer(etat)})`);
}

// ------------------------------------------------------------------- checks

async function verifier_decouverte() {
    // [Host header, expected host in the URLs, or null for a 400]
    const HOTES = [
        ['localhost:8080', 'localhost:8080'],
        ['bateau.local', 'bateau.local'],
        ['192.168.1.20:8080', '192.168.1.20:8080'],
        ['[::1]:8080', '[::1]:8080'],
        ['a b', null],
        ['evil.example/x', null],
        ['x"><script>', null],
        [undefined, null],
    ];
    for (const [hote, attendu] of HOTES) {
        await cas(`discovery, ${hote === undefined ? 'no Host header' : `Host ${montrer(hote)}`}`, async (problemes) => {
            const reponse = await envoyer('GET', '/signalk', hote === undefined ? { sansHote: true } : { entetes: { Host: hote } });
            if (attendu === null) {
                if (reponse.statut !== 400) problemes.push(`status ${reponse.statut} instead of 400, body ${reponse.texte.slice(0, 300)}`);
                return;
            }
            verifier_json(problemes, 'GET /signalk', reponse, 200);
            if (!reponse.json) return;
            const erreurs = valider_message(reponse.json, 'discovery.json');
            if (erreurs.length) problemes.push(`not valid against discovery.json:\n          ${erreurs.join('\n          ')}`);
            comparer(problemes, 'endpoints', reponse.json.endpoints, {
                v1: {
                    version: VERSION_SK,
                    'signalk-http': `http://${attendu}/signalk/v1/api/`,
                    'signalk-ws': `ws://${attendu}/signalk/v1/stream`,
                },
            });
            if (reponse.json.server?.id !== 'tidewell_api' || typeof reponse.json.server?.version !== 'string'
                || reponse.json.server.version === '')
                problemes.push(`server ${montrer(reponse.json.server)}`);
        });
    }
}

// Gives the full model read by REST.
async function verifier_modele() {
    let modele;
    await cas('full model: members, values, units, timestamps', async (problemes) => {
        const reponse = await envoyer('GET', '/signalk/v1/api/');
        verifier_json(problemes, 'GET /signalk/v1/api/', reponse, 200);
        modele = reponse.json;
        if (!modele) return;
        comparer(problemes, 'top-level members', Object.keys(modele).sort(), ['self', 'sources', 'vessels', 'version'].sort());
        comparer(problemes, 'version', modele.version, VERSION_SK);
        comparer(problemes, 'self', modele.self, CONTEXTE);
        comparer(problemes, 'vessels', Object.keys(modele.vessels ?? {}), [URN]);
        const source = modele.sources?.[SOURCE];
        if (typeof source?.label !== 'string' || typeof source?.type !== 'string')
            problemes.push(`sources.${SOURCE}: ${montrer(modele.sources)}`);
        verifier_navire(problemes, modele.vessels?.[URN]);
    });
    if (!modele) return null;

    await cas('full model against the standard schema (without switches and the tidewell branch)', (problemes) => {
        // The standard's schema bans what it does not know: the switches and
        // the service's own branch are checked by verifier_navire alone.
        const copie = structuredClone(modele);
        const navire = copie.vessels?.[URN] ?? {};
        delete navire.electrical?.switches;
        delete navire.tidewell;
        // validateFull lists the root's anyOf alternatives not taken
        // (aircraft, aton, sar) among its errors: "valid" decides.
        const resultat = schemaSk.validateFull(copie);
        if (!resultat.valid) {
            const erreurs = resultat.errors.filter((e) => !(e.dataPath === '' && e.schemaPath.startsWith('/anyOf/')));
            problemes.push(`validateFull:\n          ${erreurs_tv4(erreurs).join('\n          ')}`);
        }
        if (resultat.missing?.length) problemes.push(`schemas missing: ${resultat.missing.join(', ')}`);
    });

    // [name, path after /signalk/v1/api/, status, expected body from the full model]
    const navire = (m) => m.vessels[URN];
    const LECTURES = [
        ['vessel by self', 'vessels/self', 200, navire],
        ['vessel by its uuid', `vessels/${URN}`, 200, navire],
        ['electrical branch', 'vessels/self/electrical', 200, (m) => navire(m).electrical],
        ['a leaf', 'vessels/self/electrical/batteries/1/voltage', 200, (m) => navire(m).electrical.batteries['1'].voltage],
        ['a bare value', 'vessels/self/electrical/batteries/1/voltage/value', 200, () => 12.9],
        ['a boolean value', 'vessels/self/electrical/switches/2/state/value', 200, () => true],
        ['a name', 'vessels/self/electrical/batteries/1/name', 200, () => 'Servitude'],
        ['a notification', 'vessels/self/notifications/tidewell/1', 200, (m) => navire(m).notifications.tidewell['1']],
        ['self', 'self', 200, () => CONTEXTE],
        ['sources', 'sources', 200, (m) => m.sources],
        ['unknown branch', 'vessels/self/propulsion', 404],
        ['unknown battery', 'vessels/self/electrical/batteries/9', 404],
        ['below a bare value', 'vessels/self/electrical/batteries/1/voltage/value/x', 404],
        ['another vessel', 'vessels/urn:mrn:signalk:uuid:00000000-0000-4000-8000-000000000000', 404],
        ['aircraft', 'aircraft', 404],
    ];
    for (const [nom, chemin, statut, attendu] of LECTURES) {
        await cas(`GET /signalk/v1/api/${chemin} (${nom})`, async (problemes) => {
            const reponse = await envoyer('GET', `/signalk/v1/api/${chemin}`);
            if (!attendu) {
                if (reponse.statut !== statut) problemes.push(`status ${reponse.statut} instead of ${statut}, body ${reponse.texte.slice(0, 300)}`);
                return;
            }
            verifier_json(problemes, 'answer', reponse, statut);
            comparer(problemes, 'body (read times aside)', sans_horodatages(reponse.json), sans_horodatages(attendu(modele)));
        });
    }
    return modele;
}

async function verifier_flux() {
    // The stream's subscribe query: every value at once, then changes only.
    for (const requete of ['', '?subscribe=self', '?subscribe=all']) {
        await cas(`stream ${montrer(requete)}: hello, every value, then changes only`, async (problemes) => {
            const flux = new Flux(requete);
            try {
                await verifier_hello(problemes, flux);
                const entrees = await flux.entrees(5000, tout_recu);
                verifier_entrees_completes(problemes, entrees);
                if (!tout_recu(entrees)) return;
                const calme = await flux.entrees(3 * PERIODE_MS);
                if (calme.length) problemes.push(`deltas without any change: ${montrer(calme)}`);
                if (requete !== '') return;
                // One change: its path alone comes, within a few periods.
                commun.mariadb('UPDATE TB_Batteries SET Tension=13.05 WHERE Cle_primaire=2', BASE);
                try {
                    const apres = await flux.entrees(5000, contient('electrical.batteries.2.voltage', 13.05));
                    if (!contient('electrical.batteries.2.voltage', 13.05)(apres))
                        problemes.push(`no delta with electrical.batteries.2.voltage = 13.05 after the update (got ${montrer(apres)})`);
                    apres.push(...await flux.entrees(3 * PERIODE_MS));
                    const autres = apres.filter((e) => e.chemin !== 'electrical.batteries.2.voltage');
                    if (autres.length) problemes.push(`unchanged values sent again: ${montrer(autres)}`);
                } finally {
                    // Back to the fixture's value, read before the next stream
                    // starts from the feed's last reads.
                    commun.mariadb('UPDATE TB_Batteries SET Tension=12.7 WHERE Cle_primaire=2', BASE);
                    await flux.entrees(5000, contient('electrical.batteries.2.voltage', 12.7));
                }
            } finally {
                await flux.fermer();
                problemes.push(...flux.problemes);
            }
        });
    }

    await cas('stream with an unknown subscribe word: closed as a policy violation', async (problemes) => {
        const flux = new Flux('?subscribe=tout');
        const fermeture = await Promise.race([flux.fermeture, pause(5000).then(() => null)]);
        if (fermeture?.code !== 1008) problemes.push(`close ${montrer(fermeture)} instead of code 1008`);
        const deltas = flux.messages.filter((m) => m && 'updates' in m);
        if (deltas.length) problemes.push(`deltas before the close: ${montrer(deltas)}`);
        await flux.fermer();
    });

    await cas('stream subscribe=none: subscribe, change, unsubscribe', async (problemes) => {
        const flux = new Flux('?subscribe=none');
        try {
            await verifier_hello(problemes, flux);
            const rien = await flux.entrees(3 * PERIODE_MS);
            if (rien.length) problemes.push(`deltas before any subscription: ${montrer(rien)}`);

            flux.envoyer({ context: 'vessels.self', subscribe: [{ path: 'electrical.batteries.*', policy: 'instant' }] });
            const batteries = Object.keys(VALEURS).filter((c) => c.startsWith('electrical.batteries.'));
            const assez = (entrees) => batteries.every((c) => entrees.some((e) => e.chemin === c));
            const initiales = await flux.entrees(5000, assez);
            if (!assez(initiales)) problemes.push(`after subscribing to electrical.batteries.*, not every battery value came: ${montrer(initiales)}`);
            const horsMotif = initiales.filter((e) => !e.chemin.startsWith('electrical.batteries.'));
            if (horsMotif.length) problemes.push(`paths outside electrical.batteries.*: ${montrer(horsMotif)}`);

            commun.mariadb('UPDATE TB_Batteries SET Tension=12.95 WHERE Cle_primaire=1; UPDATE TB_Circuits SET Tension=12.2 WHERE Cle_primaire=1', BASE);
            const changes = await flux.entrees(5000, contient('electrical.batteries.1.voltage', 12.95));
            if (!contient('electrical.batteries.1.voltage', 12.95)(changes))
                problemes.push(`no delta with electrical.batteries.1.voltage = 12.95 (got ${montrer(changes)})`);
            changes.push(...await flux.entrees(3 * PERIODE_MS));
            const autres = changes.filter((e) => e.chemin !== 'electrical.batteries.1.voltage');
            if (autres.length) problemes.push(`paths not subscribed or not changed: ${montrer(autres)}`);

            flux.envoyer({ context: '*', unsubscribe: [{ path: '*' }] });
            await flux.entrees(2 * PERIODE_MS);
            commun.mariadb('UPDATE TB_Batteries SET Tension=12.8 WHERE Cle_primaire=1', BASE);
            const apres = await flux.entrees(5 * PERIODE_MS);
            if (apres.length) problemes.push(`deltas after unsubscribing from everything: ${montrer(apres)}`);
        } finally {
            commun.mariadb('UPDATE TB_Batteries SET Tension=12.9 WHERE Cle_primaire=1; UPDATE TB_Circuits SET Tension=12.6 WHERE Cle_primaire=1', BASE);
            await flux.fermer();
            problemes.push(...flux.problemes);
        }
    });

    // [policy, whether an unchanged value goes out again]; 1.5 s at a 300 ms period.
    const POLITIQUES = [['instant', false], ['ideal', true], ['fixed', true]];
    for (const [politique, repete] of POLITIQUES) {
        await cas(`stream subscription with policy ${politique}`, async (problemes) => {
            const flux = new Flux('?subscribe=none');
            try {
                await verifier_hello(problemes, flux);
                const chemin = 'electrical.switches.2.dimmingLevel';
                flux.envoyer({ context: CONTEXTE, subscribe: [{ path: chemin, period: 300, policy: politique, minPeriod: 0 }] });
                const entrees = await flux.entrees(1500);
                const horsChemin = entrees.filter((e) => e.chemin !== chemin);
                if (horsChemin.length) problemes.push(`other paths: ${montrer(horsChemin)}`);
                const envois = entrees.length - horsChemin.length;
                if (repete ? envois < 2 : envois !== 1)
                    problemes.push(`${chemin} came ${envois} times in 1.5 s (expected ${repete ? 'at least 2' : 'once'})`);
            } finally {
                await flux.fermer();
                problemes.push(...flux.problemes);
            }
        });
    }
}

async function verifier_ecritures() {
    for (const [nom, chemin, valeur, statut, ecrit] of ECRITURES) {
        await cas(`REST PUT ${chemin} ${montrer(valeur)} (${nom})`, async (problemes) => {
            remettre_commandes();
            const reponse = await envoyer('PUT', chemin_rest(chemin), {
                corps: JSON.stringify({ value: valeur }),
                entetes: { 'Content-Type': 'application/json' },
            });
            verifier_json(problemes, 'answer', reponse, statut);
            verifier_etat_requete(problemes, 'answer', reponse.json ?? null, statut);
            verifier_commande(problemes, 'database', ecrit);
        });
    }
    // [name, body] of REST PUTs refused before the path is looked at.
    const CORPS = [['body not JSON', 'value=true'], ['body without value', '{"valeur": true}'], ['bare value', 'true']];
    for (const [nom, corps] of CORPS) {
        await cas(`REST PUT electrical.switches.1.state, ${nom}`, async (problemes) => {
            remettre_commandes();
            const reponse = await envoyer('PUT', chemin_rest('electrical.switches.1.state'), { corps });
            verifier_json(problemes, 'answer', reponse, 400);
            verifier_etat_requete(problemes, 'answer', reponse.json ?? null, 400);
            verifier_commande(problemes, 'database', undefined);
        });
    }

    await cas('stream put: every case of the REST table', async (problemes) => {
        const flux = new Flux('?subscribe=none');
        try {
            await verifier_hello(problemes, flux);
            for (const [nom, chemin, valeur, statut, ecrit] of ECRITURES) {
                remettre_commandes();
                const id = `put-${randomBytes(4).toString('hex')}`;
                flux.envoyer({ context: 'vessels.self', requestId: id, put: { path: chemin, value: valeur } });
                const etat = await flux.reponse(id);
                verifier_etat_requete(problemes, `${nom} (${chemin} ${montrer(valeur)})`, etat, statut, id);
                verifier_commande(problemes, `${nom}: database`, ecrit);
            }
        } finally {
            await flux.fermer();
            problemes.push(...flux.problemes);
        }
    });
}

// The standard's client library, found through discovery as an app would
// without mDNS.
async function verifier_client() {
    await cas('@signalk/client: connect, read, subscribe, switch', async (problemes) => {
        const decouverte = await envoyer('GET', '/signalk', { entetes: { Host: `localhost:${PORT}` } });
        const adresse = new URL(decouverte.json?.endpoints?.v1?.['signalk-ws'] ?? 'ws://invalid');
        const client = new Client({
            hostname: adresse.hostname,
            port: Number(adresse.port),
            useTLS: false,
            reconnect: false,
            autoConnect: false,
            notifications: true,
            deltaStreamBehaviour: 'none',
        });
        const notifications = [];
        const deltas = [];
        const erreurs = [];
        client.on('notification', (n) => notifications.push(n));
        client.on('delta', (d) => deltas.push(d));
        client.on('error', (e) => erreurs.push(e.message ?? String(e)));
        const soi = new Promise((resoudre) => client.on('self', resoudre));
        const attendre = async (condition, delai, quoi) => {
            const fin = Date.now() + delai;
            while (!condition()) {
                if (Date.now() > fin) {
                    problemes.push(`timed out waiting for ${quoi}`);
                    return false;
                }
                await pause(50);
            }
            return true;
        };
        try {
            await Promise.race([client.connect(), pause(5000).then(() => { throw new Error('connect() timed out'); })]);
            const moi = await Promise.race([soi, pause(5000).then(() => null)]);
            comparer(problemes, 'self from the hello', moi, CONTEXTE);
            comparer(problemes, 'client.self', client.self, CONTEXTE);

            const api = await client.API();
            const modele = await api.get('/');
            verifier_navire(problemes, modele?.vessels?.[URN]);
            comparer(problemes, 'api.self("/electrical/batteries/1/voltage/value")',
                await api.self('/electrical/batteries/1/voltage/value'), 12.9);
            comparer(problemes, 'api.mrn()', await api.mrn(), CONTEXTE);

            // The library reads the notifications at connection and subscribes to them.
            await attendre(() => notifications.some((n) => n.path === 'tidewell.1'), 5000, 'notification tidewell.1');
            const alarme = notifications.find((n) => n.path === 'tidewell.1');
            if (alarme && (alarme.state !== 'alarm' || alarme.message !== 'Batterie basse'))
                problemes.push(`notification tidewell.1: ${montrer(alarme)}`);

            const vu = (test) => () => deltas.some((d) => d.updates.some((u) => (u.values ?? []).some(test)));
            // An alarm raised, then back to normal, on its subscription to notifications.*.
            commun.mariadb('UPDATE TB_Events SET Etat_test=1 WHERE Cle_primaire=2', BASE);
            await attendre(vu((e) => e.path === 'notifications.tidewell.2' && e.value?.state === 'alarm'), 5000,
                'a delta event raising notifications.tidewell.2');
            commun.mariadb('UPDATE TB_Events SET Etat_test=0 WHERE Cle_primaire=2', BASE);
            await attendre(vu((e) => e.path === 'notifications.tidewell.2' && e.value?.state === 'normal'), 5000,
                'a delta event with notifications.tidewell.2 back to normal');

            client.subscribe({ context: 'vessels.self', subscribe: [{ path: 'electrical.batteries.1.voltage', policy: 'instant' }] });
            const valeur = (v) => vu((e) => e.path === 'electrical.batteries.1.voltage' && e.value === v);
            await attendre(valeur(12.9), 5000, 'the subscribed value in a delta event');
            commun.mariadb('UPDATE TB_Batteries SET Tension=13.2 WHERE Cle_primaire=1', BASE);
            await attendre(valeur(13.2), 5000, 'a delta event with electrical.batteries.1.voltage = 13.2');

            remettre_commandes();
            const etat = await api.put('/vessels/self/electrical/switches/1/state', { value: true });
            verifier_etat_requete(problemes, 'api.put', etat, 200);
            verifier_commande(problemes, 'after api.put', [1, 100]);

            remettre_commandes();
            const requete = client.request('gradateur', {
                context: 'vessels.self',
                put: { path: 'electrical.switches.2.dimmingLevel', value: 0.5 },
            });
            const reponse = new Promise((resoudre) => requete.on('response', resoudre));
            requete.send();
            const recue = await Promise.race([reponse, pause(5000).then(() => null)]);
            verifier_etat_requete(problemes, 'client.request put', recue, 200, requete.getRequestId());
            verifier_commande(problemes, 'after client.request put', [2, 50]);

            for (const delta of deltas) {
                const erreursDelta = valider_delta(delta);
                if (erreursDelta.length) problemes.push(`delta event not valid: ${erreursDelta.join('; ')}`);
            }
            if (erreurs.length) problemes.push(`client errors: ${erreurs.join('; ')}`);
        } finally {
            commun.mariadb('UPDATE TB_Batteries SET Tension=12.9 WHERE Cle_primaire=1; UPDATE TB_Events SET Etat_test=0 WHERE Cle_primaire=2', BASE);
            const fin = new Promise((resoudre) => client.on('disconnect', resoudre));
            client.disconnect();
            await Promise.race([fin, pause(3000)]);
        }
    });
}

async function verifier_jetons(jetons) {
    await cas('tokens: discovery open, model closed without a token', async (problemes) => {
        const decouverte = await envoyer('GET', '/signalk', { entetes: { Host: 'localhost' } });
        if (decouverte.statut !== 200) problemes.push(`GET /signalk without a token: status ${decouverte.statut}`);
        const sans = await envoyer('GET', '/signalk/v1/api/');
        if (sans.statut !== 401) problemes.push(`GET /signalk/v1/api/ without a token: status ${sans.statut} instead of 401`);
        const lecture = await envoyer('GET', '/signalk/v1/api/vessels/self', { jeton: jetons.lecture });
        if (lecture.statut !== 200) problemes.push(`GET /signalk/v1/api/vessels/self with a read token: status ${lecture.statut}`);
    });

    // [name, token, status]
    const PUTS = [['no token', undefined, 401], ['read token', jetons.lecture, 403], ['command token', jetons.commande, 200]];
    for (const [nom, jeton, statut] of PUTS) {
        await cas(`tokens: REST PUT with ${nom}`, async (problemes) => {
            remettre_commandes();
            const reponse = await envoyer('PUT', chemin_rest('electrical.switches.1.state'), { corps: '{"value": true}', jeton });
            if (reponse.statut !== statut) problemes.push(`status ${reponse.statut} instead of ${statut}, body ${reponse.texte.slice(0, 300)}`);
            verifier_commande(problemes, 'database', statut === 200 ? [1, 100] : undefined);
        });
    }

    for (const [nom, jeton] of [['no token', undefined], ['an unknown token', 'x'.repeat(40)]]) {
        await cas(`tokens: stream with ${nom} closed`, async (problemes) => {
            const flux = new Flux('', jeton);
            const fermeture = await Promise.race([flux.fermeture, pause(5000).then(() => null)]);
            if (fermeture?.code !== 1008) problemes.push(`close ${montrer(fermeture)} instead of code 1008`);
            if (flux.messages.length) problemes.push(`frames before the close: ${montrer(flux.messages)}`);
            await flux.fermer();
        });
    }

    // [name, token, status of a put]
    const FLUX = [['read token', jetons.lecture, 403], ['command token', jetons.commande, 200]];
    for (const [nom, jeton, statut] of FLUX) {
        await cas(`tokens: stream with a ${nom}, put answers ${statut}`, async (problemes) => {
            const flux = new Flux('?subscribe=none', jeton);
            try {
                await verifier_hello(problemes, flux);
                remettre_commandes();
                const id = `jeton-${randomBytes(4).toString('hex')}`;
                flux.envoyer({ context: 'vessels.self', requestId: id, put: { path: 'electrical.switches.1.state', value: true } });
                verifier_etat_requete(problemes, 'put', await flux.reponse(id), statut, id);
                verifier_commande(problemes, 'database', statut === 200 ? [1, 100] : undefined);
            } finally {
                await flux.fermer();
                problemes.push(...flux.problemes);
            }
        });
    }
}

// -------------------------------------------------------------------- run

// ------------------------------------------------- what Signal K apps ask

const SEMVER = /^\d+\.\d+\.\d+$/;

// The schema's metadata for a path under the vessel, "*" and "RegExp" each
// one word of it: the library's own lookup lets "*" run over several words,
// so that every element's "name" would be the vessel's.
const MOTIFS_SCHEMA = Object.entries(schemaSk.metadata).map(([cle, meta]) => [
    new RegExp(`^${cle.split('/').map((m) => (m === '*' || m === 'RegExp' ? '[^/]+' : m)).join('/')}$`), meta]);
function meta_du_schema(chemin) {
    const cible = `/vessels/${URN}/${chemin.replaceAll('.', '/')}`;
    const meta = MOTIFS_SCHEMA.find(([motif]) => motif.test(cible))?.[1];
    return meta && Object.keys(meta).length ? meta : undefined;
}

// Every path the fixture serves, names and notifications included.
const CHEMINS = [...Object.keys(VALEURS), ...Object.keys(NOMS).map((element) => `${element}.name`)];

// A meta object: valid by the standard's schema, SI units as the schema
// gives them for the path where it knows it, and its description too where
// the schema has one of its own.
function verifier_meta(problemes, chemin, meta) {
    const schemaMeta = { $ref: `${require('@signalk/signalk-schema/schemas/definitions.json').id.replace(/#$/, '')}#/definitions/meta` };
    const resultat = tv4.validateResult(meta, schemaMeta, true, true);
    const erreurs = [...erreurs_tv4(resultat.error ? [resultat.error] : []), ...(resultat.missing ?? []).map((m) => `schema missing: ${m}`)];
    if (erreurs.length) problemes.push(`${chemin}: meta not valid: ${montrer(meta)}\n          ${erreurs.join('\n          ')}`);
    const schema = meta_du_schema(chemin);
    if (schema?.units && meta.units !== schema.units)
        problemes.push(`${chemin}: meta units ${montrer(meta.units)} instead of the schema's ${schema.units}`);
    if (schema?.description && !schema.description.startsWith('Data should be') && meta.description !== schema.description)
        problemes.push(`${chemin}: meta description ${montrer(meta.description)} instead of the schema's ${montrer(schema.description)}`);
    if (typeof meta.displayName !== 'string' || meta.displayName === '') problemes.push(`${chemin}: no displayName`);
}

const UNITES = {
    'electrical.batteries.1.voltage': 'V',
    'electrical.batteries.1.current': 'A',
    'electrical.batteries.1.temperature': 'K',
    'electrical.batteries.1.capacity.stateOfCharge': 'ratio',
    'electrical.switches.2.dimmingLevel': 'ratio',
    'tanks.freshWater.1.capacity': 'm3',
    'environment.water.temperature': 'K',
    'environment.outside.pressure': 'Pa',
    'tidewell.tanks.2.currentLevel': 'ratio',
};

async function verifier_compatibilite() {
    await cas('discovery at /signalk/: the same document, a semver server version', async (problemes) => {
        const avec = await envoyer('GET', '/signalk/');
        const sans = await envoyer('GET', '/signalk');
        verifier_json(problemes, 'GET /signalk/', avec, 200);
        comparer(problemes, '/signalk/ and /signalk', avec.texte, sans.texte);
        const erreurs = valider_message(avec.json ?? {}, 'discovery.json');
        if (erreurs.length) problemes.push(`not valid against discovery.json:\n          ${erreurs.join('\n          ')}`);
        if (!SEMVER.test(avec.json?.server?.version)) problemes.push(`server.version ${montrer(avec.json?.server?.version)} is not semver`);
    });

    // [path, expected body or a check of it]
    const DEMANDES = [
        ['/skServer/loginStatus', {
            status: 'notLoggedIn', readOnlyAccess: false, authenticationRequired: false,
            allowNewUserRegistration: false, allowDeviceAccessRequests: false, securityWasEnabled: false,
        }],
        ['/plugins', []],
        ['/signalk/v1/unitpreferences/active', (problemes, corps) => {
            for (const champ of ['version', 'name', 'description'])
                if (typeof corps?.[champ] !== 'string') problemes.push(`${champ}: ${montrer(corps?.[champ])}`);
            const bases = new Set(Object.values(corps?.categories ?? {}).map((c) => c.baseUnit));
            for (const [chemin, unite] of Object.entries(UNITES))
                if (!bases.has(unite)) problemes.push(`no category for ${unite} (${chemin})`);
        }],
    ];
    for (const [chemin, attendu] of DEMANDES) {
        await cas(`GET ${chemin}`, async (problemes) => {
            const reponse = await envoyer('GET', chemin);
            verifier_json(problemes, chemin, reponse, 200);
            if (typeof attendu === 'function') attendu(problemes, reponse.json);
            else comparer(problemes, 'body', reponse.json, attendu);
        });
    }

    let modele;
    await cas('meta of every value in the model, valid and with the schema\'s units', async (problemes) => {
        modele = (await envoyer('GET', '/signalk/v1/api/')).json;
        const { valeurs } = feuilles_du_navire(modele?.vessels?.[URN] ?? {});
        for (const [chemin, feuille] of valeurs) {
            if (chemin.startsWith('notifications.')) continue;
            if (!feuille.meta) {
                problemes.push(`${chemin}: no meta`);
                continue;
            }
            verifier_meta(problemes, chemin, feuille.meta);
        }
        for (const [chemin, unite] of Object.entries(UNITES))
            comparer(problemes, `${chemin} units`, valeurs.get(chemin)?.meta?.units, unite);
    });

    for (const [chemin] of Object.entries(UNITES)) {
        await cas(`GET .../${chemin.replaceAll('.', '/')}/meta/ (as Instrumentpanel asks it)`, async (problemes) => {
            const url = `/signalk/v1/api/vessels/self/${chemin.replaceAll('.', '/')}/meta`;
            for (const fin of ['', '/']) {
                const reponse = await envoyer('GET', url + fin);
                verifier_json(problemes, url + fin, reponse, 200);
                comparer(problemes, `${url + fin} body`, reponse.json, modele?.vessels?.[URN] && feuilles_du_navire(modele.vessels[URN]).valeurs.get(chemin)?.meta);
            }
        });
    }

    // Every path has its meta over HTTP, even where the model has no room
    // for it (a name, a notification); a notification's is its alarm's.
    const metasHttp = new Map();
    await cas('GET .../<path>/meta/ for every path served, names and notifications too; 404 elsewhere', async (problemes) => {
        const { valeurs } = feuilles_du_navire(modele?.vessels?.[URN] ?? {});
        for (const chemin of CHEMINS) {
            const url = `/signalk/v1/api/vessels/self/${chemin.replaceAll('.', '/')}/meta/`;
            const reponse = await envoyer('GET', url);
            verifier_json(problemes, url, reponse, 200);
            if (reponse.statut !== 200) continue;
            metasHttp.set(chemin, reponse.json);
            verifier_meta(problemes, chemin, reponse.json);
            if (valeurs.get(chemin)?.meta) comparer(problemes, `${url} body`, reponse.json, valeurs.get(chemin).meta);
            if (reponse.json?.units !== undefined && typeof VALEURS[chemin] !== 'number')
                problemes.push(`${url}: units ${montrer(reponse.json.units)} for a value that is no number`);
            if (chemin.startsWith('notifications.'))
                comparer(problemes, `${url} displayName`, reponse.json?.displayName, VALEURS[chemin].message);
        }
        for (const chemin of ['electrical.batteries.1.unknown', 'electrical.batteries.9.name', 'notifications.tidewell.9']) {
            const url = `/signalk/v1/api/vessels/self/${chemin.replaceAll('.', '/')}/meta/`;
            comparer(problemes, `GET ${url} status`, (await envoyer('GET', url)).statut, 404);
        }
    });

    await cas('stream sendMeta=all: each path\'s meta once, with its first value, deltas valid', async (problemes) => {
        const flux = new Flux('?subscribe=self&sendMeta=all');
        try {
            await verifier_hello(problemes, flux);
            const metas = new Map();
            const fin = Date.now() + 5000;
            while (Date.now() < fin && metas.size < CHEMINS.length) {
                const delta = await flux.suivant(fin - Date.now());
                if (delta === null) break;
                const erreurs = valider_delta(delta);
                if (erreurs.length) problemes.push(`delta not valid: ${montrer(delta)}\n          ${erreurs.join('\n          ')}`);
                for (const maj of delta.updates ?? []) {
                    const valeurs = new Set((maj.values ?? []).map((v) => v.path));
                    for (const { path: chemin, value } of maj.meta ?? []) {
                        if (metas.has(chemin)) problemes.push(`${chemin}: meta sent twice`);
                        if (!valeurs.has(chemin)) problemes.push(`${chemin}: meta without its value`);
                        metas.set(chemin, value);
                        verifier_meta(problemes, chemin, value);
                    }
                }
            }
            for (const chemin of CHEMINS) {
                if (!metas.has(chemin)) problemes.push(`${chemin}: no meta in the stream`);
                else if (metasHttp.has(chemin)) comparer(problemes, `${chemin} meta in the stream`, metas.get(chemin), metasHttp.get(chemin));
            }
            for (const [chemin, unite] of Object.entries(UNITES)) comparer(problemes, `${chemin} units in the stream`, metas.get(chemin)?.units, unite);
        } finally {
            await flux.fermer();
        }
    });

    await cas('stream: Freeboard-SK\'s subscribe messages are taken', async (problemes) => {
        const flux = new Flux('?subscribe=none');
        try {
            await verifier_hello(problemes, flux);
            const fixe = (path) => ({ path, period: 1000, policy: 'fixed' });
            flux.envoyer({ context: 'vessels.*', subscribe: ['', 'name', 'navigation.*', 'electrical.*'].map(fixe) });
            flux.envoyer({ context: 'vessels.self', subscribe: [{ path: 'notifications.*', period: 1000 }] });
            flux.envoyer({ context: 'atons.*', subscribe: [{ path: '*', period: 60000 }] });
            const autres = [];
            const entrees = await flux.entrees(5000, (e) => contient('electrical.batteries.1.voltage', 12.9)(e)
                && e.some((x) => x.chemin.startsWith('notifications.')), autres);
            if (!contient('electrical.batteries.1.voltage', 12.9)(entrees)) problemes.push('no electrical values');
            if (!entrees.some((x) => x.chemin.startsWith('notifications.'))) problemes.push('no notifications');
            for (const autre of autres) problemes.push(`unexpected frame ${montrer(autre)}`);
        } finally {
            await flux.fermer();
        }
    });
}

// With a tokens file: the login status says a token is needed, and stays
// open; who presents a valid one is logged in.
async function verifier_etat_connexion(jetons) {
    // [name, token, status, userLevel]
    const ETATS = [['no token', undefined, 'notLoggedIn'], ['an unknown token', 'x'.repeat(40), 'notLoggedIn'],
        ['a read token', jetons.lecture, 'loggedIn', 'readonly'], ['a command token', jetons.commande, 'loggedIn', 'readwrite']];
    for (const [nom, jeton, statut, niveau] of ETATS) {
        await cas(`tokens: /skServer/loginStatus with ${nom}`, async (problemes) => {
            const reponse = await envoyer('GET', '/skServer/loginStatus', { jeton });
            verifier_json(problemes, 'loginStatus', reponse, 200);
            comparer(problemes, 'status', reponse.json?.status, statut);
            comparer(problemes, 'authenticationRequired', reponse.json?.authenticationRequired, true);
            comparer(problemes, 'userLevel', reponse.json?.userLevel, niveau);
        });
    }
}

async function principal() {
    commun.preparer_base({ ...IDENTITE, schema: options.schema, fixture: options.fixture });
    const dossier = fs.mkdtempSync(path.join(os.tmpdir(), 'tidewell-signalk-'));
    const fichierCarte = path.join(dossier, 'carte');
    fs.writeFileSync(fichierCarte, CARTE);
    const jetons = { lecture: randomBytes(24).toString('hex'), commande: randomBytes(24).toString('hex') };
    const fichierJetons = path.join(dossier, 'jetons');
    fs.writeFileSync(fichierJetons, Object.entries(jetons).map(([portee, jeton]) => `${portee} ${jeton} signalk\n`).join(''),
        { mode: 0o600 });
    const env = { TIDEWELL_SIGNALK_MAP: fichierCarte, TIDEWELL_SIGNALK_UUID: UUID, TIDEWELL_FEED_PERIOD_MS: String(PERIODE_MS) };
    const demarrer = (fichier) => commun.demarrer_service({ ...IDENTITE, executable: options.executable, fichierJetons: fichier, env });

    try {
        // Open access first, then once with a tokens file.
        let service = await demarrer(undefined);
        try {
            await verifier_decouverte();
            await verifier_modele();
            await verifier_flux();
            await verifier_ecritures();
            await verifier_client();
            await verifier_compatibilite();
        } finally {
            await commun.arreter_service(service);
        }
        service = await demarrer(fichierJetons);
        try {
            await verifier_jetons(jetons);
            await verifier_etat_connexion(jetons);
        } finally {
            await commun.arreter_service(service);
        }
    } finally {
        fs.rmSync(dossier, { recursive: true, force: true });
    }

    return bilan();
}

principal().then((code) => process.exit(code), (erreur) => {
    console.error(erreur.stack ?? String(erreur));
    process.exit(1);
});
