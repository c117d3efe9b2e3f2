// Signal K v2 check: runs the built tidewell_api on port 8080 against a
// database of its own (schema, the Signal K check's fixture, and a week of
// history placed around the database's clock) and validates every answer of
// the v2 routes (features, notifications, history) against the OpenAPI
// descriptions of the reference server's npm package (openapi/reference.json,
// extracted by openapi/extraire.mjs); reads the stream's alarm notification
// as Freeboard-SK reads it; and reads a battery's week of voltage as a
// charting client does, compared with "/mesures" for the same battery.
//
//   node v2.mjs --executable PATH --schema PATH --fixture PATH
// MYSQL_UNIX_PORT must point at the private server (user root, no password).

import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import WebSocket from 'ws';
import * as commun from '../support/service.mjs';

const require = createRequire(import.meta.url);
const Ajv = require('ajv');

const options = commun.lire_options(['executable', 'schema', 'fixture']);

const PORT = 8080;
const BASE_URL = `http://127.0.0.1:${PORT}`;
const IDENTITE = { base: 'tidewell_signalk_v2', utilisateur: 'tidewell_signalk_v2', motDePasse: 'v2-0123456789abcdef' };
const UUID = '5b3c8e2a-91d4-4f6b-a7c3-2e8d1f0b9a64';
const CONTEXTE = `vessels.urn:mrn:signalk:uuid:${UUID}`;
const CARTE = 'reservoir 1 freshWater\ncapteur 1 environment.water.temperature\n';

// Battery 1's voltage every 37 minutes over the week, tank 1's level every
// 2 hours, on the database's clock; variable keys past the fixture's own.
const HISTORIQUE = `
INSERT INTO TB_Variables (Cle_primaire, Code, Unite, Conversion_unite) VALUES
    (10, 'Batt_tension', 'V', 0), (11, 'Res_niveau', '%', 0);
INSERT INTO TB_Mesures_batteries (ID, ID_Variable, Date, Valeur)
    SELECT 1, 10, NOW() - INTERVAL seq * 2227 SECOND, 12 + SIN(seq / 9) + MOD(seq, 7) / 10
    FROM seq_2_to_270;
INSERT INTO TB_Mesures_reservoirs (ID, ID_Variable, Date, Valeur)
    SELECT 1, 11, NOW() - INTERVAL seq HOUR, 80 - seq / 10 FROM seq_1_to_160;
`;

// ------------------------------------------------------------------ results

const { cas, bilan } = commun.tableau_de_cas();
const { montrer, comparer } = commun;

// ------------------------------------------------------------ descriptions

const REFERENCE = JSON.parse(fs.readFileSync(new URL('./openapi/reference.json', import.meta.url), 'utf8'));
// The published history description requires members "" and "target" of
// the values answer, which none of its properties describes and no history
// provider sends: a slip of its text. The four members it describes are
// required instead.
const requisValeurs = REFERENCE.history.paths['/values'].get.responses['200'].content['application/json'].schema;
if (!isDeepStrictEqual(requisValeurs.required, ['context', '', 'target'])) throw new Error('history description changed');
requisValeurs.required = ['context', 'range', 'values', 'data'];

// Formats are checked below where they matter (ISO times): the descriptions
// name some Ajv does not know.
const ajv = new Ajv({ strict: false, allErrors: true, validateFormats: false });
for (const nom of ['discovery', 'notifications', 'history']) ajv.addSchema(REFERENCE[nom], nom);

const pointeur = (...mots) => mots.map((m) => String(m).replaceAll('~', '~0').replaceAll('/', '~1')).join('/');

// The schema of the answer `statut` to `methode` on `chemin` of description
// `api`: its documented status, else "default".
function schema_reponse(api, chemin, methode, statut) {
    const operation = REFERENCE[api].paths[chemin]?.[methode];
    if (!operation) throw new Error(`${api} ${methode} ${chemin}: not in the description`);
    let cle = String(statut) in operation.responses ? String(statut) : 'default';
    let reponse = operation.responses[cle];
    let base = `${api}#/${pointeur('paths', chemin, methode, 'responses', cle)}`;
    if (!reponse) return null;
    if (reponse.$ref) {
        base = `${api}#/${reponse.$ref.slice(2)}`;
        reponse = REFERENCE[api].components.responses[reponse.$ref.split('/').pop()];
    }
    return { $ref: `${base}/${pointeur('content', 'application/json', 'schema')}` };
}

