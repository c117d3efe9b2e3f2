// Contract check: runs the built tidewell_api on port 8080 against a database
// of its own (schema + a small fixture) on the private MariaDB, sends good and
// bad requests to every route, and checks each answer's status, headers and
// body against docs/openapi.yaml. Also fails when the description lists a
// status that no request here produced, so neither side can drift unseen.
//
//   node contrat.mjs --executable PATH --schema PATH --fixture PATH
//                    --description PATH --archives DIR
// MYSQL_UNIX_PORT must point at the private server (user root, no password).

import SwaggerParser from '@apidevtools/swagger-parser';
import Ajv2020 from 'ajv/dist/2020.js';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import * as commun from '../support/service.mjs';

const options = commun.lire_options(['executable', 'schema', 'fixture', 'description', 'archives']);

const PORT = 8080;
const BASE = 'tidewell_contrat';
const UTILISATEUR = 'tidewell_contrat';
const MOT_DE_PASSE = randomBytes(12).toString('hex');
const METHODES = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];

// ---------------------------------------------------------------- database

const mariadb = (sql, base) => commun.mariadb(sql, base);
const IDENTITE = { base: BASE, utilisateur: UTILISATEUR, motDePasse: MOT_DE_PASSE };

function preparer_base() {
    commun.preparer_base({ ...IDENTITE, schema: options.schema, fixture: options.fixture });
}

// Runs `envoi` while `table` is renamed away, so the statements reading it fail.
async function sans_table(table, envoi) {
    mariadb(`RENAME TABLE ${table} TO ${table}_absente`, BASE);
    try {
        return await envoi();
    } finally {
        mariadb(`RENAME TABLE ${table}_absente TO ${table}`, BASE);
    }
}

// ----------------------------------------------------------------- service

// The vessel's Signal K identity, fixed so that its paths can be asked for.
const UUID_NAVIRE = '0f8c3c1e-5b7a-4d2e-9a61-3c4b5d6e7f80';
const NAVIRE = `urn:mrn:signalk:uuid:${UUID_NAVIRE}`;

// The Signal K web apps directory, with one app (made in principal()).
let dossierApplis;
const PAQUET_APPLI = {
    name: '@essai/cadran', version: '1.2.3', description: 'essai', keywords: ['signalk-webapp'],
    signalk: { displayName: 'Cadran', appIcon: 'icone.png' }, main: 'index.js',
};

function demarrer_service(fichierJetons) {
    return commun.demarrer_service({ ...IDENTITE, executable: options.executable, fichierJetons,
                                     env: { TIDEWELL_SIGNALK_UUID: UUID_NAVIRE, TIDEWELL_WEBAPPS_DIR: dossierApplis } });
}

const arreter_service = commun.arreter_service;

// A Host among `entetes` replaces Node's own, even empty; null sends none.
function envoyer(methode, chemin, corps, jeton, entetes = {}) {
    const setHost = !('Host' in entetes);
    const headers = Object.fromEntries(Object.entries(jeton ? { ...entetes, Authorization: `Bearer ${jeton}` } : entetes)
        .filter(([, valeur]) => valeur !== null));
    return new Promise((resoudre, rejeter) => {
        const requete = http.request(
            { host: '127.0.0.1', port: PORT, method: methode, path: chemin, agent: false, headers, setHost },
            (reponse) => {
                const morceaux = [];
                reponse.on('data', (m) => morceaux.push(m));
                reponse.on('end', () =>
                    resoudre({ statut: reponse.statusCode, entetes: reponse.headers, corps: Buffer.concat(morceaux) }));
            });
        requete.on('error', rejeter);
        if (corps !== undefined) requete.write(corps);
        requete.end();
    });
}

// ------------------------------------------------------------- description

const ajv = new Ajv2020({ strict: false, allErrors: true });
const validateurs = new WeakMap();
function valider(schema, valeur) {
    let v = validateurs.get(schema);
    if (!v) {
        v = ajv.compile(schema);
        validateurs.set(schema, v);
    }
    return v(valeur) ? null : ajv.errorsText(v.errors, { dataVar: 'body' });
}

// Concrete paths before templated ones; among the paths that match, the
// first that has the method takes the request, as the router does. A path
// parameter marked x-plusieurs-segments takes slashes too, and nothing.
function preparer_chemins(description) {
    const chemins = Object.entries(description.paths).map(([modele, item]) => {
        const parametres = [item, ...METHODES.map((m) => item[m]).filter(Boolean)].flatMap((o) => o.parameters ?? []);
        const noms = [];
        const motif = modele.replace(/[.*+?^$()|[\]\\]/g, '\\$&').replace(/\{([^}]+)\}/g, (_, nom) => {
            noms.push(nom);
            const multiple = parametres.some((p) => p.in === 'path' && p.name === nom && p['x-plusieurs-segments']);
            return multiple ? '(.*)' : '([^/]+)';
        });
        return { modele, item, noms, motif: new RegExp(`^${motif}$`) };
    });
    chemins.sort((a, b) => a.noms.length - b.noms.length);
    return chemins;
}