// Requests `cible` and validates its answer against the description of
// `api` at `chemin`; gives the status and the body.
async function appeler(problemes, api, chemin, cible, { methode = 'GET', statut = 200 } = {}) {
    const reponse = await fetch(`${BASE_URL}${cible}`, { method: methode });
    const texte = await reponse.text();
    if (reponse.status !== statut) problemes.push(`${methode} ${cible}: status ${reponse.status} instead of ${statut}: ${texte}`);
    let corps;
    try {
        corps = JSON.parse(texte);
    } catch {
        problemes.push(`${methode} ${cible}: body is not JSON: ${texte}`);
        return { statut: reponse.status };
    }
    const schema = schema_reponse(api, chemin, methode.toLowerCase(), reponse.status);
    if (!schema) {
        problemes.push(`${methode} ${cible}: status ${reponse.status} not described`);
    } else {
        const valider = ajv.compile(schema);
        if (!valider(corps))
            problemes.push(`${methode} ${cible}: ${ajv.errorsText(valider.errors, { dataVar: 'body' })}: ${montrer(corps)}`);
    }
    return { statut: reponse.status, corps };
}

const ISO_UTC = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?Z$/;

// ------------------------------------------------------------------ checks

async function verifier_fonctions() {
    await cas('features: the APIs served, as KIP and Freeboard-SK ask them', async (p) => {
        for (const cible of ['/signalk/v2/features', '/signalk/v2/features?enabled=1']) {
            const { corps } = await appeler(p, 'discovery', '/v2/features', cible);
            comparer(p, cible, corps, { apis: ['notifications', 'history'], plugins: [] });
        }
        const { corps } = await appeler(p, 'discovery', '/v2/features', '/signalk/v2/features?enabled=0');
        comparer(p, 'enabled=0', corps, { apis: [], plugins: [] });
    });
}

async function verifier_notifications() {
    const racine = '/signalk/v2/api/notifications';
    let id;
    await cas('notifications: the list and one by id', async (p) => {
        const { corps } = await appeler(p, 'notifications', '/', racine);
        const entrees = Object.entries(corps ?? {});
        comparer(p, 'paths', entrees.map(([, n]) => n.path).sort(), ['notifications.tidewell.1', 'notifications.tidewell.2']);
        for (const [cle, n] of entrees) {
            comparer(p, `${cle} id`, n.value.id, cle);
            comparer(p, `${cle} context`, n.context, CONTEXTE);
        }
        const levee = entrees.find(([, n]) => n.path === 'notifications.tidewell.1');
        id = levee?.[0];
        comparer(p, 'raised', levee?.[1].value.state, 'alarm');
        const une = await appeler(p, 'notifications', '/{id}', `${racine}/${id}`);
        comparer(p, 'by id', une.corps, levee?.[1]);
    });
    await cas('notifications: refusals', async (p) => {
        await appeler(p, 'notifications', '/{id}', `${racine}/pas-un-uuid`, { statut: 400 });
        await appeler(p, 'notifications', '/{id}', `${racine}/0b5a2c4e-1d3f-4a6b-8c7d-9e0f1a2b3c4d`, { statut: 404 });
        await appeler(p, 'notifications', '/{id}/acknowledge', `${racine}/pas-un-uuid/acknowledge`,
            { methode: 'POST', statut: 400 });
    });
    await cas('notifications: silence, acknowledge, and the stream as Freeboard-SK reads it', async (p) => {
        const flux = new WebSocket(`ws://127.0.0.1:${PORT}/signalk/v1/stream?subscribe=none`);
        const valeurs = [];
        flux.on('message', (donnees) => {
            const message = JSON.parse(donnees.toString());
            for (const maj of message.updates ?? [])
                for (const v of maj.values ?? []) if (v.path === 'notifications.tidewell.1') valeurs.push(v.value);
        });
        await new Promise((resoudre, rejeter) => { flux.once('open', resoudre); flux.once('error', rejeter); });
        flux.send(JSON.stringify({ context: 'vessels.self', subscribe: [{ path: 'notifications.*', period: 1000 }] }));
        const attendre = async (condition) => {
            for (let i = 0; i < 200 && !valeurs.some(condition); ++i) await new Promise((r) => setTimeout(r, 50));
            return valeurs.find(condition);
        };
        try {
            await appeler(p, 'notifications', '/{id}/silence', `${racine}/${id}/silence`, { methode: 'POST' });
            await appeler(p, 'notifications', '/{id}/silence', `${racine}/${id}/silence`, { methode: 'POST', statut: 400 });
            const tue = await attendre((v) => v.status?.silenced);
            // What Freeboard-SK's alert service reads from a notification
            // when the features list the notifications API.
            const lu = tue && { id: tue.id, priority: tue.state, sound: tue.method.includes('sound'),
                visual: tue.method.includes('visual'), acknowledged: tue.status.acknowledged, silenced: tue.status.silenced,
                canAcknowledge: tue.status.canAcknowledge, canSilence: tue.status.canSilence, canCancel: tue.status.canClear };
            comparer(p, 'silenced, on the stream', lu, { id, priority: 'alarm', sound: false, visual: true, acknowledged: false,
                silenced: true, canAcknowledge: true, canSilence: true, canCancel: false });
            const alarme = ajv.compile({ $ref: 'notifications#/components/schemas/Alarm' });
            if (tue && !alarme(tue)) p.push(`stream value: ${ajv.errorsText(alarme.errors)}`);
            await appeler(p, 'notifications', '/{id}/acknowledge', `${racine}/${id}/acknowledge`, { methode: 'POST' });
            const acquittee = await attendre((v) => v.status?.acknowledged);
            comparer(p, 'acknowledged, on the stream', acquittee?.method, []);
            if (!ISO_UTC.test(acquittee?.status.acknowledgedAt)) p.push(`acknowledgedAt ${acquittee?.status.acknowledgedAt}`);
            await appeler(p, 'notifications', '/{id}/acknowledge', `${racine}/${id}/acknowledge`,
                { methode: 'POST', statut: 400 });
            await appeler(p, 'notifications', '/silenceAll', `${racine}/silenceAll`, { methode: 'POST' });
            await appeler(p, 'notifications', '/acknowledgeAll', `${racine}/acknowledgeAll`, { methode: 'POST' });
            const { corps } = await appeler(p, 'notifications', '/{id}', `${racine}/${id}`);
            comparer(p, 'after the actions', corps?.value.status.acknowledged, true);
        } finally {
            flux.close();
        }
    });
}