function trouver_operation(chemins, methode, cheminUrl) {
    const seul = decodeURI(cheminUrl.split('?')[0]);
    for (const chemin of chemins) {
        const correspondance = chemin.motif.exec(seul);
        if (!correspondance) continue;
        const operation = chemin.item[methode.toLowerCase()];
        if (!operation) continue;
        const parametres = [...(chemin.item.parameters ?? []), ...(operation.parameters ?? [])];
        const acceptee = chemin.noms.every((nom, i) => {
            const p = parametres.find((x) => x.in === 'path' && x.name === nom);
            return p && valider(p.schema, correspondance[i + 1]) === null;
        });
        if (acceptee) return { modele: chemin.modele, operation };
    }
    return null;
}

// Departures of an answer from one described response (headers, content type, body).
function ecarts_reponse(decrite, reponse, methode) {
    const liste = [];
    for (const [nom, entete] of Object.entries(decrite.headers ?? {})) {
        const valeur = reponse.entetes[nom.toLowerCase()];
        if (valeur === undefined) {
            if (entete.required) liste.push(`header ${nom} missing`);
            continue;
        }
        const erreur = valider(entete.schema, valeur);
        if (erreur) liste.push(`header ${nom}: ${erreur}`);
    }
    const contenus = decrite.content ?? {};
    const type = (reponse.entetes['content-type'] ?? '').split(';')[0].trim();
    if (Object.keys(contenus).length === 0) {
        if (reponse.corps.length !== 0) liste.push('body not described');
    } else if (!contenus[type]) {
        liste.push(`content type ${type} not described (${Object.keys(contenus).join(', ')})`);
    } else if (methode === 'HEAD') {
        // The headers of GET, no body.
        if (reponse.corps.length !== 0) liste.push('body after HEAD');
    } else if (type === 'text/plain' || type === 'application/json') {
        // JSON bodies (the indented ones sent as text/plain): parsed, then checked.
        const texte = reponse.corps.toString('utf8');
        let valeur;
        try {
            valeur = JSON.parse(texte);
        } catch (e) {
            liste.push(`body is not JSON: ${e.message}`);
        }
        if (valeur !== undefined) {
            const erreur = valider(contenus[type].schema, valeur);
            if (erreur) liste.push(erreur);
        }
        // The Signal K answers are compact: no white space outside the texts.
        if (type === 'application/json' && /\s/.test(texte.replace(/"(?:[^"\\]|\\.)*"/g, '""')))
            liste.push('application/json body not compact');
    }
    return liste;
}

// Answers given before any route is chosen, by status.
const AVANT_ROUTAGE = { 413: 'CorpsTropGrand', 431: 'EntetesTropGrands' };

// Gives the list of the answer's departures from the description.
function ecarts(description, chemins, methode, chemin, reponse) {
    const liste = [];
    const avantRoutage = AVANT_ROUTAGE[reponse.statut];
    if (avantRoutage) {
        const decrite = description.components.responses[avantRoutage];
        if (!decrite) return { liste: [`response ${avantRoutage} not described`], cle: null };
        return { liste: ecarts_reponse(decrite, reponse, methode), cle: { operation: decrite, statut: 'avant routage' } };
    }
    const trouvee = trouver_operation(chemins, methode, chemin);
    if (!trouvee) {
        // The router's own answer.
        if (!description.components.responses.AucuneRoute) liste.push('response AucuneRoute not described');
        if (reponse.statut !== 404) liste.push(`no route described, status ${reponse.statut} instead of 404`);
        if (reponse.corps.length !== 0) liste.push('no route described, body not empty');
        if ('cache-control' in reponse.entetes) liste.push('no route described, Cache-Control present');
        return { liste, cle: null };
    }
    const decrite = trouvee.operation.responses[String(reponse.statut)];
    if (!decrite) {
        liste.push(`status ${reponse.statut} not described for ${methode} ${trouvee.modele}`);
        return { liste, cle: null };
    }
    liste.push(...ecarts_reponse(decrite, reponse, methode));
    return { liste, cle: { operation: trouvee.operation, statut: String(reponse.statut) } };
}

// ------------------------------------------------------------------- cases

const NOM_ARCHIVE = '0123456789ab_260102_030405_0123456789abcdef.sql.gz.enc';
const NOM_REPERTOIRE = 'abcdef012345_260102_030405_fedcba9876543210.sql.gz.enc';
const NOM_ABSENT = 'ffffffffffff_260102_030405_ffffffffffffffff.sql.gz.enc';
const OCTETS_ARCHIVE = Buffer.from([0x00, 0x01, 0xfe, 0xff, 0x0a, 0x7b]);

const TYPES = ['circuits', 'batteries', 'capteurs', 'reservoirs'];
const FAMILLES = { circuits: 1, capteurs: 2, reservoirs: 3, batteries: 4 };
const depuis = (texte) => `/alertes?depuis=${encodeURIComponent(texte)}`;

// Signal K: the model's URL, a switch's, a wrapper sending other headers, and
// the set-point a switching left for the acquisition software.
const SK = '/signalk/v1/api';
const INTERRUPTEUR = `${SK}/vessels/self/electrical/switches`;
const avec_entetes = (entetes) => (f) => f(entetes);
const nouvelle_consigne = (circuit) =>
    mariadb(`SELECT New_consigne FROM TB_Circuits WHERE Cle_primaire=${circuit}`, BASE).trim();
const valeur_sk = (valeur) => (o) => o.$source === 'tidewell_api' && o.value === valeur && typeof o.timestamp === 'string';
const a_pour_hote = (hote) => (o) => o.endpoints.v1['signalk-http'] === `http://${hote}/signalk/v1/api/`
    && o.endpoints.v1['signalk-ws'] === `ws://${hote}/signalk/v1/stream`;

// [name, method, path, body, expected status, optional wrapper (given the
// sending, which takes headers of its own), optional checks of the body's
// value and of the whole answer]
const CAS = [
    ['ping', 'GET', '/ping', undefined, 200],
    ['ping as POST', 'POST', '/ping', undefined, 200],
    ['ping as OPTIONS with a query', 'OPTIONS', '/ping?x=1', undefined, 200],
    ['ping with a trailing slash', 'GET', '/ping/', undefined, 404],
    ['live feed without the upgrade', 'GET', '/flux', undefined, 426],
    ['live feed as POST', 'POST', '/flux', undefined, 404],
    ['unknown path', 'GET', '/inconnu', undefined, 404],

    ...TYPES.map((t) => [`familles ${t}`, 'GET', `/elements/familles?type=${t}`, undefined, 200]),
    ['familles as DELETE', 'DELETE', '/elements/familles?type=circuits', undefined, 200],
    ['familles unknown type', 'GET', '/elements/familles?type=bateaux', undefined, 501],
    ['familles without type', 'PUT', '/elements/familles', undefined, 501],
    ['familles, table missing', 'GET', '/elements/familles?type=circuits', undefined, 500, (f) => sans_table('TB_Familles', f)],

    ['bord', 'GET', '/elements/bord', undefined, 200, null,
        (o) => o.alarmes.length === 1 && o.alarmes[0].type === 'batteries' && o.alarmes[0].depuis === '2026-01-02 03:04:05'
            && o.consommation.puissance === 594.5 && o.consommation.circuits.map((c) => c.id).join() === '2,1,4'
            && o.batteries[0].etat === 1 && o.reservoirs[0].litres === 1280 && o.reservoirs[0].fluide === null],
    ['bord as PATCH with a query', 'PATCH', '/elements/bord?type=x', undefined, 200],
    ['bord, table missing', 'GET', '/elements/bord', undefined, 500, (f) => sans_table('TB_Events', f)],

    ...TYPES.map((t) => [`elements ${t}`, 'GET', `/elements?type=${t}&famille=${FAMILLES[t]}`, undefined, 200]),
    ['elements empty family', 'POST', '/elements?type=circuits&famille=99', undefined, 200],
    ['elements non-integer family', 'GET', '/elements?type=capteurs&famille=abc', undefined, 400],
    ['elements without family', 'GET', '/elements?type=reservoirs', undefined, 400],
    ['elements unknown type', 'GET', '/elements?type=circuit&famille=1', undefined, 501],
    ['elements, table missing', 'GET', '/elements?type=circuits&famille=1', undefined, 500, (f) => sans_table('TB_Circuits', f)],

    ['circuit set-point', 'PATCH', '/elements/circuit/1', '{"consigne": 50, "old_consigne": 80}', 200],
    ['circuit validation', 'PATCH', '/elements/circuit/+2', '{"validation_cdes_events": 0}', 200],
    ['circuit set-point out of bounds', 'PATCH', '/elements/circuit/2', '{"consigne": 150}', 200],
    ['circuit body not JSON', 'PATCH', '/elements/circuit/1', 'consigne=5', 400],
    ['circuit empty body', 'PATCH', '/elements/circuit/1', '', 400],
    ['circuit no known field', 'PATCH', '/elements/circuit/1', '{"autre": 1}', 400],
    ['circuit set-point as text', 'PATCH', '/elements/circuit/1', '{"consigne": "42"}', 400],
    ['circuit fractional old set-point', 'PATCH', '/elements/circuit/1', '{"consigne": 1, "old_consigne": 1.5}', 400],
    ['circuit boolean validation', 'PATCH', '/elements/circuit/1', '{"validation_cdes_events": true}', 400],
    ['circuit unknown', 'PATCH', '/elements/circuit/999', '{"consigne": 1}', 404],
    ['circuit key beyond 32 bits', 'PATCH', '/elements/circuit/99999999999', '{"consigne": 1}', 404],
    ['circuit non-integer key', 'PATCH', '/elements/circuit/abc', '{"consigne": 1}', 404],
    ['circuit as GET', 'GET', '/elements/circuit/1', undefined, 404],
    ['circuit, table missing', 'PATCH', '/elements/circuit/1', '{"consigne": 1}', 500, (f) => sans_table('TB_Systeme', f)],

    ['mesures circuit voltage', 'GET', '/mesures?type=circuits&id=1&periode=0&variable=tension', undefined, 200,
        null, (o) => o.points.length >= 3 && 'min' in o],
    ['mesures circuit current', 'GET', '/mesures?type=circuits&id=2&periode=1&variable=intensite', undefined, 200],
    ['mesures battery soc', 'GET', '/mesures?type=batteries&id=1&periode=1', undefined, 200, null, (o) => o.points.length >= 2],
    ['mesures sensor', 'OPTIONS', '/mesures?type=capteurs&id=1&periode=0', undefined, 200],
    ['mesures tank', 'GET', '/mesures?type=reservoirs&id=1&periode=1', undefined, 200],
    ['mesures without points', 'GET', '/mesures?type=capteurs&id=2&periode=3', undefined, 200, null, (o) => !('min' in o)],
    ['mesures unknown type', 'GET', '/mesures?type=moteurs&id=1&periode=0', undefined, 501],
    ['mesures period out of the table', 'GET', '/mesures?type=capteurs&id=1&periode=4', undefined, 400],
    ['mesures without id', 'GET', '/mesures?type=capteurs&periode=0', undefined, 400],
    ['mesures circuit without variable', 'GET', '/mesures?type=circuits&id=1&periode=0', undefined, 400],
    ['mesures battery unknown variable', 'GET', '/mesures?type=batteries&id=1&periode=0&variable=x', undefined, 400],
    ['mesures unknown sensor', 'GET', '/mesures?type=capteurs&id=99&periode=0', undefined, 404],
    ['mesures unknown tank', 'GET', '/mesures?type=reservoirs&id=99&periode=0', undefined, 404],
    ['mesures unknown circuit', 'GET', '/mesures?type=circuits&id=99&periode=0&variable=tension', undefined, 404],
    ['mesures, table missing', 'GET', '/mesures?type=capteurs&id=1&periode=0', undefined, 500, (f) => sans_table('TB_Variables', f)],

    ...[0, 1, 2, 3].map((p) => [`energie period ${p}`, 'GET', `/energie?type=batteries&id=1&periode=${p}`, undefined, 200]),
    ['energie type circuits', 'GET', '/energie?type=circuits&id=1&periode=0', undefined, 501],
    ['energie non-integer period', 'GET', '/energie?type=batteries&id=1&periode=x', undefined, 400],
    ['energie unknown battery', 'GET', '/energie?type=batteries&id=99&periode=0', undefined, 404],
    ['energie, table missing', 'GET', '/energie?type=batteries&id=1&periode=1', undefined, 500,
        (f) => sans_table('TB_Mesures_circuits', f)],

    ['alertes', 'GET', depuis('2026-01-01 00:00:00'), undefined, 200, null, (o) => o.evenements.length === 3],
    ['alertes in the future', 'GET', depuis('2099-01-01 00:00:00'), undefined, 200, null, (o) => o.evenements.length === 0],
    ['alertes without depuis', 'GET', '/alertes', undefined, 400],
    ['alertes impossible date', 'GET', depuis('2026-02-30 00:00:00'), undefined, 400],
    ['alertes with +', 'GET', '/alertes?depuis=2026-01-01+00:00:00', undefined, 400],
    ['alertes, table missing', 'GET', depuis('2026-01-01 00:00:00'), undefined, 500, (f) => sans_table('TB_Historique', f)],
    ['alertes as POST', 'POST', depuis('2026-01-01 00:00:00'), undefined, 404],

    ['backup request', 'POST', '/archives/demande', undefined, 200],
    ['backup request, row missing', 'POST', '/archives/demande', undefined, 501, async (f) => {
        mariadb("DELETE FROM TB_Systeme WHERE Nom='Demande_sauvegarde_bdd'", BASE);
        try {
            return await f();
        } finally {
            mariadb("INSERT INTO TB_Systeme (Nom, Valeur) VALUES ('Demande_sauvegarde_bdd', '0')", BASE);
        }
    }],
    ['backup request, table missing', 'POST', '/archives/demande', undefined, 500, (f) => sans_table('TB_Systeme', f)],

    ['archives', 'GET', '/archives', undefined, 200, null,
        (o) => o.archives.some((a) => a.nom === NOM_ARCHIVE && a.taille === OCTETS_ARCHIVE.length)
            && !o.archives.some((a) => a.nom === NOM_REPERTOIRE)],
    ['archives as PUT', 'PUT', '/archives', undefined, 200],
    ['archive downloaded', 'GET', `/archives/${NOM_ARCHIVE}`, undefined, 200, null, null,
        (r) => r.corps.equals(OCTETS_ARCHIVE)],
    ['archive missing', 'GET', `/archives/${NOM_ABSENT}`, undefined, 404],
    ['archive invalid name', 'GET', '/archives/pas-une-archive.sql', undefined, 400],
    ['archives/demande as GET', 'GET', '/archives/demande', undefined, 400],
    ['deletion invalid name', 'DELETE', '/archives/demande', undefined, 400],
    ['deletion impossible', 'DELETE', `/archives/${NOM_REPERTOIRE}`, undefined, 500],
    ['deletion', 'DELETE', `/archives/${NOM_ARCHIVE}`, undefined, 200, null, null,
        () => !fs.existsSync(path.join(options.archives, NOM_ARCHIVE))],
    ['deletion of a missing archive', 'DELETE', `/archives/${NOM_ABSENT}`, undefined, 200],
    ['archive as POST', 'POST', `/archives/${NOM_ABSENT}`, undefined, 404],

    ['Signal K discovery', 'GET', '/signalk', undefined, 200, null, a_pour_hote(`127.0.0.1:${PORT}`)],
    ['Signal K discovery as HEAD', 'HEAD', '/signalk', undefined, 200],
    ['Signal K discovery, IPv6 host', 'GET', '/signalk', undefined, 200, avec_entetes({ Host: '[::1]:8080' }),
        a_pour_hote('[::1]:8080')],
    ['Signal K discovery, host name', 'GET', '/signalk', undefined, 200, avec_entetes({ Host: 'bateau.local' }),
        a_pour_hote('bateau.local')],
    ...[['missing', null], ['empty', ''], ['with a space', 'bateau 1'], ['with a path', 'bateau/x'],
        ['with a user', 'moi@bateau'], ['with a scheme', 'http://bateau'], ['unclosed bracket', '[::1:8080']]
        .map(([quoi, hote]) => [`Signal K discovery, Host ${quoi}`, 'GET', '/signalk', undefined, 400,
            avec_entetes({ Host: hote })]),
    ['Signal K discovery as POST', 'POST', '/signalk', undefined, 404],
    ['Signal K discovery with a trailing slash', 'GET', '/signalk/', undefined, 200, null, a_pour_hote(`127.0.0.1:${PORT}`)],
    // What Signal K apps ask besides.
    ['Signal K discovery with a trailing slash as HEAD', 'HEAD', '/signalk/', undefined, 200],
    ['Signal K login status', 'GET', '/skServer/loginStatus', undefined, 200, null,
        (o) => o.status === 'notLoggedIn' || o.status === 'loggedIn'],
    ['Signal K login status as HEAD', 'HEAD', '/skServer/loginStatus', undefined, 200],
    ['Signal K display units', 'GET', '/signalk/v1/unitpreferences/active', undefined, 200, null,
        (o) => o.categories.voltage.baseUnit === 'V'],
    ['Signal K display units as HEAD', 'HEAD', '/signalk/v1/unitpreferences/active', undefined, 200],
    ['Signal K plugins', 'GET', '/plugins', undefined, 200, null, (o) => o.length === 0],
    ['Signal K plugins as HEAD', 'HEAD', '/plugins', undefined, 200],
    ['Signal K resource types', 'GET', '/signalk/v2/api/resources', undefined, 200, null,
        (o) => Object.keys(o).length === 0],
    ['Signal K resource types as HEAD', 'HEAD', '/signalk/v2/api/resources', undefined, 200],
    ['Signal K part, a meta', 'GET', `${SK}/vessels/self/electrical/batteries/1/voltage/meta/`, undefined, 200, null,
        (o) => o.units === 'V'],

    ['Signal K model', 'GET', SK, undefined, 200, null,
        (o) => o.self === `vessels.${NAVIRE}` && o.vessels[NAVIRE].uuid === NAVIRE && 'tidewell_api' in o.sources],
    ['Signal K model as HEAD', 'HEAD', SK, undefined, 200],
    ['Signal K model with a trailing slash', 'GET', `${SK}/`, undefined, 200, null, (o) => o.self === `vessels.${NAVIRE}`],
    ['Signal K model, table missing', 'GET', SK, undefined, 500, (f) => sans_table('TB_Batteries', f)],
    ['Signal K model as PUT', 'PUT', SK, '{"value": true}', 404],
    ...[
        ['a leaf', 'vessels/self/electrical/batteries/1/voltage', valeur_sk(12.9)],
        ['a bare number', 'vessels/self/electrical/batteries/1/voltage/value', (v) => v === 12.9],
        ['a ratio', 'vessels/self/electrical/batteries/1/capacity/stateOfCharge/value', (v) => v === 0.875],
        ['a bare boolean', 'vessels/self/electrical/switches/1/state/value', (v) => v === true],
        ['a dimming level', 'vessels/self/electrical/switches/4/dimmingLevel', valeur_sk(0.4)],
        ['a name', 'vessels/self/electrical/switches/2/name', (v) => v === 'Prises 230 V'],
        ['a volume in m³', 'vessels/self/tidewell/tanks/1/capacity/value', (v) => v === 0.4],
        ['a sub-tree', 'vessels/self/electrical/switches', (o) => Object.keys(o).join() === '1,2,4'],
        ['the vessel by its uuid', `vessels/${NAVIRE}/uuid`, (v) => v === NAVIRE],
        ['the version', 'version', (v) => v === '1.7.0'],
        ['an alarm', 'vessels/self/notifications/tidewell/1/value/state', (v) => v === 'alarm'],
    ].map(([quoi, chemin, verifierValeur]) =>
        [`Signal K part, ${quoi}`, 'GET', `${SK}/${chemin}`, undefined, 200, null, verifierValeur]),
    ['Signal K part as HEAD', 'HEAD', `${SK}/vessels/self/electrical`, undefined, 200],
    ...[
        ['unknown battery', 'vessels/self/electrical/batteries/9'],
        ['another vessel', 'vessels/autre/electrical'],
        ['under a bare value', 'vessels/self/electrical/batteries/1/voltage/value/x'],
        ['a NULL value', 'vessels/self/electrical/batteries/1/temperature'],
    ].map(([quoi, chemin]) => [`Signal K part, ${quoi}`, 'GET', `${SK}/${chemin}`, undefined, 404]),
    ['Signal K part, table missing', 'GET', `${SK}/vessels/self/electrical`, undefined, 500,
        (f) => sans_table('TB_Circuits', f)],
    ['Signal K part as POST', 'POST', `${SK}/vessels/self`, '{"value": 1}', 404],

    ['Signal K switch on', 'PUT', `${INTERRUPTEUR}/1/state`, '{"value": true}', 200, null, null,
        () => nouvelle_consigne(1) === '100'],
    ['Signal K switch off', 'PUT', `${INTERRUPTEUR}/2/state`, '{"value": false}', 200, null, null,
        () => nouvelle_consigne(2) === '0'],
    ['Signal K dimming', 'PUT', `${INTERRUPTEUR}/4/dimmingLevel`, '{"value": 0.456}', 200, null, null,
        () => nouvelle_consigne(4) === '46'],
    ['Signal K switch by the vessel\'s uuid', 'PUT', `${SK}/vessels/${NAVIRE}/electrical/switches/4/state`,
        '{"value": true}', 200, null, null, () => nouvelle_consigne(4) === '100'],
    ...[
        ['body not JSON', 'state', 'value=true'],
        ['empty body', 'state', ''],
        ['body without value', 'state', '{"valeur": true}'],
        ['body an array', 'state', '[true]'],
        ['state as a number', 'state', '{"value": 1}'],
        ['state as a text', 'state', '{"value": "true"}'],
        ['dimming level above 1', 'dimmingLevel', '{"value": 1.5}'],
        ['dimming level below 0', 'dimmingLevel', '{"value": -0.1}'],
        ['dimming level as a boolean', 'dimmingLevel', '{"value": true}'],
    ].map(([quoi, feuille, corps]) => [`Signal K switch, ${quoi}`, 'PUT', `${INTERRUPTEUR}/4/${feuille}`, corps, 400,
        null, null, () => nouvelle_consigne(4) === '100']),
    ['Signal K switch, unknown circuit', 'PUT', `${INTERRUPTEUR}/999/state`, '{"value": true}', 404],
    ['Signal K switch, key not an integer', 'PUT', `${INTERRUPTEUR}/abc/state`, '{"value": true}', 404],
    ...[
        ['a battery\'s voltage', 'vessels/self/electrical/batteries/1/voltage'],
        ['a switch\'s name', 'vessels/self/electrical/switches/1/name'],
        ['another vessel', 'vessels/autre/electrical/switches/1/state'],
        ['the model', ''],
    ].map(([quoi, chemin]) => [`Signal K setting ${quoi}`, 'PUT', `${SK}/${chemin}`, '{"value": true}', 405]),
    ['Signal K switch, table missing', 'PUT', `${INTERRUPTEUR}/1/state`, '{"value": true}', 500,
        (f) => sans_table('TB_Systeme', f)],

    ['Signal K stream without the upgrade', 'GET', '/signalk/v1/stream', undefined, 426],
    ['Signal K stream as POST', 'POST', '/signalk/v1/stream', undefined, 404],

    ['Signal K web apps', 'GET', '/skServer/webapps', undefined, 200, null,
        (o) => isDeepStrictEqual(o, [PAQUET_APPLI])],
    ['Signal K web apps as HEAD', 'HEAD', '/skServer/webapps', undefined, 200],
    ['Signal K web apps as POST', 'POST', '/skServer/webapps', undefined, 404],

    ['headers over 16 KiB', 'GET', '/ping', undefined, 431,
        () => envoyer('GET', '/ping', undefined, undefined, { 'X-Remplissage': 'x'.repeat(17 * 1024) })],
    ['body over 64 KiB', 'PATCH', '/elements/circuit/1', `{"consigne": 5, "x": "${'x'.repeat(65 * 1024)}"}`, 413],
];

// Tokens of the run with a tokens file, one per scope.
const JETONS = {
    lecture: randomBytes(24).toString('hex'),
    commande: randomBytes(24).toString('hex'),
    admin: randomBytes(24).toString('hex'),
};

// [name, method, path, body, expected status, token] of the run with a tokens
// file, beside every case above sent with the admin token.
const CAS_JETONS = [
    ['ping without a token', 'GET', '/ping', undefined, 200, undefined],
    ...TYPES.map((t) => [`familles ${t} without a token`, 'GET', `/elements/familles?type=${t}`, undefined, 401, undefined]),
    ['familles with a read token', 'GET', '/elements/familles?type=circuits', undefined, 200, JETONS.lecture],
    ['bord without a token', 'GET', '/elements/bord', undefined, 401, undefined],
    ['bord with a read token', 'GET', '/elements/bord', undefined, 200, JETONS.lecture],
    ['elements without a token', 'GET', '/elements?type=circuits&famille=1', undefined, 401, undefined],
    ['elements with an unknown token', 'GET', '/elements?type=circuits&famille=1', undefined, 401, 'x'.repeat(40)],
    ['circuit without a token', 'PATCH', '/elements/circuit/1', '{"consigne": 5}', 401, undefined],
    ['circuit with a read token', 'PATCH', '/elements/circuit/1', '{"consigne": 5}', 403, JETONS.lecture],
    ['circuit with a command token', 'PATCH', '/elements/circuit/1', '{"consigne": 5}', 200, JETONS.commande],
    ['mesures without a token', 'GET', '/mesures?type=capteurs&id=1&periode=0', undefined, 401, undefined],
    ['energie without a token', 'GET', '/energie?type=batteries&id=1&periode=0', undefined, 401, undefined],
    ['alertes without a token', 'GET', depuis('2026-01-01 00:00:00'), undefined, 401, undefined],
    ['backup request without a token', 'POST', '/archives/demande', undefined, 401, undefined],
    ['backup request with a command token', 'POST', '/archives/demande', undefined, 403, JETONS.commande],
    ['archives without a token', 'GET', '/archives', undefined, 401, undefined],
    ['archives with a read token', 'GET', '/archives', undefined, 200, JETONS.lecture],
    ['download without a token', 'GET', `/archives/${NOM_ARCHIVE}`, undefined, 401, undefined],
    ['download with a read token', 'GET', `/archives/${NOM_ARCHIVE}`, undefined, 403, JETONS.lecture],
    ['deletion without a token', 'DELETE', `/archives/${NOM_ABSENT}`, undefined, 401, undefined],
    ['deletion with a command token', 'DELETE', `/archives/${NOM_ABSENT}`, undefined, 403, JETONS.commande],
    ['Signal K discovery without a token', 'GET', '/signalk', undefined, 200, undefined],
    ['Signal K model without a token', 'GET', SK, undefined, 401, undefined],
    ['Signal K login status without a token', 'GET', '/skServer/loginStatus', undefined, 200, undefined],
    ['Signal K display units without a token', 'GET', '/signalk/v1/unitpreferences/active', undefined, 401, undefined],
    ['Signal K plugins without a token', 'GET', '/plugins', undefined, 401, undefined],
    ['Signal K resource types without a token', 'GET', '/signalk/v2/api/resources', undefined, 401, undefined],
    ['Signal K model with an unknown token', 'HEAD', SK, undefined, 401, 'x'.repeat(40)],
    ['Signal K model with a read token', 'GET', SK, undefined, 200, JETONS.lecture],
    ['Signal K part without a token', 'GET', `${SK}/vessels/self`, undefined, 401, undefined],
    ['Signal K part with a read token', 'GET', `${SK}/vessels/self`, undefined, 200, JETONS.lecture],
    ['Signal K switch without a token', 'PUT', `${INTERRUPTEUR}/1/state`, '{"value": true}', 401, undefined],
    ['Signal K switch with a read token', 'PUT', `${INTERRUPTEUR}/1/state`, '{"value": true}', 403, JETONS.lecture],
    ['Signal K switch with a command token', 'PUT', `${INTERRUPTEUR}/1/state`, '{"value": true}', 200, JETONS.commande],
    ['Signal K stream without the upgrade nor a token', 'GET', '/signalk/v1/stream', undefined, 426, undefined],
    ['Signal K web apps without a token', 'GET', '/skServer/webapps', undefined, 200, undefined],
];

// -------------------------------------------------------------------- run

async function principal() {
    const description = await SwaggerParser.validate(options.description);
    const chemins = preparer_chemins(description);

    preparer_base();
    fs.mkdirSync(options.archives, { recursive: true });

    let reussis = 0;
    let echoues = 0;
    const couverts = new Map();
    const verifier = (nom, methode, chemin, reponse, attendu, verifierObjet, verifierReponse) => {
        const { liste, cle } = ecarts(description, chemins, methode, chemin, reponse);
        if (reponse.statut !== attendu) liste.unshift(`status ${reponse.statut} instead of ${attendu}`);
        if (liste.length === 0 && verifierObjet && !verifierObjet(JSON.parse(reponse.corps.toString('utf8'))))
            liste.push('unexpected content');
        if (liste.length === 0 && verifierReponse && !verifierReponse(reponse)) liste.push('unexpected response');
        if (cle) {
            if (!couverts.has(cle.operation)) couverts.set(cle.operation, new Set());
            couverts.get(cle.operation).add(cle.statut);
        }
        if (liste.length === 0) {
            ++reussis;
            console.log(`ok      ${nom}`);
        } else {
            ++echoues;
            console.log(`FAILED  ${nom}: ${methode} ${chemin}\n        ${liste.join('\n        ')}\n`
                + `        body: ${reponse.corps.toString('utf8').slice(0, 400)}`);
        }
    };

    // Once with open access, then once with a tokens file: the admin token
    // opens every route exactly as open access does.
    const dossierJetons = fs.mkdtempSync(path.join(os.tmpdir(), 'tidewell-contrat-'));
    const fichierJetons = path.join(dossierJetons, 'jetons');
    fs.writeFileSync(fichierJetons, Object.entries(JETONS).map(([portee, jeton]) => `${portee} ${jeton} contrat\n`).join(''),
        { mode: 0o600 });
    dossierApplis = path.join(dossierJetons, 'applis');
    const appli = path.join(dossierApplis, 'node_modules', '@essai', 'cadran');
    fs.mkdirSync(path.join(appli, 'public'), { recursive: true });
    fs.writeFileSync(path.join(appli, 'package.json'), JSON.stringify(PAQUET_APPLI, null, 2));
    fs.writeFileSync(path.join(appli, 'public', 'index.html'), '<!doctype html>\n');
    try {
        for (const [suffixe, fichier, jeton] of [['', undefined, undefined], [' (admin token)', fichierJetons, JETONS.admin]]) {
            fs.writeFileSync(path.join(options.archives, NOM_ARCHIVE), OCTETS_ARCHIVE);
            fs.mkdirSync(path.join(options.archives, NOM_REPERTOIRE), { recursive: true });
            const service = await demarrer_service(fichier);
            try {
                for (const [nom, methode, chemin, corps, attendu, autour, verifierObjet, verifierReponse] of CAS) {
                    const envoi = (entetes) => envoyer(methode, chemin, corps, jeton, entetes);
                    const reponse = await (autour ? autour(envoi) : envoi());
                    verifier(nom + suffixe, methode, chemin, reponse, attendu, verifierObjet, verifierReponse);
                }
                if (fichier) {
                    fs.writeFileSync(path.join(options.archives, NOM_ARCHIVE), OCTETS_ARCHIVE);
                    for (const [nom, methode, chemin, corps, attendu, jetonCas] of CAS_JETONS)
                        verifier(nom, methode, chemin, await envoyer(methode, chemin, corps, jetonCas), attendu);
                }
            } finally {
                await arreter_service(service);
                fs.rmSync(path.join(options.archives, NOM_ARCHIVE), { force: true });
                fs.rmSync(path.join(options.archives, NOM_REPERTOIRE), { recursive: true, force: true });
            }
        }
    } finally {
        fs.rmSync(dossierJetons, { recursive: true, force: true });
    }

    // Every described status of every operation was seen (HEAD shares its
    // operation with GET; CONNECT cannot be described).
    const vues = new Set();
    for (const [modele, item] of Object.entries(description.paths)) {
        for (const methode of METHODES) {
            const operation = item[methode];
            if (!operation || vues.has(operation)) continue;
            vues.add(operation);
            const obtenus = couverts.get(operation) ?? new Set();
            for (const statut of Object.keys(operation.responses)) {
                if (obtenus.has(statut)) {
                    ++reussis;
                } else {
                    ++echoues;
                    console.log(`FAILED  ${methode.toUpperCase()} ${modele}: described status ${statut} never obtained`);
                }
            }
        }
    }

    for (const nom of Object.values(AVANT_ROUTAGE)) {
        if (couverts.has(description.components.responses[nom])) {
            ++reussis;
        } else {
            ++echoues;
            console.log(`FAILED  described response ${nom} never obtained`);
        }
    }

    console.log(`${reussis} passed, ${echoues} failed`);
    return echoues === 0 ? 0 : 1;
}

principal().then((code) => process.exit(code), (erreur) => {
    console.error(erreur.stack ?? String(erreur));
    process.exit(1);
});