async function verifier_historique() {
    const racine = '/signalk/v2/api/history';
    await cas('history: paths and contexts', async (p) => {
        const { corps: chemins } = await appeler(p, 'history', '/paths', `${racine}/paths?duration=P7D`);
        comparer(p, 'paths', chemins, ['electrical.batteries.1.voltage', 'tanks.freshWater.1.currentLevel']);
        const { corps: contextes } = await appeler(p, 'history', '/contexts', `${racine}/contexts?duration=PT2H`);
        comparer(p, 'contexts', contextes, [CONTEXTE]);
        const loin = new Date(Date.now() + 86400000).toISOString();
        const { corps: aucun } = await appeler(p, 'history', '/contexts', `${racine}/contexts?from=${loin}&duration=60`);
        comparer(p, 'contexts of a range without rows', aucun, []);
    });
    await cas('history: values of every form', async (p) => {
        const maintenant = Date.now();
        const depuis = new Date(maintenant - 86400000).toISOString();
        const jusque = new Date(maintenant - 3600000).toISOString();
        for (const requete of [
            'paths=electrical.batteries.1.voltage&duration=7200',
            'paths=electrical.batteries.1.voltage:min,electrical.batteries.1.voltage:max,tanks.freshWater.1.currentLevel:last'
                + `&from=${depuis}&to=${jusque}`,
            `paths=tanks.freshWater.1.currentLevel:first&from=${depuis}&duration=PT6H&resolution=1h`,
            `paths=electrical.batteries.1.voltage:average|tidewell_api&to=${jusque}&duration=P1D&context=vessels.self`,
            'paths=electrical.batteries.1.voltage&duration=P30D&resolution=1d',
        ]) {
            const { corps } = await appeler(p, 'history', '/values', `${racine}/values?${requete}`);
            if (!corps?.data?.length) p.push(`${requete}: no data`);
            for (const ligne of corps?.data ?? []) {
                if (!ISO_UTC.test(ligne[0])) p.push(`${requete}: time ${ligne[0]}`);
                if (ligne.length !== corps.values.length + 1) p.push(`${requete}: row ${montrer(ligne)}`);
            }
            if (!ISO_UTC.test(corps?.range?.from) || !ISO_UTC.test(corps?.range?.to)) p.push(`${requete}: range ${montrer(corps?.range)}`);
        }
    });
    await cas('history: refusals answer a request state', async (p) => {
        for (const [requete, statut] of [
            ['values?duration=60', 400],
            ['values?paths=electrical.batteries.1.voltage', 400],
            ['values?paths=electrical.batteries.1.voltage&from=hier', 400],
            ['values?paths=electrical.batteries.1.voltage&duration=P31D', 400],
            ['values?paths=electrical.batteries.1.voltage:sma&duration=60', 400],
            ['values?paths=electrical.batteries.1.voltage&duration=P30D&resolution=1', 400],
            ['values?paths=navigation.speedOverGround&duration=60', 404],
            ['values?paths=electrical.batteries.1.voltage&duration=60&context=vessels.urn:mrn:imo:mmsi:1', 404],
            ['paths?from=x', 400],
            ['contexts', 400],
        ]) {
            const reponse = await fetch(`${BASE_URL}${racine}/${requete}`);
            const corps = await reponse.json().catch(() => undefined);
            if (reponse.status !== statut) p.push(`${requete}: status ${reponse.status} instead of ${statut}`);
            // The routes describe no error answer: the description's own
            // request state is the one checked.
            const etat = ajv.compile({ $ref: `history#/${pointeur('components', 'responses', 'ErrorResponse', 'content', 'application/json', 'schema')}` });
            if (!etat(corps)) p.push(`${requete}: ${ajv.errorsText(etat.errors)}: ${montrer(corps)}`);
            if (corps?.statusCode !== statut) p.push(`${requete}: statusCode ${corps?.statusCode}`);
        }
    });
    await cas("history: a week of a battery's voltage as a chart reads it, the same as /mesures", async (p) => {
        // A chart of the last 7 days asks the average over them with no
        // resolution, as the reference server's history clients do.
        const { corps } = await appeler(p, 'history', '/values',
            `${racine}/values?paths=electrical.batteries.1.voltage:average&duration=P7D&context=vessels.self`);
        const mesures = await (await fetch(`${BASE_URL}/mesures?type=batteries&id=1&periode=2&variable=tension`)).json();
        // Buckets of 604800 / 200 s from the epoch on both sides; "/mesures"
        // closes its series with a point at the request instant (no row
        // lies before the week, so it has no value at the window's start).
        const seau = (ms) => Math.floor(ms / (3024 * 1000));
        const parHistorique = new Map((corps?.data ?? []).map(([t, v]) => [seau(Date.parse(t)), v]));
        const parMesures = new Map(mesures.points.slice(0, -1).map((pt) => [seau(pt.t), pt.v]));
        if (parMesures.size < 150) p.push(`only ${parMesures.size} buckets in /mesures`);
        comparer(p, 'buckets', [...parHistorique.keys()], [...parMesures.keys()]);
        for (const [cle, v] of parMesures)
            if (!(Math.abs(parHistorique.get(cle) - v) < 1e-9)) p.push(`bucket ${cle}: ${parHistorique.get(cle)} instead of ${v}`);
    });
}

async function principal() {
    commun.preparer_base({ ...IDENTITE, schema: options.schema, fixture: options.fixture });
    commun.mariadb(HISTORIQUE, IDENTITE.base);
    const dossier = fs.mkdtempSync(path.join(os.tmpdir(), 'tidewell-signalk-v2-'));
    const fichierCarte = path.join(dossier, 'carte');
    fs.writeFileSync(fichierCarte, CARTE);
    try {
        const service = await commun.demarrer_service({ ...IDENTITE, executable: options.executable,
            env: { TIDEWELL_SIGNALK_MAP: fichierCarte, TIDEWELL_SIGNALK_UUID: UUID, TIDEWELL_FEED_PERIOD_MS: '200' } });
        try {
            await verifier_fonctions();
            await verifier_notifications();
            await verifier_historique();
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
